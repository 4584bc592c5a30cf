// The public headers as a C++ host sees them: the vendor header alone brings in the standard one, and on Windows
// the system headers come first. Every check here is made by the compiler; the executable runs no test case.
#ifdef _WIN32
#include <windows.h>
#endif

#include "skf/skf_vendor.h"

#include "skf/skf.h"

#include <type_traits>

#include "checks.h"

namespace {

// Each function-list entry has exactly the type of the export it holds.
#define CHECK_ENTRY_TYPE(index, name) \
  static_assert(std::is_same_v<decltype(SKF_FUNCLIST::name), decltype(&::name)>, #name);
SKF_FUNCLIST_ENTRIES(CHECK_ENTRY_TYPE)
#undef CHECK_ENTRY_TYPE

static_assert(std::is_standard_layout_v<SKF_FUNCLIST> && std::is_trivial_v<SKF_FUNCLIST>);
static_assert(std::is_same_v<decltype(&SKF_DisConnectDev), decltype(&SKF_DisconnectDev)>);

}  // namespace
