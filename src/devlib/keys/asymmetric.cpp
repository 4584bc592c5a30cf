// Asymmetric key operations, SM2 agreement and session-key wrapping (slots 58-61).
#include "devlib/keys/asymmetric.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <new>

#include "base/kvr.hpp"
#include "devlib/core/container.hpp"
#include "devlib/keys/key_pair.hpp"
#include "devlib/keys/session_key.hpp"

namespace skf::devlib {

using codec::Command;

namespace {

// Both signing and verification send this many bytes for SM2, so the token sees a full-width
// number even when the caller dropped leading zeros.
constexpr std::uint32_t kSm2Input = 32;       // an SM2 digest, left-padded with zeros to this
constexpr std::uint32_t kSm2Overhead = 96;    // C1 and C3 of an SM2 ciphertext
constexpr std::uint32_t kSignatureSm2 = 64;   // r || s
// Also the expected answer size for signatures of 1024-bit RSA keys; it is a ceiling, and the
// length reported to the caller comes from the answer itself.
constexpr std::uint32_t kSignatureRsa = 256;  // the most an RSA block holds
constexpr std::uint32_t kMaxRsaInput = 256;
// Each mode checks its input against this or a tighter limit before u16_bytes narrows the size, so
// the length field cannot wrap.
constexpr std::uint32_t kMaxLengthField = 0xFFFF;  // the u16 data length of command 29
constexpr std::uint32_t kMaxKeyLength = 0xFF;      // command 31 reads it from the low byte of P2
constexpr std::uint32_t kSm1Kind = 0x30000;
constexpr std::uint32_t kSm1KeyLength = 0x800000;
constexpr std::uint32_t kSm1Bytes = 32;
constexpr std::uint32_t kWrappedHead = 4;  // command 31: the key id and three bytes before the wrapped key
constexpr std::uint32_t kBitsQuery = 0x10000;
constexpr std::uint32_t kAnsweredSm2 = 96;  // what a bit-length query answers for SM2-sized keys
constexpr std::uint32_t kRsa1024 = 1024;
constexpr std::uint16_t kPrivateKeyFile = 0x2F06;  // of SM2 agreement

// The key files of a container's pair: public, then private, by family and pair.
struct PairFiles {
  // Zero stands for no key file. It is what pair_files gives for a family other than SM2 or RSA,
  // and it is also the reference sent for a key of the device.
  std::uint16_t public_id = 0;
  std::uint16_t private_id = 0;
};
// The signing pair lies two ids above the other pair of the same family. For SM2 the ids are
// 0x2F05 and 0x2F06, or 0x2F07 and 0x2F08 for signing; for RSA they are 0x2F01 and 0x2F02, or
// 0x2F03 and 0x2F04.
PairFiles pair_files(std::uint32_t family, bool signing_pair) {
  const std::uint16_t step = signing_pair ? 2 : 0;
  if (family == key::kSm2)
    return {static_cast<std::uint16_t>(0x2F05 + step), static_cast<std::uint16_t>(0x2F06 + step)};
  if (family == key::kRsa)
    return {static_cast<std::uint16_t>(0x2F01 + step), static_cast<std::uint16_t>(0x2F02 + step)};
  return {};
}

// The same bit is tested in operation words, in the algorithm word of an unwrap and in a record's
// attributes, so it must keep one meaning in all three.
bool signing_pair(std::uint32_t word) { return (word & key::kSigningPair) != 0; }

// The key file a mode uses: the private key to sign and decrypt, the signing pair's public key to
// verify, the public key of the pair to encrypt.
std::uint16_t mode_file(std::uint32_t word) {
  const std::uint32_t family = word & key::kFamily;
  switch (word & asym::kModeBits) {
    case asym::kSign:
    case asym::kDecrypt: return pair_files(family, signing_pair(word)).private_id;
    // Verification ignores the word's pair bit: RSA gives 0x2F03 and SM2 gives 0x2F07 whether or
    // not the bit is set.
    case asym::kVerify: return pair_files(family, true).public_id;
    default: return pair_files(family, signing_pair(word)).public_id;
  }
}

// Narrows the value to 16 bits without a check, so callers must bound it first. The bytes follow
// the device's word order, not the host's.
std::array<std::uint8_t, 2> u16_bytes(const DeviceObject& device, std::uint32_t value) {
  std::array<std::uint8_t, 2> out{};
  Writer(out, device.word_order()).put(static_cast<u16>(value));
  return out;
}

// One call of slot 58 as its mode sees it.
struct AsymCall {
  // The session, the spans and the pointers are borrowed from the caller of the slot, so an
  // AsymCall must not outlive that call.
  const Session& token;
  ContainerObject* container = nullptr;  // a container key's
  // The word as asym_operation settled it, with the external bit, container bit and bit length
  // resolved. Building an AsymCall from the caller's raw word would skip those steps.
  std::uint32_t word = 0;
  const KV_ASYMKEY* record = nullptr;
  Bytes input;
  // In verification this is an input as well: it holds the signature, and output_length holds the
  // signature's length on entry.
  std::uint8_t* output = nullptr;
  std::uint32_t* output_length = nullptr;

