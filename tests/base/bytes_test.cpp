#include "base/bytes.hpp"

#include <gtest/gtest.h>

#include <array>

namespace skf {
namespace {

TEST(Reader, ReadsBothByteOrdersAndStopsAtTheEnd) {
  const std::array<u8, 7> data{0x12, 0x34, 0x56, 0x78, 0xAA, 0xBB, 0xCC};
  Reader big(data, Endian::Big);
  u32 word = 0;
  ASSERT_TRUE(big.read(word));
  EXPECT_EQ(word, 0x12345678u);
  u16 half = 0;
  ASSERT_TRUE(big.read(half, Endian::Little));
  EXPECT_EQ(half, 0xBBAAu);
  // Two bytes are wanted, one remains: the read fails and the cursor stays.
  EXPECT_FALSE(big.read(half));
  EXPECT_EQ(big.remaining(), 1u);
  u8 last = 0;
  ASSERT_TRUE(big.read(last));
  EXPECT_EQ(last, 0xCC);
  EXPECT_TRUE(big.empty());

  Reader little(data);
  ASSERT_TRUE(little.read(word));
  EXPECT_EQ(word, 0x78563412u);
}

TEST(Reader, TakeAndSkipRefuseCountsPastTheEnd) {
  const std::array<u8, 4> data{1, 2, 3, 4};
  Reader reader(data);
  Bytes piece;
  EXPECT_FALSE(reader.take(5, piece));
  EXPECT_FALSE(reader.skip(static_cast<std::size_t>(-1)));
  ASSERT_TRUE(reader.skip(1));
  ASSERT_TRUE(reader.take(2, piece));
  EXPECT_EQ(piece[0], 2);
  EXPECT_EQ(piece[1], 3);
  std::array<u8, 2> out{};
  EXPECT_FALSE(reader.copy(out));
  EXPECT_EQ(reader.remaining(), 1u);
}

TEST(Writer, FailsOnceAndWritesNothingMore) {
  std::array<u8, 6> out{};
  out.fill(0xEE);
  Writer writer(out, Endian::Big);
  writer.put(u32{0x01020304});
  EXPECT_TRUE(writer.ok());
  writer.put(u32{0x05060708});  // does not fit
  writer.put(u8{0x09});         // would fit, but the writer has failed
  EXPECT_FALSE(writer.ok());
  EXPECT_EQ(writer.size(), 4u);
  EXPECT_EQ(out, (std::array<u8, 6>{1, 2, 3, 4, 0xEE, 0xEE}));
}

TEST(Writer, PutsBytesFillsAndLittleEndianWords) {
  std::array<u8, 8> out{};
  Writer writer(out);
  const std::array<u8, 2> data{0xA1, 0xA2};
  writer.put(u16{0x1234}).put(data).fill(0x5A, 2).put(u16{0xBEEF}, Endian::Big);
  ASSERT_TRUE(writer.ok());
  EXPECT_EQ(out, (std::array<u8, 8>{0x34, 0x12, 0xA1, 0xA2, 0x5A, 0x5A, 0xBE, 0xEF}));
}

}  // namespace
}  // namespace skf
