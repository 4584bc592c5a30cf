#include "crypto/sm3.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <string>

#include "hex.hpp"

namespace skf::test {
namespace {

ByteVector digest_of(const std::uint8_t* data, std::int32_t length) {
  ByteVector digest(32);
  KV_SM3_Digest(data, length, digest.data());
  return digest;
}

ByteVector digest_of(const std::string& message) {
  return digest_of(reinterpret_cast<const std::uint8_t*>(message.data()), static_cast<std::int32_t>(message.size()));
}

TEST(Sm3, StandardExamples) {
  // GB/T 32905, appendix A: the 3-byte and the 64-byte message.
  EXPECT_EQ(digest_of("abc"), hex("66c7f0f4 62eeedd9 d1f2d46b dc10e4e2 4167c487 5cf2f7a2 297da02b 8f4ba8e0"));
  std::string sixty_four;
  for (int i = 0; i < 16; ++i) sixty_four += "abcd";
  EXPECT_EQ(digest_of(sixty_four), hex("debe9ff9 2275b8a1 38604889 c18e5a4d 6fdb70e5 387e5765 293dcba3 9c0c5732"));
}

TEST(Sm3, PaddingAroundTheBlockBoundaries) {
  // Messages of 'a' bytes; digests from OpenSSL's SM3. 55 still fits the length in one block, 56 to
  // 63 push it into a second, 64 and 65 compress one whole block from the input first.
  struct Case {
    std::size_t length;
    const char* digest;
  };
  const Case cases[] = {
      {55, "288337eef51eec62e7544d7270424c8dbe656254c99852870a73b2453a6a7fb1"},
      {56, "ba00ebedaab54065a5fd4f9f56326016203166bcee3eed44ea868d59d67aa3c8"},
      {63, "587308543551881ebd70d27ad358ff5dcdf24ac54822e2f7b7c3edce0985d21b"},
      {64, "616ec433c359e7c2b19f360e2b8f2a1b6e9ed76b8dc1a7d207b31a5341c611e9"},
      {65, "3d1d94afa238ec3e2bbc20ad504702b24c16f2889c94973f2f8da3526c44e4bc"},
      {119, "53282a90724e9eb79b18d06b5b8f7f02d046e18b29247dcdb064a136d5c4459a"},
      {120, "4c9f0fe9f36ffe0191af73560c4afb1b671be02ba2d0e0c161b1e03488c2a45c"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(digest_of(std::string(c.length, 'a')), hex(c.digest)) << "length " << c.length;
  }
}

TEST(Sm3, ZeroOrNegativeLengthDigestsTheEmptyMessageWithoutReading) {
  const ByteVector empty = hex("1ab21d8355cfa17f8e61194831e81a8f22bec8c728fefb747ed035eb5082aa2b");
  EXPECT_EQ(digest_of(nullptr, 0), empty);
  EXPECT_EQ(digest_of(nullptr, -1), empty);
  EXPECT_EQ(digest_of(nullptr, INT32_MIN), empty);
}

TEST(Sm3, CompressAndFinalBuildTheSameDigestFromAContext) {
  // The lower-level entries as a caller with its own context uses them: one block compressed, a
  // tail of 7 bytes buffered, the byte count covering both. The digest is OpenSSL's of 71 'a's.
  const std::string message(71, 'a');
  KV_SM3_CTX context{};
  context.count_low = 71;
  const std::array<std::uint32_t, 8> iv = {0x7380166F, 0x4914B2B9, 0x172442D7, 0xDA8A0600,
                                           0xA96F30BC, 0x163138AA, 0xE38DEE4D, 0xB0FB0E4E};
  std::memcpy(context.state, iv.data(), sizeof context.state);
  KV_SM3_Compress(&context, reinterpret_cast<const std::uint8_t*>(message.data()));
  std::memcpy(context.buffer, message.data() + 64, 7);
  ByteVector digest(32);
  KV_SM3_Final(&context, digest.data());
  EXPECT_EQ(digest, hex("9db4440dca254a18adecff9c29d87fefa6cf847af139f3d2357a2b4875ce390c"));
}

}  // namespace
}  // namespace skf::test
