// The log file over the C runtime's text-mode streams, and folders and code pages of Windows.
#include <windows.h>
// uses the types of windows.h
#include <share.h>

#include "platform/file.hpp"

namespace skf::platform {

std::uint32_t AppendFile::open(const char* path) {
  close();
  SetLastError(ERROR_SUCCESS);
  stream_.reset(_fsopen(path, "a", _SH_DENYNO));
  if (stream_) return 0;
  // The runtime refuses some paths (an empty one) before asking the system.
  const DWORD error = GetLastError();
  return error != ERROR_SUCCESS ? error : ERROR_INVALID_PARAMETER;
}

void AppendFile::write(std::string_view text) {
  if (stream_ && !text.empty()) std::fwrite(text.data(), 1, text.size(), stream_.get());
}

bool file_exists(const char* path) { return path && GetFileAttributesA(path) != INVALID_FILE_ATTRIBUTES; }

std::size_t read_file_head(const char* path, std::span<std::byte> out) {
  if (!path) return 0;
  std::FILE* file = std::fopen(path, "rb");
  if (!file) return 0;
  const std::size_t read = std::fread(out.data(), 1, out.size(), file);
  std::fclose(file);
  return read;
}

bool folder_exists(const char* path) {
  const DWORD attributes = GetFileAttributesA(path);
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

bool create_folder(const char* path) { return CreateDirectoryA(path, nullptr) != 0; }

std::string to_ansi(const wchar_t* text) {
  if (!text || !*text) return {};
  const int size = WideCharToMultiByte(CP_ACP, 0, text, -1, nullptr, 0, nullptr, nullptr);
  if (size <= 1) return {};
  std::string ansi(static_cast<std::size_t>(size), '\0');
  if (WideCharToMultiByte(CP_ACP, 0, text, -1, ansi.data(), size, nullptr, nullptr) != size) return {};
  ansi.pop_back();  // the terminating NUL
  return ansi;
}

}  // namespace skf::platform
