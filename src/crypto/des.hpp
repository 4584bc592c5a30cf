// DES (FIPS 46-3) in ECB and CBC, and triple DES (TDEA, encrypt-decrypt-encrypt) in ECB, over the
// whole 8-byte blocks of a buffer: a trailing partial block is neither read nor written. Input and
// output may be the same buffer. The key schedule and the block rounds are libcrypto's.
#pragma once

#include <openssl/des.h>

#include <cstdint>
#include <type_traits>

static_assert(std::is_same_v<DES_LONG, std::uint32_t>);

// `encrypt` non-zero encrypts, 0 decrypts.
void KV_DES_EcbCrypt(const std::uint8_t* input, std::uint8_t* output, std::uint64_t length, const std::uint8_t key[8],
                     std::uint32_t encrypt);

// The IV is not updated: two calls with the same IV chain independently.
void KV_DES_CbcCrypt(const std::uint8_t* input, std::uint8_t* output, std::uint64_t length, const std::uint8_t key[8],
                     const std::uint8_t iv[8], std::int32_t encrypt);

// One TDEA block, given as the two little-endian halves of its 8 bytes, transformed in place:
// E(k1) D(k2) E(k3) to encrypt, D(k3) E(k2) D(k1) to decrypt.
void KV_DES3_Block(std::uint32_t block[2], DES_key_schedule* schedule1, DES_key_schedule* schedule2,
                   DES_key_schedule* schedule3, std::int32_t encrypt);

// A 24-byte key is K1 K2 K3, a 16-byte key K1 K2 with K3 = K1, an 8-byte key single DES. Any other
// key length writes nothing.
void KV_DES3_EcbCrypt(const std::uint8_t* input, std::uint8_t* output, std::uint64_t length, const std::uint8_t* key,
                      std::uint32_t key_length, std::int32_t encrypt);
