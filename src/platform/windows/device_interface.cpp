// Device interfaces through SetupAPI: the present devices of an interface class, and each one's
// interface path from its detail record.
#include <windows.h>
// After windows.h, whose types it uses.
#include <setupapi.h>

#include <memory>
#include <vector>

#include "platform/device_interface.hpp"
#include "platform/windows/interface_guid.hpp"

namespace skf::platform {

namespace {

struct DeviceSetRelease {
  void operator()(void* set) const { SetupDiDestroyDeviceInfoList(set); }
};
using DeviceSet = std::unique_ptr<void, DeviceSetRelease>;

// The path of one interface, or false when its detail cannot be read.
bool read_path(HDEVINFO set, SP_DEVICE_INTERFACE_DATA& interface_data, std::string& path) {
  DWORD required = 0;
  SetupDiGetDeviceInterfaceDetailA(set, &interface_data, nullptr, 0, &required, nullptr);
  if (required < sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A)) return false;
  // Held as DWORDs, so that the record is aligned as the system wants it.
  std::vector<DWORD> storage((required + sizeof(DWORD) - 1) / sizeof(DWORD));
  auto* detail = reinterpret_cast<SP_DEVICE_INTERFACE_DETAIL_DATA_A*>(storage.data());
  detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A);
  if (!SetupDiGetDeviceInterfaceDetailA(set, &interface_data, detail, required, nullptr, nullptr)) return false;
  const auto* text = detail->DevicePath;
  const std::size_t room = required - offsetof(SP_DEVICE_INTERFACE_DETAIL_DATA_A, DevicePath);
  std::size_t length = 0;
  while (length < room && text[length] != 0) ++length;
  path.assign(text, length);
  return true;
}

}  // namespace

std::uint32_t device_interface_paths(const settings::InterfaceClass& interface_class, std::vector<std::string>& paths) {
  paths.clear();
  const GUID guid = guid_of(interface_class);
  const HDEVINFO handle = SetupDiGetClassDevsA(&guid, nullptr, nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
  if (handle == INVALID_HANDLE_VALUE) return GetLastError();
  const DeviceSet set(handle);
  for (DWORD index = 0;; ++index) {
    SP_DEVICE_INTERFACE_DATA interface_data{};
    interface_data.cbSize = sizeof(interface_data);
    if (!SetupDiEnumDeviceInterfaces(handle, nullptr, &guid, index, &interface_data)) {
      const DWORD error = GetLastError();
      return error == ERROR_NO_MORE_ITEMS ? 0 : error;
    }
    std::string path;
    if (read_path(handle, interface_data, path)) paths.push_back(std::move(path));
  }
}

}  // namespace skf::platform
