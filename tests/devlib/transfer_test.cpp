// Key-transfer encryption, judged by OpenSSL: what the token would decrypt with the challenge it
// sent must be the data's length in the token's order, the data, and zero padding.
#include <gtest/gtest.h>

#include <string>

#include "devlib/keys/transfer.hpp"
#include "devlib/token/file_system.hpp"
#include "token_support.hpp"

namespace skf::devlib {
namespace {

using testing::Algorithm;
using testing::DeviceSetup;
using testing::Octets;
using testing::ScriptedDevice;

struct TransferCase {
  std::uint32_t index;
  Algorithm algorithm;
  // The unit the data is padded to, which need not be the cipher's own block: indexes 2, 5 and 6
  // run DES but pad to 16 bytes.
  std::size_t block;
};

constexpr TransferCase kCases[] = {
    {1, Algorithm::Des, 8},  {2, Algorithm::Des, 16}, {3, Algorithm::Aes, 16},
    {4, Algorithm::Sm4, 16}, {5, Algorithm::Des, 16}, {6, Algorithm::Des, 16},
};

TEST(KeyTransfer, EncryptsUnderTheChallengeWithTheIndexCipher) {
  const Octets data = codec::testing::pattern(100, 0x40);  // an SM2 pair's payload
  const Octets challenge = codec::testing::pattern(32, 0xC0);
  for (const TransferCase& c : kCases) {
    for (const bool big : {false, true}) {
      SCOPED_TRACE(std::to_string(c.index) + (big ? " big-endian" : " little-endian"));
      ScriptedDevice token(DeviceSetup{.transfer_index = c.index, .big_endian = big});
      token.answer(challenge);
      // The 0xEE fill makes a write past the wrapped length visible. 128 bytes leave room behind
      // the longest result, 112.
      Octets output(128, 0xEE);
      std::uint32_t length = 0;
      {
        const Session session(token.device);
        ASSERT_EQ(KV_KEY_WrapForTransfer(session, data, output, &length), KVR_SUCCESS) << c.index;
      }
      // 4 length bytes and 100 data bytes make 104, which stays 104 for a unit of 8 and becomes
      // 112 for 16.
      const std::size_t padded = (4 + data.size() + c.block - 1) / c.block * c.block;
      ASSERT_EQ(length, padded) << c.index;
      // The size announced for a buffer must equal what wrapping really produces.
      EXPECT_EQ(transfer_size(token.device, 100), padded);

      // The challenge: command 1 with P1 1, 32 bytes asked for.
      ASSERT_EQ(token.frames(), 1u);
      EXPECT_EQ(token.frame(0).ins, 0x80);
      EXPECT_EQ(token.frame(0).p1, 1);
      EXPECT_EQ(token.frame(0).length, 32u);

      const std::size_t key_size = c.algorithm == Algorithm::Des ? 8 : 16;
      const Bytes key = Bytes(challenge).first(key_size);
      // The 32 challenge bytes split in the middle: the key starts at byte 0 and the IV at byte
      // 16. DES takes 8 bytes from either half and leaves the rest unused.
      const Bytes iv = Bytes(challenge).subspan(16, key_size);
      const Octets plain = testing::cbc(c.algorithm, key, iv, Bytes(output).first(length), false);
      // The length word counts the data alone, without itself or the padding, and follows the
      // device's byte order.
      Octets expected = testing::cat({token.wire32(100), data});
      expected.resize(padded, 0);
      EXPECT_EQ(plain, expected);
      EXPECT_EQ(output[length], 0xEE);  // nothing beyond the wrapped length
    }
  }
}

TEST(KeyTransfer, RefusesWhatItCannotWrap) {
  // Index 7 is one past the last entry of the table above.
  ScriptedDevice unknown(DeviceSetup{.transfer_index = 7});
  Octets output(64);
  const Octets data(10, 1);
  {
    const Session session(unknown.device);
    EXPECT_EQ(KV_KEY_WrapForTransfer(session, data, output, nullptr), KVR_INTERNAL_ERROR);
  }
  EXPECT_EQ(unknown.frames(), 0u);  // no challenge is spent on it

  ScriptedDevice token;
  const Session session(token.device);
  Octets large(kMaxTransferData + 1);
  Octets room(4096);
  EXPECT_EQ(KV_KEY_WrapForTransfer(session, large, room, nullptr), KVR_INVALID_PARAM);
  Octets short_output(15);  // 10 + 4 bytes pad to 16
  EXPECT_EQ(KV_KEY_WrapForTransfer(session, data, short_output, nullptr), KVR_INVALID_PARAM);
  // Neither the oversized data nor the short output cost a challenge: both are checked before
  // anything is sent.
  EXPECT_EQ(token.frames(), 0u);

  // A failed challenge is the result, and nothing is written.
  token.fail(0x6A82);
  // Exactly the 16 bytes that 4 + 10 pad to, so the size check passes and the result is the
  // token's status 0x6A82 translated.
  Octets output2(16, 0xEE);
  EXPECT_EQ(KV_KEY_WrapForTransfer(session, data, output2, nullptr), KVR_OBJECT_NOT_FOUND);
  EXPECT_EQ(output2, Octets(16, 0xEE));
}

// Unlike the transfer wrapping, this call puts no length word before the data, so the plain text
// is only the data and its zeros.
TEST(KeyTransfer, PadEncryptPadsToTheIndexBlock) {
  const Octets key = codec::testing::pattern(16, 1);
  const Octets iv = codec::testing::pattern(16, 0x81);
  const Octets data = codec::testing::pattern(21, 0x30);
  for (const TransferCase& c : kCases) {
    Octets output(32, 0xEE);
    // Key and IV are passed as 16 bytes for every index; DES uses the first 8 of each.
    ASSERT_EQ(KV_SOFT_PadEncrypt(c.index, data, output, key, iv), KVR_SUCCESS) << c.index;
    // 21 bytes become 24 with a unit of 8 and 32 with 16, so the 32-byte output fits both.
    const std::size_t padded = (data.size() + c.block - 1) / c.block * c.block;
    const std::size_t key_size = c.algorithm == Algorithm::Des ? 8 : 16;
    Octets expected = data;
    expected.resize(padded, 0);
    EXPECT_EQ(testing::cbc(c.algorithm, Bytes(key).first(key_size), Bytes(iv).first(key_size),
                           Bytes(output).first(padded), false),
              expected)
        << c.index;
  }
  Octets output(32);
  EXPECT_EQ(KV_SOFT_PadEncrypt(0, data, output, key, iv), KVR_INTERNAL_ERROR);
  EXPECT_EQ(KV_SOFT_PadEncrypt(4, Octets(4097), output, key, iv), KVR_INVALID_PARAM);
  Octets short_output(16);  // 21 bytes need 32
  EXPECT_EQ(KV_SOFT_PadEncrypt(4, data, short_output, key, iv), KVR_INVALID_PARAM);
  // 8 bytes would be enough for DES, but index 4 is SM4 and needs a 16-byte key.
  EXPECT_EQ(KV_SOFT_PadEncrypt(4, data, output, Bytes(key).first(8), iv), KVR_INVALID_PARAM);
}

}  // namespace
}  // namespace skf::devlib
