// Drives and volumes: what the pass-through transports need of the system. A volume is opened
// by drive letter and driven by one control call; everything that decides what to send lives
// above this layer.
#pragma once

#include <cstdint>
#include <span>

namespace skf::platform {

// Drive types as the system reports them for a root such as "E:\".
enum class DriveType : std::uint32_t {
  Unknown = 0,
  NoRoot = 1,
  Removable = 2,
  Fixed = 3,
  Remote = 4,
  CdRom = 5,
  RamDisk = 6
};

// The logical drive strings: roots such as "C:\", each followed by a NUL, and one more NUL.
// Returns the number of characters written without the final NUL, or 0 on failure (as the
// system does); a buffer too small yields the needed length and writes nothing.
std::uint32_t logical_drive_strings(std::span<char> buffer);
std::uint32_t logical_drive_strings(std::span<wchar_t> buffer);

DriveType drive_type(const char* root);
DriveType drive_type(const wchar_t* root);

// An open volume, or null.
using VolumeHandle = void*;

// How a volume is driven: by blocking control calls, or by overlapped ones that complete on an
// event (volume_control with a completion event; a blocking call on such a volume is refused).
enum class VolumeIo { Blocking, Overlapped };

// Opens "\\.\X:" for reading and writing, shared with other readers and writers. Returns 0 or
// the system's error code.
std::uint32_t volume_open(const char* path, VolumeHandle& volume, VolumeIo io = VolumeIo::Blocking);
std::uint32_t volume_open(const wchar_t* path, VolumeHandle& volume, VolumeIo io = VolumeIo::Blocking);

// One device control call. Returns 0 or the system's error code; `returned` receives the byte
// count the system reports.
std::uint32_t volume_control(VolumeHandle volume, std::uint32_t code, std::span<const std::uint8_t> in,
                             std::span<std::uint8_t> out, std::uint32_t& returned);

void volume_close(VolumeHandle volume);

// An unnamed manual-reset event, created signalled, that overlapped control calls complete on;
// null when the system gives none (the calls then complete on the volume handle itself).
using EventHandle = void*;
EventHandle event_create();
void event_close(EventHandle event);

// One overlapped control call: it is handed a fresh overlapped record on `completion`, and a
// call that the system leaves pending is waited for. Results as the blocking call.
std::uint32_t volume_control(VolumeHandle volume, EventHandle completion, std::uint32_t code,
                             std::span<const std::uint8_t> in, std::span<std::uint8_t> out, std::uint32_t& returned);

}  // namespace skf::platform
