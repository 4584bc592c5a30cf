// The GM/T 0016 key blobs and how they meet the device library: its key record KV_ASYMKEY and
// the plain byte strings in which the token takes and gives SM2 keys, signatures and ciphertexts.
//
// Blobs are packed, u32 fields little-endian, every number big-endian and right-aligned in its
// field. The token's strings: an SM2 public key is X || Y, a signature r || s (32 bytes each), a
// ciphertext C1 (X, Y) || C3 || C2. The asymmetric method records at the end turn a key object
// into the key-pair slots of the device library (55 to 59).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "base/bytes.hpp"
#include "base/secret.hpp"
#include "devlib/keys/key_files.hpp"
#include "skf/crypto_object.hpp"
#include "skf/skf.h"

static_assert(sizeof(ECCPUBLICKEYBLOB) == 132 && offsetof(ECCPUBLICKEYBLOB, XCoordinate) == 4 &&
              offsetof(ECCPUBLICKEYBLOB, YCoordinate) == 68);
static_assert(sizeof(ECCPRIVATEKEYBLOB) == 68 && offsetof(ECCPRIVATEKEYBLOB, PrivateKey) == 4);
static_assert(sizeof(ECCSIGNATUREBLOB) == 128 && offsetof(ECCSIGNATUREBLOB, s) == 64);
static_assert(offsetof(ECCCIPHERBLOB, YCoordinate) == 64 && offsetof(ECCCIPHERBLOB, HASH) == 128 &&
              offsetof(ECCCIPHERBLOB, CipherLen) == 160 && offsetof(ECCCIPHERBLOB, Cipher) == 164);
static_assert(sizeof(RSAPUBLICKEYBLOB) == 268 && offsetof(RSAPUBLICKEYBLOB, Modulus) == 8 &&
              offsetof(RSAPUBLICKEYBLOB, PublicExponent) == 264);
static_assert(sizeof(RSAPRIVATEKEYBLOB) == 1164 && offsetof(RSAPRIVATEKEYBLOB, PrivateExponent) == 268 &&
              offsetof(RSAPRIVATEKEYBLOB, Prime1) == 524 && offsetof(RSAPRIVATEKEYBLOB, Prime2) == 652 &&
              offsetof(RSAPRIVATEKEYBLOB, Prime1Exponent) == 780 &&
              offsetof(RSAPRIVATEKEYBLOB, Prime2Exponent) == 908 && offsetof(RSAPRIVATEKEYBLOB, Coefficient) == 1036);
static_assert(offsetof(ENVELOPEDKEYBLOB, ulBits) == 8 && offsetof(ENVELOPEDKEYBLOB, cbEncryptedPriKey) == 12 &&
              offsetof(ENVELOPEDKEYBLOB, PubKey) == 76 && offsetof(ENVELOPEDKEYBLOB, ECCCipherBlob) == 208);

namespace skf::api {

namespace blob {
inline constexpr std::size_t kSm2Value = 32;          // X, Y, D, r, s and the hash
inline constexpr std::size_t kSm2Field = 64;          // the blob field that holds one
inline constexpr std::size_t kEccCipherHeader = 164;  // an ECCCIPHERBLOB before its Cipher
inline constexpr std::size_t kEnvelopeHeader = 208;   // an ENVELOPEDKEYBLOB before its cipher blob
inline constexpr std::size_t kCipherWork = 1024;      // the working buffer of a token ciphertext
inline constexpr std::size_t kTokenCipherHead = 96;   // C1 and C3 of a token ciphertext
inline constexpr std::size_t kMaxCipherLen = kCipherWork - kTokenCipherHead;  // 928
inline constexpr std::uint32_t kRsaAlgId = 0x00010000;
inline constexpr std::uint32_t kSm2Bits = 256;
}  // namespace blob

// The size bits of an asymmetric attribute word.
namespace key_size {
inline constexpr std::uint32_t kSm2 = 0x100;
inline constexpr std::uint32_t kSm2Other = 0x200;
inline constexpr std::uint32_t kRsa1024 = 0x400;
inline constexpr std::uint32_t kRsa2048 = 0x800;
}  // namespace key_size

// A key record for the device library, zero at first and wiped when it goes.
struct KeyRecord {
  KeyRecord() = default;
  KeyRecord(const KeyRecord&) = delete;
  KeyRecord& operator=(const KeyRecord&) = delete;
  ~KeyRecord() { secure_wipe(bytes()); }

