#include "devlib/core/log.hpp"

#include <algorithm>
#include <array>
#include <cstdarg>
#include <cstdio>
#include <cwchar>
#include <memory>
#include <new>
#include <span>
#include <string>
#include <string_view>

#include "base/kvr.hpp"
#include "base/types.hpp"
#include "platform/file.hpp"
#include "platform/mutex.hpp"
#include "platform/system.hpp"

namespace {

using skf::i32;
using skf::u32;
using skf::u8;

constexpr std::size_t kMessageCapacity = 4096;  // a message of up to 4095 characters and its NUL
constexpr std::string_view kMutexPrefix = "Global\\";
constexpr std::size_t kMutexNameCapacity = 260;
// The path must fit the mutex name together with the prefix and the NUL.
constexpr std::size_t kMaxPathLength = kMutexNameCapacity - kMutexPrefix.size() - 1;
static_assert(kMaxPathLength == 252);
constexpr u32 kFolderFailed = 0xFFFFFFFF;
constexpr std::size_t kBytesPerDumpLine = 32;
constexpr std::string_view kLineEnd = "\r\n";

struct LogContext {
  skf::platform::AppendFile file;
  skf::platform::Mutex mutex;
  i32 level = 0;
  std::string module;
};

// One log per process. Opening and closing are not synchronised with writers: the owner opens the
// log before, and closes it after, every other use.
std::unique_ptr<LogContext> g_log;

// The open log when a message of this level is to be written to it.
LogContext* log_for(i32 level) {
  LogContext* log = g_log.get();
  return log && level <= log->level ? log : nullptr;
}

// The log's folder: the path up to its last "\", else up to its last "/"; empty with neither.
std::string_view parent_folder(std::string_view path) {
  std::size_t cut = path.rfind('\\');
  if (cut == std::string_view::npos) cut = path.rfind('/');
  return cut == std::string_view::npos ? std::string_view{} : path.substr(0, cut);
}

// Creates the log's folder when it is missing; its own parent must exist. A path without a
// folder, or in the root, "." or "..", has nothing to create.
bool make_parent_folder(std::string_view path) {
  const std::string folder(parent_folder(path));
  if (folder.empty() || folder == "." || folder == ".." || skf::platform::folder_exists(folder.c_str())) return true;
  return skf::platform::create_folder(folder.c_str());
}

// "Global\" and the path, with each "\" of the path as "-": C:\log\skflog.txt gives
// Global\C:-log-skflog.txt.
std::string mutex_name(std::string_view path) {
  std::string name(kMutexPrefix);
  for (const char c : path) name.push_back(c == '\\' ? '-' : c);
  return name;
}

const char* present(const std::string& text) { return text.empty() ? nullptr : text.c_str(); }

void write_header(LogContext& log, const char* file, const char* function, u32 line, const char* tag) {
  const auto now = skf::platform::local_time();
  std::array<char, 96> text{};
  const int length = std::snprintf(text.data(), text.size(), "0x%x %i-%02i-%02i %02i:%02i:%02i.%03i ",
                                   skf::platform::current_thread_id(), now.year, now.month, now.day, now.hour,
                                   now.minute, now.second, now.millisecond);
  if (length > 0) log.file.write({text.data(), static_cast<std::size_t>(length)});
  if (tag) {
    log.file.write("[");
    log.file.write(log.module);
    log.file.write("] ");
  }
  const auto field = [&](std::string_view name, const char* value) {
    if (!value) return;
    log.file.write(name);
    log.file.write(value);
    log.file.write(" ");
  };
  field("FILE: ", file);
  field("FUNC: ", function);
  if (line != 0) {
    const int used = std::snprintf(text.data(), text.size(), "LINE: %d ", static_cast<int>(line));
    if (used > 0) log.file.write({text.data(), static_cast<std::size_t>(used)});
  }
  if (tag) {
    log.file.write(tag);
    log.file.write(" ");
  }
}

void write_line(LogContext& log, const char* file, const char* function, u32 line, std::string_view message) {
  const skf::platform::MutexHold hold(log.mutex);
  write_header(log, file, function, line, nullptr);
  log.file.write(message);
  if (message.empty() || message.back() != '\n') log.file.write(kLineEnd);
  log.file.flush();
}

// Each byte as "%02X ", the 32nd of each line as "%02X\r\n", and a final line end.
void write_bytes(LogContext& log, const u8* bytes, i32 length) {
  static constexpr std::string_view kHex = "0123456789ABCDEF";
  const std::span<const u8> data =
      bytes && length > 0 ? std::span<const u8>(bytes, static_cast<std::size_t>(length)) : std::span<const u8>{};
  std::array<char, kBytesPerDumpLine * 3 + 1> text{};
  for (std::size_t at = 0; at < data.size(); at += kBytesPerDumpLine) {
    const auto row = data.subspan(at, std::min(kBytesPerDumpLine, data.size() - at));
    std::size_t used = 0;
    for (std::size_t i = 0; i < row.size(); ++i) {
      text[used++] = kHex[row[i] >> 4];
      text[used++] = kHex[row[i] & 0x0F];
      if (i + 1 == kBytesPerDumpLine) {
        text[used++] = '\r';
        text[used++] = '\n';
      } else {
        text[used++] = ' ';
      }
    }
    log.file.write({text.data(), used});
  }
  log.file.write(kLineEnd);
}

constexpr LOG_FUNCLIST kLogTable{
    .LOG_Open = LOG_Open,
    .LOG_Close = LOG_Close,
    .LOG_Print = LOG_Print,
    .LOG_Dump = LOG_Dump,
    .LOG_DumpRaw = LOG_DumpRaw,
    .LOG_OpenW = LOG_OpenW,
    .LOG_PrintW = LOG_PrintW,
    .LOG_DumpW = LOG_DumpW,
};

}  // namespace

