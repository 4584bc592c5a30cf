// The digest, MAC and handle-closing exports against the simulated token. Expected digests, Z
// values and MACs come from OpenSSL: its SM3, SHA-1 and SHA-256, its SM2 signatures with a signer
// id, and its CBC encryptions.
#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "devlib/core/registry.hpp"
#include "devlib/keys/digest.hpp"
#include "skf/crypto_object.hpp"
#include "skf/device.hpp"
#include "skf/layer.hpp"
#include "skf/skf_vendor.h"
#include "support/sim_machine.hpp"

namespace skf::api {
namespace {

using testing::InstalledSimMachine;
using Data = std::vector<std::uint8_t>;

constexpr std::uint8_t kDigestIns = 0xB4;  // P2: 2 update, 3 final, 4 Z value
constexpr std::uint8_t kDigestUpdate = 2;
constexpr std::uint8_t kDigestFinal = 3;
constexpr std::uint8_t kDigestZ = 4;
constexpr std::uint8_t kDeleteKeyIns = 0xB1;
constexpr std::uint32_t kCounters = 8;
constexpr std::array<std::uint32_t, 2> kCommandSizes{2048, 600};

Data random_bytes(std::mt19937& random, std::size_t size) {
  Data out(size);
  for (auto& byte : out) byte = static_cast<std::uint8_t>(random());
  return out;
}

Data concat(Data a, const Data& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

Data openssl_digest(const EVP_MD* md, const Data& data) {
  Data out(EVP_MAX_MD_SIZE);
  unsigned size = 0;
  EXPECT_EQ(EVP_Digest(data.data(), data.size(), out.data(), &size, md, nullptr), 1);
  out.resize(size);
  return out;
}

Data openssl_cbc(const EVP_CIPHER* cipher, const Data& key, const Data& iv, const Data& data) {
  Data out(data.size() + 32);
  EVP_CIPHER_CTX* context = EVP_CIPHER_CTX_new();
  int written = 0;
  const bool ok = context && EVP_EncryptInit_ex(context, cipher, nullptr, key.data(), iv.data()) == 1 &&
                  EVP_CIPHER_CTX_set_padding(context, 0) == 1 &&
                  EVP_EncryptUpdate(context, out.data(), &written, data.data(), static_cast<int>(data.size())) == 1;
  EVP_CIPHER_CTX_free(context);
  EXPECT_TRUE(ok);
  out.resize(static_cast<std::size_t>(written));
  return out;
}

// The last block of a CBC encryption without padding: the CBC-MAC.
Data openssl_cbc_mac(const EVP_CIPHER* cipher, const Data& key, const Data& iv, const Data& data) {
  const Data chain = openssl_cbc(cipher, key, iv, data);
  const auto block = static_cast<std::size_t>(EVP_CIPHER_get_block_size(cipher));
  EXPECT_GE(chain.size(), block);
  if (chain.size() < block) return {};
  return {chain.end() - static_cast<std::ptrdiff_t>(block), chain.end()};
}

BLOCKCIPHERPARAM cipher_param(const Data& iv, ULONG padding = 0, ULONG feed_bits = 0) {
  BLOCKCIPHERPARAM param{};
  std::copy(iv.begin(), iv.end(), param.IV);
  param.IVLen = static_cast<ULONG>(iv.size());
  param.PaddingType = padding;
  param.FeedBitLen = feed_bits;
  return param;
}

struct DigestRow {
  ULONG id;
  const EVP_MD* (*md)();
  std::uint32_t state;
};
constexpr std::array<DigestRow, 3> kDigests{{{1, EVP_sm3, 32}, {2, EVP_sha1, 20}, {4, EVP_sha256, 32}}};

// A connected simulated token.
class Exports : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(SKF_Init(), 0u); }
  void TearDown() override { SKF_Uninit(); }

  void start(const sim::Personality& personality = {}) {
    token = &machine->add_token('E', personality);
    ASSERT_EQ(SKF_ConnectDev("E", &device), SAR_OK);
  }

  [[nodiscard]] std::size_t sent(std::uint8_t ins, int p2 = -1) const {
    const auto trace = token->trace();
    return static_cast<std::size_t>(std::count_if(trace.begin(), trace.end(), [&](const sim::TraceEntry& entry) {
      return entry.ins == ins && (p2 < 0 || entry.p2 == p2);
    }));
  }
  [[nodiscard]] std::vector<sim::TraceEntry> digest_commands(std::uint8_t p2) const {
    std::vector<sim::TraceEntry> out;
    for (const auto& entry : token->trace()) {
      if (entry.ins == kDigestIns && entry.p2 == p2) out.push_back(entry);
    }
    return out;
  }

  [[nodiscard]] static std::size_t key_list_size() { return g_layer.lists->table<CryptoObject>().size(); }
  [[nodiscard]] static std::size_t token_hashes() {
    return devlib::current_registry()->table<devlib::HashObject>().size();
  }
  // The device library's hash behind a hash handle.
  [[nodiscard]] static std::uint32_t token_hash(HANDLE hash) {
    const auto entry = g_layer.lists->table<CryptoObject>().lookup(handle_number(hash));
    return entry ? std::get<Hash>(entry->object).hash : 0;
  }

  [[nodiscard]] Data final_digest(HANDLE hash) const {
    Data out(32);
    ULONG size = static_cast<ULONG>(out.size());
    EXPECT_EQ(SKF_DigestFinal(hash, out.data(), &size), SAR_OK);
    out.resize(size);
    return out;
  }

