// Placeholder: being written.
// Transport types 1 and 2: an SD card written and read at a fixed sector.
#pragma once

#include "drivers/driver.hpp"

namespace skf::drivers {
extern const KV_DRV_METH kSdRawMethods;
}
