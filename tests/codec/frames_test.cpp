// Request frames, byte for byte, as each device type's encoder writes them. Expected frames are
// worked out by hand from the frame layouts.
#include <gtest/gtest.h>

#include <array>
#include <string_view>

#include "base/kvr.hpp"
#include "devlib/codec/codec.hpp"
#include "devlib/codec/encoder.hpp"
#include "scripted_driver.hpp"

namespace skf::codec {
namespace {

using testing::join;
using testing::Octets;
using testing::pattern;
using testing::ScriptedDriver;

Octets encode(const DeviceLink& link, const Request& request, u32* data_length = nullptr) {
  const auto encoder = Encoder::create(link);
  if (!encoder) return {0xEE};
  Frame frame;
  if (encoder->encode(request, frame) != KVR_SUCCESS) return {0xEF};
  if (data_length) *data_length = frame.data_length;
  return {frame.bytes.begin(), frame.bytes.end()};
}

const Octets k3{0x01, 0x02, 0x03};
const Octets k4{0x01, 0x02, 0x03, 0x04};
const Octets k2{0x05, 0x06};
const std::array kOne{Bytes(k3)};
const std::array kTwo{Bytes(k4), Bytes(k2)};
const Octets kFirst{0xAA, 0xBB, 0xCC, 0xDD};
const Octets kLast{0xEE, 0xFF, 0x11};
const std::array kWithEmpty{Bytes(kFirst), Bytes(), Bytes(kLast)};
const Octets kByte{0x7E};
const std::array kOneByte{Bytes(kByte)};
const Octets kFive{0xD1, 0xD2, 0xD3, 0xD4, 0xD5};
const std::array kFivePiece{Bytes(kFive)};

struct TaggedCase {
  std::string_view name;
  u32 device_type;
  bool swap;
  Request request;
  Octets frame;
};

const TaggedCase kTagged[] = {
    {"challenge, little-endian token",
     0x400,
     false,
     {.id = Command::Challenge, .p1 = 0x20, .le = 32},
     {0x53, 0x01, 0x20, 0x48, 0x20, 0x00, 0x00, 0x00, 0x00, 0x80, 0x20, 0x00, 0x00, 0x00, 0x00, 0x00}},
    // Tag, length and header word reversed; the data bytes are not.
    {"challenge, big-endian token",
     0x400,
     true,
     {.id = Command::Challenge, .p1 = 0x20, .data = kOne},
     {0x48, 0x20, 0x01, 0x53, 0x00, 0x00, 0x00, 0x03, 0x00, 0x80, 0x20, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x02,
      0x03}},
    {"no data, Le 0",
     0x400,
     false,
     {.id = Command::PinInfo},
     {0x53, 0x01, 0x20, 0x48, 0x00, 0x00, 0x00, 0x00, 0x00, 0xA5, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}},
    {"an empty piece in the middle",
     0x400,
     false,
     {.id = Command::WriteFile, .p1 = 1, .p2 = 2, .data = kWithEmpty},
     {0x53, 0x01, 0x20, 0x48, 0x07, 0x00, 0x00, 0x00, 0x00, 0x96, 0x01, 0x02,
      0x00, 0x00, 0x00, 0x00, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF, 0x11}},
    {"flags in the CLA",
     0x400,
     false,
     {.id = Command::PinInfo, .flags = 3},
     {0x53, 0x01, 0x20, 0x48, 0x00, 0x00, 0x00, 0x00, 0x60, 0xA5, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}},
    // Tag and length as the host holds them; each piece reversed as a whole.
    {"0x100, big-endian token", 0x100, true, {.id = Command::PinInfo, .data = kTwo}, {0x53, 0x01, 0x20, 0x48, 0x06,
                                                                                      0x00, 0x00, 0x00, 0x80, 0xA5,
                                                                                      0x00, 0x00, 0x00, 0x00, 0x00,
                                                                                      0x00, 0x04, 0x03, 0x02, 0x01,
                                                                                      0x06, 0x05}},
    {"0x102 header word",
     0x102,
     false,
     {.id = Command::Challenge, .p1 = 8},
     {0x53, 0x01, 0x20, 0x48, 0x00, 0x00, 0x00, 0x00, 0x00, 0x80, 0x08, 0x00, 0x55, 0x55, 0x55, 0x55}},
    {"0xA00 data length word",
     0xA00,
     true,
     {.id = Command::WriteFile, .data = kOne},
     {0x53, 0x01, 0x20, 0x48, 0x03, 0x00, 0x00, 0x00, 0x00, 0x96, 0x00, 0x00, 0x03, 0x00, 0x00, 0x00, 0x03, 0x02,
      0x01}},
    // A negative Le does not count: the length is the data's.
    {"0x700 negative Le",
     0x700,
     false,
     {.id = Command::PinInfo, .le = 0xFFFFFFFF, .data = kOneByte},
     {0x53, 0x01, 0xA5, 0x34, 0x01, 0x00, 0x00, 0x00, 0x00, 0x35, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x7E}},
    // The trailer word follows the data at offset 21.
    {"0x600 trailer", 0x600, false, {.id = Command::PinInfo, .data = kFivePiece}, {0x53, 0x02, 0x20, 0x48, 0x05,
                                                                                   0x00, 0x00, 0x00, 0x80, 0xA5,
                                                                                   0x00, 0x00, 0x00, 0x00, 0x00,
                                                                                   0x00, 0xD1, 0xD2, 0xD3, 0xD4,
                                                                                   0xD5, 0x55, 0x02, 0x20, 0x48}},
};

TEST(TaggedFrames, AreWrittenByteForByte) {
  ScriptedDriver driver;
  for (const TaggedCase& c : kTagged) {
    EXPECT_EQ(encode(driver.link(c.device_type, c.swap), c.request), c.frame) << c.name;
  }
}

TEST(TaggedFrames, TheTrailerCountsAsData) {
  ScriptedDriver driver;
  u32 data_length = 0;
  encode(driver.link(0x600), {.id = Command::PinInfo, .data = kFivePiece}, &data_length);
  EXPECT_EQ(data_length, 9u);
}

// Header word of the 0x800 frame: the 512-byte sectors that header and data fill.
TEST(TaggedFrames, SectorWordCountsWholeSectors) {
  ScriptedDriver driver;
  for (const auto& [size, sectors] : {std::pair<std::size_t, u8>{0, 1}, {496, 1}, {497, 2}, {1008, 2}, {1009, 3}}) {
    const Octets data(size, 0x5A);
    const std::array pieces{Bytes(data)};
    const Octets frame = encode(driver.link(0x800), {.id = Command::WriteFile, .data = pieces});
    ASSERT_EQ(frame.size(), 16 + size);
    EXPECT_EQ(Octets(frame.begin() + 12, frame.begin() + 16), (Octets{sectors, 0, 0, 0})) << size;
  }
}

// Each device type's encoder, chosen by the low 16 bits of the type, on a big-endian token: the
// family's header word, which fields follow the token's order, and whether pieces are reversed.
TEST(EncoderSelection, EachTypeWritesTheFrameOfItsFamily) {
  const Octets tagged400{0x48, 0x20, 0x01, 0x53, 0x00, 0x00, 0x00, 0x02, 0x00,
                         0xA5, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x02};
  const Octets tagged100{0x53, 0x01, 0x20, 0x48, 0x02, 0x00, 0x00, 0x00, 0x80,
                         0xA5, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x02, 0x01};
  const Octets tagged102{0x53, 0x01, 0x20, 0x48, 0x02, 0x00, 0x00, 0x00, 0x00,
                         0xA5, 0x00, 0x00, 0x55, 0x55, 0x55, 0x55, 0x02, 0x01};
  const Octets tagged800{0x53, 0x01, 0x20, 0x48, 0x02, 0x00, 0x00, 0x00, 0x00,
                         0xA5, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x02, 0x01};
  const Octets taggedA00{0x53, 0x01, 0x20, 0x48, 0x02, 0x00, 0x00, 0x00, 0x00,
                         0xA5, 0x00, 0x00, 0x02, 0x00, 0x00, 0x00, 0x02, 0x01};
  const Octets tagged700{0x53, 0x01, 0xA5, 0x34, 0x02, 0x00, 0x00, 0x00, 0x00,
                         0x35, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x02, 0x01};
  const Octets tagged600{0x53, 0x02, 0x20, 0x48, 0x02, 0x00, 0x00, 0x00, 0x80, 0xA5, 0x00,
                         0x00, 0x00, 0x00, 0x00, 0x00, 0x02, 0x01, 0x48, 0x20, 0x02, 0x55};
  const Octets iso{0x80, 0xBC, 0x00, 0x00, 0x02, 0x01, 0x02, 0x80, 0xCD, 0x00, 0x00, 0x00};
  const Octets type202 =
      join({Octets(16, 0), {0x80, 0xBC, 0x00, 0x00, 0x02, 0x00, 0x00, 0x00, 0x01, 0x02}, Octets(512 - 26, 0)});
  const Octets none{0xEE};
  const std::pair<u32, const Octets&> cases[] = {
      {0x400, tagged400}, {0x900, tagged400}, {0x12340400, tagged400}, {0x100, tagged100}, {0x101, tagged100},
      {0x300, tagged100}, {0x500, tagged100}, {0x102, tagged102},      {0x800, tagged800}, {0x801, tagged800},
      {0xA00, taggedA00}, {0x700, tagged700}, {0x600, tagged600},      {0x200, iso},       {0x201, iso},
      {0x203, iso},       {0x10200, iso},     {0x202, type202},        {0x401, none},      {0xB00, none},
      {0, none},
  };
  ScriptedDriver driver;
  const Octets data{0x01, 0x02};
  const std::array pieces{Bytes(data)};
  for (const auto& [type, frame] : cases) {
    EXPECT_EQ(encode(driver.link(type, true), {.id = Command::PinInfo, .data = pieces}), frame) << std::hex << type;
  }
}

// The 0x202 frame leaves bytes 0-15 to the exchanger, which sends from byte 10 at least 502 bytes.
TEST(Type202Frame, HeaderAtSixteenAndZeroPadding) {
  ScriptedDriver driver;
  const Octets frame = encode(driver.link(0x202), {.id = Command::WriteFile, .p1 = 1, .p2 = 2, .data = kOne});
  const Octets expected =
      join({Octets(16, 0), {0x00, 0xD6, 0x01, 0x02, 0x03, 0x00, 0x00, 0x00, 0x01, 0x02, 0x03}, Octets(512 - 27, 0)});
  EXPECT_EQ(frame, expected);
}

// ISO chains: one short APDU up to 251 data bytes; beyond, a bare first APDU and 80 CD APDUs of 251.
TEST(IsoChain, SplitsAt251Bytes) {
  ScriptedDriver driver;
  const Octets head{0x00, 0xD6, 0x00, 0x00};
  const Octets end{0x80, 0xCD, 0x00, 0x00, 0x00};
  const auto chained = [](u8 seq, u8 size) { return Octets{0x80, 0xCD, seq, 0x00, size}; };
  const Octets d = pattern(600);
  const auto part = [&](std::size_t from, std::size_t count) {
    return Octets(d.begin() + static_cast<std::ptrdiff_t>(from), d.begin() + static_cast<std::ptrdiff_t>(from + count));
  };
  struct Case {
    std::size_t size;
    Octets chain;
  };
  const Case cases[] = {
      {251, join({head, {0xFB}, part(0, 251), end})},
      {252, join({head, {0x00}, chained(0, 0xFB), part(0, 251), chained(1, 0x01), part(251, 1), end})},
      {600, join({head,
                  {0x00},
                  chained(0, 0xFB),
                  part(0, 251),
                  chained(1, 0xFB),
                  part(251, 251),
                  chained(2, 0x62),
                  part(502, 98),
                  end})},
  };
  for (const Case& c : cases) {
    // Two pieces, split off the chunk boundaries.
    const std::array pieces{Bytes(d).first(100), Bytes(d).subspan(100, c.size - 100)};
    u32 data_length = 0;
    EXPECT_EQ(encode(driver.link(0x200), {.id = Command::WriteFile, .data = pieces}, &data_length), c.chain) << c.size;
    EXPECT_EQ(data_length, c.size);
  }
}

// With Le and no data the first APDU's length byte is Le, and the bytes it covers are zero.
TEST(IsoChain, LeWithoutData) {
  ScriptedDriver driver;
  EXPECT_EQ(encode(driver.link(0x200), {.id = Command::Challenge, .le = 8}),
            join({{0x00, 0x80, 0x00, 0x00, 0x08}, Octets(8, 0), {0x80, 0xCD, 0x00, 0x00, 0x00}}));
}

// A command that does not fit its frame is refused, and an exchange after it sends nothing.
TEST(Capacity, DataBeyondTheFrameIsRefused) {
  struct Case {
    std::string_view name;
    u32 device_type;
    std::size_t fits;  // worked out from each type's capacity with 1024 bytes of command data
  };
  const Case cases[] = {
      {"tagged: 2048 - 16", 0x400, 2032},
      {"0x800: max(3096, 2048) - 16", 0x800, 3080},
      {"0x700: its capacity 3096, the header apart", 0x700, 3096},
      {"0x202: max(65536, 2048), sent from byte 10 as data + 16", 0x202, 65536 - 26},
      {"ISO: 5 + 8 x 5 + 1998 + 5 = 2048", 0x200, 1998},
  };
  for (const Case& c : cases) {
    ScriptedDriver driver;
    driver.reply({.bytes = testing::tagged(0x9000)});
    const auto codec = Codec::create(driver.link(c.device_type));
    ASSERT_TRUE(codec) << c.name;
    const Octets data(c.fits + 1, 0x33);
    const std::array fits{Bytes(data).first(c.fits / 2), Bytes(data).subspan(c.fits / 2, c.fits - c.fits / 2)};
    const std::array over{Bytes(data).first(c.fits / 2), Bytes(data).subspan(c.fits / 2)};
    EXPECT_EQ(codec->build({.id = Command::WriteFile, .data = fits}), KVR_SUCCESS) << c.name;
    EXPECT_EQ(codec->build({.id = Command::WriteFile, .data = over}), KVR_INVALID_LENGTH) << c.name;
    Bytes answer;
    EXPECT_EQ(codec->exchange(0, answer), KVR_INVALID_LENGTH) << c.name;
    EXPECT_TRUE(driver.sent.empty()) << c.name;
  }
}

// Sizes from the token are held to one transfer before a buffer is sized from them.
TEST(Capacity, TokenSizesAreBounded) {
  ScriptedDriver driver;
  const auto encoder = Encoder::create(driver.link(0x400, false, 0x10000, 0xFFFFFFFF));
  ASSERT_TRUE(encoder);
  EXPECT_EQ(encoder->capacity(), 0x10000u + 1024);
  EXPECT_EQ(Encoder::create(driver.link(0x400, false, 0x400, 0x800))->capacity(), 0x800u + 1024);
}

// Bit-serial CRC, written apart from the code under test: for each input bit, most significant
// first, shift the register and subtract the polynomial when the bit leaving it differs from the
// input bit.
u32 reference_crc(u32 crc, const Octets& message_bytes) {
  for (const u8 byte : message_bytes) {
    for (int bit = 7; bit >= 0; --bit) {
      const bool in = ((byte >> bit) & 1) != 0;
      const bool out = (crc & 0x80000000u) != 0;
      crc <<= 1;
      if (in != out) crc ^= 0x04C11DB7u;
    }
  }
  return crc;
}

// The same words fed as the code feeds them: zero-padded, each word from its last byte down.
Octets as_fed(Octets bytes) {
  bytes.resize((bytes.size() + 3) / 4 * 4, 0);
  for (std::size_t i = 0; i < bytes.size(); i += 4)
    std::reverse(bytes.begin() + static_cast<std::ptrdiff_t>(i), bytes.begin() + static_cast<std::ptrdiff_t>(i + 4));
  return bytes;
}

TEST(Crc32Words, KnownValues) {
  // The reference against the published check value of this CRC over "123456789".
  EXPECT_EQ(reference_crc(0xFFFFFFFF, {'1', '2', '3', '4', '5', '6', '7', '8', '9'}), 0x0376E6E7u);
  // The word 0x12345678 from the initial value 0xFFFFFFFF, a published value of word-wise CRC units.
  EXPECT_EQ(KV_CRC32_Words(0xFFFFFFFF, Octets{0x78, 0x56, 0x34, 0x12}), 0xDF8A8A2Bu);
  EXPECT_EQ(KV_CRC32_Words(0xFFFFFFFF, Octets{}), 0u);
  for (const Octets& input : {pattern(1), pattern(5), pattern(16, 0x80), pattern(37, 3)}) {
    EXPECT_EQ(KV_CRC32_Words(0xFFFFFFFF, input), reference_crc(0xFFFFFFFF, as_fed(input))) << input.size();
    EXPECT_EQ(KV_CRC32_Words(0, input), reference_crc(0, as_fed(input))) << input.size();
  }
}

}  // namespace
}  // namespace skf::codec
