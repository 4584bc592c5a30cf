// The log file and the folder operations around it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace skf::platform {

// A file opened for appending in the C runtime's text mode, so that each LF written reaches the
// file as CR LF. Other processes and handles may read and write the file while it is open.
class AppendFile {
 public:
  AppendFile() = default;
  AppendFile(const AppendFile&) = delete;
  AppendFile& operator=(const AppendFile&) = delete;
  ~AppendFile() = default;

  // 0, or the system's error code. A file that is open already is closed first.
  std::uint32_t open(const char* path);
  void write(std::string_view text);
  void flush() {
    if (stream_) std::fflush(stream_.get());
  }
  void close() { stream_.reset(); }

 private:
  struct CloseStream {
    void operator()(std::FILE* stream) const { std::fclose(stream); }  // NOLINT(cppcoreguidelines-owning-memory)
  };
  std::unique_ptr<std::FILE, CloseStream> stream_;
};

// Whether the path names an existing file or folder.
[[nodiscard]] bool file_exists(const char* path);

// Reads up to out.size() bytes from the start of a file, without text translation; the number of
// bytes read, 0 when the file cannot be opened or is empty.
std::size_t read_file_head(const char* path, std::span<std::byte> out);

// Whether the path names an existing folder.
[[nodiscard]] bool folder_exists(const char* path);

// Creates one folder, whose parent must exist; false when that fails.
[[nodiscard]] bool create_folder(const char* path);

// The text in the system's ANSI code page; empty when there is nothing to convert or the
// conversion fails. Throws std::bad_alloc.
std::string to_ansi(const wchar_t* text);

}  // namespace skf::platform
