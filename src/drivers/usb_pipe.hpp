// Placeholder: being written.
// Transport type 64: the bulk pipes of a USB device interface.
#pragma once

#include "drivers/driver.hpp"

namespace skf::drivers {
extern const KV_DRV_METH kUsbPipeMethods;
}
