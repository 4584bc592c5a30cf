// The token's cryptography, all of it libcrypto's (EVP), internal to sim/.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <vector>

namespace sim::crypto {

using Bytes = std::vector<std::uint8_t>;
using View = std::span<const std::uint8_t>;

enum class Cipher { Des, Aes128, Sm4 };

std::size_t block_size(Cipher cipher);
// ECB over whole blocks (the length must be a multiple of the block). DES takes key bytes 0-7,
// AES and SM4 bytes 0-15; the key must hold at least that many.
Bytes ecb(Cipher cipher, View key, View data, bool encrypt);

std::array<std::uint8_t, 32> sm3(View data);
std::array<std::uint8_t, 16> md5(View data);
Bytes random_bytes(std::size_t count);

}  // namespace sim::crypto
