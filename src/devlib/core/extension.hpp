// Extension commands (slots 159-162, 165-175, 186, 187). The library calls none of them; where
// what a command means to the token is unknown, it is named by its command id, and its contract
// is what it sends and what it makes of the answer.
//
//   command  P1 word                        P2 word          data                                  answer
//   84       0                              1 SM2, else 0    u16 private key file, 0, 0, name,     none
//                                                            data, code (flag 1)
//   85       0                              0                none                                  32-byte records
//   86       algorithm                      5                counters, state, name, tail           the digest
//                                           6                counters, state, u32 T, T bytes,      digest or state
//                                                            name, K bytes
//   87       attribute | 0x80 | class bits  attribute | 0x80 IV, name, algorithm byte, selector,   bytes, key id
//                                                            padding flag, 0
//   88       attribute | class bits         attribute        IV, name, data, algorithm byte        key id
//   89, 90   mode & 3                       0                none; data                            512; none
//   91       0                              0                u32 divisor                           records
//   92       0 (1: key id)                  0                value byte, data, 1-4 zeros           answer
//   93       0 (1: data)                    0                value byte, length A byte, A, 0-3     none (4: key id)
//                                                            zeros, B
//   94, 95   254, 0                         1, 0             none                                  none
//   102      key word | class bits          key word         16 zeros, name, key id, buffer        new buffer
//   103      0                              0 RSA, else 1    u16 public key file, name,            bytes, key id
//                                                            algorithm byte
//
// A name is the caller's text cut to 32 bytes and zero-padded. The class bits of a word's
// algorithm class: 0x10000 gives 0x500000, 0x20000 0x700000, 0x30000 0x800000, others 0. Key files
// go little-endian, u32 fields in the device's order. Answers are copied out only on success and
// never beyond what the command expects: a longer one is KVR_INTERNAL_ERROR.
#pragma once

#include <cstdint>

#include "devlib/keys/session_key.hpp"

// Function-list slots.
// Slot 159: by a container handle; the container is the current directory.
std::uint32_t KV_EXT_Cmd84(std::uint32_t container, std::uint32_t pair, const char* name, const std::uint8_t* data,
                           std::uint32_t length);
// Slot 160: the token's records of 32 bytes that are neither all 0x00 nor all 0xFF, to `records`
// (when given, with room for the device's record count); more than that count is
// KVR_INTERNAL_ERROR, and `records` is then filled with 0xFF over that room.
std::uint32_t KV_EXT_Cmd85(std::uint32_t device, std::uint8_t* records, std::uint32_t* count);
// Slot 161: feeds `data` to the digest, finishes it with the name and ends the handle on success.
// `digest` has room for the algorithm's digest.
std::uint32_t KV_EXT_HashCmd86(std::uint32_t hash, const std::uint8_t* data, std::uint32_t length, const char* name,
                               std::uint8_t* digest, std::uint32_t* digest_length);
// Slot 162: the same with the name between two message parts; the token finishes the digest or
// returns the state, from which the host finishes it. A digest with bytes already waiting in its
// tail is KVR_INVALID_PARAM (this command carries no tail). `digest` has room for the state.
std::uint32_t KV_EXT_HashCmd86B(std::uint32_t hash, const std::uint8_t* first, std::uint32_t first_length,
                                const std::uint8_t* second, std::uint32_t second_length, const char* name,
                                std::uint8_t* digest, std::uint32_t* digest_length);
// Slot 165: `output` (null: its length, 16) has room for 16 bytes; with `key` a key object of
// `key_algorithm` is made for the key id that ends the answer.
std::uint32_t KV_EXT_DeriveKey87(std::uint32_t device, const char* name, std::uint32_t selector,
                                 std::uint32_t attributes, const KV_CIPHER_PARAM* param, std::uint8_t* output,
                                 std::uint32_t* output_length, std::uint32_t key_algorithm, std::uint32_t* key);
// Slot 166: a key object of `key_algorithm` for the key id that starts the answer.
std::uint32_t KV_EXT_DeriveKey88(std::uint32_t device, const char* name, std::uint32_t attributes,
                                 const KV_CIPHER_PARAM* param, const std::uint8_t* data, std::uint32_t length,
                                 std::uint32_t key_algorithm, std::uint32_t* key);
// Slot 167: `output` (optional) has room for 512 bytes.
std::uint32_t KV_EXT_Cmd89(std::uint32_t device, std::uint32_t mode, std::uint8_t* output,
                           std::uint32_t* output_length);
std::uint32_t KV_EXT_Cmd90(std::uint32_t device, std::uint32_t mode, const std::uint8_t* data, std::uint32_t length);
// Slot 169: `output` has room for 32 bytes per 1024 of the device's total space over `divisor`.
std::uint32_t KV_EXT_Cmd91(std::uint32_t device, std::uint32_t divisor, std::uint8_t* output,
                           std::uint32_t* output_length);
// Slot 170: `output` has room for (1024 × value + 32) × length + 4 bytes.
std::uint32_t KV_EXT_Cmd92(std::uint32_t device, std::uint32_t value, const std::uint8_t* data, std::uint32_t length,
                           std::uint8_t* output, std::uint32_t* output_length);
// Slot 171: `first_length` is at most 255 (the byte it goes to).
std::uint32_t KV_EXT_Cmd93(std::uint32_t device, std::uint32_t value, const std::uint8_t* first,
                           std::uint32_t first_length, const std::uint8_t* second, std::uint32_t second_length);
std::uint32_t KV_EXT_Cmd94(std::uint32_t device);
std::uint32_t KV_EXT_Cmd95(std::uint32_t device);
// Slot 174: `output` (optional) has room for 128 bytes.
std::uint32_t KV_EXT_KeyCmd92(std::uint32_t key, std::uint8_t* output, std::uint32_t* output_length);
// Slot 175: a key object of `attributes` (flags: its 0x900 bits) for the key id the token answers.
std::uint32_t KV_EXT_KeyCmd93(std::uint32_t device, std::uint32_t attributes, const std::uint8_t* data,
                              std::uint32_t length, std::uint32_t* key);
// Slot 186: by a container handle; `output` has room for 256 bytes (RSA) or 112, and a key object
// of `attributes` with its class bits is made for the key id that ends the answer.
std::uint32_t KV_EXT_Cmd103(std::uint32_t container, std::uint32_t attributes, const char* name, std::uint8_t* output,
                            std::uint32_t* output_length, std::uint32_t* key);
// Slot 187: the token transforms `buffer` in place with the key.
std::uint32_t KV_EXT_KeyCmd102(std::uint32_t key, const char* name, std::uint8_t* buffer, std::uint32_t length);
