#include "crypto/des.hpp"

#include <array>
#include <cstddef>
#include <cstring>

#include "base/secret.hpp"
#include "crypto/words.hpp"

namespace skf::crypto {
namespace {

constexpr std::size_t kBlock = 8;

// No parity or weak-key check: the token's keys are used as they are.
void schedule(const std::uint8_t* key, DES_key_schedule& out) {
  DES_cblock copy;  // libcrypto's key type is not const-qualified
  const WipeOnExit wipe(copy);
  std::memcpy(copy, key, sizeof copy);
  DES_set_key_unchecked(&copy, &out);
}

// Where K1, K2 and K3 start in a triple-DES key: K1 K2 K3, K1 K2 K1, or K1 K1 K1.
constexpr std::array<std::size_t, 3> key_offsets(std::uint32_t key_length) {
  if (key_length == 24) return {0, 8, 16};
  if (key_length == 16) return {0, 8, 0};
  return {0, 0, 0};
}

// The block as libcrypto's rounds take it: two halves, little-endian, which gives standard DES.
using Halves = std::array<DES_LONG, 2>;

Halves load(const std::uint8_t* bytes) { return {load_le32(bytes), load_le32(bytes + 4)}; }

// Calls transform(halves) on each whole block. The block is read before the output is written, so
// input and output may be the same buffer.
template <typename Transform>
void for_each_halves(const std::uint8_t* input, std::uint8_t* output, std::uint64_t length, Transform&& transform) {
  for_each_block<kBlock>(input, output, length, [&](const std::uint8_t* in, std::uint8_t* out) {
    Halves block = load(in);
    transform(block);
    store_le32(out, block[0]);
    store_le32(out + 4, block[1]);
  });
}

}  // namespace
}  // namespace skf::crypto

using skf::crypto::Halves;

void KV_DES_EcbCrypt(const std::uint8_t* input, std::uint8_t* output, std::uint64_t length, const std::uint8_t key[8],
                     std::uint32_t encrypt) {
  if (length < skf::crypto::kBlock) return;
  DES_key_schedule ks;
  const skf::WipeOnExit wipe(ks);
  skf::crypto::schedule(key, ks);
  const int direction = encrypt != 0 ? DES_ENCRYPT : DES_DECRYPT;
  skf::crypto::for_each_halves(input, output, length,
                               [&](Halves& block) { DES_encrypt1(block.data(), &ks, direction); });
}

void KV_DES_CbcCrypt(const std::uint8_t* input, std::uint8_t* output, std::uint64_t length, const std::uint8_t key[8],
                     const std::uint8_t iv[8], std::int32_t encrypt) {
  if (length < skf::crypto::kBlock) return;
  DES_key_schedule ks;
  const skf::WipeOnExit wipe(ks);
  skf::crypto::schedule(key, ks);
  Halves chain = skf::crypto::load(iv);
  skf::crypto::for_each_halves(input, output, length, [&](Halves& block) {
    if (encrypt != 0) {
      block[0] ^= chain[0];
      block[1] ^= chain[1];
      DES_encrypt1(block.data(), &ks, DES_ENCRYPT);
      chain = block;
    } else {
      const Halves cipher = block;
      DES_encrypt1(block.data(), &ks, DES_DECRYPT);
      block[0] ^= chain[0];
      block[1] ^= chain[1];
      chain = cipher;
    }
  });
}

// libcrypto's triple-DES step is this transform: the initial permutation once, the three passes of
// 16 rounds, the final permutation once.
void KV_DES3_Block(std::uint32_t block[2], DES_key_schedule* schedule1, DES_key_schedule* schedule2,
                   DES_key_schedule* schedule3, std::int32_t encrypt) {
  if (encrypt != 0) {
    DES_encrypt3(block, schedule1, schedule2, schedule3);
  } else {
    DES_decrypt3(block, schedule1, schedule2, schedule3);
  }
}

void KV_DES3_EcbCrypt(const std::uint8_t* input, std::uint8_t* output, std::uint64_t length, const std::uint8_t* key,
                      std::uint32_t key_length, std::int32_t encrypt) {
  if (length < skf::crypto::kBlock) return;
  if (key_length != 8 && key_length != 16 && key_length != 24) return;
  std::array<DES_key_schedule, 3> ks;
  const skf::WipeOnExit wipe(ks);
  const auto offsets = skf::crypto::key_offsets(key_length);
  for (std::size_t i = 0; i < 3; ++i) skf::crypto::schedule(key + offsets[i], ks[i]);
  skf::crypto::for_each_halves(input, output, length,
                               [&](Halves& block) { KV_DES3_Block(block.data(), &ks[0], &ks[1], &ks[2], encrypt); });
}
