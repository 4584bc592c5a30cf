// Extension commands (slots 159-162, 165-175, 186, 187).
#include "devlib/core/extension.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <new>
#include <utility>

#include "base/kvr.hpp"
#include "devlib/codec/command.hpp"
#include "devlib/core/container.hpp"
#include "devlib/keys/digest.hpp"
#include "devlib/keys/key_files.hpp"
#include "devlib/keys/key_pair.hpp"

namespace skf::devlib {
namespace {

using codec::Command;

// Implements a family of numbered token commands on containers, hashes, devices and keys. Each
// entry point checks its arguments, resolves its handle through a with_ helper or on_container,
// lays out the command data as an ordered array of byte pieces and checks the answer's size before
// copying it. Commands that create a key on the token return its one-byte id, which new_key
// registers as a KeyObject and hands back as a handle. The hash commands share the running state
// in HashObject: counters and state must be taken from it after earlier data was fed and stored
// back from each answer that carries them.
constexpr std::size_t kNameField = 32;
constexpr std::size_t kRecord = 32;  // of command 85
constexpr std::uint32_t kRecordCountAttribute = 0x1010;
constexpr std::uint32_t kDefaultRecordCount = 2;  // when the attribute is absent
// As many whole records as fit into one transfer; KV_EXT_Cmd85 clips the token's stated count to
// it.
constexpr std::uint32_t kMaxRecordCount = codec::kMaxTransfer / kRecord;
constexpr std::uint32_t kCounters = kHashCounters;
constexpr std::uint32_t kBlock = 64;
constexpr std::uint32_t kFinishNamed = 5;  // P2 of command 86
constexpr std::uint32_t kFinishSplit = 6;
constexpr std::uint32_t kEncryptBit = 0x80;
// Up to 16 bytes of output and one key id. Command 87 has the id at the end of the answer, command
// 88 at the front.
constexpr std::uint32_t kDeriveAnswer = 17;
constexpr std::size_t kMaxIvSent = 16;
constexpr std::uint32_t kLongAnswer = 512;  // of command 89
constexpr std::uint32_t kModeBits = 3;
constexpr std::uint32_t kSpaceUnit = 1024;  // command 91: 32 bytes per unit of the total space
constexpr std::uint32_t kKeyAnswer = 128;   // of command 92 on a key
constexpr std::uint32_t kKeyIdAnswer = 4;   // of command 93 on a device
constexpr std::uint32_t kKeyCommand = 1;    // P1 of commands 92 and 93 on a key
// The attribute bits that KV_EXT_KeyCmd93 carries over into the flags of the new key object.
constexpr std::uint32_t kKeyFlags = 0x900;
constexpr std::uint32_t kCmd94P1 = 254;
constexpr std::uint32_t kCmd94P2 = 1;
// Up to 256 bytes for the caller and a final key id byte; the SM2 size below is likewise 112 and
// 1.
constexpr std::uint32_t kRsaPublicAnswer = 257;
constexpr std::uint32_t kSm2PublicAnswer = 113;
constexpr std::size_t kKeyLead = 16;  // the zeros ahead of command 102's name

using Name = std::array<std::uint8_t, kNameField>;

// Produces a fixed field: "abc" becomes 3 bytes and 29 zeros. A name of 32 or more characters
// fills the field without a NUL and the rest is dropped, so names that differ only after byte 32
// give the same field.
Name name_field(const char* name) {
  Name out{};
  std::memcpy(out.data(), name, strnlen(name, kNameField));
  return out;
}

// The P1 bits of an algorithm word's class.
std::uint32_t class_bits(std::uint32_t word) {
  // The kind bits select the value that the derive and key commands merge into P1: kind 0x20000
  // gives 0x700000. An unlisted kind adds no bits, so it does not fail here.
  switch (word & cipher::kKindMask) {
    case 0x10000: return 0x500000;
    case 0x20000: return 0x700000;
    case 0x30000: return 0x800000;
    default: return 0;
  }
}

// The token's byte for the kind of a word; false when the kind is unknown.
bool device_algorithm(std::uint32_t word, std::uint8_t& out) {
  const std::int32_t field = KV_ALG_GetDescField(word);
  // A negative field is the failure mark. `out` is left unchanged then, so callers must test the
  // result before using it.
  if (field < 0) return false;
  out = static_cast<std::uint8_t>(field);
  return true;
}

// File identifiers go out low byte first on every token, so 0x2F06 becomes 06 2F. Only 32-bit
// values follow the device's own order, through wire_u32.
std::array<std::uint8_t, 2> file_bytes(std::uint16_t id) {
  std::array<std::uint8_t, 2> out{};
  store<u16>(out, id, Endian::Little);
  return out;
}

// The value 64 becomes 40 00 00 00 on a little-endian token and 00 00 00 40 on one whose words are
// swapped.
std::array<std::uint8_t, 4> wire_u32(const DeviceObject& device, std::uint32_t value) {
  std::array<std::uint8_t, 4> out{};
  store<u32>(out, value, device.word_order());
  return out;
}

// An answer of at most `expected` bytes, copied to `output` when given.
std::uint32_t copy_answer(const Answer& answer, std::uint32_t expected, std::uint8_t* output,
                          std::uint32_t* output_length) {
  // The token's error comes before any size check, and neither output is touched on failure.
  // `output_length` is written but never read as a capacity, so the caller's buffer must hold
  // `expected` bytes. A shorter answer is accepted.
  if (!answer.ok()) return answer.result();
  const Bytes data = answer.data();
  if (data.size() > expected) return KVR_INTERNAL_ERROR;
  if (output) std::ranges::copy(data, output);
  if (output_length) *output_length = static_cast<std::uint32_t>(data.size());
  return KVR_SUCCESS;
}

// A session key of the device that the token just made, registered (or deleted again).
std::uint32_t new_key(const Session& token, const std::shared_ptr<DeviceObject>& device, std::uint8_t id,
                      std::uint32_t word, std::uint32_t flags, std::uint32_t* handle) {
  KeyObject key;
  key.algorithm = word;
  // The class is derived from the word and not passed in, so the two fields cannot disagree.
  key.algorithm_class = word & cipher::kKindMask;
  key.flags = flags;
  key.key_id = id;
  key.device = device;
  return register_key(token, key, handle);
}

void end_hash(const HashObject& hash) {
  // Removes the object by address, so that its handle stops resolving. It is called only after the
  // digest has been delivered; a missing registry means there is nothing to remove from.
  if (const auto registry = current_registry()) registry->table<HashObject>().remove_object(&hash);
}

// Takes the counters and the state of an answer of exactly counters + state.
std::uint32_t take_state(const DeviceObject& device, HashObject& hash, Bytes answer) {
  // The exact size is tested before anything is read, so a short or long answer cannot leave the
  // hash with half of a new state.
  if (answer.size() != kCounters + hash.state_length) return KVR_INTERNAL_ERROR;
  Reader reader(answer, device.word_order());
  std::uint32_t first = 0;
  std::uint32_t second = 0;
  // The counters are read in the token's word order into locals; the state bytes are copied as
  // received, without any reordering.
  if (!reader.read(first) || !reader.read(second) || !reader.copy(hash.state.span().first(hash.state_length))) {
    return KVR_INTERNAL_ERROR;
  }
  hash.first_counter = first;
  hash.second_counter = second;
  return KVR_SUCCESS;
}

// Sends whole blocks through command 7 in pieces of at most `chunk` bytes; the tail is not used.
std::uint32_t feed_blocks(const Session& token, HashObject& hash, Bytes blocks, std::uint32_t chunk) {
  // Each answer's state is the input of the next command, so the pieces must go in order. With a
  // chunk of 1024, 2560 bytes go as 1024, 1024 and 512. `chunk` must not be 0, or `blocks` would
  // never shrink; an empty input sends nothing.
  while (!blocks.empty()) {
    const Bytes piece = blocks.first(std::min<std::size_t>(blocks.size(), chunk));
    blocks = blocks.subspan(piece.size());
    // Taken afresh in each round, because take_state has just changed the counters.
    const auto counters = hash_wire_counters(token.device(), hash);
    const std::array pieces{Bytes(counters), hash.state_bytes(), piece};
    const std::uint32_t expected = kCounters + hash.state_length;
    const Answer answer =
        token.send({.id = Command::DigestUpdate, .p1 = hash.algorithm, .le = expected, .data = pieces}, expected);
    if (!answer.ok()) return KVR_HASH_FAIL;
    // Stores the new state before the next round. If a later piece fails, the hash stays at the
    // state after the last good one.
    if (const std::uint32_t failed = take_state(token.device(), hash, answer.data())) return failed;
  }
  return KVR_SUCCESS;
}

// The data B bytes that go into the finishing command, with T bytes of data A kept aside.
std::uint32_t split_take(std::uint32_t kept, std::uint32_t second_length) {
  // Picks the amount that brings kept + take to 48 or 112, which with 16 more bytes is 64 or 128.
  // So 36 kept bytes take 12, 48 take none and 50 take 62. A short data B gives less, and the
  // total then misses the block boundary.
  std::uint32_t take = 0;
  if (kept == 0) {
    take = 48;
  } else if (kept <= 48) {
    take = 48 - kept;
  } else {
    take = 112 - kept;
  }
  return std::min(take, second_length);
}

// Resolves a container and the device of its application, and runs body(session, container,
// device) under the transport lock.
template <typename Body>
std::uint32_t on_container(std::uint32_t handle, Body&& body) {
  return with_member<ContainerObject>(handle, [&](const Session& token, ContainerObject& container) {
    return std::forward<Body>(body)(token, container, container.application->device);
  });
}

// The IV that commands 87 and 88 send: none in ECB or without parameters, else up to 16 bytes.
Bytes derive_iv(std::uint32_t attributes, const KV_CIPHER_PARAM* param) {
  // The IV length is the caller's, so a shorter IV is sent unpadded and a longer one is cut to 16
  // bytes. The result is a view into `param`, which must stay alive until the command was sent.
  if (!param || (attributes & cipher::kModeBits) == cipher::kEcb) return {};
  return Bytes(param->iv).first(std::min<std::size_t>(param->iv_length, kMaxIvSent));
}

}  // namespace
}  // namespace skf::devlib

