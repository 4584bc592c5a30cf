// Placeholder: being written.
// Transport type 80: the token is a CD-ROM drive.
#pragma once

#include "drivers/driver.hpp"

namespace skf::drivers {
extern const KV_DRV_METH kCdromMethods;
}
