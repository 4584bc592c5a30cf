// The ciphers and the digest against OpenSSL's EVP, and the PKCS#1 formatting against OpenSSL's own,
// on seeded random input. Native build only: the Windows build reaches OpenSSL through a fixed list
// of functions, and these are not among them.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/provider.h>
#include <openssl/rsa.h>

#include <algorithm>
#include <memory>
#include <random>

#include "crypto/aes.hpp"
#include "crypto/des.hpp"
#include "crypto/pkcs1.hpp"
#include "crypto/sm3.hpp"
#include "crypto/sm4.hpp"
#include "hex.hpp"

namespace skf::test {
namespace {

// Holds what the comparisons share: the loaded providers, a seeded source of random bytes and evp,
// which computes the reference answer. Each test feeds the same input to a KV_ or skf_ function
// and to OpenSSL.
class OpenSslCompare : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Single DES lives in OpenSSL's legacy provider.
    legacy_ = OSSL_PROVIDER_load(nullptr, "legacy");
    // Loading a provider explicitly stops OpenSSL from loading the default one by itself, so
    // without this line the AES, SM3 and SM4 lookups could fail.
    default_ = OSSL_PROVIDER_load(nullptr, "default");
  }
  static void TearDownTestSuite() {
    // Either load may have returned null, for example where the legacy module is not installed.
    if (legacy_) OSSL_PROVIDER_unload(legacy_);
    if (default_) OSSL_PROVIDER_unload(default_);
  }

  ByteVector random_bytes(std::size_t n) {
    ByteVector bytes(n);
    for (auto& byte : bytes) byte = static_cast<std::uint8_t>(random_());
    return bytes;
  }

  // One whole-block EVP run without padding.
  static ByteVector evp(const EVP_CIPHER* cipher, const ByteVector& key, const ByteVector& iv, const ByteVector& in,
                        bool encrypt) {
    const std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(),
                                                                              EVP_CIPHER_CTX_free);
    // The 32 spare bytes keep the buffer non-empty for empty input; the resize below trims it to
    // what was really written.
    ByteVector out(in.size() + 32);
    int written = 0, final_written = 0;
    // The chain stops at the first failing step, a null context included. With padding off,
    // encryption adds no extra block, and the final step fails if the input was not whole blocks.
    const bool ok = ctx &&
                    EVP_CipherInit_ex(ctx.get(), cipher, nullptr, key.data(), iv.empty() ? nullptr : iv.data(),
                                      encrypt ? 1 : 0) == 1 &&
                    EVP_CIPHER_CTX_set_padding(ctx.get(), 0) == 1 &&
                    EVP_CipherUpdate(ctx.get(), out.data(), &written, in.data(), static_cast<int>(in.size())) == 1 &&
                    EVP_CipherFinal_ex(ctx.get(), out.data() + written, &final_written) == 1;
    // EXPECT rather than ASSERT, because ASSERT cannot be used in a function that returns a value.
    // After a failure the caller still gets a vector, possibly a short one.
    EXPECT_TRUE(ok) << EVP_CIPHER_get0_name(cipher);
    out.resize(static_cast<std::size_t>(written + final_written));
    return out;
  }

  // The fixture is built anew for each test, so every test starts from this seed and draws the
  // same input whichever other tests run.
  std::mt19937 random_{20240601};
  // Static, since the suite-level setup and teardown run without a fixture object.
  static inline OSSL_PROVIDER* legacy_ = nullptr;
  static inline OSSL_PROVIDER* default_ = nullptr;
};