using skf::Bytes;
using skf::codec::Command;
using namespace skf::devlib;
using DevicePtr = std::shared_ptr<DeviceObject>;

std::uint32_t KV_EXT_Cmd84(std::uint32_t container, std::uint32_t pair, const char* name, const std::uint8_t* data,
                           std::uint32_t length) {
  // Null data is accepted only with length 0; the command then carries just the fixed fields and
  // the authorisation code.
  if (!name || (!data && length != 0)) return skf::KVR_INVALID_PARAM;
  return on_container(container, [&](const Session& token, ContainerObject& object, const DevicePtr&) {
    // The container's key types are read lazily. Without family bits the SM2 test below would fall
    // to the RSA files even for an SM2 container, so they are scanned first.
    if ((object.key_word & key::kFamily) == 0) {
      if (const std::uint32_t failed = KV_CTN_ScanKeyTypes(token, object, nullptr)) return failed;
    }
    const bool sm2 = (object.key_word & key::kSm2) != 0;
    // The key family and `pair` choose one of four files. An SM2 container with `pair` 0 uses
    // 0x2F06, sent as 06 2F.
    const std::uint16_t file = sm2 ? (pair != 0 ? 0x2F08 : 0x2F06) : (pair != 0 ? 0x2F04 : 0x2F02);
    const auto id = file_bytes(file);
    const std::array<std::uint8_t, 2> zeros{};
    const Name field = name_field(name);
    const KeyAuthorisation authorisation = container_authorisation(token, *object.application);
    // Data layout: file id (2 bytes), two zeros, name (32), the caller's data, then the
    // authorisation code, which has to stay last.
    const std::array pieces{Bytes(id), Bytes(zeros), Bytes(field), Bytes(data, length), authorisation.code_bytes()};
    // Flag 1 announces a code at the end of the data; without one the token would take the data's
    // last 32 bytes for it, so the flags are the authorisation's.
    return token.send({.id = Command::Ext84, .flags = authorisation.flags, .p2 = sm2 ? 1u : 0u, .data = pieces})
        .result();
  });
}

