// Placeholder: being written.
#include "devlib/core/fingerprint.hpp"
