// PIN verification, change and unblocking, try counters, the token's security state and the
// login state kept in the application object.
#include "devlib/core/pin.hpp"

#include <algorithm>
#include <array>
#include <cstring>

#include "base/bytes.hpp"
#include "base/secret.hpp"
#include "devlib/token/file_system.hpp"
#include "devlib/token/secure_messaging.hpp"

using skf::Bytes;
using skf::SecretArray;
using skf::codec::Command;
using skf::devlib::ApplicationObject;
using skf::devlib::Session;

namespace {

constexpr std::size_t kPinInfoAnswer = 12;
constexpr std::size_t kMaxTriesAt = 7;
constexpr std::size_t kDefaultMarkAt = 9;
constexpr std::size_t kTriesAt = 10;
constexpr std::uint32_t kChangeChallenge = 16;
constexpr std::uint32_t kUnblockChallenge = 32;
constexpr std::uint32_t kSecondModeDeviceType = 0x102;
constexpr std::size_t kDigestSize = 32;

using PinBuffer = SecretArray<skf::devlib::kKeptValueSize>;
using Digest = SecretArray<kDigestSize>;

// The token's P1 of a PIN command: 1 for the administrator PIN, 0 for the user PIN.
std::uint32_t pin_p1(std::uint32_t type) { return (type & skf::devlib::kPinUser) != 0 ? 0 : 1; }

// The caller's PIN in a zeroed 16-byte buffer. Only the PIN's own bytes are read: what follows
// them in the caller's memory is never part of a code.
PinBuffer pin_buffer(const std::uint8_t* pin, std::uint32_t length) {
  PinBuffer buffer;
  std::memcpy(buffer.data(), pin, std::min<std::size_t>(length, buffer.size()));
  return buffer;
}

// The u16 at offset 10 of a PIN-information answer, in host order.
std::uint16_t tries_field(const skf::devlib::DeviceObject& device, Bytes answer) {
  std::array<std::uint8_t, 2> field{answer[kTriesAt], answer[kTriesAt + 1]};
  device.swap_word(field);
  return skf::load<skf::u16>(field, skf::Endian::Little);
}

// A wrong or blocked PIN, with the tries output given: the PIN's remaining tries decide between
// "incorrect" and "locked". Any other failure, a transport's among them, is reported as itself
// and leaves the output alone.
std::uint32_t refused(const Session& token, std::uint32_t result, std::uint32_t p1, std::uint32_t* tries) {
  if (!tries || (result != skf::KVR_PIN_INVALID && result != skf::KVR_PIN_LOCKED)) return result;
  std::uint32_t word = 0;
  if (const std::uint32_t failed = skf::devlib::KV_PIN_QueryInfo(token, p1, word)) return failed;
  *tries = word & skf::devlib::kPinInfoTries;
  return *tries > 0 ? skf::KVR_PIN_INCORRECT : skf::KVR_PIN_LOCKED;
}

// The two pieces that change and unblock send: digest(old digest || challenge), then the new
// PIN's digest encrypted under the old digest.
std::uint32_t prove_and_wrap(const Session& token, Bytes old_pin, Bytes new_pin, std::uint32_t challenge_length,
                             std::span<std::uint8_t, skf::devlib::kAuthCodeSize> code, Digest& wrapped) {
  using namespace skf::devlib;
  const DeviceObject& device = token.device();
  SecretArray<kDigestSize + kUnblockChallenge> input;  // old digest || challenge
  const auto both = input.span().first(kDigestSize + challenge_length);
  if (const std::uint32_t failed = KV_DEV_GetChallenge(token, 0, both.subspan(kDigestSize))) return failed;
  if (const std::uint32_t failed = KV_SM_Digest(device, old_pin, input.span().first<kDigestSize>())) return failed;
  if (const std::uint32_t failed = KV_SM_Digest(device, both, code)) return failed;
  Digest new_digest;
  if (const std::uint32_t failed = KV_SM_Digest(device, new_pin, new_digest.span())) return failed;
  return KV_SM_Encrypt(device, Bytes(input.span().first<kDigestSize>()), new_digest.span(), wrapped.span());
}

}  // namespace