// Returns the records in use, packed together. `records` may be null to learn only the count;
// otherwise it needs 32 bytes for each record the device information allows, since no buffer size
// is passed.
std::uint32_t KV_EXT_Cmd85(std::uint32_t device, std::uint8_t* records, std::uint32_t* count) {
  if (!count) return skf::KVR_INVALID_PARAM;
  return with_device_object(device, [&](const Session& token, const DevicePtr& object) {
    std::uint32_t expected_count = 0;
    if (object->attributes && !object->extended.empty()) {
      // An absent attribute reads as 0xFFFFFFFF, which is -1 as a signed number and selects the
      // default of 2 records, a 64-byte answer. A device without extended information keeps a
      // count of 0.
      const auto value = static_cast<std::int32_t>(object->attributes->get_u32(kRecordCountAttribute, 0xFFFFFFFF));
      expected_count = value < 0 ? kDefaultRecordCount : std::min(static_cast<std::uint32_t>(value), kMaxRecordCount);
    }
    const std::uint32_t expected = expected_count * static_cast<std::uint32_t>(kRecord);
    const Answer answer = token.send({.id = Command::Ext85, .le = expected}, expected);
    if (!answer.ok()) return answer.result();
    std::uint32_t found = 0;
    // Walks whole records only; trailing bytes that do not fill 32 are ignored.
    for (Bytes rest = answer.data(); rest.size() >= kRecord; rest = rest.subspan(kRecord)) {
      const Bytes record = rest.first(kRecord);
      const auto all = [&](std::uint8_t value) {
        return std::ranges::all_of(record, [&](auto b) { return b == value; });
      };
      // A record of only 00 or only FF bytes is an empty slot. As `found` does not advance, the
      // next used record closes the gap: A, empty, B is delivered as A, B with count 2.
      if (all(0x00) || all(0xFF)) continue;
      // Only the records that the caller has room for are written.
      if (records && found < expected_count) std::ranges::copy(record, records + std::size_t{found} * kRecord);
      ++found;
    }
    // More records than announced is an error. The part already written is overwritten with FF, so
    // the caller cannot take it for a result, and `count` is left alone.
    if (found > expected_count) {
      if (records) std::memset(records, 0xFF, std::size_t{expected_count} * kRecord);
      return skf::KVR_INTERNAL_ERROR;
    }
    *count = found;
    return skf::KVR_SUCCESS;
  });
}

