// The crypto objects behind session-key, MAC, hash and agreement handles, all in one list of the
// layer: a key object holds a key on the token, a hash object a digest on the token, and an
// agreement object what one SM2 agreement step leaves for the next. The token does every cipher
// and digest; a key object adds the host's share: the buffering of partial blocks, the PKCS#7
// padding and the last block held back while decrypting with padding.
//
// Calling order for a symmetric key: skf_key_new, skf_key_set (the key is on the token), then for
// each operation skf_key_init, any number of skf_key_update and one skf_key_final (or
// skf_key_crypt after skf_key_init). The objects carry no lock: the exports hold the device lock
// around the operations that reach the token.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <variant>

#include "base/bytes.hpp"
#include "base/secret.hpp"
#include "devlib/function_list.hpp"
#include "skf/export_call.hpp"

namespace skf::api {

// What SKF_CloseHandle releases an object by.
enum class ObjectKind : std::uint32_t { Key = 8, Hash = 16, Agreement = 32 };

// The flag word of a symmetric key object; it is also the algorithm word the device library gets.
namespace key_flag {
inline constexpr std::uint32_t kModeMask = 0xF;
inline constexpr std::uint32_t kEcb = 1;
inline constexpr std::uint32_t kCbc = 2;
inline constexpr std::uint32_t kCfb = 3;
inline constexpr std::uint32_t kOfb = 4;
inline constexpr std::uint32_t kMac = 10;  // CBC-MAC; a CBC encryption to the token
inline constexpr std::uint32_t kEncrypt = 0x80;
inline constexpr std::uint32_t kApplicationKey = 0x100;
inline constexpr std::uint32_t kPadding = 0x200;  // PKCS#7
inline constexpr std::uint32_t kFamilyMask = 0xF0000;
inline constexpr std::uint32_t kFeedbackMask = 0x0F000000;  // CFB and OFB: the feedback code in place
// Asymmetric objects: the operation (bits 0-1), the key parts, the pair.
inline constexpr std::uint32_t kOperationMask = 0x3;
inline constexpr std::uint32_t kSign = 0;
inline constexpr std::uint32_t kVerify = 1;
inline constexpr std::uint32_t kPublicEncrypt = 2;
inline constexpr std::uint32_t kPrivateDecrypt = 3;
inline constexpr std::uint32_t kContainerKey = 0x8;  // the object's device field is a container
inline constexpr std::uint32_t kPublicPart = 0x10000;
inline constexpr std::uint32_t kPrivatePart = 0x20000;
inline constexpr std::uint32_t kBothParts = kPublicPart | kPrivatePart;
inline constexpr std::uint32_t kSigningPair = 0x20000000;  // clear: the exchange pair
}  // namespace key_flag

// Families of the symmetric method records: the device library's algorithm kind << 16.
namespace family {
inline constexpr std::uint32_t kDes = 0x10000;
inline constexpr std::uint32_t kAes = 0x20000;
inline constexpr std::uint32_t kSm1 = 0x30000;
inline constexpr std::uint32_t kSm4 = 0x40000;
inline constexpr std::uint32_t kSm6 = 0x50000;
inline constexpr std::uint32_t kSsf33 = 0x60000;
inline constexpr std::uint32_t kRsa = 0x1000000;
inline constexpr std::uint32_t kSm2 = 0x2000000;
}  // namespace family

// The key-object ids of a container's two pairs; an exchange id also serves a caller's key.
namespace key_id {
inline constexpr std::uint32_t kRsaSigning = 0x10100;
inline constexpr std::uint32_t kRsaExchange = 0x10400;
inline constexpr std::uint32_t kSm2Signing = 0x20100;
inline constexpr std::uint32_t kSm2Exchange = 0x20400;
}  // namespace key_id

inline constexpr std::size_t kMaxBlock = 16;
inline constexpr std::size_t kKeyCapacity = 2048;  // a symmetric key, or an asymmetric key record
inline constexpr std::size_t kMaxDigest = 32;

struct Key;
struct Hash;

// How a key object reaches its algorithm on the token. Every operation may be null; the
// symmetric records have all but import and export.
struct CipherMethod {
  std::uint32_t family = 0;      // symmetric: kind << 16; asymmetric: family::kRsa or kSm2
  std::uint32_t block_size = 0;  // symmetric: bytes per block; asymmetric: default modulus bits
  std::uint32_t default_bits = 0;
  std::uint32_t min_bits = 0;  // the key sizes that V_Cipher accepts
  std::uint32_t max_bits = 0;
  const char* name = nullptr;

