// Asymmetric key records and the key files of a container.
//
// RSA and SM2 keys cross the device library's interface in one record, KV_ASYMKEY, and travel to
// and from the token as the key transfer payload:
//
//   offset 0   u16 public file id, u16 private file id, in the token's order (0 for a device key)
//   offset 4   the public part:  SM2 X || Y;  RSA u32 bits (big-endian) || n || e
//   then       the private part: SM2 D;       RSA u32 bits || n || e || d || p || q || dp || dq || qinv
//
// Each value is big-endian, n = bits/8 bytes long (h = bits/16 for p, q, dp, dq and qinv), and is
// the right-aligned end of its record field. A container keeps each part in a key file of that
// size: 0x2F01-0x2F04 for RSA, 0x2F05-0x2F08 for SM2, the exchange pair first.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "base/bytes.hpp"
#include "base/secret.hpp"
#include "devlib/core/device.hpp"
#include "devlib/core/session.hpp"
#include "devlib/token/file_system.hpp"

// The two forms of a key record; the family bits of its attributes say which one is present.
struct KV_RSAKEY {
  std::uint8_t n[256];
  std::uint8_t e[256];
  std::uint8_t d[256];
  std::uint8_t p[128];
  std::uint8_t q[128];
  std::uint8_t dp[128];
  std::uint8_t dq[128];
  std::uint8_t qinv[128];
};
struct KV_SM2KEY {
  std::uint8_t x[64];
  std::uint8_t y[64];
  std::uint8_t d[64];
};

// A key as the device library's callers hold it. Numbers are big-endian and right-aligned in
// their fields. Callers may pass a buffer that holds only the SM2 form: readers and writers touch
// the fields of the record's family alone.
struct KV_ASYMKEY {
  std::uint32_t attributes;
  std::uint8_t reserved[16];
  union {
    KV_RSAKEY rsa;
    KV_SM2KEY sm2;
  };
};
static_assert(offsetof(KV_RSAKEY, d) == 512 && offsetof(KV_RSAKEY, p) == 768 && offsetof(KV_RSAKEY, qinv) == 1280 &&
              sizeof(KV_RSAKEY) == 1408);
static_assert(offsetof(KV_SM2KEY, y) == 64 && offsetof(KV_SM2KEY, d) == 128 && sizeof(KV_SM2KEY) == 192);
static_assert(offsetof(KV_ASYMKEY, reserved) == 4 && offsetof(KV_ASYMKEY, rsa) == 20 &&
              offsetof(KV_ASYMKEY, sm2) == 20 && sizeof(KV_ASYMKEY) == 1428);