// Adds the last data to the hash, then has the token finish it together with the name field.
// `digest_length` is output only, so `digest` must hold the algorithm's full digest size.
std::uint32_t KV_EXT_HashCmd86(std::uint32_t hash, const std::uint8_t* data, std::uint32_t length, const char* name,
                               std::uint8_t* digest, std::uint32_t* digest_length) {
  if (!name || !digest || !digest_length || (!data && length != 0)) return skf::KVR_INVALID_PARAM;
  return with_hash(hash, [&](const Session& token, HashObject& object) {
    // The update takes the lock again: nothing else reaches the token between the pieces.
    if (const std::uint32_t failed = KV_HASH_UpdateEntry(hash, data, length)) return failed;
    // Must follow the update, which changes the counters, the state and the tail that are sent
    // here.
    const auto counters = hash_wire_counters(token.device(), object);
    const Name field = name_field(name);
    const std::uint32_t size = digest_row(object.algorithm).digest_size;
    const std::array pieces{Bytes(counters), object.state_bytes(), Bytes(field), object.tail_bytes()};
    const Answer answer = token.send(
        {.id = Command::ExtDigest86, .p1 = object.algorithm, .p2 = kFinishNamed, .le = size, .data = pieces}, size);
    if (!answer.ok()) return skf::KVR_HASH_FAIL;
    // Exactly the digest size is required: a shorter answer would otherwise pass as a complete
    // digest.
    if (answer.data().size() != size) return skf::KVR_INTERNAL_ERROR;
    std::ranges::copy(answer.data(), digest);
    *digest_length = size;
    // The hash ends only on success. If the finishing command fails, the object stays registered
    // with the data already added, so the same data must not be fed again.
    end_hash(object);
    return skf::KVR_SUCCESS;
  });
}

