/*
 * Encrypts and decrypts whole 16-byte blocks with SM4 in ECB or CBC, using lookup tables built at
 * compile time. Key setup expands the key into 32 round keys and reverses them for decryption, so
 * one block routine serves both directions. The context carries round keys, chaining value and
 * flags from key setup to the crypt call. Key setup clears the whole context, so mode and IV have
 * to be set after it, the order the one-shot CBC function follows on its own local context.
 */
#include "crypto/sm4.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cstddef>
#include <cstring>

#include "base/secret.hpp"
#include "crypto/words.hpp"

namespace skf::crypto {
namespace {

using std::rotl;
using std::rotr;

constexpr std::size_t kBlock = 16;

// At run time only the key expansion reads this table, through tau; the block rounds use
// kRoundTables, which are derived from it at compile time.
constexpr std::array<std::uint8_t, 256> kSbox = {
    0xD6, 0x90, 0xE9, 0xFE, 0xCC, 0xE1, 0x3D, 0xB7, 0x16, 0xB6, 0x14, 0xC2, 0x28, 0xFB, 0x2C, 0x05,  //
    0x2B, 0x67, 0x9A, 0x76, 0x2A, 0xBE, 0x04, 0xC3, 0xAA, 0x44, 0x13, 0x26, 0x49, 0x86, 0x06, 0x99,  //
    0x9C, 0x42, 0x50, 0xF4, 0x91, 0xEF, 0x98, 0x7A, 0x33, 0x54, 0x0B, 0x43, 0xED, 0xCF, 0xAC, 0x62,  //
    0xE4, 0xB3, 0x1C, 0xA9, 0xC9, 0x08, 0xE8, 0x95, 0x80, 0xDF, 0x94, 0xFA, 0x75, 0x8F, 0x3F, 0xA6,  //
    0x47, 0x07, 0xA7, 0xFC, 0xF3, 0x73, 0x17, 0xBA, 0x83, 0x59, 0x3C, 0x19, 0xE6, 0x85, 0x4F, 0xA8,  //
    0x68, 0x6B, 0x81, 0xB2, 0x71, 0x64, 0xDA, 0x8B, 0xF8, 0xEB, 0x0F, 0x4B, 0x70, 0x56, 0x9D, 0x35,  //
    0x1E, 0x24, 0x0E, 0x5E, 0x63, 0x58, 0xD1, 0xA2, 0x25, 0x22, 0x7C, 0x3B, 0x01, 0x21, 0x78, 0x87,  //
    0xD4, 0x00, 0x46, 0x57, 0x9F, 0xD3, 0x27, 0x52, 0x4C, 0x36, 0x02, 0xE7, 0xA0, 0xC4, 0xC8, 0x9E,  //
    0xEA, 0xBF, 0x8A, 0xD2, 0x40, 0xC7, 0x38, 0xB5, 0xA3, 0xF7, 0xF2, 0xCE, 0xF9, 0x61, 0x15, 0xA1,  //
    0xE0, 0xAE, 0x5D, 0xA4, 0x9B, 0x34, 0x1A, 0x55, 0xAD, 0x93, 0x32, 0x30, 0xF5, 0x8C, 0xB1, 0xE3,  //
    0x1D, 0xF6, 0xE2, 0x2E, 0x82, 0x66, 0xCA, 0x60, 0xC0, 0x29, 0x23, 0xAB, 0x0D, 0x53, 0x4E, 0x6F,  //
    0xD5, 0xDB, 0x37, 0x45, 0xDE, 0xFD, 0x8E, 0x2F, 0x03, 0xFF, 0x6A, 0x72, 0x6D, 0x6C, 0x5B, 0x51,  //
    0x8D, 0x1B, 0xAF, 0x92, 0xBB, 0xDD, 0xBC, 0x7F, 0x11, 0xD9, 0x5C, 0x41, 0x1F, 0x10, 0x5A, 0xD8,  //
    0x0A, 0xC1, 0x31, 0x88, 0xA5, 0xCD, 0x7B, 0xBD, 0x2D, 0x74, 0xD0, 0x12, 0xB8, 0xE5, 0xB4, 0xB0,  //
    0x89, 0x69, 0x97, 0x4A, 0x0C, 0x96, 0x77, 0x7E, 0x65, 0xB9, 0xF1, 0x09, 0xC5, 0x6E, 0xC6, 0x84,  //
    0x18, 0xF0, 0x7D, 0xEC, 0x3A, 0xDC, 0x4D, 0x20, 0x79, 0xEE, 0x5F, 0x3E, 0xD7, 0xCB, 0x39, 0x48,
};

constexpr std::array<std::uint32_t, 4> kFamilyKey = {0xA3B1BAC6, 0x56AA3350, 0x677D9197, 0xB27022DC};  // FK

// CK: byte j of word i is (4i + j) * 7 mod 256.
constexpr std::array<std::uint32_t, 32> kFixedKey = [] {
  std::array<std::uint32_t, 32> ck{};
  for (std::uint32_t i = 0; i < 32; ++i) {
    // Each step shifts the earlier bytes up, so j = 0 ends in the top byte: word 1 has the bytes
    // 28, 35, 42, 49 and is 0x1C232A31.
    for (std::uint32_t j = 0; j < 4; ++j) ck[i] = ck[i] << 8 | ((4 * i + j) * 7 % 256);
  }
  return ck;
}();

constexpr std::uint32_t tau(std::uint32_t x) {
  return std::uint32_t{kSbox[x >> 24]} << 24 | std::uint32_t{kSbox[(x >> 16) & 0xFF]} << 16 |
         std::uint32_t{kSbox[(x >> 8) & 0xFF]} << 8 | std::uint32_t{kSbox[x & 0xFF]};
}
constexpr std::uint32_t linear(std::uint32_t b) { return b ^ rotl(b, 2) ^ rotl(b, 10) ^ rotl(b, 18) ^ rotl(b, 24); }
// The key schedule has its own linear step with other rotations, so expand_key cannot use
// kRoundTables.
constexpr std::uint32_t key_linear(std::uint32_t b) { return b ^ rotl(b, 13) ^ rotl(b, 23); }

// The round transform L(tau(x)) as four lookups: L is linear and commutes with rotation, so table k
// holds L applied to the S-box output placed in byte k, which is table 0 rotated right by 8k.
constexpr std::array<std::array<std::uint32_t, 256>, 4> kRoundTables = [] {
  std::array<std::array<std::uint32_t, 256>, 4> t{};
  for (std::size_t i = 0; i < 256; ++i) {
    const std::uint32_t word = linear(std::uint32_t{kSbox[i]} << 24);
    // For k = 1 the substituted byte moves from bits 24-31 to bits 16-23, matching the byte that
    // round_transform looks up in table 1.
    for (std::size_t k = 0; k < 4; ++k) t[k][i] = rotr(word, static_cast<int>(8 * k));
  }
  return t;
}();

[[gnu::always_inline]] constexpr std::uint32_t round_transform(std::uint32_t x) {
  return kRoundTables[0][x >> 24] ^ kRoundTables[1][(x >> 16) & 0xFF] ^ kRoundTables[2][(x >> 8) & 0xFF] ^
         kRoundTables[3][x & 0xFF];
}
// Checks at compile time that the table form agrees with the direct one, on a word whose four
// bytes differ.
static_assert(round_transform(0x0123ABCD) == linear(tau(0x0123ABCD)));

// The 32 rounds on one block; `in` and `out` may be the same.
void crypt_block(const std::uint32_t* rk, const std::uint8_t* in, std::uint8_t* out) {
  std::uint32_t x0 = load_be32(in), x1 = load_be32(in + 4), x2 = load_be32(in + 8), x3 = load_be32(in + 12);
  // Each round replaces the oldest of the four words in place, so no registers are shifted; after
  // four rounds x0 is the oldest again and the pattern repeats.
  for (std::size_t i = 0; i < 32; i += 4) {
    x0 ^= round_transform(x1 ^ x2 ^ x3 ^ rk[i]);
    x1 ^= round_transform(x2 ^ x3 ^ x0 ^ rk[i + 1]);
    x2 ^= round_transform(x3 ^ x0 ^ x1 ^ rk[i + 2]);
    x3 ^= round_transform(x0 ^ x1 ^ x2 ^ rk[i + 3]);
  }
  // The words go out in reverse order, newest first. Because of this swap the same rounds, run
  // with the round keys reversed, undo an encryption.
  store_be32(out, x3);
  store_be32(out + 4, x2);
  store_be32(out + 8, x1);
  store_be32(out + 12, x0);
}

void expand_key(const std::uint8_t* key, std::uint32_t* rk) {
  std::array<std::uint32_t, 4> k;
  for (std::size_t i = 0; i < 4; ++i) k[i] = load_be32(key + 4 * i) ^ kFamilyKey[i];
  for (std::size_t i = 0; i < 32; ++i) {
    // k is a ring of the last four key words: round 5 updates k[1] from k[2], k[3] and k[0], and
    // the new value is both round key 5 and an input to the next three rounds.
    rk[i] = k[i % 4] ^= key_linear(tau(k[(i + 1) % 4] ^ k[(i + 2) % 4] ^ k[(i + 3) % 4] ^ kFixedKey[i]));
  }
  // k now equals the last four round keys, from which the schedule can be run backwards to the
  // key.
  secure_wipe({reinterpret_cast<std::uint8_t*>(k.data()), sizeof k});
}

}  // namespace
}  // namespace skf::crypto