namespace skf::devlib {

std::uint32_t keep_pin(const DeviceObject& device, ApplicationObject& application, Bytes pin) {
  const PinBuffer buffer = pin_buffer(pin.data(), static_cast<std::uint32_t>(pin.size()));
  PinBuffer kept;
  if (const std::uint32_t failed = KV_SM_Encrypt(device, device.mem_key.span(), buffer.span(), kept.span())) {
    return failed;
  }
  application.kept_pin = kept;
  application.kept_pin_length = static_cast<std::uint32_t>(std::min(pin.size(), buffer.size()));
  return KVR_SUCCESS;
}

std::uint32_t KV_PIN_QueryInfo(const Session& token, std::uint32_t p1, std::uint32_t& word) {
  const Answer answer = token.send({.id = Command::PinInfo, .p1 = p1, .le = kPinInfoAnswer}, kPinInfoAnswer);
  if (const std::uint32_t failed = answer.need(kPinInfoAnswer)) return failed;
  const Bytes data = answer.data();
  word = (std::uint32_t{data[kMaxTriesAt]} << kPinInfoMaxTriesShift) | tries_field(token.device(), data) |
         (data[kDefaultMarkAt] == 0xFF ? kPinInfoDefault : 0);
  return KVR_SUCCESS;
}

std::uint32_t prove_kept_pin(const Session& token, const ApplicationObject& application, PinProof& proof) {
  if (application.kept_pin_length == 0) return KVR_SUCCESS;
  if (const std::uint32_t failed =
          KV_SM_AuthCode(token, application.kept_pin.span(), application.kept_pin_length, proof.code.span())) {
    return failed;
  }
  proof.present = true;
  return KVR_SUCCESS;
}

std::uint32_t KV_PIN_VerifyImpl(const Session& token, ApplicationObject& application, std::uint32_t flags,
                                const std::uint8_t* pin, std::uint32_t length, std::uint32_t* tries) {
  if (length > kKeptValueSize) return KVR_PIN_INVALID;
  if (!pin) return KVR_INVALID_PARAM;
  const DeviceObject& device = token.device();
  const PinBuffer buffer = pin_buffer(pin, length);
  PinBuffer kept;
  if (const std::uint32_t failed = KV_SM_Encrypt(device, device.mem_key.span(), buffer.span(), kept.span())) {
    return failed;
  }
  SecretArray<kAuthCodeSize> code;
  if (const std::uint32_t failed = KV_SM_AuthCode(token, kept.span(), length, code.span())) return failed;

  const bool fingerprint = (flags & kPinFingerprint) != 0;
  const std::uint32_t p1 = pin_p1(flags);
  const std::uint32_t p2 =
      device.library->device_type == kSecondModeDeviceType || (flags & kPinSecondMode) != 0 ? 1 : 0;
  const std::array pieces{Bytes(code.span())};
  const std::uint32_t result = token
                                   .send({.id = Command::VerifyPin,
                                          .flags = fingerprint ? codec::build_flag::kCodeFingerprint : 0,
                                          .p1 = p1,
                                          .p2 = p2,
                                          .data = pieces})
                                   .result();
  if (result != KVR_SUCCESS) return refused(token, result, p1, tries);

  application.kept_pin = kept;
  application.kept_pin_length = length;
  application.flags &= ~(kAppAdminVerified | kAppByFingerprint);
  if (p1 == 1) application.flags |= kAppAdminVerified;
  if (fingerprint) application.flags |= kAppByFingerprint;
  // Later commands prove the kept PIN with a code of their own, not with the token's login state.
  if (p2 == 0 && !fingerprint) return KV_DEV_ResetSecurity(token);
  return KVR_SUCCESS;
}

}  // namespace skf::devlib

std::uint32_t KV_PIN_Verify(std::uint32_t application, std::uint32_t flags, const std::uint8_t* pin,
                            std::uint32_t length, std::uint32_t* tries) {
  return skf::devlib::in_application(application, [&](Session& token, ApplicationObject& object) {
    return skf::devlib::KV_PIN_VerifyImpl(token, object, flags, pin, length, tries);
  });
}

std::uint32_t KV_APP_ClearSecureState(std::uint32_t application) {
  return skf::devlib::in_application(application, [&](Session& token, ApplicationObject& object) {
    if (token.device().library->device_type != kSecondModeDeviceType) {
      if (const std::uint32_t failed = token.send({.id = Command::ResetSecurity}).result()) return failed;
    }
    if (object.kept_pin_length != 0) object.forget_pin();
    return skf::KVR_SUCCESS;
  });
}