  [[nodiscard]] std::uint32_t mode() const { return word & asym::kModeBits; }
  [[nodiscard]] std::uint32_t family() const { return word & key::kFamily; }
  [[nodiscard]] bool sm2() const { return family() == key::kSm2; }
  [[nodiscard]] bool rsa() const { return family() == key::kRsa; }
  [[nodiscard]] bool external() const { return (word & asym::kExternal) != 0; }
};

// The key reference: the caller's public key as its payload without file ids and u16 0, else the
// key file's id or 0.
std::uint32_t key_reference(const AsymCall& call, SecretBytes& out) {
  const DeviceObject& device = call.token.device();
  // An external key takes precedence over a container key, and its reference is the key material
  // itself instead of a file id.
  if (call.external()) {
    if (!call.record) return KVR_INVALID_PARAM;
    // The attributes are changed on a copy, because the caller's record is const; the copy may
    // carry a private part, so it is wiped on every way out.
    KV_ASYMKEY copy = *call.record;
    const WipeOnExit wipe(copy);
    // Leaving the public part as the sole part asked for keeps a private part in the record out of
    // the payload.
    copy.attributes = (copy.attributes & ~(key::kParts | key::kInContainer)) | key::kPublic;
    KeyBlob blob;
    if (const std::uint32_t rejected = KV_KEY_RecordToFile(device, copy, blob, true)) return rejected;
    // The payload starts with two u16 file ids, which this command does not take, hence the four
    // bytes skipped.
    const Bytes payload = blob.payload_bytes().subspan(4);
    out.assign(payload.begin(), payload.end());
    // The closing u16 is zero, so it reads the same in either word order and needs no Writer.
    out.insert(out.end(), 2, 0);
    return KVR_SUCCESS;
  }
  // Without a container the id is 0, which refers to the device's own key.
  const auto id = u16_bytes(device, call.container ? mode_file(call.word) : 0);
  out.assign(id.begin(), id.end());
  return KVR_SUCCESS;
}

// The input of a signature: SM2 left-padded to 32 bytes, RSA as it is.
std::uint32_t signed_input(const AsymCall& call, std::array<std::uint8_t, kSm2Input>& padded, Bytes& sent) {
  // For SM2 `sent` becomes a view of `padded`, so the caller has to keep that array alive until
  // the command has gone out. Both users declare it in their own frame for this reason.
  if (call.sm2()) {
    if (call.input.size() > kSm2Input) return KVR_INVALID_PARAM;
    // Right-aligns the number in the zeroed array: a 20-byte input fills bytes 12 to 31 and leaves
    // bytes 0 to 11 zero. An empty span would copy nothing, but the slot refuses empty input
    // earlier.
    std::ranges::copy(call.input, padded.end() - static_cast<std::ptrdiff_t>(call.input.size()));
    sent = padded;
    return KVR_SUCCESS;
  }
  // RSA input is bounded by the largest block; another family is bounded just by what the length
  // field can express.
  if (call.input.size() > (call.rsa() ? kMaxRsaInput : kMaxLengthField)) return KVR_INVALID_PARAM;
  sent = call.input;
  return KVR_SUCCESS;
}

// Sends command 29 and hands the answer, at most `expected` bytes, to the output.
std::uint32_t exchange(const AsymCall& call, std::uint32_t flags, std::span<const Bytes> pieces,
                       std::uint32_t expected) {
  // `expected` serves twice, as the length asked of the token and as the bound the answer is held
  // to.
  const Answer answer = call.token.send(
      {.id = Command::PrivateKeyOp, .flags = flags, .p1 = call.word, .p2 = call.word, .le = expected, .data = pieces},
      expected);
  if (!answer.ok()) return answer.result();
  // An answer longer than asked for is refused before the copy, so nothing of it reaches the
  // caller.
  if (answer.data().size() > expected) return KVR_INTERNAL_ERROR;
  // With a null output the token still carries out the operation, and the caller learns the
  // answer's length alone.
  if (call.output) std::ranges::copy(answer.data(), call.output);
  *call.output_length = static_cast<std::uint32_t>(answer.data().size());
  return KVR_SUCCESS;
}

// An authentication code is made only for a key in a container, from the container's application.
// A device key or a caller's key gives an empty result, which adds no flags and an empty last
// piece to the command.
KeyAuthorisation authorisation_of(const AsymCall& call) {
  if (!call.container || call.external()) return {};
  return container_authorisation(call.token, *call.container->application);
}

// Handles mode 0. The pieces go in the order the token parses them: key reference, length, value,
// then the code if there is one.
std::uint32_t private_op(const AsymCall& call) {
  std::array<std::uint8_t, kSm2Input> padded{};
  Bytes sent;
  if (const std::uint32_t rejected = signed_input(call, padded, sent)) return rejected;
  SecretBytes reference;
  if (const std::uint32_t rejected = key_reference(call, reference)) return rejected;
  // The length describes what is sent, not what the caller passed: a 20-byte SM2 input is
  // announced as 32.
  const auto length = u16_bytes(call.token.device(), static_cast<std::uint32_t>(sent.size()));
  const KeyAuthorisation authorisation = authorisation_of(call);
  const std::array pieces{Bytes(reference), Bytes(length), sent, authorisation.code_bytes()};
  // Families other than RSA are held to 64 bytes, the size of an SM2 signature.
  return exchange(call, authorisation.flags, pieces, call.rsa() ? kSignatureRsa : kSignatureSm2);
}

// Handles mode 1. SM2 leaves the verdict to the token's status, whereas RSA gets the recovered
// block back and the host decides by comparing it with the input.
std::uint32_t verify(const AsymCall& call) {
  if (!call.output || *call.output_length == 0) return KVR_INVALID_PARAM;
  // A view of the caller's buffer, not a copy. It must not be read as the signature once the block
  // has been written over it.
  const Bytes signature(call.output, *call.output_length);
  std::array<std::uint8_t, kSm2Input> padded{};
  Bytes sent;
  if (const std::uint32_t rejected = signed_input(call, padded, sent)) return rejected;
  SecretBytes reference;
  if (const std::uint32_t rejected = key_reference(call, reference)) return rejected;
  const auto length = u16_bytes(call.token.device(), static_cast<std::uint32_t>(sent.size()));
  // RSA sends the length of the input, not the input: the token gives back the recovered block.
  const std::array pieces{Bytes(reference), Bytes(length), call.rsa() ? Bytes{} : sent, signature};
  // The recovered block is as long as the signature for RSA; the other families answer with a
  // status and no data.
  const std::uint32_t expected = call.rsa() ? static_cast<std::uint32_t>(signature.size()) : 0;
  const Answer answer = call.token.send(
      {.id = Command::PrivateKeyOp, .p1 = call.word, .p2 = call.word, .le = expected, .data = pieces}, expected);
  // For SM2 the token's result, good or bad, is the result of the verification.
  if (!answer.ok() || !call.rsa()) return answer.result();
  const Bytes block = answer.data();
  // This bound is what lets the block be copied into the caller's buffer, whose known room is the
  // signature's length.
  if (block.size() > signature.size()) return KVR_INTERNAL_ERROR;
  // With this bit set no comparison takes place: success means the token recovered a block, and
  // the caller has to check its contents.
  if ((call.word & asym::kReturnBlock) != 0) {
    // The block takes the signature's place in the caller's buffer, which it does not outgrow.
    std::ranges::copy(block, call.output);
    *call.output_length = static_cast<std::uint32_t>(block.size());
    return KVR_SUCCESS;
  }
  // The input has to be the whole padded block. A 256-byte signature checked against a bare
  // 32-byte digest gives KVR_BAD_SIGNATURE, since the sizes differ, even if the digest is right.
  return block.size() == signature.size() && std::ranges::equal(block, call.input) ? KVR_SUCCESS : KVR_BAD_SIGNATURE;
}

// Block sizes of 1024-bit and 2048-bit keys, in bytes.
bool rsa_block(std::size_t size) { return size == 128 || size == 256; }

// Handles mode 2. A public key needs no authorisation, so no code is added even for a container's
// key.
std::uint32_t public_encrypt(const AsymCall& call) {
  // No padding is added here: the caller has to pass a complete RSA block.
  if (call.rsa() && !rsa_block(call.input.size())) return KVR_INVALID_PARAM;
  // Leaves space for the SM2 overhead, so that the ciphertext still fits the length field when it
  // is passed back for decryption. The limit of 65439 bytes applies to all families.
  if (call.input.size() > kMaxLengthField - kSm2Overhead) return KVR_INVALID_PARAM;
  SecretBytes reference;
  if (const std::uint32_t rejected = key_reference(call, reference)) return rejected;
  const auto length = u16_bytes(call.token.device(), static_cast<std::uint32_t>(call.input.size()));
  const std::array pieces{Bytes(reference), Bytes(length), call.input};
  const auto size = static_cast<std::uint32_t>(call.input.size());
  // SM2 output grows by the overhead, so 16 bytes of plaintext expect 112 bytes; otherwise the
  // answer is at most as long as the input.
  return exchange(call, 0, pieces, call.sm2() ? size + kSm2Overhead : size);
}

// Handles mode 3, the reverse of public_encrypt, with a code when the key is in a container.
std::uint32_t private_decrypt(const AsymCall& call) {
  // An SM2 ciphertext must be longer than its overhead, or the subtraction below would give zero
  // or wrap around. RSA needs a whole block, and another family passes this test unchecked.
  if (call.sm2() ? call.input.size() <= kSm2Overhead : call.rsa() && !rsa_block(call.input.size())) {
    return KVR_INVALID_PARAM;
  }
  if (call.input.size() > kMaxLengthField) return KVR_INVALID_PARAM;
  SecretBytes reference;
  if (const std::uint32_t rejected = key_reference(call, reference)) return rejected;
  const auto length = u16_bytes(call.token.device(), static_cast<std::uint32_t>(call.input.size()));
  const KeyAuthorisation authorisation = authorisation_of(call);
  const std::array pieces{Bytes(reference), Bytes(length), call.input, authorisation.code_bytes()};
  const auto size = static_cast<std::uint32_t>(call.input.size());
  // The SM2 plaintext is the ciphertext less its overhead: 112 bytes in, 16 bytes out.
  return exchange(call, authorisation.flags, pieces, call.sm2() ? size - kSm2Overhead : size);
}

using ModeEntry = std::uint32_t (*)(const AsymCall&);
// Indexed by the mode number, so the order must follow the asym mode values: 0 private-key
// operation, 1 verification, 2 encryption, 3 decryption.
constexpr std::array<ModeEntry, 4> kModes{private_op, verify, public_encrypt, private_decrypt};

// The bit length of a key that its owner's word does not know: SM2 256 bits, RSA what a read of
// the key file's public part starts with (in either byte order), others 2048.
std::uint32_t learn_bits(const Session& token, std::uint32_t word, std::uint16_t file, std::uint32_t& bits) {
  const std::uint32_t family = word & key::kFamily;
  if (family == key::kSm2) {
    bits = 256;
    return KVR_SUCCESS;
  }
  // This default stands for an RSA key too, unless the answer below matches one of the two known
  // values.
  bits = 2048;
  if (family != key::kRsa) return KVR_SUCCESS;
  const auto id = u16_bytes(token.device(), file);
  // The command takes a public and a private file id; the same id fills both places, since the
  // query is about one file.
  const std::array pieces{Bytes(id), Bytes(id)};
  const Answer answer =
      token.send({.id = Command::ReadKeyPair, .p1 = word, .p2 = kBitsQuery, .le = 4, .data = pieces}, 4);
  if (const std::uint32_t failed = answer.need(4)) return failed;
  const Bytes first = answer.data().first(4);
  // Reading both ways avoids depending on the token's byte order: 1024 is recognised in 00 04 00
  // 00 as little-endian and in 00 00 04 00 as big-endian.
  const std::uint32_t little = load<u32>(first, Endian::Little);
  const std::uint32_t big = load<u32>(first, Endian::Big);
  if (little == kAnsweredSm2 || big == kAnsweredSm2) bits = 256;
  if (little == kRsa1024 || big == kRsa1024) bits = kRsa1024;
  return KVR_SUCCESS;
}

std::uint32_t asym_operation(const Session& token, ContainerObject* container, std::uint32_t word,
                             const KV_ASYMKEY* record, Bytes input, std::uint8_t* output,
                             std::uint32_t* output_length) {
  const std::uint32_t mode = word & asym::kModeBits;
  // Guards the index into kModes: the mode bits can hold values beyond the four entries.
  if (mode >= kModes.size()) return KVR_INVALID_PARAM;
  // In the public modes a record passed is the key; the container bit goes when the key is the caller's.
  if ((mode == asym::kVerify || mode == asym::kEncrypt) && record) word |= asym::kExternal;
  const bool external = (word & asym::kExternal) != 0;
  // A caller's private key would cross the wire in the clear: such a key is imported (slot 56,
  // under the key-transfer encryption) and used as a key of the device instead.
  if (external && (mode == asym::kSign || mode == asym::kDecrypt)) return KVR_NOT_SUPPORT;
  if (external) {
    // The caller's key: its own bit length, or its family's default.
    if (!record) return KVR_INVALID_PARAM;
    // The key is now the caller's, so the container bit must not reach the token in P1 and P2.
    word &= ~asym::kContainerKey;
    // The length is looked for in order: the operation word, then the record, then the family's
    // default.
    if ((word & key::kBits) == 0) word |= record->attributes & key::kBits;
    if ((word & key::kBits) == 0)
      word |= (word & key::kFamily) == key::kSm2 ? 256u : 2048u;  // the bit length is its own field value
  }
  // A reference, so that a length learned below stays with the container or device and later calls
  // need no query. An external key always has its length by now, so it neither takes one from the
  // owner nor leaves one there.
  std::uint32_t& owner_word = container ? container->key_word : token.device().key_word;
  if ((word & key::kBits) == 0) word |= owner_word & key::kBits;
  if ((word & key::kBits) == 0) {
    std::uint16_t file = 0;
    // The file stays 0 for a device key and for the third family, which have no file to query
    // here.
    if (container && (word & key::kFamily) != key::kThird) {
      const PairFiles files = pair_files(word & key::kFamily, signing_pair(word));
      file = mode == asym::kSign ? files.private_id : files.public_id;
    }
    std::uint32_t bits = 0;
    // A failed query ends the call before anything is stored, so the next call asks again.
    if (const std::uint32_t failed = learn_bits(token, word, file, bits)) return failed;
    owner_word |= bits;
    word |= bits;
  }
  // The container is dropped for a caller's key, so the mode handlers see either a container key
  // or an external one, not both.
  return kModes[mode](AsymCall{.token = token,
                               .container = external ? nullptr : container,
                               .word = word,
                               .record = record,
                               .input = input,
                               .output = output,
                               .output_length = output_length});
}

// Registers the key object of a session key the token made (a key of the device unless said).
std::uint32_t add_session_key(const Session& token, std::shared_ptr<DeviceObject> device, std::uint32_t word,
                              std::uint8_t id, std::uint32_t length_code, std::uint32_t* handle,
                              std::uint32_t flag_bits = cipher::kFlagBits, std::uint16_t directory = 0,
                              std::shared_ptr<ApplicationObject> application = nullptr) {
  // `flag_bits` selects which bits of the word survive as the key's flags. Agreement passes its
  // own application-key bit, because its word is laid out differently from an algorithm word.
  KeyObject made{.algorithm = word,
                 .flags = word & flag_bits,
                 .algorithm_class = word & cipher::kKindMask,
                 .key_length_code = length_code,
                 .directory = directory,
                 .key_id = id,
                 .device = std::move(device),
                 .application = std::move(application)};
  // The handle is produced here, so a caller can undo the key through give_back only after this
  // has succeeded.
  return register_key(token, made, handle);
}

// A key the token made whose answer does not fit the caller's output: it is deleted on the token
// again, since no handle will reach it, and the room needed goes to the output length.
std::uint32_t give_back(std::uint32_t handle, std::uint32_t needed, std::uint32_t* output_length) {
  (void)KV_KEY_Destroy(handle);
  *output_length = needed;
  // The result of the deletion is not reported: the caller sees the lack of room either way and
  // can repeat the call with the length given.
  return KVR_BUFFER_TOO_SMALL;
}

// Only the SM1 kind with a 32-byte key has a length code; the same kind with 16 bytes, or another
// kind with 32, gives 0.
std::uint32_t length_code_of(std::uint32_t word, std::uint32_t key_length) {
  return (word & cipher::kKindMask) == kSm1Kind && key_length == kSm1Bytes ? kSm1KeyLength : 0;
}

// Runs body(session, container or null, device) for a container handle (`in_container`) or a
// device handle.
template <typename Body>
std::uint32_t with_key_owner(std::uint32_t handle, bool in_container, Body&& body, std::uint32_t unknown) {
  // The flag must match the kind of handle, as the handle is looked up as one kind alone. Either
  // way the body gets the owning device, so that a session key can be registered under it.
  if (in_container) {
    return with_member<ContainerObject>(
        handle,
        [&](const Session& token, ContainerObject& container) {
          return body(token, &container, container.application->device);
        },
        unknown);
  }
  return with_device_object(
      handle,
      [&](const Session& token, const std::shared_ptr<DeviceObject>& device) { return body(token, nullptr, device); },
      unknown);
}

std::uint32_t agreement(const Session& token, ContainerObject* container, const std::shared_ptr<DeviceObject>& device,
                        std::uint32_t flags, Bytes data, std::uint8_t* output, std::uint32_t* output_length) {
  // The largest answer by mode number. Entry 0 is a filler, as mode 0 is refused; the odd byte in
  // 161 and 65 is the session key's id after 160 or 64 bytes of data.
  static constexpr std::array<std::uint32_t, 5> kExpected{0, 96, 161, 65, 0};
  const std::uint32_t mode = flags & agree::kModeBits;
  if (mode < 1 || mode > 4) return KVR_INVALID_PARAM;
  const std::uint32_t session_class = flags & agree::kClassBits;
  const bool application_key = (flags & agree::kApplicationKey) != 0;
  KeyAuthorisation authorisation;
  Bytes tail;
  std::array<std::uint8_t, 4> files{};
  // These two modes use the private key, so they alone add file ids and a code. In modes 1 and 4
  // both pieces stay empty.
  if (mode == 2 || mode == 3) {
    if (container) authorisation = container_authorisation(token, *container->application);
    Writer ids(files, token.device().word_order());
    ids.put(static_cast<u16>(container ? kPrivateKeyFile : 0));
    // The second id is written only when a session key is to be made, so the tail is two or four
    // bytes long; written() keeps the unused bytes out of the command.
    if (session_class != 0) ids.put(static_cast<u16>(application_key ? kSessionKeyFileId : 0));
    tail = ids.written();
  }
  const std::array pieces{data, tail, authorisation.code_bytes()};
  const std::uint32_t expected = kExpected[mode];
  const Answer answer = token.send(
      {.id = Command::EccAgree, .flags = authorisation.flags, .p1 = flags, .p2 = flags, .le = expected, .data = pieces},
      expected);
  if (!answer.ok()) return answer.result();
  const Bytes got = answer.data();
  if (got.size() > expected) return KVR_INTERNAL_ERROR;
  const auto size = static_cast<std::uint32_t>(got.size());
  // With no session key involved the answer goes out as it is. Taking the empty answer here too
  // guarantees that there is a last byte to read as the key id further down.
  if (size == 0 || session_class == 0) {
    // No key was made on this path, so a short buffer needs no clean-up on the token.
    if (*output_length < size) {
      *output_length = size;
      return KVR_BUFFER_TOO_SMALL;
    }
    std::ranges::copy(got, output);
    *output_length = size;
    return KVR_SUCCESS;
  }
  // The key id, the answer's last byte, makes way for the new key's handle.
  const std::uint8_t id = got.back();
  // The new key belongs to the application only when that bit is set and a container leads to the
  // application; otherwise it is registered as a key of the device.
  const bool owned = application_key && container;
  std::uint32_t handle = 0;
  if (const std::uint32_t failed =
          add_session_key(token, device, flags, id, length_code_of(flags, kSm1Bytes), &handle, agree::kApplicationKey,
                          owned ? kSessionKeyFileId : 0, owned ? container->application : nullptr)) {
    return failed;
  }
  // The output takes the answer without its id byte plus a four-byte handle, size - 1 + 4 in all.
  // A 161-byte answer needs room for 164 bytes.
  if (*output_length < size + 3) return give_back(handle, size + 3, output_length);
  std::ranges::copy(got.first(size - 1), output);
  // The handle is copied bytewise because its place in the output need not be aligned.
  std::memcpy(output + size - 1, &handle, sizeof handle);  // host order
  *output_length = size;
  return KVR_SUCCESS;
}

}  // namespace

}  // namespace skf::devlib

