#include "crypto/pkcs1.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "hex.hpp"

namespace skf::test {
namespace {

constexpr std::uint32_t kModulus = 128;  // a 1024-bit key

ByteVector data_of(std::size_t length) {
  ByteVector data(length);
  for (std::size_t i = 0; i < length; ++i) data[i] = static_cast<std::uint8_t>(i * 7 + 1);
  return data;
}

using Pad = std::int32_t (*)(std::uint8_t*, std::uint32_t, const std::uint8_t*, std::int32_t);

TEST(Pkcs1, PaddingLayoutAtTheLongestData) {
  // 117 = k - 11 bytes leave exactly 8 padding bytes.
  const ByteVector data = data_of(117);
  for (const auto& [type, pad] : {std::pair<std::uint8_t, Pad>{1, skf_pkcs1_pad_type1}, {2, skf_pkcs1_pad_type2}}) {
    ByteVector block(kModulus);
    ASSERT_EQ(pad(block.data(), kModulus, data.data(), 117), 0);
    EXPECT_EQ(block[0], 0x00);
    EXPECT_EQ(block[1], type);
    for (std::size_t i = 2; i < 10; ++i) {
      EXPECT_TRUE(type == 1 ? block[i] == 0xFF : block[i] != 0x00) << "type " << int{type} << ", byte " << i;
    }
    EXPECT_EQ(block[10], 0x00);
    EXPECT_TRUE(std::equal(data.begin(), data.end(), block.begin() + 11));
  }
}

TEST(Pkcs1, Type1WithEmptyData) {
  ByteVector block(kModulus);
  ASSERT_EQ(skf_pkcs1_pad_type1(block.data(), kModulus, nullptr, 0), 0);
  ByteVector expected(kModulus, 0xFF);
  expected[0] = 0x00;
  expected[1] = 0x01;
  expected[kModulus - 1] = 0x00;
  EXPECT_EQ(block, expected);
}

TEST(Pkcs1, PaddingRefusesWhatDoesNotFitAndWritesNothing) {
  struct Case {
    std::uint32_t k;
    std::int32_t length;
  };
  // One byte too many; a negative length; a block too short for any padding.
  const Case cases[] = {{128, 118}, {256, 246}, {128, -1}, {10, 0}, {0, 0}};
  const ByteVector data = data_of(300);
  for (const Case& c : cases) {
    for (const Pad pad : {skf_pkcs1_pad_type1, skf_pkcs1_pad_type2}) {
      ByteVector block(256, 0xEE);
      EXPECT_EQ(pad(block.data(), c.k, data.data(), c.length), -1) << c.k << " " << c.length;
      EXPECT_EQ(block, ByteVector(256, 0xEE));
    }
  }
}

TEST(Pkcs1, Type2PaddingIsFreshAndNonzero) {
  // Short data leaves 125 padding bytes, so a zero that slipped through would show.
  const ByteVector data = data_of(0);
  ByteVector first(kModulus), second(kModulus);
  ASSERT_EQ(skf_pkcs1_pad_type2(first.data(), kModulus, data.data(), 0), 0);
  ASSERT_EQ(skf_pkcs1_pad_type2(second.data(), kModulus, data.data(), 0), 0);
  EXPECT_NE(first, second);
  for (const ByteVector* block : {&first, &second}) {
    EXPECT_EQ(std::count(block->begin() + 2, block->end() - 1, 0), 0);
    EXPECT_EQ(block->back(), 0x00);
  }
}

TEST(Pkcs1, UnpadAcceptsWellFormedBlocks) {
  // Any nonzero padding byte will do, 0x01 and 0xFF included.
  ByteVector block = hex("0002 01ff0203040506ff 00 c0ffee");
  ByteVector out(3);
  EXPECT_EQ(skf_pkcs1_unpad_type2(out.data(), 3, block.data(), static_cast<std::uint32_t>(block.size())), 3);
  EXPECT_EQ(out, hex("c0ffee"));

  // The separator as the last byte: empty data.
  block = hex("0002 0102030405060708 00");
  EXPECT_EQ(skf_pkcs1_unpad_type2(out.data(), 0, block.data(), 11), 0);

  // What our own padding produced comes back.
  const ByteVector data = data_of(117);
  ByteVector padded(kModulus), recovered(117);
  ASSERT_EQ(skf_pkcs1_pad_type2(padded.data(), kModulus, data.data(), 117), 0);
  EXPECT_EQ(skf_pkcs1_unpad_type2(recovered.data(), 117, padded.data(), kModulus), 117);
  EXPECT_EQ(recovered, data);

  // In place, as the private-key decryption removes the padding from its own output: the data
  // moves over its own first bytes.
  EXPECT_EQ(skf_pkcs1_unpad_type2(padded.data(), kModulus, padded.data(), kModulus), 117);
  EXPECT_TRUE(std::equal(data.begin(), data.end(), padded.begin()));
}

TEST(Pkcs1, UnpadRefusesMalformedBlocks) {
  struct Case {
    const char* what;
    const char* block;
    std::int32_t capacity;
  };
  const Case cases[] = {
      {"block type 1", "0001 ffffffffffffffff 00 c0ffee", 16},
      {"nonzero first byte", "0102 0102030405060708 00 c0ffee", 16},
      {"7 padding bytes", "0002 01020304050607 00 c0ffee", 16},
      {"no separator", "0002 0102030405060708 c0ffee", 16},
      {"data over the capacity", "0002 0102030405060708 00 c0ffee", 2},
      {"negative capacity", "0002 0102030405060708 00", -1},
      {"too short to read", "00", 16},
  };
  for (const Case& c : cases) {
    const ByteVector block = hex(c.block);
    ByteVector out(16, 0xEE);
    EXPECT_EQ(skf_pkcs1_unpad_type2(out.data(), c.capacity, block.data(), static_cast<std::uint32_t>(block.size())), -1)
        << c.what;
    EXPECT_EQ(out, ByteVector(16, 0xEE)) << c.what;
  }
}

}  // namespace
}  // namespace skf::test
