// Placeholder: being written.
#include "drivers/usb_pipe.hpp"

namespace skf::drivers {
const KV_DRV_METH kUsbPipeMethods{};
}
