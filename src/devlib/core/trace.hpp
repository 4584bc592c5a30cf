// The device library's log lines: level 1, the source file "core_dev" as FILE, the operation's
// name as FUNC and the line of the logging call. Nothing is written without a log table.
#pragma once

#include <cstdint>
#include <source_location>

#include "base/log_table.hpp"

namespace skf::devlib {

class Trace {
 public:
  Trace(const LOG_FUNCLIST* log, const char* function, std::source_location where = std::source_location::current())
      : log_(log), function_(function), line_(static_cast<std::uint32_t>(where.line())) {}

  void print(const char* format, ...) const SKF_PRINTF_FORMAT(2, 3);

 private:
  const LOG_FUNCLIST* log_;
  const char* function_;
  std::uint32_t line_;
};

}  // namespace skf::devlib