  // The message bytes that one update command carries for this digest on this token.
  [[nodiscard]] std::uint32_t chunk_of(const DigestRow& row, std::uint32_t command_size) const {
    HANDLE hash = nullptr;
    EXPECT_EQ(SKF_DigestInit(device, row.id, nullptr, nullptr, 0, &hash), SAR_OK);
    token->clear_trace();
    const Data probe(2 * std::size_t{command_size}, 0x5A);
    EXPECT_EQ(SKF_DigestUpdate(hash, probe.data(), static_cast<ULONG>(probe.size())), SAR_OK);
    EXPECT_EQ(SKF_CloseHandle(hash), SAR_OK);
    const auto updates = digest_commands(kDigestUpdate);
    return updates.empty() ? 0 : updates.front().data_length - kCounters - row.state;
  }

  [[nodiscard]] HANDLE session_key(ULONG algorithm, const Data& key) const {
    Data bytes = key;
    bytes.resize(16);
    HANDLE handle = nullptr;
    EXPECT_EQ(SKF_SetSymmKey(device, bytes.data(), algorithm, &handle), SAR_OK);
    return handle;
  }

  [[nodiscard]] static Data mac_final(HANDLE mac) {
    Data out(16);
    ULONG size = static_cast<ULONG>(out.size());
    EXPECT_EQ(SKF_MacFinal(mac, out.data(), &size), SAR_OK);
    out.resize(size);
    return out;
  }

  InstalledSimMachine machine;
  sim::Token* token = nullptr;
  DEVHANDLE device = nullptr;
};

class DigestSplits : public Exports, public ::testing::WithParamInterface<std::uint32_t> {};

// However the input is split, the digest is OpenSSL's, and the token gets one update command per
// whole chunk of the input and nothing more: the rest travels with the final.
TEST_P(DigestSplits, EqualOpenSslAtOneCommandPerChunk) {
  const std::uint32_t command_size = GetParam();
  sim::Personality personality;
  personality.max_command_data = command_size;
  start(personality);
  std::mt19937 random(command_size);
  for (const DigestRow& row : kDigests) {
    const std::uint32_t chunk = chunk_of(row, command_size);
    ASSERT_GT(chunk, 0u) << row.id;
    EXPECT_EQ(chunk % 64, 0u);
    EXPECT_LE(chunk + kCounters + row.state, command_size);
    std::vector<std::size_t> totals{0, 1, 63, 64, chunk - 1, chunk, chunk + 1, 3 * std::size_t{chunk} + 100};
    for (int i = 0; i < 4; ++i) totals.push_back(random() % (5 * chunk));
    for (const std::size_t total : totals) {
      SCOPED_TRACE(::testing::Message() << "algorithm " << row.id << ", " << total << " bytes");
      const Data data = random_bytes(random, total);
      HANDLE hash = nullptr;
      ASSERT_EQ(SKF_DigestInit(device, row.id, nullptr, nullptr, 0, &hash), SAR_OK);
      token->clear_trace();
      // Random pieces, empty ones among them; the last through SKF_Digest every other time.
      const bool one_shot = (random() & 1) != 0;
      std::size_t done = 0;
      while (true) {
        const std::size_t piece = std::min<std::size_t>(total - done, random() % (2 * std::size_t{chunk} + 1));
        if (done + piece == total && one_shot) break;
        ASSERT_EQ(SKF_DigestUpdate(hash, piece ? data.data() + done : nullptr, static_cast<ULONG>(piece)), SAR_OK);
        done += piece;
        if (done == total) break;
      }
      Data digest(32);
      ULONG size = static_cast<ULONG>(digest.size());
      if (one_shot) {
        ASSERT_EQ(SKF_Digest(hash, data.data() + done, static_cast<ULONG>(total - done), digest.data(), &size), SAR_OK);
      } else {
        ASSERT_EQ(SKF_DigestFinal(hash, digest.data(), &size), SAR_OK);
      }
      digest.resize(size);
      EXPECT_EQ(digest, openssl_digest(row.md(), data));
      EXPECT_EQ(digest_commands(kDigestUpdate).size(), total / chunk);
      const auto finals = digest_commands(kDigestFinal);
      ASSERT_EQ(finals.size(), 1u);
      EXPECT_EQ(finals.front().data_length, kCounters + row.state + total % chunk);
      EXPECT_EQ(SKF_CloseHandle(hash), SAR_OK);
    }
  }
  EXPECT_EQ(key_list_size(), 0u);
  EXPECT_EQ(token_hashes(), 0u);
}

INSTANTIATE_TEST_SUITE_P(CommandSizes, DigestSplits, ::testing::ValuesIn(kCommandSizes));

// An SM2 key pair made by OpenSSL; the public key as an ECCPUBLICKEYBLOB.
struct Sm2Pair {
  Sm2Pair() : key(EVP_PKEY_Q_keygen(nullptr, nullptr, "SM2"), EVP_PKEY_free) {
    EXPECT_TRUE(key);
    for (const auto& [name, field] : {std::pair{OSSL_PKEY_PARAM_EC_PUB_X, blob.XCoordinate},
                                      std::pair{OSSL_PKEY_PARAM_EC_PUB_Y, blob.YCoordinate}}) {
      BIGNUM* value = nullptr;
      EXPECT_EQ(EVP_PKEY_get_bn_param(key.get(), name, &value), 1);
      EXPECT_EQ(BN_bn2binpad(value, field + 32, 32), 32);
      BN_free(value);
    }
    blob.BitLen = 256;
  }

