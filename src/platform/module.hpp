// The library's own module.
#pragma once

#include <array>
#include <cstdint>

namespace skf::platform {

// The product version of the file that holds this code (not of the host executable), as its
// four 16-bit parts, most significant first. 0, or the system's error code when the file has no
// version information.
std::uint32_t own_product_version(std::array<std::uint16_t, 4>& version);

}  // namespace skf::platform
