// Result codes of the exports (SAR_* of GM/T 0016, and the vendor's VR_* codes), their names for
// the log, and the map from device-library codes (KVR_*) to export codes.
#pragma once

#include <array>
#include <cstddef>

#include "base/types.hpp"
#include "skf/skf_vendor.h"

namespace skf {

// The export result codes (SAR_* of GM/T 0016, VR_* of the vendor) are those of the public
// headers, so that what a host compiles against and what the log names cannot drift apart.

// One row of the name table; `reserved` is always 0.
struct SkfResultName {
  const char* name;
  u32 code;
  u32 reserved;
};

inline constexpr std::size_t kSkfResultCount = 79;

// Every export code with its name as the log writes it, in code order.
extern const std::array<SkfResultName, kSkfResultCount> skf_result_names;

// The name of `code` for the log, or "0x%08X" for a code without a row. The text of a code
// without a row lives in storage of the calling thread, valid until that thread's next call.
const char* skf_err_name(u32 code);

// The export code for a device-library result. Every other value, including every code that is
// already an export code, gives SAR_UNKOWNERR: pass each device-library result through once.
u32 skf_kvr_to_sar(u32 kvr);

}  // namespace skf
