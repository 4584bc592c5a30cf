// Application-level keys by device handle and application id (slots 107-119 and 121-123).
#include "devlib/keys/app_keys.hpp"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <string>

#include "base/bytes.hpp"
#include "base/kvr.hpp"
#include "base/secret.hpp"
#include "devlib/core/pin.hpp"
#include "devlib/core/registry.hpp"
#include "devlib/keys/key_pair.hpp"
#include "devlib/keys/transfer.hpp"
#include "devlib/token/file_system.hpp"
#include "devlib/token/secure_messaging.hpp"

namespace skf::devlib {

using codec::Command;

// An application opened by id is recognised by its device, compared by address, and its name
// together. An empty name never matches, so an object that has not been given its name yet cannot
// be taken for an open id.
bool KV_APP_MatchIdName(const ApplicationObject& application, const DeviceObject* device, std::string_view name) {
  return application.device.get() == device && !application.name.empty() && application.name == name;
}

namespace {

// Room for the longest text an id can have, "-2147483648", and its terminator.
constexpr std::size_t kNameBuffer = 32;
constexpr std::uint32_t kKeyFlags = 0x800;  // the flag word of the session keys made here
constexpr std::uint32_t kSm2Read = 0x100;   // what a read of an SM2 pair adds: 256 bits
constexpr std::uint32_t kWrappedHead = 4;   // the key id and three bytes before a wrapped key
constexpr std::uint32_t kWrapRsa = 260;     // the longest answers of the wrapping commands
constexpr std::uint32_t kWrapEcc = 256;
constexpr std::uint32_t kUnwrapAnswer = 4;
constexpr std::uint32_t kExportAnswer = 256;
constexpr std::uint32_t kGenerateAnswer = 36;
constexpr std::uint32_t kSm2Value = 32;  // X, Y and D of a read pair
// The key files named to the token by the wrapping and unwrapping commands: wrapping uses the
// public file of a family, unwrapping the private one.
constexpr std::uint16_t kRsaPublic = 0x2F01;
constexpr std::uint16_t kRsaPrivate = 0x2F02;
constexpr std::uint16_t kSm2Public = 0x2F05;
constexpr std::uint16_t kSm2Private = 0x2F06;

// The application name of an id: its decimal text, as a signed number.
std::string id_name(std::uint32_t id) {
  // The id 0xFFFFFFFF gives "-1", not "4294967295". The directory on the token and the object in
  // the table are both found by this text, so each function here must form names through this
  // helper.
  std::array<char, kNameBuffer> text{};
  (void)std::snprintf(text.data(), text.size(), "%d", static_cast<std::int32_t>(id));
  return text.data();
}

// Keeps the low 16 bits. The result must be stored in a variable that lives until the command is
// sent, since a request's pieces are only views.
std::array<std::uint8_t, 2> le16(std::uint32_t value) {
  std::array<std::uint8_t, 2> out{};
  store<u16>(out, static_cast<u16>(value), Endian::Little);
  return out;
}

std::array<std::uint8_t, 4> le32(std::uint32_t value) {
  std::array<std::uint8_t, 4> out{};
  store<u32>(out, value, Endian::Little);
  return out;
}

// Compares two kept values without stopping at the first difference.
bool same_value(Bytes a, Bytes b) {
  // Only a difference in length ends the comparison early. Every pair of bytes is folded into
  // `differ`, which stays 0 when all of them are equal.
  if (a.size() != b.size()) return false;
  std::uint8_t differ = 0;
  for (std::size_t i = 0; i < a.size(); ++i) differ |= static_cast<std::uint8_t>(a[i] ^ b[i]);
  return differ == 0;
}

// Makes the application's directory the current one on the token. Commands that follow name key
// files by id within it, so the select and the command must run under the same session; a select
// by another thread in between would change what the ids mean.
std::uint32_t select_id(const Session& token, std::string_view name, KV_FILEINFO* info = nullptr) {
  return KV_FS_Select(token, kSelectDirectoryName, as_bytes(name), info);
}

// The by-id application object of this device and name, or null.
std::shared_ptr<ApplicationObject> find_by_id(const DeviceObject& device, std::string_view name) {
  // Null means either no registry or no matching object. The shared pointer keeps the object alive
  // when another thread closes the id while it is in use.
  const auto registry = current_registry();
  if (!registry) return nullptr;
  return registry->table<ApplicationObject>()
      .find([&](const ApplicationObject& object) { return KV_APP_MatchIdName(object, &device, name); })
      .second;
}

// The code of an open id's kept value, flag 1; without a kept value (or when no code can be
// made) the command goes without one.
KeyAuthorisation id_authorisation(const Session& token, const ApplicationObject* object) {
  // Accepts a null object, which gives an empty authorisation. The flag and the code are set
  // together, so the request's flags agree with whether a code follows its data. When making the
  // code fails, the error is not reported here: the token decides about the command without it.
  KeyAuthorisation out;
  if (object && object->kept_pin_length != 0 &&
      KV_SM_AuthCode(token, object->kept_pin.span(), object->kept_pin_length, out.code.span()) == KVR_SUCCESS) {
    out.with_code = true;
    out.flags = codec::build_flag::kCode;
  }
  return out;
}

// A number that arrived least significant byte first, in its record field: big-endian and
// right-aligned on a little-endian host.
template <std::size_t N>
void put_number(const DeviceObject& device, std::uint8_t (&field)[N], Bytes value) {
  // The field is cleared first so that a short value ends up with leading zeros. In a four-byte
  // field the value 01 02 is stored as 01 02 00 00 and swapped to 00 00 02 01, the number 0x0201.
  // A value longer than the field loses its most significant bytes, so callers check sizes
  // beforehand.
  std::memset(field, 0, N);
  std::memcpy(field, value.data(), std::min(value.size(), N));
  device.swap_number(MutableBytes(field));
}

// The parts of a pair from an answer: SM2 X, Y and D of `size` bytes each, back to back; RSA the
// public part (u32 bits, n, e) and the private part (u32 bits, n, e, d, p, q, dp, dq, qinv).
// KVR_INTERNAL_ERROR when the answer is shorter than the parts.
std::uint32_t store_sm2(const DeviceObject& device, Bytes answer, std::uint32_t size, bool with_public,
                        bool with_private, KV_ASYMKEY& record) {
  // With 32-byte values both parts need 96 bytes, the public part 64 and the private part 32. D
  // starts at byte 64 after a public part and at byte 0 when it was read alone.
  const std::size_t needed = std::size_t{size} * ((with_public ? 2u : 0u) + (with_private ? 1u : 0u));
  if (size > sizeof record.sm2.x || answer.size() < needed) return KVR_INTERNAL_ERROR;
  if (with_public) {
    put_number(device, record.sm2.x, answer.first(size));
    put_number(device, record.sm2.y, answer.subspan(size, size));
  }
  if (with_private) put_number(device, record.sm2.d, answer.subspan(with_public ? 2 * size : 0, size));
  return KVR_SUCCESS;
}

std::uint32_t store_rsa(const DeviceObject& device, Bytes answer, std::uint32_t bits, bool with_public,
                        bool with_private, KV_ASYMKEY& record) {
  // The bit length may come straight from the token's answer, so it is checked before any offset
  // is computed from it. It must be a multiple of 16 because the values p to qinv take half the
  // modulus length, in whole bytes.
  if (bits == 0 || bits > key::kMaxRsaBits || bits % 16 != 0) return KVR_INTERNAL_ERROR;
  const std::size_t m = bits / 8;
  const std::size_t h = bits / 16;
  const std::size_t head = 4 + 2 * m;
  // For 2048 bits m is 256, h is 128 and head is 516: the public part needs 516 bytes, the private
  // part 516 + 256 + 640 = 1412, and both together 1928. With this check done, none of the
  // subspans below can run past the answer.
  const std::size_t needed = (with_public ? head : 0) + (with_private ? head + m + 5 * h : 0);
  if (answer.size() < needed) return KVR_INTERNAL_ERROR;
  KV_RSAKEY& key = record.rsa;
  if (with_public) {
    put_number(device, key.n, answer.subspan(4, m));
    put_number(device, key.e, answer.subspan(4 + m, m));
  }
  if (with_private) {
    // The private part repeats the bit length, n and e, which are skipped here. A read of the
    // private part alone therefore leaves n and e of the record as they were. With both parts of a
    // 2048-bit key, d starts at byte 1032.
    std::size_t at = (with_public ? head : 0) + head;
    put_number(device, key.d, answer.subspan(at, m));
    at += m;
    // The list follows the order of the values in the answer; changing it would put numbers into
    // the wrong fields without any error.
    for (auto* field : {&key.p, &key.q, &key.dp, &key.dq, &key.qinv}) {
      put_number(device, *field, answer.subspan(at, h));
      at += h;
    }
  }
  return KVR_SUCCESS;
}

// Where the answer of a command that makes a session key goes.
struct KeyOut {
  std::uint8_t* buffer = nullptr;                    // null: only the length
  std::uint32_t* length = nullptr;                   // null: the key alone
  // When set, these four bytes count towards the length reported to the caller.
  std::optional<std::uint32_t> head = std::nullopt;  // a u32 written before the wrapped key (host order)
  std::uint32_t flags = kKeyFlags;
  std::uint32_t algorithm_class = 0;
};

// Sends a command whose answer starts with a new session key's id and, for the wrapping commands,
// has the wrapped key from byte 4. Registers the key object; a key whose wrapped form does not
// fit the caller's room is deleted again.
std::uint32_t new_session_key(const Session& token, const std::shared_ptr<DeviceObject>& device,
                              const codec::Request& request, std::uint32_t expected, const KeyOut& out,
                              std::uint32_t* key) {
  const Answer answer = token.send(request, expected);
  // A wrapping command must bring at least its four-byte head, even when no wrapped key follows.
  // For the others the key id in the first byte is enough.
  if (const std::uint32_t failed = answer.need(out.length ? kWrappedHead : 1)) return failed;
  const Bytes data = answer.data();
  // Checked before the key is registered, so an overlong answer leaves no key object behind and
  // never reaches the caller's buffer.
  if (data.size() > expected) return KVR_INTERNAL_ERROR;
  std::uint32_t handle = 0;
  const KeyObject made{.flags = out.flags,
                       .algorithm_class = out.algorithm_class,
                       .key_id = data[0],
                       .device = device,
                       .application = nullptr};
  // Registration comes before the output is checked, so that a key whose output does not fit has a
  // handle through which KV_KEY_Destroy can remove it.
  if (const std::uint32_t failed = register_key(token, made, &handle)) return failed;
  if (out.length) {
    const Bytes wrapped = data.subspan(kWrappedHead);
    // An answer of 260 bytes holds 256 bytes of wrapped key; with a head in front the caller needs
    // room for 260 again.
    const auto size = static_cast<std::uint32_t>(wrapped.size() + (out.head ? 4 : 0));
    // Without a buffer the call still succeeds: the length is reported, and the key has been made
    // and its handle is given out. It is not a dry run, so asking for the length first and then
    // calling again makes two keys.
    if (out.buffer) {
      if (*out.length < size) {
        (void)KV_KEY_Destroy(handle);
        *out.length = size;
        return KVR_BUFFER_TOO_SMALL;
      }
      std::uint8_t* at = out.buffer;
      if (out.head) {
        // Copied byte by byte, since the caller's buffer need not be aligned for a u32.
        std::memcpy(at, &*out.head, 4);
        at += 4;
      }
      std::ranges::copy(wrapped, at);
    }
    *out.length = size;
  }
  *key = handle;
  return KVR_SUCCESS;
}

// A public key record as the wrapping commands send it: its public part alone (a private part
// would cross the wire in the clear). The conversion's failure is KVR_INTERNAL_ERROR.
std::uint32_t public_blob(const DeviceObject& device, const KV_ASYMKEY& record, KeyBlob& blob) {
  // The attributes are changed on a copy, so the caller's record stays as it is. The copy still
  // contains the private numbers, if there were any, and is wiped on every way out; `wipe` is
  // declared after it and so runs while the copy still exists.
  KV_ASYMKEY copy = record;
  const WipeOnExit wipe(copy);
  copy.attributes = (copy.attributes & ~key::kPrivate) | key::kPublic;
  return KV_KEY_RecordToFile(device, copy, blob, true) == KVR_SUCCESS ? KVR_SUCCESS : KVR_INTERNAL_ERROR;
}

// Slots 111 and 115.
std::uint32_t gen_wrap(std::uint32_t handle, std::uint32_t id, std::uint32_t parameter, std::uint8_t* output,
                       std::uint32_t* output_length, std::uint32_t* key, Command command, std::uint16_t file,
                       std::uint32_t expected) {
  // The output is required here, unlike in import_record, so there is no call for the length
  // alone.
  if (parameter == 0 || !output || !output_length || !key) return KVR_INVALID_PARAM;
  return with_device_object(handle,
                            [&](const Session& token, const std::shared_ptr<DeviceObject>& device) -> std::uint32_t {
                              // The file id below is meaningful only within the selected
                              // application. The id need not have been opened, as this command
                              // carries no authentication code.
                              if (const std::uint32_t failed = select_id(token, id_name(id))) return failed;
                              const auto word = le32(parameter);
                              const auto file_id = le16(file);
                              // The parameter comes first, then the file id, both least
                              // significant byte first: parameter 0x401 with file 0x2F01 goes out
                              // as 01 04 00 00 01 2F.
                              const std::array pieces{Bytes(word), Bytes(file_id)};
                              return new_session_key(token, device, {.id = command, .le = expected, .data = pieces},
                                                     expected, {.buffer = output, .length = output_length}, key);
                            });
}

// Slots 112 and 116.
std::uint32_t gen_wrap_ext(std::uint32_t handle, std::uint32_t parameter, const KV_ASYMKEY* record,
                           std::uint8_t* output, std::uint32_t* output_length, std::uint32_t* key, Command command,
                           std::uint32_t expected) {
  // Takes no application id: the wrapping key comes from the caller's record and travels with the
  // command, so nothing is selected on the token.
  if (!record || parameter == 0 || !output || !output_length || !key) return KVR_INVALID_PARAM;
  return with_device_object(handle,
                            [&](const Session& token, const std::shared_ptr<DeviceObject>& device) -> std::uint32_t {
                              KeyBlob blob;
                              if (const std::uint32_t rejected = public_blob(*device, *record, blob)) return rejected;
                              const auto word = le32(parameter);
                              // The whole payload is sent, including the four bytes of file ids at
                              // its start, which import_record leaves out.
                              const std::array pieces{Bytes(word), blob.payload_bytes()};
                              return new_session_key(token, device, {.id = command, .le = expected, .data = pieces},
                                                     expected, {.buffer = output, .length = output_length}, key);
                            });
}

// Slots 113 and 117.
std::uint32_t unwrap(std::uint32_t handle, std::uint32_t id, const std::uint8_t* wrapped, std::uint32_t length,
                     std::uint32_t* key, Command command, std::uint16_t file) {
  if (!wrapped || length == 0 || !key) return KVR_INVALID_PARAM;
  return with_device_object(
      handle, [&](const Session& token, const std::shared_ptr<DeviceObject>& device) -> std::uint32_t {
        const std::string name = id_name(id);
        // Unwrapping uses a private key, so the id must have been opened through KV_APP_OpenById:
        // its kept value is what the authentication code is made from. An id that is not open ends
        // here, before any command is sent.
        const auto opened = find_by_id(*device, name);
        if (!opened) return KVR_INVALID_HANDLE;
        if (const std::uint32_t failed = select_id(token, name)) return failed;
        // Made after the select and directly before the command that carries it, all under the one
        // session.
        const KeyAuthorisation authorisation = id_authorisation(token, opened.get());
        // The private key file's id and a zero u16: file 0x2F02 gives 02 2F 00 00. The wrapped key
        // follows, and then the code if there is one.
        std::array<std::uint8_t, 4> head{};
        Writer(head, Endian::Little).put(static_cast<u16>(file)).put(u16{0});
        const std::array pieces{Bytes(head), Bytes(wrapped, length), authorisation.code_bytes()};
        // The empty KeyOut asks for no wrapped output, so only the key id is taken from the
        // answer. The key object starts with algorithm class 0; KV_KEY_SetValue can set the
        // algorithm afterwards.
        return new_session_key(token, device,
                               {.id = command, .flags = authorisation.flags, .le = kUnwrapAnswer, .data = pieces},
                               kUnwrapAnswer, {}, key);
      });
}

// Slots 114 and 118.
std::uint32_t import_record(std::uint32_t handle, std::uint32_t id, std::uint32_t parameter, const KV_ASYMKEY* record,
                            std::uint8_t* output, std::uint32_t* output_length, std::uint32_t* key) {
  // The output may be null here, but the length may not: new_session_key then reports the size and
  // still hands out the new key. The size includes the u32 of family and bit length that goes in
  // front of the wrapped key.
  if (!record || !output_length || !key) return KVR_INVALID_PARAM;
  return with_device_object(
      handle, [&](const Session& token, const std::shared_ptr<DeviceObject>& device) -> std::uint32_t {
        KeyBlob blob;
        if (const std::uint32_t rejected = public_blob(*device, *record, blob)) return rejected;
        // Only a key placed in an application needs the directory; for others the id is not used
        // at all.
        if (blob.in_container) {
          if (const std::uint32_t failed = select_id(token, id_name(id))) return failed;
        }
        const auto word = le32(parameter);
        // Skips the file ids in the first four bytes of the payload; this command takes the
        // parameter and the key itself.
        const std::array pieces{Bytes(word), blob.payload_bytes().subspan(4)};
        // The answer is a wrapped key like that of command 57: the room for the longest of them.
        return new_session_key(
            token, device, {.id = Command::ImportKeyObject, .le = kWrapRsa, .data = pieces}, kWrapRsa,
            {.buffer = output, .length = output_length, .head = blob.family | blob.bits, .flags = 0}, key);
      });
}

// Reads the parts of `word` (0x10000 public, 0x20000 private) of the files `ids` into the record,
// with the RSA bit length from the answer (`bits` 0) or the one given.
std::uint32_t read_parts(const Session& token, std::uint32_t word, const KeyBlob& blob, std::uint32_t bits,
                         KV_ASYMKEY& record) {
  const bool with_public = (word & key::kPublic) != 0;
  const bool with_private = (word & key::kPrivate) != 0;
  // Asks for no more than the parts wanted, so the lengths in `blob` must have been filled in by
  // the caller.
  const std::uint32_t expected = (with_public ? blob.public_length : 0u) + (with_private ? blob.private_length : 0u);
  const auto public_id = le16(blob.public_id);
  const auto private_id = le16(blob.private_id);
  const std::array pieces{Bytes(public_id), Bytes(private_id)};
  const Answer answer =
      token.send({.id = Command::ReadKeyPair, .p1 = word, .p2 = word, .le = expected, .data = pieces}, expected);
  if (!answer.ok()) return answer.result();
  const Bytes data = answer.data();
  DeviceObject& device = token.device();
  if (blob.family == key::kSm2) {
    // Without a given bit length an SM2 number is taken as 32 bytes, the same as 256 / 8.
    const std::uint32_t size = bits == 0 ? kSm2Value : bits / 8;
    if (const std::uint32_t failed = store_sm2(device, data, size, with_public, with_private, record)) return failed;
    record.attributes |= kSm2Read;
    // The length is also remembered on the device: KV_KEY_AsymOperationEx adds these bits to the
    // attributes of its later calls.
    device.key_word |= kSm2Read;
    return KVR_SUCCESS;
  }
  if (bits == 0) {
    // The copy below reads four bytes, and store_rsa checks the answer's length only once it knows
    // the bit length.
    if (data.size() < 4) return KVR_INTERNAL_ERROR;
    std::memcpy(&bits, data.data(), 4);  // host order
  }
  if (const std::uint32_t failed = store_rsa(device, data, bits, with_public, with_private, record)) return failed;
  record.attributes |= bits;
  device.key_word |= bits;
  return KVR_SUCCESS;
}

// ---- The asymmetric operation and the agreement in an application ----

namespace op {
constexpr std::uint32_t kModeBits = 0x7;
constexpr std::uint32_t kPrivateOp = 0;
constexpr std::uint32_t kVerify = 1;
constexpr std::uint32_t kEncrypt = 2;
constexpr std::uint32_t kDecrypt = 3;
constexpr std::uint32_t kExternal = 0x10;  // the key is the record's
constexpr std::uint32_t kRsaBlock = 0x20;  // what RSA encryption and decryption add
constexpr std::uint32_t kSm2Value = 32;
// C1 is a curve point of 64 bytes and C3 a 32-byte hash, so a ciphertext is always 96 bytes longer
// than its text.
constexpr std::uint32_t kSm2Overhead = 96;  // C1 and C3 of an SM2 ciphertext
constexpr std::uint32_t kSm2Signature = 64;
constexpr std::uint32_t kRsaSignature = 256;
constexpr std::uint32_t kMaxRsaInput = 256;
// The length goes to the token as a u16, so a longer input could not be stated.
constexpr std::uint32_t kMaxLengthField = 0xFFFF;
}  // namespace op

// One call of slot 120 as its mode sees it.
struct AppOperation {
  // Everything here refers to memory of the caller or of the enclosing session, so the structure
  // must not outlive the call it was built for.
  const Session& token;
  std::uint32_t word = 0;
  const KV_ASYMKEY* record = nullptr;
  const ApplicationObject* opened = nullptr;  // the open id's object, with attribute 0x8
  Bytes input;
  std::uint8_t* output = nullptr;
  // Room on entry and size on return, except when verifying, where it is the length of the
  // signature in `output`.
  std::uint32_t* output_length = nullptr;

