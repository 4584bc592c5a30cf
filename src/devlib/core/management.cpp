// Placeholder: being written.
#include "devlib/core/management.hpp"
