// Session keys: loading one (B0), ciphering through it (B2, and B7 alike) and deleting it (B1).
//
// A key lives either with the device, in a few slots, or in the session-key file 0x2800
// of an application (64 bytes a key: as many keys as the file's size holds). A key reference
// names it: the u16 directory file id (0, or 0x2800 for the session-key file that is the current
// file), little-endian whatever the token's order, then the key id. Ids count from 1.
//
// B0 (P1 2, P2 0) takes the key record only encrypted (CLA 0x40), under the key-transfer
// encryption of key_commands.cpp. Its length field is the answer's length (1, the key id); the
// data is the wrapped record, whose size the transfer cipher fixes. The 68-byte record:
//   0 u16 directory file id (token order)   2 u16 0 (token order)   4 u16 0   6 algorithm byte
//   7 u16 0   9 key length L   10 ten zeros   20 the key's L bytes, zeros after them (48 bytes)
// It answers the new key's id. Algorithm bytes: 0x81 DES (8 bytes single DES, 16 two-key and 24
// three-key triple DES), 0x82 AES (16, 24, 32), 0x84 SM4 (16). SM1 is unpublished and the other
// kinds have no byte: this token refuses them.
//
// B2 data: the key reference, 13 zeros, the IV (one block; none in ECB), the input (whole
// blocks). P1: bit 0 decrypt, bits 4-6 the mode less one (1 ECB, 2 CBC, 3 CFB, 4 OFB); its
// other bits tell the key's length, which the token knows from the key. P2: bits 4-6 the feedback
// code less one (0x00 also the cipher's block, 0x10 8 bits; only CFB has a narrower one), and the
// key's algorithm byte or 0 in the other bits. The answer repeats the data's first 16 bytes and
// the IV, then the output; so the length field, the answer's length, is the data's length too.
//
// B1 (P1 0, P2 0) data: the key reference alone.
#include <openssl/evp.h>

#include <algorithm>
#include <memory>
#include <optional>

#include "sim/core.hpp"
#include "sim/owned.hpp"

