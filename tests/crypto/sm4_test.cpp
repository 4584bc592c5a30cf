#include "crypto/sm4.hpp"

#include <gtest/gtest.h>

#include <cstring>

#include "hex.hpp"

namespace skf::test {
namespace {

// GB/T 32907, appendix A: the key equals the plaintext block.
const ByteVector kKey = hex("0123456789abcdeffedcba9876543210");
const ByteVector kCipher = hex("681edf34d206965e86b3e94f536e4246");
constexpr std::uint32_t kEncrypt = 0;
constexpr std::uint32_t kDecrypt = 1;

// A published CBC example with the same key.
const ByteVector kCbcIv = hex("000102030405060708090a0b0c0d0e0f");
const ByteVector kCbcPlain = hex("aaaaaaaabbbbbbbbccccccccddddddddeeeeeeeeffffffffaaaaaaaabbbbbbbb");
const ByteVector kCbcCipher = hex("78ebb11cc40b0a48312aaeb2040244cb4cb7016951909226979b0d15dc6a8f6d");

std::int32_t ecb(const ByteVector& key, const ByteVector& in, ByteVector& out, std::uint32_t direction) {
  return KV_SM4_Ecb(key.data(), static_cast<std::uint32_t>(key.size()), in.data(), out.data(),
                    static_cast<std::uint32_t>(in.size()), direction);
}

std::int32_t cbc(const ByteVector& iv, const ByteVector& in, ByteVector& out, std::uint32_t direction) {
  return KV_SM4_Cbc(kKey.data(), 16, iv.data(), static_cast<std::uint32_t>(iv.size()), in.data(), out.data(),
                    static_cast<std::uint32_t>(in.size()), direction);
}

TEST(Sm4, StandardExampleBothDirections) {
  ByteVector out(16);
  ASSERT_EQ(ecb(kKey, kKey, out, kEncrypt), 1);
  EXPECT_EQ(out, kCipher);
  ASSERT_EQ(ecb(kKey, kCipher, out, kDecrypt), 1);
  EXPECT_EQ(out, kKey);
}

TEST(Sm4, StandardMillionFoldEncryption) {
  // GB/T 32907, appendix A, example 2: the block encrypted 1,000,000 times under the same key.
#ifndef NDEBUG
  GTEST_SKIP() << "a million dependent blocks take seconds without optimisation; run in optimised builds";
#endif
  KV_SM4_CTX context{};
  ASSERT_EQ(KV_SM4_SetKey(&context, kKey.data(), 16, kEncrypt), 1);
  ByteVector block = kKey;
  for (int i = 0; i < 1'000'000; ++i) KV_SM4_Crypt(&context, block.data(), block.data(), 16);
  EXPECT_EQ(block, hex("595298c7c6fd271f0402f804c33d3f66"));
}

TEST(Sm4, RefusalsWriteNothing) {
  const ByteVector untouched(32, 0xEE);
  ByteVector out = untouched;
  // Keys of 15 and 32 bytes, for ECB and for CBC.
  EXPECT_EQ(ecb(ByteVector(15, 1), ByteVector(16, 2), out, kEncrypt), 0);
  EXPECT_EQ(ecb(ByteVector(32, 1), ByteVector(16, 2), out, kEncrypt), 0);
  EXPECT_EQ(KV_SM4_Cbc(kKey.data(), 15, kCbcIv.data(), 16, kCbcPlain.data(), out.data(), 32, kEncrypt), 0);
  // A length that is not a multiple of 16.
  EXPECT_EQ(ecb(kKey, ByteVector(17, 2), out, kEncrypt), 0);
  EXPECT_EQ(cbc(kCbcIv, ByteVector(17, 2), out, kDecrypt), 0);
  // An IV longer than a block.
  EXPECT_EQ(cbc(ByteVector(17, 3), ByteVector(16, 2), out, kEncrypt), 0);
  EXPECT_EQ(out, untouched);

  // Length 0 succeeds and writes nothing.
  EXPECT_EQ(ecb(kKey, {}, out, kEncrypt), 1);
  EXPECT_EQ(cbc(kCbcIv, {}, out, kEncrypt), 1);
  EXPECT_EQ(out, untouched);
}

TEST(Sm4, ContextRulesOfSetKeyAndCrypt) {
  KV_SM4_CTX context{};
  ByteVector out(16, 0xEE);
  // No tag: no key was set.
  EXPECT_EQ(KV_SM4_Crypt(&context, kKey.data(), out.data(), 16), 0);
  EXPECT_EQ(out, ByteVector(16, 0xEE));

  // A refused key leaves the context as it was.
  ASSERT_EQ(KV_SM4_SetKey(&context, kKey.data(), 16, kEncrypt), 1);
  const KV_SM4_CTX before = context;
  EXPECT_EQ(KV_SM4_SetKey(&context, kKey.data(), 24, kDecrypt), 0);
  EXPECT_EQ(std::memcmp(&before, &context, sizeof context), 0);

  EXPECT_EQ(context.tag, KV_SM4_TAG);
  EXPECT_EQ(context.flags, KV_SM4_ENCRYPT);  // ECB mode, encryption
  ASSERT_EQ(KV_SM4_Crypt(&context, kKey.data(), out.data(), 16), 1);
  EXPECT_EQ(out, kCipher);

  ASSERT_EQ(KV_SM4_SetKey(&context, kKey.data(), 16, kDecrypt), 1);
  EXPECT_EQ(context.flags, 0u);
  ASSERT_EQ(KV_SM4_Crypt(&context, kCipher.data(), out.data(), 16), 1);
  EXPECT_EQ(out, kKey);
}

TEST(Sm4, CbcPublishedExampleAndInPlace) {
  // Every call starts from the caller's IV: the chaining value of one call is never carried over.
  ByteVector out(32);
  ASSERT_EQ(cbc(kCbcIv, kCbcPlain, out, kEncrypt), 1);
  EXPECT_EQ(out, kCbcCipher);
  ASSERT_EQ(cbc(kCbcIv, kCbcCipher, out, kDecrypt), 1);
  EXPECT_EQ(out, kCbcPlain);

  // In place, both directions: the decryption must read each ciphertext block before overwriting it.
  ByteVector buffer = kCbcPlain;
  ASSERT_EQ(KV_SM4_Cbc(kKey.data(), 16, kCbcIv.data(), 16, buffer.data(), buffer.data(), 32, kEncrypt), 1);
  EXPECT_EQ(buffer, kCbcCipher);
  ASSERT_EQ(KV_SM4_Cbc(kKey.data(), 16, kCbcIv.data(), 16, buffer.data(), buffer.data(), 32, kDecrypt), 1);
  EXPECT_EQ(buffer, kCbcPlain);
}

TEST(Sm4, CbcShortIvIsFollowedByZeros) {
  // The expected value is OpenSSL's SM4-CBC with the IV 0001020304050607 0000000000000000.
  ByteVector out(32);
  ASSERT_EQ(cbc(hex("0001020304050607"), kCbcPlain, out, kEncrypt), 1);
  EXPECT_EQ(out, hex("47f0b3700e25eadffd007e857af464c5235a1be66f537fed8f611556f140e3e2"));
}

}  // namespace
}  // namespace skf::test
