// Small system services: the Windows version code, byte reversal, delays, the clock, thread
// ids and the system's random generator.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

// The running Windows version packed as a code (10019045 for Windows 10 build 19045 on a
// workstation); 0 for a version the table does not list, -1 when it cannot be read.
std::int32_t KV_SYS_GetOsVersion();

// Reverses the first `length` bytes in place; a length of 1 or less changes nothing.
void KV_SYS_ReverseBytes(std::uint8_t* buffer, std::int32_t length);

// Returns after at least `microseconds`: up to 100 ms by busy-waiting on the high-resolution
// counter, above that by sleeping whole milliseconds.
void KV_SYS_DelayUs(std::int64_t microseconds);

namespace skf::platform {

struct OsVersionInfo {
  std::uint32_t major;
  std::uint32_t minor;
  std::uint32_t build;
  std::uint8_t product_type;  // 1 workstation
  std::uint16_t suite_mask;
};

// The version code of a version record; shared by every implementation of KV_SYS_GetOsVersion.
std::int32_t os_version_code(const OsVersionInfo& info);

// The version record of the running system; false when it cannot be read.
bool read_os_version(OsVersionInfo& info);

std::int64_t performance_counter();
std::int64_t performance_frequency();
void sleep_ms(std::uint32_t milliseconds);

std::uint32_t current_thread_id();

struct LocalTime {
  int year, month, day, hour, minute, second, millisecond;
};
LocalTime local_time();

// Fills `out` from the system's cryptographic generator; false when it fails.
[[nodiscard]] bool random_bytes(std::span<std::uint8_t> out);

}  // namespace skf::platform
