// Digests on the token (slots 50-54) and the hash release and clone of the layer above.
#include "devlib/keys/digest.hpp"

#include <algorithm>
#include <cstring>
#include <new>
#include <utility>

#include "base/kvr.hpp"
#include "devlib/codec/command.hpp"
#include "devlib/core/registry.hpp"

namespace skf::devlib {

using codec::Command;

namespace {

constexpr std::uint32_t kCounters = kHashCounters;
constexpr std::uint32_t kInitHeader = 12;  // block size and the two counters ahead of the state
constexpr std::uint32_t kBlock = 64;       // chunks are whole multiples of it
constexpr std::uint32_t kKeyIds = 4;       // the file ids that start a key payload
constexpr std::uint32_t kDeviceType600 = 0x600;
constexpr std::uint32_t kDeviceType203 = 0x203;
constexpr std::uint32_t kCommandSize600 = 0x3F408;  // the 0x600 device's command size, whatever it reports

std::uint32_t size32(Bytes bytes) { return static_cast<std::uint32_t>(bytes.size()); }

// A u32 as the token exchanges it.
std::array<std::uint8_t, 4> wire_u32(const DeviceObject& device, std::uint32_t value) {
  std::array<std::uint8_t, 4> out{};
  store<u32>(out, value, device.word_order());
  return out;
}

std::uint32_t add_hash(std::shared_ptr<HashObject> hash, std::uint32_t& handle) {
  const auto registry = current_registry();
  if (!registry) return KVR_INVALID_HANDLE;
  return registry->table<HashObject>().add(std::move(hash), &handle);
}

// The two counters as every command carries them: first, then second, in the token's order.
// Command 7 with one chunk, the tail's part first. `expected` is the longest answer allowed and
// becomes this answer's length. On success the answer's counters and state replace the hash's.
std::uint32_t send_chunk(const Session& token, HashObject& hash, Bytes from_tail, Bytes from_input,
                         std::uint32_t& expected) {
  const auto counters = hash_wire_counters(token.device(), hash);
  const std::array pieces{Bytes(counters), hash.state_bytes(), from_tail, from_input};
  const Answer answer = token.send({.id = Command::DigestUpdate, .p1 = hash.algorithm, .data = pieces}, expected);
  if (!answer.ok()) return KVR_HASH_FAIL;
  const Bytes data = answer.data();
  if (data.size() > expected || data.size() < kCounters + hash.state_length) return KVR_INTERNAL_ERROR;
  Reader reader(data, token.device().word_order());
  std::uint32_t first = 0;
  std::uint32_t second = 0;
  if (!reader.read(first) || !reader.read(second) || !reader.copy(hash.state.span().first(hash.state_length))) {
    return KVR_INTERNAL_ERROR;
  }
  hash.first_counter = first;
  hash.second_counter = second;
  expected = size32(data);
  return KVR_SUCCESS;
}

// Sends the input in whole chunks, the waiting tail first, and keeps the rest in the tail.
std::uint32_t feed(const Session& token, HashObject& hash, Bytes input) {
  if (input.empty()) return KVR_SUCCESS;
  const std::uint32_t chunk = digest_chunk(hash);
  if (chunk == 0) return KVR_HASH_FAIL;  // the command cannot carry the state and one block
  std::uint32_t expected = kCounters + digest_row(hash.algorithm).state_size;
  while (!input.empty()) {
    if (hash.buffered > 0 && hash.buffered + input.size() >= chunk) {
      // The tail holds less than a chunk, unless the chunk shrank since it was filled; what is
      // sent of it is gone from it even when the command fails.
      const std::uint32_t from_tail = std::min(hash.buffered, chunk);
      const Bytes fill = input.first(chunk - from_tail);
      input = input.subspan(fill.size());
      const std::uint32_t result = send_chunk(token, hash, Bytes(hash.tail).first(from_tail), fill, expected);
      std::copy(hash.tail.begin() + from_tail, hash.tail.begin() + hash.buffered, hash.tail.begin());
      hash.buffered -= from_tail;
      if (result != KVR_SUCCESS) return result;
    } else if (input.size() < chunk) {
      if (hash.tail.size() < chunk) hash.tail.resize(chunk);
      std::copy(input.begin(), input.end(), hash.tail.begin() + hash.buffered);
      hash.buffered += size32(input);
      return KVR_SUCCESS;
    } else {
      const Bytes whole = input.first(chunk);
      input = input.subspan(chunk);
      if (const std::uint32_t failed = send_chunk(token, hash, {}, whole, expected)) return failed;
    }
  }
  return KVR_SUCCESS;
}

// Command 8 with the counters, the state and the tail.
std::uint32_t finish(Registry& registry, HashObject& hash, std::uint8_t* digest) {
  if (!digest) return KVR_INVALID_PARAM;
  if (!hash_reachable(registry, hash)) return KVR_INVALID_HANDLE;
  const Session token(*hash.device);
  const auto counters = hash_wire_counters(*hash.device, hash);
  const std::uint32_t size = digest_row(hash.algorithm).digest_size;
  const std::array pieces{Bytes(counters), hash.state_bytes(), hash.tail_bytes()};
  const Answer answer = token.send({.id = Command::DigestFinal, .p1 = hash.algorithm, .data = pieces}, size);
  if (!answer.ok()) return KVR_HASH_FAIL;
  if (answer.data().size() != size) return KVR_INTERNAL_ERROR;
  if (size > 0) std::memcpy(digest, answer.data().data(), size);
  return KVR_SUCCESS;
}

}  // namespace

std::array<std::uint8_t, kHashCounters> hash_wire_counters(const DeviceObject& device, const HashObject& hash) {
  std::array<std::uint8_t, kHashCounters> out{};
  store<u32>(out, hash.first_counter, device.word_order());
  store<u32>(MutableBytes(out).subspan(4), hash.second_counter, device.word_order());
  return out;
}

std::uint32_t digest_chunk(const HashObject& hash) {
  if (!hash.device || !hash.device->codec || !hash.device->library) return 0;
  const DeviceObject& device = *hash.device;
  std::uint32_t base =
      device.library->device_type == kDeviceType600 ? kCommandSize600 : device.info_u32(devinfo::kMaxCommandData);
  if (device.has_feature(devinfo::kFeatureAltTransfer) && digest_family(hash.algorithm) == kDigestSm3) {
    // The token's own figure, held to what one frame carries.
    base = std::min(device.info_u32(devinfo::kAltTransfer), codec::kMaxTransfer);
  }
  const std::uint64_t overhead = std::uint64_t{device.codec->header_length()} + hash.state_length + kCounters;
  if (base < overhead + kBlock) return 0;
  return static_cast<std::uint32_t>(base - overhead) & ~(kBlock - 1);
}

std::uint32_t KV_HASH_ComputeZ(const Session& token, Bytes id, const KV_ASYMKEY& key,
                               std::span<std::uint8_t, kZSize> z) {
  KeyBlob blob;
  if (const std::uint32_t rejected = KV_KEY_RecordToFile(token.device(), key, blob, true)) return rejected;
  // The public point alone: a record that also holds the private part keeps it on the host.
  if (!blob.has_public()) return KVR_INVALID_PARAM;
  const Bytes point = blob.payload_bytes().subspan(kKeyIds, blob.public_length);
  const auto length = wire_u32(token.device(), size32(id));
  const std::array pieces{point, Bytes(length), id};
  const Answer answer = token.send({.id = Command::DigestZ, .data = pieces}, kZSize);
  return answer.copy_to(z);
}

}  // namespace skf::devlib

