// PKCS#1 v1.5 block formatting of RFC 8017 around the token's raw RSA: type 1 (EMSA-PKCS1-v1_5) for
// signatures, type 2 (EME-PKCS1-v1_5) for encryption, and the check and removal of a type-2 block.
// An encoded block has the modulus length k: 0x00, the type, at least 8 padding bytes, 0x00, data.
#pragma once

#include <cstdint>

// Pads `data` into the k-byte `block` with 0xFF bytes. 0, or -1 when the data is longer than
// k - 11 bytes (nothing written).
std::int32_t skf_pkcs1_pad_type1(std::uint8_t* block, std::uint32_t k, const std::uint8_t* data,
                                 std::int32_t data_length);

// Pads with nonzero bytes from the system's generator. 0, or -1 when the data is longer than k - 11
// bytes (nothing written) or the generator fails (the block is cleared).
std::int32_t skf_pkcs1_pad_type2(std::uint8_t* block, std::uint32_t k, const std::uint8_t* data,
                                 std::int32_t data_length);

// Copies the data of a type-2 block to `output` and returns its length (0 when the separator is the
// last byte); -1 for a malformed block or data longer than `capacity`. `output` may be `block`.
std::int32_t skf_pkcs1_unpad_type2(std::uint8_t* output, std::int32_t capacity, const std::uint8_t* block,
                                   std::uint32_t block_length);
