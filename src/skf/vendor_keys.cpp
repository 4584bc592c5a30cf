// The vendor key and cipher exports: a session key generated on the token, a key pair generated
// into a container or handed out in plain, an open session key wrapped under a caller's public key,
// private-key operations with a container's keys, a plain key pair imported into a container, and
// a one-shot in-place cipher with a key the caller holds.
//
// Plain key pairs, as V_GenerateKey hands them out and V_ImportKeyPair takes them, numbers
// big-endian: SM2 X, Y, D (32 bytes each); RSA with k modulus bytes n (k), p, q, dp, dq, qinv (k/2
// each), d (k), 9k/2 bytes in all. The public exponent is 65537 and is not part of the data.
#include <algorithm>
#include <array>
#include <cstddef>
#include <memory>

#include "devlib/keys/key_ops.hpp"
#include "skf/blob.hpp"
#include "skf/container.hpp"
#include "skf/crypto_object.hpp"
#include "skf/device.hpp"
#include "skf/skf_vendor.h"

// The host fills this record, so its layout is part of the interface: a change of packing or field
// width has to stop the build. The offsets leave 32 bytes for pbIV (12 to 43) and 48 for pbKey (48
// to 95), the limits that one_shot_cipher tests with sizeof.
static_assert(sizeof(VCIPHERPARAM) == 96 && offsetof(VCIPHERPARAM, cbIV) == 8 && offsetof(VCIPHERPARAM, pbIV) == 12 &&
              offsetof(VCIPHERPARAM, cbKey) == 44 && offsetof(VCIPHERPARAM, pbKey) == 48);

