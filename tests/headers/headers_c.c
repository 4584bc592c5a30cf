/* The public headers as a C11 host sees them. On Windows the system headers come after ours: they redeclare the
 * same scalar types. */
#include "skf/skf.h"
#include "skf/skf_vendor.h"

#ifdef _WIN32
#include <windows.h>
#endif

#include "checks.h"
