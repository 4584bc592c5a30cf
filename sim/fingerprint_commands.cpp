// The fingerprint module: enrolment, matching, deletion and listing of the fingerprints that each
// application keeps under one-byte ids and 32-byte names, the module's information and whether a
// finger rests on the sensor. A finger is whatever data a test rests on the sensor; a match
// compares it with the enrolled ones.
//
// Each application in which a finger was enrolled has a 16-byte value, drawn at the first
// enrolment. A match hands it to the host under single DES-CBC (key: bytes 0-7 of the last
// challenge of P1 1, IV: its bytes 16-23), and a code that proves it, SM3(SM3(value) || the last
// challenge of P1 0), grants what the user PIN's code grants.
#include <algorithm>
#include <vector>

#include "sim/core.hpp"
#include "sim/crypto.hpp"

namespace sim {

namespace {

namespace fp {
inline constexpr std::uint16_t kInvalidId = 0x7001;
inline constexpr std::uint16_t kMatchFailed = 0x7004;
inline constexpr std::uint16_t kNotLeave = 0x7005;
inline constexpr std::uint16_t kNotTouch = 0x7006;
inline constexpr std::uint16_t kAlreadyRegistered = 0x7007;
inline constexpr std::uint16_t kNotInApplication = 0x7009;
}  // namespace fp

constexpr std::size_t kNameSize = 32;
constexpr std::size_t kValueSize = 16;
constexpr std::uint8_t kAnyId = 0xFF;
constexpr std::uint8_t kInApplication = 0x80;  // P2 bit of a match inside the application
constexpr std::uint8_t kIdBits = 0x7F;
constexpr std::size_t kMatchAnswer = 2 + kValueSize;
constexpr std::size_t kChallengeUsed = 24;  // the key is bytes 0-7, the IV bytes 16-23

// DES-CBC encryption of whole 8-byte blocks.
Bytes des_cbc(View key, View iv, View data) {
  Bytes out;
  Bytes chain(iv.begin(), iv.end());
  for (std::size_t at = 0; at < data.size(); at += 8) {
    for (std::size_t i = 0; i < 8; ++i) chain[i] ^= data[at + i];
    chain = crypto::ecb(crypto::Cipher::Des, key, chain, true);
    out.insert(out.end(), chain.begin(), chain.end());
  }
  return out;
}

}  // namespace

void Token::touch_sensor(std::vector<std::uint8_t> finger) {
  const std::lock_guard lock(mutex_);
  core_->sensor = std::move(finger);
}

void Token::lift_finger() {
  const std::lock_guard lock(mutex_);
  core_->sensor.reset();
}

void Token::set_fingerprint_module(std::vector<std::uint8_t> info) {
  const std::lock_guard lock(mutex_);
  core_->fingerprint_module = std::move(info);
}

std::optional<std::uint8_t> Token::Core::fingerprint_level(View code) const {
  const Node* application = application_of(current);
  const auto value = finger_values.find(application);
  if (value == finger_values.end() || auth_challenge.empty() || code.size() != kCodeSize) return std::nullopt;
  const auto digest = crypto::sm3(value->second);
  Bytes input(digest.begin(), digest.end());
  input.insert(input.end(), auth_challenge.begin(), auth_challenge.end());
  const auto expected = crypto::sm3(input);
  if (!std::equal(expected.begin(), expected.end(), code.begin())) return std::nullopt;
  const KeyRecord* user = pin_record(record::kUserPin);
  if (!user || user->tries == 0) return std::nullopt;  // a blocked user PIN is not stood in for
  return user->use;
}

Reply Token::Core::fp_register(Request& r) {
  // P1: the id; the data: the name, then the code of a PIN unless one was verified.
  if (r.p2 != 0) return status(sw::kBadP1P2);
  auto data = r.data();
  if (!data) return status(sw::kWrongLength);
  std::optional<std::uint8_t> granted;
  if (const auto refusal = take_code(r, *data, granted)) return status(*refusal);
  if (data->size() != kNameSize) return status(sw::kWrongLength);
  const Node* application = application_of(current);
  if (!application) return status(sw::kConditions);
  if (!granted && !pin_levels.contains(application)) return status(sw::kSecurity);
  if (r.p1 == kAnyId) return status(fp::kInvalidId);
  if (!sensor) return status(fp::kNotTouch);
  auto& enrolled = fingerprints[application];
  if (std::ranges::any_of(enrolled, [&](const Fingerprint& f) { return f.id == r.p1; })) {
    return status(fp::kAlreadyRegistered);
  }
  enrolled.push_back({r.p1, Bytes(data->begin(), data->end()), *sensor});
  if (!finger_values.contains(application)) finger_values[application] = crypto::random_bytes(kValueSize);
  return status(sw::kOk);
}

Reply Token::Core::fp_match(Request& r) {
  // P1 1: only the fingerprint of the id in P2's low bits, P1 0: any; P2 bit 0x80: in the
  // current application, which alone the token knows how to match in.
  if (r.p1 > 1 || (r.p2 & kInApplication) == 0) return status(sw::kBadP1P2);
  if (r.le() != kMatchAnswer) return status(sw::kWrongLength);
  const Node* application = application_of(current);
  if (!application) return status(sw::kConditions);
  if (mac_challenge.size() < kChallengeUsed) return status(sw::kSecurity);
  const auto found = fingerprints.find(application);
  if (found == fingerprints.end() || found->second.empty()) return status(fp::kNotInApplication);
  const auto& enrolled = found->second;
  const auto wanted = static_cast<std::uint8_t>(r.p2 & kIdBits);
  if (r.p1 == 1 && std::ranges::none_of(enrolled, [&](const Fingerprint& f) { return f.id == wanted; })) {
    return status(fp::kInvalidId);
  }
  if (!sensor) return status(fp::kNotTouch);
  const auto match = std::ranges::find_if(
      enrolled, [&](const Fingerprint& f) { return (r.p1 == 0 || f.id == wanted) && f.finger == *sensor; });
  if (match == enrolled.end()) return status(fp::kMatchFailed);
  const View challenge(mac_challenge);
  Bytes matched{match->id, 0};
  const Bytes sealed = des_cbc(challenge.first(8), challenge.subspan(16, 8), finger_values.at(application));
  matched.insert(matched.end(), sealed.begin(), sealed.end());
  return Reply{sw::kOk, std::move(matched)};
}

Reply Token::Core::fp_unregister(Request& r) {
  // P1: the id; P2 0; the data: the code of a PIN unless one was verified.
  if (r.p2 != 0) return status(sw::kBadP1P2);
  auto data = r.data();
  if (!data) return status(sw::kWrongLength);
  std::optional<std::uint8_t> granted;
  if (const auto refusal = take_code(r, *data, granted)) return status(*refusal);
  if (!data->empty()) return status(sw::kWrongLength);
  const Node* application = application_of(current);
  if (!application) return status(sw::kConditions);
  if (!granted && !pin_levels.contains(application)) return status(sw::kSecurity);
  auto& enrolled = fingerprints[application];
  if (std::erase_if(enrolled, [&](const Fingerprint& f) { return f.id == r.p1; }) == 0) return status(fp::kInvalidId);
  return status(sw::kOk);
}

Reply Token::Core::fp_list(Request& r) {
  // P1 0: the current application's fingerprints, P1 1: every application's; P2 1 asks for
  // entries of id, name and a u32 (0 here), P2 0 for id and name alone. In enrolment order.
  if (r.p1 > 1 || r.p2 > 1) return status(sw::kBadP1P2);
  const auto room = r.le();
  if (!room) return status(sw::kWrongLength);
  const Node* application = application_of(current);
  if (r.p1 == 0 && !application) return status(sw::kConditions);
  Bytes out;
  for (const auto& [owner, enrolled] : fingerprints) {
    if (r.p1 == 0 && owner != application) continue;
    for (const Fingerprint& f : enrolled) {
      out.push_back(f.id);
      out.insert(out.end(), f.name.begin(), f.name.end());
      if (r.p2 == 1) append_u32(out, 0, p.order);
    }
  }
  if (out.size() > *room) return status(sw::kWrongLength);
  return Reply{sw::kOk, std::move(out)};
}

Reply Token::Core::fp_info(Request& r) {
  if (r.p1 != 0 || r.p2 != 0) return status(sw::kBadP1P2);
  if (r.le() != fingerprint_module.size()) return status(sw::kWrongLength);
  return Reply{sw::kOk, fingerprint_module};
}

Reply Token::Core::fp_status(Request& r) {
  // 9000 while no finger touches the sensor, "finger not leave" while one rests on it.
  if (r.p1 != 0 || r.p2 != 0) return status(sw::kBadP1P2);
  if (!r.blank_from(0)) return status(sw::kWrongLength);
  return status(sensor ? fp::kNotLeave : sw::kOk);
}

}  // namespace sim
