// A block moved between the host and a token behind a file: the mailbox file of an SD card and
// the bulk pipes of a USB device hand their transfers to the firmware the same way. Internal to
// sim/.
#pragma once

#include <cstdint>
#include <exception>
#include <span>
#include <type_traits>

#include "sim/machine.hpp"
#include "sim/token.hpp"

namespace sim {

// Hands the host's block to the token (const bytes: a write) or fills it from the token (a read).
// A refusal of the firmware, or a failure of the simulation itself, reaches the host as a device
// error; otherwise `count` is the whole block.
template <typename Byte>
std::uint32_t transfer_block(Token& token, std::span<Byte> data, std::uint32_t& count) {
  count = 0;
  try {
    std::uint8_t status = 0;
    if constexpr (std::is_const_v<Byte>) {
      status = token.write(data);
    } else {
      status = token.read(data);
    }
    if (status != 0) return win::kGenFailure;
  } catch (const std::exception&) {
    return win::kGenFailure;
  }
  count = static_cast<std::uint32_t>(data.size());
  return 0;
}

}  // namespace sim