TEST_F(OpenSslCompare, Sm3) {
  std::vector<std::size_t> lengths;
  // 0 to 260 covers each remainder modulo SM3's 64-byte block at least four times, including 55
  // and 56, where the length field stops fitting into the last block.
  for (std::size_t n = 0; n <= 260; ++n) lengths.push_back(n);
  lengths.insert(lengths.end(), {1000, 4096, 16384 + 17, 100000});
  for (const std::size_t n : lengths) {
    const ByteVector message = random_bytes(n);
    ByteVector expected(32), ours(32);
    unsigned int size = 0;
    ASSERT_EQ(EVP_Digest(message.data(), n, expected.data(), &size, EVP_sm3(), nullptr), 1);
    KV_SM3_Digest(message.data(), static_cast<std::int32_t>(n), ours.data());
    EXPECT_EQ(ours, expected) << "length " << n;
  }
}

TEST_F(OpenSslCompare, Sm4EcbAndCbc) {
  for (int round = 0; round < 200; ++round) {
    const ByteVector key = random_bytes(16), iv = random_bytes(16);
    // 0 to 32 blocks, that is 0 to 512 bytes, so empty input is covered too.
    const ByteVector data = random_bytes(16 * (random_() % 33));
    const auto length = static_cast<std::uint32_t>(data.size());
    // Random data also serves as ciphertext: without padding, any whole number of blocks can be
    // decrypted.
    for (const bool encrypt : {true, false}) {
      // The SM4 functions take 0 for encryption and 1 for decryption, the reverse of the AES and
      // DES flags.
      const std::uint32_t direction = encrypt ? 0 : 1;
      ByteVector ours(data.size());
      ASSERT_EQ(KV_SM4_Ecb(key.data(), 16, data.data(), ours.data(), length, direction), 1);
      EXPECT_EQ(ours, evp(EVP_sm4_ecb(), key, {}, data, encrypt));
      ASSERT_EQ(KV_SM4_Cbc(key.data(), 16, iv.data(), 16, data.data(), ours.data(), length, direction), 1);
      EXPECT_EQ(ours, evp(EVP_sm4_cbc(), key, iv, data, encrypt));
    }
  }
}

TEST_F(OpenSslCompare, DesAndTripleDes) {
  // Skips the whole test, triple DES included; otherwise each single-DES reference run would fail.
  if (!legacy_) GTEST_SKIP() << "OpenSSL's legacy provider, which holds single DES, is not available";
  for (int round = 0; round < 200; ++round) {
    const ByteVector key = random_bytes(24), iv = random_bytes(8);
    const ByteVector data = random_bytes(8 * (random_() % 33));
    // One 24-byte key serves all the variants: its first 8 bytes for single DES, its first 16 for
    // two-key triple DES, where the third key repeats the first.
    const ByteVector key8(key.begin(), key.begin() + 8), key16(key.begin(), key.begin() + 16);
    for (const bool encrypt : {true, false}) {
      const int flag = encrypt ? 1 : 0;
      ByteVector ours(data.size());
      KV_DES_EcbCrypt(data.data(), ours.data(), data.size(), key.data(), static_cast<std::uint32_t>(flag));
      EXPECT_EQ(ours, evp(EVP_des_ecb(), key8, {}, data, encrypt));
      KV_DES_CbcCrypt(data.data(), ours.data(), data.size(), key.data(), iv.data(), flag);
      EXPECT_EQ(ours, evp(EVP_des_cbc(), key8, iv, data, encrypt));
      KV_DES3_EcbCrypt(data.data(), ours.data(), data.size(), key.data(), 24, flag);
      EXPECT_EQ(ours, evp(EVP_des_ede3_ecb(), key, {}, data, encrypt));
      KV_DES3_EcbCrypt(data.data(), ours.data(), data.size(), key.data(), 16, flag);
      EXPECT_EQ(ours, evp(EVP_des_ede_ecb(), key16, {}, data, encrypt));
    }
  }
}

