// The handles the server opened for the host: volumes ("\\.\X:") and files (on a simulated drive
// or below a simulated device interface). Each is known to the host by the handle of an event of
// its own, so that its value can never be another object's while it is open. Test
// infrastructure: never installed.
#pragma once

#include <windows.h>

#include <cstdint>
#include <optional>

namespace shim {

enum class HandleKind : std::uint8_t { Volume, File };

struct ServedHandle {
  HandleKind kind = HandleKind::Volume;
  std::uint64_t id = 0;        // the server's
  std::uint64_t position = 0;  // a file's position, kept here: the server is told every offset
  bool unbuffered = false;     // a file opened without the system's buffering: whole, aligned sectors only
  bool overlapped = false;     // a volume opened for overlapped I/O
};

// The host's handle for a new served object, or INVALID_HANDLE_VALUE (and the server's object
// closed again) when none can be made.
HANDLE add_handle(const ServedHandle& served);
std::optional<ServedHandle> find_handle(HANDLE handle);
void set_position(HANDLE handle, std::uint64_t position);
// Forgets the handle; what it was, when it was one of ours.
std::optional<ServedHandle> remove_handle(HANDLE handle);

}  // namespace shim