using skf::Bytes;
using skf::u16;
using skf::Writer;
using skf::devlib::ContainerObject;
using skf::devlib::DeviceObject;
using skf::devlib::Session;
namespace key = skf::devlib::key;

std::uint32_t KV_KEY_AsymOperation(std::uint32_t handle, std::uint32_t operation, const KV_ASYMKEY* key,
                                   const std::uint8_t* input, std::uint32_t input_length, std::uint8_t* output,
                                   std::uint32_t* output_length) {
  using namespace skf::devlib;
  if (handle == 0) return skf::KVR_INVALID_HANDLE;
  // A null output passes here, since signing and the ciphers can report a length alone; verify
  // refuses it itself.
  if (!input || input_length == 0 || !output_length) return skf::KVR_INVALID_PARAM;
  const Bytes data(input, input_length);
  // The kind of handle follows the caller's original word. A call that passes its own public key
  // together with the container bit therefore still needs a container handle, although the key is
  // not taken from it.
  return with_key_owner(
      handle, (operation & asym::kContainerKey) != 0,
      [&](const Session& token, ContainerObject* container, const std::shared_ptr<DeviceObject>&) {
        return asym_operation(token, container, operation, key, data, output, output_length);
      },
      skf::KVR_INVALID_HANDLE);
}

