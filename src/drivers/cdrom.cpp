// Placeholder: being written.
#include "drivers/cdrom.hpp"

namespace skf::drivers {
const KV_DRV_METH kCdromMethods{};
}
