// Keys of an application reached by device handle and numeric application id (slots 107-124). The application of id N
// is the directory named by the decimal text of N. Opening an id with its value (up to 16 bytes) keeps it (encrypted
// under the device's in-memory key, as a PIN is kept) in an application object of its own, which is never handed out:
// the commands below find it by device and name and prove the value with its authentication code.
//
//   command            P1, P2      data                                                  answer
//   verify (23)        0           code                                                  none
//   read pair (28)     attributes  u16 public file, u16 private file                     the parts asked for
//   gen wrap (57, 60)  0           u32 parameter, u16 0x2F01 (RSA) or 0x2F05 (SM2)       key id, 3 bytes, wrapped
//   ext wrap (58, 61)  0           u32 parameter, the public key's transfer form         as 57
//   unwrap (59, 62)    0           u16 0x2F02 or 0x2F06, u16 0, wrapped key, code        key id
//   import (31)        0           u32 parameter, the public part without its file ids   key id, 3 bytes, wrapped
//   export (66, 67)    0           u16 private file, u16 0, public part, u32 length,     the wrapped key
//                                  data, code
//   generate (63)      0           u32 parameter, u16 0x2800, u8 0, algorithm byte       key id, 3 bytes, wrapped
//   import key (64)    0           under the key-transfer encryption (flag 2):           key id
//                                  u16 0x2800, u8 0, algorithm byte, the key
//   key op (29)        attributes  key reference, u16 length, value, signature (verify),  as the mode says
//                                  code (private-key modes)
//   agree (32)         attributes  data; modes 2, 3: u16 0x2F08 (or 0), u16 session-key   96, 160, 64 or 0
//                                  file (with a class), code
//
// File ids and u32 fields of these commands go little-endian, as the host holds them; numbers the
// token returns come least significant byte first and are turned into the record's big-endian,
// right-aligned form.
#pragma once

#include <cstdint>
#include <string_view>

#include "devlib/core/application.hpp"
#include "devlib/keys/key_files.hpp"
#include "devlib/keys/session_key.hpp"

namespace skf::devlib {

// The search callback of the by-id application objects: one of `device` whose name is the
// non-empty `name`, compared byte for byte.
[[nodiscard]] bool KV_APP_MatchIdName(const ApplicationObject& application, const DeviceObject* device,
                                      std::string_view name);

}  // namespace skf::devlib

// Function-list slots. Every output with a length (`output_length` holds its room on entry) gets
// at most that many bytes: too little room gives KVR_BUFFER_TOO_SMALL with the length needed, and
// a session key the token made for the call is deleted again.
//
// Slot 107: `value` is 1 to 16 bytes. An id already open with the same value sends nothing; with
// another value it is verified again and, once the token accepts it, kept in place of the first.
std::uint32_t KV_APP_OpenById(std::uint32_t device, std::uint32_t id, const std::uint8_t* value, std::uint32_t length);
// Slot 108: resets the token's security state in the application and forgets its kept value.
std::uint32_t KV_APP_CloseById(std::uint32_t device, std::uint32_t id);
// Slot 109: reads the parts that the record's attributes ask for (0x10000 public, 0x20000 private)
// from the application's key files (attribute 0x8) or the device's key.
std::uint32_t KV_KEY_ReadPair(std::uint32_t device, std::uint32_t id, KV_ASYMKEY* record);
// Slot 110: generates a pair in the application's key files (attribute 0x8; the id must be open)
// and reads its public part back, or a pair of the device and reads both parts.
std::uint32_t KV_KEY_ExportPairInApp(std::uint32_t device, std::uint32_t id, KV_ASYMKEY* record);
// Slots 111 and 115: a new session key wrapped for the application's RSA or SM2 exchange key.
std::uint32_t KV_SKEY_GenWrapRsa(std::uint32_t device, std::uint32_t id, std::uint32_t parameter, std::uint8_t* output,
                                 std::uint32_t* output_length, std::uint32_t* key);
std::uint32_t KV_SKEY_GenWrapEcc(std::uint32_t device, std::uint32_t id, std::uint32_t parameter, std::uint8_t* output,
                                 std::uint32_t* output_length, std::uint32_t* key);
// Slots 112 and 116: a new session key wrapped for the record's public key (a private part is
// never sent).
std::uint32_t KV_SKEY_GenWrapExtRsa(std::uint32_t device, std::uint32_t parameter, const KV_ASYMKEY* record,
                                    std::uint8_t* output, std::uint32_t* output_length, std::uint32_t* key);
