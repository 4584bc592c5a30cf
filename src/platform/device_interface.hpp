// Device interfaces: how a transport finds the present devices whose driver registers an
// interface of a given class. Each device is named by its interface path ("\\?\usb#..."), below
// which its driver may expose files.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/build_settings.hpp"

namespace skf::platform {

// The interface paths of the present devices of `interface_class`, in the system's order. 0 when
// the listing ran to its end (the paths may be none), or the system's error code that ended it;
// an interface whose path cannot be read is left out. Throws std::bad_alloc.
std::uint32_t device_interface_paths(const settings::InterfaceClass& interface_class, std::vector<std::string>& paths);

}  // namespace skf::platform
