#include "sim/crypto.hpp"

#include "sim/owned.hpp"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <memory>
#include <stdexcept>

namespace sim::crypto {

namespace {

template <std::size_t N>
std::array<std::uint8_t, N> digest(const EVP_MD* md, View data) {
  std::array<std::uint8_t, N> out{};
  const DigestContext context(EVP_MD_CTX_new());
  unsigned int length = 0;
  if (!context || EVP_DigestInit_ex(context.get(), md, nullptr) != 1 ||
      EVP_DigestUpdate(context.get(), data.data(), data.size()) != 1 ||
      EVP_DigestFinal_ex(context.get(), out.data(), &length) != 1 || length != N) {
    throw std::runtime_error("sim: digest failed");
  }
  return out;
}

}  // namespace

std::size_t block_size(Cipher cipher) { return cipher == Cipher::Des ? 8 : 16; }

Bytes ecb(Cipher cipher, View key, View data, bool encrypt) {
  // Single DES is three-key DES with one key three times, which libcrypto's default provider has.
  std::array<std::uint8_t, 24> des_key{};
  const EVP_CIPHER* algorithm = nullptr;
  const std::uint8_t* key_bytes = key.data();
  switch (cipher) {
    case Cipher::Des:
      for (std::size_t i = 0; i < 24; ++i) des_key[i] = key[i % 8];
      algorithm = EVP_des_ede3_ecb();
      key_bytes = des_key.data();
      break;
    case Cipher::Aes128: algorithm = EVP_aes_128_ecb(); break;
    case Cipher::Sm4: algorithm = EVP_sm4_ecb(); break;
  }
  if (key.size() < (cipher == Cipher::Des ? 8U : 16U) || data.size() % block_size(cipher) != 0) {
    throw std::invalid_argument("sim: bad ECB key or length");
  }
  Bytes out(data.size() + block_size(cipher));
  const CipherContext context(EVP_CIPHER_CTX_new());
  int written = 0;
  int tail = 0;
  if (!context || EVP_CipherInit_ex(context.get(), algorithm, nullptr, key_bytes, nullptr, encrypt ? 1 : 0) != 1 ||
      EVP_CIPHER_CTX_set_padding(context.get(), 0) != 1 ||
      EVP_CipherUpdate(context.get(), out.data(), &written, data.data(), static_cast<int>(data.size())) != 1 ||
      EVP_CipherFinal_ex(context.get(), out.data() + written, &tail) != 1) {
    throw std::runtime_error("sim: cipher failed");
  }
  out.resize(static_cast<std::size_t>(written) + static_cast<std::size_t>(tail));
  return out;
}

std::array<std::uint8_t, 32> sm3(View data) { return digest<32>(EVP_sm3(), data); }
std::array<std::uint8_t, 16> md5(View data) { return digest<16>(EVP_md5(), data); }

Bytes random_bytes(std::size_t count) {
  Bytes out(count);
  if (count > 0 && RAND_bytes(out.data(), static_cast<int>(count)) != 1) throw std::runtime_error("sim: no random");
  return out;
}

}  // namespace sim::crypto