namespace skf::api {

namespace {

constexpr std::uint32_t kSessionKeyLength = 16;  // what the token's random gives a new session key

// The flag word of V_GenerateKey.
namespace generate_flag {
// Compared as a whole field: exactly 0x100 is an RSA pair and exactly 0x200 an SM2 pair. With
// neither or both bits set, V_GenerateKey makes a session key.
inline constexpr std::uint32_t kPairMask = 0x300;
inline constexpr std::uint32_t kRsaPair = 0x100;
inline constexpr std::uint32_t kSm2Pair = 0x200;
inline constexpr std::uint32_t kSigning = 0x1000;
// Also compared whole: 0x10000 hands the pair out, while 0, 0x20000 and 0x30000 generate into the
// container.
inline constexpr std::uint32_t kWhereMask = 0x30000;
inline constexpr std::uint32_t kHandOut = 0x10000;    // else into the container
// The bit count lies directly in the flags. 0x04011100 shifted right by 16 is 0x0401, and the mask
// drops the low digit, which belongs to kWhereMask, leaving 0x400 = 1024.
inline constexpr std::uint32_t kRsaBitsMask = 0xFF0;  // of the word shifted right by 16
}  // namespace generate_flag

// The flag word of V_ImportKeyPair.
namespace import_flag {
inline constexpr std::uint32_t kSizeMask = 0xF;
inline constexpr std::uint32_t kSm2_256 = 1;
inline constexpr std::uint32_t kRsa1024 = 3;
inline constexpr std::uint32_t kRsa2048 = 4;
inline constexpr std::uint32_t kFamilyMask = 0x30;
inline constexpr std::uint32_t kRsa = 0x10;
inline constexpr std::uint32_t kSm2 = 0x20;
inline constexpr std::uint32_t kSigning = 0x40;
}  // namespace import_flag

// The flag word of VCIPHERPARAM.
namespace cipher_flag {
inline constexpr std::uint32_t kPadding = 0x1;
inline constexpr std::uint32_t kDecrypt = 0x10;
// The feedback width sits in bits 8 to 15: uFlags 0x0810 is a decryption with the value 8. CFB and
// OFB read it; the other modes ignore it.
inline constexpr std::uint32_t kFeedbackShift = 8;
inline constexpr std::uint32_t kFeedbackMask = 0xFF;
}  // namespace cipher_flag

constexpr std::uint32_t kMaxEncryptInput = 3072;
// One 16-byte block above the encryption limit, so the padded ciphertext of a full-size input,
// 3072 + 16 = 3088 bytes, can be decrypted in one call too.
constexpr std::uint32_t kMaxDecryptInput = 3088;

// The GM/T 0016 id of a session key's algorithm (bits 4-6: 1 DES, 2 AES, 3 SM1, 4 SM4, 5 SM6,
// 6 SSF33) and mode (bits 0-2: mode m sets bit m - 1; mode 0 sets bit 31), or 0 for algorithms 0
// and 7.
std::uint32_t gen_key_flags_to_alg_id(std::uint32_t flags) {
  static constexpr std::array<std::uint32_t, 8> kBases{0, 0x80000100, 0x80000200, 0x100, 0x400, 0x80000300, 0x200, 0};
  const std::uint32_t base = kBases[(flags >> 4) & 0x7u];
  if (base == 0) return 0;
  const std::uint32_t mode = flags & 0x7u;
  // 0x41 is SM4 with mode 1: 0x400 | 1 << 0 = 0x401. 0x32 is SM1 with mode 2: 0x100 | 1 << 1 =
  // 0x102. Mode 0 is split off because mode - 1 would wrap to a huge unsigned shift count, which
  // is undefined.
  return base | (mode == 0 ? 0x80000000u : 1u << (mode - 1));
}

// ---- Plain RSA pairs ------------------------------------------------------------------------------

// One number of a plain RSA pair: where it lies in the device library's record and in a private
// blob, its field there, and whether it takes k bytes (else k/2).
struct RsaNumber {
  std::size_t record;
  std::size_t blob;
  std::size_t field;
  bool whole;
};
// The row order is the order of the plain layout, and both converters walk it with a running
// position, so a moved row changes the format. The offsets may come in any order, as each is
// looked up by itself.
constexpr std::array kPlainRsa{
    RsaNumber{offsetof(KV_RSAKEY, n), offsetof(RSAPRIVATEKEYBLOB, Modulus), 256, true},
    RsaNumber{offsetof(KV_RSAKEY, p), offsetof(RSAPRIVATEKEYBLOB, Prime1), 128, false},
    RsaNumber{offsetof(KV_RSAKEY, q), offsetof(RSAPRIVATEKEYBLOB, Prime2), 128, false},
    RsaNumber{offsetof(KV_RSAKEY, dp), offsetof(RSAPRIVATEKEYBLOB, Prime1Exponent), 128, false},
    RsaNumber{offsetof(KV_RSAKEY, dq), offsetof(RSAPRIVATEKEYBLOB, Prime2Exponent), 128, false},
    RsaNumber{offsetof(KV_RSAKEY, qinv), offsetof(RSAPRIVATEKEYBLOB, Coefficient), 128, false},
    RsaNumber{offsetof(KV_RSAKEY, d), offsetof(RSAPRIVATEKEYBLOB, PrivateExponent), 256, true},
};

// Two numbers of k bytes and five of k/2 make 9k/2: 576 bytes for a 1024-bit pair (k = 128), 1152
// for a 2048-bit one (k = 256).
constexpr std::size_t plain_rsa_size(std::size_t k) { return 9 * k / 2; }
constexpr std::size_t kPlainSm2Size = 3 * blob::kSm2Value;

// A generated pair's numbers (laid out as KV_RSAKEY) as the plain layout, 9k/2 bytes into `out`.
void rsa_to_plain(Bytes numbers, std::size_t k, std::uint8_t* out) {
  for (const RsaNumber& number : kPlainRsa) {
    const std::size_t width = number.whole ? k : k / 2;
    // Numbers are right-aligned in their fields, so the last `width` bytes hold the value: with k
    // = 128, n is bytes 128 to 255 of its 256-byte field. copy() returns the position after the
    // last byte written, where the next number starts.
    out = std::ranges::copy(numbers.subspan(number.record, number.field).last(width), out).out;
  }
}

// A plain pair as a private blob's numbers, each right-aligned in its field; the rest stays zero.
void rsa_from_plain(Bytes plain, std::size_t k, RSAPRIVATEKEYBLOB& pair) {
  // The pair is addressed as bytes because the table gives offsets. The caller has to zero it
  // first, as the bytes to the left of a shorter number are not written.
  const MutableBytes fields(reinterpret_cast<std::uint8_t*>(&pair), sizeof pair);
  for (const RsaNumber& number : kPlainRsa) {
    const std::size_t width = number.whole ? k : k / 2;
    std::ranges::copy(plain.first(width), fields.subspan(number.blob, number.field).last(width).begin());
    plain = plain.subspan(width);
  }
}

// ---- Shared steps ---------------------------------------------------------------------------------

// A pointer as the argument lines that print it with %d show it.
template <typename Pointer>
int shown_number(Pointer pointer) {
  return static_cast<int>(handle_number(pointer));
}

// A session key whose bytes the host holds; an agreed key, made on the token, has none to wrap.
std::uint32_t exportable(const Key& session) {
  // The upper bound matters for key_bytes, which takes key_length bytes of the buffer without a
  // test: both exports by handle call this first.
  if (!session.cipher || session.key_length == 0 || session.key_length > kKeyCapacity) return SAR_NOTEXPORTERR;
  return SAR_OK;
}

Bytes key_bytes(const Key& key) { return Bytes(key.key.span()).first(key.key_length); }

// ---- V_GenerateKey --------------------------------------------------------------------------------

std::uint32_t generate_session_key(const ExportCall& call, HANDLE hDev, std::uint32_t flags, void* out) {
  return on_device(call, hDev, [&](Device& device) -> std::uint32_t {
    auto object = std::make_shared<CryptoObject>(std::in_place_type<Key>);
    Key& key = std::get<Key>(object->object);
    if (skf_key_new(key, gen_key_flags_to_alg_id(flags), device.device) != SAR_OK) return SAR_INVALIDPARAMERR;
    key.key_length = kSessionKeyLength;
    // The random goes into the host-side buffer and is then loaded, so the object keeps its key
    // bytes and the two exports by handle can wrap them later.
    if (const std::uint32_t failed = skf_dev_gen_random(device, key.key.data(), kSessionKeyLength)) return failed;
    if (const std::uint32_t failed = skf_load_symm_key(key)) return failed;
    if (!out) return SAR_OK;  // the object goes, and its token key with it
    std::uint32_t handle = 0;
    if (const std::uint32_t added = skf_register(std::move(object), handle)) return added;
    *static_cast<HANDLE*>(out) = skf_handle(handle);
    return SAR_OK;
  });
}

// What V_GenerateKey's flags ask of a pair.
struct PairRequest {
  bool rsa = false;
  bool signing = false;
  std::uint32_t bits = 0;

