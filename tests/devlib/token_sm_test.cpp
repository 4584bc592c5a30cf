// Secure messaging against a scripted peer, with OpenSSL computing what the token would: MACs,
// authentication codes, and the plaintext of the protected records the library sends.
#include <gtest/gtest.h>

#include <array>

#include "base/kvr.hpp"
#include "devlib/core/session.hpp"
#include "devlib/token/file_system.hpp"
#include "devlib/token/secure_messaging.hpp"
#include "token_support.hpp"

namespace skf::devlib {
namespace {

using testing::Algorithm;
using testing::cat;
using testing::DeviceSetup;
using testing::ecb;
using testing::Octets;
using testing::ScriptedDevice;
using testing::text;

// The algorithms of each cipher index: the MAC's, then the records'.
struct Suite {
  // Written into the device information as the cipher index, which alone tells the library which
  // pair of ciphers to use.
  std::uint32_t index;
  // Runs the MAC chain, which takes 8 message bytes a step even when this cipher has a 16-byte
  // block.
  Algorithm mac;
  Algorithm records;
};
// Rows 2 and 3 mix the ciphers, so code that took one cipher for both the MAC and the records
// would pass rows 1 and 4 and fail here.
constexpr Suite kSuites[] = {
    {1, Algorithm::Des, Algorithm::Des},
    {2, Algorithm::Des, Algorithm::Aes},
    {3, Algorithm::Aes, Algorithm::Des},
    {4, Algorithm::Sm4, Algorithm::Sm4},
};

const Octets kChallenge8{0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88};

// Bytes 0xC0 to 0xDF, all different, so a challenge that is cut short or reordered changes the
// authentication code.
Octets challenge32() {
  Octets out(32);
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<std::uint8_t>(0xC0 ^ i);
  return out;
}

// MD5 of the 12 serial bytes gives 16 key bytes. DES uses the first 8 of them, AES and SM4 all 16.
// The serial is read from the device information, so a test with another serial gets another key.
Octets derived(const ScriptedDevice& token) {
  return testing::md5(Bytes(token.device.info).subspan(devinfo::kSerial, 12));
}

class Suites : public ::testing::TestWithParam<Suite> {};
INSTANTIATE_TEST_SUITE_P(Token, Suites, ::testing::ValuesIn(kSuites),
                         [](const auto& test) { return "CipherIndex" + std::to_string(test.param.index); });

TEST_P(Suites, MacChainsEightByteStepsWithTheChallengeAsIv) {
  const Suite suite = GetParam();
  const Octets key = text("0123456789ABCDEF");
  // With the 4 header bytes, lengths 0 and 4 give one step, 5 gives 9 bytes padded to 16, 12 fills
  // 16 exactly, and 124 makes 128 bytes or 16 steps.
  for (const std::size_t data_length : {0u, 4u, 5u, 12u, 124u}) {
    ScriptedDevice token({.cipher_index = suite.index});
    const Session session(token.device);
    Octets data(data_length);
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 7 + 1);
    // Answers play in the order they are queued, so the challenge must be ready before the call.
    // The MAC is computed on the host, and this one answer is enough.
    token.answer(kChallenge8);
    std::array<std::uint8_t, kMacSize> mac{};
    ASSERT_EQ(KV_SM_Mac(session, key, data, 2, 2, 0, mac), KVR_SUCCESS);
    EXPECT_EQ(token.frame(0).ins, 0x80);
    EXPECT_EQ(token.frame(0).p1, 1);
    EXPECT_EQ(token.frame(0).length, 8u);

    // Header CLA 0x40 (flags 2), INS 0x98, P1 2, P2 1 (word 0), then the data and zeros; 12 data
    // bytes make a 16-byte message: two steps.
    Octets message = cat({{0x40, 0x98, 0x02, 0x01}, data});
    // Rounds up to whole 8-byte steps: 4 + 5 = 9 becomes 16, while 4 + 4 = 8 stays 8 and gains no
    // extra block of zeros.
    message.resize((message.size() + 7) / 8 * 8, 0);
    EXPECT_EQ(Octets(mac.begin(), mac.end()), testing::cbc_mac(suite.mac, key, kChallenge8, message)) << data_length;
  }
  // A single step is the encryption of the first block XOR the challenge.
  if (suite.mac == Algorithm::Des) {
    // Restricted to DES because its block is as long as a step. A 16-byte cipher would also
    // encrypt eight chain bytes that lie beyond the message.
    ScriptedDevice token({.cipher_index = suite.index});
    const Session session(token.device);
    token.answer(kChallenge8);
    std::array<std::uint8_t, kMacSize> mac{};
    ASSERT_EQ(KV_SM_Mac(session, key, Octets{1, 2, 3, 4}, 2, 1, 3, mac), KVR_SUCCESS);
    // Word 3 puts 0 in P2, where word 0 above put 1. Header and data fill exactly 8 bytes, so no
    // padding takes part.
    Octets block{0x40, 0x98, 0x01, 0x00, 1, 2, 3, 4};
    for (std::size_t i = 0; i < 8; ++i) block[i] ^= kChallenge8[i];
    EXPECT_EQ(Octets(mac.begin(), mac.end()), ecb(Algorithm::Des, key, block, true));
  }
}

TEST_P(Suites, KeyRecordsAreProtectedUnderTheDerivedKey) {
  const Suite suite = GetParam();
  // Byte order affects the length and the 16-bit field inside the record, so both orders are run
  // against every suite.
  for (const bool big : {false, true}) {
    ScriptedDevice token({.cipher_index = suite.index, .big_endian = big});
    const Session session(token.device);
    const Octets key = derived(token);
    // Two answers for one write: the challenge that starts the MAC chain, then an empty success
    // for the record itself. Frame 0 is therefore the challenge request and frame 1 the record.
    token.answer(kChallenge8);
    token.answer();
    // The value passed in does not reach the token: the record checked below holds the first 8
    // bytes of the derived key in its place.
    ASSERT_EQ(KV_SM_WriteKeyRecord(session, kRecordAppDerived, 4, text("ignored"), 0, 6, 0x0F), KVR_SUCCESS);
    ASSERT_EQ(token.frames(), 2u);
    const auto frame = token.frame(1);
    EXPECT_EQ(frame.cla, 0x40);
    EXPECT_EQ(frame.ins, 0x98);
    EXPECT_EQ(frame.p1, 2);
    EXPECT_EQ(frame.p2, 1);  // P2 word 0
    // 4-byte length 20 and the 20-byte record: 24 bytes, 32 with a 16-byte block; then 4 MAC bytes.
    const std::size_t sealed = testing::block_of(suite.records) == 8 ? 24 : 32;
    ASSERT_EQ(frame.data.size(), sealed + 4);
    const Octets cipher_text(frame.data.begin(), frame.data.begin() + static_cast<std::ptrdiff_t>(sealed));
    // The record is 12 leading bytes and 8 key bytes, hence 20. The ninth leading byte, 0x08, is
    // the length of the value, and only the two wire fields follow the device's byte order.
    Octets expected = cat({token.wire32(20),
                           {0x00, 0x01, 0x14, 0x00, 0x0F, 0x0F, 0x00, 0x06, 0x08, 0xFF},
                           token.wire16(6),
                           Octets(key.begin(), key.begin() + 8)});
    // Adds nothing for DES, where 4 + 20 is already whole blocks, and eight zeros for a 16-byte
    // block.
    expected.resize(sealed, 0);
    EXPECT_EQ(ecb(suite.records, key, cipher_text, false), expected);
    // The MAC covers the header and the cipher text, not the plain record, so encryption has to
    // come first. The frame carries the first 4 of its 8 bytes.
    const Octets mac = testing::cbc_mac(suite.mac, key, kChallenge8, cat({{0x40, 0x98, 0x02, 0x01}, cipher_text}));
    EXPECT_EQ(Octets(frame.data.end() - 4, frame.data.end()), Octets(mac.begin(), mac.begin() + 4));
  }
}

TEST(TokenKeyRecords, RecordKindsChooseTheirKeyAndParameters) {
  // Record kind 0 is protected by sixteen zero bytes and names itself 0 (P2 1).
  ScriptedDevice token({.cipher_index = 1});
  const Session session(token.device);
  const Octets zeros(16, 0);
  token.answer(kChallenge8);
  token.answer();
  // The 9 passed here shows up nowhere in the record: its third byte is 0, where the application's
  // derived record had 0x14.
  ASSERT_EQ(KV_SM_WriteKeyRecord(session, kRecordDerived, 9, {}, 0, 6, 0x0F), KVR_SUCCESS);
  auto frame = token.frame(1);
  EXPECT_EQ(frame.p2, 1);
  // The zero key only protects this record; its content is still the derived key.
  const Octets key = derived(token);
  EXPECT_EQ(ecb(Algorithm::Des, zeros, Octets(frame.data.begin(), frame.data.begin() + 24), false),
            cat({{20, 0, 0, 0, 0x00, 0x01, 0x00, 0x00, 0x0F, 0x0F, 0x00, 0x06, 0x08, 0xFF, 0x06, 0x00},
                 Octets(key.begin(), key.begin() + 8)}));

  // Other kinds carry the caller's key and their kind in byte 3 and P2 (P2 byte 0).
  const Octets pin_digest = testing::sm3(text("12345678"));
  token.answer(kChallenge8);
  token.answer();
  ASSERT_EQ(KV_SM_WriteKeyRecord(session, kRecordAdminPin, 2, pin_digest, 4, 10, 0x45), KVR_SUCCESS);
  // Both writes went to the same token at two frames apiece, so the second record is frame 3.
  frame = token.frame(3);
  EXPECT_EQ(frame.p2, 0);
  ASSERT_EQ(frame.data.size(), 48u + 4u);  // 4 + 12 + 32 = 48
  EXPECT_EQ(ecb(Algorithm::Des, key, Octets(frame.data.begin(), frame.data.begin() + 48), false),
            cat({{44, 0, 0, 0, 0x00, 0x01, 0x12, 0x04, 0x0F, 0x45, 0x04, 0x0A, 0x20, 0xFF, 0x0A, 0x00}, pin_digest}));

  // With the 12 leading bytes this value would make a 65-byte record. It is refused before a
  // challenge is requested, so the count stays at the four frames of the two writes above.
  EXPECT_EQ(KV_SM_WriteKeyRecord(session, kRecordUserPin, 1, Octets(53, 1), 2, 6, 0x25), KVR_INVALID_LENGTH);
  EXPECT_EQ(token.frames(), 4u);
}

TEST_P(Suites, InstalledValuesAreProtectedUnderTheDerivedKey) {
  const Suite suite = GetParam();
  ScriptedDevice token({.cipher_index = suite.index});
  const Session session(token.device);
  const Octets key = derived(token);
  token.answer(kChallenge8);
  token.answer();
  const Octets value = text("654321");
  ASSERT_EQ(KV_SM_InstallPin(session, 1, value), KVR_SUCCESS);
  const auto frame = token.frame(1);
  EXPECT_EQ(frame.p1, 1);
  EXPECT_EQ(frame.p2, 0);
  // Record length 10, a 16-byte protected block, 4 MAC bytes: 20 data bytes for every cipher.
  ASSERT_EQ(frame.data.size(), 20u);
  const Octets cipher_text(frame.data.begin(), frame.data.begin() + 16);
  // The record is 4 leading bytes, the third being the value's length 6, and the value: 10 bytes.
  // With the length word that is 14, which rounds to 16 for 8-byte and 16-byte blocks alike.
  EXPECT_EQ(ecb(suite.records, key, cipher_text, false), cat({{10, 0, 0, 0, 1, 1, 6, 0}, value, {0, 0}}));
  const Octets mac = testing::cbc_mac(suite.mac, key, kChallenge8, cat({{0x40, 0x98, 0x01, 0x00}, cipher_text}));
  EXPECT_EQ(Octets(frame.data.end() - 4, frame.data.end()), Octets(mac.begin(), mac.begin() + 4));

  EXPECT_EQ(KV_SM_InstallPin(session, 0, value), KVR_INVALID_PARAM);
  // 4 + 61 makes 65 bytes, the same record size that was refused for key records.
  EXPECT_EQ(KV_SM_InstallPin(session, 2, Octets(61, 1)), KVR_INVALID_LENGTH);
  EXPECT_EQ(token.frames(), 2u);
}

TEST_P(Suites, AuthCodeDigestsTheKeptPinWithAFreshChallenge) {
  const Suite suite = GetParam();
  ScriptedDevice token({.cipher_index = suite.index});
  const Session session(token.device);
  Octets pin = text("12345678");
  // The PIN is zero-filled to one 16-byte block before it is encrypted under the memory key, so
  // its true length must travel beside the kept value.
  pin.resize(16, 0);
  const Octets mem_key(token.device.mem_key.data(), token.device.mem_key.data() + 16);
  const Octets kept = ecb(suite.records, mem_key, pin, true);

  // The device cipher keeps the value: KV_SM_Encrypt is the reference's ECB.
  std::array<std::uint8_t, 16> encrypted{};
  ASSERT_EQ(KV_SM_Encrypt(token.device, Bytes(mem_key), pin, encrypted), KVR_SUCCESS);
  EXPECT_EQ(Octets(encrypted.begin(), encrypted.end()), kept);

  token.answer(challenge32());
  std::array<std::uint8_t, kAuthCodeSize> code{};
  // The 8 cuts the zero fill off again after decryption. Digesting all 16 bytes would give another
  // inner digest and so another code.
  ASSERT_EQ(KV_SM_AuthCode(session, kept, 8, code), KVR_SUCCESS);
  EXPECT_EQ(token.frame(0).p1, 0);
  EXPECT_EQ(token.frame(0).length, 32u);
  // Digest of the PIN first, then digest of that result followed by the challenge.
  const Octets expected = testing::sm3(cat({testing::sm3(text("12345678")), challenge32()}));
  EXPECT_EQ(Octets(code.begin(), code.end()), expected);

  // A create with the kept PIN appends the code; the auth mode chooses the CLA.
  for (const auto& [mode, cla] : {std::pair{0u, 0x20}, {1u, 0x04}, {2u, 0x10}}) {
    // The script hands out the same challenge in each round, which is why one expected code serves
    // all three modes and the delete below.
    token.answer(challenge32());
    token.answer();
    ASSERT_EQ(KV_FS_CreateObject(session, {.kind = 2,
                                           .file_id = 0x2000,
                                           .authorisation = {.kept_value = kept, .kept_length = 8, .auth_mode = mode}}),
              KVR_SUCCESS);
    const auto frame = token.frame(token.frames() - 1);
    EXPECT_EQ(frame.cla, cla);
    EXPECT_EQ(Octets(frame.data.end() - 32, frame.data.end()), expected);
  }
  token.answer(challenge32());
  token.answer();
  ASSERT_EQ(KV_FS_DeleteFile(session, kDeleteDirectoryByName, text("df8192"), {.kept_value = kept, .kept_length = 8}),
            KVR_SUCCESS);
  // The code comes straight after the name, with no padding or length between them.
  EXPECT_EQ(token.frame(token.frames() - 1).data, cat({text("df8192"), expected}));
}

TEST(TokenAuthCode, RefusesMissingOrOverlongValues) {
  ScriptedDevice token;
  const Session session(token.device);
  std::array<std::uint8_t, kAuthCodeSize> code{};
  const Octets kept(16, 1);
  EXPECT_EQ(KV_SM_AuthCode(session, {}, 8, code), KVR_INVALID_PARAM);
  // The true length must lie within the kept value: 0 and 17 are refused for 16 bytes. Below, 15
  // kept bytes fail although 8 would fit, as they are no whole block.
  EXPECT_EQ(KV_SM_AuthCode(session, kept, 0, code), KVR_INVALID_PARAM);
  EXPECT_EQ(KV_SM_AuthCode(session, kept, 17, code), KVR_INVALID_PARAM);
  EXPECT_EQ(KV_SM_AuthCode(session, Octets(15, 1), 8, code), KVR_INVALID_PARAM);
  EXPECT_EQ(token.frames(), 0u);

  // A failing challenge is returned, and nothing else is sent.
  token.fail(0x6A86);
  // The arguments are valid here; the result is the token's status 0x6A86 translated.
  EXPECT_EQ(KV_FS_CreateObject(session,
                               {.kind = 2, .file_id = 0x2000, .authorisation = {.kept_value = kept, .kept_length = 8}}),
            KVR_INVALID_PARAM);
  token.answer(Octets(31, 0));
  EXPECT_EQ(KV_SM_AuthCode(session, kept, 8, code), KVR_INTERNAL_ERROR);  // a short challenge
  token.answer(Octets(7, 0));
  std::array<std::uint8_t, kMacSize> mac{};
  EXPECT_EQ(KV_SM_Mac(session, kept, {}, 2, 1, 1, mac), KVR_INTERNAL_ERROR);
  // One challenge request from each of the three calls, and no create frame.
  EXPECT_EQ(token.frames(), 3u);
}

TEST(TokenCipherIndex, AnIndexWithoutCipherFailsBeforeAnyChallenge) {
  // 0x80000001 has 1 in its low byte, so an index cut to fewer bits would wrongly find a cipher.
  for (const std::uint32_t index : {0u, 5u, 0x80000001u}) {
    ScriptedDevice token({.cipher_index = index});
    const Session session(token.device);
    std::array<std::uint8_t, kMacSize> mac{};
    std::array<std::uint8_t, kAuthCodeSize> code{};
    std::array<std::uint8_t, 16> out{};
    const Octets key(16, 7);
    EXPECT_EQ(KV_SM_Mac(session, key, Octets(12, 1), 2, 2, 0, mac), KVR_INTERNAL_ERROR);
    EXPECT_EQ(KV_SM_AuthCode(session, key, 8, code), KVR_INTERNAL_ERROR);
    EXPECT_EQ(KV_SM_WriteKeyRecord(session, kRecordAppDerived, 4, {}, 0, 6, 0x0F), KVR_INTERNAL_ERROR);
    EXPECT_EQ(KV_SM_InstallPin(session, 1, Octets(6, 1)), KVR_INTERNAL_ERROR);
    EXPECT_EQ(KV_SM_Encrypt(token.device, key, key, out), KVR_INTERNAL_ERROR);
    EXPECT_EQ(token.frames(), 0u) << index;
  }
  // The digest indexes 0-6 are SM3; another has no digest.
  for (const std::uint32_t index : {0u, 6u, 7u}) {
    // The cipher index keeps its default of 4, so the failure for index 7 comes from the digest
    // alone.
    ScriptedDevice token({.digest_index = index});
    std::array<std::uint8_t, 32> digest{};
    const std::uint32_t result = KV_SM_Digest(token.device, text("abc"), digest);
    if (index == 7) {
      EXPECT_EQ(result, KVR_INTERNAL_ERROR);
      const Session session(token.device);
      std::array<std::uint8_t, kAuthCodeSize> code{};
      EXPECT_EQ(KV_SM_AuthCode(session, Octets(16, 1), 8, code), KVR_INTERNAL_ERROR);
      EXPECT_EQ(token.frames(), 0u);
    } else {
      EXPECT_EQ(result, KVR_SUCCESS);
      EXPECT_EQ(Octets(digest.begin(), digest.end()), testing::sm3(text("abc")));
    }
  }
}

TEST(TokenEncrypt, OnlyWholeBlocksAreEncrypted) {
  ScriptedDevice sm4({.cipher_index = 4});
  ScriptedDevice des({.cipher_index = 1});
  const Octets key(16, 3);
  std::array<std::uint8_t, 16> out{};
  EXPECT_EQ(KV_SM_Encrypt(sm4.device, key, Octets(8, 1), out), KVR_INVALID_LENGTH);
  // The same 8 bytes that SM4 refuses are one whole DES block. The output may be larger than the
  // data.
  EXPECT_EQ(KV_SM_Encrypt(des.device, key, Octets(8, 1), out), KVR_SUCCESS);
  EXPECT_EQ(Octets(out.begin(), out.begin() + 8), ecb(Algorithm::Des, key, Octets(8, 1), true));
  EXPECT_EQ(KV_SM_Encrypt(sm4.device, Octets(15, 3), Octets(16, 1), out), KVR_INVALID_PARAM);  // short key
  EXPECT_EQ(KV_SM_Encrypt(sm4.device, key, Octets(32, 1), out), KVR_INVALID_PARAM);            // short output
}

}  // namespace
}  // namespace skf::devlib
