// Placeholder: being written.
#include "drivers/sd_raw.hpp"

namespace skf::drivers {
const KV_DRV_METH kSdRawMethods{};
}
