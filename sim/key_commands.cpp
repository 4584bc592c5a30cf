// Key pairs: generation (C0), import (C2) and reading keys (C3). P1 is the family code (0 RSA,
// 1 SM2) with 0x10 for the first (exchange) pair; P2 of C0 is the bit-length code (bits / 256,
// 0 for the family's default) with two bits 0x30 whose meaning this token does not know, P2 of C2
// and C3 the parts: 1 public, 2 private.
//
// A container's pair lives in two key files of the current directory, named by the u16 file ids
// that the data starts with, each file holding its part in the layout of the transfer payload:
//   SM2  public X || Y, private D (32 bytes each)
//   RSA  public u32 bits (big-endian) || n || e, private bits || n || e || d || p || q || dp ||
//        dq || qinv (n bytes for n, e and d, half as many for the others)
// File ids 0 name a pair of the device itself, kept in a slot per P1: a pair the token makes for
// the host, whose parts anyone may read.
//
// A key file's first rights byte guards reading it and its second writing it (0x23 on private-key
// files: the user), proven by an authentication code at the end of the data (CLA 0x20 or 0x04)
// or held as the application's login state. CLA 0x08, which devices with feature 0x1 accept,
// marks a container command without a code: it grants nothing by itself.
//
// An imported private part must arrive encrypted (CLA 0x40): the payload's u32 length in the
// token's order, the payload and zeros up to the cipher's block, in CBC mode under the last
// 32-byte challenge of P1 1 (key its first 16 bytes, IV its last 16; DES takes 8 of each) with the
// key-transfer cipher of the personality: 1, 2, 5, 6 DES, 3 AES-128, 4 SM4; index 1 pads to 8
// bytes, the others to 16.
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <algorithm>
#include <memory>
#include <stdexcept>

#include "sim/core.hpp"
#include "sim/owned.hpp"