  [[nodiscard]] std::uint32_t mode() const { return word & op::kModeBits; }
  [[nodiscard]] bool rsa() const { return (word & key::kFamily) == key::kRsa; }
  [[nodiscard]] bool sm2() const { return (word & key::kFamily) == key::kSm2; }
  [[nodiscard]] bool external() const { return (word & op::kExternal) != 0; }
};

// The key file of a mode in the application: SM2, and every family but RSA, in 0x2F05-0x2F08.
std::uint16_t operation_file(const AppOperation& call) {
  // Modes 0 and 1 take the second pair of the family whatever the signing bit says: RSA 0x2F04 and
  // 0x2F03, SM2 0x2F08 and 0x2F07. Encryption and decryption take that pair only with the signing
  // bit set, else the first one: RSA 0x2F01 and 0x2F02, SM2 0x2F05 and 0x2F06.
  const std::uint16_t base = call.rsa() ? 0x2F01 : 0x2F05;
  const bool signing = (call.word & key::kSigningPair) != 0;
  switch (call.mode()) {
    case op::kPrivateOp: return static_cast<std::uint16_t>(base + 3);
    case op::kVerify: return static_cast<std::uint16_t>(base + 2);
    case op::kEncrypt: return static_cast<std::uint16_t>(base + (signing ? 2 : 0));
    // Only decryption arrives here, since check_operation refuses modes 4 to 7.
    default: return static_cast<std::uint16_t>(base + (signing ? 3 : 1));
  }
}

// The key reference: the record's public part without file ids and u16 0, else the key file's id
// (or 0 for the device's key).
std::uint32_t operation_reference(const AppOperation& call, SecretBytes& out) {
  // The key is copied into `out` because `blob` ends with this block, while the request that
  // follows holds only views.
  if (call.external()) {
    KeyBlob blob;
    if (const std::uint32_t rejected = public_blob(call.token.device(), *call.record, blob)) return rejected;
    const Bytes payload = blob.payload_bytes().subspan(4);
    out.assign(payload.begin(), payload.end());
    out.insert(out.end(), 2, 0);
    return KVR_SUCCESS;
  }
  // No opened object means that the attributes did not place the key in an application.
  const auto id = le16(call.opened ? operation_file(call) : 0);
  out.assign(id.begin(), id.end());
  return KVR_SUCCESS;
}

// The answer of a mode, at most `expected` bytes, to an output of *output_length bytes.
std::uint32_t give_answer(const AppOperation& call, const Answer& answer, std::uint32_t expected, bool reverse) {
  if (!answer.ok()) return answer.result();
  const Bytes got = answer.data();
  if (got.size() > expected) return KVR_INTERNAL_ERROR;
  const auto size = static_cast<std::uint32_t>(got.size());
  // The needed size is reported, but the token has already done the operation; a second call with
  // more room runs it again.
  if (*call.output_length < size) {
    *call.output_length = size;
    return KVR_BUFFER_TOO_SMALL;
  }
  std::ranges::copy(got, call.output);
  // Swapped in the caller's buffer after copying, so the answer view itself stays untouched. Only
  // decryption asks for this; signatures and ciphertexts are passed on in the order the token sent
  // them.
  if (reverse) call.token.device().swap_number(MutableBytes(call.output, size));
  *call.output_length = size;
  return KVR_SUCCESS;
}

// The input rule of a mode, by the family of `word`; a caller's key in a private-key mode is not
// supported (it would cross the wire in the clear).
std::uint32_t check_operation(std::uint32_t word, std::uint32_t n) {
  const std::uint32_t family = word & key::kFamily;
  const bool sm2 = family == key::kSm2;
  // One full block of a 1024-bit or a 2048-bit key; RSA data of another length must be padded by
  // the caller first.
  const bool rsa_block = family == key::kRsa && (n == 128 || n == 256);
  bool allowed = true;
  switch (word & op::kModeBits) {
    case op::kPrivateOp:
    // The limit of 32 for SM2 also keeps the padding length in run_operation, 32 - n, from
    // wrapping below zero.
    case op::kVerify: allowed = n <= (sm2 ? op::kSm2Value : op::kMaxRsaInput); break;
    // Families other than RSA and SM2 fail here and in decryption, because `rsa_block` is false
    // for them.
    case op::kEncrypt: allowed = sm2 ? n <= op::kSm2Overhead : rsa_block; break;
    // An SM2 ciphertext needs at least one byte beyond its 96 bytes of C1 and C3: 97 is accepted
    // and 96 refused. That also keeps the answer length n - 96 in run_operation above zero.
    case op::kDecrypt: allowed = sm2 ? n > op::kSm2Overhead && n <= op::kMaxLengthField : rsa_block; break;
    default: return KVR_INVALID_PARAM;
  }
  if (!allowed) return KVR_INVALID_PARAM;
  const std::uint32_t mode = word & op::kModeBits;
  // Checked after the length, so a wrong length with a caller's key gives KVR_INVALID_PARAM and
  // not KVR_NOT_SUPPORT.
  if ((word & op::kExternal) != 0 && (mode == op::kPrivateOp || mode == op::kDecrypt)) return KVR_NOT_SUPPORT;
  return KVR_SUCCESS;
}

// Sends the operation; its arguments passed check_operation.
std::uint32_t run_operation(const AppOperation& call) {
  const std::uint32_t mode = call.mode();
  const auto n = static_cast<std::uint32_t>(call.input.size());
  const bool private_mode = mode == op::kPrivateOp || mode == op::kDecrypt;
  std::uint32_t word = call.word;
  // The key travels in the command itself, so the word sent to the token must not refer to one in
  // an application as well.
  if (call.external()) word &= ~key::kInContainer;
  if (call.rsa() && (mode == op::kEncrypt || mode == op::kDecrypt)) word |= op::kRsaBlock;

  SecretBytes reference;
  if (const std::uint32_t rejected = operation_reference(call, reference)) return rejected;
  // SM2 values of modes 0 and 1 go as 32-byte numbers, least significant byte first; other
  // values of modes 0 to 2 are reversed as they are, and a ciphertext goes as given.
  SecretBytes value;
  if (call.sm2() && (mode == op::kPrivateOp || mode == op::kVerify)) {
    // The zeros go in front because the input is still most significant byte first. A 20-byte
    // value gets 12 of them, and the swap below moves them to the end, where the high bytes of the
    // token's number belong.
    value.assign(op::kSm2Value - n, 0);
    value.insert(value.end(), call.input.begin(), call.input.end());
  } else {
    value.assign(call.input.begin(), call.input.end());
  }
  if (mode != op::kDecrypt) call.token.device().swap_number(MutableBytes(value));
  // For SM2 mode 0 the length stated is that of the padded value, 32; the other modes state the
  // length of the caller's input.
  const std::uint32_t length_field = call.sm2() && mode == op::kPrivateOp ? op::kSm2Value : n;
  const auto length = le16(length_field);
  // Only the private-key modes prove the kept value, and only for a key in an application.
  // Verification and encryption go without a code.
  const KeyAuthorisation authorisation =
      private_mode && call.opened ? id_authorisation(call.token, call.opened) : KeyAuthorisation{};

  if (mode == op::kVerify) {
    // When verifying, the output buffer is an input: it holds the signature, and *output_length is
    // its length, which must be 1 to 256. Nothing is written to either.
    if (*call.output_length == 0 || *call.output_length > op::kRsaSignature) return KVR_INVALID_PARAM;
    const Bytes signature(call.output, *call.output_length);
    // RSA sends the length of the input, not the input: the token gives back the recovered block.
    const std::array pieces{Bytes(reference), Bytes(length), call.rsa() ? Bytes{} : Bytes(value), signature};
    const std::uint32_t expected = call.rsa() ? *call.output_length : 0;
    const Answer answer = call.token.send(
        {.id = Command::PrivateKeyOp, .p1 = word, .p2 = word, .le = expected, .data = pieces}, expected);
    // For SM2 the token checks the signature itself, so the result of the exchange is the verdict.
    // For RSA a successful exchange only means that a block came back, which still has to be
    // compared.
    if (!answer.ok() || !call.rsa()) return answer.result();
    // Compared with the reversed input, as the token's block is least significant byte first too.
    // Both must have the signature's length: with a 256-byte signature an input of fewer than 256
    // bytes gives KVR_CALC_ERROR, so the caller passes the whole padded block.
    return answer.data().size() == signature.size() && std::ranges::equal(answer.data(), value) ? KVR_SUCCESS
                                                                                                : KVR_CALC_ERROR;
  }
  const std::array pieces{Bytes(reference), Bytes(length), Bytes(value), authorisation.code_bytes()};
  std::uint32_t expected = 0;
  switch (mode) {
    case op::kPrivateOp: expected = call.rsa() ? op::kRsaSignature : op::kSm2Signature; break;
    // A 32-byte SM2 text gives 128 bytes of ciphertext, and decrypting those 128 gives 32 again.
    // An RSA block keeps its length in both directions.
    case op::kEncrypt: expected = call.sm2() ? n + op::kSm2Overhead : n; break;
    default: expected = call.sm2() ? n - op::kSm2Overhead : n; break;
  }
  const Answer answer = call.token.send({.id = Command::PrivateKeyOp,
                                         .flags = authorisation.flags,
                                         .p1 = word,
                                         .p2 = word,
                                         .le = expected,
                                         .data = pieces},
                                        expected);
  return give_answer(call, answer, expected, mode == op::kDecrypt);
}

}  // namespace

}  // namespace skf::devlib

