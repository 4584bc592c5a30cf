// The SM4 block cipher of GB/T 32907 (128-bit block and key, 32 rounds) in ECB and CBC over whole
// buffers. Input and output may be the same buffer in every mode.
#pragma once

#include <cstdint>

inline constexpr std::uint32_t KV_SM4_TAG = 0x534D5334;  // "SMS4": a key has been set
inline constexpr std::uint32_t KV_SM4_MODE_MASK = 0xF0;
inline constexpr std::uint32_t KV_SM4_MODE_CBC = 0x10;  // any other mode value is ECB
inline constexpr std::uint32_t KV_SM4_ENCRYPT = 0x100;  // CBC chains as an encryption

struct KV_SM4_CTX {
  std::uint32_t round_keys[32];  // in encryption order, reversed for decryption
  std::uint8_t iv[16];           // the CBC chaining value, updated block by block
  std::uint32_t tag;
  std::uint32_t flags;
};
static_assert(sizeof(KV_SM4_CTX) == 152);

// Direction 0 encrypts, 1 decrypts. 1, or 0 when the key is not 16 bytes (the context is untouched).
std::int32_t KV_SM4_SetKey(KV_SM4_CTX* context, const std::uint8_t* key, std::uint32_t key_length,
                           std::uint32_t direction);

// 1, or 0 when the length is not a multiple of 16 or no key was set (nothing is written then).
std::int32_t KV_SM4_Crypt(KV_SM4_CTX* context, const std::uint8_t* input, std::uint8_t* output, std::uint32_t length);

// One-shot ECB: the result of KV_SM4_SetKey when it fails, else that of KV_SM4_Crypt.
std::int32_t KV_SM4_Ecb(const std::uint8_t* key, std::uint32_t key_length, const std::uint8_t* input,
                        std::uint8_t* output, std::uint32_t length, std::uint32_t direction);

// One-shot CBC. An IV shorter than 16 bytes is followed by zeros; the caller's IV is not updated.
// 1, or 0 on a bad key length, an IV longer than 16 bytes or a bad data length.
std::int32_t KV_SM4_Cbc(const std::uint8_t* key, std::uint32_t key_length, const std::uint8_t* iv,
                        std::uint32_t iv_length, const std::uint8_t* input, std::uint8_t* output, std::uint32_t length,
                        std::uint32_t direction);
