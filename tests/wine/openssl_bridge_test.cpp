// The OpenSSL bridge under Wine: every function the library imports from libcrypto-3-x64.dll,
// once each, against published answers, through the Windows calling convention.
#include <openssl/aes.h>
#include <openssl/des.h>
#include <openssl/md5.h>
#include <openssl/modes.h>

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <string_view>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;

Bytes from_hex(std::string_view hex) {
  Bytes bytes;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    const auto nibble = [](char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; };
    bytes.push_back(static_cast<unsigned char>(nibble(hex[i]) << 4 | nibble(hex[i + 1])));
  }
  return bytes;
}

TEST(OpenSslBridge, AesBlockFips197) {
  // FIPS 197, appendix C.1.
  const Bytes key = from_hex("000102030405060708090a0b0c0d0e0f");
  const Bytes plain = from_hex("00112233445566778899aabbccddeeff");
  const Bytes cipher = from_hex("69c4e0d86a7b0430d8cdb78070b4c55a");
  AES_KEY encrypt_key{}, decrypt_key{};
  ASSERT_EQ(AES_set_encrypt_key(key.data(), 128, &encrypt_key), 0);
  ASSERT_EQ(AES_set_decrypt_key(key.data(), 128, &decrypt_key), 0);
  EXPECT_NE(AES_set_encrypt_key(key.data(), 100, &encrypt_key), 0) << "a bad key length is refused";
  ASSERT_EQ(AES_set_encrypt_key(key.data(), 128, &encrypt_key), 0);
  Bytes out(16);
  AES_encrypt(plain.data(), out.data(), &encrypt_key);
  EXPECT_EQ(out, cipher);
  AES_decrypt(cipher.data(), out.data(), &decrypt_key);
  EXPECT_EQ(out, plain);
}

// DES works on two words loaded little-endian from the block, as OpenSSL's ECB function does.
std::array<DES_LONG, 2> des_words(const Bytes& block) {
  std::array<DES_LONG, 2> words{};
  for (std::size_t i = 0; i < 8; ++i) words[i / 4] |= DES_LONG{block[i]} << (8 * (i % 4));
  return words;
}

DES_key_schedule des_schedule(std::string_view hex) {
  const Bytes key = from_hex(hex);
  DES_cblock block;
  std::copy(key.begin(), key.end(), block);
  DES_key_schedule schedule{};
  DES_set_key_unchecked(&block, &schedule);
  return schedule;
}

TEST(OpenSslBridge, DesAndTripleDesBlocks) {
  // The classic single-DES example: key 133457799BBCDFF1, block 0123456789ABCDEF.
  DES_key_schedule single = des_schedule("133457799bbcdff1");
  auto data = des_words(from_hex("0123456789abcdef"));
  DES_encrypt1(data.data(), &single, DES_ENCRYPT);
  EXPECT_EQ(data, des_words(from_hex("85e813540f0ab405")));
  DES_encrypt1(data.data(), &single, DES_DECRYPT);
  EXPECT_EQ(data, des_words(from_hex("0123456789abcdef")));

  // NIST SP 800-67, appendix B: the first block of "The qufck brown fox jump".
  DES_key_schedule k1 = des_schedule("0123456789abcdef");
  DES_key_schedule k2 = des_schedule("23456789abcdef01");
  DES_key_schedule k3 = des_schedule("456789abcdef0123");
  data = des_words(from_hex("5468652071756663"));
  DES_encrypt3(data.data(), &k1, &k2, &k3);
  EXPECT_EQ(data, des_words(from_hex("a826fd8ce53b855f")));
  DES_decrypt3(data.data(), &k1, &k2, &k3);
  EXPECT_EQ(data, des_words(from_hex("5468652071756663")));
}

TEST(OpenSslBridge, Md5) {
  // RFC 1321, appendix A.5.
  const std::string_view abc = "abc";
  Bytes digest(MD5_DIGEST_LENGTH);
  EXPECT_EQ(MD5(reinterpret_cast<const unsigned char*>(abc.data()), abc.size(), digest.data()), digest.data());
  EXPECT_EQ(digest, from_hex("900150983cd24fb0d6963f7d28e17f72"));
}

// A block function of this program: the bridge must call it back, through the Windows ABI.
int block_calls = 0;
void counted_encrypt(const unsigned char in[16], unsigned char out[16], const void* key) {
  ++block_calls;
  AES_encrypt(in, out, static_cast<const AES_KEY*>(key));
}

TEST(OpenSslBridge, CbcCallsTheCallersBlockFunction) {
  // NIST SP 800-38A, F.2.1 and F.2.2: CBC-AES128, the first two blocks.
  const Bytes key = from_hex("2b7e151628aed2a6abf7158809cf4f3c");
  const Bytes iv = from_hex("000102030405060708090a0b0c0d0e0f");
  const Bytes plain = from_hex("6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51");
  const Bytes cipher = from_hex("7649abac8119b246cee98e9b12e9197d5086cb9b507219ee95db113a917678b2");
  AES_KEY encrypt_key{}, decrypt_key{};
  ASSERT_EQ(AES_set_encrypt_key(key.data(), 128, &encrypt_key), 0);
  ASSERT_EQ(AES_set_decrypt_key(key.data(), 128, &decrypt_key), 0);

  Bytes out(plain.size());
  std::array<unsigned char, 16> chain{};
  std::copy(iv.begin(), iv.end(), chain.begin());
  block_calls = 0;
  CRYPTO_cbc128_encrypt(plain.data(), out.data(), plain.size(), &encrypt_key, chain.data(), counted_encrypt);
  EXPECT_EQ(out, cipher);
  EXPECT_EQ(block_calls, 2);
  EXPECT_TRUE(std::equal(chain.begin(), chain.end(), cipher.end() - 16)) << "the chain value is the last block";

  // The library's own use: the imported block function passed as the callback.
  std::copy(iv.begin(), iv.end(), chain.begin());
  CRYPTO_cbc128_decrypt(cipher.data(), out.data(), cipher.size(), &decrypt_key, chain.data(),
                        reinterpret_cast<block128_f>(AES_decrypt));
  EXPECT_EQ(out, plain);
}

}  // namespace