using skf::Bytes;
using skf::devlib::ApplicationObject;
using skf::devlib::DeviceObject;
using skf::devlib::KeyAuthorisation;
using skf::devlib::KeyBlob;
using skf::devlib::Session;
namespace key = skf::devlib::key;

// Proves a value to the token and keeps it for the id, so that later calls with the same id can
// authorise private-key commands. The caller gets no handle: the id itself, through its decimal
// name, leads back to the object.
std::uint32_t KV_APP_OpenById(std::uint32_t device, std::uint32_t id, const std::uint8_t* value, std::uint32_t length) {
  using namespace skf::devlib;
  if (!value || length == 0 || length > kKeptValueSize) return skf::KVR_INVALID_PARAM;
  return with_device_object(
      device, [&](const Session& token, const std::shared_ptr<DeviceObject>& owner) -> std::uint32_t {
        const std::string name = id_name(id);
        // The value kept as a PIN is: under the device's in-memory key.
        auto fresh = std::make_shared<ApplicationObject>();
        // The value goes into a new object first, so an id that is already open keeps its old
        // value until the token has accepted the new one.
        if (const std::uint32_t failed = keep_pin(*owner, *fresh, Bytes(value, length))) return failed;
        const auto opened = find_by_id(*owner, name);
        // The same value for an open id succeeds at once, without selecting the application or
        // verifying again. The kept forms are compared, not the plain values.
        if (opened && opened->kept_pin_length == fresh->kept_pin_length &&
            same_value(opened->kept_pin.span(), fresh->kept_pin.span())) {
          return skf::KVR_SUCCESS;
        }
        KV_FILEINFO info{};
        // Selected before the code is made, since the verification applies to the application that
        // is current on the token. The file information is needed only for a new object.
        if (const std::uint32_t failed = select_id(token, name, &info)) return failed;
        skf::SecretArray<kAuthCodeSize> code;
        if (const std::uint32_t failed =
                KV_SM_AuthCode(token, fresh->kept_pin.span(), fresh->kept_pin_length, code.span()))
          return failed;
        // Only the authentication code is sent; the value itself does not leave the library in
        // this command.
        const std::array pieces{Bytes(code.span())};
        if (const std::uint32_t failed = token.send({.id = skf::codec::Command::VerifyPin, .data = pieces}).result())
          return failed;
        if (opened) {
          // Replaced in the existing object, so the id still has a single object and whoever holds
          // it sees the new value.
          opened->kept_pin = fresh->kept_pin;
          opened->kept_pin_length = fresh->kept_pin_length;
          return skf::KVR_SUCCESS;
        }
        // The name and the device are what KV_APP_MatchIdName compares, so they must be set before
        // the object enters the table, or find_by_id would not find it.
        fresh->name = name;
        fresh->file_id = info.file_id;
        fresh->device = owner;
        return current_registry()->table<ApplicationObject>().add(std::move(fresh));
      });
}

