// The fingerprint module and the application data area (slots 80-88, 143, 144, 147, 153, 179-181).
#include "devlib/core/fingerprint.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <vector>

#include "base/bytes.hpp"
#include "base/kvr.hpp"
#include "base/secret.hpp"
#include "crypto/des.hpp"
#include "devlib/core/application.hpp"
#include "devlib/core/pin.hpp"
#include "devlib/core/session.hpp"
#include "devlib/token/file_system.hpp"
#include "devlib/token/secure_messaging.hpp"

namespace skf::devlib {

using codec::Command;

namespace {

// Codes of the module without a name of their own.
constexpr std::uint32_t kFingerNotTouch = 0xE8000065;

constexpr std::uint32_t kMatchChallengeP1 = 1;
constexpr std::size_t kMatchChallenge = 32;
constexpr std::size_t kMatchAnswer = 2 + kFingerValue;  // id, an unused byte, the encrypted value
constexpr std::uint32_t kAnyFinger = 0xFF;
constexpr std::uint32_t kInApplication = 0x10000;  // P2 bit of a match inside an application
constexpr std::uint32_t kModeBits = 0xF;
constexpr std::size_t kDataPiece = 512;
constexpr std::uint32_t kMaxAppData = 2048;
constexpr std::uint32_t kWithCode = codec::build_flag::kCode;  // a command that ends with the code
constexpr std::uint32_t kReadDataFlags = codec::build_flag::kCode | codec::build_flag::kContainer;

// The kept PIN's code of an application, or none for a device handle (no application).
std::uint32_t prove(const Session& token, const ApplicationObject* application, PinProof& proof) {
  return application ? prove_kept_pin(token, *application, proof) : KVR_SUCCESS;
}

// Runs body(session, application) for a device handle (application null) or, when the device
// table does not hold it, an application handle.
template <typename Body>
std::uint32_t on_device_or_application(std::uint32_t handle, Body&& body) {
  if (lookup<DeviceObject>(handle)) {
    return with_device(handle, [&](const Session& token) { return body(token, nullptr); });
  }
  return in_application(
      handle, [&](const Session& token, ApplicationObject& application) { return body(token, &application); });
}

// A u16 or u32 of command data, as the host holds it.
template <WireInteger T>
std::array<std::uint8_t, sizeof(T)> host_word(std::uint32_t value) {
  std::array<std::uint8_t, sizeof(T)> out{};
  store<T>(out, static_cast<T>(value), Endian::Little);
  return out;
}

// Commands 45 and 99 inside an application: a challenge of P1 1, the match, and the value that
// the token sends under single DES-CBC (key: challenge bytes 0-7, IV: bytes 16-23), which the
// application object keeps from now on as a PIN verified by fingerprint.
std::uint32_t match_in_application(const Session& token, ApplicationObject& application, const codec::Request& request,
                                   std::uint8_t* id, std::uint8_t* value, std::uint32_t* length) {
  SecretArray<kMatchChallenge> challenge;
  if (const std::uint32_t failed = KV_DEV_GetChallenge(token, kMatchChallengeP1, challenge.span())) return failed;
  const Answer answer = token.send(request, kMatchAnswer);
  if (const std::uint32_t failed = answer.need(kMatchAnswer)) return failed;
  SecretArray<kFingerValue> plain;
  KV_DES_CbcCrypt(answer.data().subspan(2, kFingerValue).data(), plain.span().data(), kFingerValue,
                  challenge.span().data(), challenge.span().subspan(16, 8).data(), 0);
  if (const std::uint32_t failed = keep_pin(token.device(), application, plain.span())) return failed;
  // The kept value is no administrator PIN any more, whatever was verified before.
  application.flags = (application.flags & ~kAppAdminVerified) | kAppByFingerprint;
  if (id) *id = answer.data()[0];
  if (length) *length = kFingerValue;
  if (value) std::memcpy(value, plain.span().data(), kFingerValue);
  return KVR_SUCCESS;
}

}  // namespace

}  // namespace skf::devlib

using skf::Bytes;
using skf::codec::Command;
using skf::devlib::Answer;
using skf::devlib::ApplicationObject;
using skf::devlib::Session;

int KV_FP_CompareId(const void* left, const void* right) {
  return int{*static_cast<const std::uint8_t*>(left)} - int{*static_cast<const std::uint8_t*>(right)};
}

std::uint32_t KV_FP_Register(std::uint32_t application, const std::uint8_t* record) {
  using namespace skf::devlib;
  if (!record) return skf::KVR_INVALID_PARAM;
  return in_application(application, [&](const Session& token, const ApplicationObject& object) {
    PinProof proof;
    if (const std::uint32_t failed = prove(token, &object, proof)) return failed;
    const std::array pieces{Bytes(record + 1, kFingerName), proof.bytes()};
    return token.send({.id = Command::FpRegister, .flags = proof.flags(kWithCode), .p1 = record[0], .data = pieces})
        .result();
  });
}

