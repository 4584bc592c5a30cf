// Session keys: symmetric keys that live on the token, and the ciphers run through them (slots 45-48,
// 142 and 164). The host holds a key object that names the key by its directory file (0x2800, the
// session-key file of an application, or 0 for a key of the device) and the token's key id, and
// carries the cipher parameters: mode, direction, padding, IV and feedback. Input is cut into the
// largest pieces that one command carries, a whole number of blocks each, and the IV is carried on
// the host from piece to piece, so a long message costs one command per piece.
//
//   command          P1 word                     P2 word                    data                      answer
//   import (3)       2                           algorithm word             key record, wrapped       key id
//   cipher (4, 73)   key-length code | class |   feedback | mode |          key reference, IV (none   16 bytes, IV,
//                    algorithm word              P2 extra                   in ECB), the piece        output
//   delete (5)       0                           flag word, or 0            key reference             none
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <span>
#include <utility>

#include "base/bytes.hpp"
#include "base/kvr.hpp"
#include "devlib/core/application.hpp"
#include "devlib/core/device.hpp"
#include "devlib/core/registry.hpp"
#include "devlib/core/session.hpp"

// The parameters of a cipher operation, as the layer above builds them.
struct KV_CIPHER_PARAM {
  std::uint32_t algorithm;  // an algorithm word (skf::devlib::cipher)
  std::uint8_t iv[32];
  std::uint32_t iv_length;  // 0 to 32
  std::uint32_t feedback;   // the feedback code in place (bits 24-27)
};
static_assert(sizeof(KV_CIPHER_PARAM) == 44);
static_assert(offsetof(KV_CIPHER_PARAM, iv) == 4);
static_assert(offsetof(KV_CIPHER_PARAM, iv_length) == 36);
static_assert(offsetof(KV_CIPHER_PARAM, feedback) == 40);

// One row of the cipher table, keyed by the kind of an algorithm word (bits 16-19).
struct KV_CIPHER_DESC {
  std::uint32_t kind_word;  // the kind in place: 0x10000 for DES
  std::uint32_t reserved;
  const char* name;
  std::uint32_t block_size;
  std::uint32_t iv_length;
  std::uint32_t min_key_length;
  std::uint32_t max_key_length;
  std::uint8_t device_algorithm;  // the token's byte for the kind; 0 when it has none
};

