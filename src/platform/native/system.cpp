// System services of the native build: the simulated machine reports Windows 10 build 19045 on a
// workstation, and everything else comes from the host.
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <ctime>
#include <thread>

#include "platform/system.hpp"

namespace skf::platform {

bool read_os_version(OsVersionInfo& info) {
  info = {.major = 10, .minor = 0, .build = 19045, .product_type = 1, .suite_mask = 0x100};
  return true;
}

std::int64_t performance_counter() { return std::chrono::steady_clock::now().time_since_epoch().count(); }

std::int64_t performance_frequency() {
  using Period = std::chrono::steady_clock::period;
  return Period::den / Period::num;
}

void sleep_ms(std::uint32_t milliseconds) { std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds)); }

std::uint32_t current_thread_id() { return static_cast<std::uint32_t>(gettid()); }

LocalTime local_time() {
  const auto now = std::chrono::system_clock::now();
  const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
  std::tm parts{};
  localtime_r(&seconds, &parts);
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  return {parts.tm_year + 1900, parts.tm_mon + 1, parts.tm_mday,       parts.tm_hour,
          parts.tm_min,         parts.tm_sec,     static_cast<int>(ms)};
}

bool random_bytes(std::span<std::uint8_t> out) {
  while (!out.empty()) {
    const ssize_t got = getrandom(out.data(), out.size(), 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    out = out.subspan(static_cast<std::size_t>(got));
  }
  return true;
}

}  // namespace skf::platform