std::uint32_t KV_APP_CloseById(std::uint32_t device, std::uint32_t id) {
  using namespace skf::devlib;
  return with_device_object(device,
                            [&](const Session& token, const std::shared_ptr<DeviceObject>& owner) -> std::uint32_t {
                              const std::string name = id_name(id);
                              if (const std::uint32_t failed = select_id(token, name)) return failed;
                              // The token's security state is reset before the object is dropped.
                              // If the select or the reset fails, the object and its kept value
                              // remain, and the call can be repeated.
                              if (const std::uint32_t failed = KV_DEV_ResetSecurity(token)) return failed;
                              // An id that is not open here is no error: the token has been reset
                              // all the same.
                              if (const auto opened = find_by_id(*owner, name)) {
                                if (const auto registry = current_registry())
                                  registry->table<ApplicationObject>().remove_object(opened.get());
                              }
                              return skf::KVR_SUCCESS;
                            });
}

// Which parts are read, of which family and from where, is all taken from the attributes the
// caller has set in the record. On success the bit length found is added to them.
std::uint32_t KV_KEY_ReadPair(std::uint32_t device, std::uint32_t id, KV_ASYMKEY* record) {
  using namespace skf::devlib;
  if (!record) return skf::KVR_INVALID_PARAM;
  return with_device_object(device, [&](const Session& token, const std::shared_ptr<DeviceObject>&) -> std::uint32_t {
    KeyBlob blob;
    if (const std::uint32_t rejected = fill_key_header(record->attributes, blob)) return rejected;
    if (blob.in_container) {
      if (const std::uint32_t failed = select_id(token, id_name(id))) return failed;
    }
    // The 0 lets an RSA answer state its own bit length, and makes an SM2 read use 32-byte
    // numbers.
    return read_parts(token, record->attributes, blob, 0, *record);
  });
}