using skf::Bytes;
using skf::devlib::DeviceObject;
using skf::devlib::HashObject;
using skf::devlib::Session;

std::uint32_t KV_HASH_Init(std::uint32_t device, std::uint32_t algorithm, const std::uint8_t* id,
                           std::uint32_t id_length, const KV_ASYMKEY* key, std::uint32_t* hash) {
  using namespace skf::devlib;
  return with_device_object(device, [&](const Session& token, const std::shared_ptr<DeviceObject>& object) {
    const bool with_z = id && id_length != 0 && key && digest_family(algorithm) == kDigestSm3;
    std::array<std::uint8_t, kZSize> z{};
    if (with_z) {
      if (const std::uint32_t failed = KV_HASH_ComputeZ(token, Bytes(id, id_length), *key, z)) return failed;
    }
    // The token of type 0x203 takes the algorithm word as data too.
    const auto word = wire_u32(*object, algorithm);
    const std::array pieces{object->library->device_type == kDeviceType203 ? Bytes(word) : Bytes{}};
    const std::uint32_t expected = kInitHeader + digest_row(algorithm).state_size;
    const Answer answer = token.send({.id = Command::DigestInit, .p1 = algorithm, .data = pieces}, expected);
    if (!answer.ok()) return answer.result();
    const Bytes data = answer.data();
    if (data.size() < kInitHeader || data.size() - kInitHeader > kMaxDigestState) return skf::KVR_INTERNAL_ERROR;

    auto made = std::make_shared<HashObject>();
    made->algorithm = algorithm;
    made->device = object;
    skf::Reader reader(data, object->word_order());
    made->state_length = static_cast<std::uint32_t>(data.size()) - kInitHeader;
    if (!reader.read(made->block_size) || !reader.read(made->first_counter) || !reader.read(made->second_counter) ||
        !reader.copy(made->state.span().first(made->state_length))) {
      return skf::KVR_INTERNAL_ERROR;
    }
    // The Z value goes ahead of the message; shorter than any chunk, it waits in the tail.
    if (with_z) {
      if (const std::uint32_t failed = feed(token, *made, z)) return failed;
    }
    std::uint32_t handle = 0;
    if (const std::uint32_t failed = add_hash(std::move(made), handle)) return failed;
    if (hash) *hash = handle;
    return skf::KVR_SUCCESS;
  });
}

