// Key pairs: the record's conversion to the transfer payload against bytes laid out by hand; key
// files and the reading of key answers against a scripted peer; generation, import and reading
// back against the simulated token, which makes its keys with OpenSSL and judges rights,
// authentication codes and the key-transfer encryption. Imported keys come from OpenSSL.
#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/kvr.hpp"
#include "devlib/core/application.hpp"
#include "devlib/core/container.hpp"
#include "devlib/core/device_ops.hpp"
#include "devlib/core/pin.hpp"
#include "devlib/core/registry.hpp"
#include "devlib/core/session.hpp"
#include "devlib/function_list.hpp"
#include "devlib/keys/key_files.hpp"
#include "devlib/keys/key_pair.hpp"
#include "devlib/token/file_system.hpp"
#include "devlib/token/secure_messaging.hpp"
#include "key_token.hpp"
#include "scripted_container.hpp"
#include "support/sim_machine.hpp"
#include "token_support.hpp"

namespace skf::devlib {
namespace {

using testing::cat;
using testing::DeviceSetup;
using testing::file_fcp;
using testing::number;
using testing::Octets;
using testing::openssl_key;
using testing::Pkey;
using testing::put;
using testing::ScriptedDevice;
using testing::slice;
using testing::tail;
using testing::text;

constexpr std::uint8_t kInsChallenge = 0x80;
constexpr std::uint8_t kInsGenerate = 0xC0;
constexpr std::uint8_t kInsImport = 0xC2;
constexpr std::uint8_t kInsRead = 0xC3;
constexpr std::uint8_t kInsDelete = 0x92;

Octets pattern(std::size_t size, std::uint8_t first) { return codec::testing::pattern(size, first); }
Octets be32(std::uint32_t value) {
  return {static_cast<std::uint8_t>(value >> 24), static_cast<std::uint8_t>(value >> 16),
          static_cast<std::uint8_t>(value >> 8), static_cast<std::uint8_t>(value)};
}

// ---- OpenSSL's keys ----

struct RsaKey {
  Octets n, e, d, p, q, dp, dq, qinv;  // big-endian: n, e and d of bits/8 bytes, the others of bits/16
};
struct Sm2Key {
  Octets x, y, d;  // 32 bytes each
};

RsaKey openssl_rsa(int bits) {
  const Pkey key = openssl_key("RSA", bits);
  const auto n = static_cast<std::size_t>(bits / 8);
  const std::size_t h = n / 2;
  return {number(key.get(), OSSL_PKEY_PARAM_RSA_N, n),         number(key.get(), OSSL_PKEY_PARAM_RSA_E, n),
          number(key.get(), OSSL_PKEY_PARAM_RSA_D, n),         number(key.get(), OSSL_PKEY_PARAM_RSA_FACTOR1, h),
          number(key.get(), OSSL_PKEY_PARAM_RSA_FACTOR2, h),   number(key.get(), OSSL_PKEY_PARAM_RSA_EXPONENT1, h),
          number(key.get(), OSSL_PKEY_PARAM_RSA_EXPONENT2, h), number(key.get(), OSSL_PKEY_PARAM_RSA_COEFFICIENT1, h)};
}

Sm2Key openssl_sm2() {
  const Pkey key = openssl_key("SM2", 0);
  Octets point(65);
  std::size_t length = 0;
  if (EVP_PKEY_get_octet_string_param(key.get(), OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size(), &length) != 1) {
    throw std::runtime_error("reference SM2 key failed");
  }
  return {slice(point, 1, 32), slice(point, 33, 32), number(key.get(), OSSL_PKEY_PARAM_PRIV_KEY, 32)};
}

KV_ASYMKEY rsa_record(std::uint32_t attributes, const RsaKey& key) {
  KV_ASYMKEY record{};
  record.attributes = attributes;
  put(record.rsa.n, key.n);
  put(record.rsa.e, key.e);
  put(record.rsa.d, key.d);
  put(record.rsa.p, key.p);
  put(record.rsa.q, key.q);
  put(record.rsa.dp, key.dp);
  put(record.rsa.dq, key.dq);
  put(record.rsa.qinv, key.qinv);
  return record;
}

KV_ASYMKEY sm2_record(std::uint32_t attributes, const Sm2Key& key) {
  KV_ASYMKEY record{};
  record.attributes = attributes;
  put(record.sm2.x, key.x);
  put(record.sm2.y, key.y);
  put(record.sm2.d, key.d);
  return record;
}

// The parts as the token files them.
Octets rsa_public(const RsaKey& key) { return cat({be32(static_cast<std::uint32_t>(key.n.size() * 8)), key.n, key.e}); }
Octets rsa_private(const RsaKey& key) { return cat({rsa_public(key), key.d, key.p, key.q, key.dp, key.dq, key.qinv}); }

// ---- Record conversions ----

TEST(KeyRecords, ConvertToTheTransferPayload) {
  ScriptedDevice little;
  ScriptedDevice big({.big_endian = true});
  // Every field full of a pattern: only the right-aligned ends may reach the payload.
  KV_ASYMKEY sm2{};
  std::memcpy(sm2.sm2.x, pattern(64, 0x00).data(), 64);
  std::memcpy(sm2.sm2.y, pattern(64, 0x40).data(), 64);
  std::memcpy(sm2.sm2.d, pattern(64, 0x80).data(), 64);
  const Octets x = pattern(32, 0x20), y = pattern(32, 0x60), d = pattern(32, 0xA0);

  // Public only, no bit length: two zero file ids, X and Y of 32 bytes.
  sm2.attributes = 0x2010000;
  KeyBlob blob;
  ASSERT_EQ(KV_KEY_RecordToFile(little.device, sm2, blob, true), KVR_SUCCESS);
  EXPECT_EQ(Octets(blob.payload_bytes().begin(), blob.payload_bytes().end()), cat({{0, 0, 0, 0}, x, y}));
  EXPECT_EQ(blob.public_name, "sm2 pubkey");
  EXPECT_FALSE(blob.private_name.has_value());

  // The exchange pair of a container, both parts: ids 0x2F05 and 0x2F06 in the token's order.
  sm2.attributes = 0x2030108;
  for (const auto* device : {&little, &big}) {
    KeyBlob pair;
    ASSERT_EQ(KV_KEY_RecordToFile(device->device, sm2, pair, true), KVR_SUCCESS);
    const Octets ids = device == &big ? Octets{0x2F, 0x05, 0x2F, 0x06} : Octets{0x05, 0x2F, 0x06, 0x2F};
    EXPECT_EQ(Octets(pair.payload_bytes().begin(), pair.payload_bytes().end()), cat({ids, x, y, d}));
    EXPECT_EQ(pair.payload_length, 100u);
    EXPECT_EQ(pair.public_kind, ObjectKind::Sm2PublicKey);
    EXPECT_EQ(pair.private_kind, ObjectKind::Sm2PrivateKey);
  }

  // RSA-2048, the signing pair of a container: 4 + 516 + 1412 bytes; e = 65537 as 253 zero bytes
  // and 01 00 01 in both parts; the bit-length words big-endian on either device.
  KV_ASYMKEY rsa{};
  rsa.attributes = 0x21030808;
  std::memcpy(rsa.rsa.n, pattern(256, 1).data(), 256);
  rsa.rsa.e[253] = 0x01;
  rsa.rsa.e[255] = 0x01;
  std::memcpy(rsa.rsa.d, pattern(256, 7).data(), 256);
  const std::array<std::uint8_t*, 5> halves{rsa.rsa.p, rsa.rsa.q, rsa.rsa.dp, rsa.rsa.dq, rsa.rsa.qinv};
  for (std::uint8_t i = 0; i < 5; ++i) std::memcpy(halves[i], pattern(128, i).data(), 128);
  Octets e(253, 0);
  e.insert(e.end(), {0x01, 0x00, 0x01});
  const Octets head = cat({{0x00, 0x00, 0x08, 0x00}, pattern(256, 1), e});
  Octets primes;
  for (std::uint8_t i = 0; i < 5; ++i) primes = cat({primes, pattern(128, i)});
  KeyBlob signing;
  ASSERT_EQ(KV_KEY_RecordToFile(big.device, rsa, signing, true), KVR_SUCCESS);
  EXPECT_EQ(signing.payload_length, 1932u);
  EXPECT_EQ(Octets(signing.payload_bytes().begin(), signing.payload_bytes().end()),
            cat({{0x2F, 0x03, 0x2F, 0x04}, head, head, pattern(256, 7), primes}));

  // Without the payload: the header alone, the payload left zero.
  KeyBlob header;
  ASSERT_EQ(KV_KEY_RsaToFile(little.device, rsa, header, false), KVR_SUCCESS);
  EXPECT_EQ(header.public_id, 0x2F03);
  EXPECT_EQ(header.private_id, 0x2F04);
  EXPECT_EQ(header.public_length, 516);
  EXPECT_EQ(header.private_length, 1412);
  EXPECT_EQ(header.payload_length, 1932u);
  EXPECT_EQ(header.private_name, "rsa prikey");
  EXPECT_TRUE(std::all_of(header.payload.span().begin(), header.payload.span().end(), [](auto b) { return b == 0; }));

  // A third family, or a bit length that the record's fields cannot hold.
  for (const std::uint32_t attributes : {0x4030100u, 0x1030C00u, 0x2030300u}) {
    rsa.attributes = attributes;
    KeyBlob rejected;
    EXPECT_EQ(KV_KEY_RecordToFile(little.device, rsa, rejected, true), KVR_INVALID_PARAM) << std::hex << attributes;
  }
  rsa.attributes = 0x2030200;  // SM2 of 512 bits still fits
  KeyBlob wide;
  EXPECT_EQ(KV_KEY_RecordToFile(little.device, rsa, wide, true), KVR_SUCCESS);
  EXPECT_EQ(wide.payload_length, 4u + 128u + 64u);
}

// ---- Key files and key answers, against a scripted peer ----

TEST(KeyFiles, EnsureKeepsAFileOfTheSizeAndMakesOneOfAnotherAnew) {
  ScriptedDevice peer;
  const Session token(peer.device);
  bool created = true;
  peer.answer(file_fcp(0x2F02, 260));
  ASSERT_EQ(KV_KEY_EnsureFile(token, ObjectKind::RsaPrivateKey, 0x2F02, "rsa prikey", 260, 0x50000, &created),
            KVR_SUCCESS);
  EXPECT_FALSE(created);
  ASSERT_EQ(peer.frames(), 1u);
  EXPECT_EQ(peer.frame(0).ins, 0x91);
  EXPECT_EQ(peer.frame(0).p2, 1);  // with its control information
  EXPECT_EQ(peer.frame(0).data, Octets({0x02, 0x2F}));

  // Another size: deleted by id and made with the kind's template, the size, the name and the
  // creation option (0x50000 sets byte 5 of a private-key file's template).
  peer.driver.sent.clear();
  peer.answer(file_fcp(0x2F02, 516));
  peer.answer();
  peer.answer();
  ASSERT_EQ(KV_KEY_EnsureFile(token, ObjectKind::RsaPrivateKey, 0x2F02, "rsa prikey", 260, 0x50000, &created),
            KVR_SUCCESS);
  EXPECT_TRUE(created);
  ASSERT_EQ(peer.frames(), 3u);
  EXPECT_EQ(peer.frame(1).ins, kInsDelete);
  EXPECT_EQ(peer.frame(1).data, Octets({0x02, 0x2F}));
  const auto create = peer.frame(2);
  EXPECT_EQ(create.ins, 0x90);
  EXPECT_EQ(create.p1, 0x2F);
  EXPECT_EQ(create.p2, 0x02);
  EXPECT_EQ(slice(create.data, 0, 6), Octets({0x1B, 0x23, 0x23, 0x0F, 0x0F, 0x10}));
  EXPECT_EQ(slice(create.data, 8, 4), peer.wire32(260));
  EXPECT_EQ(slice(create.data, 32, create.data.size() - 32), text("rsa prikey"));

  // Missing: made with the kind's default name; a failing select or delete is returned as it is.
  peer.driver.sent.clear();
  peer.fail(0x6A82);
  peer.answer();
  ASSERT_EQ(KV_KEY_EnsureFile(token, ObjectKind::Sm2PublicKey, 0x2F05, std::nullopt, 64, 0, &created), KVR_SUCCESS);
  EXPECT_TRUE(created);
  EXPECT_EQ(slice(peer.frame(1).data, 0, 6), Octets({0x1C, 0x0F, 0x0F, 0x0F, 0x0F, 0x00}));
  EXPECT_EQ(slice(peer.frame(1).data, 32, 10), text("Tolmar ISF"));
  peer.fail(0x6982);
  EXPECT_EQ(KV_KEY_EnsureFile(token, ObjectKind::Sm2PublicKey, 0x2F05, std::nullopt, 64, 0, &created),
            KVR_AUTHORITY_LIMIT);
  peer.answer(file_fcp(0x2F05, 10));
  peer.fail(0x6982);
  EXPECT_EQ(KV_KEY_EnsureFile(token, ObjectKind::Sm2PublicKey, 0x2F05, std::nullopt, 64, 0, &created),
            KVR_AUTHORITY_LIMIT);
  EXPECT_FALSE(created);
  EXPECT_EQ(peer.frames(), 5u);  // nothing was made after either failure
}

using testing::ScriptedContainer;

TEST(KeyAnswers, AnRsaKeyIsLaidOutByItsOwnBitLengthWhichMustFitTheRecord) {
  ScriptedContainer container;
  KV_ASYMKEY record{};
  std::memset(record.rsa.n, 0xEE, sizeof record.rsa);
  record.attributes = 0x1010008;  // the public part of the container's RSA exchange pair, default length
  const KV_ASYMKEY before = record;
  const auto untouched = [&] { return std::memcmp(&record, &before, sizeof record) == 0; };
  const Octets n = pattern(128, 0x30), e = cat({Octets(125, 0), {0x01, 0x00, 0x01}});

  // A bit length above 2048, of 0 or of no multiple of 256 (none that the attribute word can
  // say), shorter than the bit length says, or not there: the record stays as it was.
  for (const std::uint32_t bits : {4096u, 0u, 1000u}) {
    container.peer.answer(cat({be32(bits), Octets(512, 0x55)}));
    EXPECT_EQ(KV_KEY_ExportPublic(container.handle, &record), KVR_INTERNAL_ERROR) << bits;
    EXPECT_TRUE(untouched());
  }
  container.peer.answer(cat({be32(1024), n, slice(e, 0, 100)}));
  EXPECT_EQ(KV_KEY_ExportPublic(container.handle, &record), KVR_INTERNAL_ERROR);
  EXPECT_TRUE(untouched());
  container.peer.fail(0x6A82);
  EXPECT_EQ(KV_KEY_ExportPublic(container.handle, &record), KVR_KEY_NOT_FOUND);
  EXPECT_TRUE(untouched());

  // A 1024-bit key where the record asked with the default length.
  container.peer.answer(cat({be32(1024), n, e}));
  ASSERT_EQ(KV_KEY_ExportPublic(container.handle, &record), KVR_SUCCESS);
  EXPECT_EQ(tail(record.rsa.n), cat({Octets(128, 0), n}));
  EXPECT_EQ(tail(record.rsa.e), cat({Octets(128, 0), e}));
  EXPECT_EQ(tail(record.rsa.d, 1), Octets{0xEE});  // the private part was not asked for
  EXPECT_EQ(record.attributes, 0x1010408u);
  EXPECT_EQ(container.object->key_word & 0xF00u, 0x400u);
  const auto frame = container.peer.frame(5);
  EXPECT_EQ(frame.cla, 0x00);
  EXPECT_EQ(frame.ins, kInsRead);
  EXPECT_EQ(frame.p1, 0x10);  // RSA, the first pair
  EXPECT_EQ(frame.p2, 0x01);  // the public part
  EXPECT_EQ(frame.length, 516u);
  EXPECT_EQ(frame.data, Octets({0x01, 0x2F, 0x02, 0x2F}));

  // A third family, or a bit length that the record's fields cannot hold (RSA-3072, SM2-768):
  // refused before anything is sent.
  for (const std::uint32_t attributes : {0x4030008u, 0x1030C08u, 0x2030308u}) {
    record.attributes = attributes;
    EXPECT_EQ(KV_KEY_ExportPublic(container.handle, &record), KVR_INVALID_PARAM) << std::hex << attributes;
    EXPECT_EQ(KV_KEY_GenKeyPair(container.handle, &record), KVR_INVALID_PARAM) << std::hex << attributes;
    EXPECT_EQ(KV_KEY_ImportKeyPair(container.handle, &record), KVR_INVALID_PARAM) << std::hex << attributes;
  }
  EXPECT_EQ(KV_KEY_ExportPublic(container.handle, nullptr), KVR_INVALID_PARAM);
  EXPECT_EQ(KV_KEY_ExportPublic(0, &record), KVR_INVALID_HANDLE);
  EXPECT_EQ(KV_KEY_GenKeyPair(0, &record), KVR_INVALID_HANDLE);
  EXPECT_EQ(KV_KEY_ImportKeyPair(container.handle, nullptr), KVR_INVALID_PARAM);
  EXPECT_EQ(container.peer.frames(), 6u);
}

TEST(KeyAnswers, AnSm2KeyTakesTheWidthOfTheRecordsBitLength) {
  ScriptedContainer container;
  KV_ASYMKEY record{};
  record.attributes = 0x2010208;  // the public part of a 512-bit pair: X and Y of 64 bytes
  container.peer.answer(pattern(128, 0x10));
  ASSERT_EQ(KV_KEY_ExportPublic(container.handle, &record), KVR_SUCCESS);
  EXPECT_EQ(container.peer.frame(0).length, 128u);
  EXPECT_EQ(tail(record.sm2.x), pattern(64, 0x10));
  EXPECT_EQ(tail(record.sm2.y), pattern(64, 0x50));
  EXPECT_EQ(record.attributes, 0x2010208u);
}

TEST(KeyAnswers, AShortReadBackFailsAndRemovesOnlyTheFileTheCallMade) {
  ScriptedContainer container;
  ScriptedDevice& peer = container.peer;
  KV_ASYMKEY record{};
  std::memset(record.sm2.x, 0xEE, sizeof record.sm2);
  record.attributes = 0x2030108;
  const KV_ASYMKEY before = record;
  peer.answer(file_fcp(0x2F05, 64));  // the public-key file is there with its size
  peer.fail(0x6A82);                  // the private-key file is not: made
  peer.answer();
  peer.answer();                // the pair is made
  peer.answer(pattern(63, 1));  // one byte short of X and Y
  peer.answer();
  EXPECT_EQ(KV_KEY_GenKeyPair(container.handle, &record), KVR_INTERNAL_ERROR);
  EXPECT_EQ(std::memcmp(&record, &before, sizeof record), 0);
  ASSERT_EQ(peer.frames(), 6u);
  EXPECT_EQ(peer.frame(3).ins, kInsGenerate);
  EXPECT_EQ(peer.frame(4).ins, kInsRead);
  EXPECT_EQ(peer.frame(4).p2, 0x01);  // the public part alone
  EXPECT_EQ(peer.frame(4).length, 64u);
  EXPECT_EQ(peer.frame(5).ins, kInsDelete);
  EXPECT_EQ(peer.frame(5).data, Octets({0x06, 0x2F}));
}

// The container authorisation of commands 26 and 27, by hand: build flags 1, 2, 4 and 8 are the
// CLA bits 0x20, 0x40, 0x08 and 0x04, and the code is SM3(SM3(PIN) || challenge of P1 0).
struct AuthorisationCase {
  const char* name;
  bool kept_pin;
  bool fingerprint;
  std::uint32_t features;
  bool code_fails;  // the challenge of the code is refused
  std::uint8_t generate_cla;
  std::uint8_t import_cla;         // with a private part, which travels encrypted
  std::uint8_t import_public_cla;  // a public key alone, plain
};

TEST(KeyAuthorisation, ContainerCommandsCarryTheKeptPinsCodeOrFlagsThatSayThereIsNone) {
  constexpr std::string_view pin = "12345678";
  const Octets code_challenge = pattern(32, 0x70);
  const Octets code = testing::sm3(cat({testing::sm3(text(pin)), code_challenge}));
  const Octets ids{0x05, 0x2F, 0x06, 0x2F};
  const Octets x = pattern(32, 0x01), y = pattern(32, 0x21), d = pattern(32, 0x41);
  constexpr AuthorisationCase kCases[] = {
      {"no kept PIN", false, false, 0, false, 0x00, 0x40, 0x00},
      {"no kept PIN, feature 0x1", false, false, 1, false, 0x08, 0x48, 0x00},
      {"kept PIN", true, false, 1, false, 0x20, 0x60, 0x20},
      {"kept PIN verified by fingerprint", true, true, 0, false, 0x04, 0x44, 0x04},
      {"no code, feature 0x1", true, false, 1, true, 0x08, 0x48, 0x00},
      {"no code", true, true, 0, true, 0x00, 0x40, 0x00},
  };
  for (const AuthorisationCase& c : kCases) {
    SCOPED_TRACE(c.name);
    ScriptedContainer container({.features = c.features});
    ScriptedDevice& peer = container.peer;
    if (c.kept_pin) {
      Octets padded = text(pin);
      padded.resize(16, 0);
      const Octets kept = testing::ecb(testing::Algorithm::Sm4, peer.device.mem_key.span(), padded, true);
      ApplicationObject& application = *container.object->application;
      std::copy(kept.begin(), kept.end(), application.kept_pin.span().begin());
      application.kept_pin_length = static_cast<std::uint32_t>(pin.size());
      if (c.fingerprint) application.flags |= kAppByFingerprint;
    }
    const bool with_code = c.kept_pin && !c.code_fails;
    const auto code_step = [&] {
      if (!c.kept_pin) return;
      if (c.code_fails) {
        peer.fail(0x6985);
      } else {
        peer.answer(code_challenge);
      }
    };
    const auto last = [&] { return peer.frame(peer.frames() - 1); };

    KV_ASYMKEY record{};
    record.attributes = 0x2040108;  // the container's SM2 exchange pair, not read back
    peer.answer(file_fcp(0x2F05, 64));
    peer.answer(file_fcp(0x2F06, 32));
    code_step();
    peer.answer();
    ASSERT_EQ(KV_KEY_GenKeyPair(container.handle, &record), KVR_SUCCESS);
    EXPECT_EQ(last().ins, kInsGenerate);
    EXPECT_EQ(last().cla, c.generate_cla);
    EXPECT_EQ(last().data, with_code ? cat({ids, code}) : ids);

    // 4 + 100 bytes of plain text under SM4 are 112 bytes; the code follows them.
    const KV_ASYMKEY pair = sm2_record(0x2030108, {x, y, d});
    peer.answer(file_fcp(0x2F05, 64));
    peer.answer(file_fcp(0x2F06, 32));
    peer.answer(pattern(32, 0x90));  // the transfer's challenge
    code_step();
    peer.answer();
    ASSERT_EQ(KV_KEY_ImportKeyPair(container.handle, &pair), KVR_SUCCESS);
    EXPECT_EQ(last().ins, kInsImport);
    EXPECT_EQ(last().cla, c.import_cla);
    ASSERT_EQ(last().data.size(), with_code ? 144u : 112u);
    if (with_code) {
      EXPECT_EQ(slice(last().data, 112, 32), code);
    }

    const KV_ASYMKEY public_key = sm2_record(0x2010108, {x, y, d});
    peer.answer(file_fcp(0x2F05, 64));
    code_step();
    peer.answer();
    ASSERT_EQ(KV_KEY_ImportKeyPair(container.handle, &public_key), KVR_SUCCESS);
    EXPECT_EQ(last().cla, c.import_public_cla);
    EXPECT_EQ(last().data, with_code ? cat({ids, x, y, code}) : cat({ids, x, y}));
  }
}

// ---- Against the simulated token ----

using skf::testing::InstalledSimMachine;

constexpr std::uint32_t kSm2Exchange = 0x2000108;  // SM2, 256 bits, the container's exchange pair
constexpr std::uint32_t kRsaExchange = 0x1000808;  // RSA, 2048 bits
constexpr std::uint32_t kPublic = 0x10000;
constexpr std::uint32_t kPrivate = 0x20000;
constexpr std::uint32_t kBoth = kPublic | kPrivate;

using testing::KeyToken;
using testing::kUserPin;

TEST(SimKeyPairs, ContainerPairsAreMadeForTheUserAndTheirPrivatePartStaysOnTheToken) {
  KeyToken sim;
  struct Case {
    std::uint32_t attributes;
    std::uint16_t public_id;
    std::uint16_t private_id;
    std::uint32_t file_bits;  // the container's files of the pair, as its scan reports them
  };
  for (const Case& c :
       {Case{kSm2Exchange, 0x2F05, 0x2F06, 0xA02}, Case{kRsaExchange | 0x20000000, 0x2F03, 0x2F04, 0x501}}) {
    SCOPED_TRACE(c.attributes);
    KV_ASYMKEY record{};
    record.attributes = c.attributes | kBoth;

    // Without the PIN the token refuses, and the key files made for the pair are gone.
    sim.logout();
    EXPECT_EQ(sim.slots->KV_KEY_GenKeyPair(sim.container, &record), KVR_AUTHORITY_LIMIT);
    EXPECT_EQ(sim.file_bits() & c.file_bits, 0u);
    sim.login();
    ASSERT_EQ(sim.slots->KV_KEY_GenKeyPair(sim.container, &record), KVR_SUCCESS);
    EXPECT_EQ(sim.file_bits() & c.file_bits, c.file_bits);
    EXPECT_EQ(sim.key_word(), c.attributes | kBoth);
    EXPECT_EQ(record.attributes, c.attributes | kPublic);  // no private part came back

    const Octets public_part = sim.file(c.public_id);
    const Octets private_part = sim.file(c.private_id);
    KV_ASYMKEY exported{};
    exported.attributes = c.attributes | kPrivate;
    if ((c.attributes & 0x1000000) != 0) {
      ASSERT_EQ(public_part.size(), 516u);
      ASSERT_EQ(private_part.size(), 1412u);
      EXPECT_EQ(slice(public_part, 0, 4), be32(2048));
      EXPECT_EQ(tail(record.rsa.n), slice(public_part, 4, 256));
      EXPECT_EQ(tail(record.rsa.e), cat({Octets(253, 0), {0x01, 0x00, 0x01}}));
      EXPECT_EQ(tail(record.rsa.e), slice(public_part, 260, 256));
      EXPECT_EQ(tail(record.rsa.d), Octets(256, 0));
      ASSERT_EQ(sim.slots->KV_KEY_ExportPublic(sim.container, &exported), KVR_SUCCESS);
      EXPECT_EQ(tail(exported.rsa.d), slice(private_part, 516, 256));
      EXPECT_EQ(tail(exported.rsa.qinv), slice(private_part, 1412 - 128, 128));
    } else {
      ASSERT_EQ(public_part.size(), 64u);
      ASSERT_EQ(private_part.size(), 32u);
      EXPECT_EQ(tail(record.sm2.x, 32), slice(public_part, 0, 32));
      EXPECT_EQ(tail(record.sm2.y, 32), slice(public_part, 32, 32));
      EXPECT_EQ(tail(record.sm2.d), Octets(64, 0));
      ASSERT_EQ(sim.slots->KV_KEY_ExportPublic(sim.container, &exported), KVR_SUCCESS);
      EXPECT_EQ(tail(exported.sm2.d, 32), private_part);
    }
    // The private part is read with the user's code only.
    sim.logout();
    EXPECT_EQ(sim.slots->KV_KEY_ExportPublic(sim.container, &exported), KVR_AUTHORITY_LIMIT);
    sim.login();
  }

  // Attribute 0x40000: the pair is made and not read back; the record stays as it was.
  KV_ASYMKEY quiet{};
  quiet.attributes = kSm2Exchange | 0x40000;
  const KV_ASYMKEY before = quiet;
  sim.token.clear_trace();
  ASSERT_EQ(KV_KEY_GenKeyPair(sim.container, &quiet), KVR_SUCCESS);
  EXPECT_EQ(std::memcmp(&quiet, &before, sizeof quiet), 0);
  const sim::Trace generated = sim.trace_of(kInsGenerate);
  ASSERT_EQ(generated.size(), 1u);
  EXPECT_EQ(generated[0].cla, 0x20);  // with the user's code
  EXPECT_EQ(generated[0].p1, 0x11);   // SM2, the first pair
  EXPECT_EQ(generated[0].p2, 0x01);   // 256 bits
  EXPECT_TRUE(sim.trace_of(kInsRead).empty());
}

TEST(SimKeyPairs, ImportedPairsArriveAsOpenSslMadeThemAndReadBackSo) {
  KeyToken sim;
  const RsaKey rsa = openssl_rsa(2048);
  const KV_ASYMKEY rsa_pair = rsa_record(kRsaExchange | kBoth, rsa);
  ASSERT_EQ(sim.slots->KV_KEY_ImportKeyPair(sim.container, &rsa_pair), KVR_SUCCESS);
  EXPECT_EQ(sim.file(0x2F01), rsa_public(rsa));
  EXPECT_EQ(sim.file(0x2F02), rsa_private(rsa));
  EXPECT_EQ(sim.key_word(), kRsaExchange | kBoth);
  KV_ASYMKEY rsa_back{};
  rsa_back.attributes = 0x1010008;  // no bit length: the token's answer gives it
  ASSERT_EQ(KV_KEY_ExportPublic(sim.container, &rsa_back), KVR_SUCCESS);
  EXPECT_EQ(tail(rsa_back.rsa.n), rsa.n);
  EXPECT_EQ(tail(rsa_back.rsa.e), rsa.e);
  EXPECT_EQ(rsa_back.attributes, 0x1010808u);

  const Sm2Key sm2 = openssl_sm2();
  const KV_ASYMKEY sm2_pair = sm2_record(kSm2Exchange | kBoth, sm2);
  ASSERT_EQ(KV_KEY_ImportKeyPair(sim.container, &sm2_pair), KVR_SUCCESS);
  EXPECT_EQ(sim.file(0x2F05), cat({sm2.x, sm2.y}));
  EXPECT_EQ(sim.file(0x2F06), sm2.d);
  KV_ASYMKEY sm2_back{};
  sm2_back.attributes = kSm2Exchange | kPublic;
  ASSERT_EQ(KV_KEY_ExportPublic(sim.container, &sm2_back), KVR_SUCCESS);
  EXPECT_EQ(tail(sm2_back.sm2.x), cat({Octets(32, 0), sm2.x}));
  EXPECT_EQ(tail(sm2_back.sm2.y), cat({Octets(32, 0), sm2.y}));

  // A public key alone goes plain, with the user's code.
  const RsaKey other = openssl_rsa(1024);
  const KV_ASYMKEY signing = rsa_record(0x21010408, other);
  sim.token.clear_trace();
  ASSERT_EQ(KV_KEY_ImportKeyPair(sim.container, &signing), KVR_SUCCESS);
  EXPECT_EQ(sim.file(0x2F03), rsa_public(other));
  const sim::Trace imported = sim.trace_of(kInsImport);
  ASSERT_EQ(imported.size(), 1u);
  EXPECT_EQ(imported[0].cla, 0x20);
  EXPECT_EQ(imported[0].data_length, 4u + 260u + 32u);
}

struct Transfer {
  std::uint32_t index;
  sim::ByteOrder order;
};

class SimTransferCiphers : public ::testing::TestWithParam<Transfer> {};
INSTANTIATE_TEST_SUITE_P(Index, SimTransferCiphers,
                         ::testing::Values(Transfer{1, sim::ByteOrder::Little}, Transfer{2, sim::ByteOrder::Big},
                                           Transfer{3, sim::ByteOrder::Little}, Transfer{4, sim::ByteOrder::Big}),
                         [](const auto& test) {
                           return std::to_string(test.param.index) +
                                  (test.param.order == sim::ByteOrder::Big ? "BigEndian" : "LittleEndian");
                         });

TEST_P(SimTransferCiphers, APrivatePartArrivesUnderTheDevicesTransferCipher) {
  sim::Personality personality;
  personality.key_transfer_cipher = GetParam().index;
  personality.order = GetParam().order;
  KeyToken sim(personality);
  const Sm2Key key = openssl_sm2();
  const KV_ASYMKEY pair = sm2_record(kSm2Exchange | kBoth, key);
  sim.token.clear_trace();
  ASSERT_EQ(KV_KEY_ImportKeyPair(sim.container, &pair), KVR_SUCCESS);
  EXPECT_EQ(sim.file(0x2F06), key.d);
  // 4 + 100 bytes of plain text, padded to 8 bytes (index 1) or 16, then the code.
  const sim::Trace imported = sim.trace_of(kInsImport);
  ASSERT_EQ(imported.size(), 1u);
  EXPECT_EQ(imported[0].cla, 0x60);
  EXPECT_EQ(imported[0].data_length, (GetParam().index == 1 ? 104u : 112u) + 32u);
  ASSERT_EQ(sim.trace_of(kInsChallenge).size(), 2u);  // the transfer's (P1 1), then the code's (P1 0)
  EXPECT_EQ(sim.trace_of(kInsChallenge)[0].p1, 1);
}

TEST(SimKeyPairs, DevicePairsAreTheHostsAndComeBackWhole) {
  KeyToken sim;
  sim.logout();  // a pair of the device asks for no PIN
  KV_ASYMKEY sm2{};
  sm2.attributes = 0x2030100;
  ASSERT_EQ(sim.slots->KV_KEY_GenKeyPair(sim.device_handle, &sm2), KVR_SUCCESS);
  const Octets public_part = sim.token.device_key(0x11, false);
  ASSERT_EQ(public_part.size(), 64u);
  EXPECT_EQ(tail(sm2.sm2.x), cat({Octets(32, 0), slice(public_part, 0, 32)}));
  EXPECT_EQ(tail(sm2.sm2.y, 32), slice(public_part, 32, 32));
  EXPECT_EQ(tail(sm2.sm2.d, 32), sim.token.device_key(0x11, true));
  EXPECT_EQ(sm2.attributes, 0x2030100u);
  EXPECT_EQ(sim.device->key_word, 0x2000100u);

  // RSA-1024: a 128-byte modulus and 64-byte primes, right-aligned; the private bit set.
  KV_ASYMKEY rsa{};
  rsa.attributes = 0x1010400;
  ASSERT_EQ(KV_KEY_GenKeyPair(sim.device_handle, &rsa), KVR_SUCCESS);
  const Octets private_part = sim.token.device_key(0x10, true);
  ASSERT_EQ(private_part.size(), 708u);
  EXPECT_EQ(rsa.attributes, 0x1030400u);
  EXPECT_EQ(tail(rsa.rsa.n), cat({Octets(128, 0), slice(private_part, 4, 128)}));
  EXPECT_EQ(tail(rsa.rsa.d, 128), slice(private_part, 260, 128));
  EXPECT_EQ(tail(rsa.rsa.p), cat({Octets(64, 0), slice(private_part, 388, 64)}));
  EXPECT_EQ(tail(rsa.rsa.qinv, 64), slice(private_part, 644, 64));
  EXPECT_EQ(sim.token.device_key(0x10, false), slice(private_part, 0, 260));

  // A public key alone is imported plain, without a challenge; read back by a container handle.
  const Sm2Key key = openssl_sm2();
  const KV_ASYMKEY plain = sm2_record(0x22010100, key);  // the second pair
  sim.token.clear_trace();
  ASSERT_EQ(KV_KEY_ImportKeyPair(sim.device_handle, &plain), KVR_SUCCESS);
  EXPECT_TRUE(sim.trace_of(kInsChallenge).empty());
  ASSERT_EQ(sim.trace_of(kInsImport).size(), 1u);
  EXPECT_EQ(sim.trace_of(kInsImport)[0].cla, 0x00);
  EXPECT_EQ(sim.token.device_key(0x01, false), cat({key.x, key.y}));
  KV_ASYMKEY back{};
  back.attributes = 0x22010100;
  ASSERT_EQ(KV_KEY_ExportPublic(sim.container, &back), KVR_SUCCESS);
  EXPECT_EQ(tail(back.sm2.y, 32), key.y);
  EXPECT_EQ(KV_KEY_GenKeyPair(sim.container, &sm2), KVR_INVALID_HANDLE) << "a container handle is no device";
}

TEST(SimKeyPairs, AFailedCallKeepsTheKeyFilesThatWereThere) {
  KeyToken sim;
  KV_ASYMKEY first{};
  first.attributes = kSm2Exchange | kBoth;
  ASSERT_EQ(KV_KEY_GenKeyPair(sim.container, &first), KVR_SUCCESS);
  const Octets public_part = sim.file(0x2F05);
  const Octets private_part = sim.file(0x2F06);

  // Without the PIN neither a new pair nor an imported one replaces it.
  sim.logout();
  KV_ASYMKEY again{};
  again.attributes = kSm2Exchange | kBoth;
  EXPECT_EQ(KV_KEY_GenKeyPair(sim.container, &again), KVR_AUTHORITY_LIMIT);
  const KV_ASYMKEY imported = sm2_record(kSm2Exchange | kBoth, openssl_sm2());
  EXPECT_EQ(KV_KEY_ImportKeyPair(sim.container, &imported), KVR_AUTHORITY_LIMIT);
  EXPECT_EQ(sim.file(0x2F05), public_part);
  EXPECT_EQ(sim.file(0x2F06), private_part);
  EXPECT_EQ(sim.file_bits() & 0xA02u, 0xA02u);

  // The signing pair had no files: those the failed call made are gone, and nothing is found.
  again.attributes = kSm2Exchange | kBoth | 0x20000000;
  EXPECT_EQ(KV_KEY_GenKeyPair(sim.container, &again), KVR_AUTHORITY_LIMIT);
  EXPECT_EQ(sim.file_bits() & 0x500u, 0u);  // no file of a signing pair
  again.attributes = kSm2Exchange | kPublic | 0x20000000;
  EXPECT_EQ(KV_KEY_ExportPublic(sim.container, &again), KVR_KEY_NOT_FOUND);
}

// Where the token holds the user's login (a verification with P2 1 keeps it) but the library
// keeps no PIN, an encrypted private part still says so: flag 2, with flag 4 on a device with
// feature 0x1.
class SimLoginState : public ::testing::TestWithParam<std::uint32_t> {};
INSTANTIATE_TEST_SUITE_P(Features, SimLoginState, ::testing::Values(0u, devinfo::kFeatureContainerAuth));

TEST_P(SimLoginState, AnEncryptedPrivatePartIsFlaggedWithoutACode) {
  sim::Personality personality;
  personality.features = GetParam();
  KeyToken sim(personality);
  sim.login(kPinUser | kPinSecondMode);
  lookup<ApplicationObject>(sim.application)->forget_pin();
  const Sm2Key key = openssl_sm2();
  const KV_ASYMKEY pair = sm2_record(kSm2Exchange | kBoth, key);
  sim.token.clear_trace();
  ASSERT_EQ(KV_KEY_ImportKeyPair(sim.container, &pair), KVR_SUCCESS);
  EXPECT_EQ(sim.file(0x2F06), key.d);
  const sim::Trace imported = sim.trace_of(kInsImport);
  ASSERT_EQ(imported.size(), 1u);
  EXPECT_EQ(imported[0].cla, GetParam() != 0 ? 0x48 : 0x40);
  EXPECT_EQ(imported[0].data_length, 112u);

  // Once the token's state is reset, the same import is refused and the pair stays.
  ASSERT_EQ(KV_APP_ClearSecureState(sim.application), KVR_SUCCESS);
  const KV_ASYMKEY other = sm2_record(kSm2Exchange | kBoth, openssl_sm2());
  EXPECT_EQ(KV_KEY_ImportKeyPair(sim.container, &other), KVR_AUTHORITY_LIMIT);
  EXPECT_EQ(sim.file(0x2F06), key.d);
}

}  // namespace
}  // namespace skf::devlib