namespace sim {

namespace {

constexpr std::uint8_t kDes = 0x81;
constexpr std::uint8_t kAes = 0x82;
constexpr std::uint8_t kSm4 = 0x84;
constexpr std::uint16_t kSessionKeyFile = 0x2800;
constexpr std::uint8_t kSessionKeyFileType = 0x19;
constexpr std::size_t kKeyRecordSize = 64;  // of the session-key file
constexpr std::size_t kDeviceSlots = 16;

constexpr std::size_t kRecordSize = 68;
constexpr std::size_t kRecordAlgorithm = 6;
constexpr std::size_t kRecordLength = 9;
constexpr std::size_t kRecordKey = 20;
constexpr std::size_t kReference = 3;
constexpr std::size_t kCipherLead = 16;

constexpr std::uint8_t kDecrypt = 0x01;
constexpr std::uint8_t kKindBits = 0x8F;  // P2: the algorithm byte
constexpr unsigned kEcb = 1;
constexpr unsigned kCbc = 2;
constexpr unsigned kCfb = 3;
constexpr unsigned kOfb = 4;
constexpr unsigned kFeedback8 = 1;  // P2 bits 4-6: the feedback code less one

bool zeros(View bytes) {
  return std::all_of(bytes.begin(), bytes.end(), [](std::uint8_t b) { return b == 0; });
}

bool length_fits(std::uint8_t algorithm, std::size_t length) {
  switch (algorithm) {
    case kDes: return length == 8 || length == 16 || length == 24;
    case kAes: return length == 16 || length == 24 || length == 32;
    case kSm4: return length == 16;
    default: return false;
  }
}

std::size_t block_of(std::uint8_t algorithm) { return algorithm == kDes ? 8 : 16; }

// The feedback of a P2 value: full-block, 8 bits, or none that this token knows.
enum class Feedback { Block, Eight, Unknown };

Feedback feedback_of(unsigned code, std::size_t block) {
  // A code of 1 bit cannot be told from none: both mean the block.
  if (code == 0 || code == (block == 8 ? 4u : 5u)) return Feedback::Block;
  return code == kFeedback8 ? Feedback::Eight : Feedback::Unknown;
}

// libcrypto's cipher for a key, mode and feedback; none for what this token lacks.
const EVP_CIPHER* evp_cipher(const SessionKey& key, unsigned mode, Feedback feedback) {
  if (feedback == Feedback::Unknown || (mode != kCfb && feedback != Feedback::Block)) return nullptr;
  const bool eight = feedback == Feedback::Eight;
  switch (key.algorithm) {
    case kDes:  // single and two-key DES as three-key DES: K K K and K1 K2 K1
      switch (mode) {
        case kEcb: return EVP_des_ede3_ecb();
        case kCbc: return EVP_des_ede3_cbc();
        case kCfb: return eight ? EVP_des_ede3_cfb8() : EVP_des_ede3_cfb64();
        case kOfb: return EVP_des_ede3_ofb();
        default: return nullptr;
      }
    case kAes: {
      const std::size_t bits = key.key.size() * 8;
      const auto pick = [&](auto* a128, auto* a192, auto* a256) {
        return bits == 128 ? a128() : bits == 192 ? a192() : a256();
      };
      switch (mode) {
        case kEcb: return pick(EVP_aes_128_ecb, EVP_aes_192_ecb, EVP_aes_256_ecb);
        case kCbc: return pick(EVP_aes_128_cbc, EVP_aes_192_cbc, EVP_aes_256_cbc);
        case kCfb:
          return eight ? pick(EVP_aes_128_cfb8, EVP_aes_192_cfb8, EVP_aes_256_cfb8)
                       : pick(EVP_aes_128_cfb128, EVP_aes_192_cfb128, EVP_aes_256_cfb128);
        case kOfb: return pick(EVP_aes_128_ofb, EVP_aes_192_ofb, EVP_aes_256_ofb);
        default: return nullptr;
      }
    }
    case kSm4:
      switch (mode) {
        case kEcb: return EVP_sm4_ecb();
        case kCbc: return EVP_sm4_cbc();
        case kCfb: return eight ? nullptr : EVP_sm4_cfb128();
        case kOfb: return EVP_sm4_ofb();
        default: return nullptr;
      }
    default: return nullptr;
  }
}

// The output, or none when libcrypto fails.
std::optional<Bytes> run(const EVP_CIPHER* cipher, const SessionKey& key, View iv, View input, bool encrypt) {
  Bytes key_bytes = key.key;
  if (key.algorithm == kDes) {
    key_bytes.resize(24);
    for (std::size_t i = key.key.size(); i < 24; ++i) key_bytes[i] = key.key[i % 16 % key.key.size()];
  }
  Bytes out(input.size() + 32);
  const CipherContext context(EVP_CIPHER_CTX_new());
  int written = 0;
  int tail = 0;
  if (!context ||
      EVP_CipherInit_ex(context.get(), cipher, nullptr, key_bytes.data(), iv.empty() ? nullptr : iv.data(),
                        encrypt ? 1 : 0) != 1 ||
      EVP_CIPHER_CTX_set_padding(context.get(), 0) != 1 ||
      EVP_CipherUpdate(context.get(), out.data(), &written, input.data(), static_cast<int>(input.size())) != 1 ||
      EVP_CipherFinal_ex(context.get(), out.data() + written, &tail) != 1) {
    return std::nullopt;
  }
  out.resize(static_cast<std::size_t>(written) + static_cast<std::size_t>(tail));
  return out;
}

// The size of a wrapped key record: its u32 length and the record, padded as the key-transfer
// encryption pads (to 8 bytes under cipher index 1, else to 16).
std::size_t wrapped_record_size(const Personality& personality) {
  const std::size_t block = personality.key_transfer_cipher == 1 ? 8 : 16;
  return (4 + kRecordSize + block - 1) / block * block;
}

// Where the keys of a directory file id live, and how many fit there.
struct KeyStore {
  std::map<std::uint8_t, SessionKey>* keys = nullptr;
  std::size_t capacity = 0;
};

KeyStore store_of(Token::Core& token, std::uint16_t directory) {
  if (directory == 0) return {&token.device_session_keys, kDeviceSlots};
  Node* file = token.current_file;
  if (directory != kSessionKeyFile || !file || file->fid != kSessionKeyFile || file->type != kSessionKeyFileType) {
    return {};
  }
  return {&file->session_keys, file->size / kKeyRecordSize};
}

}  // namespace

Reply Token::Core::import_session_key(Request& r) {
  if (r.p1 != 2 || r.p2 != 0) return status(sw::kBadP1P2);
  if ((r.cla & kClaMac) == 0) return status(sw::kSecurity);  // a key never travels in the clear
  r.expected = r.length;
  const std::size_t given = wrapped_record_size(p);
  if (r.length != 1 || r.body.size() < given || !r.blank_from(given)) return status(sw::kWrongLength);
  r.data_length = static_cast<std::uint32_t>(given);
  Bytes record;
  if (const auto refusal = unwrap_transfer(r.body.first(given), record)) return status(*refusal);
  if (record.size() != kRecordSize) return status(sw::kWrongLength);
  const View fields(record);
  const std::uint8_t algorithm = fields[kRecordAlgorithm];
  const std::size_t length = fields[kRecordLength];
  if (get_u16(fields, 2, p.order) != 0 || !zeros(fields.subspan(4, 2)) || !zeros(fields.subspan(7, 2)) ||
      !zeros(fields.subspan(10, kRecordKey - 10)) || !length_fits(algorithm, length) ||
      !zeros(fields.subspan(kRecordKey + length))) {
    return status(sw::kBadData);
  }
  const std::uint16_t directory = get_u16(fields, 0, p.order);
  const KeyStore store = store_of(*this, directory);
  if (!store.keys) return status(sw::kNotFound);
  if (directory != 0 && !permits(current_file->rights[1], std::nullopt)) return status(sw::kSecurity);
  std::uint8_t id = 1;
  while (store.keys->contains(id)) ++id;
  if (id > store.capacity) return status(sw::kNoSpace);
  const View value = fields.subspan(kRecordKey, length);
  (*store.keys)[id] = SessionKey{algorithm, Bytes(value.begin(), value.end())};
  return Reply{sw::kOk, {id}};
}

Reply Token::Core::session_cipher(Request& r) {
  r.expected = r.length;
  const auto given = r.data();
  if (!given || given->size() < kCipherLead) return status(sw::kWrongLength);
  const View data = *given;
  if (!zeros(data.subspan(kReference, kCipherLead - kReference))) return status(sw::kBadData);
  const KeyStore store = store_of(*this, get_u16(data, 0, ByteOrder::Little));
  if (!store.keys) return status(sw::kNotFound);
  const auto found = store.keys->find(data[2]);
  if (found == store.keys->end()) return status(sw::kNotFound);
  const SessionKey& key = found->second;

  const unsigned mode = ((r.p1 >> 4) & 7u) + 1;
  const std::uint8_t kind = r.p2 & kKindBits;
  if (mode > kOfb || (kind != 0 && kind != key.algorithm)) return status(sw::kBadP1P2);
  const std::size_t block = block_of(key.algorithm);
  const EVP_CIPHER* cipher = evp_cipher(key, mode, feedback_of((r.p2 >> 4) & 7u, block));
  if (!cipher) return status(sw::kBadP1P2);
  const std::size_t iv_length = mode == kEcb ? 0 : block;
  const std::size_t rest = data.size() - kCipherLead;
  if (rest < iv_length + block || (rest - iv_length) % block != 0) return status(sw::kWrongLength);
  const View iv = data.subspan(kCipherLead, iv_length);
  const View input = data.subspan(kCipherLead + iv_length);
  // CFB and OFB run the cipher forwards both ways; libcrypto's direction flag tells CFB apart.
  const auto output = run(cipher, key, iv, input, (r.p1 & kDecrypt) == 0);
  if (!output) return status(sw::kConditions);
  Reply reply{sw::kOk, Bytes(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(kCipherLead + iv_length))};
  reply.data.insert(reply.data.end(), output->begin(), output->end());
  return reply;
}

Reply Token::Core::delete_session_key(Request& r) {
  if (r.p1 != 0 || r.p2 != 0) return status(sw::kBadP1P2);
  const auto given = r.data();
  if (!given || given->size() != kReference) return status(sw::kWrongLength);
  const KeyStore store = store_of(*this, get_u16(*given, 0, ByteOrder::Little));
  if (!store.keys || store.keys->erase((*given)[2]) == 0) return status(sw::kNotFound);
  return status(sw::kOk);
}

}  // namespace sim