  std::uint32_t (*set_key)(Key& key, Bytes bytes) = nullptr;  // loads the key on the token
  std::uint32_t (*init)(Key& key) = nullptr;                  // starts a cipher operation
  // Whole blocks through the token's cipher; `out` has the input's size and may be its buffer.
  std::uint32_t (*update)(Key& key, Bytes in, MutableBytes out) = nullptr;
  std::uint32_t (*generate)(Key& key, MutableBytes out) = nullptr;
  std::uint32_t (*import)(Key& key, Bytes record) = nullptr;
  std::uint32_t (*export_key)(Key& key, std::uint8_t* out, std::uint32_t* length) = nullptr;
  std::uint32_t (*transform)(Key& key, Bytes in, std::uint8_t* out, std::uint32_t* out_length) = nullptr;
  std::uint32_t (*digest)(Key& key, std::uint32_t hash, Bytes in, MutableBytes out) = nullptr;
};
using skf_cipher_method = CipherMethod;

// The six symmetric records.
const CipherMethod& skf_method_sm1();
const CipherMethod& skf_method_ssf33();
const CipherMethod& skf_method_sm4();
const CipherMethod& skf_method_des();
const CipherMethod& skf_method_aes();
const CipherMethod& skf_method_sm6();
// The symmetric record of a GM/T 0016 algorithm id (its low 8 bits are the mode), or null.
const CipherMethod* skf_symmetric_method(std::uint32_t algorithm);

// How a hash object reaches its digest on the token.
struct HashMethod {
  std::uint32_t hash_word = 0;  // the algorithm word of KV_HASH_Init
  std::uint32_t digest_size = 0;
  const char* name = nullptr;
  std::uint32_t (*init)(Hash& hash) = nullptr;
  std::uint32_t (*update)(Hash& hash, Bytes data) = nullptr;
  std::uint32_t (*final)(Hash& hash) = nullptr;  // into the object's digest; ends the token's hash
};
using skf_hash_method = HashMethod;

const HashMethod& skf_hash_method_sm3();
const HashMethod& skf_hash_method_sha1();
const HashMethod& skf_hash_method_sha256();

// A key on the token, shared by a session key and the MAC objects made from it, and destroyed
// (slot 46) when the last of them lets go. It remembers whose parameters it was last given, so
// that each object can give it its own again before it ciphers; that record is read and written
// only under the device's lock.
class TokenKey {
 public:
  TokenKey(const KV_FUNCLIST* fun, std::uint32_t handle, std::uint64_t user)
      : fun_(fun), handle_(handle), user_(user) {}
  TokenKey(const TokenKey&) = delete;
  TokenKey& operator=(const TokenKey&) = delete;
  ~TokenKey() { fun_->KV_KEY_Destroy(handle_); }

  [[nodiscard]] std::uint32_t handle() const { return handle_; }
  [[nodiscard]] std::uint64_t user() const { return user_; }
  void set_user(std::uint64_t user) { user_ = user; }

 private:
  const KV_FUNCLIST* fun_;
  std::uint32_t handle_;
  std::uint64_t user_;  // the serial of the key object whose parameters it holds
};

// The host's side of one cipher operation.
struct CipherState {
  std::uint32_t iv_length = 0;               // as the caller gave it (0 for ECB)
  std::array<std::uint8_t, kMaxBlock> iv{};  // the chaining value: the caller's, moved on by each update
  std::uint32_t buffered = 0;                // input bytes waiting, always less than one block
  SecretArray<kMaxBlock> block;              // the waiting input
  bool held = false;                         // a decrypted block is held back (padding on)
  SecretArray<kMaxBlock> held_block;         // the last decrypted block, while held
  bool active = false;                       // from a successful start to the final step
  std::uint32_t sent_flags = 0;              // the flag word the token key was last started with
};

// A key object: a session key, a MAC, or (with the asymmetric records) a temporary asymmetric
// key. Movable, so that an agreement can hand its session key out as an object of its own.
struct Key {
  Key();
  Key(Key&&) noexcept = default;
  Key& operator=(Key&&) noexcept = default;
  Key(const Key&) = delete;
  Key& operator=(const Key&) = delete;
  ~Key() = default;