// Hashes data A, the name field and data B in a split finish. For A of 100 bytes and B of 200, 64
// bytes of A go as a block, 36 are kept, and 12 of B join them. As 36 + 12 + 16 is 64, the token
// returns its state and the host adds the remaining 188 bytes. With B of 5 bytes the sum is 57 and
// the token's answer is the digest itself.
std::uint32_t KV_EXT_HashCmd86B(std::uint32_t hash, const std::uint8_t* first, std::uint32_t first_length,
                                const std::uint8_t* second, std::uint32_t second_length, const char* name,
                                std::uint8_t* digest, std::uint32_t* digest_length) {
  if (!name || !digest || !digest_length || (!first && first_length != 0) || (!second && second_length != 0)) {
    return skf::KVR_INVALID_PARAM;
  }
  return with_hash(hash, [&](const Session& token, HashObject& object) {
    // The finishing command carries no tail: bytes waiting in it would be left out of the digest.
    if (object.buffered != 0) return skf::KVR_INVALID_PARAM;
    const std::uint32_t chunk = digest_chunk(object);
    // A zero chunk has to be refused here because feed_blocks would not advance with it.
    if (chunk == 0) return skf::KVR_HASH_FAIL;
    const std::uint32_t kept = first_length % kBlock;
    const std::uint32_t take = split_take(kept, second_length);
    const DigestRow& row = digest_row(object.algorithm);
    const bool intermediate = (kept + take + 16) % kBlock == 0;
    // The answer's size tells the two outcomes apart: the counters come along only when the hash
    // goes on after this command.
    const std::uint32_t expected = intermediate ? row.state_size + kCounters : row.state_size;

    const Bytes head(first, first_length);
    // Only whole 64-byte blocks go through command 7; the last `kept` bytes of data A travel in
    // the finishing command instead.
    if (const std::uint32_t failed = feed_blocks(token, object, head.first(first_length - kept), chunk)) {
      return failed;
    }
    // Read after feed_blocks, whose answers replaced the counters and the state.
    const auto counters = hash_wire_counters(token.device(), object);
    const auto kept_length = wire_u32(token.device(), kept);
    const Name field = name_field(name);
    const Bytes tail(second, second_length);
    // The kept length precedes the kept bytes so that the token can find where they end and the
    // name field begins.
    const std::array pieces{Bytes(counters), object.state_bytes(), Bytes(kept_length),
                            head.last(kept), Bytes(field),         tail.first(take)};
    const Answer answer = token.send(
        {.id = Command::ExtDigest86, .p1 = object.algorithm, .p2 = kFinishSplit, .le = expected, .data = pieces},
        expected);
    if (!answer.ok()) return skf::KVR_HASH_FAIL;
    // Tested before either branch uses the answer, as both copy a fixed number of bytes.
    if (answer.data().size() != expected) return skf::KVR_INTERNAL_ERROR;
    if (!intermediate) {
      std::ranges::copy(answer.data(), digest);
      *digest_length = expected;
      end_hash(object);
      return skf::KVR_SUCCESS;
    }
    // The token returned its state: the host finishes the digest with the rest of data B.
    if (const std::uint32_t failed = take_state(token.device(), object, answer.data())) return failed;
    const Bytes rest = tail.subspan(take);
    if (const std::uint32_t failed = KV_HASH_UpdateEntry(hash, rest.data(), static_cast<std::uint32_t>(rest.size()))) {
      return failed;
    }
    if (const std::uint32_t failed = KV_HASH_FinalEntry(hash, digest)) return failed;
    *digest_length = row.digest_size;
    return skf::KVR_SUCCESS;
  });
}

// Derives bytes for the caller and, when `key` is given, registers the key that the token made
// along with them. `output` needs room for 16 bytes.
std::uint32_t KV_EXT_DeriveKey87(std::uint32_t device, const char* name, std::uint32_t selector,
                                 std::uint32_t attributes, const KV_CIPHER_PARAM* param, std::uint8_t* output,
                                 std::uint32_t* output_length, std::uint32_t key_algorithm, std::uint32_t* key) {
  std::uint8_t algorithm = 0;
  if (!name || attributes == 0 || !output_length || !device_algorithm(key_algorithm, algorithm)) {
    return skf::KVR_INVALID_PARAM;
  }
  // A null output is a size query: it reports 16 without reaching the token, so the device handle
  // is not checked in that case.
  if (!output) {
    *output_length = kDeriveAnswer - 1;
    return skf::KVR_SUCCESS;
  }
  return with_device_object(device, [&](const Session& token, const DevicePtr& object) {
    const Name field = name_field(name);
    // Four closing bytes: the algorithm byte, the low byte of `selector`, 1 or 0 for padding, and
    // a zero.
    const std::array<std::uint8_t, 4> tail{algorithm, static_cast<std::uint8_t>(selector),
                                           static_cast<std::uint8_t>((attributes & cipher::kPadding) != 0 ? 1 : 0), 0};
    const std::array pieces{derive_iv(attributes, param), Bytes(field), Bytes(tail)};
    const Answer answer = token.send({.id = Command::ExtDeriveKey87,
                                      .p1 = attributes | kEncryptBit | class_bits(attributes),
                                      .p2 = attributes | kEncryptBit,
                                      .le = kDeriveAnswer,
                                      .data = pieces},
                                     kDeriveAnswer);
    if (!answer.ok()) return answer.result();
    const Bytes data = answer.data();
    // An empty answer must be refused before the size() - 1 below, which would wrap around.
    if (data.empty() || data.size() > kDeriveAnswer) return skf::KVR_INTERNAL_ERROR;
    std::ranges::copy(data.first(data.size() - 1), output);
    *output_length = static_cast<std::uint32_t>(data.size() - 1);
    // Without `key` the caller gets the bytes alone and no key object is registered.
    if (!key) return skf::KVR_SUCCESS;
    // The output is already written at this point, so a failed registration returns an error with
    // `output` filled.
    return new_key(token, object, data.back(), key_algorithm, 0, key);
  });
}

