// Word loads and stores of the block ciphers and the digest, in a fixed byte order whatever the
// host's, and the loop over the whole blocks of a buffer.
#pragma once

#include <cstddef>
#include <cstdint>

namespace skf::crypto {

constexpr std::uint32_t load_be32(const std::uint8_t* p) {
  return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | std::uint32_t{p[3]};
}

constexpr void store_be32(std::uint8_t* p, std::uint32_t word) {
  p[0] = static_cast<std::uint8_t>(word >> 24);
  p[1] = static_cast<std::uint8_t>(word >> 16);
  p[2] = static_cast<std::uint8_t>(word >> 8);
  p[3] = static_cast<std::uint8_t>(word);
}

constexpr std::uint32_t load_le32(const std::uint8_t* p) {
  return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 | std::uint32_t{p[3]} << 24;
}

constexpr void store_le32(std::uint8_t* p, std::uint32_t word) {
  p[0] = static_cast<std::uint8_t>(word);
  p[1] = static_cast<std::uint8_t>(word >> 8);
  p[2] = static_cast<std::uint8_t>(word >> 16);
  p[3] = static_cast<std::uint8_t>(word >> 24);
}

// XORs `n` bytes of `mask` into `bytes`.
constexpr void xor_into(std::uint8_t* bytes, const std::uint8_t* mask, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) bytes[i] ^= mask[i];
}

// Calls transform(in, out) for each whole N-byte block of `length` bytes, in order; a trailing
// partial block is left alone.
template <std::size_t N, typename Transform>
void for_each_block(const std::uint8_t* input, std::uint8_t* output, std::uint64_t length, Transform&& transform) {
  for (std::uint64_t offset = 0; length - offset >= N; offset += N) transform(input + offset, output + offset);
}

}  // namespace skf::crypto
