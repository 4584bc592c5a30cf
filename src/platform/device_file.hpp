// Files that a transport talks through: the mailbox file on an SD card, whose firmware answers in
// the file's sectors, and the pipe files below a USB device interface. Each transfer is one
// write or read at offset 0.
#pragma once

#include <cstdint>
#include <span>

namespace skf::platform {

// An open device file, or null.
using DeviceFileHandle = void*;

enum class FileAccess : std::uint8_t {
  Plain,       // an ordinary open
  Unbuffered,  // write-through and without the system's buffering: every access reaches the
               // device, and moves whole sectors from and into a sector-aligned buffer
};

// Opens an existing file for reading and writing, shared with other readers and writers. 0 or
// the system's error code.
std::uint32_t device_file_open(const char* path, FileAccess access, DeviceFileHandle& file);
std::uint32_t device_file_open(const wchar_t* path, FileAccess access, DeviceFileHandle& file);

// Creates the file when nothing exists at the path, filled with `blocks` blocks of `block_size`
// zero bytes. Failures are not reported: they show as the failure of the next open.
void device_file_create_zeroed(const char* path, std::uint32_t blocks, std::uint32_t block_size);

// Moves to offset 0 and writes or reads `data` in one call. 0 or the system's error code;
// `count` receives the bytes moved.
std::uint32_t device_file_write_at_start(DeviceFileHandle file, std::span<const std::uint8_t> data,
                                         std::uint32_t& count);
std::uint32_t device_file_read_at_start(DeviceFileHandle file, std::span<std::uint8_t> data, std::uint32_t& count);

void device_file_close(DeviceFileHandle file);

// Makes critical errors of the process (a card missing from its reader) fail at once instead of
// asking the user; the previous mode is not restored.
void fail_critical_errors_at_once();

}  // namespace skf::platform
