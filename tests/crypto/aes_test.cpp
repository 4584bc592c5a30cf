/*
 * Checks KV_AES_Ecb and KV_AES_Cbc in both directions against published vectors, then pins down
 * their edges: lengths that are not a multiple of 16, in-place buffers, the IV update and refused
 * key lengths. Output buffers are prefilled with 0xEE wherever a test has to show that bytes were
 * left alone. The IV buffer is rewritten by each CBC call, so a test sets it back to kCbcIv before
 * it starts a new chain.
 */
#include "crypto/aes.hpp"

#include <gtest/gtest.h>

#include "hex.hpp"

namespace skf::test {
namespace {

const ByteVector kPlain = hex("00112233445566778899aabbccddeeff");

// SP 800-38A, F.2.1 and F.2.2: AES-128 in CBC.
const ByteVector kCbcKey = hex("2b7e151628aed2a6abf7158809cf4f3c");
const ByteVector kCbcIv = hex("000102030405060708090a0b0c0d0e0f");
const ByteVector kCbcPlain =
    hex("6bc1bee22e409f96e93d7e117393172a ae2d8a571e03ac9c9eb76fac45af8e51"
        "30c81c46a35ce411e5fbc1191a0a52ef f69f2445df4f9b17ad2b417be66c3710");
const ByteVector kCbcCipher =
    hex("7649abac8119b246cee98e9b12e9197d 5086cb9b507219ee95db113a917678b2"
        "73bed6b8e3c1743b7116e69e22229516 3ff1caa1681fac09120eca307586e1a7");

// Copies the half-open range [from, to), so slice(kCbcCipher, 48, 64) is the fourth block. Bounds
// are not checked: to must not exceed the size.
ByteVector slice(const ByteVector& bytes, std::size_t from, std::size_t to) {
  return {bytes.begin() + static_cast<std::ptrdiff_t>(from), bytes.begin() + static_cast<std::ptrdiff_t>(to)};
}

void ecb(const ByteVector& key, const std::uint8_t* in, std::uint8_t* out, std::uint64_t length, bool encrypt) {
  KV_AES_Ecb(in, out, length, key.data(), static_cast<std::uint32_t>(key.size()), encrypt ? 1 : 0);
}

// The IV is a mutable reference because the call writes the next chaining value into it; it must
// hold 16 bytes.
void cbc(const std::uint8_t* in, std::uint8_t* out, std::uint64_t length, ByteVector& iv, bool encrypt) {
  KV_AES_Cbc(in, out, length, kCbcKey.data(), 16, iv.data(), encrypt ? 1 : 0);
}

TEST(Aes, Fips197ExamplesBothDirections) {
  struct Case {
    const char* key;
    const char* cipher;
  };
  const Case cases[] = {
      {"000102030405060708090a0b0c0d0e0f", "69c4e0d86a7b0430d8cdb78070b4c55a"},
      {"000102030405060708090a0b0c0d0e0f1011121314151617", "dda97ca4864cdfe06eaf70a0ec0d7191"},
      {"000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f", "8ea2b7ca516745bfeafc49904b496089"},
  };
  for (const Case& c : cases) {
    const ByteVector key = hex(c.key), cipher = hex(c.cipher);
    ByteVector out(16);
    ecb(key, kPlain.data(), out.data(), 16, true);
    EXPECT_EQ(out, cipher) << key.size() << "-byte key";
    ecb(key, cipher.data(), out.data(), 16, false);
    EXPECT_EQ(out, kPlain) << key.size() << "-byte key";
  }
}

TEST(Aes, EcbTouchesOnlyWholeBlocks) {
  const ByteVector key = hex("000102030405060708090a0b0c0d0e0f");
  // 20 bytes are one whole block and a 4-byte tail; the tail is neither encrypted nor copied to
  // the output.
  ByteVector in = kPlain;
  in.insert(in.end(), {1, 2, 3, 4});
  ByteVector out(20, 0xEE);
  ecb(key, in.data(), out.data(), 20, true);
  EXPECT_EQ(slice(out, 0, 16), hex("69c4e0d86a7b0430d8cdb78070b4c55a"));
  EXPECT_EQ(slice(out, 16, 20), ByteVector(4, 0xEE));
  // 15 bytes hold no whole block, so even the first output byte must stay 0xEE.
  ByteVector short_out(16, 0xEE);
  ecb(key, in.data(), short_out.data(), 15, true);
  EXPECT_EQ(short_out, ByteVector(16, 0xEE));
}

TEST(Aes, CbcPublishedExampleInPlaceAndTheIvCarriesTheChain) {
  ByteVector iv = kCbcIv, out(64);
  cbc(kCbcPlain.data(), out.data(), 64, iv, true);
  EXPECT_EQ(out, kCbcCipher);
  EXPECT_EQ(iv, slice(kCbcCipher, 48, 64));

  // 32 bytes leave the second ciphertext block in the IV, and a second call continues the chain.
  iv = kCbcIv;
  ByteVector buffer = kCbcPlain;
  cbc(buffer.data(), buffer.data(), 32, iv, true);
  EXPECT_EQ(iv, slice(kCbcCipher, 16, 32));
  cbc(buffer.data() + 32, buffer.data() + 32, 32, iv, true);
  EXPECT_EQ(buffer, kCbcCipher);

  // Decryption in place, in two calls as well.
  iv = kCbcIv;
  // In place, the plaintext overwrites the ciphertext block that the next block still needs for
  // its XOR, so that block has to be saved first. Splitting after 16 bytes makes the second call
  // depend on the IV buffer for it.
  cbc(buffer.data(), buffer.data(), 16, iv, false);
  cbc(buffer.data() + 16, buffer.data() + 16, 48, iv, false);
  EXPECT_EQ(buffer, kCbcPlain);
  // The buffer holds plaintext by now, so the last ciphertext block is taken from the constant.
  EXPECT_EQ(iv, slice(kCbcCipher, 48, 64));
}

TEST(Aes, CbcLastPartialBlock) {
  // Encrypting 8 bytes writes a whole block: the bytes XOR the IV, completed by the IV's other 8
  // bytes. The expected block is OpenSSL's AES-128-CBC of 6bc1bee22e409f96 followed by 8 zeros.
  const ByteVector cipher = hex("6f8bb83be51c9a7de442745e517d4377");
  // The first input byte gives 6b XOR 00 = 6b, while the ninth, past the data, is the IV's own 08.
  // The 24-byte output shows any write beyond the one block.
  ByteVector iv = kCbcIv, out(24, 0xEE);
  cbc(kCbcPlain.data(), out.data(), 8, iv, true);
  EXPECT_EQ(slice(out, 0, 16), cipher);
  EXPECT_EQ(slice(out, 16, 24), ByteVector(8, 0xEE));
  EXPECT_EQ(iv, cipher);

  // Decrypting 8 bytes reads the whole block and writes only those 8 bytes.
  iv = kCbcIv;
  ByteVector plain(16, 0xEE);
  cbc(cipher.data(), plain.data(), 8, iv, false);
  EXPECT_EQ(slice(plain, 0, 8), slice(kCbcPlain, 0, 8));
  EXPECT_EQ(slice(plain, 8, 16), ByteVector(8, 0xEE));
}

TEST(Aes, KeyLengthsOtherThan16_24_32WriteNothing) {
  // 40 bytes, so that the longest length tried below still lies inside the key buffer.
  const ByteVector key(40, 0x5A);
  for (const std::uint32_t length : {0u, 8u, 15u, 17u, 20u, 33u, 40u}) {
    // All four calls share these buffers, so a write by any one of them shows in the checks at the
    // end.
    ByteVector out(32, 0xEE), iv(16, 0x77);
    KV_AES_Ecb(kCbcPlain.data(), out.data(), 32, key.data(), length, 1);
    KV_AES_Ecb(kCbcPlain.data(), out.data(), 32, key.data(), length, 0);
    KV_AES_Cbc(kCbcPlain.data(), out.data(), 32, key.data(), length, iv.data(), 1);
    KV_AES_Cbc(kCbcPlain.data(), out.data(), 32, key.data(), length, iv.data(), 0);
    EXPECT_EQ(out, ByteVector(32, 0xEE)) << "key length " << length;
    EXPECT_EQ(iv, ByteVector(16, 0x77)) << "key length " << length;
  }
}

}  // namespace
}  // namespace skf::test