std::uint32_t KV_FP_Match(std::uint32_t application, std::uint8_t* id, std::uint8_t* value, std::uint32_t* length) {
  using namespace skf::devlib;
  return in_application(application, [&](const Session& token, ApplicationObject& object) {
    const bool one = id && *id != kAnyFinger;
    const std::uint32_t p2 = (id ? *id : 0) | kInApplication;
    return match_in_application(
        token, object, {.id = Command::FpMatch, .p1 = one ? 1U : 0U, .p2 = p2, .le = kMatchAnswer}, id, value, length);
  });
}

std::uint32_t KV_FP_Unregister(std::uint32_t application, std::uint8_t id, std::uint32_t mode) {
  using namespace skf::devlib;
  return in_application(application, [&](const Session& token, const ApplicationObject& object) {
    PinProof proof;
    if (const std::uint32_t failed = prove(token, &object, proof)) return failed;
    const std::array pieces{proof.bytes()};
    return token
        .send({.id = Command::FpUnregister,
               .flags = proof.flags(kWithCode),
               .p1 = id,
               .p2 = mode & kModeBits,
               .data = pieces})
        .result();
  });
}

std::uint32_t KV_FP_GetInfo(std::uint32_t device, std::uint8_t* info) {
  using namespace skf::devlib;
  return with_device(device, [&](const Session& token) {
    const Answer answer = token.send({.id = Command::FpGetInfo, .le = kModuleInfo}, kModuleInfo);
    if (const std::uint32_t failed = answer.need(kModuleInfo)) return failed;
    if (info) std::memcpy(info, answer.data().data(), kModuleInfo);
    return skf::KVR_SUCCESS;
  });
}

std::uint32_t KV_FP_List(std::uint32_t device_or_application, std::uint8_t* entries, std::uint32_t* count) {
  using namespace skf::devlib;
  if (!count) return skf::KVR_INVALID_PARAM;
  return on_device_or_application(device_or_application, [&](const Session& token, ApplicationObject* object) {
    const bool long_entries = token.device().has_feature(kFeatureLongFingerEntries);
    constexpr auto kExpected = static_cast<std::uint32_t>(kMaxFingerEntries * kFingerEntry);
    const Answer answer = token.send(
        {.id = Command::FpList, .p1 = object ? 0U : 1U, .p2 = long_entries ? 1U : 0U, .le = kExpected}, kExpected);
    if (!answer.ok()) return answer.result();
    const std::size_t size = long_entries ? kFingerEntry : kShortFingerEntry;
    std::vector<std::array<std::uint8_t, kFingerEntry>> listed(answer.data().size() / size);
    for (std::size_t i = 0; i < listed.size(); ++i) {
      std::ranges::copy(answer.data().subspan(i * size, size), listed[i].begin());  // a short entry's u32 stays 0
    }
    std::ranges::stable_sort(listed, [](const auto& a, const auto& b) { return KV_FP_CompareId(&a, &b) < 0; });
    const auto listed_count = static_cast<std::uint32_t>(listed.size());
    if (entries) {
      if (static_cast<std::size_t>(*count) < listed.size() * kFingerEntry) {
        *count = listed_count;
        return skf::KVR_BUFFER_TOO_SMALL;
      }
      for (std::size_t i = 0; i < listed.size(); ++i) std::ranges::copy(listed[i], entries + i * kFingerEntry);
    }
    *count = listed_count;
    return skf::KVR_SUCCESS;
  });
}

std::uint32_t KV_FP_GetStatus(std::uint32_t device) {
  using namespace skf::devlib;
  return with_device(device, [&](const Session& token) {
    const std::uint32_t result = token.send({.id = Command::FpGetStatus}).result();
    return result == skf::KVR_SUCCESS ? kFingerNotTouch : result;
  });
}

std::uint32_t KV_FP_Cancel(std::uint32_t application) {
  using namespace skf::devlib;
  return in_application(application, [&](const Session& token, const ApplicationObject&) {
    return token.send({.id = Command::FpCancel}).result();
  });
}

std::uint32_t KV_APP_ReadData(std::uint32_t application, std::uint32_t /*reserved1*/, std::uint32_t /*reserved2*/,
                              std::uint8_t* buffer, std::uint32_t* length) {
  using namespace skf::devlib;
  if (!buffer || !length) return skf::KVR_INVALID_PARAM;
  return in_application(application, [&](const Session& token, const ApplicationObject& object) {
    PinProof proof;
    if (const std::uint32_t failed = prove(token, &object, proof)) return failed;
    const std::array pieces{proof.bytes()};
    const Answer answer = token.send(
        {.id = Command::ReadAppData, .flags = proof.flags(kReadDataFlags), .le = kMaxAppData, .data = pieces},
        kMaxAppData);
    if (!answer.ok()) return answer.result();
    const auto copied = static_cast<std::uint32_t>(std::min<std::size_t>(*length, answer.data().size()));
    if (copied > 0) std::memcpy(buffer, answer.data().data(), copied);
    *length = copied;
    return skf::KVR_SUCCESS;
  });
}

