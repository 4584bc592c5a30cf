// The key blobs, the conversions between them and the device library's forms, and the
// asymmetric method records.
#include "skf/blob.hpp"

#include <algorithm>
#include <cstring>
#include <type_traits>

#include "base/kvr.hpp"
#include "skf/result.hpp"

namespace skf::api {

namespace {

namespace kattr = devlib::key;

constexpr std::array<std::uint8_t, 4> kExponent65537{0x00, 0x01, 0x00, 0x01};

template <std::size_t N>
void copy_field(const std::uint8_t (&from)[N], std::uint8_t (&to)[N]) {
  std::memcpy(to, from, N);
}

// The right-aligned 32-byte value of a 64-byte field.
template <typename Field>
Bytes value_of(const Field& field) {
  return Bytes(field).last(blob::kSm2Value);
}

void put_value(Bytes value, std::uint8_t* field_end) { std::ranges::copy(value, field_end - value.size()); }

// Calls a key slot and gives the device library's code; KVR_NOT_SUPPORT, without a call, when
// the slot is empty or not yet typed in this build's function list.
template <typename Slot, typename... Args>
std::uint32_t call_slot(Slot slot, Args... args) {
  if constexpr (std::is_same_v<Slot, KV_Slot>) {
    ((void)args, ...);
    return KVR_NOT_SUPPORT;
  } else {
    if (!slot) return KVR_NOT_SUPPORT;
    return slot(args...);
  }
}

// Slot 58 for both families.
std::uint32_t asym_operation(const Key& key, std::uint32_t word, const KV_ASYMKEY* record, Bytes in, std::uint8_t* out,
                             std::uint32_t* out_length) {
  return skf_kvr_to_sar(call_slot(key.fun->KV_KEY_AsymOperation, key.device, word, record, in.data(),
                                  static_cast<std::uint32_t>(in.size()), out, out_length));
}

bool has(std::uint32_t word, std::uint32_t bits) { return (word & bits) != 0; }

constexpr CipherMethod rsa_method(const char* name) {
  CipherMethod method;
  method.family = family::kRsa;
  method.block_size = 1024;
  method.default_bits = 1024;
  method.min_bits = 1024;
  method.max_bits = 2048;
  method.name = name;
  method.set_key = skf_rsa_import;
  method.generate = skf_rsa_generate;
  method.import = skf_rsa_import;
  method.export_key = skf_rsa_export;
  method.transform = skf_rsa_transform;
  return method;
}

constexpr CipherMethod sm2_method(const char* name) {
  CipherMethod method;
  method.family = family::kSm2;
  method.block_size = blob::kSm2Bits;
  method.default_bits = blob::kSm2Bits;
  method.min_bits = blob::kSm2Bits;
  method.max_bits = blob::kSm2Bits;
  method.name = name;
  method.set_key = skf_sm2_import;
  method.generate = skf_sm2_generate;
  method.import = skf_sm2_import;
  method.export_key = skf_sm2_export;
  method.transform = skf_sm2_transform;
  return method;
}

constexpr CipherMethod kRsaSign = rsa_method("SIGN");
constexpr CipherMethod kRsaKeyx = rsa_method("KEYX");
constexpr CipherMethod kSm2Sign = sm2_method("SM2 SIGN");
constexpr CipherMethod kSm2Keyx = sm2_method("SM2 KEYX");
constexpr CipherMethod kSm2Wrap = [] {
  CipherMethod method;
  method.family = 0x20200;
  method.block_size = blob::kSm2Bits;
  method.default_bits = blob::kSm2Bits;
  method.min_bits = blob::kSm2Bits;
  method.max_bits = blob::kSm2Bits;
  method.name = "SM2 WRAP";
  return method;
}();

}  // namespace

// ---- RSA --------------------------------------------------------------------------------------

std::array<std::uint8_t, 4> rsa_exponent(const BYTE (&field)[4]) {
  std::array<std::uint8_t, 4> e{};
  std::ranges::copy(field, e.begin());
  constexpr std::array<std::uint8_t, 4> kZero{};
  constexpr std::array<std::uint8_t, 4> kLittleEndian65537{0x01, 0x00, 0x01, 0x00};
  if (e == kZero || e == kLittleEndian65537) return kExponent65537;
  return e;
}

std::optional<std::uint32_t> rsa_size_bits(std::uint32_t bit_length) {
  switch (bit_length) {
    case 1024: return key_size::kRsa1024;
    case 2048: return key_size::kRsa2048;
    default: return std::nullopt;
  }
}

std::uint32_t rsa_public_to_key(const RSAPUBLICKEYBLOB& blob, Key& key) {
  const std::optional<std::uint32_t> size = rsa_size_bits(blob.BitLen);
  if (!size) return SAR_INVALIDPARAMERR;
  const MutableBytes buffer = key.key.span();
  std::ranges::copy(blob.Modulus, buffer.begin());
  std::ranges::copy(rsa_exponent(blob.PublicExponent), buffer.begin() + sizeof blob.Modulus);
  key.key_length = blob.BitLen / 8;
  key.flags = (key.flags & ~kattr::kBits) | *size;
  return SAR_OK;
}

std::uint32_t rsa_public_from_export(Bytes n_then_e, RSAPUBLICKEYBLOB& blob) {
  const std::size_t k = n_then_e.size() / 2;
  if (n_then_e.size() % 2 != 0 || (k != 128 && k != 256)) return SAR_INDATALENERR;
  blob = RSAPUBLICKEYBLOB{};
  blob.AlgID = blob::kRsaAlgId;
  blob.BitLen = static_cast<ULONG>(8 * k);
  put_value(n_then_e.first(k), std::end(blob.Modulus));
  std::ranges::copy(n_then_e.last(sizeof blob.PublicExponent), std::begin(blob.PublicExponent));
  return SAR_OK;
}

std::uint32_t rsa_private_to_record(const RSAPRIVATEKEYBLOB& blob, KV_ASYMKEY& record, std::uint32_t& size_bits) {
  const std::optional<std::uint32_t> size = rsa_size_bits(blob.BitLen);
  if (!size) return SAR_INVALIDPARAMERR;
  size_bits = *size;
  KV_RSAKEY& rsa = record.rsa;
  copy_field(blob.Modulus, rsa.n);
  const std::array<std::uint8_t, 4> e = rsa_exponent(blob.PublicExponent);
  std::ranges::copy(e, std::end(rsa.e) - e.size());
  copy_field(blob.PrivateExponent, rsa.d);
  copy_field(blob.Prime1, rsa.p);
  copy_field(blob.Prime2, rsa.q);
  copy_field(blob.Prime1Exponent, rsa.dp);
  copy_field(blob.Prime2Exponent, rsa.dq);
  copy_field(blob.Coefficient, rsa.qinv);
  return SAR_OK;
}

// ---- SM2 --------------------------------------------------------------------------------------

void sm2_public_to_key(const ECCPUBLICKEYBLOB& blob, Key& key) {
  const MutableBytes buffer = key.key.span();
  std::ranges::copy(blob.XCoordinate, buffer.begin());
  std::ranges::copy(blob.YCoordinate, buffer.begin() + blob::kSm2Field);
  key.key_length = blob::kSm2Field;
}

Bytes sm2_private_source(const ECCPRIVATEKEYBLOB& blob) { return Bytes(blob.PrivateKey); }

void sm2_public_from_fields(Bytes x_field, Bytes y_field, ECCPUBLICKEYBLOB& blob) {
  blob.BitLen = blob::kSm2Bits;
  std::ranges::copy(x_field.first(blob::kSm2Field), std::begin(blob.XCoordinate));
  std::ranges::copy(y_field.first(blob::kSm2Field), std::begin(blob.YCoordinate));
}

std::uint32_t sm2_public_from_token(Bytes xy, ECCPUBLICKEYBLOB& blob) {
  if (xy.size() != 2 * blob::kSm2Value) return SAR_INDATALENERR;
  blob = ECCPUBLICKEYBLOB{};
  blob.BitLen = blob::kSm2Bits;
  put_value(xy.first(blob::kSm2Value), std::end(blob.XCoordinate));
  put_value(xy.last(blob::kSm2Value), std::end(blob.YCoordinate));
  return SAR_OK;
}

std::uint32_t sm2_signature_from_token(Bytes rs, ECCSIGNATUREBLOB& blob) {
  if (rs.size() != 2 * blob::kSm2Value) return SAR_INDATALENERR;
  blob = ECCSIGNATUREBLOB{};
  put_value(rs.first(blob::kSm2Value), std::end(blob.r));
  put_value(rs.last(blob::kSm2Value), std::end(blob.s));
  return SAR_OK;
}

std::array<std::uint8_t, 2 * blob::kSm2Value> sm2_signature_to_token(const ECCSIGNATUREBLOB& blob) {
  std::array<std::uint8_t, 2 * blob::kSm2Value> rs{};
  std::ranges::copy(value_of(blob.r), rs.begin());
  std::ranges::copy(value_of(blob.s), rs.begin() + blob::kSm2Value);
  return rs;
}

std::uint32_t ecc_cipher_to_token(const ECCCIPHERBLOB& blob, std::optional<std::size_t> available, TokenCipher& out) {
  if (available && *available < blob::kEccCipherHeader) return SAR_INDATALENERR;
  const std::size_t length = blob.CipherLen;
  if (available && *available - blob::kEccCipherHeader < length) return SAR_INDATALENERR;
  if (length > blob::kMaxCipherLen) return SAR_MEMORYERR;
  const Bytes whole(reinterpret_cast<const std::uint8_t*>(&blob), ecc_cipher_blob_size(length));
  auto to = out.bytes.begin();
  to = std::ranges::copy(value_of(blob.XCoordinate), to).out;
  to = std::ranges::copy(value_of(blob.YCoordinate), to).out;
  to = std::ranges::copy(blob.HASH, to).out;
  std::ranges::copy(whole.subspan(blob::kEccCipherHeader), to);
  out.length = static_cast<std::uint32_t>(blob::kTokenCipherHead + length);
  return SAR_OK;
}

std::uint32_t ecc_cipher_from_token(Bytes token, MutableBytes out) {
  if (token.size() < blob::kTokenCipherHead) return SAR_INDATALENERR;
  const Bytes c2 = token.subspan(blob::kTokenCipherHead);
  if (out.size() < ecc_cipher_blob_size(c2.size())) return SAR_BUFFER_TOO_SMALL;
  // The blob's fixed part and the first Cipher byte, which an empty C2 leaves unwritten.
  std::ranges::fill(out.first(std::min(out.size(), sizeof(ECCCIPHERBLOB))), std::uint8_t{0});
  put_value(token.first(blob::kSm2Value), out.data() + blob::kSm2Field);
  put_value(token.subspan(blob::kSm2Value, blob::kSm2Value), out.data() + 2 * blob::kSm2Field);
  std::ranges::copy(token.subspan(2 * blob::kSm2Value, blob::kSm2Value), out.begin() + 2 * blob::kSm2Field);
  store(out.subspan(offsetof(ECCCIPHERBLOB, CipherLen)), static_cast<u32>(c2.size()), Endian::Little);
  std::ranges::copy(c2, out.begin() + blob::kEccCipherHeader);
  return SAR_OK;
}

std::uint32_t read_envelope(const ENVELOPEDKEYBLOB& blob, std::optional<std::size_t> available, Envelope& out) {
  if (available && *available < blob::kEnvelopeHeader) return SAR_INDATALENERR;
  if (blob.ulBits != blob::kSm2Bits) return SAR_INVALIDPARAMERR;
  if (const std::uint32_t code = ecc_cipher_to_token(
          blob.ECCCipherBlob, available ? std::optional(*available - blob::kEnvelopeHeader) : std::nullopt,
          out.session_key)) {
    return code;
  }
  out.symmetric_algorithm = blob.ulSymmAlgID;
  out.encrypted_private = Bytes(blob.cbEncryptedPriKey).last(blob.ulBits / 8);
  out.public_key = &blob.PubKey;
  return SAR_OK;
}

// ---- Method records -----------------------------------------------------------------------------

const CipherMethod& skf_method_rsa_sign() { return kRsaSign; }
const CipherMethod& skf_method_rsa_keyx() { return kRsaKeyx; }
const CipherMethod& skf_method_sm2_sign() { return kSm2Sign; }
const CipherMethod& skf_method_sm2_keyx() { return kSm2Keyx; }
const CipherMethod& skf_method_sm2_wrap() { return kSm2Wrap; }

std::uint32_t skf_rsa_generate(Key& key, MutableBytes out) {
  const std::uint32_t length = key.key_length;
  if (length != 128 && length != 256) return SAR_INVALIDPARAMERR;  // 1024 and 2048 bits only
  KeyRecord work;
  KV_ASYMKEY& record = work.record;
  record.attributes =
      key.method->family | key.flags | kattr::kRsa | 0x30 | (length == 256 ? key_size::kRsa2048 : key_size::kRsa1024);
  if (!out.empty() && out.size() < sizeof record.rsa.n) return SAR_BUFFER_TOO_SMALL;
  if (const std::uint32_t code = key.fun->KV_KEY_GenKeyPair(key.device, &record)) return skf_kvr_to_sar(code);
  if (!out.empty()) std::ranges::copy(record.rsa.n, out.begin());
  const MutableBytes buffer = key.key.span();
  const Bytes numbers(reinterpret_cast<const std::uint8_t*>(&record.rsa), sizeof record.rsa);
  std::ranges::copy(numbers, buffer.begin());
  std::ranges::fill(buffer.subspan(numbers.size(), 4), std::uint8_t{0});
  key.key_length = length;
  return SAR_OK;
}

std::uint32_t skf_rsa_import(Key& key, Bytes source) {
  if (source.size() < sizeof(RSAPRIVATEKEYBLOB)) return SAR_INDATALENERR;
  RSAPRIVATEKEYBLOB pair;
  std::memcpy(&pair, source.data(), sizeof pair);
  KeyRecord work;
  std::uint32_t size = 0;
  const std::uint32_t converted = rsa_private_to_record(pair, work.record, size);
  secure_wipe({reinterpret_cast<std::uint8_t*>(&pair), sizeof pair});
  if (converted != SAR_OK) return converted;
  std::uint32_t word = key.method->family | key.flags;
  // The record says its size: a word without size bits would be taken for a 2048-bit key.
  if ((word & kattr::kBits) == 0) word |= size;
  work.record.attributes = word;
  return skf_kvr_to_sar(key.fun->KV_KEY_ImportKeyPair(key.device, &work.record));
}

std::uint32_t skf_rsa_export(Key& key, std::uint8_t* out, std::uint32_t* length) {
  KeyRecord work;
  KV_ASYMKEY& record = work.record;
  record.attributes = ((key.method->family | key.flags | kattr::kPublic | kattr::kInContainer) & ~kattr::kPrivate);
  if (const std::uint32_t code = key.fun->KV_KEY_ExportPublic(key.device, &record)) return skf_kvr_to_sar(code);
  const std::size_t k = has(record.attributes, key_size::kRsa1024) ? 128 : 256;
  if (out) {
    std::ranges::copy(Bytes(record.rsa.n).last(k), out);
    std::ranges::copy(Bytes(record.rsa.e).last(k), out + k);
  }
  if (length) *length = static_cast<std::uint32_t>(k);
  return SAR_OK;
}

std::uint32_t skf_rsa_transform(Key& key, Bytes in, std::uint8_t* out, std::uint32_t* out_length) {
  const std::uint32_t word = key.method->family | key.flags;
  if (!has(word, kattr::kPublic)) return asym_operation(key, word | 0x20, nullptr, in, out, out_length);
  // A caller's public key: its modulus and exponent, as rsa_public_to_key left them (a buffer
  // without an exponent there means 65537).
  KeyRecord work;
  KV_ASYMKEY& record = work.record;
  record.attributes = word;
  const Bytes buffer(key.key.span());
  std::ranges::copy(buffer.first(sizeof record.rsa.n), std::begin(record.rsa.n));
  BYTE exponent[4];
  std::ranges::copy(buffer.subspan(sizeof record.rsa.n, 4), std::begin(exponent));
  std::ranges::copy(rsa_exponent(exponent), std::end(record.rsa.e) - 4);
  return asym_operation(key, word | 0x20, &record, in, out, out_length);
}

std::uint32_t skf_sm2_generate(Key& key, MutableBytes out) {
  const std::uint32_t bits = key.key_length;
  KeyRecord work;
  KV_ASYMKEY& record = work.record;
  record.attributes =
      key.method->family | key.flags | kattr::kSm2 | (bits == blob::kSm2Bits ? key_size::kSm2 : key_size::kSm2Other);
  // A container's D stays on the token; a device key gives it too.
  const std::size_t wanted = (has(record.attributes, kattr::kInContainer) ? 2 : 3) * blob::kSm2Field;
  if (!out.empty() && out.size() < wanted) return SAR_BUFFER_TOO_SMALL;
  if (const std::uint32_t code = key.fun->KV_KEY_GenKeyPair(key.device, &record)) return skf_kvr_to_sar(code);
  const Bytes fields(reinterpret_cast<const std::uint8_t*>(&record.sm2), sizeof record.sm2);
  if (!out.empty()) std::ranges::copy(fields.first(wanted), out.begin());
  std::ranges::copy(fields.first(2 * blob::kSm2Field), key.key.span().begin());
  key.key_length = bits;
  return SAR_OK;
}

std::uint32_t skf_sm2_import(Key& key, Bytes source) {
  KeyRecord work;
  KV_ASYMKEY& record = work.record;
  record.attributes = key.method->family | key.flags | kattr::kSm2 | key_size::kSm2;
  const bool with_public = has(record.attributes, kattr::kPublic);
  const bool with_private = has(record.attributes, kattr::kPrivate);
  const std::size_t needed = (with_public ? 2 : 0) * blob::kSm2Field + (with_private ? blob::kSm2Field : 0);
  if (source.size() < needed) return SAR_INDATALENERR;
  if (with_public) {
    std::ranges::copy(source.first(blob::kSm2Field), std::begin(record.sm2.x));
    std::ranges::copy(source.subspan(blob::kSm2Field, blob::kSm2Field), std::begin(record.sm2.y));
  }
  if (with_private) {
    std::ranges::copy(source.subspan(with_public ? 2 * blob::kSm2Field : 0, blob::kSm2Field), std::begin(record.sm2.d));
  }
  return skf_kvr_to_sar(key.fun->KV_KEY_ImportKeyPair(key.device, &record));
}

std::uint32_t skf_sm2_export(Key& key, std::uint8_t* /*out*/, std::uint32_t* /*length*/) {
  KeyRecord work;
  KV_ASYMKEY& record = work.record;
  record.attributes = ((key.method->family | key.flags) & ~kattr::kPrivate) | kattr::kSm2;
  if (const std::uint32_t code = key.fun->KV_KEY_ExportPublic(key.device, &record)) return skf_kvr_to_sar(code);
  const MutableBytes buffer = key.key.span();
  std::size_t at = 0;
  if (has(record.attributes, kattr::kPublic)) {
    std::ranges::copy(record.sm2.x, buffer.begin());
    std::ranges::copy(record.sm2.y, buffer.begin() + blob::kSm2Field);
    at = 2 * blob::kSm2Field;
  }
  if (has(record.attributes, kattr::kPrivate)) {
    std::ranges::copy(record.sm2.d, buffer.begin() + static_cast<std::ptrdiff_t>(at));
  }
  return SAR_OK;
}

std::uint32_t skf_sm2_transform(Key& key, Bytes in, std::uint8_t* out, std::uint32_t* out_length) {
  const std::uint32_t word = key.method->family | key.flags;
  if (!has(word, kattr::kPublic)) {
    return asym_operation(key, word | kattr::kSm2 | key_size::kSm2, nullptr, in, out, out_length);
  }
  KeyRecord work;
  KV_ASYMKEY& record = work.record;
  record.attributes = word | kattr::kSm2 | key_size::kSm2;
  const Bytes buffer(key.key.span());
  std::ranges::copy(buffer.first(blob::kSm2Field), std::begin(record.sm2.x));
  std::ranges::copy(buffer.subspan(blob::kSm2Field, blob::kSm2Field), std::begin(record.sm2.y));
  return asym_operation(key, word | kattr::kSm2, &record, in, out, out_length);
}

std::uint32_t skf_sm2_agree(Agreement& agreement, std::uint32_t flags, Bytes in, std::uint8_t* out,
                            std::uint32_t* out_length) {
  const Key* key = agreement.session_key ? &*agreement.session_key : nullptr;
  const KV_FUNCLIST* fun = key ? key->fun : agreement.fun;
  if (!fun) return KVR_INVALID_HANDLE;
  const std::uint32_t handle = has(flags, kattr::kInContainer) ? agreement.container
                               : key                           ? key->device
                                                               : agreement.device;
  return call_slot(fun->KV_KEY_EccAgree, handle, flags, in.data(), static_cast<std::uint32_t>(in.size()), out,
                   out_length);
}

}  // namespace skf::api
