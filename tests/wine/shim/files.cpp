// Files of the simulated machine: files on its drives ("X:\name", such as an SD card's mailbox)
// and the pipe files below its device interfaces ("\\?\usb#...\PIPE01"), and the volumes that
// CreateFile opens too. The server says which paths are its own; the others, and every handle it
// did not open, reach the system unchanged. Test infrastructure: never installed.
#include <cstring>

#include "tests/wine/shim/connection.hpp"
#include "tests/wine/shim/handles.hpp"
#include "tests/wine/shim/redirects.hpp"

namespace shim {

namespace {

// What an unbuffered file demands of every transfer, as a disk does: whole sectors at a sector
// offset, from and into a buffer aligned to a sector.
constexpr std::uint64_t kSector = 512;

// "\\.\X:": a volume.
template <typename Char>
bool is_volume_path(const Char* path) {
  return length_of(path) == 6 && path[0] == Char{'\\'} && path[1] == Char{'\\'} && path[2] == Char{'.'} &&
         path[3] == Char{'\\'} && is_letter(path[4]) && path[5] == Char{':'};
}

// "X:\..." on a drive, or "\\?\..." below a device interface: paths the server may own.
template <typename Char>
bool may_be_served(const Char* path) {
  const std::size_t n = length_of(path);
  const bool on_drive = n > 3 && is_letter(path[0]) && path[1] == Char{':'} && path[2] == Char{'\\'};
  const bool below_interface =
      n > 4 && path[0] == Char{'\\'} && path[1] == Char{'\\'} && path[2] == Char{'?'} && path[3] == Char{'\\'};
  return on_drive || below_interface;
}

// The served path, or nothing for a path that goes to the system.
template <typename Char>
std::optional<std::string> served_path(const Char* path) {
  if (!path || !may_be_served(path)) return std::nullopt;
  return narrow(path);
}

// The server's handle for a path it owns; nothing when the path is the system's.
std::optional<HANDLE> open_served(const std::string& path, DWORD disposition, DWORD flags) {
  const auto reply = exchange(request(Op::FileOpen).u32(disposition).u32(flags).bytes(as_bytes(path)));
  if (!reply) return std::nullopt;
  Fields fields(*reply);
  const auto served = fields.u8();
  const auto error = fields.u32();
  const auto id = fields.u64();
  if (!served || !error || !id || *served == 0) return std::nullopt;
  if (*error != 0) {
    SetLastError(*error);
    return INVALID_HANDLE_VALUE;
  }
  const bool unbuffered = (flags & FILE_FLAG_NO_BUFFERING) != 0;
  const HANDLE handle = add_handle({.kind = HandleKind::File, .id = *id, .unbuffered = unbuffered});
  if (handle != INVALID_HANDLE_VALUE) SetLastError(ERROR_SUCCESS);
  return handle;
}

template <typename Char, typename System>
HANDLE create_file(const Char* path, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES security, DWORD disposition,
                   DWORD flags, HANDLE model, System system) {
  if (path && is_volume_path(path)) {
    if (const auto name = narrow(path)) return open_volume(*name, (flags & FILE_FLAG_OVERLAPPED) != 0);
  }
  if (const auto name = served_path(path)) {
    if (const auto handle = open_served(*name, disposition, flags)) return *handle;
  }
  return system(path, access, share, security, disposition, flags, model);
}

HANDLE WINAPI create_file_a(LPCSTR path, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES security, DWORD disposition,
                            DWORD flags, HANDLE model) {
  return create_file(path, access, share, security, disposition, flags, model, CreateFileA);
}
HANDLE WINAPI create_file_w(LPCWSTR path, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES security, DWORD disposition,
                            DWORD flags, HANDLE model) {
  return create_file(path, access, share, security, disposition, flags, model, CreateFileW);
}

template <typename Char, typename System>
DWORD attributes(const Char* path, System system) {
  if (const auto name = served_path(path)) {
    if (const auto reply = exchange(request(Op::FileAttributes).bytes(as_bytes(*name)))) {
      Fields fields(*reply);
      const auto served = fields.u8();
      const auto error = fields.u32();
      if (served && error && *served != 0) {
        if (*error == 0) return FILE_ATTRIBUTE_ARCHIVE;
        SetLastError(*error);
        return INVALID_FILE_ATTRIBUTES;
      }
    }
  }
  return system(path);
}

DWORD WINAPI attributes_a(LPCSTR path) { return attributes(path, GetFileAttributesA); }
DWORD WINAPI attributes_w(LPCWSTR path) { return attributes(path, GetFileAttributesW); }

// Where a transfer starts: the record's offset for an overlapped caller, else the position.
std::uint64_t start_of(const ServedHandle& served, const OVERLAPPED* overlapped) {
  if (!overlapped) return served.position;
  return std::uint64_t{overlapped->Offset} | std::uint64_t{overlapped->OffsetHigh} << 32;
}

// Whether the handle takes the transfer; the host is told ERROR_INVALID_PARAMETER when it does not.
bool transfer_allowed(const ServedHandle& served, const void* buffer, DWORD length, std::uint64_t start) {
  const bool sectors =
      length % kSector == 0 && start % kSector == 0 && reinterpret_cast<std::uintptr_t>(buffer) % kSector == 0;
  const bool allowed = (length == 0 || buffer) && (!served.unbuffered || sectors);
  if (!allowed) SetLastError(ERROR_INVALID_PARAMETER);
  return allowed;
}

// The end of a transfer, as the system reports a synchronous one.
BOOL finish(HANDLE handle, LPOVERLAPPED overlapped, std::uint64_t start, std::uint32_t error, DWORD count,
            LPDWORD done) {
  if (error != 0) {
    SetLastError(error);
    return FALSE;
  }
  if (done) *done = count;
  if (overlapped) {
    overlapped->Internal = 0;
    overlapped->InternalHigh = count;
    if (overlapped->hEvent) SetEvent(overlapped->hEvent);
  }
  if (!overlapped) set_position(handle, start + count);
  return TRUE;
}

BOOL WINAPI write_file(HANDLE handle, LPCVOID buffer, DWORD length, LPDWORD written, LPOVERLAPPED overlapped) {
  const auto served = find_handle(handle);
  if (!served || served->kind != HandleKind::File) return WriteFile(handle, buffer, length, written, overlapped);
  if (written) *written = 0;
  const std::uint64_t start = start_of(*served, overlapped);
  if (!transfer_allowed(*served, buffer, length, start)) return FALSE;
  const auto reply = exchange_for_device(
      request(Op::FileWrite).u64(served->id).u64(start).bytes({static_cast<const std::uint8_t*>(buffer), length}));
  if (!reply) return FALSE;
  Fields fields(*reply);
  const auto error = fields.u32();
  const auto count = fields.u32();
  if (!error || !count || *count > length) {
    SetLastError(ERROR_GEN_FAILURE);
    return FALSE;
  }
  return finish(handle, overlapped, start, *error, *count, written);
}

BOOL WINAPI read_file(HANDLE handle, LPVOID buffer, DWORD length, LPDWORD read, LPOVERLAPPED overlapped) {
  const auto served = find_handle(handle);
  if (!served || served->kind != HandleKind::File) return ReadFile(handle, buffer, length, read, overlapped);
  if (read) *read = 0;
  const std::uint64_t start = start_of(*served, overlapped);
  if (!transfer_allowed(*served, buffer, length, start)) return FALSE;
  const auto reply = exchange_for_device(request(Op::FileRead).u64(served->id).u64(start).u32(length));
  if (!reply) return FALSE;
  Fields fields(*reply);
  const auto error = fields.u32();
  const auto data = fields.rest();
  if (!error || data.size() > length) {
    SetLastError(ERROR_GEN_FAILURE);
    return FALSE;
  }
  if (!data.empty()) std::memcpy(buffer, data.data(), data.size());
  return finish(handle, overlapped, start, *error, static_cast<DWORD>(data.size()), read);
}

BOOL WINAPI set_file_pointer_ex(HANDLE handle, LARGE_INTEGER distance, PLARGE_INTEGER moved_to, DWORD method) {
  const auto served = find_handle(handle);
  if (!served || served->kind != HandleKind::File) return SetFilePointerEx(handle, distance, moved_to, method);
  // A served file's end is the server's: only moves from the start or the position are answered.
  if (method != FILE_BEGIN && method != FILE_CURRENT) {
    SetLastError(ERROR_INVALID_FUNCTION);
    return FALSE;
  }
  const auto from = method == FILE_BEGIN ? 0 : static_cast<LONGLONG>(served->position);
  const LONGLONG target = from + distance.QuadPart;
  if (target < 0) {
    SetLastError(ERROR_NEGATIVE_SEEK);
    return FALSE;
  }
  set_position(handle, static_cast<std::uint64_t>(target));
  if (moved_to) moved_to->QuadPart = target;
  return TRUE;
}

BOOL WINAPI close_handle(HANDLE handle) {
  if (const auto served = remove_handle(handle)) {
    exchange(request(served->kind == HandleKind::Volume ? Op::Close : Op::FileClose).u64(served->id));
  }
  return CloseHandle(handle);
}

const Redirect redirects[] = {
    {"CreateFileA", L"kernel32.dll", address_of(&create_file_a)},
    {"CreateFileW", L"kernel32.dll", address_of(&create_file_w)},
    {"GetFileAttributesA", L"kernel32.dll", address_of(&attributes_a)},
    {"GetFileAttributesW", L"kernel32.dll", address_of(&attributes_w)},
    {"WriteFile", L"kernel32.dll", address_of(&write_file)},
    {"ReadFile", L"kernel32.dll", address_of(&read_file)},
    {"SetFilePointerEx", L"kernel32.dll", address_of(&set_file_pointer_ex)},
    {"CloseHandle", L"kernel32.dll", address_of(&close_handle)},
};

}  // namespace

std::span<const Redirect> file_redirects() { return redirects; }

}  // namespace shim
