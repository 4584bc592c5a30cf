// The flows that the token-answer fuzzer drives: what a host does with a token, from connecting
// to signing and encrypting, through the exports (tagged frames, device type 0x400) and through
// the device library's function list (APDUs to a reader, device type 0x200). Each step goes on
// whatever the step before it gave, so that a hostile answer reaches as much as it can.
#pragma once

#include <array>
#include <cstdint>
#include <span>

namespace skf::fuzz {

// Which flow an input drives: its first byte.
enum class Flow : std::uint8_t { Tagged = 0, Apdu = 1 };

// The application, PINs, container and file that the flows open; the recorder makes them.
inline constexpr const char* kApplication = "APP";
inline constexpr const char* kUserPin = "12345678";
inline constexpr const char* kAdminPin = "admin-pin";
inline constexpr const char* kContainer = "sig";
inline constexpr const char* kFile = "data";

// The proof of a device authentication: the 8-byte challenge, zero-padded to a block, under
// SM4-ECB with the 16-byte device key.
std::array<std::uint8_t, 16> device_proof(std::span<const std::uint8_t, 16> key,
                                          std::span<const std::uint8_t> challenge);

// `device_key` is the token's 16-byte SM4 device key, for the device authentication.
void run_tagged_flow(std::span<const std::uint8_t, 16> device_key);
void run_apdu_flow(std::span<const std::uint8_t, 16> device_key);

}  // namespace skf::fuzz
