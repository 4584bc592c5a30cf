/*
 * Formats a log line into a fixed buffer and hands it to the log table; a line of 4096 characters
 * or more is dropped whole, as is one that fails to format.
 */
#include "devlib/core/trace.hpp"

#include <array>
#include <cstdarg>
#include <cstdio>

namespace skf::devlib {

void Trace::print(const char* format, ...) const {
  if (!log_) return;
  std::array<char, 4096> message{};
  va_list args;
  va_start(args, format);
  const int length = std::vsnprintf(message.data(), message.size(), format, args);
  va_end(args);
  if (length < 0 || static_cast<std::size_t>(length) >= message.size()) return;
  // The finished text goes in as an argument, so a percent sign in it is not read as a format.
  log_->LOG_Print(1, "core_dev", function_, line_, "%s", message.data());
}

}  // namespace skf::devlib
