// Device files over the system's file calls.
#include <windows.h>

#include <algorithm>
#include <array>

#include "platform/device_file.hpp"

namespace skf::platform {

namespace {

DWORD flags_of(FileAccess access) {
  return access == FileAccess::Unbuffered ? FILE_FLAG_WRITE_THROUGH | FILE_FLAG_NO_BUFFERING : FILE_ATTRIBUTE_NORMAL;
}

template <typename Char, typename Open>
std::uint32_t open_existing(const Char* path, FileAccess access, DeviceFileHandle& file, Open open) {
  const HANDLE handle = open(path, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                             OPEN_EXISTING, flags_of(access), nullptr);
  file = handle == INVALID_HANDLE_VALUE ? nullptr : handle;
  return file ? 0 : GetLastError();
}

std::uint32_t rewind(DeviceFileHandle file) {
  const LARGE_INTEGER start{};
  return SetFilePointerEx(file, start, nullptr, FILE_BEGIN) ? 0 : GetLastError();
}

}  // namespace

std::uint32_t device_file_open(const char* path, FileAccess access, DeviceFileHandle& file) {
  return open_existing(path, access, file, CreateFileA);
}
std::uint32_t device_file_open(const wchar_t* path, FileAccess access, DeviceFileHandle& file) {
  return open_existing(path, access, file, CreateFileW);
}

void device_file_create_zeroed(const char* path, std::uint32_t blocks, std::uint32_t block_size) {
  if (GetFileAttributesA(path) != INVALID_FILE_ATTRIBUTES) return;
  const HANDLE handle = CreateFileA(path, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                    CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return;
  // Each block in as few writes as the zeros at hand allow: one for blocks of up to 4 KiB.
  static constexpr std::array<std::uint8_t, 4096> kZeros{};
  bool ok = true;
  for (std::uint32_t block = 0; ok && block < blocks; ++block) {
    DWORD written = 0;
    for (std::uint32_t done = 0; ok && done < block_size; done += written) {
      const DWORD chunk = std::min<DWORD>(block_size - done, static_cast<DWORD>(kZeros.size()));
      ok = WriteFile(handle, kZeros.data(), chunk, &written, nullptr) && written > 0;
    }
  }
  CloseHandle(handle);
}

std::uint32_t device_file_write_at_start(DeviceFileHandle file, std::span<const std::uint8_t> data,
                                         std::uint32_t& count) {
  count = 0;
  if (const std::uint32_t error = rewind(file)) return error;
  DWORD written = 0;
  const BOOL ok = WriteFile(file, data.data(), static_cast<DWORD>(data.size()), &written, nullptr);
  count = written;
  return ok ? 0 : GetLastError();
}

std::uint32_t device_file_read_at_start(DeviceFileHandle file, std::span<std::uint8_t> data, std::uint32_t& count) {
  count = 0;
  if (const std::uint32_t error = rewind(file)) return error;
  DWORD read = 0;
  const BOOL ok = ReadFile(file, data.data(), static_cast<DWORD>(data.size()), &read, nullptr);
  count = read;
  return ok ? 0 : GetLastError();
}

void device_file_close(DeviceFileHandle file) {
  if (file) CloseHandle(file);
}

// The host's other choices stay: the flag is added to the mode it had.
void fail_critical_errors_at_once() {
  const UINT previous = SetErrorMode(SEM_FAILCRITICALERRORS);
  SetErrorMode(previous | SEM_FAILCRITICALERRORS);
}

}  // namespace skf::platform
