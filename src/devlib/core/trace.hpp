// The device library's log lines: level 1, the source file "core_dev" as FILE, the operation's
// name as FUNC and the line of the logging call. Nothing is written without a log table.
#pragma once

#include <cstdint>

#include "base/log_table.hpp"

namespace skf::devlib {

class Trace {
 public:
  Trace(const LOG_FUNCLIST* log, const char* function, std::uint32_t line = __builtin_LINE())
      : log_(log), function_(function), line_(line) {}

  void print(const char* format, ...) const SKF_PRINTF_FORMAT(2, 3);

 private:
  const LOG_FUNCLIST* log_;
  const char* function_;
  std::uint32_t line_;
};

}  // namespace skf::devlib
