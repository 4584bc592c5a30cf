// Placeholder: being written.
#include "devlib/keys/hd_wallet.hpp"