namespace skf::devlib {

// The key attribute word.
namespace key {
inline constexpr std::uint32_t kFamily = 0x7000000;
inline constexpr std::uint32_t kRsa = 0x1000000;
inline constexpr std::uint32_t kSm2 = 0x2000000;
inline constexpr std::uint32_t kThird = 0x4000000;  // a family the token may report, with no key operations
inline constexpr std::uint32_t kBits = 0xF00;       // the bit length itself; 0: 256 for SM2, 2048 for RSA
inline constexpr std::uint32_t kPublic = 0x10000;
inline constexpr std::uint32_t kPrivate = 0x20000;
inline constexpr std::uint32_t kParts = kPublic | kPrivate;
inline constexpr std::uint32_t kInContainer = 0x8;         // else a key of the device, with file ids 0
inline constexpr std::uint32_t kSigningPair = 0x20000000;  // else the exchange pair
inline constexpr std::uint32_t kNoReadBack = 0x40000;      // generation does not read the key back
inline constexpr std::uint32_t kCreationOption = 0x50000;  // of a private-key file
// What the record's fields hold at most.
inline constexpr std::uint32_t kMaxRsaBits = 2048;
inline constexpr std::uint32_t kMaxSm2Bits = 512;
}  // namespace key

inline constexpr std::size_t kMaxKeyPayload = 1948;
inline constexpr std::uint32_t kRsaBitsWord = 4;  // an RSA part's u32 bit length, big-endian

// The lengths of a key's parts as the payload and the key files hold them: SM2 2n and n, RSA
// 2n + 4 and 3n + 5h + 4 (n = bits/8, h = bits/16).
[[nodiscard]] std::uint32_t key_public_length(bool rsa, std::uint32_t bits);
[[nodiscard]] std::uint32_t key_private_length(bool rsa, std::uint32_t bits);

// The working record of a conversion (KV_KEYBLOB): how a key's parts are filed and, when built,
// its transfer payload.
struct KeyBlob {
  std::uint32_t family = 0;
  std::uint32_t bits = 0;  // with the family's default
  std::uint32_t parts = 0;
  bool in_container = false;
  bool signing_pair = false;
  ObjectKind public_kind = ObjectKind::RsaPublicKey;
  ObjectKind private_kind = ObjectKind::RsaPrivateKey;
  std::uint16_t public_id = 0;  // 0 for a device key
  std::uint16_t private_id = 0;
  std::uint16_t public_length = 0;
  std::uint16_t private_length = 0;
  const KV_ASYMKEY* source = nullptr;
  std::optional<std::string_view> public_name;  // when the public part is present
  std::optional<std::string_view> private_name;
  SecretArray<kMaxKeyPayload> payload;
  std::uint32_t payload_length = 0;

  [[nodiscard]] bool rsa() const { return family == key::kRsa; }
  [[nodiscard]] bool has_public() const { return (parts & key::kPublic) != 0; }
  [[nodiscard]] bool has_private() const { return (parts & key::kPrivate) != 0; }
  [[nodiscard]] std::uint32_t n() const { return bits / 8; }
  [[nodiscard]] std::uint32_t h() const { return bits / 16; }
  [[nodiscard]] Bytes payload_bytes() const { return Bytes(payload.span()).first(payload_length); }
};
using KV_KEYBLOB = KeyBlob;

// The one rule for the header of a conversion: family, bit length, parts and flags, file kinds,
// ids (with the container flag), part lengths, names of the parts present and the payload length.
// KVR_INVALID_PARAM for a family other than RSA or SM2, or a bit length beyond the record's
// fields (RSA above 2048, SM2 above 512).
std::uint32_t fill_key_header(std::uint32_t attributes, KeyBlob& blob);

// Converts a record: the header and, with `build_payload`, the transfer payload. The family
// converters take the record as one of theirs; KV_KEY_RecordToFile dispatches on the family bits.
// All three give KVR_INVALID_PARAM as fill_key_header does.
std::uint32_t KV_KEY_RecordToFile(const DeviceObject& device, const KV_ASYMKEY& record, KeyBlob& blob,
                                  bool build_payload);
std::uint32_t KV_KEY_Sm2ToFile(const DeviceObject& device, const KV_ASYMKEY& record, KeyBlob& blob, bool build_payload);
std::uint32_t KV_KEY_RsaToFile(const DeviceObject& device, const KV_ASYMKEY& record, KeyBlob& blob, bool build_payload);

// The two file ids as the key commands and the payload carry them: public, then private, each a
// u16 in the token's order.
[[nodiscard]] std::array<std::uint8_t, 4> key_file_ids(const DeviceObject& device, const KeyBlob& blob);

// Makes sure the file `file_id` of the current directory exists with `size` bytes: a file of that
// size keeps its content; one of another size is deleted (without a code) and made anew as an
// object of `kind` with `name` (none: the kind's default) and the creation option (0 for public
// key and certificate files, the key attributes & 0x50000 for private-key files). `created`, when
// given, tells whether this call made the file. The first failing file-system code is returned.
std::uint32_t KV_KEY_EnsureFile(const Session& token, ObjectKind kind, std::uint16_t file_id,
                                std::optional<std::string_view> name, std::uint32_t size, std::uint32_t option,
                                bool* created = nullptr);

}  // namespace skf::devlib
