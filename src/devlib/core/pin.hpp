// PINs and login state. Each application has an administrator PIN and a user PIN on the token.
// A PIN never reaches the token in the clear: verification sends an authentication code made from
// it, and the library keeps the last verified PIN encrypted under the device's in-memory key, so
// that later protected commands can prove it again.
#pragma once

#include <cstdint>

#include "base/bytes.hpp"
#include "base/secret.hpp"
#include "devlib/core/application.hpp"
#include "devlib/token/secure_messaging.hpp"

namespace skf::devlib {

// PIN type (bit 0 of a slot's flags or type): set for the user PIN, clear for the administrator's.
inline constexpr std::uint32_t kPinUser = 0x1;
// Verify flags.
inline constexpr std::uint32_t kPinSecondMode = 0x1000;  // sends P2 1
inline constexpr std::uint32_t kPinFingerprint = 0x10000;

// Bits of the PIN information word.
inline constexpr std::uint32_t kPinInfoDefault = 0x80000000;  // the PIN is still the default
inline constexpr std::uint32_t kPinInfoTries = 0xF;           // remaining tries
inline constexpr unsigned kPinInfoMaxTriesShift = 16;         // bits 16-23: the maximum tries

// The information word of the PIN that P1 names (1: administrator, 0: user); on failure `word`
// is left as it was.
std::uint32_t KV_PIN_QueryInfo(const Session& token, std::uint32_t p1, std::uint32_t& word);

// Keeps `pin` (at most 16 bytes, zero-padded to 16) in the application object, encrypted under
// the device's in-memory key. The flags of the verification are the caller's to set.
std::uint32_t keep_pin(const DeviceObject& device, ApplicationObject& application, Bytes pin);

// The authentication code of an application's kept PIN, which a command carries at the end of its
// data; empty while no PIN is kept.
struct PinProof {
  SecretArray<kAuthCodeSize> code;
  bool present = false;

  [[nodiscard]] Bytes bytes() const { return present ? Bytes(code.span()) : Bytes{}; }
  // The build flags of a command that carries it: `with_code` when it does, else 0.
  [[nodiscard]] std::uint32_t flags(std::uint32_t with_code) const { return present ? with_code : 0; }
};

// Computes the code of the application's kept PIN (asking the token for its challenge); nothing
// while no PIN is kept.
std::uint32_t prove_kept_pin(const Session& token, const ApplicationObject& application, PinProof& proof);

// Verifies a PIN of `length` bytes (at most 16) and keeps it in the application object.
std::uint32_t KV_PIN_VerifyImpl(const Session& token, ApplicationObject& application, std::uint32_t flags,
                                const std::uint8_t* pin, std::uint32_t length, std::uint32_t* tries);

}  // namespace skf::devlib

// Function-list slots 28 to 33.
std::uint32_t KV_PIN_Verify(std::uint32_t application, std::uint32_t flags, const std::uint8_t* pin,
                            std::uint32_t length, std::uint32_t* tries);
std::uint32_t KV_APP_ClearSecureState(std::uint32_t application);
std::uint32_t KV_PIN_Change(std::uint32_t application, std::uint32_t flags, const std::uint8_t* old_pin,
                            std::uint32_t old_length, const std::uint8_t* new_pin, std::uint32_t new_length,
                            std::uint32_t* tries);
std::uint32_t KV_PIN_Unblock(std::uint32_t application, const std::uint8_t* admin_pin, std::uint32_t admin_length,
                             const std::uint8_t* new_pin, std::uint32_t new_length, std::uint32_t* tries);
std::uint32_t KV_PIN_GetInfo(std::uint32_t application, std::uint32_t type, std::uint32_t* info);
std::uint32_t KV_APP_CheckLogin(std::uint32_t application, std::uint32_t type);
