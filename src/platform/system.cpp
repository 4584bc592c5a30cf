// The parts of the system helpers that decide something; the calls they make are per platform.
#include "platform/system.hpp"

#include <algorithm>
#include <utility>

namespace skf::platform {

std::int32_t os_version_code(const OsVersionInfo& info) {
  const bool workstation = info.product_type == 1;
  // The build number is a u32: a sum with it wraps rather than overflows.
  const auto plus_build = [&](std::uint32_t base) { return static_cast<std::int32_t>(base + info.build); };
  constexpr auto version = [](std::uint64_t major, std::uint64_t minor) { return major << 32 | minor; };
  switch (version(info.major, info.minor)) {
    case version(5, 0): return 50;
    case version(5, 1): return 51;
    case version(5, 2): return workstation ? 521 : info.suite_mask == 0x8000 ? 522 : 523;
    case version(6, 0): return workstation ? 600000 : 600001;
    case version(6, 1): return workstation ? plus_build(610000) : 610001;
    case version(6, 2): return workstation ? plus_build(620000) : 620001;
    case version(6, 3): return workstation ? plus_build(630000) : 630001;
    case version(10, 0): return workstation ? plus_build(10000000) : 10000001;
    default: return 0;
  }
}

}  // namespace skf::platform

std::int32_t KV_SYS_GetOsVersion() {
  skf::platform::OsVersionInfo info{};
  return skf::platform::read_os_version(info) ? skf::platform::os_version_code(info) : -1;
}

void KV_SYS_ReverseBytes(std::uint8_t* buffer, std::int32_t length) {
  if (!buffer) return;
  for (std::int32_t i = 0; i < length / 2; ++i) std::swap(buffer[i], buffer[length - 1 - i]);
}

void KV_SYS_DelayUs(std::int64_t microseconds) {
  using namespace skf::platform;
  if (microseconds > 100000) {
    // In pieces below 0xFFFFFFFF ms, which the system takes as a wait without end.
    for (std::int64_t ms = microseconds / 1000; ms > 0; ms -= 0xFFFFFFFE) {
      sleep_ms(static_cast<std::uint32_t>(std::min<std::int64_t>(ms, 0xFFFFFFFE)));
    }
    return;
  }
  const double frequency = static_cast<double>(performance_frequency());
  const std::int64_t start = performance_counter();
  for (;;) {
    const double elapsed = static_cast<double>(performance_counter() - start) / frequency * 1000000.0;
    if (static_cast<std::int64_t>(elapsed) >= microseconds) return;
  }
}
