// Secure messaging, the token's side: challenges, the authentication code that protected
// commands append, and the MAC-protected key and value records of the key file.
//
// Cipher index of secure messaging: 1 MAC DES / records DES, 2 MAC DES / records AES,
// 3 MAC AES / records DES, 4 MAC SM4 / records SM4. With a 16-byte-block cipher the protected
// block is zero-padded to a multiple of 16 before it is encrypted, and the MAC steps of AES and
// SM4 are alike: the chaining value is 16 bytes, the challenge followed by eight zeros at first,
// and each 8-byte block of the message enters a step zero-extended to 16 bytes (as a CBC over a
// last partial block does). The MAC is the first 4 bytes of the final value.
#include <algorithm>

#include "sim/core.hpp"
#include "sim/crypto.hpp"

namespace sim {

namespace {

constexpr std::size_t kMaxChallenge = 512;
constexpr std::uint8_t kRecordsIns = 0x98;
constexpr std::uint8_t kKeyRecord = 2;
constexpr std::uint8_t kValueRecord = 1;

using crypto::Cipher;

struct Suite {
  Cipher mac;
  Cipher records;
};

std::optional<Suite> suite_of(std::uint32_t index) {
  switch (index) {
    case 1: return Suite{Cipher::Des, Cipher::Des};
    case 2: return Suite{Cipher::Des, Cipher::Aes128};
    case 3: return Suite{Cipher::Aes128, Cipher::Des};
    case 4: return Suite{Cipher::Sm4, Cipher::Sm4};
    default: return std::nullopt;
  }
}

// CBC-MAC in 8-byte steps (see the top of this file); `message` is a multiple of 8 bytes.
Bytes mac(Cipher cipher, View key, View challenge, View message) {
  Bytes value(crypto::block_size(cipher), 0);
  std::copy(challenge.begin(), challenge.end(), value.begin());
  for (std::size_t at = 0; at < message.size(); at += 8) {
    for (std::size_t i = 0; i < 8; ++i) value[i] ^= message[at + i];
    value = crypto::ecb(cipher, key, value, true);
  }
  return value;
}

std::size_t round_up(std::size_t value, std::size_t unit) { return (value + unit - 1) / unit * unit; }

bool zeros(View bytes) {
  return std::all_of(bytes.begin(), bytes.end(), [](std::uint8_t b) { return b == 0; });
}

}  // namespace

Bytes Token::Core::derived_key() const {
  Bytes serial(12, 0);
  std::copy_n(p.serial.begin(), std::min<std::size_t>(p.serial.size(), 12), serial.begin());
  const auto digest = crypto::md5(serial);
  return Bytes(digest.begin(), digest.end());
}

Reply Token::Core::challenge(Request& r) {
  // P1 0: the challenge of authentication codes and device authentication; P1 1: the MAC's.
  // Each stays valid until the next challenge of its own kind.
  if (r.p1 > 1 || r.p2 != 0) return status(sw::kBadP1P2);
  const std::uint32_t length = r.le().value_or(0);
  if (length == 0 || length > kMaxChallenge) return status(sw::kWrongLength);
  Bytes fresh = crypto::random_bytes(length);
  (r.p1 == 0 ? auth_challenge : mac_challenge) = fresh;
  return Reply{sw::kOk, std::move(fresh)};
}

std::optional<std::uint16_t> Token::Core::take_code(const Request& r, View& data,
                                                    std::optional<std::uint8_t>& granted) {
  const std::uint8_t bits = r.cla & kClaCodeBits;
  if (bits == 0) return std::nullopt;
  if (data.size() < kCodeSize) return sw::kWrongLength;
  const View code = data.last(kCodeSize);
  data = data.first(data.size() - kCodeSize);
  if (p.sm_digest_index > kLastDigestIndex) return sw::kConditions;
  if (auth_challenge.empty()) return sw::kSecurity;
  // Unless only the administrator PIN is admitted, the code may prove the value that a
  // fingerprint match handed over.
  if ((bits & kClaCodeAdmin) == 0) {
    if (const auto level = fingerprint_level(code)) {
      granted = level;
      return std::nullopt;
    }
  }
  const Node* keys = key_file(application_of(current));
  if (!keys) return sw::kSecurity;
  // The code proves a PIN of the current application; the administrator flag admits only the
  // administrator PIN, and a blocked PIN proves nothing.
  const std::array<std::uint8_t, 2> user_or_admin{record::kUserPin, record::kAdminPin};
  const std::span<const std::uint8_t> kinds =
      (bits & kClaCodeAdmin) ? std::span<const std::uint8_t>(user_or_admin).last(1) : user_or_admin;
  for (const std::uint8_t kind : kinds) {
    const auto pin = keys->records.find(kind);
    if (pin == keys->records.end() || pin->second.tries == 0) continue;
    if (proves(pin->second, code)) {
      granted = pin->second.use;
      return std::nullopt;
    }
  }
  return sw::kSecurity;
}

bool Token::Core::proves(const KeyRecord& pin, View code) const {
  if (code.size() != kCodeSize || auth_challenge.empty()) return false;
  Bytes input = pin.key;
  input.insert(input.end(), auth_challenge.begin(), auth_challenge.end());
  const auto expected = crypto::sm3(input);
  return std::equal(expected.begin(), expected.end(), code.begin());
}

std::optional<Bytes> Token::Core::decrypt(View key, View data) const {
  const auto suite = suite_of(p.sm_cipher_index);
  if (!suite || key.size() < 16 || data.size() % crypto::block_size(suite->records) != 0) return std::nullopt;
  return crypto::ecb(suite->records, key, data, false);
}

Reply Token::Core::write_record(Request& r) {
  if (r.cla != kClaMac) return status(sw::kSecurity);  // records travel only under a MAC
  if ((r.p1 == kKeyRecord && r.p2 > 1) || (r.p1 == kValueRecord && r.p2 != 0) ||
      (r.p1 != kKeyRecord && r.p1 != kValueRecord)) {
    return status(sw::kBadP1P2);
  }
  const auto given = r.data();
  if (!given) return status(sw::kWrongLength);
  const View data = *given;
  const auto suite = suite_of(p.sm_cipher_index);
  if (!suite) return status(sw::kConditions);
  const std::size_t block = crypto::block_size(suite->records);
  if (data.size() < 4 + block || (data.size() - 4) % block != 0) return status(sw::kWrongLength);
  const View sealed = data.first(data.size() - 4);
  const View received_mac = data.last(4);
  if (mac_challenge.size() != 8) return status(sw::kSecurity);

  Bytes message{static_cast<std::uint8_t>(r.cla | r.entry_cla), kRecordsIns, r.p1, r.p2};
  message.insert(message.end(), sealed.begin(), sealed.end());
  message.resize(round_up(message.size(), 8), 0);
  // A derived-key record (P2 1) is protected by sixteen zero bytes in the master file and by the
  // device-derived key in an application; every other record by the latter.
  const bool zero_key = r.p1 == kKeyRecord && r.p2 == 1 && current == mf.get();
  const Bytes key = zero_key ? Bytes(16, 0) : derived_key();
  const Bytes expected_mac = mac(suite->mac, key, mac_challenge, message);
  if (!std::equal(received_mac.begin(), received_mac.end(), expected_mac.begin())) return status(sw::kSecurity);

  const Bytes plain = crypto::ecb(suite->records, key, sealed, false);
  const std::uint32_t length = get_u32(plain, 0, p.order);
  if (length > plain.size() - 4 || plain.size() != round_up(round_up(length + 4, 8), block) ||
      !zeros(View(plain).subspan(4 + length))) {
    return status(sw::kBadData);
  }
  const View rec = View(plain).subspan(4, length);
  Node* file = key_file(current);
  if (!file) return status(sw::kNotFound);

  if (r.p1 == kKeyRecord) {
    const bool known_type = rec.size() > 2 && (rec[2] == 0 || (rec[2] >= 0x11 && rec[2] <= 0x14));
    if (rec.size() < 12 || !known_type || rec[0] != 0 || rec[1] != 1 || rec[4] != 0x0F || rec[9] != 0xFF ||
        rec[8] != rec.size() - 12 || rec[8] > 52 || get_u16(rec, 10, p.order) != rec[7] ||
        (r.p2 == 1) != (rec[3] == record::kDerived)) {
      return status(sw::kBadData);
    }
    const Bytes derived = derived_key();
    if (rec[3] == record::kDerived && (rec[8] != 8 || !std::equal(rec.begin() + 12, rec.end(), derived.begin()))) {
      return status(sw::kBadData);
    }
    const auto existing = file->records.find(rec[3]);
    if (existing != file->records.end() && !permits(existing->second.rights, std::nullopt)) {
      return status(sw::kSecurity);
    }
    file->records[rec[3]] = KeyRecord{.key_type = rec[2],
                                      .rights = rec[5],
                                      .use = rec[6],
                                      .max_tries = rec[7],
                                      .tries = rec[7],
                                      .key = Bytes(rec.begin() + 12, rec.end())};
    return status(sw::kOk);
  }
  // A value record: a new value for an existing record; kinds 2 and 3 both name the device key.
  if (rec.size() < 4 || rec[0] == 0 || rec[1] != 1 || rec[3] != 0 || rec[2] != rec.size() - 4 || rec[2] > 60) {
    return status(sw::kBadData);
  }
  const std::uint8_t kind = rec[0] == 3 ? record::kDeviceKey : rec[0];
  const auto target = file->records.find(kind);
  if (target == file->records.end()) return status(sw::kNotFound);
  if (!permits(target->second.rights, std::nullopt)) return status(sw::kSecurity);
  target->second.key.assign(rec.begin() + 4, rec.end());
  target->second.tries = target->second.max_tries;
  target->second.still_default = false;
  return status(sw::kOk);
}

}  // namespace sim
