#include <windows.h>
// uses the types of windows.h
#include <bcrypt.h>

#include <algorithm>

#include "platform/system.hpp"

namespace skf::platform {

namespace {
// RtlGetVersion's record, declared here since the user-mode headers do not export the routine.
struct VersionRecord {
  ULONG size;
  ULONG major;
  ULONG minor;
  ULONG build;
  ULONG platform;
  WCHAR service_pack[128];
  USHORT service_pack_major;
  USHORT service_pack_minor;
  USHORT suite_mask;
  UCHAR product_type;
  UCHAR reserved;
};
static_assert(sizeof(VersionRecord) == 284);
using RtlGetVersionFn = LONG(WINAPI*)(VersionRecord*);
}  // namespace

bool read_os_version(OsVersionInfo& info) {
  const HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  if (!ntdll) return false;
  const auto rtl_get_version = reinterpret_cast<RtlGetVersionFn>(  // NOLINT: resolved at run time
      reinterpret_cast<void*>(GetProcAddress(ntdll, "RtlGetVersion")));
  if (!rtl_get_version) return false;
  VersionRecord record{};
  record.size = sizeof(record);
  if (rtl_get_version(&record) != 0) return false;
  info = {.major = record.major,
          .minor = record.minor,
          .build = record.build,
          .product_type = record.product_type,
          .suite_mask = record.suite_mask};
  return true;
}

std::int64_t performance_counter() {
  LARGE_INTEGER now;
  QueryPerformanceCounter(&now);
  return now.QuadPart;
}

std::int64_t performance_frequency() {
  LARGE_INTEGER frequency;
  QueryPerformanceFrequency(&frequency);
  return frequency.QuadPart;
}

void sleep_ms(std::uint32_t milliseconds) { Sleep(milliseconds); }

std::uint32_t current_thread_id() { return GetCurrentThreadId(); }

LocalTime local_time() {
  SYSTEMTIME now;
  GetLocalTime(&now);
  return {now.wYear, now.wMonth, now.wDay, now.wHour, now.wMinute, now.wSecond, now.wMilliseconds};
}

bool random_bytes(std::span<std::uint8_t> out) {
  while (!out.empty()) {
    const auto piece = static_cast<ULONG>(std::min<std::size_t>(out.size(), 0x10000000));
    if (BCryptGenRandom(nullptr, out.data(), piece, BCRYPT_USE_SYSTEM_PREFERRED_RNG) != 0) return false;
    out = out.subspan(piece);
  }
  return true;
}

}  // namespace skf::platform