  std::uint32_t flags = 0;
  std::uint32_t key_length = 0;
  // The plaintext symmetric key, kept after loading (the session-key exports wrap it under a
  // public key), or an asymmetric key record.
  SecretArray<kKeyCapacity> key;
  std::shared_ptr<TokenKey> token_key;  // null until loaded
  std::uint32_t device = 0;             // the device library's device (for a container's asymmetric key, its container)
  const KV_FUNCLIST* fun = nullptr;
  const CipherMethod* method = nullptr;
  std::optional<CipherState> cipher;                     // symmetric objects only
  std::array<std::uint8_t, kMaxBlock> last_mac_block{};  // the last cipher block of the latest MAC update
  std::uint64_t serial;                                  // unique to this object

  [[nodiscard]] std::uint32_t token_handle() const { return token_key ? token_key->handle() : 0; }
  [[nodiscard]] std::uint32_t block_size() const { return method ? method->block_size : 0; }
  [[nodiscard]] std::uint32_t mode() const { return flags & key_flag::kModeMask; }
  [[nodiscard]] bool encrypting() const { return (flags & key_flag::kEncrypt) != 0; }
  [[nodiscard]] bool padding() const { return (flags & key_flag::kPadding) != 0; }
};
using skf_key_obj = Key;

// A hash object. After its first final it is finished and only gives its digest.
struct Hash {
  Hash() = default;
  Hash(const Hash&) = delete;
  Hash& operator=(const Hash&) = delete;
  // Releases a token hash that no final ended.
  ~Hash();

  std::uint32_t hash = 0;  // the device library's hash handle, 0 when none
  std::uint32_t device = 0;
  const KV_FUNCLIST* fun = nullptr;
  const HashMethod* method = nullptr;
  bool finished = false;
  std::array<std::uint8_t, kMaxDigest> digest{};  // the first digest-size bytes, once finished

  [[nodiscard]] Bytes result() const { return Bytes(digest).first(method ? method->digest_size : 0); }
};
using skf_hash_obj = Hash;

// An agreement object, between two SM2 agreement steps.
struct Agreement {
  SecretBytes key_material;     // 3 x (key bits / 8)
  SecretArray<32> z;            // the Z value
  std::uint32_t container = 0;  // the device library's container, set by the agreement exports
  std::uint32_t device = 0;
  const KV_FUNCLIST* fun = nullptr;
  std::optional<Key> session_key;        // the agreed key's object, when an algorithm was given
  const CipherMethod* method = nullptr;  // the agreement record, with the asymmetric records
};
using skf_agree_obj = Agreement;

// One entry of the layer's key list.
struct CryptoObject {
  template <typename Kind>
  explicit CryptoObject(std::in_place_type_t<Kind> kind) : object(kind) {}

  std::variant<Key, Hash, Agreement> object;