// Generates a new key pair on the token and then reads it into the record. With a pair in an
// application this writes to its key files, so it is not a plain read.
std::uint32_t KV_KEY_ExportPairInApp(std::uint32_t device, std::uint32_t id, KV_ASYMKEY* record) {
  using namespace skf::devlib;
  if (!record) return skf::KVR_INVALID_PARAM;
  return with_device_object(
      device, [&](const Session& token, const std::shared_ptr<DeviceObject>& owner) -> std::uint32_t {
        const std::uint32_t attributes = record->attributes;
        KeyBlob blob;
        // Both part bits are added because generation always names a public and a private file,
        // whichever parts the caller asked for.
        if (const std::uint32_t rejected = fill_key_header(attributes | key::kParts, blob)) return rejected;
        KeyAuthorisation authorisation;
        if (blob.in_container) {
          const std::string name = id_name(id);
          const auto opened = find_by_id(*owner, name);
          if (!opened) return skf::KVR_INVALID_HANDLE;
          if (const std::uint32_t failed = select_id(token, name)) return failed;
          // Both files are seen to before the command that generates the pair, because it refers
          // to them by id only. If the second one fails, nothing here undoes the first.
          if (const std::uint32_t failed =
                  KV_KEY_EnsureFile(token, blob.public_kind, blob.public_id, blob.public_name, blob.public_length, 0)) {
            return failed;
          }
          // The caller's creation option applies to the private file alone; the public one gets 0.
          if (const std::uint32_t failed =
                  KV_KEY_EnsureFile(token, blob.private_kind, blob.private_id, blob.private_name, blob.private_length,
                                    attributes & key::kCreationOption)) {
            return failed;
          }
          // Made last, after the file commands, so that it stands next to the command it
          // authorises.
          authorisation = id_authorisation(token, opened.get());
        }
        // Remembered before the command is sent, so the family and length stay on the device
        // object even when generation fails.
        owner->key_word |= attributes & (key::kFamily | key::kBits);
        const auto public_id = le16(blob.public_id);
        const auto private_id = le16(blob.private_id);
        const std::array pieces{Bytes(public_id), Bytes(private_id), authorisation.code_bytes()};
        // No answer data is expected, only success; the numbers come from the separate read below.
        if (const std::uint32_t failed = token
                                             .send({.id = skf::codec::Command::GenKeyPair,
                                                    .flags = authorisation.flags,
                                                    .p1 = attributes,
                                                    .p2 = attributes,
                                                    .data = pieces})
                                             .result()) {
          return failed;
        }
        // A pair in an application gives back its public part only; a pair of the device both.
        const std::uint32_t word =
            blob.in_container ? (attributes & ~key::kPrivate) | key::kPublic : attributes | key::kParts;
        // The bit length is known from the attributes, so it is passed on and not taken from the
        // answer.
        return read_parts(token, word, blob, blob.bits, *record);
      });
}

