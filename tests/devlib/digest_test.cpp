// Digests on the token: SM3, SHA-1 and SHA-256 against the simulated token, which compresses with
// the state each command brings, compared with OpenSSL's digests over seeded random splits and
// several command sizes; the Z value judged by OpenSSL's own SM2 signatures with a signer id; and
// answers of the wrong size and failing commands against a scripted peer.
#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>

#include <algorithm>
#include <memory>
#include <random>
#include <stdexcept>
#include <string_view>
#include <vector>

#include "base/kvr.hpp"
#include "codec/scripted_driver.hpp"
#include "devlib/core/device.hpp"
#include "devlib/core/registry.hpp"
#include "devlib/function_list.hpp"
#include "devlib/keys/digest.hpp"
#include "support/sim_machine.hpp"
#include "token_support.hpp"

namespace skf::devlib {
namespace {

using codec::testing::pattern;
using skf::testing::InstalledSimMachine;
using testing::cat;
using testing::Octets;
using testing::Pkey;
using testing::text;

constexpr std::uint8_t kInsDigest = 0xB4;
constexpr std::uint8_t kInit = 1;
constexpr std::uint8_t kUpdate = 2;
constexpr std::uint8_t kFinal = 3;
constexpr std::uint8_t kZ = 4;

struct Algorithm {
  std::string_view name;
  std::uint32_t word;
  const EVP_MD* (*md)();
  std::uint32_t state;
  std::uint32_t digest;
};
constexpr Algorithm kSm3{"SM3", 0, EVP_sm3, 32, 32};
constexpr Algorithm kSha1{"SHA-1", 0x200000, EVP_sha1, 20, 20};
constexpr Algorithm kSha256{"SHA-256", 0x400000, EVP_sha256, 32, 32};

// The message bytes of one update: the command size less the 16-byte frame header, the counters
// and the state, in whole 64-byte blocks.
std::uint32_t chunk_of(std::uint32_t command_size, const Algorithm& algorithm) {
  return (command_size - 16 - 8 - algorithm.state) & ~63u;
}

Octets random_bytes(std::mt19937& random, std::size_t count) {
  std::uniform_int_distribution<int> byte(0, 255);
  Octets out(count);
  for (auto& b : out) b = static_cast<std::uint8_t>(byte(random));
  return out;
}

// ---- Against the simulated token ----

// The digest commands a token answered since its trace was cleared, of one kind (P2).
sim::Trace digest_commands(const sim::Token& token, std::uint8_t kind) {
  sim::Trace out;
  for (const auto& entry : token.trace()) {
    if (entry.ins == kInsDigest && entry.p2 == kind) out.push_back(entry);
  }
  return out;
}

sim::Personality command_size(std::uint32_t size) {
  sim::Personality personality;
  personality.max_command_data = size;
  return personality;
}

class DigestToken {
 public:
  explicit DigestToken(const sim::Personality& personality = {}) : token(machine->add_token('E', personality)) {
    KV_LIB_CONFIG config{};
    config.device_type = 0x400;
    EXPECT_EQ(KV_LIB_Init(&config, &library), KVR_SUCCESS);
    EXPECT_EQ(KV_DEV_Open(library, "E", &device), KVR_SUCCESS);
    EXPECT_EQ(KV_GetFuncList(&slots), KVR_SUCCESS);
  }
  ~DigestToken() { destroy_registry(); }
  DigestToken(const DigestToken&) = delete;
  DigestToken& operator=(const DigestToken&) = delete;

  [[nodiscard]] sim::Trace commands(std::uint8_t kind) const { return digest_commands(token, kind); }

  std::uint32_t init(const Algorithm& algorithm) const {
    std::uint32_t hash = 0;
    EXPECT_EQ(slots->KV_HASH_Init(device, algorithm.word, nullptr, 0, nullptr, &hash), KVR_SUCCESS);
    return hash;
  }
  [[nodiscard]] std::uint32_t update(std::uint32_t hash, const Octets& data) const {
    return slots->KV_HASH_UpdateEntry(hash, data.data(), static_cast<std::uint32_t>(data.size()));
  }
  [[nodiscard]] Octets final(std::uint32_t hash, const Algorithm& algorithm) const {
    Octets out(algorithm.digest);
    EXPECT_EQ(slots->KV_HASH_FinalEntry(hash, out.data()), KVR_SUCCESS);
    return out;
  }

