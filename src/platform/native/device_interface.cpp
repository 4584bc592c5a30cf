// Device interfaces of the native build, listed by the installed machine.
#include <array>
#include <cstdio>

#include "platform/device_interface.hpp"
#include "platform/native/machine.hpp"

namespace skf::platform {

namespace {

// The class as the system writes a GUID: "{6B2F4E1A-3C57-4D2B-9A61-4B5650495045}".
std::string class_text(const settings::InterfaceClass& c) {
  std::array<char, 39> text{};
  std::snprintf(text.data(), text.size(), "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", c.data1,
                unsigned{c.data2}, unsigned{c.data3}, unsigned{c.data4[0]}, unsigned{c.data4[1]}, unsigned{c.data4[2]},
                unsigned{c.data4[3]}, unsigned{c.data4[4]}, unsigned{c.data4[5]}, unsigned{c.data4[6]},
                unsigned{c.data4[7]});
  return text.data();
}

}  // namespace

std::uint32_t device_interface_paths(const settings::InterfaceClass& interface_class, std::vector<std::string>& paths) {
  paths.clear();
  const auto machine = installed_machine();
  if (!machine) return 0;
  return machine->device_interfaces(class_text(interface_class), paths);
}

}  // namespace skf::platform