std::uint32_t LOG_GetFuncList(const LOG_FUNCLIST** table) {
  if (!table) return skf::WIN_ERROR_INVALID_PARAMETER;
  // A log still open here is closed, not forgotten, so that its file and mutex are not leaked.
  LOG_Close();
  *table = &kLogTable;
  return 0;
}

std::uint32_t LOG_Open(std::int32_t level, const char* path, const char* module) {
  if (g_log) return 0;
  if (!path || std::string_view(path).size() > kMaxPathLength) return skf::WIN_ERROR_INVALID_PARAMETER;
  try {
    auto log = std::make_unique<LogContext>();
    if (!make_parent_folder(path)) return kFolderFailed;
    if (const u32 error = log->file.open(path)) return error;
    if (const u32 error = log->mutex.create(mutex_name(path).c_str())) return error;
    log->level = level;
    log->module = module ? module : "";
    g_log = std::move(log);
    return 0;
  } catch (const std::bad_alloc&) {
    return skf::WIN_ERROR_NOT_ENOUGH_MEMORY;
  }
}

void LOG_Close() { g_log.reset(); }

void LOG_Print(std::int32_t level, const char* file, const char* function, std::uint32_t line, const char* format,
               ...) {
  LogContext* log = log_for(level);
  if (!log || !format) return;
  std::array<char, kMessageCapacity> message;
  std::va_list arguments;
  va_start(arguments, format);
  const int length = std::vsnprintf(message.data(), message.size(), format, arguments);
  va_end(arguments);
  if (length < 0 || static_cast<std::size_t>(length) >= message.size()) return;
  write_line(*log, file, function, line, {message.data(), static_cast<std::size_t>(length)});
}

void LOG_Dump(std::int32_t level, const char* file, const char* function, std::uint32_t line, const char* tag,
              const std::uint8_t* bytes, std::int32_t length) {
  LogContext* log = log_for(level);
  if (!log) return;
  const skf::platform::MutexHold hold(log->mutex);
  write_header(*log, file, function, line, tag);
  write_bytes(*log, bytes, length);
  log->file.flush();
}

void LOG_DumpRaw(std::int32_t level, const std::uint8_t* bytes, std::int32_t length) {
  LogContext* log = log_for(level);
  if (!log) return;
  const skf::platform::MutexHold hold(log->mutex);
  write_bytes(*log, bytes, length);
  log->file.flush();
}

std::uint32_t LOG_OpenW(std::int32_t level, const wchar_t* path, const wchar_t* module) {
  try {
    const std::string ansi_path = skf::platform::to_ansi(path);
    const std::string ansi_module = skf::platform::to_ansi(module);
    return LOG_Open(level, present(ansi_path), present(ansi_module));
  } catch (const std::bad_alloc&) {
    return skf::WIN_ERROR_NOT_ENOUGH_MEMORY;
  }
}

void LOG_PrintW(std::int32_t level, const wchar_t* file, const wchar_t* function, std::uint32_t line,
                const wchar_t* format, ...) {
  LogContext* log = log_for(level);
  if (!log || !format) return;
  std::array<wchar_t, kMessageCapacity> message;
  std::va_list arguments;
  va_start(arguments, format);
  // A message that does not fit gives a negative length from some runtimes and the full length
  // from others; neither is written.
  const int length = std::vswprintf(message.data(), message.size(), format, arguments);
  va_end(arguments);
  if (length < 0 || static_cast<std::size_t>(length) >= message.size()) return;
  try {
    const std::string ansi_file = skf::platform::to_ansi(file);
    const std::string ansi_function = skf::platform::to_ansi(function);
    const std::string ansi_message = skf::platform::to_ansi(message.data());
    write_line(*log, present(ansi_file), present(ansi_function), line, ansi_message);
  } catch (const std::bad_alloc&) {
    // Without memory the line is not written.
  }
}

void LOG_DumpW(std::int32_t level, const wchar_t* file, const wchar_t* function, std::uint32_t line, const wchar_t* tag,
               const std::uint8_t* bytes, std::int32_t length) {
  if (!log_for(level)) return;
  try {
    const std::string ansi_file = skf::platform::to_ansi(file);
    const std::string ansi_function = skf::platform::to_ansi(function);
    const std::string ansi_tag = skf::platform::to_ansi(tag);
    LOG_Dump(level, present(ansi_file), present(ansi_function), line, present(ansi_tag), bytes, length);
  } catch (const std::bad_alloc&) {
    // Without memory the dump is not written.
  }
}
