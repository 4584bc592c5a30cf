// Container pairs made from a mnemonic, the container-key command and deleting a pair's parts.
// The simulated token judges what it knows (key files, their rights, ordinary generation); the
// mnemonic generation and the container-key command are known by their bytes only and run
// against a scripted peer. Mnemonic indices are those of the BIP-39 English list (abandon 0,
// zoo 2047).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>

#include "base/kvr.hpp"
#include "devlib/core/application.hpp"
#include "devlib/core/container.hpp"
#include "devlib/core/library.hpp"
#include "devlib/core/registry.hpp"
#include "devlib/function_list.hpp"
#include "devlib/keys/key_pair.hpp"
#include "devlib/keys/key_pair_variants.hpp"
#include "key_token.hpp"
#include "scripted_container.hpp"
#include "token_support.hpp"

namespace skf::devlib {
namespace {

using testing::cat;
using testing::DeviceSetup;
using testing::file_fcp;
using testing::KeyToken;
using testing::Octets;
using testing::ScriptedDevice;
using testing::slice;
using testing::tail;
using testing::text;

constexpr std::uint32_t kSm2 = 0x2000000;
constexpr std::uint32_t kRsa = 0x1000000;
constexpr std::uint32_t kSm2Exchange = 0x2000108;  // SM2, 256 bits, the container's exchange pair
constexpr std::uint32_t kSigningPair = 0x20000000;
constexpr std::uint32_t kPublic = 0x10000;
constexpr std::uint32_t kPrivate = 0x20000;
constexpr std::uint32_t kBoth = kPublic | kPrivate;
constexpr std::uint32_t kNoReadBack = 0x40000;
constexpr std::uint32_t kGenerationFailed = 0xE800007D;
constexpr std::uint8_t kInsCreate = 0x90;
constexpr std::uint8_t kInsSelect = 0x91;
constexpr std::uint8_t kInsDelete = 0x92;
constexpr std::uint8_t kInsRead = 0xC3;
constexpr std::uint8_t kInsMnemonicPair = 0xC4;
constexpr std::uint8_t kInsContainerKey = 0xE4;
constexpr std::uint8_t kClaCode = 0x20;  // build flag 1

Octets pattern(std::size_t size, std::uint8_t first) { return codec::testing::pattern(size, first); }

using testing::ScriptedContainer;

// Frees a text the library handed out.
struct CallerText {
  char* text = nullptr;
  ~CallerText() { KV_LIB_Free(text); }
};

// ---- Pairs from a mnemonic (command 69) ----

TEST(ScriptedMnemonicPairs, TheTokensMnemonicComesBackAsTextAndThePublicPartIsReadBack) {
  ScriptedContainer container;
  ScriptedDevice& peer = container.peer;
  const Octets x = pattern(32, 0x01);
  const Octets y = pattern(32, 0x21);
  KV_ASYMKEY record{};
  record.attributes = kSm2Exchange;
  peer.answer(file_fcp(0x2F05, 64));
  peer.answer(file_fcp(0x2F06, 32));
  peer.answer({0x00, 0x00, 0xFF, 0x07});  // abandon zoo
  peer.answer(cat({x, y}));
  CallerText mnemonic;
  ASSERT_EQ(KV_CTN_GenKeyPairEx(container.handle, &record, &mnemonic.text), KVR_SUCCESS);
  ASSERT_NE(mnemonic.text, nullptr);
  EXPECT_EQ(std::string(mnemonic.text), "abandon zoo ");
  EXPECT_EQ(tail(record.sm2.x, 32), x);
  EXPECT_EQ(tail(record.sm2.y, 32), y);
  EXPECT_EQ(container.object->key_word, kSm2Exchange);

  ASSERT_EQ(peer.frames(), 4u);
  const auto generate = peer.frame(2);
  EXPECT_EQ(generate.ins, kInsMnemonicPair);
  EXPECT_EQ(generate.cla, 0x00);  // no kept PIN, no feature 0x1
  EXPECT_EQ(generate.p1, 0x11);   // SM2, the exchange pair
  EXPECT_EQ(generate.p2, 0x00);   // the token picks the mnemonic
  EXPECT_EQ(generate.length, 512u);
  EXPECT_EQ(generate.data, Octets({0x05, 0x2F, 0x06, 0x2F}));
  EXPECT_EQ(peer.frame(3).ins, kInsRead);
  EXPECT_EQ(peer.frame(3).p2, 0x01);  // the public part alone

  // Without a mnemonic pointer the index list is dropped; with 0x40000 nothing is read back and
  // the record stays as it was.
  record.attributes = kSm2Exchange | kSigningPair | kNoReadBack;
  const KV_ASYMKEY before = record;
  peer.answer(file_fcp(0x2F07, 64));
  peer.answer(file_fcp(0x2F08, 32));
  peer.answer({0xFF, 0x07});
  ASSERT_EQ(KV_CTN_GenKeyPairEx(container.handle, &record, nullptr), KVR_SUCCESS);
  EXPECT_EQ(std::memcmp(&record, &before, sizeof record), 0);
  ASSERT_EQ(peer.frames(), 7u);
  EXPECT_EQ(container.last().ins, kInsMnemonicPair);
  EXPECT_EQ(container.last().p1, 0x01);  // SM2, the signing pair
  EXPECT_EQ(container.last().data, Octets({0x07, 0x2F, 0x08, 0x2F}));
  EXPECT_EQ(container.object->key_word, kSm2Exchange | kSigningPair | kNoReadBack);
}

TEST(ScriptedMnemonicPairs, TheCallersMnemonicTravelsAsIndicesBeforeTheCode) {
  ScriptedContainer container;
  ScriptedDevice& peer = container.peer;
  const Octets challenge = pattern(32, 0x70);
  const Octets code = container.keep_pin(challenge);
  KV_ASYMKEY record{};
  record.attributes = kSm2Exchange | kNoReadBack;
  peer.answer(file_fcp(0x2F05, 64));
  peer.answer(file_fcp(0x2F06, 32));
  peer.answer(challenge);
  peer.answer();
  ASSERT_EQ(KV_CTN_GenKeyPairEx2(container.handle, &record, "zoo abandon zoo"), KVR_SUCCESS);
  ASSERT_EQ(peer.frames(), 4u);
  const auto generate = container.last();
  EXPECT_EQ(generate.ins, kInsMnemonicPair);
  EXPECT_EQ(generate.cla, kClaCode);
  EXPECT_EQ(generate.p2, 0x01);  // the caller's mnemonic follows the file ids
  EXPECT_EQ(generate.data, cat({{0x05, 0x2F, 0x06, 0x2F}, {0xFF, 0x07, 0x00, 0x00, 0xFF, 0x07}, code}));

  // Read back as slot 55 does, under the same code.
  record.attributes = kSm2Exchange;
  peer.answer(file_fcp(0x2F05, 64));
  peer.answer(file_fcp(0x2F06, 32));
  peer.answer(challenge);
  peer.answer();
  peer.answer(pattern(64, 0x40));
  ASSERT_EQ(KV_CTN_GenKeyPairEx2(container.handle, &record, "abandon"), KVR_SUCCESS);
  EXPECT_EQ(container.last().ins, kInsRead);
  EXPECT_EQ(container.last().data, cat({{0x05, 0x2F, 0x06, 0x2F}, code}));
  EXPECT_EQ(tail(record.sm2.y, 32), pattern(32, 0x60));
}

// A failure after the key files were made deletes the files this call made, and only those.
TEST(ScriptedMnemonicPairs, AFailureDeletesOnlyTheKeyFilesTheCallMade) {
  ScriptedContainer container;
  ScriptedDevice& peer = container.peer;
  struct Case {
    const char* name;
    Octets answer;  // of command 69, empty: refused
    std::uint32_t result;
  };
  const Case cases[] = {
      {"the token refuses", {}, kGenerationFailed},
      {"an index beyond the list", {0x00, 0x08}, KVR_INVALID_PARAM},
      {"no index at all", {0x01}, KVR_INVALID_PARAM},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    peer.driver.sent.clear();
    KV_ASYMKEY record{};
    record.attributes = kSm2Exchange;
    peer.fail(0x6A82);  // no public-key file: made
    peer.answer();
    peer.answer(file_fcp(0x2F06, 32));
    if (c.answer.empty()) {
      peer.fail(0x6985);
    } else {
      peer.answer(c.answer);
    }
    peer.answer();
    char* mnemonic = nullptr;
    EXPECT_EQ(KV_CTN_GenKeyPairEx(container.handle, &record, &mnemonic), c.result);
    EXPECT_EQ(mnemonic, nullptr);
    ASSERT_EQ(peer.frames(), 5u);
    EXPECT_EQ(peer.frame(1).ins, kInsCreate);
    EXPECT_EQ(container.last().ins, kInsDelete);
    EXPECT_EQ(container.last().data, Octets({0x05, 0x2F}));
  }

  // A word that is not in the list (the comparison is exact): nothing follows the files.
  peer.driver.sent.clear();
  KV_ASYMKEY record{};
  record.attributes = kSm2Exchange;
  peer.answer(file_fcp(0x2F05, 64));
  peer.fail(0x6A82);
  peer.answer();
  peer.answer();
  EXPECT_EQ(KV_CTN_GenKeyPairEx2(container.handle, &record, "abandon Zoo"), KVR_INVALID_PARAM);
  ASSERT_EQ(peer.frames(), 4u);
  EXPECT_EQ(container.last().ins, kInsDelete);
  EXPECT_EQ(container.last().data, Octets({0x06, 0x2F}));

  // Refused before anything is sent.
  EXPECT_EQ(KV_CTN_GenKeyPairEx(0, &record, nullptr), KVR_INVALID_HANDLE);
  EXPECT_EQ(KV_CTN_GenKeyPairEx(container.handle, nullptr, nullptr), KVR_INVALID_PARAM);
  EXPECT_EQ(KV_CTN_GenKeyPairEx2(container.handle, &record, nullptr), KVR_INVALID_PARAM);
  EXPECT_EQ(KV_CTN_GenKeyPairEx2(container.handle + 1, &record, "abandon"), KVR_INVALID_HANDLE);
  record.attributes = 0x4000108;
  EXPECT_EQ(KV_CTN_GenKeyPairEx(container.handle, &record, nullptr), KVR_INVALID_PARAM);
  EXPECT_EQ(peer.frames(), 4u);
}

// The simulated token does not make pairs from mnemonics: its refusal leaves the pair that was
// there as it was, and a pair that had no files keeps none.
TEST(SimMnemonicPairs, ARefusedGenerationKeepsTheKeyFilesThatWereThere) {
  KeyToken sim;
  KV_ASYMKEY first{};
  first.attributes = kSm2Exchange | kBoth;
  ASSERT_EQ(KV_KEY_GenKeyPair(sim.container, &first), KVR_SUCCESS);
  const Octets public_part = sim.file(0x2F05);
  const Octets private_part = sim.file(0x2F06);
  ASSERT_FALSE(public_part.empty());

  KV_ASYMKEY again{};
  again.attributes = kSm2Exchange;
  EXPECT_EQ(sim.slots->KV_CTN_GenKeyPairEx(sim.container, &again, nullptr), kGenerationFailed);
  EXPECT_EQ(sim.file(0x2F05), public_part);
  EXPECT_EQ(sim.file(0x2F06), private_part);

  again.attributes = kSm2Exchange | kSigningPair;
  EXPECT_EQ(sim.slots->KV_CTN_GenKeyPairEx2(sim.container, &again, "abandon zoo"), kGenerationFailed);
  EXPECT_EQ(sim.file_bits() & 0x500u, 0u);  // no file of a signing pair
  EXPECT_EQ(sim.trace_of(kInsMnemonicPair).size(), 2u);
}

// ---- The container-key command (70) ----

TEST(ScriptedContainerKey, TheRecordsPayloadFollowsTheDataAndTheAnswerMustFitTheRoom) {
  ScriptedContainer container;
  ScriptedDevice& peer = container.peer;
  const Octets challenge = pattern(32, 0x70);
  const Octets code = container.keep_pin(challenge);
  const Octets x = pattern(32, 0x01);
  const Octets y = pattern(32, 0x21);
  KV_ASYMKEY record{};
  record.attributes = kSm2 | 0x100 | kPublic | kSigningPair;
  std::copy(x.begin(), x.end(), std::end(record.sm2.x) - 32);
  std::copy(y.begin(), y.end(), std::end(record.sm2.y) - 32);
  const Octets data = pattern(48, 0x90);
  const Octets answer = pattern(48, 0xC0);

  // The container's family from the key word: SM2, the signing pair's private key 0x2F08.
  container.object->key_word = kSm2Exchange;
  peer.answer(challenge);
  peer.answer(answer);
  Octets output(48, 0xEE);
  std::uint32_t length = 48;
  ASSERT_EQ(KV_CTN_KeyCommand70(container.handle, &record, data.data(), 48, output.data(), &length), KVR_SUCCESS);
  EXPECT_EQ(length, 48u);
  EXPECT_EQ(output, answer);
  const auto sent = container.last();
  EXPECT_EQ(sent.ins, kInsContainerKey);
  EXPECT_EQ(sent.cla, kClaCode);
  EXPECT_EQ(sent.p1, 0x01);     // SM2
  EXPECT_EQ(sent.length, 48u);  // an SM2 answer is as long as the data
  EXPECT_EQ(sent.data, cat({{0x08, 0x2F, 0x30, 0x00}, data, x, y, code}));

  // Too little room: KVR_NOT_ENOUGH_MEMORY and nothing written. Without a buffer the length is
  // all that comes back.
  peer.answer(challenge);
  peer.answer(answer);
  Octets small(47, 0xEE);
  length = 47;
  EXPECT_EQ(KV_CTN_KeyCommand70(container.handle, &record, data.data(), 48, small.data(), &length),
            KVR_NOT_ENOUGH_MEMORY);
  EXPECT_EQ(small, Octets(47, 0xEE));
  peer.answer(challenge);
  peer.answer(answer);
  length = 64;
  ASSERT_EQ(KV_CTN_KeyCommand70(container.handle, &record, data.data(), 48, nullptr, &length), KVR_SUCCESS);
  EXPECT_EQ(length, 48u);

  // An RSA container and a 1024-bit record: the exchange pair's 0x2F02, 128 bytes asked for.
  container.object->key_word = kRsa | 0x800;
  KV_ASYMKEY rsa{};
  rsa.attributes = kRsa | 0x400 | kPublic;
  rsa.rsa.e[255] = 3;
  peer.answer(challenge);
  peer.answer(pattern(128, 0));
  Octets block(128);
  length = 128;
  ASSERT_EQ(KV_CTN_KeyCommand70(container.handle, &rsa, data.data(), 16, block.data(), &length), KVR_SUCCESS);
  EXPECT_EQ(container.last().p1, 0x00);  // RSA
  EXPECT_EQ(container.last().length, 128u);
  EXPECT_EQ(slice(container.last().data, 0, 4), Octets({0x02, 0x2F, 0x10, 0x00}));
  EXPECT_EQ(container.last().data.size(), 4u + 16u + (4u + 256u) + 32u);
}

// Without a kept PIN the command carries no code, and must not announce one (build flag 1), or
// the token would take the record's last 32 bytes for it.
TEST(ScriptedContainerKey, WithoutAKeptPinNoCodeIsAnnounced) {
  ScriptedContainer container;
  ScriptedDevice& peer = container.peer;
  KV_ASYMKEY record{};
  record.attributes = kSm2 | 0x100 | kPublic | kSigningPair;
  container.object->key_word = kSm2Exchange;
  const Octets data = pattern(16, 0x90);
  peer.answer(pattern(16, 0xC0));
  Octets output(16);
  std::uint32_t length = 16;
  ASSERT_EQ(KV_CTN_KeyCommand70(container.handle, &record, data.data(), 16, output.data(), &length), KVR_SUCCESS);
  const auto sent = container.last();
  EXPECT_EQ(sent.ins, kInsContainerKey);
  EXPECT_EQ(sent.cla, 0x00);                    // no kept PIN, no feature 0x1
  EXPECT_EQ(sent.data.size(), 4u + 16u + 64u);  // the head, the data, X and Y: no code

  // A refusal of the token comes back as it is (0x6A82: no such file) and nothing is written.
  peer.fail(0x6A82);
  output.assign(16, 0xEE);
  length = 16;
  EXPECT_EQ(KV_CTN_KeyCommand70(container.handle, &record, data.data(), 16, output.data(), &length),
            KVR_OBJECT_NOT_FOUND);
  EXPECT_EQ(length, 16u);
  EXPECT_EQ(output, Octets(16, 0xEE));
}

TEST(ScriptedContainerKey, AContainerWithoutAKnownFamilyIsScannedAndArgumentsAreChecked) {
  ScriptedContainer container;
  ScriptedDevice& peer = container.peer;
  KV_ASYMKEY record{};
  record.attributes = kSm2 | kPublic;
  const Octets data = pattern(16, 0x90);
  std::uint32_t length = 16;
  // The scan lists the container's files: none of a key, so no key to use.
  peer.answer({});
  EXPECT_EQ(KV_CTN_KeyCommand70(container.handle, &record, data.data(), 16, nullptr, &length), KVR_OBJECT_NOT_FOUND);
  ASSERT_EQ(peer.frames(), 1u);
  EXPECT_NE(peer.frame(0).ins, kInsContainerKey);

  // A listing with the SM2 signing pair's private file: the container is SM2 from then on, and the
  // command uses the exchange pair's private key 0x2F06, as the record asks.
  peer.answer({0x08, 0x2F, 0x1B, 0x00});
  peer.answer(pattern(16, 0xC0));
  ASSERT_EQ(KV_CTN_KeyCommand70(container.handle, &record, data.data(), 16, nullptr, &length), KVR_SUCCESS);
  EXPECT_EQ(container.object->key_word & (kSm2 | kRsa), kSm2);
  EXPECT_EQ(container.last().ins, kInsContainerKey);
  EXPECT_EQ(slice(container.last().data, 0, 2), Octets({0x06, 0x2F}));
  EXPECT_EQ(length, 16u);

  // Refused before anything is sent; a private part would travel in the clear.
  const std::size_t sent = peer.frames();
  EXPECT_EQ(KV_CTN_KeyCommand70(0, &record, data.data(), 16, nullptr, &length), KVR_INVALID_PARAM);
  EXPECT_EQ(KV_CTN_KeyCommand70(container.handle, nullptr, data.data(), 16, nullptr, &length), KVR_INVALID_PARAM);
  EXPECT_EQ(KV_CTN_KeyCommand70(container.handle, &record, nullptr, 16, nullptr, &length), KVR_INVALID_PARAM);
  EXPECT_EQ(KV_CTN_KeyCommand70(container.handle, &record, data.data(), 0, nullptr, &length), KVR_INVALID_PARAM);
  EXPECT_EQ(KV_CTN_KeyCommand70(container.handle, &record, data.data(), 16, nullptr, nullptr), KVR_INVALID_PARAM);
  EXPECT_EQ(KV_CTN_KeyCommand70(container.handle, &record, data.data(), 0x10000, nullptr, &length), KVR_INVALID_PARAM);
  EXPECT_EQ(KV_CTN_KeyCommand70(container.handle + 1, &record, data.data(), 16, nullptr, &length), KVR_INVALID_HANDLE);
  record.attributes = kSm2 | kBoth;
  EXPECT_EQ(KV_CTN_KeyCommand70(container.handle, &record, data.data(), 16, nullptr, &length), KVR_NOT_SUPPORT);
  EXPECT_EQ(peer.frames(), sent);
}

// ---- Deleting a pair's parts ----

TEST(SimDeleteAsymKey, APartsFileGoesAndAPrivatePartNeedsTheKeptPin) {
  KeyToken sim;
  KV_ASYMKEY pair{};
  pair.attributes = kSm2Exchange | kBoth;
  ASSERT_EQ(KV_KEY_GenKeyPair(sim.container, &pair), KVR_SUCCESS);
  pair.attributes = kSm2Exchange | kBoth | kSigningPair;
  ASSERT_EQ(KV_KEY_GenKeyPair(sim.container, &pair), KVR_SUCCESS);
  const std::uint32_t word = sim.key_word();
  const Octets private_part = sim.file(0x2F06);
  ASSERT_FALSE(private_part.empty());

  // The public part of the exchange pair needs no PIN; its private part does.
  sim.logout();
  EXPECT_EQ(sim.slots->KV_CTN_DeleteAsymKey(sim.container, kSm2 | kPrivate), KVR_USER_NEED_LOGIN);
  EXPECT_EQ(sim.file(0x2F06), private_part);
  ASSERT_EQ(sim.slots->KV_CTN_DeleteAsymKey(sim.container, kSm2 | kPublic), KVR_SUCCESS);
  EXPECT_TRUE(sim.file(0x2F05).empty());
  EXPECT_EQ(sim.file(0x2F06), private_part);
  EXPECT_EQ(sim.slots->KV_CTN_DeleteAsymKey(sim.container, kSm2 | kPublic), KVR_KEY_NOT_FOUND);

  sim.login();
  ASSERT_EQ(sim.slots->KV_CTN_DeleteAsymKey(sim.container, kSm2 | kPrivate), KVR_SUCCESS);
  EXPECT_TRUE(sim.file(0x2F06).empty());
  EXPECT_EQ(sim.slots->KV_CTN_DeleteAsymKey(sim.container, kSm2 | kPrivate), KVR_KEY_NOT_FOUND);

  // Both parts of the signing pair at once.
  ASSERT_FALSE(sim.file(0x2F07).empty());
  ASSERT_EQ(sim.slots->KV_CTN_DeleteAsymKey(sim.container, kSm2 | kBoth | kSigningPair), KVR_SUCCESS);
  EXPECT_TRUE(sim.file(0x2F07).empty());
  EXPECT_TRUE(sim.file(0x2F08).empty());
  EXPECT_EQ(sim.key_word(), word);  // the key word stays

  struct Case {
    const char* name;
    std::uint32_t handle;
    std::uint32_t attributes;
    std::uint32_t result;
  };
  const Case cases[] = {
      {"handle 0", 0, kSm2 | kPublic, KVR_INVALID_HANDLE},
      {"an unknown handle", sim.container + 1, kSm2 | kPublic, KVR_INVALID_HANDLE},
      {"no family", sim.container, kPublic, KVR_INVALID_PARAM},
      {"no part", sim.container, kSm2, KVR_INVALID_PARAM},
      {"a family without key files", sim.container, 0x4000000 | kPublic, KVR_NOT_SUPPORT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(KV_CTN_DeleteAsymKey(c.handle, c.attributes), c.result);
  }
}

}  // namespace
}  // namespace skf::devlib
