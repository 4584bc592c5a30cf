// The system's GUID record of a device interface class from the build settings, as SetupAPI
// listings and device-change registrations take it. Internal to src/platform/windows/.
#pragma once

#include <windows.h>

#include <cstddef>

#include "base/build_settings.hpp"

namespace skf::platform {

inline GUID guid_of(const settings::InterfaceClass& interface_class) {
  GUID guid{};
  guid.Data1 = interface_class.data1;
  guid.Data2 = interface_class.data2;
  guid.Data3 = interface_class.data3;
  for (std::size_t i = 0; i < interface_class.data4.size(); ++i) guid.Data4[i] = interface_class.data4[i];
  return guid;
}

}  // namespace skf::platform
