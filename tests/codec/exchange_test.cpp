// Exchanges against the scripted driver: what goes out, how many times, and what comes back.
#include <gtest/gtest.h>

#include <array>
#include <string_view>

#include "base/kvr.hpp"
#include "devlib/codec/codec.hpp"
#include "scripted_driver.hpp"

namespace skf::codec {
namespace {

using testing::join;
using testing::Octets;
using testing::pattern;
using testing::Reply;
using testing::ScriptedDriver;
using testing::tagged;

constexpr u32 kOk = 0x9000;
// A status that makes the codec read again without sending again: two busy answers and a final one
// cost one send and three reads.
constexpr u32 kBusy = 0x5A5A;
// The tag that request frames carry. A 0x400 answer that comes back with it instead of 0x48200152
// fails with KVR_INVALID_HEAD.
constexpr u32 kRequestTag = 0x48200153;

Octets bytes_of(Bytes view) { return {view.begin(), view.end()}; }

struct Outcome {
  u32 result;
  Octets answer;
};

// Does one build and exchange on a fresh codec, so nothing built in an earlier run carries over.
// The answer is copied while the codec is still alive, because Bytes is only a view. The result
// 0xC0DEC0DE marks a codec that could not be created, which keeps that apart from a failed
// exchange.
Outcome run(const DeviceLink& link, const Request& request, u32 expected) {
  const auto codec = Codec::create(link);
  if (!codec) return {0xC0DEC0DE, {}};
  Bytes answer;
  const u32 result = codec->send(request, expected, answer);
  return {result, bytes_of(answer)};
}

// One scripted exchange: the replies are played in order, and expected serves both as the
// request's Le and as the answer length asked for. Sends and reads are counted apart, so a row can
// tell reading again from sending again.
struct TaggedCase {
  std::string_view name;
  std::vector<Reply> replies;
  u32 expected;
  u32 result;
  Octets answer;
  std::size_t sends;
  std::size_t reads;
};

// 0x400, little-endian token.
const TaggedCase kTagged[] = {
    {"busy twice, then the data",
     {{.bytes = tagged(kBusy)}, {.bytes = tagged(kBusy)}, {.bytes = tagged(kOk, {1, 2, 3, 4})}},
     4,
     KVR_SUCCESS,
     {1, 2, 3, 4},
     1,
     3},
    {"the request tag: the status is not looked at",
     {{.bytes = tagged(0x6A82, {}, false, kRequestTag)}},
     0,
     KVR_INVALID_HEAD,
     {},
     1,
     1},
    {"6A82", {{.bytes = tagged(0x6A82)}}, 0, KVR_OBJECT_NOT_FOUND, {}, 1, 1},
    {"63C2: tries remain", {{.bytes = tagged(0x63C2)}}, 0, KVR_PIN_INVALID, {}, 1, 1},
    {"63C0: no tries left", {{.bytes = tagged(0x63C0)}}, 0, KVR_PIN_LOCKED, {}, 1, 1},
    {"an unknown status word", {{.bytes = tagged(0x6985)}}, 0, 0xFFFF, {}, 1, 1},
    {"a result code as the status", {{.bytes = tagged(KVR_CTN_TYPE_NOT_MATCH)}}, 0, KVR_CTN_TYPE_NOT_MATCH, {}, 1, 1},
    // The length field is capped by what arrived: the transport says 36 bytes, the header 100.
    {"fewer bytes than announced",
     {{.bytes = tagged(kOk, pattern(20), false, 0x48200152, 100)}},
     200,
     KVR_SUCCESS,
     pattern(20),
     1,
     1},
    {"more announced than expected", {{.bytes = tagged(kOk, pattern(64))}}, 8, KVR_SUCCESS, pattern(8), 1, 1},
    {"an answer shorter than its header", {{.bytes = tagged(kOk), .count = 10}}, 0, KVR_READ_FAIL, {}, 1, 1},
    {"a failing receive", {{.result = 31, .bytes = tagged(kOk)}}, 0, KVR_READ_FAIL, {}, 1, 1},
    {"a negative count", {{.bytes = tagged(kOk), .count = 0xFFFFFFFF}}, 0, KVR_READ_FAIL, {}, 1, 1},
    {"a failing read while busy", {{.bytes = tagged(kBusy)}, {.result = 5}}, 0, KVR_READ_FAIL, {}, 1, 2},
};

// Each row gets its own driver, so leftover replies and counters cannot leak into the next row.
TEST(TaggedExchange, Type400) {
  for (const TaggedCase& c : kTagged) {
    ScriptedDriver driver;
    for (const Reply& reply : c.replies) driver.reply(reply);
    const Outcome got = run(driver.link(0x400), {.id = Command::Challenge, .le = c.expected}, c.expected);
    EXPECT_EQ(got.result, c.result) << c.name;
    EXPECT_EQ(got.answer, c.answer) << c.name;
    EXPECT_EQ(driver.sent.size(), c.sends) << c.name;
    EXPECT_EQ(driver.reads, c.reads) << c.name;
    // Each read asks for the expected length and the header.
    for (const u32 size : driver.sizes) EXPECT_EQ(size, c.expected + 16) << c.name;
  }
}

TEST(TaggedExchange, FailingSendReadsNothing) {
  ScriptedDriver driver;
  // On 0x400 a driver result of 1 already counts as a failed send, unlike on 0x700, where a
  // positive result passes.
  driver.send_results = {1};
  EXPECT_EQ(run(driver.link(0x400), {.id = Command::PinInfo}, 0).result, KVR_WRITE_FAIL);
  EXPECT_EQ(driver.reads, 0u);
}

// With 1024 bytes of command data the buffer holds 2048 bytes: 2032 of answer and its header.
TEST(TaggedExchange, CapacityBoundary) {
  ScriptedDriver driver;
  driver.reply({.bytes = tagged(kOk, pattern(2032))});
  const auto codec = Codec::create(driver.link(0x400));
  ASSERT_TRUE(codec);
  ASSERT_EQ(codec->build({.id = Command::ReadFile}), KVR_SUCCESS);
  Bytes answer;
  // 2033 bytes and the 16-byte header make 2049, one more than the buffer holds. The check comes
  // before the send, so the scripted reply is still unused and the built frame can go out in the
  // next call with 2032.
  EXPECT_EQ(codec->exchange(2033, answer), KVR_NO_SPACE);
  EXPECT_TRUE(driver.sent.empty());
  EXPECT_EQ(codec->exchange(2032, answer), KVR_SUCCESS);
  EXPECT_EQ(bytes_of(answer), pattern(2032));
}

TEST(TaggedExchange, BigEndianToken) {
  ScriptedDriver driver;
  // The busy status has to be recognised in the token's byte order too; otherwise the second reply
  // would never be read.
  driver.reply({.bytes = tagged(kBusy, {}, true)});
  driver.reply({.bytes = tagged(kOk, {9, 8, 7}, true)});
  EXPECT_EQ(run(driver.link(0x400, true), {.id = Command::Challenge}, 3).answer, (Octets{9, 8, 7}));
  // Queued only after the first run has used up both earlier replies, so the new codec reads this
  // one first.
  driver.reply({.bytes = tagged(0x6A82, {}, true)});
  EXPECT_EQ(run(driver.link(0x400, true), {.id = Command::Challenge}, 0).result, KVR_OBJECT_NOT_FOUND);
}

TEST(TaggedExchange, ExchangeTwiceSendsTheFrameTwice) {
  ScriptedDriver driver;
  driver.reply({.bytes = tagged(kOk)});
  driver.reply({.bytes = tagged(kOk)});
  const auto codec = Codec::create(driver.link(0x400));
  ASSERT_TRUE(codec);
  // Built once and exchanged twice: an exchange leaves the frame intact, and the second call needs
  // no new build.
  ASSERT_EQ(codec->build({.id = Command::PinInfo, .p1 = 1}), KVR_SUCCESS);
  Bytes answer;
  EXPECT_EQ(codec->exchange(0, answer), KVR_SUCCESS);
  EXPECT_EQ(codec->exchange(0, answer), KVR_SUCCESS);
  ASSERT_EQ(driver.sent.size(), 2u);
  EXPECT_EQ(driver.sent[0], driver.sent[1]);
  // The command has no data, so the frame is the header alone.
  EXPECT_EQ(driver.sent[0].size(), 16u);
}

// The 0x100 family sends again while the tag is wrong, at most six times.
TEST(TaggedExchange, Type100TagRetries) {
  // Queues the given number of answers with the wrong tag, then one good answer with a single data
  // byte.
  const auto script = [](ScriptedDriver& driver, int wrong) {
    for (int i = 0; i < wrong; ++i) driver.reply({.bytes = tagged(kOk, {}, false, kRequestTag)});
    driver.reply({.bytes = tagged(kOk, {0x42})});
  };
  ScriptedDriver sixth;
  // Five wrong tags use up five sends, and the sixth and last one meets the good answer.
  script(sixth, 5);
  EXPECT_EQ(run(sixth.link(0x100), {.id = Command::PinInfo}, 1).answer, Octets{0x42});
  EXPECT_EQ(sixth.sent.size(), 6u);

  ScriptedDriver never;
  // With six wrong tags the sends run out before the good answer is reached, so the tag error is
  // what comes back.
  script(never, 6);
  EXPECT_EQ(run(never.link(0x100), {.id = Command::PinInfo}, 1).result, KVR_INVALID_HEAD);
  EXPECT_EQ(never.sent.size(), 6u);

  // While busy, a wrong tag is read again as if still busy.
  ScriptedDriver busy;
  busy.reply({.bytes = tagged(kBusy)});
  // The 6A82 status under the wrong tag is not reported either: after a busy answer the codec just
  // reads on, without a new send.
  busy.reply({.bytes = tagged(0x6A82, {}, false, kRequestTag)});
  busy.reply({.bytes = tagged(kOk, {0x43})});
  EXPECT_EQ(run(busy.link(0x100), {.id = Command::PinInfo}, 1).answer, Octets{0x43});
  EXPECT_EQ(busy.sent.size(), 1u);
  EXPECT_EQ(busy.reads, 3u);
}

// 0x800: bytes 14-15 announce the answer's sectors; the tag is compared as the host holds it.
TEST(TaggedExchange, Type800SectorWordAndTag) {
  ScriptedDriver driver;
  driver.reply({.bytes = tagged(kOk, {1, 2}, true)});  // the tag little-endian, the rest big-endian
  // Overwrites the first four bytes, the tag, which tagged() has just written big-endian. The
  // other header fields keep the token's order.
  store<u32>(driver.replies.back().bytes, 0x48200152, Endian::Little);
  // 497 is the smallest expected length that needs two sectors: with the 16-byte header it makes
  // 513 bytes, while 496 would fill one sector exactly.
  const Outcome got = run(driver.link(0x800, true), {.id = Command::ReadFile}, 497);
  EXPECT_EQ(got.result, KVR_SUCCESS);
  EXPECT_EQ(got.answer, (Octets{1, 2}));
  ASSERT_EQ(driver.sent.size(), 1u);
  // Both counts are little-endian 16-bit words although the link is big-endian.
  EXPECT_EQ(Octets(driver.sent[0].begin() + 12, driver.sent[0].end()), (Octets{1, 0, 2, 0}));  // 1 sector out, 2 back
}

// Dumps show a frame's 16-byte header only, except for commands that carry no secret.
TEST(TaggedExchange, DumpsShowHeadersOfSecretCommands) {
  // The 32 data bytes make each frame 48 bytes long, so a dump of 16 is the header alone and a
  // dump of 48 is the whole frame.
  const Octets code = pattern(32);
  const std::array pieces{Bytes(code)};
  struct Case {
    Command id;
    std::size_t shown;
  };
  // VerifyPin carries its data in the frame, so its dumps must stop at 16; the other four commands
  // are shown in full.
  for (const Case c : {Case{Command::VerifyPin, 16}, Case{Command::DeviceInfo, 48}, Case{Command::Select, 48},
                       Case{Command::ListFids, 48}, Case{Command::ListEntries, 48}}) {
    ScriptedDriver driver;
    driver.reply({.bytes = tagged(kOk, pattern(40))});
    ASSERT_EQ(run(driver.link(0x800), {.id = c.id, .data = pieces}, 40).result, KVR_SUCCESS);
    // The trace of the frame, the driver's dump of it, the trace of the answer.
    ASSERT_EQ(driver.dumps.size(), 3u);
    EXPECT_TRUE(driver.dumps[0].raw);
    EXPECT_EQ(driver.dumps[0].level, 1);
    EXPECT_EQ(driver.dumps[0].size, c.shown);
    EXPECT_FALSE(driver.dumps[1].raw);
    EXPECT_EQ(driver.dumps[1].size, c.shown);
    // The answer follows the same rule as its frame: the header only, or the header and all 40
    // data bytes, 56 in total.
    EXPECT_EQ(driver.dumps[2].size, c.shown == 16 ? 16u : 56u);
    EXPECT_EQ(driver.dumps[2].level, 3);
  }
}

// 0x700: no tag check, and only a negative driver result is a failure.
TEST(TaggedExchange, Type700) {
  ScriptedDriver driver;
  // Positive results for the send here and the receive below still let the exchange succeed.
  driver.send_results = {5};
  driver.reply({.result = 7, .bytes = tagged(kOk, {0x11}, false, 0x12345678)});
  EXPECT_EQ(run(driver.link(0x700), {.id = Command::PinInfo}, 1).answer, Octets{0x11});
  // Negative when read as a signed 32-bit value, so the send fails and no reply is needed.
  driver.send_results = {0x80000000};
  EXPECT_EQ(run(driver.link(0x700), {.id = Command::PinInfo}, 1).result, KVR_WRITE_FAIL);
  // With the driver's shared area at 0x10000 bytes, creation itself is refused for this type.
  driver.shared.resize(0x10000);
  EXPECT_FALSE(Codec::create(driver.link(0x700)));

  // Its success dump covers the expected length, not the announced one.
  ScriptedDriver traced;
  // Eight data bytes arrive but the header announces four. The answer follows the header and ends
  // at four, while the dump covers the expected 8 and the header, 24 bytes.
  traced.reply({.bytes = tagged(kOk, pattern(8), false, 0x48200152, 4)});
  EXPECT_EQ(run(traced.link(0x700), {.id = Command::DeviceInfo}, 8).answer, pattern(4));
  ASSERT_EQ(traced.dumps.size(), 3u);
  EXPECT_EQ(traced.dumps[2].level, 3);
  EXPECT_EQ(traced.dumps[2].size, 24u);
}

// 0x801: one transmit, counted in sectors; frame bytes 12-15 hold both counts.
TEST(SectorTransmit, Type801) {
  ScriptedDriver driver;
  // Makes the scripted transmit count its sizes in 512-byte sectors instead of bytes.
  driver.transmit_unit = 512;
  driver.reply({.bytes = tagged(kOk, pattern(600))});
  const Octets data(600, 0x77);
  const std::array pieces{Bytes(data)};
  const Outcome got = run(driver.link(0x801), {.id = Command::WriteFile, .data = pieces}, 600);
  EXPECT_EQ(got.result, KVR_SUCCESS);
  EXPECT_EQ(got.answer, pattern(600));
  ASSERT_EQ(driver.sent.size(), 1u);
  ASSERT_EQ(driver.sent[0].size(), 1024u);  // 616 bytes: 2 sectors
  // Two little-endian 16-bit counts: 616 bytes out fill two sectors, and the 600 expected bytes
  // with their header need two as well.
  EXPECT_EQ(Octets(driver.sent[0].begin() + 12, driver.sent[0].begin() + 16), (Octets{2, 0, 2, 0}));
  // The receive size handed to the transport is a number of sectors, not of bytes.
  EXPECT_EQ(driver.sizes, std::vector<u32>{2});
  // Bytes past the frame in its last sector are zero.
  EXPECT_EQ(Octets(driver.sent[0].begin() + 616, driver.sent[0].end()), Octets(1024 - 616, 0));
  // The frame is traced, its header only; the answer is not.
  ASSERT_EQ(driver.dumps.size(), 1u);
  EXPECT_TRUE(driver.dumps[0].raw);
  EXPECT_EQ(driver.dumps[0].level, 1);
  EXPECT_EQ(driver.dumps[0].size, 16u);

  // A transmit failure is passed on unchanged, not turned into KVR_WRITE_FAIL or KVR_READ_FAIL as
  // on 0x400.
  driver.reply({.result = 0x1F});
  EXPECT_EQ(run(driver.link(0x801), {.id = Command::PinInfo}, 0).result, 0x1Fu);

  // A transport that claims more than the one sector it was given: the answer ends with that sector.
  driver.reply({.bytes = tagged(kOk, pattern(1000)), .count = 2000});
  const Outcome capped = run(driver.link(0x801), {.id = Command::PinInfo}, 0);
  EXPECT_EQ(capped.result, KVR_SUCCESS);
  // An expected length of 0 still asks for one sector for the header; without its 16 bytes, 496
  // are left for the answer.
  EXPECT_EQ(capped.answer, pattern(512 - 16));
}

// 0xA00: the header and the data are read apart; a time-out or a failing status sends again.
TEST(Attempts, TypeA00) {
  // Announces three data bytes but carries none, since the data arrives as a separate reply.
  const Octets header = tagged(kOk, {}, false, 0x48200152, 3);
  const Octets data{0xA1, 0xA2, 0xA3};
  {
    ScriptedDriver driver;
    // The time-out costs the first send and the 6A82 status the second; the third succeeds. That
    // gives three header reads of 16 bytes and one data read of 3, because a failed attempt never
    // gets as far as its data.
    driver.reply({.result = 10060});
    driver.reply({.bytes = tagged(0x6A82)});
    driver.reply({.bytes = header});
    driver.reply({.bytes = data});
    EXPECT_EQ(run(driver.link(0xA00), {.id = Command::ReadFile}, 3).answer, data);
    EXPECT_EQ(driver.sent.size(), 3u);
    EXPECT_EQ(driver.sizes, (std::vector<u32>{16, 16, 16, 3}));
  }
  {
    ScriptedDriver driver;
    // Five attempts are the limit. After the last one the driver's own time-out code is returned
    // as it is.
    for (int i = 0; i < 5; ++i) driver.reply({.result = 10060});
    EXPECT_EQ(run(driver.link(0xA00), {.id = Command::ReadFile}, 3).result, 10060u);
    EXPECT_EQ(driver.sent.size(), 5u);
  }
  {
    ScriptedDriver driver;
    // A failing status uses up the same five attempts, and its mapped result comes back at the
    // end.
    for (int i = 0; i < 5; ++i) driver.reply({.bytes = tagged(0x6A82)});
    EXPECT_EQ(run(driver.link(0xA00), {.id = Command::ReadFile}, 3).result, KVR_OBJECT_NOT_FOUND);
    EXPECT_EQ(driver.sent.size(), 5u);
  }
  {
    // An announced length beyond the buffer (3096 bytes here) is not read.
    ScriptedDriver driver;
    // One byte over the limit. Only the header is read: the length is checked before the data
    // read, which would otherwise run past the buffer.
    driver.reply({.bytes = tagged(kOk, {}, false, 0x48200152, 3097)});
    EXPECT_EQ(run(driver.link(0xA00), {.id = Command::ReadFile}, 3).result, KVR_NO_SPACE);
    EXPECT_EQ(driver.reads, 1u);
  }
  {
    ScriptedDriver driver;
    // The status is good and the data stands ready, yet the wrong tag in the header still fails
    // the exchange.
    driver.reply({.bytes = tagged(kOk, {}, false, kRequestTag, 3)});
    driver.reply({.bytes = data});
    EXPECT_EQ(run(driver.link(0xA00), {.id = Command::ReadFile}, 3).result, KVR_INVALID_HEAD);
  }
}

// ISO: the chained APDUs first, then the first APDU; the status word is the last two bytes.
TEST(IsoExchange, ChainThenCommand) {
  ScriptedDriver driver;
  // One 90 00 for each chained APDU: 600 bytes split into 251, 251 and 98.
  for (int i = 0; i < 3; ++i) driver.reply({.bytes = {0x90, 0x00}});
  driver.reply({.bytes = {0x55, 0x66, 0x90, 0x00}});
  const Octets data = pattern(600);
  const std::array pieces{Bytes(data)};
  const Outcome got = run(driver.link(0x200), {.id = Command::WriteFile, .data = pieces}, 2);
  EXPECT_EQ(got.result, KVR_SUCCESS);
  EXPECT_EQ(got.answer, (Octets{0x55, 0x66}));
  ASSERT_EQ(driver.sent.size(), 4u);
  EXPECT_EQ(driver.sent[0], join({{0x80, 0xCD, 0x00, 0x00, 0xFB}, Octets(data.begin(), data.begin() + 251)}));
  EXPECT_EQ(driver.sent[2].size(), 5u + 98);
  // The data has already gone out in the chain, so the command itself is a bare header with a zero
  // length byte.
  EXPECT_EQ(driver.sent[3], (Octets{0x00, 0xD6, 0x00, 0x00, 0x00}));
  EXPECT_EQ(driver.sizes[0], 256u);
}

TEST(IsoExchange, BrokenChainRunsNothing) {
  ScriptedDriver driver;
  driver.reply({.bytes = {0x90, 0x00}});
  // The second chained APDU fails. Its driver code is returned unchanged, and neither the third
  // part nor the command is sent, so the card never runs a command on partial data.
  driver.reply({.result = 0x80100016});
  const Octets data = pattern(600);
  const std::array pieces{Bytes(data)};
  EXPECT_EQ(run(driver.link(0x200), {.id = Command::WriteFile, .data = pieces}, 0).result, 0x80100016u);
  EXPECT_EQ(driver.sent.size(), 2u);
}

// One single-APDU exchange with Le 8. The field sent is the length in bytes of that APDU, not a
// number of sends.
struct IsoCase {
  std::string_view name;
  Command id;
  u32 transmitted;  // the driver's result
  Octets reply;
  std::size_t sent;
  u32 result;
  Octets answer;
};

// Challenge sends only its 5-byte header, while DeviceInfo adds the 8 bytes that Le covers and
// sends 13. An answer of just a status word is a valid empty answer; a single byte is too short to
// hold one.
const IsoCase kIsoAnswers[] = {
    {"challenge: a bare header",
     Command::Challenge,
     0,
     {1, 2, 3, 4, 5, 6, 7, 8, 0x90, 0x00},
     5,
     KVR_SUCCESS,
     {1, 2, 3, 4, 5, 6, 7, 8}},
    {"other commands send Le bytes", Command::DeviceInfo, 0, {0x90, 0x00}, 13, KVR_SUCCESS, {}},
    {"status word", Command::Challenge, 0, {0x6A, 0x82}, 5, KVR_OBJECT_NOT_FOUND, {}},
    {"shorter than a status word", Command::Challenge, 0, {0x90}, 5, KVR_READ_FAIL, {}},
    {"transmit failure", Command::Challenge, 0x80100017, {}, 5, 0x80100017, {}},
};

TEST(IsoExchange, Answers) {
  for (const IsoCase& c : kIsoAnswers) {
    ScriptedDriver driver;
    driver.reply({.result = c.transmitted, .bytes = c.reply});
    const Outcome got = run(driver.link(0x200), {.id = c.id, .le = 8}, 8);
    EXPECT_EQ(got.result, c.result) << c.name;
    EXPECT_EQ(got.answer, c.answer) << c.name;
    ASSERT_EQ(driver.sent.size(), 1u) << c.name;
    EXPECT_EQ(driver.sent[0].size(), c.sent) << c.name;
  }
}

// 0x202: sent from frame byte 10; the answer's data from byte 6, its length at byte 2.
TEST(Type202Exchange, Answers) {
  // Builds a 0x202 reply. The length byte counts the data and the two status bytes, so three data
  // bytes are announced as 5.
  const auto answer = [](u32 length, const Octets& data, u8 sw1, u8 sw2) {
    return join({{0x00, 0x00, static_cast<u8>(length), 0x00, 0x00, 0x00}, data, {sw1, sw2}});
  };
  struct Case {
    std::string_view name;
    Octets reply;
    u32 result;
    Octets data;
  };
  // Two bytes alone are taken as a bare status word, but three are neither that nor a full header,
  // so they fail. An announced 40 is cut to what arrived, and an announced 1 cannot even cover the
  // status word.
  const Case cases[] = {
      {"data", answer(5, {1, 2, 3}, 0x90, 0x00), KVR_SUCCESS, {1, 2, 3}},
      {"length beyond what arrived", answer(40, {1, 2, 3}, 0x90, 0x00), KVR_SUCCESS, {1, 2, 3}},
      {"status word", {0x6A, 0x82}, KVR_OBJECT_NOT_FOUND, {}},
      {"shorter than its header", {0x00, 0x90, 0x00}, KVR_READ_FAIL, {}},
      {"length below the status word", answer(1, {}, 0x90, 0x00), KVR_READ_FAIL, {}},
  };
  for (const Case& c : cases) {
    ScriptedDriver driver;
    driver.reply({.bytes = c.reply});
    // The expected length is 0, yet three data bytes can come back: the answer's size comes from
    // the reply itself.
    const Outcome got = run(driver.link(0x202), {.id = Command::PinInfo}, 0);
    EXPECT_EQ(got.result, c.result) << c.name;
    EXPECT_EQ(got.answer, c.data) << c.name;
    ASSERT_EQ(driver.sent.size(), 1u) << c.name;
    // The 512-byte frame goes out from byte 10, which leaves 502.
    EXPECT_EQ(driver.sent[0].size(), 502u) << c.name;
  }
}

// Bytes that a transport sends beyond a frame's own (up to a sector boundary, the Le bytes of an
// APDU, the 0x202 padding) are zero, never those of an earlier, longer command.
TEST(StaleBytes, NeverLeaveWithTheNextFrame) {
  struct Case {
    std::string_view name;
    u32 device_type;
    u32 unit;
    Request small;
    // For 0x202 the frame's own part is 14 bytes: bytes 10-15 before the header and the 8 header
    // bytes from byte 16.
    std::size_t own;  // bytes of the small frame's own, from the start of what is sent
    std::size_t sent;
  };
  const Case cases[] = {
      {"0x801 sends whole sectors", 0x801, 512, {.id = Command::PinInfo}, 16, 512},
      {"ISO sends Le bytes after the header", 0x200, 1, {.id = Command::DeviceInfo, .le = 8}, 5, 13},
      {"0x202 sends at least 502 bytes", 0x202, 1, {.id = Command::PinInfo}, 14, 502},
  };
  // Long enough to cover everything the small frames send, and all 0xFF, so any leftover byte
  // shows up against the expected zeros.
  const Octets secret(1000, 0xFF);
  const std::array pieces{Bytes(secret)};
  for (const Case& c : cases) {
    ScriptedDriver driver;
    driver.transmit_unit = c.unit;
    const auto codec = Codec::create(driver.link(c.device_type));
    ASSERT_TRUE(codec) << c.name;
    Bytes answer;
    // Both commands must be built on the same codec, since leftovers could only come from a buffer
    // that is used again. The long one is never sent.
    ASSERT_EQ(codec->build({.id = Command::WriteFile, .data = pieces}), KVR_SUCCESS) << c.name;
    ASSERT_EQ(codec->build(c.small), KVR_SUCCESS) << c.name;
    // Only the bytes sent matter here, so the driver reports an error and the result of the
    // exchange is ignored.
    driver.reply({.result = 1});
    (void)codec->exchange(0, answer);
    ASSERT_EQ(driver.sent.size(), 1u) << c.name;
    ASSERT_EQ(driver.sent[0].size(), c.sent) << c.name;
    EXPECT_EQ(Octets(driver.sent[0].begin() + static_cast<std::ptrdiff_t>(c.own), driver.sent[0].end()),
              Octets(c.sent - c.own, 0))
        << c.name;
  }
}

TEST(CodecCreation, TypesWithoutAllParts) {
  ScriptedDriver driver;
  // 0x600 and 0x10400 do have an encoder, which is chosen by the low 16 bits of the type, but that
  // alone does not make a codec. 0xB00 and 0 have no encoder either.
  for (const u32 type : {0x600u, 0x10400u, 0xB00u, 0u}) EXPECT_FALSE(Codec::create(driver.link(type))) << type;
  DeviceLink no_transmit = driver.link(0x200);
  // Zero-initialised, so every method other than the two copied below stays null. ISO types need
  // the transmit method and are refused without it.
  KV_DRV_METH send_only{};
  send_only.SendData = no_transmit.methods->SendData;
  send_only.RecvData = no_transmit.methods->RecvData;
  // The link only points at the method table, so send_only has to outlive the create call.
  no_transmit.methods = &send_only;
  EXPECT_FALSE(Codec::create(no_transmit));
  EXPECT_TRUE(Codec::create(driver.link(0x400)));
}

TEST(CodecCreation, Queries) {
  ScriptedDriver driver;
  const auto tagged_codec = Codec::create(driver.link(0x400));
  const auto iso_codec = Codec::create(driver.link(0x200));
  ASSERT_TRUE(tagged_codec && iso_codec);
  EXPECT_EQ(tagged_codec->header_length(), 16u);
  EXPECT_EQ(tagged_codec->request_tag(), kRequestTag);
  EXPECT_EQ(tagged_codec->response_tag(), 0x48200152u);
  // The first header byte is the lowest: CLA 0x40 from flags 2 (2 << 5), then INS 0xA5, P1 1 and
  // P2 2.
  EXPECT_EQ(tagged_codec->header(2, Command::PinInfo, 1, 2).packed(), 0x0201A540u);
  // For WalletSeed the three bytes above the CLA are all ones, so neither P1 nor P2 shows in the
  // word.
  EXPECT_EQ(tagged_codec->header(2, Command::WalletSeed, 1, 2).packed(), 0xFFFFFF40u);
  EXPECT_EQ(iso_codec->header_length(), 5u);
  // ISO frames have no tag, and the query answers 0.
  EXPECT_EQ(iso_codec->request_tag(), 0u);
}

TEST(CodecCreation, ExchangeBeforeAnyBuildSendsNothing) {
  ScriptedDriver driver;
  const auto codec = Codec::create(driver.link(0x400));
  ASSERT_TRUE(codec);
  Bytes answer;
  // Only failure is required, not a particular code; what counts is that an unbuilt frame never
  // reaches the driver.
  EXPECT_NE(codec->exchange(0, answer), KVR_SUCCESS);
  EXPECT_TRUE(driver.sent.empty());
}

}  // namespace
}  // namespace skf::codec
