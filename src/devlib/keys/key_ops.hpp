// One-shot, combined and wrapped key operations (slots 49, 125, 138, 139, 183 and 184): a cipher
// with a key that the caller holds in the clear and that travels protected, a cipher step that
// moves a token digest forward as well, two SM2 agreement steps that leave a session key on the
// token, and a session key exported or imported wrapped under another.
//
//   command               P1 word                   P2 word                  data
//   one-shot (4)          word | key-length code    word | feedback          protected key block, IV, piece, padding
//   cipher+digest (56)    key-length code | word    application key: word    digest header, key reference, IV,
//                                                                            piece, counters, state
//   agreement data (71)   word | 0x880              word | 0x800             0x2800, index, length asked, data
//   agreement key (72)    word | 0x800              word | 0x800             0x2800, index, 0, data A, data B
//   export wrapped (100)  wrapping key's | 0x80     wrapping key's           key ids, padding flag, 0, IV
//   import wrapped (101)  wrapping key's, no 0x80   wrapping key's           0, key id, algorithm byte, padding
//                                                                            flag, IV, wrapped key
//
// Answers: 4 repeats the protected block and the IV before the output, 56 the 16 bytes of the
// key reference and the IV, then its output, counters and state (on device type 0x600 neither
// repeats anything); 71 has the key id in the first of 4 bytes, then the data; 72 and 101 the key
// id; 100 the wrapped key.
//
// The protected key block of the one-shot cipher is the key, zero-padded and encrypted by the
// key-transfer cipher under a 32-byte R (key = its first 16 bytes, IV = its last 16), at the start
// of a zeroed block whose size the device's feature flags choose:
//
//   features         block   R
//   0x2              64      made by the system's generator, sent in bytes 32-63
//   0x20, not 0x2    80      the token's challenge (P1 1), sent back in bytes 48-79
//   neither          48      the token's challenge, not sent
#pragma once

#include <cstdint>

#include "devlib/keys/session_key.hpp"

// Slot 49: `length` holds the input length and receives the output length. `output` has room for
// the input and, when encrypting with padding, one more block; nothing is written beyond the
// length reported. Input and output may be one buffer.
std::uint32_t KV_KEY_CipherExt(std::uint32_t device, const std::uint8_t* key, std::uint32_t key_length,
                               const KV_CIPHER_PARAM* param, const std::uint8_t* input, std::uint32_t* length,
                               std::uint8_t* output);

// Slot 125: the key's cipher and the hash's digest over whole blocks, the key's IV and the hash's
// counters and state moved forward piece by piece. Input and output may be one buffer.
std::uint32_t KV_KEY_CipherDigest(std::uint32_t key, std::uint32_t hash, const std::uint8_t* input,
                                  std::uint32_t length, std::uint8_t* output);

// Slots 138 and 139: SM2 agreement steps of an application. `index` carries the marker of the key-id
// listing (a bit of 0xABCD0000) above the agreement key index. Each makes a device-level key
// object for the key the token made. Slot 138's `output_length` holds the room of `output` and
// receives the length of what the token returned.
std::uint32_t KV_ECC_AgreementData(std::uint32_t application, std::uint32_t algorithm, std::uint32_t index,
                                   const std::uint8_t* data, std::uint32_t data_length, std::uint8_t* output,
                                   std::uint32_t* output_length, std::uint32_t* key);
std::uint32_t KV_ECC_GenerateKey(std::uint32_t application, std::uint32_t algorithm, std::uint32_t index,
                                 const std::uint8_t* data_a, std::uint32_t length_a, const std::uint8_t* data_b,
                                 std::uint32_t length_b, std::uint32_t* key);

// Slots 183 and 184: a session key imported or exported wrapped under another key of the same
// token. `output` of an export has room for 32 bytes.
std::uint32_t KV_KEY_ImportWrapped(std::uint32_t wrapping, std::uint32_t algorithm, const std::uint8_t* wrapped,
                                   std::uint32_t length, std::uint32_t* key);
std::uint32_t KV_KEY_ExportWrapped(std::uint32_t wrapping, std::uint32_t key, std::uint8_t* output,
                                   std::uint32_t* output_length);