  [[nodiscard]] std::uint32_t id() const {
    if (rsa) return signing ? key_id::kRsaSigning : key_id::kRsaExchange;
    return signing ? key_id::kSm2Signing : key_id::kSm2Exchange;
  }
};

// Generates the pair of `request` on the key's handle (a device's or, with `in_container`, a
// container's); `out` receives what the method gives of the pair (may be empty).
std::uint32_t generate_pair(Key& key, std::uint32_t handle, const PairRequest& request, bool in_container,
                            MutableBytes out) {
  if (skf_key_new(key, request.id(), handle) != SAR_OK) return SAR_INVALIDPARAMERR;
  key.key_length = request.rsa ? request.bits / 8 : request.bits;
  key.flags |= (request.rsa ? family::kRsa : family::kSm2) | (in_container ? key_flag::kContainerKey : 0) |
               (request.signing ? key_flag::kSigningPair : 0) | request.bits;
  return skf_key_generate(key, out);
}

std::uint32_t hand_out_pair(const ExportCall& call, HANDLE hDev, const PairRequest& request, void* out) {
  return on_device(call, hDev, [&](const Device& device) -> std::uint32_t {
    Key key;
    SecretArray<3 * blob::kSm2Field> sm2_fields;  // X, Y and D fields
    // The two families give their numbers in different places: SM2 fills the X, Y and D fields
    // through this span, while for RSA the span is empty and the numbers are read from key.key as
    // a KV_RSAKEY.
    const MutableBytes given = request.rsa ? MutableBytes{} : MutableBytes(sm2_fields.span());
    if (const std::uint32_t failed = generate_pair(key, device.device, request, false, given)) return failed;
    if (!out) return SAR_OK;
    // The caller's buffer is not sized by the interface: it holds the pair's plain layout.
    auto* plain = static_cast<std::uint8_t*>(out);
    if (request.rsa) {
      rsa_to_plain(Bytes(key.key.span()).first(sizeof(KV_RSAKEY)), request.bits / 8, plain);
    } else {
      const Bytes fields(sm2_fields.span());
      // Each 64-byte field carries its value in the last 32 bytes, so the fields at 0, 64 and 128
      // shrink to 96 bytes in a row: X, Y, D.
      for (std::size_t i = 0; i < 3; ++i) {
        plain =
            std::ranges::copy(fields.subspan(i * blob::kSm2Field, blob::kSm2Field).last(blob::kSm2Value), plain).out;
      }
    }
    return SAR_OK;
  });
}

std::uint32_t generate_in_container(const ExportCall& call, HANDLE hContainer, const PairRequest& request) {
  // A container holds pairs of one family. The bit of the other family refuses the call; an empty
  // container and one with the same family pass.
  const std::uint32_t other = request.rsa ? key_kind::kSm2 : key_kind::kRsa;
  const auto check = [&](const Container& container) -> std::uint32_t {
    return (container.key_kind & other) != 0 ? SAR_INVALIDPARAMERR : SAR_OK;
  };
  return on_container(call, hContainer, check, [&](Container& container) -> std::uint32_t {
    Key key;
    if (const std::uint32_t failed = generate_pair(key, container.container, request, true, {})) return failed;
    container.key_kind |= request.rsa ? key_kind::kRsa : key_kind::kSm2;
    return SAR_OK;
  });
}

// ---- Private-key operations -----------------------------------------------------------------------

// An RSA private-key operation with the container's pair `id` on a block of the modulus length;
// `unpad` removes the PKCS#1 v1.5 type-2 formatting from the result.
std::uint32_t rsa_private(const ExportCall& call, HCONTAINER hContainer, std::uint32_t id, Bytes in, BYTE* out,
                          ULONG* out_length, bool unpad) {
  return on_container(call, hContainer, [&](const Container& container) -> std::uint32_t {
    Key key;
    if (const std::uint32_t made = skf_key_new(key, id, container.container)) return made;
    key.flags |= key_flag::kContainerKey;
    // The public half is exported for its side effect: it brings the modulus length of the
    // container's pair into key.key_length. The public bit is then cleared for the private
    // operation.
    if (const std::uint32_t failed = skf_key_export_pub(key)) return failed;
    key.flags &= ~key_flag::kPublicPart;
    const std::uint32_t k = key.key_length;
    if (in.size() != k) return SAR_INDATALENERR;
    // The whole modulus length is demanded even with `unpad`, where the result is shorter, because
    // the length of the result is not known before the decryption. The needed room is reported
    // back.
    if (*out_length < k) {
      *out_length = k;
      return SAR_BUFFER_TOO_SMALL;
    }
    Length length(out_length);
    return skf_key_pri_decrypt(key, key_flag::kPrivatePart | key_flag::kContainerKey, in, out, length.get(), unpad);
  });
}

// ---- V_ImportKeyPair ------------------------------------------------------------------------------

// What V_ImportKeyPair's flags and length describe; SAR_INVALIDPARAMERR for anything else.
struct ImportRequest {
  bool rsa = false;
  bool signing = false;
  std::uint32_t bits = 0;
};

std::uint32_t read_import_flags(std::uint32_t flags, std::uint32_t length, ImportRequest& request) {
  request.signing = (flags & import_flag::kSigning) != 0;
  const std::uint32_t size = flags & import_flag::kSizeMask;
  switch (flags & import_flag::kFamilyMask) {
    case import_flag::kRsa:
      request.rsa = true;
      if (size == import_flag::kRsa1024) request.bits = 1024;
      if (size == import_flag::kRsa2048) request.bits = 2048;
      // 0x53 reads as signing (0x40), RSA (0x10) and size 3: 1024 bits, so the length must be
      // exactly 576. This equality is what lets import_rsa cut the data up without tests of its
      // own.
      return request.bits != 0 && length == plain_rsa_size(request.bits / 8) ? SAR_OK : SAR_INVALIDPARAMERR;
    case import_flag::kSm2:
      request.bits = blob::kSm2Bits;
      return size == import_flag::kSm2_256 && length == kPlainSm2Size ? SAR_OK : SAR_INVALIDPARAMERR;
    default: return SAR_INVALIDPARAMERR;
  }
}

std::uint32_t import_rsa(Container& container, const ImportRequest& request, Bytes plain) {
  Key key;
  if (const std::uint32_t made =
          skf_key_new(key, request.signing ? key_id::kRsaSigning : key_id::kRsaExchange, container.container)) {
    return made;
  }
  RSAPRIVATEKEYBLOB pair{};
  // Declared after `pair`, so it is destroyed first and wipes the private numbers while the
  // storage is still there, on the failure path too.
  const WipeOnExit wipe(pair);
  pair.BitLen = request.bits;  // the exponent stays zero: 65537
  rsa_from_plain(plain, request.bits / 8, pair);
  key.key_length = request.bits;
  key.flags |= family::kRsa | key_flag::kBothParts | (request.bits == 2048 ? key_size::kRsa2048 : key_size::kRsa1024);
  const std::uint32_t imported = skf_key_import(key, key_flag::kBothParts | key_flag::kContainerKey,
                                                Bytes(reinterpret_cast<const std::uint8_t*>(&pair), sizeof pair));
  if (imported == SAR_OK) container.key_kind |= key_kind::kRsa;
  return imported;
}

std::uint32_t import_sm2(Container& container, const ImportRequest& request, Bytes plain) {
  Key key;
  if (const std::uint32_t made =
          skf_key_new(key, request.signing ? key_id::kSm2Signing : key_id::kSm2Exchange, container.container)) {
    return made;
  }
  // The X, Y and D fields, each value in the right half of its field.
  SecretArray<3 * blob::kSm2Field> fields;
  // Value i moves from 32 * i to 64 * i + 32: Y (i = 1) goes from bytes 32-63 to bytes 96-127.
  // This is the reverse of the loop in hand_out_pair.
  for (std::size_t i = 0; i < 3; ++i) {
    std::ranges::copy(plain.subspan(i * blob::kSm2Value, blob::kSm2Value),
                      fields.span().subspan(i * blob::kSm2Field + blob::kSm2Value).begin());
  }
  key.key_length = blob::kSm2Value;
  key.flags |= key_size::kSm2;
  const std::uint32_t imported =
      skf_key_import(key, key_flag::kBothParts | key_flag::kContainerKey, Bytes(fields.span()));
  if (imported == SAR_OK) container.key_kind |= key_kind::kSm2;
  return imported;
}

// ---- V_Cipher -------------------------------------------------------------------------------------

std::uint32_t one_shot_cipher(const Device& device, const VCIPHERPARAM& param, BYTE* data, ULONG* data_length,
                              std::uint32_t room) {
  const bool decrypt = (param.uFlags & cipher_flag::kDecrypt) != 0;
  const bool padding = (param.uFlags & cipher_flag::kPadding) != 0;
  Key key;  // temporary: nothing is loaded on the token
  // An id can name something other than a cipher, a key pair for example, so key.cipher is tested
  // too: the steps below read the block size and the key limits of the method.
  if (skf_key_new(key, param.uAlgo, device.device) != SAR_OK || !key.cipher) return SAR_INVALIDPARAMERR;
  const std::uint32_t block = key.block_size();
  const std::uint32_t mode = key.mode();
  const std::uint32_t length = *data_length;
  // OFB takes any length; in the other modes a decryption must bring whole blocks, with or without
  // padding.
  if (decrypt && mode != key_flag::kOfb && length % block != 0) return SAR_INDATALENERR;

  // Widened before the multiplication: a cbKey of 0x20000010 times 8 wraps in 32 bits to 128 and
  // would pass the range test as a 128-bit key.
  const std::uint64_t key_bits = std::uint64_t{param.cbKey} * 8;
  // The range belongs to the algorithm, the sizeof test to the record: both have to hold before
  // the key is copied out of pbKey. MAC mode is refused, as this call returns text in place and
  // not a check value.
  if (key_bits < key.method->min_bits || key_bits > key.method->max_bits || param.cbKey > sizeof param.pbKey ||
      mode == key_flag::kMac) {
    return SAR_INVALIDPARAMERR;
  }
  if (key.method->family == family::kSm1) {
    // An SM1 key is its first 16 bytes followed by 16 zero bytes.
    std::copy_n(param.pbKey, 16, key.key.data());
    key.key_length = 32;
  } else {
    std::copy_n(param.pbKey, param.cbKey, key.key.data());
    key.key_length = param.cbKey;
  }

  KV_CIPHER_PARAM record{};
  // Copies cbIV bytes without a test, so each mode below limits cbIV before calling it.
  const auto take_iv = [&] {
    std::copy_n(param.pbIV, param.cbIV, record.iv);
    record.iv_length = param.cbIV;
  };
  switch (mode) {
    case key_flag::kCbc:
      // CBC chains whole blocks, so the IV must be exactly one block: 16 bytes for SM4, 8 for DES.
      if (param.cbIV != block) return SAR_INVALIDPARAMERR;
      take_iv();
      break;
    case key_flag::kCfb:
    case key_flag::kOfb: {
      // One byte of the flags is looked at, and skf_feed_bits_to_mode decides which widths exist;
      // one it does not know is refused. The IV may be shorter than pbIV's 32 bytes, and its
      // length goes along in the record.
      const auto feedback =
          skf_feed_bits_to_mode((param.uFlags >> cipher_flag::kFeedbackShift) & cipher_flag::kFeedbackMask);
      if (!feedback || param.cbIV > sizeof param.pbIV) return SAR_INVALIDPARAMERR;
      take_iv();
      record.feedback = *feedback;
      break;
    }
    default: break;  // ECB: no IV
  }

  // With padding an encryption grows to the next whole block (a block more when it is whole).
  std::uint64_t needed = length;
  if (padding) {
    // With 16-byte blocks an encryption of 20 bytes needs 32, and one of 32 needs 48. A decryption
    // rounds up to whole blocks: 32 stays 32, and 20 bytes in OFB count as 32. The sums are 64-bit
    // so that adding a block cannot wrap.
    needed =
        decrypt ? (std::uint64_t{length} + block - 1) / block * block : (std::uint64_t{length} + block) / block * block;
  }
  if (room < needed) return SAR_BUFFER_TOO_SMALL;
  // Left for encryptions: a decryption with a broken block has returned already. Without padding
  // nothing fills the last block, so 20 bytes are refused unless the mode is OFB.
  if (!padding && mode != key_flag::kOfb && length % block != 0) return SAR_INDATALENERR;
  if (padding) key.flags |= key_flag::kPadding;
  if (!decrypt) key.flags |= key_flag::kEncrypt;
  record.algorithm = key.method->family | key.flags;

  std::uint32_t written = length;
  // The key travels with the call, so no token key has to be loaded or freed. `data` is both input
  // and output; `written` goes in as the input length and comes out as the length of the result.
  const std::uint32_t result = skf_kvr_to_sar(
      device.fun->KV_KEY_CipherExt(device.device, key.key.data(), key.key_length, &record, data, &written, data));
  secure_wipe({reinterpret_cast<std::uint8_t*>(&record), sizeof record});
  if (result == SAR_OK) *data_length = written;
  return result;
}

}  // namespace

}  // namespace skf::api

