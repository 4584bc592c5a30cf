// Device-level commands: device information, the one-byte query, resetting the security state,
// device and internal authentication, the management command and the device parameter.
#include <algorithm>

#include "sim/core.hpp"
#include "sim/crypto.hpp"

namespace sim {

namespace {

constexpr std::uint32_t kRecordSize = 304;
constexpr std::uint32_t kExtendedMax = 512;
constexpr std::uint8_t kResetAll = 0x80;
constexpr std::uint8_t kManageGroup = 7;
constexpr std::uint8_t kManageWrite = 1;
constexpr std::uint8_t kManageErase = 2;
constexpr std::uint8_t kParamSet = 1;
constexpr std::uint8_t kParamGet = 2;
constexpr std::uint8_t kParamMax = 128;

// The device-authentication cipher by the algorithm of the device information: 1 DES, 3 AES,
// 4 SM4 (the simulated token has no SM1).
std::optional<crypto::Cipher> auth_cipher(std::uint32_t algorithm) {
  switch (algorithm) {
    case 1: return crypto::Cipher::Des;
    case 3: return crypto::Cipher::Aes128;
    case 4: return crypto::Cipher::Sm4;
    default: return std::nullopt;
  }
}

Bytes padded(View data, std::size_t block) {
  Bytes out(data.begin(), data.end());
  out.resize((out.size() + block - 1) / block * block, 0);
  return out;
}

}  // namespace

KeyRecord* Token::Core::device_key() {
  Node* keys = key_file(mf.get());
  if (!keys) return nullptr;
  const auto found = keys->records.find(record::kDeviceKey);
  return found == keys->records.end() ? nullptr : &found->second;
}

Reply Token::Core::device_info(Request& r) {
  if (r.p2 != 0) return status(sw::kBadP1P2);
  const std::uint32_t le = r.le().value_or(0);
  if (r.p1 == 0) {
    if (le != kRecordSize) return status(sw::kWrongLength);
    return Reply{sw::kOk, device_information(p, p.total_bytes - std::min(used_bytes, p.total_bytes))};
  }
  if (r.p1 != 1 || p.version < 2) return status(sw::kBadP1P2);
  Bytes extended = extended_information(p);
  if (le == 0 || le > kExtendedMax || le < extended.size()) return status(sw::kWrongLength);
  return Reply{sw::kOk, std::move(extended)};
}

Reply Token::Core::query_byte(Request& r) {
  // The token's security state: 1 once the device is authenticated.
  if (r.p1 != 0 || r.p2 != 0) return status(sw::kBadP1P2);
  if (r.le() != 1U) return status(sw::kWrongLength);
  return Reply{sw::kOk, {static_cast<std::uint8_t>(device_authenticated ? 1 : 0)}};
}

Reply Token::Core::reset_security(Request& r) {
  // P1 0 forgets the PIN state of the current application, P1 0x80 that of every application.
  // Device authentication lasts until power is lost or the file system is erased.
  if ((r.p1 != 0 && r.p1 != kResetAll) || r.p2 != 0) return status(sw::kBadP1P2);
  const auto data = r.data();
  if (!data || !data->empty()) return status(sw::kWrongLength);
  if (r.p1 == kResetAll) {
    pin_levels.clear();
  } else {
    pin_levels.erase(application_of(current));
  }
  return status(sw::kOk);
}

Reply Token::Core::device_auth(Request& r) {
  // The data is the last challenge of P1 0, zero-padded to whole blocks and encrypted (ECB) under
  // the device-authentication key with the device's algorithm.
  if (r.p1 != 0 || r.p2 != 0) return status(sw::kBadP1P2);
  const auto data = r.data();
  if (!data) return status(sw::kWrongLength);
  KeyRecord* key = device_key();
  if (!key) return status(sw::kNotFound);
  const auto cipher = auth_cipher(p.device_auth_algorithm);
  if (!cipher) return status(sw::kConditions);
  if (key->tries == 0) return status(sw::kTriesLeft);  // blocked
  const std::size_t block = crypto::block_size(*cipher);
  if (key->key.size() < block || auth_challenge.empty()) return status(sw::kSecurity);
  const Bytes expected = crypto::ecb(*cipher, key->key, padded(auth_challenge, block), true);
  if (data->size() != expected.size()) return status(sw::kWrongLength);
  if (!std::equal(expected.begin(), expected.end(), data->begin())) {
    --key->tries;
    device_authenticated = false;
    return status(static_cast<std::uint16_t>(sw::kTriesLeft | key->tries));
  }
  key->tries = key->max_tries;
  device_authenticated = true;
  return status(sw::kOk);
}

Reply Token::Core::internal_auth(Request& r) {
  // The token proves it holds the device key: the host's data, zero-padded and encrypted.
  if (r.p1 != 0 || r.p2 != 0) return status(sw::kBadP1P2);
  const auto data = r.data();
  if (!data || data->empty()) return status(sw::kWrongLength);
  KeyRecord* key = device_key();
  const auto cipher = auth_cipher(p.device_auth_algorithm);
  if (!key || !cipher) return status(sw::kConditions);
  const std::size_t block = crypto::block_size(*cipher);
  if (key->key.size() < block) return status(sw::kConditions);
  return Reply{sw::kOk, crypto::ecb(*cipher, key->key, padded(*data, block), true)};
}

Reply Token::Core::manage(Request& r) {
  if (r.p1 != kManageGroup || (r.p2 != kManageWrite && r.p2 != kManageErase)) return status(sw::kBadP1P2);
  const auto data = r.data();
  if (!data || (r.p2 == kManageWrite) == data->empty()) return status(sw::kWrongLength);
  if (r.p2 == kManageWrite) {
    management_writes.emplace_back(data->begin(), data->end());
  } else {
    ++management_erases;
  }
  return status(sw::kOk);
}

Reply Token::Core::device_param(Request& r) {
  if (r.p1 == kParamSet) {
    if (r.p2 > kParamMax) return status(sw::kBadP1P2);
    const auto data = r.data();
    if (!data || !data->empty()) return status(sw::kWrongLength);
    device_parameter = r.p2;
    return status(sw::kOk);
  }
  if (r.p1 != kParamGet || r.p2 != 0) return status(sw::kBadP1P2);
  if (r.le() != 1U) return status(sw::kWrongLength);
  return Reply{sw::kOk, {device_parameter}};
}

}  // namespace sim