  InstalledSimMachine machine;
  sim::Token& token;
  const KV_FUNCLIST* slots = nullptr;
  std::uint32_t library = 0;
  std::uint32_t device = 0;
};

// However the message reaches the token, each update carries exactly one chunk and the final the
// rest: floor(total / chunk) updates and one final.
void expect_batched(const DigestToken& sim, const Algorithm& algorithm, std::uint32_t chunk, std::size_t total) {
  const sim::Trace updates = sim.commands(kUpdate);
  EXPECT_EQ(updates.size(), total / chunk);
  for (const auto& entry : updates) EXPECT_EQ(entry.data_length, 8 + algorithm.state + chunk) << entry;
  const sim::Trace finals = sim.commands(kFinal);
  ASSERT_EQ(finals.size(), 1u);
  EXPECT_EQ(finals[0].data_length, 8 + algorithm.state + total % chunk);
}

TEST(SimDigest, EqualsOpenSslHoweverTheInputIsSplitAndWhateverTheCommandSize) {
  std::mt19937 random(0x5EED);
  for (const std::uint32_t size : {256u, 2048u, 4096u, 0x10000u}) {
    DigestToken sim(command_size(size));
    for (const Algorithm& algorithm : {kSm3, kSha1, kSha256}) {
      const std::uint32_t chunk = chunk_of(size, algorithm);
      for (const std::size_t total :
           {std::size_t{0}, std::size_t{1}, std::size_t{63}, std::size_t{64}, std::size_t{chunk} - 1,
            std::size_t{chunk}, std::size_t{chunk} + 1, std::size_t{2} * chunk, std::size_t{5} * chunk + 17}) {
        SCOPED_TRACE(::testing::Message() << algorithm.name << ", command size " << size << ", " << total << " bytes");
        const Octets message = random_bytes(random, total);
        const Octets expected = testing::digest(algorithm.md(), message);

        // In one call.
        sim.token.clear_trace();
        Octets digest(algorithm.digest);
        ASSERT_EQ(sim.slots->KV_HASH_Digest(sim.device, algorithm.word, message.data(),
                                            static_cast<std::uint32_t>(total), digest.data()),
                  KVR_SUCCESS);
        EXPECT_EQ(digest, expected);
        expect_batched(sim, algorithm, chunk, total);

        // In pieces of random sizes, empty ones among them.
        for (int round = 0; round < 3; ++round) {
          sim.token.clear_trace();
          const std::uint32_t hash = sim.init(algorithm);
          std::uniform_int_distribution<std::size_t> piece(0, 2 * std::size_t{chunk} + 1);
          for (std::size_t at = 0; at < total;) {
            const std::size_t length = std::min(piece(random), total - at);
            ASSERT_EQ(sim.slots->KV_HASH_UpdateEntry(hash, message.data() + at, static_cast<std::uint32_t>(length)),
                      KVR_SUCCESS);
            at += length;
          }
          // Streamed: the tail is the one buffer, of one chunk, whatever the input's length.
          EXPECT_LE(lookup<HashObject>(hash)->tail.size(), chunk);
          EXPECT_EQ(sim.final(hash, algorithm), expected);
          expect_batched(sim, algorithm, chunk, total);
        }
      }
    }
  }
}

TEST(SimDigest, ShortInputWaitsForAFullChunk) {
  DigestToken sim(command_size(4096));  // a chunk of 4032 bytes
  ASSERT_EQ(chunk_of(4096, kSm3), 4032u);
  struct Step {
    std::uint32_t length;
    std::size_t updates;  // sent so far
    std::uint32_t buffered;
  };
  const std::vector<std::vector<Step>> cases{
      {{0, 0, 0}, {100, 0, 100}, {3900, 0, 4000}, {100, 1, 68}},  // the tail first, then 32 new bytes
      {{4032, 1, 0}, {4031, 1, 4031}},                            // one chunk exactly, then one byte less
      {{4032, 1, 0}},                                             // a final with nothing waiting
  };
  std::mt19937 random(7);
  for (const auto& steps : cases) {
    sim.token.clear_trace();
    const std::uint32_t hash = sim.init(kSm3);
    Octets message;
    for (const Step& step : steps) {
      const Octets piece = random_bytes(random, step.length);
      message.insert(message.end(), piece.begin(), piece.end());
      ASSERT_EQ(sim.update(hash, piece), KVR_SUCCESS);
      EXPECT_EQ(sim.commands(kUpdate).size(), step.updates);
      EXPECT_EQ(lookup<HashObject>(hash)->buffered, step.buffered);
    }
    EXPECT_EQ(sim.final(hash, kSm3), testing::sm3(message));
    ASSERT_EQ(sim.commands(kFinal).size(), 1u);
    EXPECT_EQ(sim.commands(kFinal)[0].data_length, 8 + 32 + steps.back().buffered);
  }
}

TEST(SimDigest, SM3TakesTheAlternativeTransferLengthOfATokenThatAnnouncesIt) {
  std::mt19937 random(5);
  const Octets message = random_bytes(random, 150000);
  struct Case {
    std::uint32_t command;
    std::uint32_t alternative;
    std::uint32_t sm3_chunk;
  };
  // Below and above the command size; a length beyond one transfer is held to 0x10000.
  for (const Case& c : {Case{4096, 1024, (1024 - 16 - 8 - 32) & ~63u}, Case{2048, 8192, (8192 - 16 - 8 - 32) & ~63u},
                        Case{2048, 0x20000, (0x10000 - 16 - 8 - 32) & ~63u}}) {
    sim::Personality personality = command_size(c.command);
    personality.features = 0x100;
    personality.alternative_transfer_limit = c.alternative;
    DigestToken sim(personality);
    for (const Algorithm& algorithm : {kSm3, kSha256}) {
      SCOPED_TRACE(::testing::Message() << algorithm.name << ", alternative length " << c.alternative);
      sim.token.clear_trace();
      Octets digest(algorithm.digest);
      ASSERT_EQ(KV_HASH_Digest(sim.device, algorithm.word, message.data(), static_cast<std::uint32_t>(message.size()),
                               digest.data()),
                KVR_SUCCESS);
      EXPECT_EQ(digest, testing::digest(algorithm.md(), message));
      expect_batched(sim, algorithm, algorithm.word == kSm3.word ? c.sm3_chunk : chunk_of(c.command, algorithm),
                     message.size());
    }
  }
}

TEST(SimDigest, FinalEndsTheHandleEvenWhenTheTokenFails) {
  DigestToken sim;
  Octets digest(32);

  std::uint32_t hash = sim.init(kSha256);
  ASSERT_EQ(sim.update(hash, text("abc")), KVR_SUCCESS);
  sim.token.corrupt_next(sim::Corruption::BadStatus);
  EXPECT_EQ(sim.slots->KV_HASH_FinalEntry(hash, digest.data()), KVR_HASH_FAIL);
  EXPECT_EQ(KV_HASH_Free(hash), KVR_INVALID_HANDLE);
  EXPECT_EQ(sim.update(hash, text("abc")), KVR_INVALID_HANDLE);

  hash = sim.init(kSha256);
  EXPECT_EQ(sim.slots->KV_HASH_FinalEntry(hash, nullptr), KVR_INVALID_PARAM);
  EXPECT_EQ(KV_HASH_Free(hash), KVR_INVALID_HANDLE);

  // A failed update leaves the handle; Free ends it without a command.
  hash = sim.init(kSha256);
  sim.token.corrupt_next(sim::Corruption::BadStatus);
  EXPECT_EQ(sim.update(hash, Octets(chunk_of(2048, kSha256))), KVR_HASH_FAIL);
  sim.token.clear_trace();
  EXPECT_EQ(KV_HASH_Free(hash), KVR_SUCCESS);
  EXPECT_TRUE(sim.token.trace().empty());
  EXPECT_EQ(KV_HASH_Free(hash), KVR_INVALID_HANDLE);

  // Unknown handles, and a hash whose device was closed.
  EXPECT_EQ(sim.slots->KV_HASH_Init(0, kSha256.word, nullptr, 0, nullptr, &hash), KVR_INVALID_HANDLE);
  EXPECT_EQ(sim.slots->KV_HASH_Init(sim.library, kSha256.word, nullptr, 0, nullptr, &hash), KVR_INVALID_HANDLE);
  EXPECT_EQ(sim.update(0, text("abc")), KVR_INVALID_HANDLE);
  EXPECT_EQ(sim.slots->KV_HASH_FinalEntry(0, digest.data()), KVR_INVALID_HANDLE);
  hash = sim.init(kSha256);
  ASSERT_EQ(KV_DEV_Close(sim.device), KVR_SUCCESS);
  EXPECT_EQ(sim.update(hash, text("abc")), KVR_INVALID_HANDLE);
  EXPECT_EQ(sim.slots->KV_HASH_FinalEntry(hash, digest.data()), KVR_INVALID_HANDLE);
  EXPECT_EQ(KV_HASH_Free(hash), KVR_INVALID_HANDLE);
}

TEST(SimDigest, ACloneGoesOnFromTheStateAndTailOfItsSource) {
  DigestToken sim;
  std::mt19937 random(11);
  for (const Algorithm& algorithm : {kSm3, kSha1, kSha256}) {
    SCOPED_TRACE(algorithm.name);
    const Octets prefix = random_bytes(random, chunk_of(2048, algorithm) + 100);  // one chunk sent, 100 waiting
    const Octets left = random_bytes(random, 3000);
    const Octets right = random_bytes(random, 10);

    const std::uint32_t source = sim.init(algorithm);
    ASSERT_EQ(sim.update(source, prefix), KVR_SUCCESS);
    // The destination already holds a digest of its own, which the copy replaces.
    const std::uint32_t other = sim.init(kSha1);
    ASSERT_EQ(sim.update(other, text("replaced")), KVR_SUCCESS);
    std::uint32_t clone = 0;
    sim.token.clear_trace();
    ASSERT_EQ(KV_HASH_Dup(sim.device, &clone), KVR_SUCCESS);
    ASSERT_EQ(KV_HASH_CopyState(clone, source), KVR_SUCCESS);
    ASSERT_EQ(KV_HASH_CopyState(other, source), KVR_SUCCESS);
    EXPECT_EQ(KV_HASH_CopyState(source, source), KVR_SUCCESS);
    EXPECT_TRUE(sim.token.trace().empty()) << "cloning sends nothing";

    ASSERT_EQ(sim.update(source, left), KVR_SUCCESS);
    ASSERT_EQ(sim.update(clone, right), KVR_SUCCESS);
    EXPECT_EQ(sim.final(source, algorithm), testing::digest(algorithm.md(), cat({prefix, left})));
    EXPECT_EQ(sim.final(clone, algorithm), testing::digest(algorithm.md(), cat({prefix, right})));
    EXPECT_EQ(sim.final(other, algorithm), testing::digest(algorithm.md(), prefix));
  }
  std::uint32_t clone = 0;
  EXPECT_EQ(KV_HASH_Dup(0, &clone), KVR_INVALID_HANDLE);
  ASSERT_EQ(KV_HASH_Dup(sim.device, &clone), KVR_SUCCESS);
  EXPECT_EQ(KV_HASH_CopyState(clone, 0), KVR_INVALID_HANDLE);
  EXPECT_EQ(KV_HASH_CopyState(0, clone), KVR_INVALID_HANDLE);
  EXPECT_EQ(KV_HASH_CopyState(clone, sim.device), KVR_INVALID_HANDLE) << "a device is no hash";
}

TEST(SimDigest, ACloneOnATokenOfSmallerCommandsGrowsItsTailAndSendsItInItsOwnChunks) {
  DigestToken sim(command_size(4096));  // SHA-256 chunks of 4032 bytes
  sim::Token& small = sim.machine->add_token('F', command_size(1024));
  KV_LIB_CONFIG config{};
  config.device_type = 0x400;
  std::uint32_t library = 0;  // one device for each library object
  std::uint32_t device = 0;
  ASSERT_EQ(KV_LIB_Init(&config, &library), KVR_SUCCESS);
  ASSERT_EQ(KV_DEV_Open(library, "F", &device), KVR_SUCCESS);
  const std::uint32_t chunk = chunk_of(1024, kSha256);  // 960
  std::mt19937 random(13);
  const Octets prefix = random_bytes(random, 3000);
  const Octets rest = random_bytes(random, 10);

  const std::uint32_t source = sim.init(kSha256);
  ASSERT_EQ(sim.update(source, prefix), KVR_SUCCESS);  // waits whole in the source's tail
  // The destination's tail was made for its own, smaller chunk.
  std::uint32_t clone = 0;
  ASSERT_EQ(KV_HASH_Init(device, kSha256.word, nullptr, 0, nullptr, &clone), KVR_SUCCESS);
  ASSERT_EQ(sim.update(clone, Octets(100, 1)), KVR_SUCCESS);
  ASSERT_EQ(KV_HASH_CopyState(clone, source), KVR_SUCCESS);

  small.clear_trace();
  ASSERT_EQ(sim.update(clone, rest), KVR_SUCCESS);
  const sim::Trace updates = digest_commands(small, kUpdate);
  ASSERT_EQ(updates.size(), 3010u / chunk);
  for (const auto& entry : updates) EXPECT_EQ(entry.data_length, 8 + 32 + chunk) << entry;
  EXPECT_EQ(sim.final(clone, kSha256), testing::digest(EVP_sha256(), cat({prefix, rest})));
  EXPECT_EQ(digest_commands(small, kFinal).at(0).data_length, 8 + 32 + 3010 % chunk);
  EXPECT_EQ(sim.final(source, kSha256), testing::digest(EVP_sha256(), prefix));
}

// ---- The Z value ----

struct Signer {
  Pkey key;
  KV_ASYMKEY record{};  // public only, as the layer above passes it
  Octets d;
};

Signer openssl_signer() {
  Signer out{Pkey(EVP_PKEY_Q_keygen(nullptr, nullptr, "SM2")), {}, Octets(32)};
  Octets point(65);  // 04 || X || Y
  std::size_t length = 0;
  BIGNUM* d = nullptr;
  const bool ok = out.key &&
                  EVP_PKEY_get_octet_string_param(out.key.get(), OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size(),
                                                  &length) == 1 &&
                  length == point.size() && EVP_PKEY_get_bn_param(out.key.get(), OSSL_PKEY_PARAM_PRIV_KEY, &d) == 1 &&
                  BN_bn2binpad(d, out.d.data(), 32) == 32;
  BN_clear_free(d);
  if (!ok) throw std::runtime_error("reference SM2 key failed");
  out.record.attributes = 0x2010100;  // SM2, 256 bits, the public part
  std::copy(point.begin() + 1, point.begin() + 33, std::end(out.record.sm2.x) - 32);
  std::copy(point.begin() + 33, point.end(), std::end(out.record.sm2.y) - 32);
  return out;
}

// OpenSSL's SM2 signature of `message` for the signer id: it computes the signer's Z itself.
Octets openssl_sign(const Signer& signer, const Octets& id, const Octets& message) {
  const std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> key_context(
      EVP_PKEY_CTX_new(signer.key.get(), nullptr), &EVP_PKEY_CTX_free);
  const std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  std::size_t length = 0;
  if (!key_context || !context ||
      EVP_PKEY_CTX_set1_id(key_context.get(), id.data(), static_cast<int>(id.size())) != 1) {
    throw std::runtime_error("reference signature failed");
  }
  EVP_MD_CTX_set_pkey_ctx(context.get(), key_context.get());
  if (EVP_DigestSignInit(context.get(), nullptr, EVP_sm3(), nullptr, signer.key.get()) != 1 ||
      EVP_DigestSign(context.get(), nullptr, &length, message.data(), message.size()) != 1) {
    throw std::runtime_error("reference signature failed");
  }
  Octets signature(length);
  if (EVP_DigestSign(context.get(), signature.data(), &length, message.data(), message.size()) != 1) {
    throw std::runtime_error("reference signature failed");
  }
  signature.resize(length);
  return signature;
}

// Whether `signature` is the signer's SM2 signature of the digest value e itself.
bool openssl_verifies(const Signer& signer, const Octets& signature, const Octets& e) {
  const std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> context(
      EVP_PKEY_CTX_new_from_pkey(nullptr, signer.key.get(), nullptr), &EVP_PKEY_CTX_free);
  return context && EVP_PKEY_verify_init(context.get()) == 1 &&
         EVP_PKEY_verify(context.get(), signature.data(), signature.size(), e.data(), e.size()) == 1;
}

TEST(SimDigest, TheZValueIsTheOneOpenSslSignsWith) {
  DigestToken sim;
  const Signer signer = openssl_signer();
  const Octets id = text("ALICE123@YAHOO.COM");
  const Octets message = text("message digest");
  const Octets signature = openssl_sign(signer, id, message);
  const auto id_length = static_cast<std::uint32_t>(id.size());

  // The Z command alone: e = SM3(Z || M) is what the signature signs.
  sim.token.clear_trace();
  Octets z(32);
  ASSERT_EQ(sim.slots->KV_HASH_GetZ(sim.device, id.data(), id_length, &signer.record, z.data()), KVR_SUCCESS);
  EXPECT_TRUE(openssl_verifies(signer, signature, testing::sm3(cat({z, message}))));
  EXPECT_FALSE(openssl_verifies(signer, signature, testing::sm3(message))) << "the check can fail";
  ASSERT_EQ(sim.commands(kZ).size(), 1u);
  EXPECT_EQ(sim.commands(kZ)[0].data_length, 64 + 4 + id.size());

  // A record that also holds the private scalar gives the same Z and sends the point alone.
  KV_ASYMKEY both = signer.record;
  both.attributes |= 0x20000;
  std::copy(signer.d.begin(), signer.d.end(), std::end(both.sm2.d) - 32);
  sim.token.clear_trace();
  Octets again(32);
  ASSERT_EQ(KV_HASH_GetZ(sim.device, id.data(), id_length, &both, again.data()), KVR_SUCCESS);
  EXPECT_EQ(again, z);
  EXPECT_EQ(sim.commands(kZ).at(0).data_length, 64 + 4 + id.size());

  // Init with the signer: the Z value goes ahead of the message, and the digest is e.
  sim.token.clear_trace();
  std::uint32_t hash = 0;
  ASSERT_EQ(sim.slots->KV_HASH_Init(sim.device, kSm3.word, id.data(), id_length, &signer.record, &hash), KVR_SUCCESS);
  ASSERT_EQ(sim.update(hash, message), KVR_SUCCESS);
  const Octets e = sim.final(hash, kSm3);
  EXPECT_TRUE(openssl_verifies(signer, signature, e));
  ASSERT_EQ(sim.commands(kZ).size(), 1u);
  EXPECT_EQ(sim.token.trace().front().p2, kZ) << "Z first, then the init";

  // Another family takes no Z.
  sim.token.clear_trace();
  ASSERT_EQ(sim.slots->KV_HASH_Init(sim.device, kSha256.word, id.data(), id_length, &signer.record, &hash),
            KVR_SUCCESS);
  ASSERT_EQ(sim.update(hash, message), KVR_SUCCESS);
  EXPECT_EQ(sim.final(hash, kSha256), testing::digest(EVP_sha256(), message));
  EXPECT_TRUE(sim.commands(kZ).empty());

  EXPECT_EQ(KV_HASH_GetZ(0, id.data(), id_length, &signer.record, z.data()), KVR_INVALID_HANDLE);
  EXPECT_EQ(KV_HASH_GetZ(sim.device, nullptr, id_length, &signer.record, z.data()), KVR_INVALID_PARAM);
  EXPECT_EQ(KV_HASH_GetZ(sim.device, id.data(), 0, &signer.record, z.data()), KVR_INVALID_PARAM);
  EXPECT_EQ(KV_HASH_GetZ(sim.device, id.data(), id_length, nullptr, z.data()), KVR_INVALID_PARAM);
  EXPECT_EQ(KV_HASH_GetZ(sim.device, id.data(), id_length, &signer.record, nullptr), KVR_INVALID_PARAM);
  // A record without its public point has nothing to send.
  KV_ASYMKEY private_only = both;
  private_only.attributes &= ~0x10000u;
  sim.token.clear_trace();
  EXPECT_EQ(KV_HASH_GetZ(sim.device, id.data(), id_length, &private_only, z.data()), KVR_INVALID_PARAM);
  EXPECT_TRUE(sim.commands(kZ).empty());
}

// ---- Against a scripted peer ----

using codec::testing::ScriptedDriver;
using codec::testing::tagged;

class ScriptedToken {
 public:
  // Of type 0x400 (tagged frames) or 0x203 (APDUs), with the command size of its information.
  explicit ScriptedToken(bool big, std::uint32_t command_size = 2048, std::uint32_t type = 0x400)
      : big_(big), apdus_(type == 0x203) {
    codec::DeviceLink link = driver.link(type, big, 2048);
    link.methods = &methods();
    auto library = std::make_shared<LibraryObject>();
    library->device_type = type;
    library->methods = &methods();
    library->context = link.context;
    std::uint32_t library_handle = 0;
    EXPECT_EQ(add_library(library, &library_handle), KVR_SUCCESS);
    auto device = std::make_shared<DeviceObject>();
    device->library = library;
    device->swap_words = big;
    device->codec = codec::Codec::create(link);
    store<u32>(MutableBytes(device->info).subspan(devinfo::kMaxCommandData, 4), command_size, Endian::Little);
    EXPECT_EQ(current_registry()->table<DeviceObject>().add(device, &handle), KVR_SUCCESS);
  }
  ~ScriptedToken() { destroy_registry(); }
  ScriptedToken(const ScriptedToken&) = delete;
  ScriptedToken& operator=(const ScriptedToken&) = delete;