namespace sim {

namespace {

constexpr std::uint8_t kFirstPair = 0x10;
constexpr std::uint8_t kRsaFamily = 0;
constexpr std::uint8_t kSm2Family = 1;
constexpr std::uint8_t kPartPublic = 0x1;
constexpr std::uint8_t kPartPrivate = 0x2;
constexpr std::uint8_t kUnknownGenBits = 0x30;  // passed through by the host; ignored here
constexpr std::uint8_t kClaEncrypted = kClaMac;
constexpr std::uint32_t kFeatureContainerAuth = 0x1;
constexpr std::size_t kIds = 4;
constexpr std::size_t kBitsWord = 4;
constexpr std::size_t kTransferChallenge = 32;
constexpr std::uint32_t kSm2Bits = 256;

struct FileTypes {
  std::uint8_t public_type;
  std::uint8_t private_type;
};
constexpr FileTypes kRsaFiles{0x1A, 0x1B};
constexpr FileTypes kSm2Files{0x1C, 0x1D};

// ---- libcrypto ----

Pkey generate(const char* type, unsigned bits) {
  const PkeyContext context(EVP_PKEY_CTX_new_from_name(nullptr, type, nullptr));
  EVP_PKEY* key = nullptr;
  if (!context || EVP_PKEY_keygen_init(context.get()) != 1 ||
      (bits != 0 && EVP_PKEY_CTX_set_rsa_keygen_bits(context.get(), static_cast<int>(bits)) != 1) ||
      EVP_PKEY_generate(context.get(), &key) != 1) {
    throw std::runtime_error("sim: key generation failed");
  }
  return Pkey(key);
}

// A number of the key, big-endian in `width` bytes, appended.
void append_number(Bytes& out, const EVP_PKEY* key, const char* name, std::size_t width) {
  BIGNUM* raw = nullptr;
  if (EVP_PKEY_get_bn_param(key, name, &raw) != 1) throw std::runtime_error("sim: key parameter missing");
  const Bignum number(raw);
  out.resize(out.size() + width);
  if (BN_bn2binpad(number.get(), out.data() + out.size() - width, static_cast<int>(width)) < 0) {
    throw std::runtime_error("sim: key parameter too long");
  }
}

struct Parts {
  Bytes public_part;
  Bytes private_part;
};

// A new RSA pair (e = 65537) in the layout of the key files.
Parts rsa_pair(std::uint32_t bits) {
  const Pkey key = generate("RSA", bits);
  const std::size_t n = bits / 8;
  const std::size_t h = bits / 16;
  Parts out;
  append_u32(out.public_part, bits, ByteOrder::Big);
  append_number(out.public_part, key.get(), OSSL_PKEY_PARAM_RSA_N, n);
  append_number(out.public_part, key.get(), OSSL_PKEY_PARAM_RSA_E, n);
  out.private_part = out.public_part;
  append_number(out.private_part, key.get(), OSSL_PKEY_PARAM_RSA_D, n);
  for (const char* name : {OSSL_PKEY_PARAM_RSA_FACTOR1, OSSL_PKEY_PARAM_RSA_FACTOR2, OSSL_PKEY_PARAM_RSA_EXPONENT1,
                           OSSL_PKEY_PARAM_RSA_EXPONENT2, OSSL_PKEY_PARAM_RSA_COEFFICIENT1}) {
    append_number(out.private_part, key.get(), name, h);
  }
  return out;
}

// A new SM2 pair in the layout of the key files.
Parts sm2_pair() {
  const Pkey key = generate("SM2", 0);
  std::array<std::uint8_t, 65> point{};  // 04 || X || Y
  std::size_t length = 0;
  if (EVP_PKEY_get_octet_string_param(key.get(), OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size(), &length) != 1 ||
      length != point.size()) {
    throw std::runtime_error("sim: SM2 public key missing");
  }
  Parts out;
  out.public_part.assign(point.begin() + 1, point.end());
  append_number(out.private_part, key.get(), OSSL_PKEY_PARAM_PRIV_KEY, kSm2Bits / 8);
  return out;
}

// The key-transfer decryption with cipher index 1-6; none for data of the wrong length.
std::optional<Bytes> transfer_decrypt(std::uint32_t index, View challenge, View data) {
  const bool des = index != 3 && index != 4;
  const EVP_CIPHER* cipher = des ? EVP_des_ede3_cbc() : index == 3 ? EVP_aes_128_cbc() : EVP_sm4_cbc();
  const std::size_t padding = index == 1 ? 8 : 16;
  if (data.empty() || data.size() % padding != 0) return std::nullopt;
  std::array<std::uint8_t, 24> key{};
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = challenge[des ? i % 8 : i % 16];  // DES: one key thrice
  const std::uint8_t* iv = challenge.data() + 16;
  Bytes out(data.size() + 16);
  const CipherContext context(EVP_CIPHER_CTX_new());
  int written = 0;
  int tail = 0;
  if (!context || EVP_DecryptInit_ex(context.get(), cipher, nullptr, key.data(), iv) != 1 ||
      EVP_CIPHER_CTX_set_padding(context.get(), 0) != 1 ||
      EVP_DecryptUpdate(context.get(), out.data(), &written, data.data(), static_cast<int>(data.size())) != 1 ||
      EVP_DecryptFinal_ex(context.get(), out.data() + written, &tail) != 1) {
    throw std::runtime_error("sim: transfer decryption failed");
  }
  out.resize(static_cast<std::size_t>(written) + static_cast<std::size_t>(tail));
  return out;
}

// ---- Commands ----

struct Family {
  bool rsa = false;
};

std::optional<Family> family_of(std::uint8_t p1) {
  const auto code = static_cast<std::uint8_t>(p1 & ~kFirstPair);
  if (code != kRsaFamily && code != kSm2Family) return std::nullopt;
  return Family{code == kRsaFamily};
}

bool parts_valid(std::uint8_t p2) { return p2 >= kPartPublic && p2 <= (kPartPublic | kPartPrivate); }

std::size_t public_length(bool rsa, std::size_t bits) { return rsa ? kBitsWord + 2 * (bits / 8) : 2 * (bits / 8); }
std::size_t private_length(bool rsa, std::size_t bits) {
  return rsa ? kBitsWord + 3 * (bits / 8) + 5 * (bits / 16) : bits / 8;
}

bool rsa_bits_supported(std::uint32_t bits) { return bits == 1024 || bits == 2048; }

// The key files that the ids name, for the parts asked for, or the device slot when both ids are
// 0; the status word of a refusal otherwise.
struct KeyTarget {
  Node* public_file = nullptr;
  Node* private_file = nullptr;
  DeviceKeyPair* slot = nullptr;
};

std::optional<std::uint16_t> find_target(Token::Core& token, std::uint8_t p1, View ids, std::uint8_t parts,
                                         KeyTarget& target) {
  const auto family = family_of(p1);
  if (!family) return sw::kBadP1P2;
  const std::uint16_t public_id = get_u16(ids, 0, token.p.order);
  const std::uint16_t private_id = get_u16(ids, 2, token.p.order);
  if (public_id == 0 && private_id == 0) {
    target.slot = &token.device_pairs[p1];
    return std::nullopt;
  }
  const FileTypes& types = family->rsa ? kRsaFiles : kSm2Files;
  const auto find = [&](std::uint16_t id, std::uint8_t type, Node*& out) -> std::optional<std::uint16_t> {
    const auto& files = token.current->children;
    const auto found = std::find_if(files.begin(), files.end(),
                                    [&](const std::unique_ptr<Node>& n) { return !n->directory() && n->fid == id; });
    if (id == 0 || found == files.end()) return sw::kNotFound;
    if ((*found)->type != type) return sw::kIncompatible;
    out = found->get();
    return std::nullopt;
  };
  if ((parts & kPartPublic) != 0) {
    if (const auto refusal = find(public_id, types.public_type, target.public_file)) return refusal;
  }
  if ((parts & kPartPrivate) != 0) {
    if (const auto refusal = find(private_id, types.private_type, target.private_file)) return refusal;
  }
  return std::nullopt;
}

// CLA 0x08 is known to devices with feature 0x1 only.
std::optional<std::uint16_t> check_cla(const Token::Core& token, const Request& r) {
  if ((r.cla & kClaPlain) != 0 && (token.p.features & kFeatureContainerAuth) == 0) return sw::kUnknownCla;
  return std::nullopt;
}

}  // namespace

Reply Token::Core::generate_pair(Request& r) {
  if (const auto refusal = check_cla(*this, r)) return status(*refusal);
  const auto family = family_of(r.p1);
  if (!family || (r.p2 & ~(0x0F | kUnknownGenBits)) != 0) return status(sw::kBadP1P2);
  const std::uint32_t code = r.p2 & 0x0Fu;
  const std::uint32_t bits = code == 0 ? (family->rsa ? 2048 : kSm2Bits) : code * 256;
  if (family->rsa ? !rsa_bits_supported(bits) : bits != kSm2Bits) return status(sw::kBadP1P2);
  const auto given = r.data();
  if (!given) return status(sw::kWrongLength);
  View data = *given;
  std::optional<std::uint8_t> granted;
  if (const auto refusal = take_code(r, data, granted)) return status(*refusal);
  if (data.size() != kIds) return status(sw::kWrongLength);
  KeyTarget target;
  if (const auto refusal = find_target(*this, r.p1, data, kPartPublic | kPartPrivate, target)) {
    return status(*refusal);
  }
  if (target.slot) {
    auto pair = family->rsa ? rsa_pair(bits) : sm2_pair();
    *target.slot = DeviceKeyPair{std::move(pair.public_part), std::move(pair.private_part), ++device_pair_writes};
    return status(sw::kOk);
  }
  if (!permits(target.public_file->rights[1], granted) || !permits(target.private_file->rights[1], granted)) {
    return status(sw::kSecurity);
  }
  if (target.public_file->size < public_length(family->rsa, bits) ||
      target.private_file->size < private_length(family->rsa, bits)) {
    return status(sw::kFileFull);
  }
  auto pair = family->rsa ? rsa_pair(bits) : sm2_pair();
  target.public_file->content = std::move(pair.public_part);
  target.private_file->content = std::move(pair.private_part);
  return status(sw::kOk);
}

Reply Token::Core::import_pair(Request& r) {
  if (const auto refusal = check_cla(*this, r)) return status(*refusal);
  const auto family = family_of(r.p1);
  if (!family || !parts_valid(r.p2)) return status(sw::kBadP1P2);
  const bool with_public = (r.p2 & kPartPublic) != 0;
  const bool with_private = (r.p2 & kPartPrivate) != 0;
  const auto given = r.data();
  if (!given) return status(sw::kWrongLength);
  View data = *given;
  std::optional<std::uint8_t> granted;
  if (const auto refusal = take_code(r, data, granted)) return status(*refusal);

  // A private key travels only encrypted.
  Bytes plain;
  View payload = data;
  if ((r.cla & kClaEncrypted) != 0) {
    if (const auto refusal = unwrap_transfer(data, plain)) return status(*refusal);
    payload = plain;
  } else if (with_private) {
    return status(sw::kSecurity);
  }

  // The payload: the file ids, then the parts; an RSA part gives its own bit length.
  if (payload.size() < kIds) return status(sw::kWrongLength);
  std::uint32_t bits = kSm2Bits;
  if (family->rsa) {
    if (payload.size() < kIds + kBitsWord) return status(sw::kWrongLength);
    bits = get_u32(payload, kIds, ByteOrder::Big);
    if (!rsa_bits_supported(bits)) return status(sw::kBadData);
  }
  const std::size_t public_size = with_public ? public_length(family->rsa, bits) : 0;
  const std::size_t private_size = with_private ? private_length(family->rsa, bits) : 0;
  if (payload.size() != kIds + public_size + private_size) return status(sw::kWrongLength);
  const View public_part = payload.subspan(kIds, public_size);
  const View private_part = payload.subspan(kIds + public_size, private_size);
  // Both parts of one RSA key: the same bit length, modulus and exponent.
  if (family->rsa && with_public && with_private &&
      !std::equal(public_part.begin(), public_part.end(), private_part.begin())) {
    return status(sw::kBadData);
  }

  KeyTarget target;
  if (const auto refusal = find_target(*this, r.p1, payload.first(kIds), r.p2, target)) return status(*refusal);
  if (target.slot) {
    if (with_public) target.slot->public_part.assign(public_part.begin(), public_part.end());
    if (with_private) target.slot->private_part.assign(private_part.begin(), private_part.end());
    target.slot->written = ++device_pair_writes;
    return status(sw::kOk);
  }
  if ((with_public && !permits(target.public_file->rights[1], granted)) ||
      (with_private && !permits(target.private_file->rights[1], granted))) {
    return status(sw::kSecurity);
  }
  if ((with_public && target.public_file->size < public_size) ||
      (with_private && target.private_file->size < private_size)) {
    return status(sw::kFileFull);
  }
  if (with_public) target.public_file->content.assign(public_part.begin(), public_part.end());
  if (with_private) target.private_file->content.assign(private_part.begin(), private_part.end());
  return status(sw::kOk);
}

Reply Token::Core::read_key(Request& r) {
  if (const auto refusal = check_cla(*this, r)) return status(*refusal);
  // The length field is the answer's length; the data is the file ids and the code, if any.
  r.expected = r.length;
  const std::size_t given = kIds + ((r.cla & kClaCodeBits) != 0 ? kCodeSize : 0);
  if (r.body.size() < given || !r.blank_from(given)) return status(sw::kWrongLength);
  r.data_length = static_cast<std::uint32_t>(given);
  View data = r.body.first(given);
  std::optional<std::uint8_t> granted;
  if (const auto refusal = take_code(r, data, granted)) return status(*refusal);
  if (!family_of(r.p1) || !parts_valid(r.p2)) return status(sw::kBadP1P2);
  const bool with_public = (r.p2 & kPartPublic) != 0;
  const bool with_private = (r.p2 & kPartPrivate) != 0;
  if (r.length == 0) return status(sw::kWrongLength);
  KeyTarget target;
  if (const auto refusal = find_target(*this, r.p1, data, r.p2, target)) return status(*refusal);
  if (!target.slot && ((with_public && !permits(target.public_file->rights[0], granted)) ||
                       (with_private && !permits(target.private_file->rights[0], granted)))) {
    return status(sw::kSecurity);
  }
  const Bytes* public_part = target.slot ? &target.slot->public_part : nullptr;
  const Bytes* private_part = target.slot ? &target.slot->private_part : nullptr;
  if (with_public && !target.slot) public_part = &target.public_file->content;
  if (with_private && !target.slot) private_part = &target.private_file->content;
  // A key file made for a key that never arrived holds none.
  if ((with_public && public_part->empty()) || (with_private && private_part->empty())) return status(sw::kNotFound);
  Reply reply;
  if (with_public) reply.data = *public_part;
  if (with_private) reply.data.insert(reply.data.end(), private_part->begin(), private_part->end());
  if (reply.data.size() > r.length) return status(sw::kWrongLength);
  return reply;
}

std::optional<std::uint16_t> Token::Core::unwrap_transfer(View data, Bytes& payload) const {
  if (mac_challenge.size() != kTransferChallenge) return sw::kSecurity;
  if (p.key_transfer_cipher < 1 || p.key_transfer_cipher > 6) return sw::kConditions;
  const auto decrypted = transfer_decrypt(p.key_transfer_cipher, mac_challenge, data);
  if (!decrypted) return sw::kWrongLength;
  const Bytes& plain = *decrypted;
  const std::uint32_t length = get_u32(plain, 0, p.order);
  const std::size_t block = p.key_transfer_cipher == 1 ? 8 : 16;
  if (length > plain.size() - 4 || plain.size() != (length + 4 + block - 1) / block * block ||
      !std::all_of(plain.begin() + 4 + length, plain.end(), [](std::uint8_t b) { return b == 0; })) {
    return sw::kBadData;
  }
  payload.assign(plain.begin() + 4, plain.begin() + 4 + length);
  return std::nullopt;
}

// ---- The test's view ----

std::vector<std::uint8_t> Token::key_file(const std::vector<std::uint16_t>& path) const {
  const std::lock_guard lock(mutex_);
  const Node* node = core_->mf.get();
  for (const std::uint16_t id : path) {
    if (!node) return {};
    const auto found = std::find_if(node->children.begin(), node->children.end(),
                                    [&](const std::unique_ptr<Node>& n) { return n->fid == id; });
    node = found == node->children.end() ? nullptr : found->get();
  }
  return node && !node->directory() ? node->content : std::vector<std::uint8_t>{};
}

std::vector<std::uint8_t> Token::device_key(std::uint8_t p1, bool private_part) const {
  const std::lock_guard lock(mutex_);
  const auto found = core_->device_pairs.find(p1);
  if (found == core_->device_pairs.end()) return {};
  return private_part ? found->second.private_part : found->second.public_part;
}

}  // namespace sim