using namespace skf;
using namespace skf::api;

// The first argument is read in two ways: as a device handle for a session key and for a pair
// handed out, as a container handle for a pair that stays on the token. phSessionKey likewise
// receives a handle or the plain numbers of a pair.
ULONG DEVAPI V_GenerateKey(HANDLE hContainer, ULONG uFlags, void* phSessionKey) {
  const ExportCall call{__func__, "\r\n\thContainer = %d\r\n\tuFlags = %#x\r\n\tphSessionKey = %p\r\n",
                        shown(hContainer), static_cast<unsigned>(uFlags), phSessionKey};
  const auto flags = static_cast<std::uint32_t>(uFlags);
  const std::uint32_t pair = flags & generate_flag::kPairMask;
  if (pair != generate_flag::kRsaPair && pair != generate_flag::kSm2Pair) {
    return generate_session_key(call, hContainer, flags, phSessionKey);
  }
  PairRequest request;
  request.rsa = pair == generate_flag::kRsaPair;
  request.signing = (flags & generate_flag::kSigning) != 0;
  request.bits = request.rsa ? (flags >> 16) & generate_flag::kRsaBitsMask : blob::kSm2Bits;
  // SM2 has a single size and needs no test. For RSA the bit count comes from the host: 0x04000100
  // gives 1024, while 0x100 alone gives 0 and is refused.
  if (request.rsa && !rsa_size_bits(request.bits)) return call.error(SAR_INVALIDPARAMERR);
  if ((flags & generate_flag::kWhereMask) == generate_flag::kHandOut) {
    return hand_out_pair(call, hContainer, request, phSessionKey);
  }
  return generate_in_container(call, hContainer, request);
}

