#include "crypto/des.hpp"

#include <gtest/gtest.h>

#include <utility>

#include "hex.hpp"

namespace skf::test {
namespace {

struct Vector {
  const char* key;
  const char* plain;
  const char* cipher;
};

void des_ecb(const ByteVector& key, const ByteVector& in, ByteVector& out, bool encrypt) {
  KV_DES_EcbCrypt(in.data(), out.data(), in.size(), key.data(), encrypt ? 1 : 0);
}

void des3_ecb(const ByteVector& key, const ByteVector& in, ByteVector& out, bool encrypt) {
  KV_DES3_EcbCrypt(in.data(), out.data(), in.size(), key.data(), static_cast<std::uint32_t>(key.size()),
                   encrypt ? 1 : 0);
}

TEST(Des, KnownAnswersBothDirections) {
  const Vector vectors[] = {
      {"133457799bbcdff1", "0123456789abcdef", "85e813540f0ab405"},  // the worked example of FIPS 46
      {"0101010101010101", "8000000000000000", "95f8a5e5dd31d900"},  // variable-plaintext known answer
      {"8001010101010101", "0000000000000000", "95a8d72813daa94d"},  // variable-key known answer
  };
  for (const Vector& v : vectors) {
    const ByteVector key = hex(v.key), plain = hex(v.plain), cipher = hex(v.cipher);
    ByteVector out(8);
    des_ecb(key, plain, out, true);
    EXPECT_EQ(out, cipher) << v.key;
    des_ecb(key, cipher, out, false);
    EXPECT_EQ(out, plain) << v.key;
  }
}

TEST(Des, CbcKnownAnswerInPlaceAndWithAFixedIv) {
  // FIPS 81, appendix C: "Now is the time for all ".
  const ByteVector key = hex("0123456789abcdef"), iv = hex("1234567890abcdef");
  const ByteVector plain = hex("4e6f772069732074 68652074696d6520 666f7220616c6c20");
  const ByteVector cipher = hex("e5c7cdde872bf27c 43e934008c389c0f 683788499a7c05f6");
  ByteVector out(24);
  KV_DES_CbcCrypt(plain.data(), out.data(), 24, key.data(), iv.data(), 1);
  EXPECT_EQ(out, cipher);
  // In place: each ciphertext block must be read before its plaintext overwrites it. A second call
  // with the same IV starts the chain again.
  ByteVector buffer = cipher;
  KV_DES_CbcCrypt(buffer.data(), buffer.data(), 24, key.data(), iv.data(), 0);
  EXPECT_EQ(buffer, plain);
  KV_DES_CbcCrypt(buffer.data(), buffer.data(), 24, key.data(), iv.data(), 1);
  EXPECT_EQ(buffer, cipher);
}

TEST(Des3, KnownAnswersForThreeAndTwoKeys) {
  const Vector vectors[] = {
      // SP 800-67, the three-key example: "The qufck brown fox jump".
      {"0123456789abcdef 23456789abcdef01 456789abcdef0123", "54686520717566636b2062726f776e20666f78206a756d70",
       "a826fd8ce53b855fcce21c8112256fe668d5c05dd9b6b900"},
      // The two-key form of the same keys (K3 = K1); the ciphertext is OpenSSL's.
      {"0123456789abcdef 23456789abcdef01", "54686520717566636b2062726f776e20666f78206a756d70",
       "c44862f70cf2fbdc9077d0909fa91b884cabd61fc58e0cbb"},
      // One 8-byte key is single DES.
      {"133457799bbcdff1", "0123456789abcdef", "85e813540f0ab405"},
  };
  for (const Vector& v : vectors) {
    const ByteVector key = hex(v.key), plain = hex(v.plain), cipher = hex(v.cipher);
    ByteVector out(plain.size());
    des3_ecb(key, plain, out, true);
    EXPECT_EQ(out, cipher) << v.key;
    des3_ecb(key, cipher, out, false);
    EXPECT_EQ(out, plain) << v.key;
  }
}

TEST(Des3, BlockStepOnTheHalvesOfABlock) {
  // The SP 800-67 example's first block, as two little-endian halves.
  ByteVector key = hex("0123456789abcdef 23456789abcdef01 456789abcdef0123");
  DES_key_schedule ks[3];
  for (int i = 0; i < 3; ++i) DES_set_key_unchecked(reinterpret_cast<DES_cblock*>(key.data() + 8 * i), &ks[i]);
  std::uint32_t block[2] = {0x20656854, 0x63667571};  // "The qufc"
  KV_DES3_Block(block, &ks[0], &ks[1], &ks[2], 1);
  EXPECT_EQ(block[0], 0x8CFD26A8u);
  EXPECT_EQ(block[1], 0x5F853BE5u);
  KV_DES3_Block(block, &ks[0], &ks[1], &ks[2], 0);
  EXPECT_EQ(block[0], 0x20656854u);
  EXPECT_EQ(block[1], 0x63667571u);
}

TEST(Des, OnlyWholeBlocksAreTouched) {
  const ByteVector key = hex("0123456789abcdef 23456789abcdef01");  // single DES takes the first 8 bytes
  using Mode = void (*)(const std::uint8_t* in, std::uint8_t* out, std::uint64_t length, const std::uint8_t* key);
  const std::pair<const char*, Mode> modes[] = {
      {"DES-ECB", [](const std::uint8_t* in, std::uint8_t* out, std::uint64_t n,
                     const std::uint8_t* k) { KV_DES_EcbCrypt(in, out, n, k, 1); }},
      {"DES-CBC", [](const std::uint8_t* in, std::uint8_t* out, std::uint64_t n,
                     const std::uint8_t* k) { KV_DES_CbcCrypt(in, out, n, k, k + 8, 0); }},
      {"TDEA-ECB", [](const std::uint8_t* in, std::uint8_t* out, std::uint64_t n,
                      const std::uint8_t* k) { KV_DES3_EcbCrypt(in, out, n, k, 16, 1); }},
  };
  const ByteVector input = hex("00112233445566778899aabbccddeeff 01020304");
  for (const auto& [name, run] : modes) {
    // 20 bytes: the two whole blocks as a 16-byte call gives them, the last 4 output bytes unchanged.
    ByteVector whole(16), out(20, 0xEE);
    run(input.data(), whole.data(), 16, key.data());
    run(input.data(), out.data(), 20, key.data());
    EXPECT_EQ(ByteVector(out.begin(), out.begin() + 16), whole) << name;
    EXPECT_EQ(ByteVector(out.begin() + 16, out.end()), ByteVector(4, 0xEE)) << name;
    // 7 bytes: nothing at all.
    ByteVector short_out(8, 0xEE);
    run(input.data(), short_out.data(), 7, key.data());
    EXPECT_EQ(short_out, ByteVector(8, 0xEE)) << name;
  }
}

TEST(Des3, KeyLengthsOtherThan8_16_24WriteNothing) {
  for (const std::uint32_t length : {0u, 7u, 12u, 23u, 32u}) {
    const ByteVector key(32, 0x5A);
    ByteVector out(16, 0xEE);
    KV_DES3_EcbCrypt(ByteVector(16, 0x11).data(), out.data(), 16, key.data(), length, 1);
    EXPECT_EQ(out, ByteVector(16, 0xEE)) << "key length " << length;
  }
}

}  // namespace
}  // namespace skf::test
