// Operations with the token's RSA and SM2 keys (slots 58-61): signing, verifying, public-key
// encryption and private-key decryption with a container key, a device key or a key the caller
// passes; SM2 key agreement; a session key unwrapped by a container's private key; and a new
// session key wrapped for a public key.
//
//   command          P1 word, P2 word          data                                          answer
//   key op (29)      operation word            key reference, u16 length, input (SM2 padded  SM2 64, RSA 256
//                                              to 32), signature (verify), code (private)    (sign)
//   unwrap (30)      algorithm word, family    u16 private key file, u16 0, wrapped key,     key id, key length
//                                              code
//   wrapped key (31) algorithm word, word |    u16 public key file, u16 0; or the record's   4 bytes, then the
//                    key length | family       public part                                   wrapped key
//   agree (32)       agreement flags           data; modes 2, 3: u16 key file, u16 session-  96, 161, 65 or 0
//                                              key file, code
//
// The key reference: a container key's u16 file id; a device key's u16 0; a public key the caller
// passes, its transfer payload without the file ids, then u16 0. A caller's private key is not
// sent this way (it would travel in the clear): it is imported and used as a key of the device.
#pragma once

#include <cstdint>

#include "devlib/keys/key_files.hpp"

namespace skf::devlib {

// The operation word of slot 58 (and the P1 and P2 word of command 29).
namespace asym {
inline constexpr std::uint32_t kModeBits = 0x7;
inline constexpr std::uint32_t kSign = 0;
inline constexpr std::uint32_t kVerify = 1;
inline constexpr std::uint32_t kEncrypt = 2;
inline constexpr std::uint32_t kDecrypt = 3;
inline constexpr std::uint32_t kContainerKey = 0x8;  // the handle is a container's, else a device's
inline constexpr std::uint32_t kExternal = 0x10;     // the key is the record passed (public modes only)
inline constexpr std::uint32_t kReturnBlock = 0x40;  // RSA verification: the result block, not a verdict
}  // namespace asym

// The agreement flags of slot 59 (and the P1 and P2 word of command 32).
namespace agree {
inline constexpr std::uint32_t kModeBits = 0x7;
inline constexpr std::uint32_t kContainerKey = 0x8;
inline constexpr std::uint32_t kApplicationKey = 0x100;  // the new key lives in the application's 0x2800
inline constexpr std::uint32_t kClassBits = 0xF0000;     // the session key's class; 0 makes none
}  // namespace agree

}  // namespace skf::devlib

// Function-list slots.
// Slot 58. `output` (or null: only the length) has room for the most the mode answers: a
// signature (SM2 64, RSA 256 bytes), the input length + 96 for SM2 encryption and - 96 for SM2
// decryption, the input length for RSA. In verification `output` is the signature and
// `output_length` holds its length; with kReturnBlock an RSA verification compares nothing and
// writes the signature's public-key operation over it, its length to `output_length`. A caller's
// key (kExternal) in a private-key mode is KVR_NOT_SUPPORT, and nothing is sent.
std::uint32_t KV_KEY_AsymOperation(std::uint32_t handle, std::uint32_t operation, const KV_ASYMKEY* key,
                                   const std::uint8_t* input, std::uint32_t input_length, std::uint8_t* output,
                                   std::uint32_t* output_length);
// Slot 59. `output_length` holds the room of `output` and receives the answer's length; with a
// session-key class the output is the answer without its last byte (the key id), then the new
// key's u32 handle, so it needs the answer's length + 3 bytes. Too little room: the room needed
// goes to `output_length`, KVR_BUFFER_TOO_SMALL, and a key the token made is deleted again.
std::uint32_t KV_KEY_EccAgree(std::uint32_t handle, std::uint32_t flags, const std::uint8_t* data, std::uint32_t length,
                              std::uint8_t* output, std::uint32_t* output_length);
// Slot 60: a session key of the device, unwrapped on the token by a container's private key.
std::uint32_t KV_KEY_UnwrapSessionKey(std::uint32_t container, std::uint32_t algorithm, const std::uint8_t* wrapped,
                                      std::uint32_t length, std::uint32_t* key);
// Slot 61: a new session key of the device and its wrapping for the record's public key (by a
// device handle) or the container's (by a container handle). `output_length` holds the room of
// `output` (null: only the length) and receives the wrapped key's length; too little room is
// KVR_BUFFER_TOO_SMALL with the length needed, and the key the token made is deleted again.
// `key_length` is at most 255 (the byte of P2 it goes to).
std::uint32_t KV_KEY_ImportObject(std::uint32_t handle, KV_ASYMKEY* key, std::uint32_t algorithm,
                                  std::uint32_t key_length, std::uint8_t* output, std::uint32_t* output_length,
                                  std::uint32_t* key_handle);
