// Placeholder: being written.
#include "drivers/sd_file.hpp"

namespace skf::drivers {
const KV_DRV_METH kSdFileMethods{};
}