  [[nodiscard]] ObjectKind kind() const {
    constexpr std::array kinds{ObjectKind::Key, ObjectKind::Hash, ObjectKind::Agreement};
    return kinds[object.index()];
  }
};

// Key objects. Codes are SAR_*; the device library's codes are mapped where they return.
//
// Makes a key object of a GM/T 0016 algorithm id on a device: SAR_NOTSUPPORTYETERR for an unknown
// mode or family. The asymmetric ids 0x10100 (RSA signing pair), 0x10400 (RSA exchange pair),
// 0x20100 and 0x20400 (SM2) make an asymmetric object, whose `device` is a device or, with
// key_flag::kContainerKey, a container; other pair bits give SAR_MEMORYERR.
std::uint32_t skf_key_new(Key& key, std::uint32_t algorithm, std::uint32_t device);
// Sets the key length by family and loads the key bytes on the token with the flag word and
// `extra` bits; does nothing while an operation is active. SSF33 and SM6 keys cannot be loaded.
std::uint32_t skf_key_set(Key& key, std::uint32_t extra);
// Starts an operation on the token in the direction of `direction` (key_flag::kEncrypt or 0).
std::uint32_t skf_key_init(Key& key, std::uint32_t direction);
// One streaming step in the direction of the flag word: whole blocks go out, a partial block
// waits, and with padding on a decrypted block is held back. A null `out` stores in.size() + 32
// (a bound, and the room `out` must have) and does nothing else. `out` may be in's buffer.
std::uint32_t skf_key_update(Key& key, Bytes in, std::uint8_t* out, std::uint32_t& out_length);
// The last step: the padded block, the CFB/OFB tail, or the unpadded held block. A null `out`
// stores the length a call would write and changes nothing. ECB and CBC without padding and with
// a partial block pending give SAR_INDATALENERR; a bad pad SAR_DECRYPTPADERR. Afterwards the
// operation is over.
std::uint32_t skf_key_final(Key& key, std::uint8_t* out, std::uint32_t& out_length);
// skf_key_update and skf_key_final in one call, into one output.
std::uint32_t skf_key_crypt(Key& key, Bytes in, std::uint8_t* out, std::uint32_t& out_length);
// The steps behind them: the block-buffered step of both directions, and each direction's final
// and decrypt step. A failed step keeps the bytes buffered before it.
std::uint32_t skf_key_update_blocks(Key& key, Bytes in, std::uint8_t* out, std::uint32_t& out_length);
std::uint32_t skf_key_enc_final(Key& key, std::uint8_t* out, std::uint32_t& out_length);
std::uint32_t skf_key_dec_update(Key& key, Bytes in, std::uint8_t* out, std::uint32_t& out_length);
std::uint32_t skf_key_dec_final(Key& key, std::uint8_t* out, std::uint32_t& out_length);
// Fills 16 key bytes from the token's random, masked with the build's constant; skf_key_set loads
// them afterwards.
std::uint32_t skf_key_gen_session(Key& key);
// Makes `destination` a MAC source of `source`: the same token key, key bytes and method, a copy
// of its cipher state, the flag word without bits 0x1 and 0x100.
std::uint32_t skf_key_clone(Key& destination, const Key& source);
// Lets go of the token key (destroyed with its last user) and clears the object; always SAR_OK.
std::uint32_t skf_key_free(Key& key);

// Hash objects: ids 1 SM3, 2 SHA1, 4 SHA256 (else SAR_HASHNOTEQUALERR).
std::uint32_t skf_hash_new(Hash& hash, std::uint32_t algorithm, std::uint32_t device);
std::uint32_t skf_hash_init(Hash& hash);
std::uint32_t skf_hash_update(Hash& hash, Bytes data);
// Computes the digest into the object; on a finished object only succeeds.
std::uint32_t skf_hash_final(Hash& hash);
// Releases the token hash (KV_HASH_Free) and clears the object; always SAR_OK.
std::uint32_t skf_hash_free(Hash& hash);

// Agreement objects: with a session algorithm id, its key object (a failure gives
// SAR_INVALIDPARAMERR) and the key-material and Z buffers.
std::uint32_t skf_agree_new(Agreement& agreement, std::uint32_t session_algorithm, std::uint32_t key_bits,
                            std::uint32_t device);
std::uint32_t skf_agree_free(Agreement& agreement);

// Asymmetric operations. Each ORs `extra` into the flag word, and then its operation, and runs the
// method's transform (slot 58). RSA data is formatted on the host as a PKCS#1 v1.5 block of the
// key length (RFC 8017); the data is never hashed. Output lengths hold the room of the output on
// entry.
//
// Reads the public part of the object's pair into the key bytes (the key length becomes the RSA
// modulus length); without a method it does nothing.
std::uint32_t skf_key_export_pub(Key& key);
// RSA data longer than key length - 11 bytes gives SAR_INDATALENERR.
std::uint32_t skf_key_sign(Key& key, std::uint32_t extra, Bytes data, std::uint8_t* signature,
                           std::uint32_t* signature_length);
// A mismatch gives SAR_HASHNOTEQUALERR. RSA reads the key length of the signature (a shorter one
// gives SAR_INDATALENERR).
std::uint32_t skf_key_verify(Key& key, std::uint32_t extra, Bytes signature, Bytes data);
// RSA: a type-2 block (data too long: SAR_INDATALENERR); SM2: the data as given.
std::uint32_t skf_key_pub_encrypt(Key& key, std::uint32_t extra, Bytes in, std::uint8_t* out,
                                  std::uint32_t* out_length);
// As skf_key_pub_encrypt without formatting: RSA takes the first key-length bytes of `in` (fewer:
// SAR_INDATALENERR).
std::uint32_t skf_key_pub_raw(Key& key, std::uint32_t extra, Bytes in, std::uint8_t* out, std::uint32_t* out_length);
// With `unpad`, RSA output loses its type-2 formatting in place (a bad block, or an empty message:
// SAR_DECRYPTPADERR, output length 0).
std::uint32_t skf_key_pri_decrypt(Key& key, std::uint32_t extra, Bytes in, std::uint8_t* out, std::uint32_t* out_length,
                                  bool unpad);
// Imports a key source (its layout is the method's) into the token; then a container's public part
// is read back into the key bytes, and any other key keeps the source there. SAR_OBJERR without a
// method.
std::uint32_t skf_key_import(Key& key, std::uint32_t extra, Bytes source);
// Generates a pair with both parts wanted (the method's generate); SAR_OBJERR without a method.
std::uint32_t skf_key_generate(Key& key, MutableBytes out);

// The session-key exports' algorithms: the flag word a wrapped or unwrapped session key gets
// (family and mode; a MAC id gives CBC) and the key length that is wrapped. SM1, SM4, DES and AES
// ids only; any other id has none.
struct SessionAlgorithm {
  std::uint32_t word = 0;
  std::uint32_t key_length = 0;
};
[[nodiscard]] std::optional<SessionAlgorithm> skf_session_algorithm(std::uint32_t algorithm);

// Puts a crypto object in the key list: SAR_OK and its handle, or the list's mapped code (the
// object is then released, and a token key with it).
std::uint32_t skf_register(std::shared_ptr<CryptoObject> object, std::uint32_t& handle);
// A handle number as the HANDLE a caller gets.
[[nodiscard]] inline HANDLE skf_handle(std::uint32_t number) {
  return reinterpret_cast<HANDLE>(static_cast<std::uintptr_t>(number));
}

// The key bytes that loading a session key of `key`'s family reads: DES 8, AES, SM1 and SM4 16 (an
// SM1 key is 16 bytes and 16 zero bytes); 0 for a family that cannot be loaded. An unwrapped key
// shorter than this is refused, so that no byte the caller never gave becomes key.
[[nodiscard]] std::uint32_t skf_session_key_bytes(const Key& key);

// Shared by the key exports (cipher.cpp). Loads a key object's bytes on the token by its family
// (SSF33 and SM6: SAR_NOTSUPPORTYETERR); on failure the object is freed.
std::uint32_t skf_load_symm_key(Key& key);
// The feedback code (bits 24-27 in place) of a CFB/OFB feedback size in bits; none for a size
// that is not 1, 8, 16, 32, 64 or 128.
std::optional<std::uint32_t> skf_feed_bits_to_mode(std::uint32_t bits);

// The crypto object of a handle, or null.
template <typename Handle>
std::shared_ptr<CryptoObject> skf_find_crypto(Handle handle) {
  return g_layer.lists ? g_layer.lists->table<CryptoObject>().lookup(handle_number(handle)) : nullptr;
}

// Holds a device's lock (slots 17 and 18) for a scope.
class DeviceHold {
 public:
  DeviceHold(const KV_FUNCLIST* fun, std::uint32_t device) : fun_(fun), device_(device) {
    fun_->KV_DEV_Lock(device_, platform::kWaitForever);
  }
  DeviceHold(const DeviceHold&) = delete;
  DeviceHold& operator=(const DeviceHold&) = delete;
  ~DeviceHold() { fun_->KV_DEV_Unlock(device_); }