// Has the token make a key from the name and the caller's data, and returns only a handle. Unlike
// command 87 it sets no encrypt bit, and no derived bytes are handed out.
std::uint32_t KV_EXT_DeriveKey88(std::uint32_t device, const char* name, std::uint32_t attributes,
                                 const KV_CIPHER_PARAM* param, const std::uint8_t* data, std::uint32_t length,
                                 std::uint32_t key_algorithm, std::uint32_t* key) {
  std::uint8_t algorithm = 0;
  if (!name || attributes == 0 || !data || length == 0 || !key || !device_algorithm(key_algorithm, algorithm)) {
    return skf::KVR_INVALID_PARAM;
  }
  return with_device_object(device, [&](const Session& token, const DevicePtr& object) {
    const Name field = name_field(name);
    const std::array<std::uint8_t, 1> tail{algorithm};
    // The IV piece may be empty; the algorithm byte comes last, after data of variable length.
    const std::array pieces{derive_iv(attributes, param), Bytes(field), Bytes(data, length), Bytes(tail)};
    const Answer answer = token.send({.id = Command::ExtDeriveKey88,
                                      .p1 = attributes | class_bits(attributes),
                                      .p2 = attributes,
                                      .le = kDeriveAnswer,
                                      .data = pieces},
                                     kDeriveAnswer);
    if (!answer.ok()) return answer.result();
    if (answer.data().empty() || answer.data().size() > kDeriveAnswer) return skf::KVR_INTERNAL_ERROR;
    // Only the first byte, the key id, is used; whatever follows it in the answer is ignored.
    return new_key(token, object, answer.data().front(), key_algorithm, 0, key);
  });
}

std::uint32_t KV_EXT_Cmd89(std::uint32_t device, std::uint32_t mode, std::uint8_t* output,
                           std::uint32_t* output_length) {
  return with_device(device, [&](Session& token) {
    // Only the two low bits of `mode` are sent, so mode 6 acts as mode 2 and no value is refused.
    // `output` may be null, else it needs 512 bytes.
    const Answer answer = token.send({.id = Command::Ext89, .p1 = mode & kModeBits, .le = kLongAnswer}, kLongAnswer);
    return copy_answer(answer, kLongAnswer, output, output_length);
  });
}

std::uint32_t KV_EXT_Cmd90(std::uint32_t device, std::uint32_t mode, const std::uint8_t* data, std::uint32_t length) {
  if (!data || length == 0) return skf::KVR_INVALID_PARAM;
  return with_device(device, [&](Session& token) {
    const std::array pieces{Bytes(data, length)};
    // `mode` is masked as in command 89; the data goes out unchanged.
    return token.send({.id = Command::Ext90, .p1 = mode & kModeBits, .data = pieces}).result();
  });
}

std::uint32_t KV_EXT_Cmd91(std::uint32_t device, std::uint32_t divisor, std::uint8_t* output,
                           std::uint32_t* output_length) {
  if (divisor == 0 || !output || !output_length) return skf::KVR_INVALID_PARAM;
  return with_device(device, [&](Session& token) {
    // Comes from the cached device information, which is already in host order. It is widened to
    // 64 bits so that adding the divisor below cannot overflow.
    const std::uint64_t space = token.device().info_u32(devinfo::kTotalSpace);
    // The first division rounds up, the second down. A total space of 131072 with divisor 4 gives
    // 32768, then 32 units, so 1024 bytes are expected and `output` must hold them. Below one full
    // unit the expected size is 0.
    const std::uint64_t units = (space + divisor - 1) / divisor / kSpaceUnit;
    const auto expected = static_cast<std::uint32_t>(units * kRecord);  // below 2^32: space < 2^32
    const auto wire = wire_u32(token.device(), divisor);
    const std::array pieces{Bytes(wire)};
    const Answer answer = token.send({.id = Command::Ext91, .le = expected, .data = pieces}, expected);
    return copy_answer(answer, expected, output, output_length);
  });
}

