// Device interfaces of the simulated machine through SetupAPI. A listing of present interfaces of
// a class that the server has devices of is the shim's: a set that holds the server's paths, known
// to the host by the handle of an event of its own. Other listings, and every other set, are the
// system's. Test infrastructure: never installed.
#include <windows.h>
// After windows.h, which it needs.
#include <setupapi.h>

#include <cstddef>
#include <cstdio>
#include <cstring>
#include <map>
#include <vector>

#include "tests/wine/shim/connection.hpp"
#include "tests/wine/shim/redirects.hpp"

namespace shim {

namespace {

struct InterfaceSet {
  GUID interface_class;
  std::vector<std::string> paths;
};

SRWLOCK sets_lock = SRWLOCK_INIT;
// Made on first use and never destroyed, as the handle table.
std::map<HANDLE, InterfaceSet>* sets = nullptr;

std::optional<InterfaceSet> set_of(HDEVINFO handle) {
  const ExclusiveLock hold(sets_lock);
  if (!sets) return std::nullopt;
  const auto found = sets->find(handle);
  if (found == sets->end()) return std::nullopt;
  return found->second;
}

// "{6B2F4E1A-3C57-4D2B-9A61-4B5650495045}", as the server names a class.
std::string text_of(const GUID& guid) {
  char text[39];
  std::snprintf(text, sizeof text, "{%08lX-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}",
                static_cast<unsigned long>(guid.Data1), guid.Data2, guid.Data3, guid.Data4[0], guid.Data4[1],
                guid.Data4[2], guid.Data4[3], guid.Data4[4], guid.Data4[5], guid.Data4[6], guid.Data4[7]);
  return text;
}

// The server's present interfaces of the class, or nothing when it has none.
std::optional<std::vector<std::string>> served_paths(const GUID& interface_class) {
  const auto reply = exchange(request(Op::Interfaces).bytes(as_bytes(text_of(interface_class))));
  if (!reply) return std::nullopt;
  // Each path is followed by a NUL.
  std::vector<std::string> paths;
  std::string path;
  for (const std::uint8_t byte : *reply) {
    if (byte == 0) {
      paths.push_back(std::move(path));
      path.clear();
    } else {
      path.push_back(static_cast<char>(byte));
    }
  }
  if (paths.empty()) return std::nullopt;
  return paths;
}

template <typename Char, typename System>
HDEVINFO class_devices(const GUID* interface_class, const Char* enumerator, HWND parent, DWORD flags, System system) {
  constexpr DWORD kListing = DIGCF_PRESENT | DIGCF_DEVICEINTERFACE;
  if (interface_class && !enumerator && (flags & kListing) == kListing && (flags & DIGCF_ALLCLASSES) == 0) {
    if (auto paths = served_paths(*interface_class)) {
      const HANDLE handle = CreateEventW(nullptr, TRUE, FALSE, nullptr);
      if (!handle) return INVALID_HANDLE_VALUE;
      const ExclusiveLock hold(sets_lock);
      if (!sets) sets = new std::map<HANDLE, InterfaceSet>;  // NOLINT(cppcoreguidelines-owning-memory)
      (*sets)[handle] = InterfaceSet{*interface_class, std::move(*paths)};
      SetLastError(ERROR_SUCCESS);
      return handle;
    }
  }
  return system(interface_class, enumerator, parent, flags);
}

HDEVINFO WINAPI class_devices_a(const GUID* interface_class, PCSTR enumerator, HWND parent, DWORD flags) {
  return class_devices(interface_class, enumerator, parent, flags, SetupDiGetClassDevsA);
}
HDEVINFO WINAPI class_devices_w(const GUID* interface_class, PCWSTR enumerator, HWND parent, DWORD flags) {
  return class_devices(interface_class, enumerator, parent, flags, SetupDiGetClassDevsW);
}

// The interface record names its path by index + 1 in Reserved.
BOOL WINAPI enum_interfaces(HDEVINFO handle, PSP_DEVINFO_DATA device, const GUID* interface_class, DWORD index,
                            PSP_DEVICE_INTERFACE_DATA data) {
  const auto set = set_of(handle);
  if (!set) return SetupDiEnumDeviceInterfaces(handle, device, interface_class, index, data);
  if (!interface_class || !data || data->cbSize != sizeof(SP_DEVICE_INTERFACE_DATA)) {
    SetLastError(!data || data->cbSize != sizeof(SP_DEVICE_INTERFACE_DATA) ? ERROR_INVALID_USER_BUFFER
                                                                           : ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  if (device || std::memcmp(interface_class, &set->interface_class, sizeof(GUID)) != 0 || index >= set->paths.size()) {
    SetLastError(ERROR_NO_MORE_ITEMS);
    return FALSE;
  }
  data->InterfaceClassGuid = set->interface_class;
  data->Flags = SPINT_ACTIVE;
  data->Reserved = index + 1;
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}

template <typename Char, typename Detail, typename System>
BOOL interface_detail(HDEVINFO handle, PSP_DEVICE_INTERFACE_DATA data, Detail* detail, DWORD size, PDWORD required,
                      PSP_DEVINFO_DATA device, System system) {
  const auto found = set_of(handle);
  if (!found) return system(handle, data, detail, size, required, device);
  const InterfaceSet& set = *found;
  if (!data || data->cbSize != sizeof(SP_DEVICE_INTERFACE_DATA) || data->Reserved == 0 ||
      data->Reserved > set.paths.size() || device) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  const std::string& path = set.paths[data->Reserved - 1];
  const auto needed = static_cast<DWORD>(offsetof(Detail, DevicePath) + (path.size() + 1) * sizeof(Char));
  if (required) *required = needed;
  if (detail && detail->cbSize != sizeof(Detail)) {
    SetLastError(ERROR_INVALID_USER_BUFFER);
    return FALSE;
  }
  if (!detail || size < needed) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return FALSE;
  }
  for (std::size_t i = 0; i < path.size(); ++i) detail->DevicePath[i] = static_cast<Char>(path[i]);
  detail->DevicePath[path.size()] = Char{0};
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}

BOOL WINAPI interface_detail_a(HDEVINFO handle, PSP_DEVICE_INTERFACE_DATA data,
                               PSP_DEVICE_INTERFACE_DETAIL_DATA_A detail, DWORD size, PDWORD required,
                               PSP_DEVINFO_DATA device) {
  return interface_detail<char>(handle, data, detail, size, required, device, SetupDiGetDeviceInterfaceDetailA);
}
BOOL WINAPI interface_detail_w(HDEVINFO handle, PSP_DEVICE_INTERFACE_DATA data,
                               PSP_DEVICE_INTERFACE_DETAIL_DATA_W detail, DWORD size, PDWORD required,
                               PSP_DEVINFO_DATA device) {
  return interface_detail<wchar_t>(handle, data, detail, size, required, device, SetupDiGetDeviceInterfaceDetailW);
}

BOOL WINAPI destroy_list(HDEVINFO handle) {
  {
    const ExclusiveLock hold(sets_lock);
    if (sets && sets->erase(handle) != 0) {
      CloseHandle(handle);
      return TRUE;
    }
  }
  return SetupDiDestroyDeviceInfoList(handle);
}

const Redirect redirects[] = {
    {"SetupDiGetClassDevsA", L"setupapi.dll", address_of(&class_devices_a)},
    {"SetupDiGetClassDevsW", L"setupapi.dll", address_of(&class_devices_w)},
    {"SetupDiEnumDeviceInterfaces", L"setupapi.dll", address_of(&enum_interfaces)},
    {"SetupDiGetDeviceInterfaceDetailA", L"setupapi.dll", address_of(&interface_detail_a)},
    {"SetupDiGetDeviceInterfaceDetailW", L"setupapi.dll", address_of(&interface_detail_w)},
    {"SetupDiDestroyDeviceInfoList", L"setupapi.dll", address_of(&destroy_list)},
};

}  // namespace

std::span<const Redirect> interface_redirects() { return redirects; }

}  // namespace shim
