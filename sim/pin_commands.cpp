// The PINs of an application: their information, verification, change and unblocking. The key
// file keeps each PIN as its SM3 digest with a try counter; the host proves a PIN with
// SM3(digest || the last challenge of P1 0) and sends a new one as its digest encrypted (ECB,
// the secure-messaging cipher) under the digest of the PIN that authorises the change.
//
// A wrong proof costs one try and answers 63Cx with the tries left; a PIN without tries is
// blocked and answers 63C0 alone, whatever is sent. A right proof gives back all the tries.
#include <algorithm>

#include "sim/core.hpp"

namespace sim {

namespace {

constexpr std::uint8_t kAdminP1 = 1;  // P1 1 names the administrator PIN, P1 0 the user PIN
constexpr std::uint32_t kInfoSize = 12;
constexpr std::uint8_t kMostTriesShown = 0x0F;

std::uint8_t kind_of(std::uint8_t p1) { return p1 == kAdminP1 ? record::kAdminPin : record::kUserPin; }

}  // namespace

KeyRecord* Token::Core::pin_record(std::uint8_t kind) const {
  Node* keys = key_file(application_of(current));
  if (!keys) return nullptr;
  const auto found = keys->records.find(kind);
  return found == keys->records.end() ? nullptr : &found->second;
}

std::optional<std::uint16_t> Token::Core::try_pin(KeyRecord& pin, View code) {
  if (pin.tries == 0) return sw::kTriesLeft;
  if (p.sm_digest_index > kLastDigestIndex) return sw::kConditions;
  if (auth_challenge.empty()) return sw::kSecurity;  // nothing to prove against: no try is spent
  if (!proves(pin, code)) {
    --pin.tries;
    return static_cast<std::uint16_t>(sw::kTriesLeft | std::min(pin.tries, kMostTriesShown));
  }
  pin.tries = pin.max_tries;
  return std::nullopt;
}

Reply Token::Core::pin_info(Request& r) {
  // The PIN record's 12-byte head: byte 7 the tries it was given, byte 9 0xFF while the PIN is
  // the one its record was written with (0 after a change or unblock), bytes 10-11 the tries left.
  if (r.p1 > kAdminP1 || r.p2 != 0) return status(sw::kBadP1P2);
  if (r.le() != kInfoSize) return status(sw::kWrongLength);
  const std::uint8_t kind = kind_of(r.p1);
  const KeyRecord* pin = pin_record(kind);
  if (!pin) return status(sw::kNotFound);
  Bytes info{0,
             1,
             pin->key_type,
             kind,
             0x0F,
             pin->rights,
             pin->use,
             pin->max_tries,
             static_cast<std::uint8_t>(pin->key.size()),
             static_cast<std::uint8_t>(pin->still_default ? 0xFF : 0)};
  append_u16(info, pin->tries, p.order);
  return Reply{sw::kOk, std::move(info)};
}

Reply Token::Core::verify_pin(Request& r) {
  // The application holds the PIN's level until the security state is reset, power is lost or
  // another verification is tried. P2 1 asks for the same proof as P2 0.
  if (r.p1 > kAdminP1 || r.p2 > 1) return status(sw::kBadP1P2);
  const auto code = r.data();
  if (!code || code->size() != kCodeSize) return status(sw::kWrongLength);
  KeyRecord* pin = pin_record(kind_of(r.p1));
  if (!pin) return status(sw::kNotFound);
  Node* application = application_of(current);
  pin_levels.erase(application);
  if (const auto refusal = try_pin(*pin, *code)) return status(*refusal);
  pin_levels[application] = pin->use;
  return status(sw::kOk);
}

Reply Token::Core::change_pin(Request& r) {
  // The data: the proof of the old PIN, then the new digest under the old one.
  if (r.p1 > kAdminP1 || r.p2 != 0) return status(sw::kBadP1P2);
  const auto data = r.data();
  if (!data || data->size() != 2 * kCodeSize) return status(sw::kWrongLength);
  KeyRecord* pin = pin_record(kind_of(r.p1));
  if (!pin) return status(sw::kNotFound);
  auto digest = decrypt(pin->key, data->last(kCodeSize));
  if (!digest) return status(sw::kConditions);
  if (const auto refusal = try_pin(*pin, data->first(kCodeSize))) return status(*refusal);
  pin->key = std::move(*digest);
  pin->still_default = false;
  return status(sw::kOk);
}

Reply Token::Core::unblock_pin(Request& r) {
  // The administrator PIN sets a new user PIN, which gets all its tries back: the data is the
  // proof of the administrator PIN, then the new user digest under the administrator's.
  if (r.p1 != 0 || r.p2 != 0) return status(sw::kBadP1P2);
  const auto data = r.data();
  if (!data || data->size() != 2 * kCodeSize) return status(sw::kWrongLength);
  KeyRecord* admin = pin_record(record::kAdminPin);
  KeyRecord* user = pin_record(record::kUserPin);
  if (!admin || !user) return status(sw::kNotFound);
  auto digest = decrypt(admin->key, data->last(kCodeSize));
  if (!digest) return status(sw::kConditions);
  if (const auto refusal = try_pin(*admin, data->first(kCodeSize))) return status(*refusal);
  user->key = std::move(*digest);
  user->tries = user->max_tries;
  user->still_default = false;
  return status(sw::kOk);
}

}  // namespace sim
