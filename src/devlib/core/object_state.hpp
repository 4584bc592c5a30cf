// Command 83: sets a state of the application, a container or a file in the current directory.
// Two variants share the command, told apart by P1: variant 1 (P1 bit 0x20) and variant 2 (P1
// bit 0x10), each with its own P2 bit.
#pragma once

#include <cstdint>

#include "base/bytes.hpp"
#include "devlib/core/session.hpp"
#include "devlib/token/file_system.hpp"

namespace skf::devlib {

// Object kinds of command 83; every other kind goes out as 0, the current directory itself.
inline constexpr std::uint32_t kStateCurrent = 0;
inline constexpr std::uint32_t kStateById = 1;
inline constexpr std::uint32_t kStateByName = 3;

// Sends command 83 for the object of this kind and data (an id or a name; empty for the current
// directory) with P2 as given. With an authorisation the command carries its authentication code
// and the flags of its auth mode; without one it goes with flags 0 and no code.
std::uint32_t KV_PIN_Cmd83(const Session& token, std::uint32_t variant, std::uint32_t kind, Bytes data,
                           std::uint32_t p2, const Authorisation& authorisation = {});

// Variant 1 with P2 = p2_source & 2.
std::uint32_t KV_PIN_Cmd83A(const Session& token, std::uint32_t kind, Bytes data, std::uint32_t p2_source,
                            const Authorisation& authorisation = {});
// Variant 2 with P2 = p2_source & 1.
std::uint32_t KV_PIN_Cmd83B(const Session& token, std::uint32_t kind, Bytes data, std::uint32_t p2_source,
                            const Authorisation& authorisation = {});

}  // namespace skf::devlib