std::uint32_t KV_EXT_Cmd92(std::uint32_t device, std::uint32_t value, const std::uint8_t* data, std::uint32_t length,
                           std::uint8_t* output, std::uint32_t* output_length) {
  if (!data || length == 0 || !output || !output_length) return skf::KVR_INVALID_PARAM;
  // The expected answer grows with both arguments: value 1 and length 2 give (1024 + 32) * 2 + 4 =
  // 2116 bytes, which `output` must have room for.
  const std::uint64_t wanted = (std::uint64_t{kSpaceUnit} * value + kRecord) * length + 4;
  if (wanted > 0xFFFFFFFF) return skf::KVR_INVALID_PARAM;
  const auto expected = static_cast<std::uint32_t>(wanted);
  return with_device(device, [&](Session& token) {
    const std::array<std::uint8_t, 1> head{static_cast<std::uint8_t>(value)};
    // Value byte, data and at least one zero make a multiple of 4.
    const std::array<std::uint8_t, 4> zeros{};
    // Length 5 makes 6 bytes and gets 2 zeros. Length 3 makes 4 bytes, already a multiple, and
    // still gets 4 zeros, since the remainder 0 leaves the full 4.
    const std::size_t padding = 4 - (1 + std::size_t{length}) % 4;
    const std::array pieces{Bytes(head), Bytes(data, length), Bytes(zeros).first(padding)};
    const Answer answer = token.send({.id = Command::Ext92, .le = expected, .data = pieces}, expected);
    return copy_answer(answer, expected, output, output_length);
  });
}

std::uint32_t KV_EXT_Cmd93(std::uint32_t device, std::uint32_t value, const std::uint8_t* first,
                           std::uint32_t first_length, const std::uint8_t* second, std::uint32_t second_length) {
  constexpr std::uint32_t kMaxFirst = 0xFF;
  // The length of data A travels in one byte, hence the limit of 255; both inputs must be
  // non-empty.
  if (!first || first_length == 0 || first_length > kMaxFirst || !second || second_length == 0) {
    return skf::KVR_INVALID_PARAM;
  }
  return with_device(device, [&](Session& token) {
    const std::array<std::uint8_t, 2> head{static_cast<std::uint8_t>(value), static_cast<std::uint8_t>(first_length)};
    // The two head bytes, data A and the padding make a multiple of 4.
    const std::array<std::uint8_t, 3> zeros{};
    // The outer remainder turns a full 4 into 0, unlike command 92: length 2 needs no zeros,
    // length 3 makes 5 bytes and gets 3. Data B therefore starts at a multiple of 4 and is not
    // padded itself.
    const std::size_t padding = (4 - (2 + std::size_t{first_length}) % 4) % 4;
    const std::array pieces{Bytes(head), Bytes(first, first_length), Bytes(zeros).first(padding),
                            Bytes(second, second_length)};
    return token.send({.id = Command::Ext93, .data = pieces}).result();
  });
}

std::uint32_t KV_EXT_Cmd94(std::uint32_t device) {
  return with_device(device, [&](Session& token) {
    return token.send({.id = Command::Ext94, .p1 = kCmd94P1, .p2 = kCmd94P2}).result();
  });
}

std::uint32_t KV_EXT_Cmd95(std::uint32_t device) {
  return with_device(device, [&](Session& token) { return token.send({.id = Command::Ext95}).result(); });
}

// Uses the command number of KV_EXT_Cmd92 with another P1, and the key's one-byte id as the only
// data. `output` may be null; otherwise it needs 128 bytes.
std::uint32_t KV_EXT_KeyCmd92(std::uint32_t key, std::uint8_t* output, std::uint32_t* output_length) {
  return with_key(key, [&](const Session& token, KeyObject& object) {
    const std::array<std::uint8_t, 1> id{object.key_id};
    const std::array pieces{Bytes(id)};
    const Answer answer =
        token.send({.id = Command::Ext92, .p1 = kKeyCommand, .le = kKeyAnswer, .data = pieces}, kKeyAnswer);
    return copy_answer(answer, kKeyAnswer, output, output_length);
  });
}