// pData has no length argument. The host must give it room for ecc_cipher_blob_size of the key's
// length; a 16-byte session key needs a blob with 16 bytes of C2.
ULONG DEVAPI V_ECCExportSessionKeyByHandle(HANDLE hSessionKey, const ECCPUBLICKEYBLOB* pPubKey, ECCCIPHERBLOB* pData) {
  const ExportCall call{__func__, "\r\n\thSessionKey = %d\r\n\tpPubKey = %p\r\n\tpData = %p\r\n", shown(hSessionKey),
                        static_cast<const void*>(pPubKey), static_cast<void*>(pData)};
  if (!pPubKey || !pData) return call.error(SAR_INVALIDPARAMERR);
  const FoundCrypto<Key> found = skf_find_kind<Key>(call, hSessionKey);
  if (!found.object) return found.failure;
  const Key& session = *found.object;
  if (pPubKey->BitLen != blob::kSm2Bits) return call.error(SAR_NOTSUPPORTYETERR);
  if (const std::uint32_t refused = exportable(session)) return call.error(refused);
  return call.finish(guarded([&]() -> std::uint32_t {
    Key wrapping;
    if (const std::uint32_t made = skf_key_new(wrapping, key_id::kSm2Exchange, session.device)) return made;
    wrapping.flags |= family::kSm2;
    sm2_public_to_key(*pPubKey, wrapping);
    TokenCipher cipher;
    cipher.length = static_cast<std::uint32_t>(cipher.bytes.size());
    {
      // The braces end the hold right after the token call; the conversion into the host's blob is
      // work on host memory and needs no token.
      const DeviceHold hold(session.fun, session.device);
      if (const std::uint32_t failed = skf_key_pub_encrypt(wrapping, key_flag::kPublicPart, key_bytes(session),
                                                           cipher.bytes.data(), &cipher.length)) {
        return failed;
      }
    }
    // The caller's blob holds the key's own length of C2.
    return ecc_cipher_from_token(cipher.view(),
                                 {reinterpret_cast<std::uint8_t*>(pData), ecc_cipher_blob_size(session.key_length)});
  }));
}