  KV_ASYMKEY record{};

  [[nodiscard]] MutableBytes bytes() { return {reinterpret_cast<std::uint8_t*>(&record), sizeof record}; }
};

// An SM2 ciphertext as the token takes and gives it: C1, C3, then C2 of at most 928 bytes.
struct TokenCipher {
  std::array<std::uint8_t, blob::kCipherWork> bytes{};
  std::uint32_t length = 0;

  [[nodiscard]] Bytes view() const { return Bytes(bytes).first(length); }
};

// ---- RSA --------------------------------------------------------------------------------------

// The PublicExponent field as the record takes it: 0, and 65537 in either byte order, mean 65537;
// any other value is the caller's own exponent, big-endian.
[[nodiscard]] std::array<std::uint8_t, 4> rsa_exponent(const BYTE (&field)[4]);
// The size bits of an RSA bit length: 1024 or 2048, else none.
[[nodiscard]] std::optional<std::uint32_t> rsa_size_bits(std::uint32_t bit_length);

// A caller's public key into a key object: the Modulus field, then the exponent (rsa_exponent) in
// the key buffer, key length BitLen/8, the size bits in the flag word. A BitLen other than 1024
// and 2048 gives SAR_INVALIDPARAMERR and leaves the object as it was.
std::uint32_t rsa_public_to_key(const RSAPUBLICKEYBLOB& blob, Key& key);
// An exported public key, n then e of k bytes each (k = 128 or 256; else SAR_INDATALENERR), as a
// blob: AlgID 0x00010000, BitLen 8k, n right-aligned in Modulus, the last 4 bytes of e.
std::uint32_t rsa_public_from_export(Bytes n_then_e, RSAPUBLICKEYBLOB& blob);
// A key pair into a record's numbers (the attribute word is left to the caller): n, the exponent
// (rsa_exponent), d, p, q, dp, dq and qinv. A BitLen other than 1024 and 2048 gives
// SAR_INVALIDPARAMERR; the size bits of the BitLen are returned in `size_bits`.
std::uint32_t rsa_private_to_record(const RSAPRIVATEKEYBLOB& blob, KV_ASYMKEY& record, std::uint32_t& size_bits);

// ---- SM2 --------------------------------------------------------------------------------------

// A caller's public key into a key object: the X and Y fields whole (128 bytes), key length 64.
void sm2_public_to_key(const ECCPUBLICKEYBLOB& blob, Key& key);
// The PrivateKey field: the D source of skf_sm2_import with no public part.
[[nodiscard]] Bytes sm2_private_source(const ECCPRIVATEKEYBLOB& blob);
// A public key out of a record or a key buffer: BitLen 256, then the X and Y fields whole.
void sm2_public_from_fields(Bytes x_field, Bytes y_field, ECCPUBLICKEYBLOB& blob);
// A public key out of the token's X || Y (64 bytes, else SAR_INDATALENERR).
std::uint32_t sm2_public_from_token(Bytes xy, ECCPUBLICKEYBLOB& blob);
// The token's r || s (64 bytes, else SAR_INDATALENERR) as a blob, and a blob as r || s.
std::uint32_t sm2_signature_from_token(Bytes rs, ECCSIGNATUREBLOB& blob);
[[nodiscard]] std::array<std::uint8_t, 2 * blob::kSm2Value> sm2_signature_to_token(const ECCSIGNATUREBLOB& blob);

// The bytes an ECCCIPHERBLOB with `cipher_length` bytes of C2 takes.
[[nodiscard]] constexpr std::size_t ecc_cipher_blob_size(std::size_t cipher_length) {
  return blob::kEccCipherHeader + cipher_length;
}
// A cipher blob as the token takes it: X, Y, HASH, then CipherLen bytes of Cipher. `available`,
// when the caller knows it, is the size of the blob's buffer: one shorter than 164 + CipherLen
// gives SAR_INDATALENERR. A CipherLen above 928 gives SAR_MEMORYERR.
std::uint32_t ecc_cipher_to_token(const ECCCIPHERBLOB& blob, std::optional<std::size_t> available, TokenCipher& out);
// The token's ciphertext (at least 96 bytes, else SAR_INDATALENERR) as a blob in `out`, which must
// hold ecc_cipher_blob_size(C2) bytes (else SAR_BUFFER_TOO_SMALL, nothing written).
std::uint32_t ecc_cipher_from_token(Bytes token, MutableBytes out);

// What SKF_ImportECCKeyPair reads of an envelope.
struct Envelope {
  std::uint32_t symmetric_algorithm = 0;
  Bytes encrypted_private;  // ulBits/8 bytes, the right-aligned end of cbEncryptedPriKey
  const ECCPUBLICKEYBLOB* public_key = nullptr;
  TokenCipher session_key;  // the wrapped session key, as the token takes it
};
// Reads an envelope: an ulBits other than 256 gives SAR_INVALIDPARAMERR; its cipher blob is read by
// ecc_cipher_to_token, with `available` (the envelope's size, when known) less the 208 before it.
std::uint32_t read_envelope(const ENVELOPEDKEYBLOB& blob, std::optional<std::size_t> available, Envelope& out);

// ---- Asymmetric method records ------------------------------------------------------------------
//
// Each operation works on the key object it is given, through the object's function list and
// with its device field (for a container key the device library's container). Codes are SAR_*.
// A generation takes its size from the key length on entry: the modulus length in bytes for RSA
// (128 or 256), the bit length for SM2; `out` may be empty.

const CipherMethod& skf_method_rsa_sign();
const CipherMethod& skf_method_rsa_keyx();
const CipherMethod& skf_method_sm2_sign();
const CipherMethod& skf_method_sm2_keyx();
// The agreement record of every SM2 agreement object; its one operation is skf_sm2_agree.
const CipherMethod& skf_method_sm2_wrap();

// Slot 55. `out` receives the 256-byte n field when not empty; the key buffer receives n to qinv
// and the key length the modulus length.
std::uint32_t skf_rsa_generate(Key& key, MutableBytes out);
// Slot 56 with a source laid out as RSAPRIVATEKEYBLOB (shorter: SAR_INDATALENERR).
std::uint32_t skf_rsa_import(Key& key, Bytes source);
// Slot 57: the public part; `out` (2k bytes, may be null) receives n then e, k bytes each.
std::uint32_t skf_rsa_export(Key& key, std::uint8_t* out, std::uint32_t* length);
// Slot 58 with the operation in the flag word; a caller's public key (0x10000) goes as a record.
std::uint32_t skf_rsa_transform(Key& key, Bytes in, std::uint8_t* out, std::uint32_t* out_length);
// Slot 55. `out`, when not empty, receives the X and Y fields and, for a device key, the D field
// (128 or 192 bytes, else SAR_BUFFER_TOO_SMALL before any call).
std::uint32_t skf_sm2_generate(Key& key, MutableBytes out);
// Slot 56 with X, Y (when the flags have 0x10000) and D (when they have 0x20000), 64 bytes each;
// a shorter source gives SAR_INDATALENERR.
std::uint32_t skf_sm2_import(Key& key, Bytes source);
// Slot 57 into the key buffer: the X and Y fields, then the D field when the token gave one.
std::uint32_t skf_sm2_export(Key& key, std::uint8_t* out, std::uint32_t* length);
std::uint32_t skf_sm2_transform(Key& key, Bytes in, std::uint8_t* out, std::uint32_t* out_length);
// Slot 59 for an agreement step; the device library's code is returned unmapped.
std::uint32_t skf_sm2_agree(Agreement& agreement, std::uint32_t flags, Bytes in, std::uint8_t* out,
                            std::uint32_t* out_length);

}  // namespace skf::api
