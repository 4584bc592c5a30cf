// The SM3 digest of GB/T 32905: 32 bytes of a buffer in one call.
#pragma once

#include <cstdint>

// The working state of one digest; it lives on the caller's stack.
struct KV_SM3_CTX {
  std::uint32_t count_low;   // message bytes so far, low word
  std::uint32_t count_high;  // and high word
  std::uint32_t state[8];    // chaining value
  std::uint8_t buffer[64];   // the tail of the message not yet compressed
};
static_assert(sizeof(KV_SM3_CTX) == 104);

// A length of 0 or less digests the empty message without reading `data`.
void KV_SM3_Digest(const std::uint8_t* data, std::int32_t length, std::uint8_t digest[32]);

// The compression function: folds one 64-byte block into the chaining value.
void KV_SM3_Compress(KV_SM3_CTX* context, const std::uint8_t block[64]);

// Pads the buffered tail with the message length taken from the byte count, and writes the digest.
void KV_SM3_Final(KV_SM3_CTX* context, std::uint8_t digest[32]);