// Makes a session key on the token and returns it wrapped for the RSA public key in file 0x2F01 of
// the application. The answer's limit of 260 bytes leaves 256 for the wrapped key, one block of a
// 2048-bit key.
std::uint32_t KV_SKEY_GenWrapRsa(std::uint32_t device, std::uint32_t id, std::uint32_t parameter, std::uint8_t* output,
                                 std::uint32_t* output_length, std::uint32_t* key) {
  using namespace skf::devlib;
  return gen_wrap(device, id, parameter, output, output_length, key, skf::codec::Command::RsaGenWrap, kRsaPublic,
                  kWrapRsa);
}

// The same with the SM2 public key in file 0x2F05; after the four-byte head up to 252 bytes of
// wrapped key can follow.
std::uint32_t KV_SKEY_GenWrapEcc(std::uint32_t device, std::uint32_t id, std::uint32_t parameter, std::uint8_t* output,
                                 std::uint32_t* output_length, std::uint32_t* key) {
  using namespace skf::devlib;
  return gen_wrap(device, id, parameter, output, output_length, key, skf::codec::Command::EccGenWrap, kSm2Public,
                  kWrapEcc);
}

// Wraps the new session key for the RSA key in the caller's record; only the public part of that
// record is sent.
std::uint32_t KV_SKEY_GenWrapExtRsa(std::uint32_t device, std::uint32_t parameter, const KV_ASYMKEY* record,
                                    std::uint8_t* output, std::uint32_t* output_length, std::uint32_t* key) {
  using namespace skf::devlib;
  return gen_wrap_ext(device, parameter, record, output, output_length, key, skf::codec::Command::RsaGenWrapExt,
                      kWrapRsa);
}

// As above for an SM2 record, with the shorter limit on the answer.
std::uint32_t KV_SKEY_GenWrapExtEcc(std::uint32_t device, std::uint32_t parameter, const KV_ASYMKEY* record,
                                    std::uint8_t* output, std::uint32_t* output_length, std::uint32_t* key) {
  using namespace skf::devlib;
  return gen_wrap_ext(device, parameter, record, output, output_length, key, skf::codec::Command::EccGenWrapExt,
                      kWrapEcc);
}

// The counterpart of KV_SKEY_GenWrapRsa: it takes the private key in file 0x2F02 and needs the id
// to be open.
std::uint32_t KV_SKEY_UnwrapRsa(std::uint32_t device, std::uint32_t id, const std::uint8_t* wrapped,
                                std::uint32_t length, std::uint32_t* key) {
  using namespace skf::devlib;
  return unwrap(device, id, wrapped, length, key, skf::codec::Command::RsaUnwrap, kRsaPrivate);
}

// The counterpart of KV_SKEY_GenWrapEcc, with the private key in file 0x2F06.
std::uint32_t KV_SKEY_UnwrapEcc(std::uint32_t device, std::uint32_t id, const std::uint8_t* wrapped,
                                std::uint32_t length, std::uint32_t* key) {
  using namespace skf::devlib;
  return unwrap(device, id, wrapped, length, key, skf::codec::Command::EccUnwrap, kSm2Private);
}

std::uint32_t KV_SKEY_ImportRecord(std::uint32_t device, std::uint32_t id, std::uint32_t parameter,
                                   const KV_ASYMKEY* record, std::uint8_t* output, std::uint32_t* output_length,
                                   std::uint32_t* key) {
  return skf::devlib::import_record(device, id, parameter, record, output, output_length, key);
}

// Runs the same operation as the slot before it; a change to import_record affects both.
std::uint32_t KV_SKEY_ImportRecordB(std::uint32_t device, std::uint32_t id, std::uint32_t parameter,
                                    const KV_ASYMKEY* record, std::uint8_t* output, std::uint32_t* output_length,
                                    std::uint32_t* key) {
  return skf::devlib::import_record(device, id, parameter, record, output, output_length, key);
}