std::uint32_t KV_KEY_EccAgree(std::uint32_t handle, std::uint32_t flags, const std::uint8_t* data, std::uint32_t length,
                              std::uint8_t* output, std::uint32_t* output_length) {
  using namespace skf::devlib;
  if (handle == 0) return skf::KVR_INVALID_HANDLE;
  // Unlike KV_KEY_AsymOperation this needs an output, but the data may be absent as long as its
  // length is 0.
  if (!output || !output_length || (!data && length != 0)) return skf::KVR_INVALID_PARAM;
  const Bytes given = data ? Bytes(data, length) : Bytes{};
  return with_key_owner(
      handle, (flags & agree::kContainerKey) != 0,
      [&](const Session& token, ContainerObject* container, const std::shared_ptr<DeviceObject>& device) {
        return agreement(token, container, device, flags, given, output, output_length);
      },
      skf::KVR_INTERNAL_ERROR);
}

std::uint32_t KV_KEY_UnwrapSessionKey(std::uint32_t container, std::uint32_t algorithm, const std::uint8_t* wrapped,
                                      std::uint32_t length, std::uint32_t* key) {
  using namespace skf::devlib;
  if (container == 0) return skf::KVR_INVALID_HANDLE;
  if (!wrapped || length == 0 || !key) return skf::KVR_INVALID_PARAM;
  const Bytes wrapped_key(wrapped, length);
  return with_member<ContainerObject>(container, [&](const Session& token, ContainerObject& object) {
    // The family named in the algorithm word wins; the container's own is used when the word names
    // none.
    const std::uint32_t family =
        (algorithm & key::kFamily) != 0 ? algorithm & key::kFamily : object.key_word & key::kFamily;
    // Unwrapping needs the private half, and the pair is chosen by the signing bit of the
    // algorithm word.
    const std::uint16_t file = pair_files(family, signing_pair(algorithm)).private_id;
    std::array<std::uint8_t, 4> head{};
    Writer(head, token.device().word_order()).put(file).put(u16{0});
    const KeyAuthorisation authorisation = container_authorisation(token, *object.application);
    const std::array pieces{Bytes(head), wrapped_key, authorisation.code_bytes()};
    const Answer answer = token.send({.id = Command::UnwrapSessionKey,
                                      .flags = authorisation.flags,
                                      .p1 = algorithm,
                                      .p2 = family,
                                      .le = 2,
                                      .data = pieces},
                                     2);
    // Both bytes are used: the first is the key's id on the token, the second its length. An
    // answer of 05 20 registers key 5 with 32 bytes.
    if (const std::uint32_t failed = answer.need(2)) return failed;
    return add_session_key(token, object.application->device, algorithm, answer.data()[0],
                           length_code_of(algorithm, answer.data()[1]), key);
  });
}