  // OpenSSL's SM2 signature of a message with a signer id: over SM3(Z || message).
  [[nodiscard]] Data sign(std::string_view id, const Data& message) const {
    EVP_MD_CTX* context = EVP_MD_CTX_new();
    EVP_PKEY_CTX* pkey_context = EVP_PKEY_CTX_new(key.get(), nullptr);
    Data signature(128);
    std::size_t size = signature.size();
    const bool ok =
        context && pkey_context && EVP_PKEY_CTX_set1_id(pkey_context, id.data(), static_cast<int>(id.size())) == 1;
    EVP_MD_CTX_set_pkey_ctx(context, pkey_context);
    EXPECT_TRUE(ok && EVP_DigestSignInit(context, nullptr, EVP_sm3(), nullptr, key.get()) == 1 &&
                EVP_DigestSign(context, signature.data(), &size, message.data(), message.size()) == 1);
    EVP_MD_CTX_free(context);
    EVP_PKEY_CTX_free(pkey_context);
    signature.resize(size);
    return signature;
  }

  // Whether a signature verifies over the 32-byte digest as given.
  [[nodiscard]] bool verifies(const Data& signature, const Data& digest) const {
    EVP_PKEY_CTX* context = EVP_PKEY_CTX_new(key.get(), nullptr);
    const bool ok = context && EVP_PKEY_verify_init(context) == 1 &&
                    EVP_PKEY_verify(context, signature.data(), signature.size(), digest.data(), digest.size()) == 1;
    EVP_PKEY_CTX_free(context);
    return ok;
  }

