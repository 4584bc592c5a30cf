#include "devlib/core/object_state.hpp"

#include <array>

#include "base/kvr.hpp"
#include "base/secret.hpp"
#include "devlib/token/secure_messaging.hpp"

namespace skf::devlib {

namespace {

constexpr std::uint32_t kVariantBit10 = 0x2;  // P1 + 0x10
constexpr std::uint32_t kVariantBit20 = 0x1;  // P1 + 0x20

}  // namespace

std::uint32_t KV_PIN_Cmd83(const Session& token, std::uint32_t variant, std::uint32_t kind, Bytes data,
                           std::uint32_t p2, const Authorisation& authorisation) {
  SecretArray<kAuthCodeSize> code;
  std::uint32_t flags = 0;
  if (authorisation.present()) {
    if (const std::uint32_t failed =
            KV_SM_AuthCode(token, authorisation.kept_value, authorisation.kept_length, code.span())) {
      return failed;
    }
    flags = authorisation.code_flags();
  }
  std::uint32_t p1 = kind >= 1 && kind <= 3 ? kind : 0;
  if ((variant & kVariantBit10) != 0) p1 += 0x10;
  if ((variant & kVariantBit20) != 0) p1 += 0x20;
  const std::array pieces{data, authorisation.present() ? Bytes(code.span()) : Bytes{}};
  return token.send({.id = codec::Command::ObjectState, .flags = flags, .p1 = p1, .p2 = p2, .data = pieces}).result();
}

std::uint32_t KV_PIN_Cmd83A(const Session& token, std::uint32_t kind, Bytes data, std::uint32_t p2_source,
                            const Authorisation& authorisation) {
  return KV_PIN_Cmd83(token, 1, kind, data, p2_source & 0x2u, authorisation);
}

std::uint32_t KV_PIN_Cmd83B(const Session& token, std::uint32_t kind, Bytes data, std::uint32_t p2_source,
                            const Authorisation& authorisation) {
  return KV_PIN_Cmd83(token, 2, kind, data, p2_source & 0x1u, authorisation);
}

}  // namespace skf::devlib