ULONG DEVAPI V_RSAExportSessionKeyByHandle(HANDLE hSessionKey, const RSAPUBLICKEYBLOB* pPubKey, BYTE* pData,
                                           ULONG* pulDataLen) {
  // Tested before the log entry is made, because the usual entry prints *pulDataLen and cannot do
  // so through a null pointer. V_ECCPrvKeyDecrypt splits its entry for the same reason.
  if (!pulDataLen) {
    const ExportCall call{__func__,
                          "\r\n\thSessionKey = %d\r\n\tpPubKey = %d\r\n\tpData = %p\r\n\tpulDataLen = NULL\r\n",
                          shown(hSessionKey), shown_number(pPubKey), static_cast<void*>(pData)};
    return call.returned(SAR_INVALIDPARAMERR);
  }
  const ExportCall call{__func__,
                        "\r\n\thSessionKey = %d\r\n\tpPubKey = %d\r\n\tpData = %p\r\n\t*pulDataLen = %d\r\n",
                        shown(hSessionKey),
                        shown_number(pPubKey),
                        static_cast<void*>(pData),
                        static_cast<int>(*pulDataLen)};
  if (!pPubKey) return call.error(SAR_INVALIDPARAMERR);
  const FoundCrypto<Key> found = skf_find_kind<Key>(call, hSessionKey);
  if (!found.object) return found.failure;
  const Key& session = *found.object;
  if (const std::uint32_t refused = exportable(session)) return call.error(refused);
  if (!rsa_size_bits(pPubKey->BitLen)) return call.error(SAR_INVALIDPARAMERR);
  const std::uint32_t k = pPubKey->BitLen / 8;
  // A size query and a short buffer both report k, 128 or 256, and return without wrapping
  // anything. They come after the tests of the session, so a query on a key that cannot be
  // exported fails.
  if (!pData || *pulDataLen < k) {
    *pulDataLen = k;
    return pData ? call.error(SAR_BUFFER_TOO_SMALL) : call.finish(SAR_OK);
  }
  return call.finish(guarded([&]() -> std::uint32_t {
    Key wrapping;
    if (const std::uint32_t made = skf_key_new(wrapping, key_id::kRsaSigning, session.device)) return made;
    wrapping.flags |= family::kRsa;
    if (const std::uint32_t refused = rsa_public_to_key(*pPubKey, wrapping)) return refused;
    const DeviceHold hold(session.fun, session.device);
    Length length(pulDataLen);
    return skf_key_pub_encrypt(wrapping, key_flag::kPublicPart, key_bytes(session), pData, length.get());
  }));
}