std::uint32_t KV_KEY_ImportObject(std::uint32_t handle, KV_ASYMKEY* key, std::uint32_t algorithm,
                                  std::uint32_t key_length, std::uint8_t* output, std::uint32_t* output_length,
                                  std::uint32_t* key_handle) {
  using namespace skf::devlib;
  if (handle == 0) return skf::KVR_INVALID_HANDLE;
  // A longer key length would spill out of P2's low byte into the bits that hold the algorithm and
  // family.
  if (!output_length || !key_handle || !key || key_length > kMaxKeyLength) return skf::KVR_INVALID_PARAM;
  // Shared by the device and container routes, which differ in the data they send and in the form
  // bits of P2.
  const auto send = [&](const Session& token, const std::shared_ptr<DeviceObject>& device, Bytes data,
                        std::uint32_t family, std::uint32_t container_form) -> std::uint32_t {
    // Each size includes the four head bytes: 132 and 260 are a 128-byte or 256-byte RSA block
    // behind them, and a 16-byte key under SM2 allows 148.
    const std::uint32_t expected = family == key::kSm2                       ? key_length + 132
                                   : (key->attributes & key::kBits) == 0x400 ? 132
                                                                             : 260;
    const std::array pieces{data};
    const Answer answer = token.send({.id = Command::ImportKeyObject,
                                      .p1 = algorithm,
                                      .p2 = algorithm | key_length | family | container_form,
                                      .le = expected,
                                      .data = pieces},
                                     expected);
    if (const std::uint32_t failed = answer.need(kWrappedHead)) return failed;
    if (answer.data().size() > expected) return skf::KVR_INTERNAL_ERROR;
    const Bytes wrapped_key = answer.data().subspan(kWrappedHead);
    const auto size = static_cast<std::uint32_t>(wrapped_key.size());
    // Kept in a local until the output is settled, so the caller's handle is written only when the
    // call succeeds.
    std::uint32_t made = 0;
    // Registration comes before the room check, because give_back deletes the key through its
    // handle.
    if (const std::uint32_t failed =
            add_session_key(token, device, algorithm, answer.data()[0], length_code_of(algorithm, key_length), &made)) {
      return failed;
    }
    // A null output skips the room check: the key is kept, and the caller gets its handle and the
    // wrapped length.
    if (output && *output_length < size) return give_back(made, size, output_length);
    if (output) std::ranges::copy(wrapped_key, output);
    *output_length = size;
    *key_handle = made;
    return skf::KVR_SUCCESS;
  };
  // No flag tells the kind of handle here, so it is tried as a device first and otherwise taken as
  // a container.
  if (const auto device = lookup<DeviceObject>(handle)) {
    return with_device(handle, [&](const Session& token) -> std::uint32_t {
      if (&token.device() != device.get()) return skf::KVR_INVALID_HANDLE;  // closed since the lookup
      const std::uint32_t family = key->attributes & key::kFamily;
      // The device route has no container to supply a family, so the record has to name RSA or
      // SM2.
      if (family != key::kRsa && family != key::kSm2) return skf::KVR_INTERNAL_ERROR;
      KV_ASYMKEY copy = *key;
      const skf::WipeOnExit wipe(copy);
      copy.attributes = (copy.attributes & ~(key::kParts | key::kInContainer)) | key::kPublic;
      KeyBlob blob;
      if (const std::uint32_t rejected = KV_KEY_RecordToFile(token.device(), copy, blob, true)) return rejected;
      // As in key_reference, the public key goes without its two file ids.
      return send(token, device, blob.payload_bytes().subspan(4), family, 0);
    });
  }
  return with_member<ContainerObject>(handle, [&](const Session& token, ContainerObject& container) -> std::uint32_t {
    // The key word may not be filled in yet; a scan of the container sets it, and a container
    // still without a family afterwards has no key to wrap with.
    if ((container.key_word & key::kFamily) == 0) {
      if (const std::uint32_t failed = KV_CTN_ScanKeyTypes(token, container, nullptr)) return failed;
      if ((container.key_word & key::kFamily) == 0) return skf::KVR_OBJECT_NOT_FOUND;
    }
    const std::uint32_t family = container.key_word & key::kFamily;
    // Of the record only the attributes are read on this route: the public key stays on the token
    // and is named by its file id, or by 0 when the record does not ask for a container key.
    const std::uint16_t file = (key->attributes & key::kInContainer) != 0
                                   ? pair_files(family, signing_pair(key->attributes)).public_id
                                   : std::uint16_t{0};
    std::array<std::uint8_t, 4> head{};
    Writer(head, token.device().word_order()).put(file).put(u16{0});
    return send(token, container.application->device, head, key->attributes & key::kFamily, 0x800);
  });
}
