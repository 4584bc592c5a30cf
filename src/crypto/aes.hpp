// AES (FIPS 197) in ECB and CBC over a buffer, with 16-, 24- or 32-byte keys; a key of any other
// length writes nothing. Input and output may be the same buffer. The key schedules, the block
// functions and the CBC mode are libcrypto's.
#pragma once

#include <cstdint>

// `encrypt` non-zero encrypts, 0 decrypts. Whole 16-byte blocks only: a trailing partial block is
// neither read nor written.
void KV_AES_Ecb(const std::uint8_t* input, std::uint8_t* output, std::uint64_t length, const std::uint8_t* key,
                std::uint32_t key_length, std::int32_t encrypt);

// The IV is read at the start and holds the final chaining value afterwards, so a following call
// continues the chain. A last partial block follows libcrypto's CBC: encryption pads it with the
// chaining value's remaining bytes and writes a whole block (the output needs room for the length
// rounded up to 16); decryption reads a whole block and writes only the remaining bytes.
void KV_AES_Cbc(const std::uint8_t* input, std::uint8_t* output, std::uint64_t length, const std::uint8_t* key,
                std::uint32_t key_length, std::uint8_t iv[16], std::uint32_t encrypt);
