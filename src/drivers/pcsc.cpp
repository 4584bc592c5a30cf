// Placeholder: being written.
#include "drivers/pcsc.hpp"

namespace skf::drivers {
const KV_DRV_METH kPcscMethods{};
}
