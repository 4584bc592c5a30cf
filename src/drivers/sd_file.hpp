// Placeholder: being written.
// Transport type 1: an SD card reached through a mailbox file.
#pragma once

#include "drivers/driver.hpp"

namespace skf::drivers {
extern const KV_DRV_METH kSdFileMethods;
}
