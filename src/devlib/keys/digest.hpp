// Digests on the token (slots 50-54). The token compresses, the host keeps the running state: each
// command carries the two counters and the state that the token last returned, and each answer
// brings them back, so the token holds nothing between commands.
//
//   command        P1 word      data                                        answer
//   init (6)       algorithm    none (0x203: the algorithm word)            u32 block size, u32 first
//                                                                           counter, u32 second, state
//   update (7)     algorithm    first counter, second counter, state, one   first counter, second, state
//                               chunk of message bytes
//   final (8)      algorithm    first counter, second counter, state, the   the digest
//                               buffered tail (may be empty)
//   Z value (9)    0            X, Y, u32 id length, id                     32 bytes
//
// Message bytes reach the token only in whole chunks, as large as one command carries and a
// multiple of 64; what does not fill a chunk waits in the object's tail buffer, the one buffer
// that a digest allocates (once, with the chunk size).
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <new>
#include <span>
#include <utility>

#include "base/bytes.hpp"
#include "base/secret.hpp"
#include "devlib/core/device.hpp"
#include "devlib/core/session.hpp"
#include "devlib/keys/key_files.hpp"

namespace skf::devlib {

inline constexpr std::uint32_t kTagHash = 0x48415348;  // 'HASH'

// One row of the digest table (KV_HASH_ALGTAB), by the family in bits 20-23 of an algorithm word.
struct DigestRow {
  std::uint32_t algorithm = 0;  // the family's algorithm word
  std::uint32_t state_size = 0;
  std::uint32_t digest_size = 0;
};

// Families 0 (SM3), 2 (SHA-1) and 4 (SHA-256) are the ones the layer above uses; 1, 3 and 5-7 are
// the token's own, and 8-15 have no digest.
inline constexpr std::array<DigestRow, 16> kDigestTable{{
    {0x000000, 32, 32},
    {0x100000, 20, 20},
    {0x200000, 20, 20},
    {0x300000, 32, 28},
    {0x400000, 32, 32},
    {0x500000, 32, 32},
    {0x600000, 32, 32},
    {0x700000, 32, 32},
    {0xF00000, 0, 0},
}};

inline constexpr std::uint32_t kDigestSm3 = 0;
inline constexpr std::size_t kMaxDigestState = 132;
inline constexpr std::size_t kZSize = 32;

[[nodiscard]] constexpr std::uint32_t digest_family(std::uint32_t algorithm) { return (algorithm >> 20) & 0xF; }
[[nodiscard]] constexpr const DigestRow& digest_row(std::uint32_t algorithm) {
  return kDigestTable[digest_family(algorithm)];
}

// A digest in progress (KV_HASHOBJ), in hash table 3. The counters and the state are the token's,
// opaque to the host: stored as they come and sent back unchanged.
struct HashObject {
  std::uint32_t tag = kTagHash;
  std::uint32_t algorithm = 0;
  std::uint32_t second_counter = 0;  // host order
  std::uint32_t first_counter = 0;
  std::uint32_t block_size = 0;  // the token's digest block, from the init answer; never sent
  std::uint32_t buffered = 0;    // bytes waiting in the tail
  SecretBytes tail;              // sized once, with the chunk size, when input first waits
  std::uint32_t state_length = 0;
  SecretArray<kMaxDigestState> state;
  std::shared_ptr<DeviceObject> device;

  [[nodiscard]] Bytes state_bytes() const { return Bytes(state.span()).first(state_length); }
  [[nodiscard]] Bytes tail_bytes() const { return Bytes(tail).first(buffered); }
};
using KV_HASHOBJ = HashObject;

// The message bytes that one update command carries for this object on its device: the device's
// command size (or, for SM3 on a device with feature 0x100, its alternative transfer length) less
// the frame header, the counters and the state, rounded down to a multiple of 64. 0 when that
// leaves no 64-byte block.
[[nodiscard]] std::uint32_t digest_chunk(const HashObject& hash);

// Whether the hash's device is still open: a hash of a closed device reaches nothing.
[[nodiscard]] inline bool hash_reachable(Registry& registry, const HashObject& hash) {
  return hash.device && registry.table<DeviceObject>().handle_of(hash.device.get()) != 0;
}

// Resolves a hash handle and runs body(session, hash) under its device's transport lock.
template <typename Body>
std::uint32_t with_hash(std::uint32_t handle, Body&& body) {
  const auto registry = current_registry();
  if (!registry) return KVR_INVALID_HANDLE;
  const auto hash = registry->table<HashObject>().lookup(handle);
  if (!hash || !hash_reachable(*registry, *hash)) return KVR_INVALID_HANDLE;
  try {
    const Session token(*hash->device);
    return std::forward<Body>(body)(token, *hash);
  } catch (const std::bad_alloc&) {
    return KVR_NOT_ENOUGH_MEMORY;
  }
}

// The two counters as every digest command carries them: first, then second, each a u32 in the
// device's word order.
inline constexpr std::uint32_t kHashCounters = 8;
[[nodiscard]] std::array<std::uint8_t, kHashCounters> hash_wire_counters(const DeviceObject& device,
                                                                         const HashObject& hash);

// Command 9: the SM2 signer's Z value of `id` and the public key of `key`, an SM2 or RSA record
// with its public part (only that part is sent).
std::uint32_t KV_HASH_ComputeZ(const Session& token, Bytes id, const KV_ASYMKEY& key,
                               std::span<std::uint8_t, kZSize> z);

}  // namespace skf::devlib

// Function-list slots 50-54. Init pre-feeds the Z value of the signer id and public key when all
// three are given and the algorithm is SM3. Final ends the handle in every case once it was found,
// also when the token fails.
std::uint32_t KV_HASH_Init(std::uint32_t device, std::uint32_t algorithm, const std::uint8_t* id,
                           std::uint32_t id_length, const KV_ASYMKEY* key, std::uint32_t* hash);
std::uint32_t KV_HASH_UpdateEntry(std::uint32_t hash, const std::uint8_t* data, std::uint32_t length);
std::uint32_t KV_HASH_FinalEntry(std::uint32_t hash, std::uint8_t* digest);
std::uint32_t KV_HASH_Digest(std::uint32_t device, std::uint32_t algorithm, const std::uint8_t* data,
                             std::uint32_t length, std::uint8_t* digest);
std::uint32_t KV_HASH_GetZ(std::uint32_t device, const std::uint8_t* id, std::uint32_t id_length, const KV_ASYMKEY* key,
                           std::uint8_t* z);

// What the layer above calls directly: releasing a hash that was not finished, and cloning one.
// Dup makes an empty hash on the device; CopyState copies the algorithm, counters, state and tail
// of `source` into `destination`, which keeps its device. Neither sends a command nor takes the
// lock: the caller holds the device lock.
std::uint32_t KV_HASH_Free(std::uint32_t hash);
std::uint32_t KV_HASH_Dup(std::uint32_t device, std::uint32_t* hash);
std::uint32_t KV_HASH_CopyState(std::uint32_t destination, std::uint32_t source);