std::uint32_t KV_SKEY_ExportByHandle(std::uint32_t device, std::uint32_t id, const KV_ASYMKEY* record,
                                     const std::uint8_t* data, std::uint32_t length, std::uint8_t* output,
                                     std::uint32_t* output_length) {
  using namespace skf::devlib;
  if (!record || !data || length == 0 || !output || !output_length) return skf::KVR_INVALID_PARAM;
  return with_device_object(
      device, [&](const Session& token, const std::shared_ptr<DeviceObject>& owner) -> std::uint32_t {
        KeyBlob blob;
        // Converted before anything is selected, so a record that cannot be converted costs no
        // exchange with the token. Its public part goes out; the private key is named only by the
        // id of its file.
        if (const std::uint32_t rejected = public_blob(*owner, *record, blob)) return rejected;
        const std::string name = id_name(id);
        const auto opened = find_by_id(*owner, name);
        if (!opened) return skf::KVR_INVALID_HANDLE;
        if (const std::uint32_t failed = select_id(token, name)) return failed;
        const KeyAuthorisation authorisation = id_authorisation(token, opened.get());
        std::array<std::uint8_t, 4> head{};
        skf::Writer(head, skf::Endian::Little).put(static_cast<skf::u16>(blob.private_id)).put(skf::u16{0});
        // Four bytes, unlike the two-byte length field of the asymmetric operation. It separates
        // the data from the code, which may or may not follow.
        const auto data_length = le32(length);
        const std::array pieces{Bytes(head), blob.payload_bytes().subspan(4), Bytes(data_length), Bytes(data, length),
                                authorisation.code_bytes()};
        const auto command = blob.family == key::kRsa ? skf::codec::Command::SessionKeyExportRsa
                                                      : skf::codec::Command::SessionKeyExportEcc;
        const Answer answer = token.send(
            {.id = command, .flags = authorisation.flags, .le = kExportAnswer, .data = pieces}, kExportAnswer);
        if (!answer.ok()) return answer.result();
        const Bytes got = answer.data();
        if (got.size() > kExportAnswer) return skf::KVR_INTERNAL_ERROR;
        const auto size = static_cast<std::uint32_t>(got.size());
        // The size needed is reported without copying; the token has done its work by then, and
        // the next call repeats it.
        if (*output_length < size) {
          *output_length = size;
          return skf::KVR_BUFFER_TOO_SMALL;
        }
        std::ranges::copy(got, output);
        *output_length = size;
        return skf::KVR_SUCCESS;
      });
}

std::uint32_t KV_SKEY_Generate(std::uint32_t device, std::uint32_t id, std::uint32_t parameter, std::uint32_t algorithm,
                               std::uint8_t* output, std::uint32_t* output_length, std::uint32_t* key) {
  using namespace skf::devlib;
  // The row supplies the token's own algorithm byte; an algorithm without a row is refused before
  // the device is locked.
  const KV_CIPHER_DESC* row = cipher_desc(algorithm);
  if (!row || parameter == 0 || !key || !output || !output_length) return skf::KVR_INVALID_PARAM;
  return with_device_object(
      device, [&](const Session& token, const std::shared_ptr<DeviceObject>& owner) -> std::uint32_t {
        if (const std::uint32_t failed = select_id(token, id_name(id))) return failed;
        const auto word = le32(parameter);
        const auto file = le16(kSessionKeyFileId);
        // A zero byte and the algorithm byte, so the data is eight bytes in all: the parameter,
        // the file id and these two. The answer has at most 36 bytes, of which up to 32 go to the
        // caller.
        const std::array<std::uint8_t, 2> kind{0, row->device_algorithm};
        const std::array pieces{Bytes(word), Bytes(file), Bytes(kind)};
        return new_session_key(
            token, owner, {.id = skf::codec::Command::SessionKeyGenerate, .le = kGenerateAnswer, .data = pieces},
            kGenerateAnswer,
            {.buffer = output, .length = output_length, .algorithm_class = algorithm & cipher::kKindMask}, key);
      });
}

std::uint32_t KV_SKEY_Import(std::uint32_t device, std::uint32_t id, std::uint32_t algorithm,
                             const std::uint8_t* key_bytes, std::uint32_t key_length, std::uint32_t* key) {
  using namespace skf::devlib;
  constexpr std::uint32_t kReference = 4;  // u16 0x2800, u8 0, the algorithm byte
  const KV_CIPHER_DESC* row = cipher_desc(algorithm);
  // The limit counts the four bytes of the reference too, so that reference and key together stay
  // within kMaxTransferData. The subtraction is on the constant side, where a huge key_length
  // cannot make it overflow.
  if (!row || !key || !key_bytes || key_length == 0 || key_length > kMaxTransferData - kReference) {
    return skf::KVR_INVALID_PARAM;
  }
  return with_device_object(
      device, [&](const Session& token, const std::shared_ptr<DeviceObject>& owner) -> std::uint32_t {
        if (const std::uint32_t failed = select_id(token, id_name(id))) return failed;
        // The key goes under the key-transfer encryption, as every session key does, with its
        // reference: the token decrypts the data with the challenge it gave.
        skf::SecretBytes plain(kReference + key_length);
        // A 16-byte key makes 20 bytes: 00 28 00, the algorithm byte, then the key. The buffer
        // holds the key in the clear, hence a secret type.
        skf::Writer(plain, skf::Endian::Little)
            .put(skf::u16{kSessionKeyFileId})
            .put(skf::u8{0})
            .put(skf::u8{row->device_algorithm})
            .put(Bytes(key_bytes, key_length));
        skf::SecretBytes wrapped(transfer_size(token.device(), static_cast<std::uint32_t>(plain.size())));
        // Wrapped after the select and immediately before the import, in the same session: another
        // command that asks for a challenge in between could make the token decrypt with the wrong
        // one.
        if (const std::uint32_t failed = KV_KEY_WrapForTransfer(token, plain, wrapped, nullptr)) return failed;
        const std::array pieces{Bytes(wrapped)};
        return new_session_key(token, owner,
                               {.id = skf::codec::Command::SessionKeyImport,
                                .flags = skf::codec::build_flag::kProtected,
                                .le = kUnwrapAnswer,
                                .data = pieces},
                               kUnwrapAnswer, {.algorithm_class = algorithm & cipher::kKindMask}, key);
      });
}

// Changes only the library's key object and sends nothing, so it takes no session. The settings
// are for later operations with this handle.
std::uint32_t KV_KEY_SetValue(std::uint32_t key, const KV_CIPHER_PARAM* param) {
  using namespace skf::devlib;
  if (!param || key == 0) return skf::KVR_INVALID_PARAM;
  const auto object = lookup<KeyObject>(key);
  if (!object) return skf::KVR_INVALID_HANDLE;
  const KV_CIPHER_DESC* row = cipher_desc(param->algorithm);
  if (!row) return skf::KVR_INTERNAL_ERROR;
  constexpr std::uint32_t kIvGiven = 0x2;
  // The IV length has to match the algorithm only when the algorithm word says that an IV is
  // given. The upper bound that follows applies in either case, so a stored length never exceeds
  // the IV buffer.
  if ((param->algorithm & kIvGiven) != 0 && row->iv_length != param->iv_length) return skf::KVR_INVALID_PARAM;
  if (param->iv_length > kMaxIvLength) return skf::KVR_INVALID_PARAM;
  object->algorithm_class = param->algorithm & cipher::kKindMask;
  object->iv_length = param->iv_length;
  object->algorithm = param->algorithm;
  object->feedback = param->feedback;
  // The whole array is copied; iv_length tells how many of its bytes count.
  std::copy(std::begin(param->iv), std::end(param->iv), object->iv.begin());
  return skf::KVR_SUCCESS;
}

