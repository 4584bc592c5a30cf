// Placeholder: being written.
#include "devlib/keys/app_keys.hpp"
