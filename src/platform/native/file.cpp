// The log file of the simulated machine. It behaves as the Windows C runtime's text-mode stream
// does, so that both builds leave the same bytes in a log file: each LF written reaches the file
// as CR LF. Paths use the Windows separator "\" as well as "/"; the system's error codes are
// Windows codes, and the ANSI code page keeps ASCII and writes "?" for everything else.
#include <sys/stat.h>

#include <cerrno>
#include <memory>
#include <new>

#include "base/kvr.hpp"
#include "platform/file.hpp"
#include "platform/native/machine.hpp"

namespace skf::platform {

namespace {

constexpr std::uint32_t kErrorAccessDenied = 5;
constexpr std::uint32_t kErrorPathNotFound = 3;
constexpr std::uint32_t kErrorTooManyOpenFiles = 4;
constexpr std::uint32_t kErrorDiskFull = 112;
constexpr std::uint32_t kErrorFilenameTooLong = 206;
constexpr std::uint32_t kErrorGenFailure = 31;

// A drive path ("C:\log\skf.txt") is a path of the installed machine, which says where its
// drives live on the host; other paths are the host's own.
std::string host_path(const char* path) {
  std::string host(path);
  if (const auto machine = installed_machine(); machine && host.size() >= 3 && host[1] == ':' && host[2] == '\\') {
    host = machine->host_path(host);
  }
  for (char& c : host) {
    if (c == '\\') c = '/';
  }
  return host;
}

std::uint32_t windows_error(int error) {
  switch (error) {
    case ENOENT:
    case ENOTDIR: return kErrorPathNotFound;
    case EACCES:
    case EPERM:
    case EISDIR:
    case EROFS: return kErrorAccessDenied;
    case EMFILE:
    case ENFILE: return kErrorTooManyOpenFiles;
    case ENOSPC: return kErrorDiskFull;
    case ENAMETOOLONG: return kErrorFilenameTooLong;
    case ENOMEM: return WIN_ERROR_NOT_ENOUGH_MEMORY;
    case EINVAL: return WIN_ERROR_INVALID_PARAMETER;
    default: return kErrorGenFailure;
  }
}

}  // namespace

std::uint32_t AppendFile::open(const char* path) {
  close();
  if (!path || !*path) return WIN_ERROR_INVALID_PARAMETER;
  try {
    errno = 0;
    stream_.reset(std::fopen(host_path(path).c_str(), "a"));  // NOLINT(cppcoreguidelines-owning-memory): owned
  } catch (const std::bad_alloc&) {
    return WIN_ERROR_NOT_ENOUGH_MEMORY;
  }
  return stream_ ? 0 : windows_error(errno);
}

void AppendFile::write(std::string_view text) {
  if (!stream_) return;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    const std::string_view piece = text.substr(0, end);
    if (!piece.empty()) std::fwrite(piece.data(), 1, piece.size(), stream_.get());
    if (end == std::string_view::npos) break;
    std::fwrite("\r\n", 1, 2, stream_.get());
    text.remove_prefix(end + 1);
  }
}

bool file_exists(const char* path) {
  try {
    struct stat status {};
    return path && stat(host_path(path).c_str(), &status) == 0;
  } catch (const std::bad_alloc&) {
    return false;
  }
}

std::size_t read_file_head(const char* path, std::span<std::byte> out) {
  if (!path) return 0;
  try {
    const std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::fopen(host_path(path).c_str(), "rb"), std::fclose);
    return file ? std::fread(out.data(), 1, out.size(), file.get()) : 0;
  } catch (const std::bad_alloc&) {
    return 0;
  }
}

bool folder_exists(const char* path) {
  try {
    struct stat status {};
    return stat(host_path(path).c_str(), &status) == 0 && S_ISDIR(status.st_mode);
  } catch (const std::bad_alloc&) {
    return false;
  }
}

bool create_folder(const char* path) {
  try {
    return mkdir(host_path(path).c_str(), 0777) == 0;
  } catch (const std::bad_alloc&) {
    return false;
  }
}

std::string to_ansi(const wchar_t* text) {
  std::string ansi;
  if (!text) return ansi;
  for (; *text; ++text) ansi.push_back(*text >= 0 && *text < 0x80 ? static_cast<char>(*text) : '?');
  return ansi;
}

}  // namespace skf::platform