std::int32_t KV_SM4_SetKey(KV_SM4_CTX* context, const std::uint8_t* key, std::uint32_t key_length,
                           std::uint32_t direction) {
  if (key_length != 16) return 0;
  *context = {};
  skf::crypto::expand_key(key, context->round_keys);
  if (direction == 1) std::reverse(std::begin(context->round_keys), std::end(context->round_keys));
  context->tag = KV_SM4_TAG;
  // Only the CBC branches read this flag; in ECB the order of the round keys alone decides the
  // direction.
  if (direction == 0) context->flags |= KV_SM4_ENCRYPT;
  return 1;
}

std::int32_t KV_SM4_Crypt(KV_SM4_CTX* context, const std::uint8_t* input, std::uint8_t* output, std::uint32_t length) {
  using skf::crypto::crypt_block, skf::crypto::kBlock, skf::crypto::xor_into;
  // A zeroed context fails the tag check. With a key set, length 0 passes, writes nothing and
  // returns 1.
  if (length % kBlock != 0 || context->tag != KV_SM4_TAG) return 0;
  const std::uint32_t* rk = context->round_keys;
  std::uint8_t* chain = context->iv;
  const bool cbc = (context->flags & KV_SM4_MODE_MASK) == KV_SM4_MODE_CBC;
  const bool encrypt = (context->flags & KV_SM4_ENCRYPT) != 0;

  for (std::size_t offset = 0; offset < length; offset += kBlock) {
    const std::uint8_t* in = input + offset;
    std::uint8_t* out = output + offset;
    if (!cbc) {
      crypt_block(rk, in, out);
    } else if (encrypt) {
      std::array<std::uint8_t, kBlock> block;
      std::memcpy(block.data(), in, kBlock);
      xor_into(block.data(), chain, kBlock);
      // The ciphertext is written straight into the chaining value, which the XOR above has
      // already consumed, so it is in place for the next block.
      crypt_block(rk, block.data(), chain);
      std::memcpy(out, chain, kBlock);
    } else {
      std::array<std::uint8_t, kBlock> cipher;  // read before the output may overwrite it
      std::memcpy(cipher.data(), in, kBlock);
      crypt_block(rk, in, out);
      // The XOR needs the previous ciphertext block, so the chaining value is replaced only
      // afterwards, from the saved copy, since an in-place call has overwritten the input by then.
      xor_into(out, chain, kBlock);
      std::memcpy(chain, cipher.data(), kBlock);
    }
  }
  return 1;
}