ULONG DEVAPI V_ECCPrvKeyDecrypt(HCONTAINER hContainer, ULONG ulKeySpec, const ECCCIPHERBLOB* pCipherText, BYTE* pbData,
                                ULONG* pulDataLen) {
  if (!pulDataLen) {
    const ExportCall call{
        __func__,
        "\r\n\thContainer = %d\r\n\tulKeySpec = %d\r\n\tpCipherText = %p\r\n\tpbData = %p\r\n\tpulDataLen = NULL\r\n",
        shown(hContainer),
        static_cast<int>(ulKeySpec),
        static_cast<const void*>(pCipherText),
        static_cast<void*>(pbData)};
    return call.error(SAR_INVALIDPARAMERR);
  }
  const ExportCall call{
      __func__,
      "\r\n\thContainer = %d\r\n\tulKeySpec = %d\r\n\tpCipherText = %p\r\n\tpbData = %p\r\n\t*pulDataLen = %d\r\n",
      shown(hContainer),
      static_cast<int>(ulKeySpec),
      static_cast<const void*>(pCipherText),
      static_cast<void*>(pbData),
      static_cast<int>(*pulDataLen)};
  if (!pCipherText) return call.error(SAR_INVALIDPARAMERR);
  if (!g_layer.lists || !g_layer.lists->table<Container>().lookup(handle_number(hContainer))) {
    return call.error(SAR_INVALIDHANDLEERR);
  }
  const std::uint32_t cipher_length = pCipherText->CipherLen;
  // The token's ciphertext is staged in the working buffer: a longer C2 has no room there.
  if (cipher_length > blob::kMaxCipherLen) return call.error(SAR_MEMORYERR);
  // SM2 encrypts by XOR with a key stream, so C2 is as long as the plaintext and CipherLen is the
  // exact size of the result: 16 for a wrapped 16-byte key.
  if (!pbData || *pulDataLen < cipher_length) {
    *pulDataLen = cipher_length;
    return pbData ? call.error(SAR_BUFFER_TOO_SMALL) : call.finish(SAR_OK);
  }
  const bool signing = ulKeySpec == 2;
  return on_container(call, hContainer, [&](const Container& container) -> std::uint32_t {
    Key key;
    if (skf_key_new(key, ulKeySpec == 1 ? key_id::kSm2Exchange : key_id::kSm2Signing, container.container) != SAR_OK) {
      return SAR_KEYNOTFOUNTERR;
    }
    TokenCipher cipher;
    if (const std::uint32_t refused = ecc_cipher_to_token(*pCipherText, std::nullopt, cipher)) return refused;
    Length length(pulDataLen);
    return skf_key_pri_decrypt(key, key_flag::kContainerKey | (signing ? key_flag::kSigningPair : 0), cipher.view(),
                               pbData, length.get(), false);
  });
}

ULONG DEVAPI V_RSAPrvKeyDecrypt(HCONTAINER hContainer, const BYTE* pbCipherData, ULONG ulCipherDataLen, BYTE* pbData,
                                ULONG* pulDataLen) {
  const ExportCall call{__func__,
                        "\r\n\thContainer = %d\r\n\tpbCipherData = %p\r\n\tulCipherDataLen = %d\r\n\tpbData = "
                        "%p\r\n\tpulDataLen = NULL\r\n",
                        shown(hContainer),
                        static_cast<const void*>(pbCipherData),
                        static_cast<int>(ulCipherDataLen),
                        static_cast<void*>(pbData)};
  // A null pbData is no size query here: it is refused like the others. A host can learn the
  // length by passing a buffer with *pulDataLen too small, which rsa_private answers with k.
  if (!pulDataLen || !pbCipherData || !pbData) return call.error(SAR_INVALIDPARAMERR);
  return rsa_private(call, hContainer, key_id::kRsaExchange, Bytes(pbCipherData, ulCipherDataLen), pbData, pulDataLen,
                     true);
}