std::uint32_t KV_SKEY_GenWrapExtEcc(std::uint32_t device, std::uint32_t parameter, const KV_ASYMKEY* record,
                                    std::uint8_t* output, std::uint32_t* output_length, std::uint32_t* key);
// Slots 113 and 117: a session key unwrapped by the application's exchange key; the id must be open.
std::uint32_t KV_SKEY_UnwrapRsa(std::uint32_t device, std::uint32_t id, const std::uint8_t* wrapped,
                                std::uint32_t length, std::uint32_t* key);
std::uint32_t KV_SKEY_UnwrapEcc(std::uint32_t device, std::uint32_t id, const std::uint8_t* wrapped,
                                std::uint32_t length, std::uint32_t* key);
// Slots 114 and 118 (the same operation): a new session key for the record's public key. `output`
// may be null; otherwise it receives the u32 family | bit length, then the wrapped key. The
// answer's length goes to `output_length` either way.
std::uint32_t KV_SKEY_ImportRecord(std::uint32_t device, std::uint32_t id, std::uint32_t parameter,
                                   const KV_ASYMKEY* record, std::uint8_t* output, std::uint32_t* output_length,
                                   std::uint32_t* key);
std::uint32_t KV_SKEY_ImportRecordB(std::uint32_t device, std::uint32_t id, std::uint32_t parameter,
                                    const KV_ASYMKEY* record, std::uint8_t* output, std::uint32_t* output_length,
                                    std::uint32_t* key);
// Slot 119: the token's answer for `data` under the record's public key (command 66 for RSA, else
// 67); the id must be open.
std::uint32_t KV_SKEY_ExportByHandle(std::uint32_t device, std::uint32_t id, const KV_ASYMKEY* record,
                                     const std::uint8_t* data, std::uint32_t length, std::uint8_t* output,
                                     std::uint32_t* output_length);
// Slot 121: a new session key of the algorithm word's kind in the application's session-key file.
std::uint32_t KV_SKEY_Generate(std::uint32_t device, std::uint32_t id, std::uint32_t parameter, std::uint32_t algorithm,
                               std::uint8_t* output, std::uint32_t* output_length, std::uint32_t* key);
// Slot 122: loads `key_bytes` (1 to 1944 bytes) as a session key of the algorithm word's kind;
// the key crosses the wire only under the key-transfer encryption.
std::uint32_t KV_SKEY_Import(std::uint32_t device, std::uint32_t id, std::uint32_t algorithm,
                             const std::uint8_t* key_bytes, std::uint32_t key_length, std::uint32_t* key);
// Slot 120: the operation of mode `attributes` & 7 (0 private-key operation, 1 verification, 2
// public-key encryption, 3 private-key decryption) with the application's key (attribute 0x8; the
// id must be open), the device's, or the record's public key (attribute 0x10, modes 1 and 2 only:
// a caller's private key is not sent in the clear, KVR_NOT_SUPPORT). SM2 values of modes 0 and 1
// are numbers of at most 32 bytes. In verification `output` holds the signature and
// `output_length` its length; an RSA verification succeeds when the token's block is the input.
std::uint32_t KV_KEY_AsymOperationEx(std::uint32_t device, std::uint32_t id, std::uint32_t attributes,
                                     const KV_ASYMKEY* record, const std::uint8_t* input, std::uint32_t length,
                                     std::uint8_t* output, std::uint32_t* output_length);
// Slot 124: SM2 key agreement of mode `attributes` & 7 (1 to 4) with the application's key
// (attribute 0x8; the id must be open) or the device's. With a session-key class (0xF0000) the
// answer's last byte is the new key's id: it becomes a key object, of the application with 0x100
// (which needs 0x8), and `output` receives the answer without it.
std::uint32_t KV_KEY_EccAgreeInApp(std::uint32_t device, std::uint32_t id, std::uint32_t attributes,
                                   const std::uint8_t* input, std::uint32_t length, std::uint8_t* output,
                                   std::uint32_t* output_length, std::uint32_t* key);
// Slot 123: sets a key object's algorithm, IV and feedback from the record; nothing is sent.
std::uint32_t KV_KEY_SetValue(std::uint32_t key, const KV_CIPHER_PARAM* param);
