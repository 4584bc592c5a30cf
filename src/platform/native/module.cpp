// The native build has no version resource: its version is the project's.
#include "platform/module.hpp"

namespace skf::platform {

std::uint32_t own_product_version(std::array<std::uint16_t, 4>& version) {
  version = {SKF_VERSION_MAJOR, SKF_VERSION_MINOR, SKF_VERSION_PATCH, SKF_VERSION_TWEAK};
  return 0;
}

}  // namespace skf::platform
