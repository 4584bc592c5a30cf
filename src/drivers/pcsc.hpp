// Placeholder: being written.
// Transport types 16 and 96: a smart card in a PC/SC reader.
#pragma once

#include "drivers/driver.hpp"

namespace skf::drivers {
extern const KV_DRV_METH kPcscMethods;
}
