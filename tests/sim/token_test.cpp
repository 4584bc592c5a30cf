// The token's framing and device commands, with frames and answers written out by hand.
#include <gtest/gtest.h>

#include "host.hpp"

namespace sim::testing {
namespace {

TEST(SimToken, DeviceInformationOfALittleEndianToken) {
  Machine machine;
  Personality p;
  p.max_command_data = 0x800;
  p.features = 0x401;
  machine.add_token('E', p);
  Host host(machine, 'E');
  // Command id 0: tag, Le 304, CLA 00 INS 82 P1 00 P2 00, header word 0.
  const Bytes answer = host.exchange({0x53, 0x01, 0x20, 0x48, 0x30, 0x01, 0, 0, 0x00, 0x82, 0, 0, 0, 0, 0, 0}, 304);
  ASSERT_EQ(answer.size(), 320U);
  EXPECT_EQ(Bytes(answer.begin(), answer.begin() + 16),
            (Bytes{0x52, 0x01, 0x20, 0x48, 0x30, 0x01, 0, 0, 0x00, 0x90, 0, 0, 0, 0, 0, 0}));
  const Bytes record = data_of(answer);
  EXPECT_EQ(Bytes(record.begin(), record.begin() + 8), (Bytes{0x78, 0x56, 0x34, 0x12, 1, 0, 0, 0}));
  EXPECT_EQ(Bytes(record.begin() + 84, record.begin() + 88), (Bytes{0x00, 0x08, 0, 0}));
  EXPECT_EQ(Bytes(record.begin() + 128, record.begin() + 132), (Bytes{0x01, 0x04, 0, 0}));
  EXPECT_EQ(Bytes(record.begin() + 228, record.begin() + 244),
            (Bytes{12, 0, 0, 0, 'S', 'I', 'M', '0', '0', '0', '0', '0', '0', '0', '0', '1'}));
  // Version 1: no extended information.
  EXPECT_EQ(status_of(host.exchange(frame(0, 0x82, 1, 0, 512), 512)), 0x6A86U);
}

TEST(SimToken, BigEndianTokenWritesTheMarkAndEveryWordReversed) {
  Machine machine;
  Personality p;
  p.order = ByteOrder::Big;
  p.version = 2;
  p.key_transfer_cipher = 4;
  p.sm_cipher_index = 1;
  p.max_command_data = 0x800;
  p.features = 0x100;
  p.alternative_transfer_limit = 0x4000;
  p.extended = {Tlv{0x01020304, {0xAA, 0xBB}}};
  machine.add_token('E', p);
  Host host(machine, 'E');

  // A little-endian frame is not one of this token's frames.
  Bytes refused = host.exchange(frame(0, 0x82, 0, 0, 304), 304);
  EXPECT_EQ(Bytes(refused.begin(), refused.begin() + 12),
            (Bytes{0x48, 0x20, 0x01, 0x52, 0, 0, 0, 0, 0x00, 0x00, 0x6F, 0x00}));

  const Bytes answer = host.exchange({0x48, 0x20, 0x01, 0x53, 0, 0, 0x01, 0x30, 0x00, 0x82, 0, 0, 0, 0, 0, 0}, 304);
  EXPECT_EQ(Bytes(answer.begin(), answer.begin() + 16),
            (Bytes{0x48, 0x20, 0x01, 0x52, 0, 0, 0x01, 0x30, 0, 0, 0x90, 0x00, 0, 0, 0, 0}));
  const Bytes r = data_of(answer);
  const auto at = [&](std::size_t offset) {
    return Bytes(r.begin() + static_cast<std::ptrdiff_t>(offset), r.begin() + static_cast<std::ptrdiff_t>(offset + 4));
  };
  EXPECT_EQ(at(0), (Bytes{0x12, 0x34, 0x56, 0x78}));
  EXPECT_EQ(at(4), (Bytes{0, 0, 0, 2}));
  EXPECT_EQ(at(56), (Bytes{0, 0, 0, 4}));  // device authentication by SM4
  EXPECT_EQ(at(64), (Bytes{0, 0, 0, 4}));
  EXPECT_EQ(at(72), (Bytes{0, 0, 0, 1}));
  EXPECT_EQ(at(84), (Bytes{0, 0, 0x08, 0}));
  EXPECT_EQ(at(128), (Bytes{0, 0, 0x01, 0}));
  EXPECT_EQ(at(228), (Bytes{0, 0, 0, 12}));
  EXPECT_EQ(at(300), (Bytes{0, 0, 0x40, 0}));

  const Bytes extended = host.exchange({0x48, 0x20, 0x01, 0x53, 0, 0, 0x02, 0x00, 0x00, 0x82, 1, 0, 0, 0, 0, 0}, 512);
  EXPECT_EQ(Bytes(extended.begin() + 4, extended.begin() + 12), (Bytes{0, 0, 0, 10, 0, 0, 0x90, 0}));
  EXPECT_EQ(Bytes(extended.begin() + 16, extended.begin() + 26),
            (Bytes{0x01, 0x02, 0x03, 0x04, 0, 0, 0, 2, 0xAA, 0xBB}));
}

TEST(SimToken, RefusesWhatItDoesNotUnderstand) {
  struct Case {
    const char* what;
    Bytes frame;
    std::uint32_t status;
  };
  Bytes bad_tag = frame(0, 0x82, 0, 0, 304);
  bad_tag[0] = 0x54;
  Bytes header_word = frame(0, 0x82, 0, 0, 304);
  header_word[12] = 1;
  const Case cases[] = {
      {"request tag", bad_tag, 0x6F00},
      {"header word", header_word, 0x6F00},
      {"unknown INS", frame(0, 0x77, 0, 0, 0), 0x6D00},
      {"class bits", frame(0x80, 0x82, 0, 0, 304), 0x6E00},
      {"MAC class on a select", frame(0x40, 0x91, 0, 0, 2, {0x00, 0x3F}), 0x6E00},
      {"information P1", frame(0, 0x82, 2, 0, 304), 0x6A86},
      {"information Le", frame(0, 0x82, 0, 0, 100), 0x6700},
      {"challenge P2", frame(0, 0x80, 0, 1, 8), 0x6A86},
      {"challenge Le 0", frame(0, 0x80, 0, 0, 0), 0x6700},
      {"challenge Le 513", frame(0, 0x80, 0, 0, 513), 0x6700},
      {"erase without guards", frame(0, 0x93, 0, 0, 0), 0x6A86},
      {"data past the block", frame(0, 0x94, 0, 0, 600, text("label")), 0x6700},
      {"data past the maximum", frame(0, 0x94, 0, 0, 2049, Bytes(2049, 'a')), 0x6700},
      {"more data than declared", frame(0, 0x94, 0, 0, 3, text("label")), 0x6700},
      {"data beside an answer length", frame(0, 0x80, 0, 0, 8, {1}), 0x6700},
      {"a second id beside the control information", frame(0, 0x91, 0, 1, 82, {0x00, 0x3F, 0x01, 0x3F}), 0x6700},
      {"manage group", frame(0, 0xF1, 6, 1, 2, {1, 2}), 0x6A86},
      {"parameter above 128", frame(0, 0xF3, 1, 129, 0), 0x6A86},
  };
  Machine machine;
  Token& token = machine.add_token('E');
  Host host(machine, 'E');
  for (const Case& c : cases) {
    token.clear_trace();
    EXPECT_EQ(status_of(host.exchange(c.frame, 16)), c.status) << c.what;
    ASSERT_EQ(token.trace().size(), 1U);
    EXPECT_EQ(token.trace()[0].status, c.status) << c.what;
  }
  EXPECT_EQ(token.label(), "Tolmar");  // nothing was changed
}

TEST(SimToken, BusyAndCorruptedAnswers) {
  Machine machine;
  Token& token = machine.add_token('E');
  Host host(machine, 'E');
  token.make_busy(2);
  ASSERT_EQ(host.write(frame(0, 0xF3, 2, 0, 1)), 0);
  EXPECT_EQ(status_of(host.read(17)), 0x5A5AU);
  EXPECT_EQ(status_of(host.read(17)), 0x5A5AU);
  const Bytes answer = host.read(17);
  EXPECT_EQ(status_of(answer), 0x9000U);
  EXPECT_EQ(Bytes(answer.begin() + 4, answer.begin() + 8), (Bytes{1, 0, 0, 0}));
  ASSERT_EQ(token.trace().size(), 1U);  // one command, however often it was read

  token.corrupt_next(Corruption::WrongTag);
  const Bytes wrong = host.exchange(frame(0, 0xF3, 2, 0, 1), 1);
  EXPECT_EQ(Bytes(wrong.begin(), wrong.begin() + 4), (Bytes{0x53, 0x01, 0x20, 0x48}));
  token.corrupt_next(Corruption::BadStatus);
  EXPECT_EQ(status_of(host.exchange(frame(0, 0xF3, 2, 0, 1), 1)), 0x6F00U);
  token.corrupt_next(Corruption::Short);
  const Bytes cut = host.exchange(frame(0, 0xF3, 2, 0, 1), 1);
  EXPECT_EQ(Bytes(cut.begin(), cut.begin() + 8), (Bytes{0x52, 0x01, 0x20, 0x48, 1, 0, 0, 0}));
  EXPECT_EQ(Bytes(cut.begin() + 8, cut.end()), Bytes(9, 0));
  EXPECT_EQ(status_of(host.exchange(frame(0, 0xF3, 2, 0, 1), 1)), 0x9000U);  // only the next one
}

TEST(SimToken, ChallengesParameterManagementAndQuery) {
  Machine machine;
  Token& token = machine.add_token('E');
  Host host(machine, 'E');
  const Bytes first = host.exchange(frame(0, 0x80, 0, 0, 32), 32);
  const Bytes second = host.exchange(frame(0, 0x80, 0, 0, 32), 32);
  ASSERT_EQ(status_of(first), 0x9000U);
  EXPECT_EQ(Bytes(first.begin() + 4, first.begin() + 8), (Bytes{32, 0, 0, 0}));
  EXPECT_NE(data_of(first), data_of(second));

  EXPECT_EQ(status_of(host.exchange(frame(0, 0xF3, 1, 0x7F, 0), 0)), 0x9000U);
  const Bytes parameter = host.exchange(frame(0, 0xF3, 2, 0, 1), 1);
  EXPECT_EQ(parameter[16], 0x7F);
  EXPECT_EQ(token.device_parameter(), 0x7F);

  EXPECT_EQ(status_of(host.exchange(frame(0, 0xF1, 7, 1, 3, {1, 2, 3}), 0)), 0x9000U);
  EXPECT_EQ(status_of(host.exchange(frame(0, 0xF1, 7, 2, 0), 0)), 0x9000U);
  EXPECT_EQ(status_of(host.exchange(frame(0, 0xF1, 7, 2, 1, {9}), 0)), 0x6700U);
  EXPECT_EQ(token.management_writes(), (std::vector<Bytes>{{1, 2, 3}}));
  EXPECT_EQ(token.management_erases(), 1U);

  const Bytes state = host.exchange(frame(0, 0xA6, 0, 0, 1), 1);
  EXPECT_EQ(status_of(state), 0x9000U);
  EXPECT_EQ(state[16], 0);  // not device-authenticated
  EXPECT_EQ(::testing::PrintToString(token.trace().back()), "00 A6 00 00 data 0 expect 1 -> 9000");
}

}  // namespace
}  // namespace sim::testing