std::int32_t KV_SM4_Ecb(const std::uint8_t* key, std::uint32_t key_length, const std::uint8_t* input,
                        std::uint8_t* output, std::uint32_t length, std::uint32_t direction) {
  KV_SM4_CTX context{};
  const skf::WipeOnExit wipe(context);
  if (KV_SM4_SetKey(&context, key, key_length, direction) == 0) return 0;
  return KV_SM4_Crypt(&context, input, output, length);
}

std::int32_t KV_SM4_Cbc(const std::uint8_t* key, std::uint32_t key_length, const std::uint8_t* iv,
                        std::uint32_t iv_length, const std::uint8_t* input, std::uint8_t* output, std::uint32_t length,
                        std::uint32_t direction) {
  KV_SM4_CTX context{};
  const skf::WipeOnExit wipe(context);
  if (KV_SM4_SetKey(&context, key, key_length, direction) == 0) return 0;
  // Key setup leaves the mode bits at 0, which means ECB, so CBC is selected here.
  context.flags = (context.flags & ~KV_SM4_MODE_MASK) | KV_SM4_MODE_CBC;
  // Bounds the copy into the 16-byte field. With an 8-byte IV, bytes 8 to 15 keep the zeros from
  // key setup; with length 0 the IV pointer is not read.
  if (iv_length > sizeof context.iv) return 0;
  if (iv_length > 0) std::memcpy(context.iv, iv, iv_length);  // a shorter IV is followed by zeros
  return KV_SM4_Crypt(&context, input, output, length);
}