  std::unique_ptr<EVP_PKEY, void (*)(EVP_PKEY*)> key;
  ECCPUBLICKEYBLOB blob{};
};

TEST_F(Exports, SignerIdStartsTheSm3DigestWithZ) {
  start();
  std::mt19937 random(7);
  const Sm2Pair pair;
  for (const std::string_view id : {std::string_view("1234567812345678"), std::string_view("alice@example")}) {
    SCOPED_TRACE(id);
    const Data message = random_bytes(random, 3000);
    token->clear_trace();
    HANDLE hash = nullptr;
    ASSERT_EQ(SKF_DigestInit(device, 1, &pair.blob, reinterpret_cast<const BYTE*>(id.data()),
                             static_cast<ULONG>(id.size()), &hash),
              SAR_OK);
    EXPECT_EQ(sent(kDigestIns, kDigestZ), 1u);
    ASSERT_EQ(SKF_DigestUpdate(hash, message.data(), 1000), SAR_OK);
    ASSERT_EQ(SKF_DigestUpdate(hash, message.data() + 1000, 2000), SAR_OK);
    const Data digest = final_digest(hash);
    // OpenSSL's signature with the id verifies over our digest, and not over the plain SM3.
    const Data signature = pair.sign(id, message);
    EXPECT_TRUE(pair.verifies(signature, digest));
    EXPECT_FALSE(pair.verifies(signature, openssl_digest(EVP_sm3(), message)));
    EXPECT_EQ(SKF_CloseHandle(hash), SAR_OK);
  }
  // Without an id length, and for SHA-256 whatever is given, there is no Z.
  const Data message = random_bytes(random, 100);
  const BYTE id[] = "1234567812345678";
  for (const auto& [algorithm, length, md] :
       {std::tuple{ULONG{1}, ULONG{0}, EVP_sm3()}, std::tuple{ULONG{4}, ULONG{16}, EVP_sha256()}}) {
    token->clear_trace();
    HANDLE hash = nullptr;
    ASSERT_EQ(SKF_DigestInit(device, algorithm, &pair.blob, id, length, &hash), SAR_OK);
    ASSERT_EQ(SKF_DigestUpdate(hash, message.data(), static_cast<ULONG>(message.size())), SAR_OK);
    EXPECT_EQ(final_digest(hash), openssl_digest(md, message));
    EXPECT_EQ(sent(kDigestIns, kDigestZ), 0u);
    EXPECT_EQ(SKF_CloseHandle(hash), SAR_OK);
  }
}

TEST_F(Exports, DigestInitFinalAndDigestCodes) {
  start();
  const BYTE id[] = "1234567812345678";
  HANDLE hash = nullptr;
  // SM3 with an id needs the public key; SHA-256 ignores both. No handle stays after a refusal.
  EXPECT_EQ(SKF_DigestInit(device, 1, nullptr, id, 16, &hash), SAR_INVALIDPARAMERR);
  EXPECT_EQ(SKF_DigestInit(device, 3, nullptr, nullptr, 0, &hash), SAR_HASHNOTEQUALERR);
  EXPECT_EQ(SKF_DigestInit(device, 1, nullptr, nullptr, 0, nullptr), SAR_INVALIDPARAMERR);
  EXPECT_EQ(SKF_DigestInit(nullptr, 1, nullptr, nullptr, 0, &hash), SAR_INVALIDHANDLEERR);
  EXPECT_EQ(key_list_size(), 0u);
  EXPECT_EQ(token_hashes(), 0u);
  ASSERT_EQ(SKF_DigestInit(device, 4, nullptr, id, 16, &hash), SAR_OK);
  EXPECT_EQ(SKF_CloseHandle(hash), SAR_OK);

  // Sizes: a null buffer asks, a short one is refused with the size; a second final repeats the
  // first digest.
  HANDLE sha1 = nullptr;
  ASSERT_EQ(SKF_DigestInit(device, 2, nullptr, nullptr, 0, &sha1), SAR_OK);
  ASSERT_EQ(SKF_DigestInit(device, 1, nullptr, nullptr, 0, &hash), SAR_OK);
  ULONG size = 0;
  EXPECT_EQ(SKF_DigestFinal(sha1, nullptr, &size), SAR_OK);
  EXPECT_EQ(size, 20u);
  EXPECT_EQ(SKF_DigestFinal(hash, nullptr, &size), SAR_OK);
  EXPECT_EQ(size, 32u);
  Data digest(32);
  size = 16;
  EXPECT_EQ(SKF_DigestFinal(hash, digest.data(), &size), SAR_BUFFER_TOO_SMALL);
  EXPECT_EQ(size, 32u);
  EXPECT_EQ(SKF_DigestFinal(hash, digest.data(), nullptr), SAR_INVALIDPARAMERR);
  const Data abc{'a', 'b', 'c'};
  ASSERT_EQ(SKF_DigestUpdate(hash, abc.data(), 3), SAR_OK);
  const Data first = final_digest(hash);
  EXPECT_EQ(first, openssl_digest(EVP_sm3(), abc));
  EXPECT_EQ(final_digest(hash), first);
  EXPECT_EQ(SKF_CloseHandle(hash), SAR_OK);

  // SKF_Digest: a size query hashes nothing; the call with a buffer hashes the data once.
  size = 0;
  EXPECT_EQ(SKF_Digest(sha1, abc.data(), 3, nullptr, &size), SAR_OK);
  EXPECT_EQ(size, 20u);
  EXPECT_EQ(SKF_Digest(sha1, abc.data(), 3, nullptr, nullptr), SAR_OK);
  size = 19;
  EXPECT_EQ(SKF_Digest(sha1, abc.data(), 3, digest.data(), &size), SAR_BUFFER_TOO_SMALL);
  EXPECT_EQ(size, 20u);
  EXPECT_EQ(SKF_Digest(sha1, abc.data(), 3, digest.data(), nullptr), SAR_OK);
  digest.resize(20);
  EXPECT_EQ(digest, openssl_digest(EVP_sha1(), abc));
  EXPECT_EQ(SKF_CloseHandle(sha1), SAR_OK);
  EXPECT_EQ(V_DigestCtrl(nullptr), SAR_OK);
}

// A failed update or final in SKF_Digest closes the handle; a failed SKF_DigestUpdate does not.
TEST_F(Exports, FailedDigestClosesItsHandle) {
  start();
  const Data data(100, 0x61);
  HANDLE hash = nullptr;
  ASSERT_EQ(SKF_DigestInit(device, 4, nullptr, nullptr, 0, &hash), SAR_OK);
  token->corrupt_next(sim::Corruption::BadStatus);
  Data digest(32);
  ULONG size = 32;
  EXPECT_EQ(SKF_Digest(hash, data.data(), 100, digest.data(), &size), SAR_HASHERR);
  EXPECT_EQ(SKF_CloseHandle(hash), SAR_INVALIDHANDLEERR);
  EXPECT_EQ(key_list_size(), 0u);
  EXPECT_EQ(token_hashes(), 0u);

  ASSERT_EQ(SKF_DigestInit(device, 4, nullptr, nullptr, 0, &hash), SAR_OK);
  const Data long_data(5000, 0x62);
  token->corrupt_next(sim::Corruption::BadStatus);
  EXPECT_EQ(SKF_DigestUpdate(hash, long_data.data(), 5000), SAR_HASHERR);
  EXPECT_EQ(key_list_size(), 1u);
  EXPECT_EQ(SKF_CloseHandle(hash), SAR_OK);
}

// A finished hash forgets its ended token hash: the device library may give that number to the
// next hash, which a later update or close of the finished one must not reach.
TEST_F(Exports, FinishedHashForgetsItsTokenHash) {
  start();
  const Data abc{'a', 'b', 'c'};
  const Data xyz{'x', 'y', 'z'};
  HANDLE finished = nullptr;
  ASSERT_EQ(SKF_DigestInit(device, 4, nullptr, nullptr, 0, &finished), SAR_OK);
  const std::uint32_t ended = token_hash(finished);
  ASSERT_EQ(SKF_DigestUpdate(finished, abc.data(), 3), SAR_OK);
  const Data digest = final_digest(finished);
  EXPECT_EQ(token_hash(finished), 0u);

  HANDLE other = nullptr;
  ASSERT_EQ(SKF_DigestInit(device, 4, nullptr, nullptr, 0, &other), SAR_OK);
  ASSERT_EQ(token_hash(other), ended);  // the number came round again
  ASSERT_EQ(SKF_DigestUpdate(other, xyz.data(), 3), SAR_OK);
  // The device library holds no hash of that number any more.
  EXPECT_EQ(SKF_DigestUpdate(finished, abc.data(), 3), SAR_INVALIDHANDLEERR);
  EXPECT_EQ(final_digest(finished), digest);
  EXPECT_EQ(SKF_CloseHandle(finished), SAR_OK);
  EXPECT_EQ(final_digest(other), openssl_digest(EVP_sha256(), xyz));
  EXPECT_EQ(SKF_CloseHandle(other), SAR_OK);
}

TEST_F(Exports, CloneContinuesBothDigestsIndependently) {
  start();
  std::mt19937 random(11);
  // A prefix that leaves whole chunks sent and a tail waiting on the host.
  const Data prefix = random_bytes(random, 4321);
  const Data left = random_bytes(random, 3000);
  const Data right = random_bytes(random, 77);
  for (const DigestRow& row : kDigests) {
    SCOPED_TRACE(row.id);
    HANDLE source = nullptr;
    ASSERT_EQ(SKF_DigestInit(device, row.id, nullptr, nullptr, 0, &source), SAR_OK);
    ASSERT_EQ(SKF_DigestUpdate(source, prefix.data(), static_cast<ULONG>(prefix.size())), SAR_OK);
    HANDLE copy = nullptr;
    ASSERT_EQ(V_DigestClone(source, &copy), SAR_OK);
    ASSERT_EQ(SKF_DigestUpdate(source, left.data(), static_cast<ULONG>(left.size())), SAR_OK);
    ASSERT_EQ(SKF_DigestUpdate(copy, right.data(), static_cast<ULONG>(right.size())), SAR_OK);
    EXPECT_EQ(final_digest(copy), openssl_digest(row.md(), concat(prefix, right)));
    EXPECT_EQ(final_digest(source), openssl_digest(row.md(), concat(prefix, left)));

    // A finished digest has no running state left to copy; the failed clone leaves nothing.
    HANDLE none = nullptr;
    EXPECT_EQ(V_DigestClone(source, &none), SAR_INVALIDHANDLEERR);
    EXPECT_EQ(none, nullptr);
    EXPECT_EQ(key_list_size(), 2u);
    EXPECT_EQ(token_hashes(), 0u);
    EXPECT_EQ(SKF_CloseHandle(source), SAR_OK);
    EXPECT_EQ(SKF_CloseHandle(copy), SAR_OK);
  }
  EXPECT_EQ(V_DigestClone(nullptr, nullptr), SAR_INVALIDPARAMERR);
}

TEST_F(Exports, CloseHandleReleasesEveryKindAndOtherKindsAreRefused) {
  start();
  const Data key_bytes(16, 0x11);
  const HANDLE key = session_key(0x402, key_bytes);
  const BLOCKCIPHERPARAM param = cipher_param(Data(16, 0));
  HANDLE mac = nullptr;
  ASSERT_EQ(SKF_MacInit(key, &param, &mac), SAR_OK);
  HANDLE hash = nullptr;
  ASSERT_EQ(SKF_DigestInit(device, 1, nullptr, nullptr, 0, &hash), SAR_OK);
  // An agreement object as the agreement exports leave one.
  const auto agreement = std::make_shared<CryptoObject>(std::in_place_type<Agreement>);
  const auto connected = g_layer.lists->table<Device>().lookup(handle_number(device));
  ASSERT_EQ(skf_agree_new(std::get<Agreement>(agreement->object), 0x401, 256, connected->device), SAR_OK);
  std::uint32_t agreed = 0;
  ASSERT_EQ(g_layer.lists->table<CryptoObject>().add(agreement, &agreed), 0u);
  ASSERT_EQ(key_list_size(), 4u);

  // Each export takes only its own kind.
  Data out(32);
  ULONG size = 32;
  EXPECT_EQ(SKF_DigestUpdate(key, out.data(), 16), SAR_INVALIDHANDLEERR);
  EXPECT_EQ(SKF_DigestFinal(mac, out.data(), &size), SAR_INVALIDHANDLEERR);
  EXPECT_EQ(SKF_Digest(device, out.data(), 16, out.data(), &size), SAR_INVALIDHANDLEERR);
  HANDLE copy = nullptr;
  EXPECT_EQ(V_DigestClone(key, &copy), SAR_INVALIDHANDLEERR);
  EXPECT_EQ(SKF_MacUpdate(hash, out.data(), 16), SAR_INVALIDHANDLEERR);
  EXPECT_EQ(SKF_MacFinal(hash, out.data(), &size), SAR_INVALIDHANDLEERR);
  EXPECT_EQ(SKF_Mac(reinterpret_cast<HANDLE>(std::uintptr_t{agreed}), out.data(), 16, out.data(), &size),
            SAR_INVALIDHANDLEERR);
  EXPECT_EQ(SKF_MacInit(hash, &param, &copy), SAR_INVALIDHANDLEERR);
  EXPECT_EQ(key_list_size(), 4u);

  for (const HANDLE handle : {key, mac, hash, reinterpret_cast<HANDLE>(std::uintptr_t{agreed})}) {
    EXPECT_EQ(SKF_CloseHandle(handle), SAR_OK);
    EXPECT_EQ(SKF_CloseHandle(handle), SAR_INVALIDHANDLEERR);
  }
  EXPECT_EQ(SKF_CloseHandle(reinterpret_cast<HANDLE>(std::uintptr_t{999})), SAR_INVALIDHANDLEERR);
  EXPECT_EQ(SKF_CloseHandle(device), SAR_INVALIDHANDLEERR);  // a device is closed by disconnecting
  EXPECT_EQ(key_list_size(), 0u);
  EXPECT_EQ(token_hashes(), 0u);
  EXPECT_EQ(sent(kDeleteKeyIns), 1u);  // the shared token key, once both of its handles closed
}

struct MacRow {
  ULONG key_algorithm;  // the session key's id: its mode is not the MAC's
  const EVP_CIPHER* (*cbc)();
  std::size_t block;
  std::size_t key_length;
  ULONG feed_bits;  // the key's last start, before the MAC is made from it
};
constexpr std::array<MacRow, 5> kMacs{{
    {0x401, EVP_sm4_cbc, 16, 16, 0},           // SM4 ECB
    {0x410, EVP_sm4_cbc, 16, 16, 0},           // SM4 MAC
    {0x80000202, EVP_aes_128_cbc, 16, 16, 0},  // AES CBC
    {0x80000108, EVP_des_ede3_cbc, 8, 8, 64},  // DES OFB
    {0x80000104, EVP_des_ede3_cbc, 8, 8, 8},   // DES CFB with 8-bit feedback
}};

class MacSplits : public Exports, public ::testing::WithParamInterface<std::uint32_t> {};

// However whole blocks are split over the updates, SKF_MacFinal gives the last block of OpenSSL's
// CBC encryption; SKF_Mac continues the chain with its own data, and leaves SKF_MacFinal's MAC.
TEST_P(MacSplits, EqualOpenSslsCbcMac) {
  const std::uint32_t command_size = GetParam();
  sim::Personality personality;
  personality.max_command_data = command_size;
  start(personality);
  std::mt19937 random(command_size + 1);
  for (const MacRow& row : kMacs) {
    for (int round = 0; round < 4; ++round) {
      SCOPED_TRACE(::testing::Message() << "key 0x" << std::hex << row.key_algorithm << std::dec << ", round "
                                        << round);
      const Data key_bytes = random_bytes(random, row.key_length);
      const HANDLE key = session_key(row.key_algorithm, key_bytes);
      // The key was used before with an IV of its own.
      const BLOCKCIPHERPARAM used = cipher_param(random_bytes(random, row.block), 0, row.feed_bits);
      ASSERT_EQ(SKF_EncryptInit(key, used), SAR_OK);
      // IVs of a block; of the whole IV field, of which a block is used; and of five bytes, which
      // zeros follow, not the key's own IV.
      const std::size_t iv_length = round == 3 ? 32 : round == 2 ? 5 : row.block;
      const Data iv = random_bytes(random, iv_length);
      const BLOCKCIPHERPARAM param = cipher_param(iv);
      HANDLE mac = nullptr;
      ASSERT_EQ(SKF_MacInit(key, &param, &mac), SAR_OK);

      const std::size_t blocks = 1 + random() % (3 * command_size / row.block);
      const Data data = random_bytes(random, blocks * row.block);
      const std::size_t last = random() % (blocks + 1);  // blocks for SKF_Mac at the end
      std::size_t done = 0;
      while (done < (blocks - last) * row.block) {
        const std::size_t piece = std::min(row.block * (random() % (blocks + 1)), (blocks - last) * row.block - done);
        ASSERT_EQ(SKF_MacUpdate(mac, data.data() + done, static_cast<ULONG>(piece)), SAR_OK);
        done += piece;
      }
      // OpenSSL's DES is three-key DES of K K K here: single DES.
      Data cipher_key = key_bytes;
      if (row.block == 8) cipher_key = concat(concat(key_bytes, key_bytes), key_bytes);
      Data cipher_iv = iv;
      cipher_iv.resize(row.block);
      if (last > 0) {
        Data one_shot(row.block);
        ULONG size = static_cast<ULONG>(one_shot.size());
        ASSERT_EQ(SKF_Mac(mac, data.data() + done, static_cast<ULONG>(data.size() - done), one_shot.data(), &size),
                  SAR_OK);
        EXPECT_EQ(size, row.block);
        EXPECT_EQ(one_shot, openssl_cbc_mac(row.cbc(), cipher_key, cipher_iv, data));
      }
      if (done > 0) {
        const Data updated(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(done));
        const Data expected = openssl_cbc_mac(row.cbc(), cipher_key, cipher_iv, updated);
        EXPECT_EQ(mac_final(mac), expected);
        EXPECT_EQ(mac_final(mac), expected);  // the chain is not ended by asking
      }
      EXPECT_EQ(SKF_CloseHandle(mac), SAR_OK);
      EXPECT_EQ(SKF_CloseHandle(key), SAR_OK);
    }
  }
  EXPECT_EQ(key_list_size(), 0u);
}

INSTANTIATE_TEST_SUITE_P(CommandSizes, MacSplits, ::testing::ValuesIn(kCommandSizes));

// The MAC and its session key share a token key but not a chain: using the key between MAC
// updates changes neither result, and the token key lives until both handles are closed.
TEST_F(Exports, MacAndItsKeyKeepTheirOwnChains) {
  start();
  std::mt19937 random(5);
  const Data key_bytes = random_bytes(random, 16);
  const Data mac_iv = random_bytes(random, 16);
  const Data key_iv = random_bytes(random, 16);
  const Data mac_data = random_bytes(random, 80);
  const Data plain = random_bytes(random, 64);
  const HANDLE key = session_key(0x402, key_bytes);
  const BLOCKCIPHERPARAM mac_param = cipher_param(mac_iv);
  HANDLE mac = nullptr;
  ASSERT_EQ(SKF_MacInit(key, &mac_param, &mac), SAR_OK);

  ASSERT_EQ(SKF_EncryptInit(key, cipher_param(key_iv)), SAR_OK);
  Data cipher(plain.size() + 32);
  ULONG first = static_cast<ULONG>(cipher.size());
  ASSERT_EQ(SKF_EncryptUpdate(key, plain.data(), 32, cipher.data(), &first), SAR_OK);
  ASSERT_EQ(SKF_MacUpdate(mac, mac_data.data(), 32), SAR_OK);
  ULONG second = static_cast<ULONG>(cipher.size() - first);
  ASSERT_EQ(SKF_EncryptUpdate(key, plain.data() + 32, 32, cipher.data() + first, &second), SAR_OK);
  ASSERT_EQ(SKF_MacUpdate(mac, mac_data.data() + 32, 16), SAR_OK);
  cipher.resize(first + second);
  EXPECT_EQ(cipher, openssl_cbc(EVP_sm4_cbc(), key_bytes, key_iv, plain));
  const Data head(mac_data.begin(), mac_data.begin() + 48);
  EXPECT_EQ(mac_final(mac), openssl_cbc_mac(EVP_sm4_cbc(), key_bytes, mac_iv, head));

  // The session key's handle goes; its token key stays for the MAC.
  token->clear_trace();
  ASSERT_EQ(SKF_CloseHandle(key), SAR_OK);
  EXPECT_EQ(sent(kDeleteKeyIns), 0u);
  ASSERT_EQ(SKF_MacUpdate(mac, mac_data.data() + 48, 32), SAR_OK);
  EXPECT_EQ(mac_final(mac), openssl_cbc_mac(EVP_sm4_cbc(), key_bytes, mac_iv, mac_data));
  ASSERT_EQ(SKF_CloseHandle(mac), SAR_OK);
  EXPECT_EQ(sent(kDeleteKeyIns), 1u);
}

TEST_F(Exports, MacSizesAndRefusals) {
  start();
  const HANDLE sm4 = session_key(0x401, Data(16, 0x22));
  const HANDLE des = session_key(0x80000101, Data(8, 0x33));
  const Data iv(16, 0);
  HANDLE mac = nullptr;
  // A padded MAC, no parameters, and an IV beyond the IV field are refused; no handle stays.
  BLOCKCIPHERPARAM param = cipher_param(iv, 1);
  EXPECT_EQ(SKF_MacInit(sm4, &param, &mac), SAR_INVALIDPARAMERR);
  EXPECT_EQ(SKF_MacInit(sm4, nullptr, &mac), SAR_INVALIDPARAMERR);
  param = cipher_param(iv);
  param.IVLen = 33;
  EXPECT_EQ(SKF_MacInit(sm4, &param, &mac), SAR_INVALIDPARAMERR);
  param.IVLen = 16;
  EXPECT_EQ(SKF_MacInit(sm4, &param, nullptr), SAR_INVALIDPARAMERR);
  EXPECT_EQ(key_list_size(), 2u);

  HANDLE des_mac = nullptr;
  ASSERT_EQ(SKF_MacInit(sm4, &param, &mac), SAR_OK);
  ASSERT_EQ(SKF_MacInit(des, &param, &des_mac), SAR_OK);
  const Data data(48, 0x44);
  ULONG size = 0;
  EXPECT_EQ(SKF_MacFinal(mac, nullptr, &size), SAR_OK);
  EXPECT_EQ(size, 16u);
  EXPECT_EQ(SKF_MacFinal(des_mac, nullptr, &size), SAR_OK);
  EXPECT_EQ(size, 8u);
  Data out(16);
  size = 8;
  EXPECT_EQ(SKF_MacFinal(mac, out.data(), &size), SAR_BUFFER_TOO_SMALL);
  EXPECT_EQ(size, 16u);
  size = 0;
  EXPECT_EQ(SKF_Mac(mac, data.data(), 32, nullptr, &size), SAR_OK);
  EXPECT_EQ(size, 16u);
  size = 15;
  EXPECT_EQ(SKF_Mac(mac, data.data(), 32, out.data(), &size), SAR_BUFFER_TOO_SMALL);
  EXPECT_EQ(size, 16u);

  // Whole blocks only, and SKF_Mac needs at least one.
  EXPECT_EQ(SKF_MacUpdate(mac, data.data(), 20), SAR_INDATALENERR);
  size = 16;
  EXPECT_EQ(SKF_Mac(mac, data.data(), 20, out.data(), &size), SAR_INDATALENERR);
  EXPECT_EQ(SKF_Mac(mac, data.data(), 0, out.data(), &size), SAR_INDATALENERR);
  EXPECT_EQ(SKF_MacUpdate(mac, nullptr, 16), SAR_INVALIDPARAMERR);
  EXPECT_EQ(SKF_MacUpdate(des_mac, data.data(), 24), SAR_OK);
  const Data des_key(24, 0x33);
  EXPECT_EQ(mac_final(des_mac),
            openssl_cbc_mac(EVP_des_ede3_cbc(), des_key, Data(8, 0), Data(data.begin(), data.begin() + 24)));
  // The refusals left the SM4 chain at its start.
  EXPECT_EQ(SKF_MacUpdate(mac, data.data(), 16), SAR_OK);
  EXPECT_EQ(mac_final(mac), openssl_cbc_mac(EVP_sm4_cbc(), Data(16, 0x22), iv, Data(data.begin(), data.begin() + 16)));
  for (const HANDLE handle : {mac, des_mac, sm4, des}) EXPECT_EQ(SKF_CloseHandle(handle), SAR_OK);
}

TEST_F(Exports, FunctionListHoldsTheDigestAndMacExports) {
  SKF_FUNCLIST* list = nullptr;
  ASSERT_EQ(SKF_GetFuncList(&list), SAR_OK);
  EXPECT_EQ(list->SKF_DigestInit, &SKF_DigestInit);
  EXPECT_EQ(list->SKF_DigestUpdate, &SKF_DigestUpdate);
  EXPECT_EQ(list->SKF_DigestFinal, &SKF_DigestFinal);
  EXPECT_EQ(list->SKF_Digest, &SKF_Digest);
  EXPECT_EQ(list->SKF_MacInit, &SKF_MacInit);
  EXPECT_EQ(list->SKF_MacUpdate, &SKF_MacUpdate);
  EXPECT_EQ(list->SKF_MacFinal, &SKF_MacFinal);
  EXPECT_EQ(list->SKF_Mac, &SKF_Mac);
  EXPECT_EQ(list->SKF_CloseHandle, &SKF_CloseHandle);
}

// The result lines as each export writes them: the MAC updates and finals name failures with
// "return:", V_DigestCtrl writes nothing, and no key byte reaches the log.
TEST(LoggedDigestMacExports, WriteTheirOwnLines) {
  namespace fs = std::filesystem;
  const auto* test = ::testing::UnitTest::GetInstance();
  const fs::path root = fs::temp_directory_path() / ("skf-digest-" + std::to_string(test->random_seed()));
  fs::remove_all(root);
  fs::create_directories(root / "C" / "log");
  std::ofstream(root / "C" / "log" / "skf.txt") << "C:\\log\\digest.txt";
  const auto machine = std::make_shared<sim::Machine>();
  platform::install_machine(std::make_shared<testing::SimMachine>(machine, root));
  machine->add_token('E');
  ASSERT_EQ(SKF_Init(), 0u);
  std::size_t seen = 0;
  const auto new_lines = [&] {
    std::ifstream in(root / "C" / "log" / "digest.txt", std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    const std::string all = text.str();
    std::string fresh = all.substr(std::min(seen, all.size()));
    seen = all.size();
    for (std::size_t at = 0; (at = fresh.find("\r\n", at)) != std::string::npos;) fresh.erase(at++, 1);
    return fresh;
  };
  const auto has = [](const std::string& log, const std::string& line) { return log.find(line) != std::string::npos; };

  DEVHANDLE device = nullptr;
  ASSERT_EQ(SKF_ConnectDev("E", &device), SAR_OK);
  new_lines();
  HANDLE hash = nullptr;
  ASSERT_EQ(SKF_DigestInit(device, 1, nullptr, nullptr, 0, &hash), SAR_OK);
  EXPECT_EQ(SKF_DigestInit(device, 3, nullptr, nullptr, 0, &hash), SAR_HASHNOTEQUALERR);
  std::string log = new_lines();
  const std::string number = std::to_string(handle_number(hash));
  EXPECT_TRUE(has(log, "FUNC: SKF_DigestInit \r\n\thDev = " + std::to_string(handle_number(device)) +
                           "\r\n\tulAlgID = 0x1\r\n\tpPubKey = "))
      << log;
  EXPECT_TRUE(has(log, "FUNC: SKF_DigestInit \r\n\t*phHash = " + number + "\r\n")) << log;
  EXPECT_TRUE(has(log, "FUNC: SKF_DigestInit return: SAR_OK")) << log;
  EXPECT_TRUE(has(log, "FUNC: SKF_DigestInit error code: SAR_HASHNOTEQUALERR")) << log;

  const std::string secret = "KEYBYTESkeybytes";
  HANDLE key = nullptr;
  ASSERT_EQ(SKF_SetSymmKey(device, reinterpret_cast<const BYTE*>(secret.data()), 0x401, &key), SAR_OK);
  BLOCKCIPHERPARAM param = cipher_param(Data(16, 0), 1);
  HANDLE mac = nullptr;
  EXPECT_EQ(SKF_MacInit(key, &param, &mac), SAR_INVALIDPARAMERR);
  param.PaddingType = 0;
  ASSERT_EQ(SKF_MacInit(key, &param, &mac), SAR_OK);
  const Data data(32, 0x41);
  EXPECT_EQ(SKF_MacUpdate(mac, data.data(), 20), SAR_INDATALENERR);
  Data out(16);
  ULONG size = 8;
  EXPECT_EQ(SKF_MacFinal(mac, out.data(), &size), SAR_BUFFER_TOO_SMALL);
  EXPECT_EQ(SKF_Mac(hash, data.data(), 16, out.data(), &size), SAR_INVALIDHANDLEERR);
  EXPECT_EQ(SKF_CloseHandle(hash), SAR_OK);
  EXPECT_EQ(SKF_CloseHandle(hash), SAR_INVALIDHANDLEERR);
  log = new_lines();
  EXPECT_TRUE(has(log, "FUNC: SKF_MacInit error code: SAR_INVALIDPARAMERR")) << log;
  EXPECT_TRUE(has(log, "FUNC: SKF_MacInit \r\n\t*phMac = " + std::to_string(handle_number(mac)) + "\r\n\t")) << log;
  EXPECT_TRUE(has(log, "FUNC: SKF_MacUpdate \r\n\thKey = " + std::to_string(handle_number(mac)) + "\r\n\tpbData = "))
      << log;
  EXPECT_TRUE(has(log, "FUNC: SKF_MacUpdate return: SAR_INDATALENERR")) << log;
  EXPECT_TRUE(has(log, "FUNC: SKF_MacFinal return: SAR_BUFFER_TOO_SMALL")) << log;
  EXPECT_TRUE(has(log, "FUNC: SKF_Mac error code: SAR_INVALIDHANDLEERR")) << log;
  EXPECT_TRUE(has(log, "FUNC: SKF_CloseHandle \r\n\thHandle = " + number + "\r\n")) << log;
  EXPECT_TRUE(has(log, "FUNC: SKF_CloseHandle return: SAR_INVALIDHANDLEERR")) << log;
  EXPECT_FALSE(has(log, "KEYBYTES") || has(log, "keybytes")) << log;

  EXPECT_EQ(V_DigestCtrl(mac, 1, 2), SAR_OK);
  EXPECT_EQ(new_lines(), "");
  SKF_Uninit();
  platform::install_machine(nullptr);
  fs::remove_all(root);
}

}  // namespace
}  // namespace skf::api