std::uint32_t KV_PIN_Change(std::uint32_t application, std::uint32_t flags, const std::uint8_t* old_pin,
                            std::uint32_t old_length, const std::uint8_t* new_pin, std::uint32_t new_length,
                            std::uint32_t* tries) {
  using namespace skf::devlib;
  if (!old_pin || !new_pin) return skf::KVR_INVALID_PARAM;
  // The new PIN may become the kept one, which holds 16 bytes.
  if (new_length > kKeptValueSize) return skf::KVR_PIN_INVALID;
  return in_application(application, [&](Session& token, ApplicationObject& object) {
    SecretArray<kAuthCodeSize> code;
    Digest wrapped;
    const Bytes fresh(new_pin, new_length);
    if (const std::uint32_t failed =
            prove_and_wrap(token, Bytes(old_pin, old_length), fresh, kChangeChallenge, code.span(), wrapped)) {
      return failed;
    }
    const std::uint32_t p1 = pin_p1(flags);
    const std::array pieces{Bytes(code.span()), Bytes(wrapped.span())};
    const std::uint32_t result = token.send({.id = Command::ChangePin, .p1 = p1, .data = pieces}).result();
    if (result != skf::KVR_SUCCESS) return refused(token, result, p1, tries);
    if (p1 == 1) return skf::KVR_SUCCESS;
    if (const std::uint32_t failed = keep_pin(token.device(), object, fresh)) return failed;
    // The kept PIN is now the user's.
    object.flags &= ~(kAppAdminVerified | kAppByFingerprint);
    return skf::KVR_SUCCESS;
  });
}

std::uint32_t KV_PIN_Unblock(std::uint32_t application, const std::uint8_t* admin_pin, std::uint32_t admin_length,
                             const std::uint8_t* new_pin, std::uint32_t new_length, std::uint32_t* tries) {
  using namespace skf::devlib;
  if (!admin_pin || !new_pin) return skf::KVR_INVALID_PARAM;
  return in_application(application, [&](Session& token, ApplicationObject&) {
    SecretArray<kAuthCodeSize> code;
    Digest wrapped;
    if (const std::uint32_t failed = prove_and_wrap(token, Bytes(admin_pin, admin_length), Bytes(new_pin, new_length),
                                                    kUnblockChallenge, code.span(), wrapped)) {
      return failed;
    }
    const std::array pieces{Bytes(code.span()), Bytes(wrapped.span())};
    const std::uint32_t result = token.send({.id = Command::UnblockPin, .data = pieces}).result();
    // The administrator's remaining tries, whatever the result: a blocked administrator PIN wins.
    const Answer info = token.send({.id = Command::PinInfo, .p1 = 1, .le = kPinInfoAnswer}, kPinInfoAnswer);
    if (info.need(kPinInfoAnswer) == skf::KVR_SUCCESS) {
      const std::uint32_t left = tries_field(token.device(), info.data()) & kPinInfoTries;
      if (tries) *tries = left;
      if (left == 0) return skf::KVR_PIN_LOCKED;
    }
    return result == skf::KVR_PIN_INVALID ? skf::KVR_PIN_INCORRECT : result;
  });
}

std::uint32_t KV_PIN_GetInfo(std::uint32_t application, std::uint32_t type, std::uint32_t* info) {
  if (!info) return skf::KVR_INVALID_PARAM;
  return skf::devlib::in_application(application, [&](Session& token, ApplicationObject&) {
    return skf::devlib::KV_PIN_QueryInfo(token, pin_p1(type), *info);
  });
}

std::uint32_t KV_APP_CheckLogin(std::uint32_t application, std::uint32_t type) {
  using namespace skf::devlib;
  return in_application(application, [&](Session&, const ApplicationObject& object) {
    const bool admin_last = (object.flags & kAppAdminVerified) != 0;
    const bool user = (type & kPinUser) != 0;
    if (user == admin_last) return skf::KVR_USER_NEED_LOGIN;
    return object.kept_pin_length != 0 ? skf::KVR_USER_ALREADY_LOGIN : skf::KVR_USER_NEED_LOGIN;
  });
}
