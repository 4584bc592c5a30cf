#include <windows.h>

#include "platform/volume.hpp"

namespace skf::platform {

std::uint32_t logical_drive_strings(std::span<char> buffer) {
  return GetLogicalDriveStringsA(static_cast<DWORD>(buffer.size()), buffer.data());
}
std::uint32_t logical_drive_strings(std::span<wchar_t> buffer) {
  return GetLogicalDriveStringsW(static_cast<DWORD>(buffer.size()), buffer.data());
}

DriveType drive_type(const char* root) { return static_cast<DriveType>(GetDriveTypeA(root)); }
DriveType drive_type(const wchar_t* root) { return static_cast<DriveType>(GetDriveTypeW(root)); }

namespace {
template <typename Char, typename Open>
std::uint32_t open_volume(const Char* path, VolumeHandle& volume, VolumeIo io, Open open) {
  const DWORD flags = io == VolumeIo::Overlapped ? FILE_FLAG_OVERLAPPED : 0;
  const HANDLE handle = open(path, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                             OPEN_EXISTING, flags, nullptr);
  volume = handle == INVALID_HANDLE_VALUE ? nullptr : handle;
  return volume ? 0 : GetLastError();
}
}  // namespace

std::uint32_t volume_open(const char* path, VolumeHandle& volume, VolumeIo io) {
  return open_volume(path, volume, io, CreateFileA);
}
std::uint32_t volume_open(const wchar_t* path, VolumeHandle& volume, VolumeIo io) {
  return open_volume(path, volume, io, CreateFileW);
}

std::uint32_t volume_control(VolumeHandle volume, std::uint32_t code, std::span<const std::uint8_t> in,
                             std::span<std::uint8_t> out, std::uint32_t& returned) {
  DWORD count = 0;
  // The system takes a non-const input pointer; it does not write through it.
  const BOOL ok = DeviceIoControl(volume, code, const_cast<std::uint8_t*>(in.data()), static_cast<DWORD>(in.size()),
                                  out.data(), static_cast<DWORD>(out.size()), &count, nullptr);
  returned = count;
  return ok ? 0 : GetLastError();
}

void volume_close(VolumeHandle volume) {
  if (volume) CloseHandle(volume);
}

EventHandle event_create() { return CreateEventW(nullptr, TRUE, TRUE, nullptr); }

void event_close(EventHandle event) {
  if (event) CloseHandle(event);
}

std::uint32_t volume_control(VolumeHandle volume, EventHandle completion, std::uint32_t code,
                             std::span<const std::uint8_t> in, std::span<std::uint8_t> out, std::uint32_t& returned) {
  returned = 0;
  OVERLAPPED record{};
  record.hEvent = completion;
  DWORD count = 0;
  if (!DeviceIoControl(volume, code, const_cast<std::uint8_t*>(in.data()), static_cast<DWORD>(in.size()), out.data(),
                       static_cast<DWORD>(out.size()), &count, &record)) {
    const DWORD error = GetLastError();
    if (error != ERROR_IO_PENDING) return error;
    // The buffers stay in use until the transfer ends, so it is waited for here.
    if (!GetOverlappedResult(volume, &record, &count, TRUE)) return GetLastError();
  }
  returned = count;
  return 0;
}

}  // namespace skf::platform