  void answer(const Octets& data) {
    driver.reply({.bytes = apdus_ ? cat({data, {0x90, 0x00}}) : tagged(0x9000, data, big_)});
  }
  void fail(std::uint32_t status) { driver.reply({.bytes = tagged(status, {}, big_)}); }
  [[nodiscard]] Octets wire32(std::uint32_t value) const {
    Octets out(4);
    store<u32>(out, value, big_ ? Endian::Big : Endian::Little);
    return out;
  }
  // The header bytes CLA INS P1 P2 of the last frame, and its data.
  [[nodiscard]] Octets last_header() const {
    const Octets& frame = driver.sent.back();
    return {frame.begin() + 8, frame.begin() + 12};
  }
  [[nodiscard]] Octets last_data() const { return {driver.sent.back().begin() + 16, driver.sent.back().end()}; }
  [[nodiscard]] static std::size_t hashes() { return current_registry()->table<HashObject>().size(); }

  ScriptedDriver driver;
  std::uint32_t handle = 0;

 private:
  static const KV_DRV_METH& methods() {
    static const KV_DRV_METH table = [] {
      KV_DRV_METH out = codec::testing::scripted::kMethods;
      out.LockDev = KV_DRV_Lock;  // the scripted context has no mutex: locking succeeds at once
      out.UnlockDev = KV_DRV_Unlock;
      return out;
    }();
    return table;
  }
  bool big_;
  bool apdus_;
};

TEST(ScriptedDigest, CountersAndStateTravelUnchangedAndWrongAnswersFail) {
  for (const bool big : {false, true}) {
    SCOPED_TRACE(big ? "big-endian token" : "little-endian token");
    ScriptedToken t(big);
    std::uint32_t hash = 0;
    Octets digest(32);

    // Init: an answer shorter than its three words, and the exchange's own code.
    t.answer(pattern(11));
    EXPECT_EQ(KV_HASH_Init(t.handle, kSha256.word, nullptr, 0, nullptr, &hash), KVR_INTERNAL_ERROR);
    t.fail(0x6A86);
    EXPECT_EQ(KV_HASH_Init(t.handle, kSha256.word, nullptr, 0, nullptr, &hash), KVR_INVALID_PARAM);
    EXPECT_EQ(ScriptedToken::hashes(), 0u);

    t.answer(cat({t.wire32(64), t.wire32(0x01020304), t.wire32(0x05060708), pattern(32, 0x40)}));
    ASSERT_EQ(KV_HASH_Init(t.handle, kSha256.word, nullptr, 0, nullptr, &hash), KVR_SUCCESS);
    EXPECT_EQ(t.last_header(), (Octets{0x00, 0xB4, 0x04, 0x01}));
    EXPECT_TRUE(t.last_data().empty());
    const auto object = lookup<HashObject>(hash);
    EXPECT_EQ(object->block_size, 64u);
    EXPECT_EQ(object->first_counter, 0x01020304u);
    EXPECT_EQ(object->second_counter, 0x05060708u);

    // An update sends back what the init gave, first counter first, then one chunk.
    const Octets chunk = pattern(chunk_of(2048, kSha256), 7);
    t.answer(cat({t.wire32(0x11), t.wire32(0x22), pattern(32, 0x80)}));
    ASSERT_EQ(KV_HASH_UpdateEntry(hash, chunk.data(), static_cast<std::uint32_t>(chunk.size())), KVR_SUCCESS);
    EXPECT_EQ(t.last_header(), (Octets{0x00, 0xB4, 0x04, 0x02}));
    EXPECT_EQ(t.last_data(), cat({t.wire32(0x01020304), t.wire32(0x05060708), pattern(32, 0x40), chunk}));

    // Updates whose answer is short or whose command fails change nothing.
    t.answer(pattern(39));
    EXPECT_EQ(KV_HASH_UpdateEntry(hash, chunk.data(), static_cast<std::uint32_t>(chunk.size())), KVR_INTERNAL_ERROR);
    t.fail(0x6A86);
    EXPECT_EQ(KV_HASH_UpdateEntry(hash, chunk.data(), static_cast<std::uint32_t>(chunk.size())), KVR_HASH_FAIL);
    const std::size_t sent = t.driver.sent.size();
    ASSERT_EQ(KV_HASH_UpdateEntry(hash, chunk.data(), 5), KVR_SUCCESS);
    EXPECT_EQ(t.driver.sent.size(), sent) << "five bytes wait";

    // The final carries the last good state and the tail; a short digest fails and ends the handle.
    t.answer(pattern(31));
    EXPECT_EQ(KV_HASH_FinalEntry(hash, digest.data()), KVR_INTERNAL_ERROR);
    EXPECT_EQ(t.last_header(), (Octets{0x00, 0xB4, 0x04, 0x03}));
    EXPECT_EQ(t.last_data(), cat({t.wire32(0x11), t.wire32(0x22), pattern(32, 0x80), pattern(5, 7)}));
    EXPECT_EQ(ScriptedToken::hashes(), 0u);

    t.answer(cat({t.wire32(64), t.wire32(0), t.wire32(0), pattern(32)}));
    ASSERT_EQ(KV_HASH_Init(t.handle, kSha256.word, nullptr, 0, nullptr, &hash), KVR_SUCCESS);
    t.fail(0x6A86);
    EXPECT_EQ(KV_HASH_FinalEntry(hash, digest.data()), KVR_HASH_FAIL);
    EXPECT_EQ(ScriptedToken::hashes(), 0u);

    // The Z command: X, Y, the id's length in the token's order and the id; a short answer fails.
    KV_ASYMKEY key{};
    key.attributes = 0x2030100;  // with a private part, which stays on the host
    const Octets x = pattern(32, 0x10);
    const Octets y = pattern(32, 0x30);
    std::copy(x.begin(), x.end(), std::end(key.sm2.x) - 32);
    std::copy(y.begin(), y.end(), std::end(key.sm2.y) - 32);
    std::fill(std::end(key.sm2.d) - 32, std::end(key.sm2.d), std::uint8_t{0xDD});
    const Octets id = text("id");
    t.answer(pattern(31));
    EXPECT_EQ(KV_HASH_GetZ(t.handle, id.data(), 2, &key, digest.data()), KVR_INTERNAL_ERROR);
    EXPECT_EQ(t.last_header(), (Octets{0x00, 0xB4, 0x00, 0x04}));
    EXPECT_EQ(t.last_data(), cat({x, y, t.wire32(2), id}));
  }
}

TEST(ScriptedDigest, UpdatesThatCannotBeSentSendNothing) {
  // A command of 100 bytes leaves 44 for the message once the header, counters and state are in:
  // not one block.
  ScriptedToken t(false, 100);
  t.answer(cat({t.wire32(64), t.wire32(0), t.wire32(0), pattern(32)}));
  std::uint32_t hash = 0;
  ASSERT_EQ(KV_HASH_Init(t.handle, kSha256.word, nullptr, 0, nullptr, &hash), KVR_SUCCESS);
  const std::size_t sent = t.driver.sent.size();
  const Octets data = pattern(5);
  EXPECT_EQ(KV_HASH_UpdateEntry(hash, data.data(), 5), KVR_HASH_FAIL);
  EXPECT_EQ(KV_HASH_UpdateEntry(hash, nullptr, 5), KVR_INVALID_PARAM);
  EXPECT_EQ(KV_HASH_UpdateEntry(hash, nullptr, 0), KVR_SUCCESS);
  EXPECT_EQ(t.driver.sent.size(), sent);
  EXPECT_EQ(KV_HASH_Free(hash), KVR_SUCCESS);
}

TEST(ScriptedDigest, ATokenOfApdusTakesTheAlgorithmWordAndAnswersBeyondTheirSizeFail) {
  // APDU answers are read to the buffer's end, not to the length asked for. A command of 160
  // bytes leaves one 64-byte block for SHA-256, so that an update fits one APDU.
  ScriptedToken t(false, 160, 0x203);
  std::uint32_t hash = 0;
  t.answer(cat({t.wire32(64), t.wire32(1), t.wire32(2), pattern(133)}));
  EXPECT_EQ(KV_HASH_Init(t.handle, kSha256.word, nullptr, 0, nullptr, &hash), KVR_INTERNAL_ERROR);
  EXPECT_EQ(t.driver.sent.back(), (Octets{0x80, 0xB4, 0x04, 0x01, 0x04, 0x00, 0x00, 0x40, 0x00}));
  EXPECT_EQ(ScriptedToken::hashes(), 0u) << "more state than the object holds";

  t.answer(cat({t.wire32(64), t.wire32(1), t.wire32(2), pattern(32, 0x40)}));
  ASSERT_EQ(KV_HASH_Init(t.handle, kSha256.word, nullptr, 0, nullptr, &hash), KVR_SUCCESS);
  const Octets block = pattern(64);
  t.answer(pattern(8 + 32 + 1));
  EXPECT_EQ(KV_HASH_UpdateEntry(hash, block.data(), 64), KVR_INTERNAL_ERROR);
  EXPECT_EQ(t.driver.sent.back().size(), 5u + 8 + 32 + 64);
  Octets digest(32);
  t.answer(pattern(32));
  ASSERT_EQ(KV_HASH_FinalEntry(hash, digest.data()), KVR_SUCCESS);
  EXPECT_EQ(t.driver.sent.back(), cat({{0x80, 0xB4, 0x04, 0x03, 40}, t.wire32(1), t.wire32(2), pattern(32, 0x40)}))
      << "the long answer changed nothing";
}

}  // namespace
}  // namespace skf::devlib
