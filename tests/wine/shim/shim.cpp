// The shim that lends a Windows host the simulated machine of skf_sim_server. Loaded into the
// host before its entry point (tests/wine/launcher), it points the drive and volume imports of
// the target DLL (skf.dll) at functions that ask the server, over a loopback connection to the
// port in SKF_SIM_PORT; it does so now, and again on every later load of the DLL. Only "\\.\X:"
// volumes and their handles go to the server; every other call reaches the system unchanged.
// Test infrastructure: never installed.
#include <windows.h>
#include <winsock2.h>

#include <cstdint>
#include <cstring>
#include <cwchar>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "sim/server/protocol.hpp"

#ifndef SKF_SHIM_TARGET
#define SKF_SHIM_TARGET L"skf.dll"
#endif

namespace {

using sim::server::Body;
using sim::server::Fields;
using sim::server::Op;

class ExclusiveLock {
 public:
  explicit ExclusiveLock(SRWLOCK& lock) : lock_(lock) { AcquireSRWLockExclusive(&lock_); }
  ~ExclusiveLock() { ReleaseSRWLockExclusive(&lock_); }
  ExclusiveLock(const ExclusiveLock&) = delete;
  ExclusiveLock& operator=(const ExclusiveLock&) = delete;

 private:
  SRWLOCK& lock_;
};

// ---- The connection: one per process, opened on first use, one exchange at a time.

SRWLOCK connection_lock = SRWLOCK_INIT;
SOCKET connection = INVALID_SOCKET;

bool connect_to_server() {
  static const bool started = [] {
    WSADATA data;
    return WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  char text[16] = {};
  const std::string variable(sim::server::kPortVariable);
  const DWORD length = GetEnvironmentVariableA(variable.c_str(), text, sizeof text);
  if (!started || length == 0 || length >= sizeof text) return false;
  const unsigned long port = std::strtoul(text, nullptr, 10);
  if (port == 0 || port > 65535) return false;

  connection = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (connection == INVALID_SOCKET) return false;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<u_short>(port));
  const BOOL one = TRUE;
  setsockopt(connection, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one), sizeof one);
  if (connect(connection, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    closesocket(connection);
    connection = INVALID_SOCKET;
    return false;
  }
  return true;
}

bool send_all(const std::vector<std::uint8_t>& data) {
  for (std::size_t at = 0; at < data.size();) {
    const int sent =
        send(connection, reinterpret_cast<const char*>(data.data() + at), static_cast<int>(data.size() - at), 0);
    if (sent <= 0) return false;
    at += static_cast<std::size_t>(sent);
  }
  return true;
}

bool receive_all(std::uint8_t* out, std::size_t length) {
  for (std::size_t at = 0; at < length;) {
    const int got = recv(connection, reinterpret_cast<char*>(out + at), static_cast<int>(length - at), 0);
    if (got <= 0) return false;
    at += static_cast<std::size_t>(got);
  }
  return true;
}

// One request and its answer body; nothing when the server cannot be reached. The last error is
// kept: the host's code reads it after the call it made, not after ours.
std::optional<std::vector<std::uint8_t>> exchange(const Body& request) {
  const DWORD last_error = GetLastError();
  const ExclusiveLock hold(connection_lock);
  std::optional<std::vector<std::uint8_t>> reply;
  if (connection != INVALID_SOCKET || connect_to_server()) {
    std::uint8_t field[sim::server::kLengthField];
    if (send_all(request.frame()) && receive_all(field, sizeof field)) {
      const std::uint32_t length = sim::server::body_length(field);
      if (length <= sim::server::kMaxBody) {
        std::vector<std::uint8_t> body(length);
        if (receive_all(body.data(), body.size())) reply = std::move(body);
      }
    }
    if (!reply) {
      closesocket(connection);
      connection = INVALID_SOCKET;
    }
  }
  SetLastError(last_error);
  return reply;
}

// ---- The volumes the server opened: each is known to the host by the handle of an event of its
// own, so that its value can never be another object's while it is open.

SRWLOCK volumes_lock = SRWLOCK_INIT;
// Made on first use and never destroyed: a DLL that unloads after this one may still close one.
std::map<HANDLE, std::uint64_t>* volumes = nullptr;

std::optional<std::uint64_t> volume_of(HANDLE handle) {
  const ExclusiveLock hold(volumes_lock);
  if (!volumes) return std::nullopt;
  const auto found = volumes->find(handle);
  if (found == volumes->end()) return std::nullopt;
  return found->second;
}

template <typename Char>
Char upper(Char c) {
  return c >= Char{'a'} && c <= Char{'z'} ? static_cast<Char>(c - Char{'a'} + Char{'A'}) : c;
}
template <typename Char>
bool is_letter(Char c) {
  return upper(c) >= Char{'A'} && upper(c) <= Char{'Z'};
}
template <typename Char>
std::size_t length_of(const Char* text) {
  std::size_t n = 0;
  while (text[n]) ++n;
  return n;
}

// "\\.\X:": a volume of the simulated machine.
template <typename Char>
bool is_volume_path(const Char* path) {
  return path && length_of(path) == 6 && path[0] == Char{'\\'} && path[1] == Char{'\\'} && path[2] == Char{'.'} &&
         path[3] == Char{'\\'} && is_letter(path[4]) && path[5] == Char{':'};
}

// "X:" or "X:\": a drive root of the simulated machine.
template <typename Char>
bool is_root(const Char* root) {
  if (!root) return false;
  const std::size_t n = length_of(root);
  return (n == 2 || (n == 3 && root[2] == Char{'\\'})) && is_letter(root[0]) && root[1] == Char{':'};
}

// ---- The replacements.

template <typename Char>
DWORD WINAPI drive_strings(DWORD capacity, Char* buffer) {
  const auto reply = exchange(Body().u8(static_cast<std::uint8_t>(Op::Roots)));
  if (!reply) {
    SetLastError(ERROR_DEVICE_NOT_CONNECTED);
    return 0;
  }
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
  const auto reply =
      exchange(Body().u8(static_cast<std::uint8_t>(Op::DriveType)).u8(static_cast<std::uint8_t>(upper(root[0]))));
  if (!reply) return DRIVE_UNKNOWN;
  Fields fields(*reply);
  return fields.u32().value_or(DRIVE_UNKNOWN);
}

UINT WINAPI drive_type_a(LPCSTR root) { return drive_type(root, GetDriveTypeA); }
UINT WINAPI drive_type_w(LPCWSTR root) { return drive_type(root, GetDriveTypeW); }

template <typename Char>
HANDLE open_volume(const Char* path) {
  std::vector<std::uint8_t> name;
  for (std::size_t i = 0; path[i]; ++i) name.push_back(static_cast<std::uint8_t>(path[i]));
  const auto reply = exchange(Body().u8(static_cast<std::uint8_t>(Op::Open)).bytes(name));
  if (!reply) {
    SetLastError(ERROR_DEVICE_NOT_CONNECTED);
    return INVALID_HANDLE_VALUE;
  }
  Fields fields(*reply);
  const auto error = fields.u32();
  const auto id = fields.u64();
  if (!error || !id || *error != 0) {
    SetLastError(error.value_or(ERROR_GEN_FAILURE));
    return INVALID_HANDLE_VALUE;
  }
  const HANDLE handle = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (!handle) {
    exchange(Body().u8(static_cast<std::uint8_t>(Op::Close)).u64(*id));
    return INVALID_HANDLE_VALUE;
  }
  const ExclusiveLock hold(volumes_lock);
  if (!volumes) volumes = new std::map<HANDLE, std::uint64_t>;  // NOLINT(cppcoreguidelines-owning-memory)
  (*volumes)[handle] = *id;
  SetLastError(ERROR_SUCCESS);
  return handle;
}

HANDLE WINAPI create_file_a(LPCSTR path, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES security, DWORD disposition,
                            DWORD flags, HANDLE model) {
  if (is_volume_path(path)) return open_volume(path);
  return CreateFileA(path, access, share, security, disposition, flags, model);
}

HANDLE WINAPI create_file_w(LPCWSTR path, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES security, DWORD disposition,
                            DWORD flags, HANDLE model) {
  if (is_volume_path(path)) return open_volume(path);
  return CreateFileW(path, access, share, security, disposition, flags, model);
}

BOOL WINAPI device_io_control(HANDLE handle, DWORD code, LPVOID in, DWORD in_size, LPVOID out, DWORD out_size,
                              LPDWORD returned, LPOVERLAPPED overlapped) {
  const auto id = volume_of(handle);
  if (!id) return DeviceIoControl(handle, code, in, in_size, out, out_size, returned, overlapped);
  if ((in_size > 0 && !in) || (out_size > 0 && !out) || (!returned && !overlapped)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  const auto reply = exchange(Body()
                                  .u8(static_cast<std::uint8_t>(Op::Control))
                                  .u64(*id)
                                  .u32(code)
                                  .u32(out_size)
                                  .bytes({static_cast<const std::uint8_t*>(in), in_size}));
  if (!reply) {
    SetLastError(ERROR_DEVICE_NOT_CONNECTED);
    return FALSE;
  }
  Fields fields(*reply);
  const auto error = fields.u32();
  const auto count = fields.u32();
  const auto data = fields.rest();
  if (!error || !count || *count != data.size() || *count > out_size) {
    SetLastError(ERROR_GEN_FAILURE);
    return FALSE;
  }
  if (!data.empty()) std::memcpy(out, data.data(), data.size());
  if (returned) *returned = *count;
  // Completed at once: an overlapped caller finds the result in its record.
  if (overlapped) {
    overlapped->Internal = 0;
    overlapped->InternalHigh = *count;
    if (*error == 0 && overlapped->hEvent) SetEvent(overlapped->hEvent);
  }
  if (*error != 0) {
    SetLastError(*error);
    return FALSE;
  }
  return TRUE;
}

BOOL WINAPI close_handle(HANDLE handle) {
  std::optional<std::uint64_t> id;
  {
    const ExclusiveLock hold(volumes_lock);
    if (volumes) {
      if (const auto found = volumes->find(handle); found != volumes->end()) {
        id = found->second;
        volumes->erase(found);
      }
    }
  }
  if (id) exchange(Body().u8(static_cast<std::uint8_t>(Op::Close)).u64(*id));
  return CloseHandle(handle);
}

// ---- Patching the target's import address table.

struct Redirect {
  const char* name;
  ULONG_PTR replacement;
};

// The imports the library uses for drives and volumes.
const Redirect redirects[] = {
    {"GetLogicalDriveStringsA", reinterpret_cast<ULONG_PTR>(&drive_strings<char>)},
    {"GetLogicalDriveStringsW", reinterpret_cast<ULONG_PTR>(&drive_strings<wchar_t>)},
    {"GetDriveTypeA", reinterpret_cast<ULONG_PTR>(&drive_type_a)},
    {"GetDriveTypeW", reinterpret_cast<ULONG_PTR>(&drive_type_w)},
    {"CreateFileA", reinterpret_cast<ULONG_PTR>(&create_file_a)},
    {"CreateFileW", reinterpret_cast<ULONG_PTR>(&create_file_w)},
    {"DeviceIoControl", reinterpret_cast<ULONG_PTR>(&device_io_control)},
    {"CloseHandle", reinterpret_cast<ULONG_PTR>(&close_handle)},
};

ULONG_PTR replacement_for(const char* name) {
  for (const Redirect& redirect : redirects) {
    if (std::strcmp(redirect.name, name) == 0) return redirect.replacement;
  }
  return 0;
}

// The replacement for an import slot that holds the system function itself (for images whose
// import names are gone once bound).
ULONG_PTR replacement_for(ULONG_PTR address) {
  for (const wchar_t* dll : {L"kernelbase.dll", L"kernel32.dll"}) {
    const HMODULE system = GetModuleHandleW(dll);
    if (!system) continue;
    for (const Redirect& redirect : redirects) {
      if (reinterpret_cast<ULONG_PTR>(GetProcAddress(system, redirect.name)) == address) return redirect.replacement;
    }
  }
  return 0;
}

void write_slot(IMAGE_THUNK_DATA* slot, ULONG_PTR replacement) {
  DWORD previous = 0;
  if (!VirtualProtect(&slot->u1.Function, sizeof slot->u1.Function, PAGE_READWRITE, &previous)) return;
  slot->u1.Function = replacement;
  VirtualProtect(&slot->u1.Function, sizeof slot->u1.Function, previous, &previous);
}

void patch(void* module) {
  auto* base = static_cast<std::uint8_t*>(module);
  const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
  const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS*>(base + dos->e_lfanew);
  const IMAGE_DATA_DIRECTORY& imports = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
  if (imports.VirtualAddress == 0) return;
  for (auto* entry = reinterpret_cast<const IMAGE_IMPORT_DESCRIPTOR*>(base + imports.VirtualAddress); entry->Name;
       ++entry) {
    auto* slot = reinterpret_cast<IMAGE_THUNK_DATA*>(base + entry->FirstThunk);
    if (entry->OriginalFirstThunk == 0) {
      for (; slot->u1.Function; ++slot) {
        if (const ULONG_PTR replacement = replacement_for(slot->u1.Function)) write_slot(slot, replacement);
      }
      continue;
    }
    for (auto* name = reinterpret_cast<const IMAGE_THUNK_DATA*>(base + entry->OriginalFirstThunk);
         name->u1.AddressOfData; ++name, ++slot) {
      if (IMAGE_SNAP_BY_ORDINAL(name->u1.Ordinal)) continue;
      const auto* by_name = reinterpret_cast<const IMAGE_IMPORT_BY_NAME*>(base + name->u1.AddressOfData);
      if (const ULONG_PTR replacement = replacement_for(reinterpret_cast<const char*>(by_name->Name))) {
        write_slot(slot, replacement);
      }
    }
  }
}

// ---- Loads of the target after ours: the loader's notification (ntdll, resolved at run time).

struct CountedString {
  USHORT length;  // in bytes
  USHORT capacity;
  PWSTR buffer;
};
struct LoadNotice {
  ULONG flags;
  const CountedString* full_name;
  const CountedString* base_name;
  void* base;
  ULONG size;
};
constexpr ULONG kLoaded = 1;
using Notification = void(NTAPI*)(ULONG reason, const LoadNotice* notice, void* context);
using RegisterNotification = LONG(NTAPI*)(ULONG flags, Notification notification, void* context, void** cookie);

bool is_target(const CountedString* name) {
  const std::size_t length = std::wcslen(SKF_SHIM_TARGET);
  return name && name->buffer && name->length == length * sizeof(wchar_t) &&
         _wcsnicmp(name->buffer, SKF_SHIM_TARGET, length) == 0;
}

void NTAPI on_load(ULONG reason, const LoadNotice* notice, void*) {
  if (reason == kLoaded && notice && is_target(notice->base_name)) patch(notice->base);
}

// Tells the launcher, through the event it made for this process, that the shim is in place.
void tell_launcher() {
  const std::wstring name = L"Local\\skf-shim-ready-" + std::to_wstring(GetCurrentProcessId());
  if (const HANDLE ready = OpenEventW(EVENT_MODIFY_STATE, FALSE, name.c_str())) {
    SetEvent(ready);
    CloseHandle(ready);
  }
}

void attach(HMODULE self) {
  // The notification and the replacements live in this DLL: it stays for the process.
  HMODULE pinned = nullptr;
  GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_PIN | GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS,
                     reinterpret_cast<LPCWSTR>(self), &pinned);
  const HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  const auto register_notification = ntdll ? reinterpret_cast<RegisterNotification>(reinterpret_cast<void (*)()>(
                                                 GetProcAddress(ntdll, "LdrRegisterDllNotification")))
                                           : nullptr;
  void* cookie = nullptr;
  if (!register_notification || register_notification(0, on_load, nullptr, &cookie) != 0) return;
  if (const HMODULE target = GetModuleHandleW(SKF_SHIM_TARGET)) patch(target);
  tell_launcher();
}

}  // namespace

BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID) {
  if (reason == DLL_PROCESS_ATTACH) {
    DisableThreadLibraryCalls(instance);
    attach(instance);
  }
  return TRUE;
}
