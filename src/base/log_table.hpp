// The logging library's table of operations. The SKF layer obtains it, hands it to the device
// library in its configuration, and the device library hands it on to every transport driver, so
// it is an interface between layers and keeps its C shape: eight slots in a fixed order.
//
// Strings are NUL-terminated; file, function and tag may be null. A message is written when its
// level is at or below the level the log was opened with (signed comparison).
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>

// Lets the compiler check the arguments of every printf-style call, through the table too. The
// MinGW runtime formats with its own C99 printf, so its checks follow that dialect.
#if defined(__MINGW32__)
#define SKF_PRINTF_FORMAT(format_index, first_argument) \
  __attribute__((format(gnu_printf, format_index, first_argument)))
#elif defined(__GNUC__)
#define SKF_PRINTF_FORMAT(format_index, first_argument) __attribute__((format(printf, format_index, first_argument)))
#else
#define SKF_PRINTF_FORMAT(format_index, first_argument)
#endif

struct LOG_FUNCLIST {
  // 0 on success (also when a log is open already, which is kept unchanged), or an error code.
  std::uint32_t (*LOG_Open)(std::int32_t level, const char* path, const char* module);
  void (*LOG_Close)();
  void (*LOG_Print)(std::int32_t level, const char* file, const char* function, std::uint32_t line, const char* format,
                    ...) SKF_PRINTF_FORMAT(5, 6);
  void (*LOG_Dump)(std::int32_t level, const char* file, const char* function, std::uint32_t line, const char* tag,
                   const std::uint8_t* bytes, std::int32_t length);
  void (*LOG_DumpRaw)(std::int32_t level, const std::uint8_t* bytes, std::int32_t length);
  std::uint32_t (*LOG_OpenW)(std::int32_t level, const wchar_t* path, const wchar_t* module);
  // Wide formats name wide string arguments "%ls", which every runtime reads the same way.
  void (*LOG_PrintW)(std::int32_t level, const wchar_t* file, const wchar_t* function, std::uint32_t line,
                     const wchar_t* format, ...);
  void (*LOG_DumpW)(std::int32_t level, const wchar_t* file, const wchar_t* function, std::uint32_t line,
                    const wchar_t* tag, const std::uint8_t* bytes, std::int32_t length);
};

static_assert(std::is_standard_layout_v<LOG_FUNCLIST> && std::is_trivially_copyable_v<LOG_FUNCLIST>);
static_assert(sizeof(LOG_FUNCLIST) == 8 * sizeof(void*));
static_assert(offsetof(LOG_FUNCLIST, LOG_Open) == 0 * sizeof(void*));
static_assert(offsetof(LOG_FUNCLIST, LOG_Close) == 1 * sizeof(void*));
static_assert(offsetof(LOG_FUNCLIST, LOG_Print) == 2 * sizeof(void*));
static_assert(offsetof(LOG_FUNCLIST, LOG_Dump) == 3 * sizeof(void*));
static_assert(offsetof(LOG_FUNCLIST, LOG_DumpRaw) == 4 * sizeof(void*));
static_assert(offsetof(LOG_FUNCLIST, LOG_OpenW) == 5 * sizeof(void*));
static_assert(offsetof(LOG_FUNCLIST, LOG_PrintW) == 6 * sizeof(void*));
static_assert(offsetof(LOG_FUNCLIST, LOG_DumpW) == 7 * sizeof(void*));