std::uint32_t KV_EXT_KeyCmd93(std::uint32_t device, std::uint32_t attributes, const std::uint8_t* data,
                              std::uint32_t length, std::uint32_t* key) {
  if (!data || length == 0 || !key) return skf::KVR_INVALID_PARAM;
  return with_device_object(device, [&](const Session& token, const DevicePtr& object) {
    const std::array pieces{Bytes(data, length)};
    const Answer answer =
        token.send({.id = Command::Ext93, .p1 = kKeyCommand, .le = kKeyIdAnswer, .data = pieces}, kKeyIdAnswer);
    // At least the id byte must be there before front() reads it; up to 3 further bytes are
    // tolerated and ignored.
    if (const std::uint32_t failed = answer.need(1)) return failed;
    if (answer.data().size() > kKeyIdAnswer) return skf::KVR_INTERNAL_ERROR;
    // `attributes` becomes the key's algorithm word as given; it does not go to the token in this
    // command.
    return new_key(token, object, answer.data().front(), attributes, attributes & kKeyFlags, key);
  });
}

// Makes a key in the context of a container and returns the token's answer bytes with a handle for
// the new key. `output` needs 256 bytes for RSA and 112 otherwise.
std::uint32_t KV_EXT_Cmd103(std::uint32_t container, std::uint32_t attributes, const char* name, std::uint8_t* output,
                            std::uint32_t* output_length, std::uint32_t* key) {
  std::uint8_t algorithm = 0;
  if (!name || !output || !output_length || !key || !device_algorithm(attributes, algorithm)) {
    return skf::KVR_INVALID_PARAM;
  }
  return on_container(container, [&](const Session& token, ContainerObject&, const DevicePtr& device) {
    const bool rsa = (attributes & key::kFamily) == key::kRsa;
    const bool signing = (attributes & key::kSigningPair) != 0;
    // The family and the signing bit choose the file: RSA without the signing bit uses 0x2F01, and
    // any family other than RSA takes the SM2 files.
    const std::uint16_t file = rsa ? (signing ? 0x2F03 : 0x2F01) : (signing ? 0x2F07 : 0x2F05);
    const auto id = file_bytes(file);
    const Name field = name_field(name);
    const std::array<std::uint8_t, 1> tail{algorithm};
    const std::array pieces{Bytes(id), Bytes(field), Bytes(tail)};
    const std::uint32_t expected = rsa ? kRsaPublicAnswer : kSm2PublicAnswer;
    const Answer answer =
        token.send({.id = Command::Ext103, .p2 = rsa ? 0u : 1u, .le = expected, .data = pieces}, expected);
    if (!answer.ok()) return answer.result();
    const Bytes data = answer.data();
    if (data.empty() || data.size() > expected) return skf::KVR_INTERNAL_ERROR;
    // The last byte is the key id and is kept from the caller. The empty check above keeps size()
    // - 1 from wrapping.
    std::ranges::copy(data.first(data.size() - 1), output);
    *output_length = static_cast<std::uint32_t>(data.size() - 1);
    // The class bits are merged into the stored algorithm word here, whereas the derive commands
    // store the word as passed.
    return new_key(token, device, data.back(), attributes | class_bits(attributes), 0, key);
  });
}

// Works in place: `buffer` supplies the data and then receives the answer, which may be at most
// `length` bytes.
std::uint32_t KV_EXT_KeyCmd102(std::uint32_t key, const char* name, std::uint8_t* buffer, std::uint32_t length) {
  if (!name || !buffer || length == 0) return skf::KVR_INVALID_PARAM;
  return with_key(key, [&](const Session& token, KeyObject& object) {
    const std::array<std::uint8_t, kKeyLead> zeros{};
    const Name field = name_field(name);
    const std::array<std::uint8_t, 1> id{object.key_id};
    // Data layout: 16 zeros, the name (32 bytes), the key id, then the data, so the data starts at
    // offset 49.
    const std::array pieces{Bytes(zeros), Bytes(field), Bytes(id), Bytes(buffer, length)};
    const Answer answer = token.send({.id = Command::ExtKey102,
                                      .p1 = object.algorithm | class_bits(object.algorithm),
                                      .p2 = object.algorithm,
                                      .le = length,
                                      .data = pieces},
                                     length);
    // The null length pointer means that the size of a shorter answer is not reported; the bytes
    // after it keep their former content.
    return copy_answer(answer, length, buffer, nullptr);
  });
}
