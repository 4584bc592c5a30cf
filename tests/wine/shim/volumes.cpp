// Drives and volumes of the simulated machine: the drive strings, drive types, "\\.\X:" volumes
// and their control calls, blocking or overlapped. Test infrastructure: never installed.

#include <cstring>

#include "tests/wine/shim/connection.hpp"
#include "tests/wine/shim/handles.hpp"
#include "tests/wine/shim/redirects.hpp"

namespace shim {

namespace {

// "X:" or "X:\": a drive root of the simulated machine.
template <typename Char>
bool is_root(const Char* root) {
  if (!root) return false;
  const std::size_t n = length_of(root);
  return (n == 2 || (n == 3 && root[2] == Char{'\\'})) && is_letter(root[0]) && root[1] == Char{':'};
}

template <typename Char>
DWORD WINAPI drive_strings(DWORD capacity, Char* buffer) {
  const auto reply = exchange_for_device(request(Op::Roots));
  if (!reply) return 0;
  // "E:\F:\" from the server; the system's form is "E:\<nul>F:\<nul><nul>".
  std::basic_string<Char> roots;
  for (std::size_t at = 0; at + 3 <= reply->size(); at += 3) {
    for (std::size_t i = 0; i < 3; ++i) roots.push_back(static_cast<Char>((*reply)[at + i]));
    roots.push_back(Char{0});
  }
  const auto needed = static_cast<DWORD>(roots.size() + 1);
  if (!buffer || capacity < needed) return needed;
  std::memcpy(buffer, roots.c_str(), needed * sizeof(Char));
  return needed - 1;
}

template <typename Char>
UINT drive_type(const Char* root, UINT(WINAPI* system)(const Char*)) {
  if (!is_root(root)) return system(root);
  const auto reply = exchange(request(Op::DriveType).u8(static_cast<std::uint8_t>(upper(root[0]))));
  if (!reply) return DRIVE_UNKNOWN;
  Fields fields(*reply);
  return fields.u32().value_or(DRIVE_UNKNOWN);
}

UINT WINAPI drive_type_a(LPCSTR root) { return drive_type(root, GetDriveTypeA); }
UINT WINAPI drive_type_w(LPCWSTR root) { return drive_type(root, GetDriveTypeW); }

// What the system does with a transfer it finished: a blocking caller gets the result; an
// overlapped one, on a volume opened for overlapped I/O, is told the call is pending and finds
// the result in its record, whose event (or else the volume handle) is signalled.
BOOL finish(HANDLE handle, bool overlapped_volume, LPOVERLAPPED overlapped, std::uint32_t error, DWORD count,
            LPDWORD returned) {
  if (error != 0) {
    SetLastError(error);
    return FALSE;
  }
  if (!overlapped) {
    *returned = count;
    return TRUE;
  }
  overlapped->Internal = 0;  // STATUS_SUCCESS
  overlapped->InternalHigh = count;
  SetEvent(overlapped->hEvent ? overlapped->hEvent : handle);
  if (!overlapped_volume) {
    if (returned) *returned = count;
    return TRUE;
  }
  SetLastError(ERROR_IO_PENDING);
  return FALSE;
}

BOOL WINAPI device_io_control(HANDLE handle, DWORD code, LPVOID in, DWORD in_size, LPVOID out, DWORD out_size,
                              LPDWORD returned, LPOVERLAPPED overlapped) {
  const auto served = find_handle(handle);
  if (!served || served->kind != HandleKind::Volume) {
    return DeviceIoControl(handle, code, in, in_size, out, out_size, returned, overlapped);
  }
  // A volume opened for overlapped I/O takes no blocking call, and a blocking one needs a count.
  if ((in_size > 0 && !in) || (out_size > 0 && !out) || (served->overlapped && !overlapped) ||
      (!returned && !overlapped)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  if (overlapped && overlapped->hEvent) ResetEvent(overlapped->hEvent);
  const auto reply = exchange_for_device(request(Op::Control)
                                             .u64(served->id)
                                             .u32(code)
                                             .u32(out_size)
                                             .bytes({static_cast<const std::uint8_t*>(in), in_size}));
  if (!reply) return FALSE;
  Fields fields(*reply);
  const auto error = fields.u32();
  const auto count = fields.u32();
  const auto data = fields.rest();
  if (!error || !count || *count != data.size() || *count > out_size) {
    SetLastError(ERROR_GEN_FAILURE);
    return FALSE;
  }
  if (!data.empty()) std::memcpy(out, data.data(), data.size());
  return finish(handle, served->overlapped, overlapped, *error, *count, returned);
}

BOOL WINAPI overlapped_result(HANDLE handle, LPOVERLAPPED overlapped, LPDWORD count, BOOL wait) {
  const auto served = find_handle(handle);
  if (!served) return GetOverlappedResult(handle, overlapped, count, wait);
  // Every served transfer has ended by the time its call returns.
  if (!overlapped || !count || overlapped->Internal != 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  *count = static_cast<DWORD>(overlapped->InternalHigh);
  return TRUE;
}

const Redirect redirects[] = {
    {"GetLogicalDriveStringsA", L"kernel32.dll", address_of(&drive_strings<char>)},
    {"GetLogicalDriveStringsW", L"kernel32.dll", address_of(&drive_strings<wchar_t>)},
    {"GetDriveTypeA", L"kernel32.dll", address_of(&drive_type_a)},
    {"GetDriveTypeW", L"kernel32.dll", address_of(&drive_type_w)},
    {"DeviceIoControl", L"kernel32.dll", address_of(&device_io_control)},
    {"GetOverlappedResult", L"kernel32.dll", address_of(&overlapped_result)},
};

}  // namespace

std::span<const Redirect> volume_redirects() { return redirects; }

HANDLE open_volume(const std::string& path, bool overlapped) {
  const auto reply = exchange_for_device(request(Op::Open).bytes(as_bytes(path)));
  if (!reply) return INVALID_HANDLE_VALUE;
  Fields fields(*reply);
  const auto error = fields.u32();
  const auto id = fields.u64();
  if (!error || !id || *error != 0) {
    SetLastError(error.value_or(ERROR_GEN_FAILURE));
    return INVALID_HANDLE_VALUE;
  }
  const HANDLE handle = add_handle({.kind = HandleKind::Volume, .id = *id, .overlapped = overlapped});
  if (handle != INVALID_HANDLE_VALUE) SetLastError(ERROR_SUCCESS);
  return handle;
}

}  // namespace shim