ULONG DEVAPI V_IntRSAPriKeyOperation(HCONTAINER hContainer, ULONG ulKeySpec, const BYTE* pbCipherData,
                                     ULONG ulCipherDataLen, BYTE* pbData, ULONG* pulDataLen) {
  const ExportCall call{__func__,
                        "\r\n\thContainer = %d\r\n\tulKeySpec = %d\r\n\tpbCipherData = %p\r\n\tulCipherDataLen = "
                        "%d\r\n\tpbData = %p\r\n\tpulDataLen = NULL\r\n",
                        shown(hContainer),
                        static_cast<int>(ulKeySpec),
                        static_cast<const void*>(pbCipherData),
                        static_cast<int>(ulCipherDataLen),
                        static_cast<void*>(pbData)};
  if (!pulDataLen || !pbCipherData || !pbData) return call.error(SAR_INVALIDPARAMERR);
  // A ulKeySpec of 2 takes the signing pair, any other value the exchange pair. `false` keeps the
  // formatting, so the host gets all k bytes of the block, where V_RSAPrvKeyDecrypt returns the
  // bare message.
  return rsa_private(call, hContainer, ulKeySpec == 2 ? key_id::kRsaSigning : key_id::kRsaExchange,
                     Bytes(pbCipherData, ulCipherDataLen), pbData, pulDataLen, false);
}

ULONG DEVAPI V_ImportKeyPair(HCONTAINER hContainer, ULONG ulFlags, const BYTE* pbKeyData, ULONG ulKeyData) {
  const ExportCall call{__func__,
                        "\r\n\thContainer = %d\r\n\tulFlags = 0x%x\r\n\t\r\n\tpbKeyData = %p\r\n\tulKeyData = %d\r\n",
                        shown(hContainer),
                        static_cast<unsigned>(ulFlags),
                        static_cast<const void*>(pbKeyData),
                        static_cast<int>(ulKeyData)};
  if (!pbKeyData) return call.error(SAR_INVALIDPARAMERR);
  // The flags and length are read once the container is selected.
  return on_container(call, hContainer, [&](Container& container) {
    ImportRequest request;
    if (const std::uint32_t refused =
            read_import_flags(static_cast<std::uint32_t>(ulFlags), static_cast<std::uint32_t>(ulKeyData), request)) {
      return refused;
    }
    const Bytes plain(pbKeyData, ulKeyData);
    return request.rsa ? import_rsa(container, request, plain) : import_sm2(container, request, plain);
  });
}

ULONG DEVAPI V_Cipher(DEVHANDLE hDev, const VCIPHERPARAM* pParam, BYTE* pbData, ULONG* pcbData, ULONG cbBuf) {
  // The arguments are tested together ahead of the log entry, since the full entry reads the
  // fields of pParam and *pcbData; the short one prints the pointers themselves.
  if (!hDev || !pParam || !pbData || !pcbData) {
    const ExportCall call{
        __func__,
        "\r\n\thDev = %d\r\n\tpParam = %p\r\n\t\r\n\tpbData = %p\r\n\tpcbData = %p\r\n\tcbBuf = %d\r\n",
        shown(hDev),
        static_cast<const void*>(pParam),
        static_cast<void*>(pbData),
        static_cast<void*>(pcbData),
        static_cast<int>(cbBuf)};
    return call.error(SAR_INVALIDPARAMERR);
  }
  const ExportCall call{__func__,
                        "\r\n\thDev = %d\r\n\tpParam->uAlgo = 0x%x\r\n\tpParam->uFlags = 0x%x\r\n\tpParam->cbIV = "
                        "%d\r\n\tpParam->pbIV = %p\r\n\tpParam->cbKey = %d\r\n\tpParam->pbKey = %p\r\n\tpbData = "
                        "%p\r\n\t*pcbData = %d\r\n\tcbBuf = %d\r\n",
                        shown(hDev),
                        static_cast<unsigned>(pParam->uAlgo),
                        static_cast<unsigned>(pParam->uFlags),
                        static_cast<int>(pParam->cbIV),
                        static_cast<const void*>(pParam->pbIV),
                        static_cast<int>(pParam->cbKey),
                        static_cast<const void*>(pParam->pbKey),
                        static_cast<void*>(pbData),
                        static_cast<int>(*pcbData),
                        static_cast<int>(cbBuf)};
  const bool decrypt = (pParam->uFlags & cipher_flag::kDecrypt) != 0;
  // Bounds the input before the device is used. *pcbData is the length in and, on success, the
  // length out, while cbBuf is the room at pbData: 3072 bytes encrypted with padding and 16-byte
  // blocks need a cbBuf of 3088.
  if (*pcbData > (decrypt ? kMaxDecryptInput : kMaxEncryptInput)) return call.error(SAR_INDATALENERR);
  return on_device(call, hDev, [&](const Device& device) {
    return one_shot_cipher(device, *pParam, pbData, pcbData, static_cast<std::uint32_t>(cbBuf));
  });
}