std::uint32_t KV_HASH_UpdateEntry(std::uint32_t hash, const std::uint8_t* data, std::uint32_t length) {
  using namespace skf::devlib;
  return with_hash(hash, [&](const Session& token, HashObject& object) {
    if (length == 0) return skf::KVR_SUCCESS;
    if (!data) return skf::KVR_INVALID_PARAM;
    return feed(token, object, Bytes(data, length));
  });
}

std::uint32_t KV_HASH_FinalEntry(std::uint32_t hash, std::uint8_t* digest) {
  using namespace skf::devlib;
  const auto registry = current_registry();
  if (!registry) return skf::KVR_INVALID_HANDLE;
  auto& table = registry->table<HashObject>();
  const auto object = table.lookup(hash);
  if (!object) return skf::KVR_INVALID_HANDLE;
  std::uint32_t result = skf::KVR_NOT_ENOUGH_MEMORY;
  try {
    result = finish(*registry, *object, digest);
  } catch (const std::bad_alloc&) {
  }
  // Final ends the handle whatever the token said.
  table.remove_object(object.get());
  return result;
}

std::uint32_t KV_HASH_Digest(std::uint32_t device, std::uint32_t algorithm, const std::uint8_t* data,
                             std::uint32_t length, std::uint8_t* digest) {
  std::uint32_t hash = 0;
  if (const std::uint32_t failed = KV_HASH_Init(device, algorithm, nullptr, 0, nullptr, &hash)) return failed;
  if (const std::uint32_t failed = KV_HASH_UpdateEntry(hash, data, length)) {
    (void)KV_HASH_Free(hash);
    return failed;
  }
  return KV_HASH_FinalEntry(hash, digest);
}

std::uint32_t KV_HASH_GetZ(std::uint32_t device, const std::uint8_t* id, std::uint32_t id_length, const KV_ASYMKEY* key,
                           std::uint8_t* z) {
  using namespace skf::devlib;
  if (!lookup<DeviceObject>(device)) return skf::KVR_INVALID_HANDLE;
  if (!id || id_length == 0 || !key || !z) return skf::KVR_INVALID_PARAM;
  return with_device_object(device, [&](const Session& token, const std::shared_ptr<DeviceObject>&) {
    return KV_HASH_ComputeZ(token, Bytes(id, id_length), *key, std::span<std::uint8_t, kZSize>(z, kZSize));
  });
}

std::uint32_t KV_HASH_Free(std::uint32_t hash) {
  using namespace skf::devlib;
  const auto registry = current_registry();
  if (!registry) return skf::KVR_INVALID_HANDLE;
  auto& table = registry->table<HashObject>();
  const auto object = table.lookup(hash);
  if (!object) return skf::KVR_INVALID_HANDLE;
  table.remove_object(object.get());
  return skf::KVR_SUCCESS;
}

std::uint32_t KV_HASH_Dup(std::uint32_t device, std::uint32_t* hash) {
  using namespace skf::devlib;
  const auto object = lookup<DeviceObject>(device);
  if (!object) return skf::KVR_INVALID_HANDLE;
  try {
    auto made = std::make_shared<HashObject>();
    made->device = object;
    std::uint32_t handle = 0;
    if (const std::uint32_t failed = add_hash(std::move(made), handle)) return failed;
    if (hash) *hash = handle;
    return skf::KVR_SUCCESS;
  } catch (const std::bad_alloc&) {
    return skf::KVR_NOT_ENOUGH_MEMORY;
  }
}

std::uint32_t KV_HASH_CopyState(std::uint32_t destination, std::uint32_t source) {
  using namespace skf::devlib;
  if (destination == source) return skf::KVR_SUCCESS;
  const auto registry = current_registry();
  if (!registry) return skf::KVR_INVALID_HANDLE;
  const auto to = registry->table<HashObject>().lookup(destination);
  const auto from = registry->table<HashObject>().lookup(source);
  if (!to || !from) return skf::KVR_INVALID_HANDLE;
  try {
    // Room for the source's tail first, so that running out of memory changes nothing.
    if (from->buffered > 0 && to->tail.size() < from->buffered) {
      to->tail.resize(std::max<std::size_t>(digest_chunk(*from), from->buffered));
    }
  } catch (const std::bad_alloc&) {
    return skf::KVR_NOT_ENOUGH_MEMORY;
  }
  to->algorithm = from->algorithm;
  to->block_size = from->block_size;
  to->first_counter = from->first_counter;
  to->second_counter = from->second_counter;
  to->state_length = from->state_length;
  to->state = from->state;
  to->buffered = from->buffered;
  const Bytes waiting = from->tail_bytes();
  std::copy(waiting.begin(), waiting.end(), to->tail.begin());
  return skf::KVR_SUCCESS;
}