std::uint32_t KV_APP_WriteData(std::uint32_t application, std::uint32_t /*reserved1*/, std::uint32_t /*reserved2*/,
                               const std::uint8_t* data, std::uint32_t length, std::uint32_t /*reserved3*/,
                               std::uint32_t p1) {
  using namespace skf::devlib;
  if (!data || length == 0) return skf::KVR_INVALID_PARAM;
  return in_application(application, [&](const Session& token, const ApplicationObject&) {
    const Bytes all(data, length);
    std::uint32_t piece = 0;
    for (std::size_t at = 0; at < all.size(); at += kDataPiece, ++piece) {
      const std::array pieces{all.subspan(at, std::min(kDataPiece, all.size() - at))};
      if (const std::uint32_t failed =
              token.send({.id = Command::WriteAppData, .p1 = p1, .p2 = piece, .data = pieces}).result()) {
        return failed;
      }
    }
    return skf::KVR_SUCCESS;
  });
}

std::uint32_t KV_FP_SensorOff(std::uint32_t device) {
  using namespace skf::devlib;
  return with_device(device, [&](const Session& token) { return token.send({.id = Command::FpSensor}).result(); });
}

std::uint32_t KV_FP_AdjustSensor(std::uint32_t device) {
  using namespace skf::devlib;
  return with_device(device,
                     [&](const Session& token) { return token.send({.id = Command::FpSensor, .p1 = 1}).result(); });
}

std::uint32_t KV_FP_Configure(std::uint32_t device_or_application, std::uint32_t selector, std::uint32_t value) {
  using namespace skf::devlib;
  return on_device_or_application(device_or_application, [&](const Session& token, ApplicationObject* object) {
    PinProof proof;
    if (const std::uint32_t failed = prove(token, object, proof)) return failed;
    const auto word = host_word<skf::u32>(value);
    const std::array pieces{Bytes(word), proof.bytes()};
    return token
        .send({.id = Command::FpConfigure,
               .flags = proof.flags(kWithCode),
               .p1 = object ? 0U : 1U,
               .p2 = selector,
               .data = pieces})
        .result();
  });
}

std::uint32_t KV_FP_StopRegister(std::uint32_t application, std::uint32_t p1) {
  using namespace skf::devlib;
  return in_application(application, [&](const Session& token, const ApplicationObject&) {
    return token.send({.id = Command::FpStopRegister, .p1 = p1}).result();
  });
}

std::uint32_t KV_FP_Bind(std::uint32_t device_or_application, std::uint32_t id, std::uint32_t type,
                         const std::uint8_t* data, std::uint32_t length) {
  using namespace skf::devlib;
  if (!data && length != 0) return skf::KVR_INVALID_PARAM;
  return on_device_or_application(device_or_application, [&](const Session& token, ApplicationObject* object) {
    PinProof proof;
    if (const std::uint32_t failed = prove(token, object, proof)) return failed;
    const auto kind = host_word<skf::u16>(type);
    const std::array pieces{Bytes(kind), Bytes(data, length), proof.bytes()};
    return token.send({.id = Command::FpBind, .flags = proof.flags(kWithCode), .p1 = id, .data = pieces}).result();
  });
}

std::uint32_t KV_FP_MatchExt(std::uint32_t device_or_application, std::uint32_t type, std::uint8_t* id,
                             const std::uint8_t* data, std::uint32_t length, std::uint8_t* value,
                             std::uint32_t* value_length) {
  using namespace skf::devlib;
  if (!data && length != 0) return skf::KVR_INVALID_PARAM;
  return on_device_or_application(device_or_application, [&](const Session& token, ApplicationObject* object) {
    const auto kind = host_word<skf::u16>(type);
    const std::array pieces{Bytes(kind), Bytes(data, length)};
    const skf::codec::Request request{
        .id = Command::FpMatchExt, .p2 = object ? kInApplication : 0U, .le = kMatchAnswer, .data = pieces};
    if (object) return match_in_application(token, *object, request, id, value, value_length);
    const Answer answer = token.send(request, kMatchAnswer);
    if (!id) return answer.result();
    if (const std::uint32_t failed = answer.need(1)) return failed;
    *id = answer.data()[0];
    return skf::KVR_SUCCESS;
  });
}

std::uint32_t KV_FP_Unbind(std::uint32_t device_or_application, std::uint8_t id, std::uint32_t type) {
  using namespace skf::devlib;
  return on_device_or_application(device_or_application, [&](const Session& token, ApplicationObject* object) {
    PinProof proof;
    if (const std::uint32_t failed = prove(token, object, proof)) return failed;
    const auto kind = host_word<skf::u16>(type);
    const std::array pieces{Bytes(kind), proof.bytes()};
    return token.send({.id = Command::FpUnbind, .flags = proof.flags(kWithCode), .p1 = id, .data = pieces}).result();
  });
}