 private:
  const KV_FUNCLIST* fun_;
  std::uint32_t device_;
};

// The Kind (Key, Hash or Agreement) of a handle, held for as long as the export uses it. A handle
// not in the list, or of another kind, fails with SAR_INVALIDHANDLEERR (logged); an object without
// a function list fails with it without a line.
template <typename Kind>
struct FoundCrypto {
  std::shared_ptr<CryptoObject> holder;
  Kind* object = nullptr;
  std::uint32_t failure = SAR_OK;  // when there is no object
};

template <typename Kind, typename Handle>
FoundCrypto<Kind> skf_find_kind(const ExportCall& call, Handle handle) {
  FoundCrypto<Kind> found{skf_find_crypto(handle)};
  Kind* object = found.holder ? std::get_if<Kind>(&found.holder->object) : nullptr;
  if (!object) {
    found.failure = call.error(SAR_INVALIDHANDLEERR);
  } else if (!object->fun) {
    found.failure = SAR_INVALIDHANDLEERR;
  } else {
    found.object = object;
  }
  return found;
}

// Runs body(object) on the Kind of a handle (see skf_find_kind) and finishes the export with its
// result.
template <typename Kind, typename Handle, typename Body>
std::uint32_t with_crypto(const ExportCall& call, Handle handle, Body&& body) {
  const FoundCrypto<Kind> found = skf_find_kind<Kind>(call, handle);
  if (!found.object) return found.failure;
  return call.finish(guarded([&] { return body(*found.object); }));
}

}  // namespace skf::api
