// Creating applications.
#pragma once

#include <cstdint>

#include "devlib/core/application.hpp"

// The create request, filled by the layer above.
struct KV_APP_PARAM {
  std::uint32_t create_rights;  // the access code of creating files: 0, 2, 4 or 7
  char name[33];                // 32 characters and a NUL
  char user_pin[17];            // 16 characters and a NUL
  std::uint32_t user_pin_length;
  std::uint32_t user_pin_tries;
  char admin_pin[16];  // no room for a NUL
  std::uint32_t admin_pin_length;
  std::uint32_t admin_pin_tries;
};

// Function-list slot 25.
std::uint32_t KV_APP_Create(std::uint32_t device, const KV_APP_PARAM* request, std::uint32_t* application);
