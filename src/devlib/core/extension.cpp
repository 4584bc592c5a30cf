// Placeholder: being written.
#include "devlib/core/extension.hpp"