namespace skf::devlib {

inline constexpr std::uint32_t kTagKey = 0x4842494F;  // 'HBIO'
inline constexpr std::uint16_t kSessionKeyFileId = 0x2800;
inline constexpr std::size_t kMaxIvLength = 32;

// The fields of an algorithm word, of a session key and of KV_CIPHER_PARAM.
namespace cipher {
inline constexpr std::uint32_t kModeMask = 0xF;  // the mode as given
inline constexpr std::uint32_t kModeBits = 0x7;  // the mode as the cipher commands use it: MAC is CBC
inline constexpr std::uint32_t kEcb = 1;
inline constexpr std::uint32_t kCbc = 2;
inline constexpr std::uint32_t kCfb = 3;
inline constexpr std::uint32_t kOfb = 4;
inline constexpr std::uint32_t kIvUnchained = 5;  // an IV is sent, and not chained
inline constexpr std::uint32_t kMac = 10;
inline constexpr std::uint32_t kEncrypt = 0x80;  // clear: decrypt
inline constexpr std::uint32_t kApplicationKey = 0x100;
inline constexpr std::uint32_t kPadding = 0x200;
// SetParam: the parameter's kind replaces the key's class; the cipher commands: the class goes into P2.
inline constexpr std::uint32_t kClassInP2 = 0x800;
inline constexpr std::uint32_t kKindMask = 0xF0000;
inline constexpr std::uint32_t kKeyLengthMask = 0xF00000;
inline constexpr std::uint32_t kFeedbackMask = 0xF000000;
inline constexpr std::uint32_t kFlagBits = kApplicationKey | kClassInP2;

// Kinds (bits 16-19).
inline constexpr std::uint32_t kDes = 1;
inline constexpr std::uint32_t kAes = 2;
inline constexpr std::uint32_t kSm1 = 3;
inline constexpr std::uint32_t kSm4 = 4;
inline constexpr std::uint32_t kSm6 = 5;
inline constexpr std::uint32_t kSsf33 = 6;

[[nodiscard]] constexpr std::uint32_t kind_of(std::uint32_t word) { return (word >> 16) & 0xFu; }
[[nodiscard]] constexpr std::uint32_t mode_of(std::uint32_t word) { return word & kModeBits; }
}  // namespace cipher

// The cipher table's row for the kind of `word` (bits 16-19), or null.
[[nodiscard]] const KV_CIPHER_DESC* cipher_desc(std::uint32_t word);

// The key-length code (bits 20-23) of a key of the kind of `word`: DES ((length / 8) + 4) << 20,
// AES ((length / 8) + 5) << 20, SM1 with 32 bytes 0x800000, every other case 0.
[[nodiscard]] std::uint32_t key_length_code(std::uint32_t word, std::uint32_t key_length);

// The key object (KV_KEYOBJ): a session key on the token. Its owner is the application of an
// application-level key (`application` set, directory 0x2800) or else the device. A form that
// carries more (agreement keys) derives from it and is registered in the same table.
struct KeyObject {
  std::uint32_t tag = kTagKey;
  std::uint32_t algorithm = 0;                  // set at creation, replaced by KV_KEY_SetParam
  std::uint32_t flags = 0;                      // bits 0x100 and 0x800 of the creating word
  std::uint32_t algorithm_class = 0;            // its kind bits select the cipher table's row
  std::array<std::uint8_t, kMaxIvLength> iv{};  // moved forward after every piece
  std::uint32_t iv_length = 0;
  std::uint32_t key_length_code = 0;
  std::uint32_t feedback = 0;  // CFB and OFB
  std::uint16_t directory = 0;
  std::uint8_t key_id = 0;
  std::uint64_t context_pointer = 0;  // the caller's values given at import
  std::uint32_t context_value = 0;
  std::shared_ptr<DeviceObject> device;            // the key's device: the owner, or the owner's device
  std::shared_ptr<ApplicationObject> application;  // the owner of an application-level key

  [[nodiscard]] std::uint32_t kind() const { return cipher::kind_of(algorithm_class); }
  [[nodiscard]] bool in_application() const { return application != nullptr; }
};
using KV_KEYOBJ = KeyObject;

// The key reference of commands 4, 5 and 73: the u16 directory file id as the object holds it
// (little-endian), then the key id as one byte (a u16 on device type 0x600). For the cipher
// commands on other device types 13 zero bytes follow, so that the IV starts at byte 16.
struct KeyReference {
  std::array<std::uint8_t, 16> bytes{};
  std::size_t size = 0;