TEST_F(OpenSslCompare, AesEcbAndCbcForEveryKeySize) {
  struct Size {
    std::uint32_t bytes;
    const EVP_CIPHER* ecb;
    const EVP_CIPHER* cbc;
  };
  const Size sizes[] = {{16, EVP_aes_128_ecb(), EVP_aes_128_cbc()},
                        {24, EVP_aes_192_ecb(), EVP_aes_192_cbc()},
                        {32, EVP_aes_256_ecb(), EVP_aes_256_cbc()}};
  for (int round = 0; round < 100; ++round) {
    for (const Size& size : sizes) {
      const ByteVector key = random_bytes(size.bytes), iv = random_bytes(16);
      // At least one block, unlike the tests above, because the IV check below steps back 16 bytes
      // from the end of the data.
      const ByteVector data = random_bytes(16 * (1 + random_() % 32));
      for (const bool encrypt : {true, false}) {
        const int flag = encrypt ? 1 : 0;
        ByteVector ours(data.size());
        KV_AES_Ecb(data.data(), ours.data(), data.size(), key.data(), size.bytes, flag);
        EXPECT_EQ(ours, evp(size.ecb, key, {}, data, encrypt));
        // KV_AES_Cbc overwrites its IV buffer, so it gets a copy and evp still sees the original
        // IV.
        ByteVector chain = iv;
        KV_AES_Cbc(data.data(), ours.data(), data.size(), key.data(), size.bytes, chain.data(),
                   static_cast<std::uint32_t>(flag));
        EXPECT_EQ(ours, evp(size.cbc, key, iv, data, encrypt));
        // The IV buffer ends as the last ciphertext block, whichever the direction.
        const ByteVector& cipher = encrypt ? ours : data;
        EXPECT_EQ(chain, ByteVector(cipher.end() - 16, cipher.end()));
      }
    }
  }
}

TEST_F(OpenSslCompare, Pkcs1BlocksBothWays) {
  // Type 1 is deterministic and must equal OpenSSL's; type-2 blocks must pass OpenSSL's check, and
  // OpenSSL's type-2 blocks must pass ours.
  for (const int k : {128, 256}) {
    for (int round = 0; round < 100; ++round) {
      // Gives 0 to k - 11, the longest data that leaves room for 8 padding bytes and 3 fixed ones:
      // up to 117 for k = 128 and 245 for k = 256.
      const int length = static_cast<int>(random_() % static_cast<unsigned>(k - 10));
      const ByteVector data = random_bytes(static_cast<std::size_t>(length));
      const auto modulus = static_cast<std::uint32_t>(k);
      // Empty data is passed as a null pointer, which the padding functions must accept when the
      // length is 0.
      const std::uint8_t* from = data.empty() ? nullptr : data.data();

      ByteVector ours(modulus), theirs(modulus);
      // Success is 0 here but 1 for OpenSSL's padding functions.
      ASSERT_EQ(skf_pkcs1_pad_type1(ours.data(), modulus, from, length), 0);
      ASSERT_EQ(RSA_padding_add_PKCS1_type_1(theirs.data(), k, data.data(), length), 1);
      EXPECT_EQ(ours, theirs) << "type 1, " << length << " of " << k;

      // Type-2 padding is random, so two blocks cannot be compared directly; each side has to
      // recover the data from the other's block instead.
      ASSERT_EQ(skf_pkcs1_pad_type2(ours.data(), modulus, from, length), 0);
      ByteVector recovered(modulus);
      EXPECT_EQ(RSA_padding_check_PKCS1_type_2(recovered.data(), k, ours.data(), k, k), length);
      EXPECT_TRUE(std::equal(data.begin(), data.end(), recovered.begin())) << "type 2, " << length << " of " << k;

      ASSERT_EQ(RSA_padding_add_PKCS1_type_2(theirs.data(), k, data.data(), length), 1);
      // Cleared so that the data recovered by OpenSSL's check above cannot satisfy the comparison
      // below.
      recovered.assign(modulus, 0);
      EXPECT_EQ(skf_pkcs1_unpad_type2(recovered.data(), k, theirs.data(), modulus), length);
      EXPECT_TRUE(std::equal(data.begin(), data.end(), recovered.begin())) << "unpad, " << length << " of " << k;
    }
  }
}

}  // namespace
}  // namespace skf::test
