// Placeholder: being written.
// Transport type 20: the removable drive opened for overlapped I/O.
#pragma once

#include "drivers/driver.hpp"

namespace skf::drivers {
extern const KV_DRV_METH kOverlappedMethods;
}