  [[nodiscard]] Bytes view() const { return Bytes(bytes).first(size); }
};
[[nodiscard]] KeyReference key_reference(const DeviceObject& device, const KeyObject& key, bool cipher_command);

// What the cipher commands add to the P2 word: the algorithm class when the key's word has 0x800,
// else the key's word for an application-level key, else 0.
[[nodiscard]] std::uint32_t p2_extra(const KeyObject& key);
// The P1 and P2 words of the cipher commands 4 and 73.
[[nodiscard]] std::uint32_t cipher_p1(const KeyObject& key);
[[nodiscard]] std::uint32_t cipher_p2(const KeyObject& key);

// IV chaining from one piece to the next: each gets the key's IV field, the IV length, and the
// piece's input and output (whole blocks, the same size). They run after the piece's exchange and
// before its output is copied out, so input and output may be one buffer.
using ChainIv = void (*)(std::span<std::uint8_t, kMaxIvLength> iv, std::uint32_t iv_length, Bytes input, Bytes output);
// The IV becomes the last IV-length bytes of the output (CBC and CFB encryption).
void KV_KEY_CopyIvEncrypt(std::span<std::uint8_t, kMaxIvLength> iv, std::uint32_t iv_length, Bytes input, Bytes output);
// The IV becomes the last IV-length bytes of the input (CBC and CFB decryption).
void KV_KEY_CopyIvDecrypt(std::span<std::uint8_t, kMaxIvLength> iv, std::uint32_t iv_length, Bytes input, Bytes output);
// OFB: the IV becomes the keystream of the piece's last IV-length bytes (input XOR output), the
// state from which the next block's keystream is made; zeros when the piece is shorter.
void KV_KEY_XorBlock(std::span<std::uint8_t, kMaxIvLength> iv, std::uint32_t iv_length, Bytes input, Bytes output);
// The chaining of an algorithm word's mode and direction: none for ECB and mode 5.
[[nodiscard]] ChainIv chain_for(std::uint32_t algorithm);

// Selects the session-key file of an application-level key in its own application (a path from
// the master file, since the token has one current directory for every process); a key of the
// device needs no selection. The caller holds the Session across this and the commands after it.
std::uint32_t select_key_file(const Session& token, const KeyObject& key);

// The key reference and its zeros that lead the data of a cipher command (and its answer) on
// device types other than 0x600.
inline constexpr std::size_t kCipherLead = 16;

// Whether the device's alternative transfer length sets the pieces of a cipher of this kind
// (AES, SM1 and SM4, with feature 0x100).
[[nodiscard]] bool alt_transfer_applies(const DeviceObject& device, std::uint32_t kind);

// Registers the key object of a key the token just made: 0 and its handle (when asked for), or
// the table's code (KVR_INVALID_HANDLE without a registry, KVR_NOT_ENOUGH_MEMORY). A key that
// cannot be registered is deleted on the token again, since no handle could reach it.
std::uint32_t register_key(const Session& token, const KeyObject& key, std::uint32_t* handle);

// Runs body(session, key) under the key's device's transport lock, after the selection of an
// application-level key's file (whose failure is returned). A null key, a key whose device was
// closed or whose application was deleted: KVR_INVALID_HANDLE; running out of memory:
// KVR_NOT_ENOUGH_MEMORY.
template <typename Body>
std::uint32_t on_key(const std::shared_ptr<KeyObject>& key, Body&& body) {
  const auto registry = current_registry();
  if (!registry || !key || !key->device || registry->table<DeviceObject>().handle_of(key->device.get()) == 0) {
    return KVR_INVALID_HANDLE;
  }
  try {
    const Session session(*key->device);
    if (key->application && key->application->deleted) return KVR_INVALID_HANDLE;
    if (const std::uint32_t failed = select_key_file(session, *key)) return failed;
    return std::forward<Body>(body)(session, *key);
  } catch (const std::bad_alloc&) {
    return KVR_NOT_ENOUGH_MEMORY;
  }
}

// on_key for the key of a handle; an unknown handle gives KVR_INVALID_HANDLE.
template <typename Body>
std::uint32_t with_key(std::uint32_t handle, Body&& body) {
  return on_key(lookup<KeyObject>(handle), std::forward<Body>(body));
}

}  // namespace skf::devlib

// Function-list slots.
// Loads a session key: by a device handle, or by an application handle with word bit 0x100.
std::uint32_t KV_KEY_ImportSession(std::uint32_t handle, std::uint32_t algorithm, const std::uint8_t* key,
                                   std::uint32_t key_length, std::uint64_t context_pointer, std::uint32_t context_value,
                                   std::uint32_t* key_handle);
// Deletes the token's key and, whatever the token answers, the key object.
std::uint32_t KV_KEY_Destroy(std::uint32_t key);
std::uint32_t KV_KEY_SetParam(std::uint32_t key, const KV_CIPHER_PARAM* param);
// `output` has room for `length` bytes; input and output may be one buffer.
std::uint32_t KV_KEY_CipherUpdate(std::uint32_t key, const std::uint8_t* input, std::uint32_t length,
                                  std::uint8_t* output);
std::uint32_t KV_KEY_CipherUpdateEx(std::uint32_t key, const std::uint8_t* input, std::uint32_t length,
                                    std::uint8_t* output);
// Deletes a device-level key by its id (the low byte is sent); no key object is touched.
std::uint32_t KV_KEY_DeleteById(std::uint32_t device, std::uint32_t key_id);
// The device algorithm byte of the cipher table's row for the kind of `algorithm`, or -1.
std::int32_t KV_ALG_GetDescField(std::uint32_t algorithm);