std::uint32_t KV_KEY_AsymOperationEx(std::uint32_t device, std::uint32_t id, std::uint32_t attributes,
                                     const KV_ASYMKEY* record, const std::uint8_t* input, std::uint32_t length,
                                     std::uint8_t* output, std::uint32_t* output_length) {
  using namespace skf::devlib;
  if (!input || length == 0 || !output || !output_length) return skf::KVR_INVALID_PARAM;
  if ((attributes & op::kExternal) != 0 && !record) return skf::KVR_INVALID_PARAM;
  // Done before the handle is resolved, so bad arguments never take the lock or reach the token.
  // run_operation relies on these limits for its length arithmetic.
  if (const std::uint32_t rejected = check_operation(attributes, length)) return rejected;
  return with_device_object(device,
                            [&](const Session& token, const std::shared_ptr<DeviceObject>& owner) -> std::uint32_t {
                              // Adds the key length remembered from the device's last reads and
                              // generated pairs, since the caller's attributes may carry none.
                              std::uint32_t word = attributes | (owner->key_word & key::kBits);
                              std::shared_ptr<ApplicationObject> opened;
                              if ((word & key::kInContainer) != 0) {
                                const std::string name = id_name(id);
                                if (const std::uint32_t failed = select_id(token, name)) return failed;
                                opened = find_by_id(*owner, name);
                                // An application key needs an open id in each mode, even for
                                // verification and encryption, which send no code.
                                if (!opened) return skf::KVR_INVALID_HANDLE;
                              }
                              // With no length from the caller or the device, SM2 counts as 256
                              // bits and the other families as 2048.
                              if ((word & key::kBits) == 0)
                                word |= (word & key::kFamily) == key::kSm2 ? 0x100u : 0x800u;
                              // The structure holds a plain pointer to the application object;
                              // `opened` keeps that object alive until the operation is over.
                              return run_operation({.token = token,
                                                    .word = word,
                                                    .record = record,
                                                    .opened = opened.get(),
                                                    .input = Bytes(input, length),
                                                    .output = output,
                                                    .output_length = output_length});
                            });
}

std::uint32_t KV_KEY_EccAgreeInApp(std::uint32_t device, std::uint32_t id, std::uint32_t attributes,
                                   const std::uint8_t* input, std::uint32_t length, std::uint8_t* output,
                                   std::uint32_t* output_length, std::uint32_t* key) {
  using namespace skf::devlib;
  // The longest answer of each mode, indexed by the mode itself. Entry 0 is never used, because
  // modes below 1 and above 4 are refused before the lookup.
  static constexpr std::array<std::uint32_t, 5> kExpected{0, 96, 160, 64, 0};
  constexpr std::uint32_t kModeBits = 0x7;
  constexpr std::uint32_t kApplicationKey = 0x100;
  constexpr std::uint16_t kAgreementKeyFile = 0x2F08;
  if (device == 0) return skf::KVR_INVALID_HANDLE;
  if (!output || !output_length || (!input && length != 0)) return skf::KVR_INVALID_PARAM;
  const std::uint32_t mode = attributes & kModeBits;
  if (mode < 1 || mode > 4) return skf::KVR_INVALID_PARAM;
  // Not 0 when the caller wants the agreed key as a session key object; with 0 the whole answer
  // goes to the output.
  const std::uint32_t key_class = attributes & cipher::kKindMask;
  const bool in_application = (attributes & key::kInContainer) != 0;
  const bool application_key = (attributes & kApplicationKey) != 0;
  // A key of the application needs the application; a key made needs a handle to go to.
  if (application_key && !in_application) return skf::KVR_INVALID_PARAM;
  // Mode 4 is exempt because it expects no answer, so it cannot bring a key id.
  if (key_class != 0 && mode != 4 && !key) return skf::KVR_INVALID_PARAM;
  return with_device_object(
      device, [&](const Session& token, const std::shared_ptr<DeviceObject>& owner) -> std::uint32_t {
        std::shared_ptr<ApplicationObject> opened;
        KeyAuthorisation authorisation;
        // Declared outside the branch that fills it, because `tail` is a view into it and must
        // remain valid until the command is sent.
        std::array<std::uint8_t, 4> files{};
        Bytes tail;
        if (in_application) {
          const std::string name = id_name(id);
          opened = find_by_id(*owner, name);
          if (!opened) return skf::KVR_INTERNAL_ERROR;
          if (const std::uint32_t failed = select_id(token, name)) return failed;
        }
        // Only modes 2 and 3 name key files and carry a code; the others send the caller's input
        // alone.
        if (mode == 2 || mode == 3) {
          skf::Writer ids(files, skf::Endian::Little);
          // For a key made in the application the tail is 08 2F 00 28: the agreement key file,
          // then the session key file. A zero id stands in where the key is not the application's,
          // and the second id is left out when no key is to be made.
          ids.put(static_cast<skf::u16>(in_application ? kAgreementKeyFile : 0));
          if (key_class != 0) ids.put(static_cast<skf::u16>(application_key ? kSessionKeyFileId : 0));
          tail = ids.written();
          // Outside an application `opened` is null, which gives an empty authorisation.
          authorisation = id_authorisation(token, opened.get());
        }
        const std::array pieces{input ? Bytes(input, length) : Bytes{}, tail, authorisation.code_bytes()};
        const std::uint32_t expected = kExpected[mode];
        const Answer answer = token.send({.id = skf::codec::Command::EccAgree,
                                          .flags = authorisation.flags,
                                          .p1 = attributes,
                                          .p2 = attributes,
                                          .le = expected,
                                          .data = pieces},
                                         expected);
        if (!answer.ok()) return answer.result();
        const Bytes got = answer.data();
        // Refused before anything is copied or registered.
        if (got.size() > expected) return skf::KVR_INTERNAL_ERROR;
        // An empty answer has to end here even when a key was asked for: the code below reads its
        // last byte as the key's id. In that case *key is not set.
        if (got.empty() || key_class == 0) {
          const auto size = static_cast<std::uint32_t>(got.size());
          if (*output_length < size) {
            *output_length = size;
            return skf::KVR_BUFFER_TOO_SMALL;
          }
          std::ranges::copy(got, output);
          *output_length = size;
          return skf::KVR_SUCCESS;
        }
        // The answer's last byte is the new key's id; the rest is the caller's.
        const KeyObject made{.algorithm = attributes,
                             .flags = kKeyFlags,
                             .algorithm_class = key_class,
                             .directory = application_key ? kSessionKeyFileId : std::uint16_t{0},
                             .key_id = got.back(),
                             .device = owner,
                             .application = application_key ? opened : nullptr};
        std::uint32_t handle = 0;
        // The object is registered before the output is checked, as in new_session_key, so that
        // the key can be destroyed through its handle.
        if (const std::uint32_t failed = register_key(token, made, &handle)) return failed;
        // The id byte is not counted: of a 33-byte answer the caller gets 32 bytes.
        const auto size = static_cast<std::uint32_t>(got.size() - 1);
        // With too little room the key just made is destroyed again, as the caller would otherwise
        // have no handle to it. A repeated call must run the agreement step anew.
        if (*output_length < size) {
          (void)KV_KEY_Destroy(handle);
          *output_length = size;
          return skf::KVR_BUFFER_TOO_SMALL;
        }
        std::ranges::copy(got.first(size), output);
        *output_length = size;
        *key = handle;
        return skf::KVR_SUCCESS;
      });
}
