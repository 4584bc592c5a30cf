// Placeholder: being written.
#include "devlib/keys/key_pair_variants.hpp"
