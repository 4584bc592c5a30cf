#include "crypto/aes.hpp"

#include <openssl/aes.h>
#include <openssl/modes.h>

#include <algorithm>
#include <cstddef>

#include "base/secret.hpp"
#include "crypto/words.hpp"

namespace skf::crypto {
namespace {

constexpr std::size_t kBlock = 16;
constexpr std::uint64_t kCbcPiece = 0x40000000;  // what one call of the CBC mode is given at most

constexpr bool valid_key_length(std::uint32_t bytes) { return bytes == 16 || bytes == 24 || bytes == 32; }

// Builds the schedule for the direction; false when libcrypto refuses the key.
bool schedule(const std::uint8_t* key, std::uint32_t key_length, bool encrypt, AES_KEY& out) {
  if (!valid_key_length(key_length)) return false;
  const int bits = static_cast<int>(8 * key_length);
  return (encrypt ? AES_set_encrypt_key(key, bits, &out) : AES_set_decrypt_key(key, bits, &out)) == 0;
}

// The block functions in the shape the CBC mode calls them.
void encrypt_block(const unsigned char in[16], unsigned char out[16], const void* key) {
  AES_encrypt(in, out, static_cast<const AES_KEY*>(key));
}
void decrypt_block(const unsigned char in[16], unsigned char out[16], const void* key) {
  AES_decrypt(in, out, static_cast<const AES_KEY*>(key));
}

}  // namespace
}  // namespace skf::crypto

void KV_AES_Ecb(const std::uint8_t* input, std::uint8_t* output, std::uint64_t length, const std::uint8_t* key,
                std::uint32_t key_length, std::int32_t encrypt) {
  using namespace skf::crypto;
  if (length < kBlock) return;
  AES_KEY ks;
  const skf::WipeOnExit wipe(ks);
  if (!schedule(key, key_length, encrypt != 0, ks)) return;
  for_each_block<kBlock>(input, output, length, [&](const std::uint8_t* in, std::uint8_t* out) {
    if (encrypt != 0) {
      AES_encrypt(in, out, &ks);
    } else {
      AES_decrypt(in, out, &ks);
    }
  });
}

void KV_AES_Cbc(const std::uint8_t* input, std::uint8_t* output, std::uint64_t length, const std::uint8_t* key,
                std::uint32_t key_length, std::uint8_t iv[16], std::uint32_t encrypt) {
  using namespace skf::crypto;
  AES_KEY ks;
  const skf::WipeOnExit wipe(ks);
  if (!schedule(key, key_length, encrypt != 0, ks)) return;
  // libcrypto carries the chaining value from piece to piece in the IV buffer.
  for (std::uint64_t offset = 0; offset < length;) {
    const auto piece = static_cast<std::size_t>(std::min(length - offset, kCbcPiece));
    if (encrypt != 0) {
      CRYPTO_cbc128_encrypt(input + offset, output + offset, piece, &ks, iv, encrypt_block);
    } else {
      CRYPTO_cbc128_decrypt(input + offset, output + offset, piece, &ks, iv, decrypt_block);
    }
    offset += piece;
  }
}
