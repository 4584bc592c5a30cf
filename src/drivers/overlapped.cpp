// Placeholder: being written.
#include "drivers/overlapped.hpp"

namespace skf::drivers {
const KV_DRV_METH kOverlappedMethods{};
}
