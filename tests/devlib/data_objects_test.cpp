// The data area, the text and digit commands, command 83, the application data objects and the
// command-83 sweep, against a scripted peer: only the bytes of these commands and of their
// answers are known, not what the token does with them.
#include <gtest/gtest.h>

#include <array>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/kvr.hpp"
#include "devlib/codec/codec.hpp"
#include "devlib/core/app_objects.hpp"
#include "devlib/core/application.hpp"
#include "devlib/core/data_area.hpp"
#include "devlib/core/object_state.hpp"
#include "devlib/core/registry.hpp"
#include "devlib/core/session.hpp"
#include "token_support.hpp"

namespace skf::devlib {
namespace {

using testing::cat;
using testing::DeviceSetup;
using testing::named_entry;
using testing::Octets;
using testing::ScriptedDevice;
using testing::SentFrame;
using testing::text;

constexpr std::uint16_t kSecurity = 0x6982;    // KVR_AUTHORITY_LIMIT
constexpr std::uint16_t kNotFound = 0x6A82;    // KVR_OBJECT_NOT_FOUND
constexpr std::uint16_t kUnknownIns = 0x6D00;  // KVR_NOT_SUPPORT
constexpr std::uint8_t kChallengeIns = 0x80;

Octets challenge32(std::uint8_t seed) {
  Octets out(32);
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<std::uint8_t>(seed ^ (i * 13));
  return out;
}

// The code of the kept PIN "12345678" under a challenge: SM3(SM3(PIN) || challenge).
Octets code_of(const Octets& challenge) { return testing::sm3(cat({testing::sm3(text("12345678")), challenge})); }

// A scripted token behind registered device and application objects, as the slots find them.
// With `data_area` its codec speaks the 0x600 profile and frames (the only one with command 68)
// through the tagged exchanger of 0x400, since 0x600 has no exchanger of its own.
class Token {
 public:
  explicit Token(bool data_area = false, const DeviceSetup& setup = {}) : peer(setup) {
    constexpr std::uint32_t kRoom = 8192;  // answers of eleven blocks fit
    store<u32>(MutableBytes(peer.device.info).subspan(devinfo::kMaxCommandData, 4), kRoom, Endian::Little);
    if (data_area) {
      peer.device.library->device_type = 0x600;
      peer.device.codec = std::make_unique<codec::Codec>(
          codec::KV_PROFILE_Type600, codec::Encoder::create(peer.driver.link(0x600, false, kRoom)),
          codec::Exchanger::create(peer.driver.link(0x400, false, kRoom)));
    } else {
      peer.device.codec = codec::Codec::create(peer.driver.link(0x400, setup.big_endian, kRoom));
    }
    std::uint32_t library = 0;
    EXPECT_EQ(add_library(std::make_shared<LibraryObject>(), &library), KVR_SUCCESS);
    // The device object lives in the fixture: the registry holds it without owning it.
    const std::shared_ptr<DeviceObject> device(std::shared_ptr<void>{}, &peer.device);
    EXPECT_EQ(current_registry()->table<DeviceObject>().add(device, &device_handle), KVR_SUCCESS);
    application = std::make_shared<ApplicationObject>();
    application->name = "APP";
    application->file_id = 0x3001;
    application->device = device;
    EXPECT_EQ(current_registry()->table<ApplicationObject>().add(application, &handle), KVR_SUCCESS);
  }
  ~Token() { destroy_registry(); }
  Token(const Token&) = delete;
  Token& operator=(const Token&) = delete;

  // Keeps "12345678" as the verified PIN, as the device cipher (SM4) keeps it.
  [[nodiscard]] Authorisation keep_pin() const {
    Octets pin = text("12345678");
    pin.resize(16, 0);
    const Octets kept = testing::ecb(testing::Algorithm::Sm4, Bytes(peer.device.mem_key.data(), 16), pin, true);
    std::copy(kept.begin(), kept.end(), application->kept_pin.data());
    application->kept_pin_length = 8;
    return {.kept_value = Bytes(application->kept_pin.span()), .kept_length = 8};
  }

  // A frame of the 0x600 profile: its data without the trailer word, which every frame ends with.
  [[nodiscard]] SentFrame area_frame(std::size_t index) const {
    SentFrame frame = peer.frame(index);
    EXPECT_GE(frame.data.size(), 4u);
    const Octets trailer(frame.data.end() - 4, frame.data.end());
    EXPECT_EQ(trailer, Octets({0x55, 0x02, 0x20, 0x48}));
    frame.data.resize(frame.data.size() - 4);
    return frame;
  }

  ScriptedDevice peer;
  std::shared_ptr<ApplicationObject> application;
  std::uint32_t device_handle = 0;
  std::uint32_t handle = 0;
};

// ---- Command 83 ----

TEST(Command83, P1FromKindAndVariantP2AsGivenAndTheCodeAfterTheData) {
  enum class Auth { None, Pin, Fingerprint, Admin };
  struct Case {
    std::uint32_t variant;
    std::uint32_t kind;
    Octets data;
    std::uint32_t p2;
    Auth auth;
    std::uint8_t cla;
    std::uint8_t p1;
  };
  const Case cases[] = {
      {1, 0, {}, 2, Auth::None, 0x00, 0x20},
      {2, 1, {0x02, 0x10}, 1, Auth::None, 0x00, 0x11},
      {3, 3, text("name"), 0, Auth::None, 0x00, 0x33},  // both variant bits
      {1, 4, {0x01}, 0, Auth::None, 0x00, 0x20},        // a kind outside 1-3 goes out as 0
      {0, 2, {}, 7, Auth::None, 0x00, 0x02},
      {1, 3, text("f"), 2, Auth::Pin, 0x20, 0x23},       // flags 1
      {2, 0, {}, 1, Auth::Fingerprint, 0x04, 0x10},      // flags 8
      {2, 1, {0x05, 0x10}, 0, Auth::Admin, 0x10, 0x11},  // flags 16
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.p1);
    Token token;
    Authorisation authorisation;
    const Octets challenge = challenge32(0x3C);
    if (c.auth != Auth::None) {
      authorisation = token.keep_pin();
      authorisation.auth_mode = c.auth == Auth::Fingerprint ? 1 : c.auth == Auth::Admin ? 2 : 0;
      token.peer.answer(challenge);
    }
    token.peer.answer();
    const Session session(token.peer.device);
    ASSERT_EQ(KV_PIN_Cmd83(session, c.variant, c.kind, c.data, c.p2, authorisation), KVR_SUCCESS);
    const std::size_t at = c.auth == Auth::None ? 0 : 1;
    ASSERT_EQ(token.peer.frames(), at + 1);
    if (at == 1) {
      EXPECT_EQ(token.peer.frame(0).ins, kChallengeIns);
      EXPECT_EQ(token.peer.frame(0).p1, 0);  // the challenge of authentication codes
    }
    const SentFrame frame = token.peer.frame(at);
    EXPECT_EQ(frame.cla, c.cla);
    EXPECT_EQ(frame.ins, 0xAA);
    EXPECT_EQ(frame.p1, c.p1);
    EXPECT_EQ(frame.p2, c.p2);
    EXPECT_EQ(frame.data, c.auth == Auth::None ? c.data : cat({c.data, code_of(challenge)}));
  }
}

TEST(Command83, VariantsAAndBMaskTheirP2AndAFailedChallengeSendsNothing) {
  Token token;
  for (int i = 0; i < 4; ++i) token.peer.answer();
  const Session session(token.peer.device);
  ASSERT_EQ(KV_PIN_Cmd83A(session, 1, Octets{0x01, 0x10}, 3), KVR_SUCCESS);
  ASSERT_EQ(KV_PIN_Cmd83A(session, 0, {}, 1), KVR_SUCCESS);
  ASSERT_EQ(KV_PIN_Cmd83B(session, 3, text("c"), 3), KVR_SUCCESS);
  ASSERT_EQ(KV_PIN_Cmd83B(session, 0, {}, 2), KVR_SUCCESS);
  const std::array<std::array<std::uint8_t, 2>, 4> expected{{{0x21, 2}, {0x20, 0}, {0x13, 1}, {0x10, 0}}};
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(token.peer.frame(i).p1, expected[i][0]) << i;
    EXPECT_EQ(token.peer.frame(i).p2, expected[i][1]) << i;
  }

  token.peer.driver.sent.clear();
  const Authorisation authorisation = token.keep_pin();
  token.peer.fail(kSecurity);
  EXPECT_EQ(KV_PIN_Cmd83A(session, 0, {}, 2, authorisation), KVR_AUTHORITY_LIMIT);
  EXPECT_EQ(token.peer.frames(), 1u);
}

// ---- Digits and text ----

TEST(DeviceCommands, DigitsGoAsOneByteValuesAndTextAsItsBytes) {
  struct Case {
    const char* input;
    std::uint32_t result;
    Octets data;
  };
  const std::string most(32, '7');
  const Case digit_cases[] = {
      {"0123456789", KVR_SUCCESS, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}},
      {most.c_str(), KVR_SUCCESS, Octets(32, 7)},
      {"123456789012345678901234567890123", KVR_INVALID_PARAM, {}},  // 33 digits
      {"12a4", KVR_INVALID_PARAM, {}},
      {"12 4", KVR_INVALID_PARAM, {}},
      {"", KVR_INVALID_PARAM, {}},
      {nullptr, KVR_INVALID_PARAM, {}},
  };
  for (const Case& c : digit_cases) {
    SCOPED_TRACE(c.input ? c.input : "null");
    Token token;
    token.peer.answer();
    EXPECT_EQ(KV_DEV_SetDigits54(token.device_handle, 0x1234, c.input), c.result);
    if (c.result != KVR_SUCCESS) {
      EXPECT_EQ(token.peer.frames(), 0u);
      continue;
    }
    ASSERT_EQ(token.peer.frames(), 1u);
    const SentFrame frame = token.peer.frame(0);
    EXPECT_EQ(frame.ins, 0xA8);
    EXPECT_EQ(frame.p1, 0);
    EXPECT_EQ(frame.p2, 0);
    EXPECT_EQ(frame.data, c.data);
  }

  const std::string longest(18, 'T');
  const std::string too_long(19, 'T');
  const Case text_cases[] = {
      {"LABEL", KVR_SUCCESS, text("LABEL")},     {longest.c_str(), KVR_SUCCESS, text(longest)},
      {too_long.c_str(), KVR_INVALID_PARAM, {}}, {"", KVR_INVALID_PARAM, {}},
      {nullptr, KVR_INVALID_PARAM, {}},
  };
  for (const Case& c : text_cases) {
    SCOPED_TRACE(c.input ? c.input : "null");
    Token token;
    token.peer.answer();
    EXPECT_EQ(KV_DEV_SetText55(token.device_handle, c.input), c.result);
    if (c.result != KVR_SUCCESS) {
      EXPECT_EQ(token.peer.frames(), 0u);
      continue;
    }
    ASSERT_EQ(token.peer.frames(), 1u);
    EXPECT_EQ(token.peer.frame(0).ins, 0xA9);
    EXPECT_EQ(token.peer.frame(0).data, c.data);
  }

  Token token;
  token.peer.fail(kSecurity);
  EXPECT_EQ(KV_DEV_SetText55(token.device_handle, "T"), KVR_AUTHORITY_LIMIT);
  EXPECT_EQ(KV_DEV_SetDigits54(token.handle, 0, "1"), KVR_INVALID_HANDLE) << "an application handle is no device";
  EXPECT_EQ(KV_DEV_SetText55(0, "T"), KVR_INVALID_HANDLE);
}

// ---- The data area ----

struct Entry {
  std::uint32_t slot, first, length, blocks;
};

// The directory block as the token keeps it: little-endian words, whatever the token's order.
Octets directory(const std::vector<Entry>& entries, std::optional<std::uint32_t> count = std::nullopt) {
  Octets out(512, 0);
  const auto put = [&](std::size_t at, std::uint32_t value) {
    store<u32>(MutableBytes(out).subspan(at, 4), value, Endian::Little);
  };
  put(0, count.value_or(static_cast<std::uint32_t>(entries.size())));
  for (std::size_t i = 0; i < entries.size() && 4 + 16 * i + 16 <= out.size(); ++i) {
    put(4 + 16 * i, entries[i].slot);
    put(8 + 16 * i, entries[i].first);
    put(12 + 16 * i, entries[i].length);
    put(16 + 16 * i, entries[i].blocks);
  }
  return out;
}

const Octets kNeverWritten(512, 0xFF);

TEST(DataArea, WritingAThousandBytesToAnEmptyAreaPutsThemAtBlockOne) {
  Token token(true);
  token.peer.answer(kNeverWritten);
  token.peer.answer();
  token.peer.answer();
  const Octets data = codec::testing::pattern(1000, 9);
  ASSERT_EQ(KV_DATA_Write(token.device_handle, 11, data.data(), 1000), KVR_SUCCESS);  // 11: slot 3
  ASSERT_EQ(token.peer.frames(), 3u);

  const SentFrame read = token.area_frame(0);
  EXPECT_EQ(read.cla, 0x80);
  EXPECT_EQ(read.ins, 0xF2);
  EXPECT_EQ(read.p1, 3);
  EXPECT_EQ(read.p2, 0);
  EXPECT_EQ(read.length, 512u);
  EXPECT_TRUE(read.data.empty());

  const SentFrame written = token.area_frame(1);
  EXPECT_EQ(written.p1, 2);
  EXPECT_EQ(written.p2, 1);
  EXPECT_EQ(written.data, data);

  // Count 1 and the entry {slot 3, block 1, 1000 bytes, 2 blocks}, the rest of the block zero.
  Octets block(512, 0);
  const Octets head{0x01, 0x00, 0x00, 0x00, 0x03, 0x00, 0x00, 0x00, 0x01, 0x00,
                    0x00, 0x00, 0xE8, 0x03, 0x00, 0x00, 0x02, 0x00, 0x00, 0x00};
  std::copy(head.begin(), head.end(), block.begin());
  const SentFrame stored = token.area_frame(2);
  EXPECT_EQ(stored.p1, 2);
  EXPECT_EQ(stored.p2, 0);
  EXPECT_EQ(stored.data, block);
}

TEST(DataArea, WritesFindTheirRunAndStoreTheDirectoryInBlockOrder) {
  struct Step {
    std::uint8_t p1;
    std::uint8_t p2;
    std::uint32_t length;  // the frame's length field: Le, or the data length
  };
  struct Case {
    const char* name;
    Octets before;
    std::int32_t slot;
    std::uint32_t length;
    std::uint32_t result;
    std::vector<Step> steps;   // after the directory read
    std::vector<Entry> after;  // the directory written
  };
  const Case cases[] = {
      {"after the slot that holds blocks 1-2",
       directory({{2, 1, 1000, 2}}),
       1,
       4000,
       KVR_SUCCESS,
       {{2, 3, 4000}, {2, 0, 512}},
       {{2, 1, 1000, 2}, {1, 3, 4000, 8}}},
      {"no room left", directory({{2, 1, 1000, 2}, {1, 3, 4000, 8}}), 4, 600, KVR_NOT_ENOUGH_MEMORY, {}, {}},
      {"a smaller rewrite keeps its place",
       directory({{5, 4, 3000, 6}}),
       5,
       100,
       KVR_SUCCESS,
       {{2, 4, 100}, {2, 0, 512}},
       {{5, 4, 100, 1}}},
      {"the first gap that holds it, in block order",
       directory({{2, 5, 512, 1}, {1, 1, 512, 1}}),
       3,
       1500,
       KVR_SUCCESS,
       {{2, 2, 1500}, {2, 0, 512}},
       {{1, 1, 512, 1}, {3, 2, 1500, 3}, {2, 5, 512, 1}}},
      {"a gap too small is passed",
       directory({{1, 1, 512, 1}, {2, 4, 512, 1}}),
       3,
       1500,
       KVR_SUCCESS,
       {{2, 5, 1500}, {2, 0, 512}},
       {{1, 1, 512, 1}, {2, 4, 512, 1}, {3, 5, 1500, 3}}},
      {"a slot that grows is announced and moves past its old run",
       directory({{1, 1, 512, 1}, {2, 2, 512, 1}}),
       9,  // slot 1
       1024,
       KVR_SUCCESS,
       {{1, 0, 512}, {2, 3, 1024}, {2, 0, 512}},
       {{2, 2, 512, 1}, {1, 3, 1024, 2}}},
      {"a run may end at block 11",
       directory({{1, 1, 4608, 9}}),
       2,
       1024,
       KVR_SUCCESS,
       {{2, 10, 1024}, {2, 0, 512}},
       {{1, 1, 4608, 9}, {2, 10, 1024, 2}}},
      {"but not beyond", directory({{1, 1, 4608, 9}}), 2, 1025, KVR_NOT_ENOUGH_MEMORY, {}, {}},
      {"more than the area holds", kNeverWritten, 1, 11 * 512 + 1, KVR_NOT_ENOUGH_MEMORY, {}, {}},
      {"count 255 marks an empty area",
       directory({}, 255),
       6,
       512,
       KVR_SUCCESS,
       {{2, 1, 512}, {2, 0, 512}},
       {{6, 1, 512, 1}}},
      {"a directory that announces more than the block holds", directory({}, 32), 1, 1, KVR_INTERNAL_ERROR, {}, {}},
      {"an empty entry on block 0 leaves no run there", directory({{1, 0, 0, 0}}), 2, 1, KVR_NOT_ENOUGH_MEMORY, {}, {}},
      {"a full directory takes no new entry",
       directory(std::vector<Entry>(31, Entry{1, 1, 0, 0})),
       2,
       0,
       KVR_NOT_ENOUGH_MEMORY,
       {},
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Token token(true);
    token.peer.answer(c.before);
    for (std::size_t i = 0; i < c.steps.size(); ++i) token.peer.answer();
    const Octets data = codec::testing::pattern(c.length, 1);
    EXPECT_EQ(KV_DATA_Write(token.device_handle, c.slot, data.data(), c.length), c.result);
    ASSERT_EQ(token.peer.frames(), 1 + c.steps.size());
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      const SentFrame frame = token.area_frame(i + 1);
      EXPECT_EQ(frame.ins, 0xF2);
      EXPECT_EQ(frame.p1, c.steps[i].p1) << i;
      EXPECT_EQ(frame.p2, c.steps[i].p2) << i;
      EXPECT_EQ(frame.length, c.steps[i].length) << i;
      if (frame.p1 == 2 && frame.p2 != 0) {
        EXPECT_EQ(frame.data, data);
      }
    }
    if (c.result == KVR_SUCCESS) {
      EXPECT_EQ(token.area_frame(c.steps.size()).data, directory(c.after));
    }
  }
}

TEST(DataArea, WriteFailuresEndTheWriteBeforeTheDirectoryIsStored) {
  const Octets data(600, 0x42);
  {
    Token token(true);
    token.peer.fail(kSecurity);
    EXPECT_EQ(KV_DATA_Write(token.device_handle, 1, data.data(), 600), KVR_AUTHORITY_LIMIT);
    EXPECT_EQ(token.peer.frames(), 1u);
  }
  {
    Token token(true);
    token.peer.answer(kNeverWritten);
    token.peer.fail(kSecurity);
    EXPECT_EQ(KV_DATA_Write(token.device_handle, 1, data.data(), 600), KVR_AUTHORITY_LIMIT);
    EXPECT_EQ(token.peer.frames(), 2u);
  }
  {
    Token token(true);
    token.peer.answer(directory({{1, 1, 100, 1}}));
    token.peer.fail(kSecurity);  // the announcement of the move
    EXPECT_EQ(KV_DATA_Write(token.device_handle, 1, data.data(), 600), KVR_AUTHORITY_LIMIT);
    EXPECT_EQ(token.peer.frames(), 2u);
  }
  Token token(true);
  for (const std::int32_t slot : {0, 8, -8})
    EXPECT_EQ(KV_DATA_Write(token.device_handle, slot, data.data(), 1), KVR_INVALID_PARAM);
  EXPECT_EQ(KV_DATA_Write(token.device_handle, 1, nullptr, 1), KVR_INVALID_PARAM);
  EXPECT_EQ(KV_DATA_Write(token.handle, 1, data.data(), 1), KVR_INVALID_HANDLE);
  EXPECT_EQ(token.peer.frames(), 0u);
}

TEST(DataArea, ReadsFindTheSlotAndCopyWhatTheCapacityTakes) {
  const Octets stored = codec::testing::pattern(1000, 3);
  struct Case {
    const char* name;
    Octets before;
    std::int32_t slot;
    std::uint32_t capacity;
    bool buffer;
    std::uint32_t result;
    std::uint32_t copied;
  };
  const Octets two = directory({{2, 3, 20, 1}, {3, 1, 1000, 2}});
  const Octets cut(two.begin(), two.begin() + 30);  // the second entry is missing
  const Case cases[] = {
      {"the whole slot", two, 3, 2000, true, KVR_SUCCESS, 1000},
      {"a smaller capacity", two, 11, 100, true, KVR_SUCCESS, 100},
      {"no buffer", two, 3, 2000, false, KVR_SUCCESS, 1000},
      {"a slot not in the directory", two, 4, 2000, true, KVR_FILE_NOT_FOUND, 2000},
      {"count 255", directory({{2, 3, 20, 1}, {3, 1, 1000, 2}}, 255), 3, 2000, true, KVR_FILE_NOT_FOUND, 2000},
      {"an area never written", kNeverWritten, 3, 2000, true, KVR_FILE_NOT_FOUND, 2000},
      {"a count beyond the block", directory({{2, 3, 20, 1}, {3, 1, 1000, 2}}, 0x20000), 3, 2000, true,
       KVR_INTERNAL_ERROR, 2000},
      {"entries beyond the answer", cut, 3, 2000, true, KVR_INTERNAL_ERROR, 2000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Token token(true);
    token.peer.answer(c.before);
    token.peer.answer(stored);
    Octets out(2000, 0xEE);
    std::uint32_t length = c.capacity;
    EXPECT_EQ(KV_DATA_Read(token.device_handle, c.slot, c.buffer ? out.data() : nullptr, &length), c.result);
    EXPECT_EQ(length, c.copied);
    if (c.result != KVR_SUCCESS) {
      EXPECT_EQ(token.peer.frames(), 1u);
      continue;
    }
    ASSERT_EQ(token.peer.frames(), 2u);
    const SentFrame frame = token.area_frame(1);
    EXPECT_EQ(frame.p1, 3);
    EXPECT_EQ(frame.p2, 1);
    EXPECT_EQ(frame.length, 1000u);  // the stored length
    if (c.buffer) {
      EXPECT_EQ(Octets(out.begin(), out.begin() + c.copied), Octets(stored.begin(), stored.begin() + c.copied));
      EXPECT_EQ(out[c.copied], 0xEE);
    }
  }

  Token token(true);
  std::uint32_t length = 10;
  Octets out(10);
  EXPECT_EQ(KV_DATA_Read(token.device_handle, 8, out.data(), &length), KVR_INVALID_PARAM);
  EXPECT_EQ(KV_DATA_Read(token.device_handle, 1, out.data(), nullptr), KVR_INVALID_PARAM);
  EXPECT_EQ(KV_DATA_Read(0, 1, out.data(), &length), KVR_INVALID_HANDLE);
  EXPECT_EQ(token.peer.frames(), 0u);
}

TEST(DataArea, AProfileWithoutCommand68SendsItAnywayAndTheTokenDecides) {
  Token token;
  token.peer.fail(kUnknownIns);
  token.peer.fail(kUnknownIns);
  const Octets data(10, 1);
  EXPECT_EQ(KV_DATA_Write(token.device_handle, 1, data.data(), 10), KVR_NOT_SUPPORT);
  std::uint32_t length = 10;
  EXPECT_EQ(KV_DATA_Read(token.device_handle, 1, nullptr, &length), KVR_NOT_SUPPORT);
  ASSERT_EQ(token.peer.frames(), 2u);
  for (std::size_t i = 0; i < 2; ++i) {
    const SentFrame frame = token.peer.frame(i);
    EXPECT_EQ(frame.cla, 0x00);
    EXPECT_EQ(frame.ins, 0xFF);
    EXPECT_EQ(frame.p1, 0xFF);
    EXPECT_EQ(frame.p2, 0xFF);
    EXPECT_EQ(frame.length, 512u);
  }
}

// ---- Application data objects ----

// The reference cipher of a transfer cipher index, with the key and IV it takes from a challenge.
Octets transfer_decrypt(std::uint32_t cipher_index, Bytes challenge, Bytes data) {
  const testing::Algorithm algorithm = cipher_index == 3   ? testing::Algorithm::Aes
                                       : cipher_index == 4 ? testing::Algorithm::Sm4
                                                           : testing::Algorithm::Des;
  const std::size_t size = algorithm == testing::Algorithm::Des ? 8 : 16;
  return testing::cbc(algorithm, challenge.first(size), challenge.subspan(16, size), data, false);
}

void set_transfer_cipher(Token& token, std::uint32_t index) {
  store<u32>(MutableBytes(token.peer.device.info).subspan(devinfo::kKeyTransferCipher, 4), index, Endian::Little);
}

TEST(AppObjects, PutAndUpdateSendTheDataWrappedUnderTheTransferChallengeWithTheCodeAfterIt) {
  struct Case {
    std::uint32_t cipher_index;
    bool kept_pin;
    bool put;
    std::size_t wrapped;  // 13 bytes + 4: one block of 8 short of 24 for DES, 32 for the others
  };
  const Case cases[] = {{1, false, true, 24}, {3, true, true, 32}, {4, false, false, 32}, {4, true, false, 32}};
  const Octets data = text("object value!");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cipher_index * 10 + (c.kept_pin ? 1 : 0));
    Token token;
    set_transfer_cipher(token, c.cipher_index);
    const Octets auth_challenge = challenge32(0x11);
    const Octets transfer_challenge = challenge32(0x77);
    if (c.kept_pin) {
      (void)token.keep_pin();
      token.peer.answer(auth_challenge);
    }
    token.peer.answer(transfer_challenge);
    token.peer.answer(c.put ? Octets{0x34, 0x12} : Octets{});
    if (c.put) {
      std::uint32_t id = 0;
      ASSERT_EQ(KV_APP_PutObject(token.handle, data.data(), 13, &id), KVR_SUCCESS);
      EXPECT_EQ(id, 0x1234u);
    } else {
      ASSERT_EQ(KV_APP_UpdateObject(token.handle, data.data(), 13), KVR_SUCCESS);
    }

    // The code's challenge (P1 0) first, then the transfer's (P1 1), then the command.
    const std::size_t at = c.kept_pin ? 1 : 0;
    ASSERT_EQ(token.peer.frames(), at + 2);
    if (c.kept_pin) {
      EXPECT_EQ(token.peer.frame(0).p1, 0);
    }
    EXPECT_EQ(token.peer.frame(at).ins, kChallengeIns);
    EXPECT_EQ(token.peer.frame(at).p1, 1);
    const SentFrame frame = token.peer.frame(at + 1);
    EXPECT_EQ(frame.cla, 0x60);
    EXPECT_EQ(frame.ins, c.put ? 0xF9 : 0xFB);
    EXPECT_EQ(frame.p1, 0);
    EXPECT_EQ(frame.p2, 0);
    EXPECT_EQ(frame.length, c.put ? 2u : c.wrapped + (c.kept_pin ? 32 : 0));
    ASSERT_EQ(frame.data.size(), c.wrapped + (c.kept_pin ? 32 : 0));
    const Octets wrapped(frame.data.begin(), frame.data.begin() + static_cast<std::ptrdiff_t>(c.wrapped));
    Octets plain = cat({{13, 0, 0, 0}, data});
    plain.resize(c.wrapped, 0);
    EXPECT_EQ(transfer_decrypt(c.cipher_index, transfer_challenge, wrapped), plain);
    if (c.kept_pin) {
      EXPECT_EQ(Octets(frame.data.begin() + static_cast<std::ptrdiff_t>(c.wrapped), frame.data.end()),
                code_of(auth_challenge));
    }
  }
}

TEST(AppObjects, PutAndUpdateRefuseWhatTheyCannotSendAndStopAtAFailure) {
  Token token;
  set_transfer_cipher(token, 4);
  const Octets data(1949, 1);
  std::uint32_t id = 0;
  EXPECT_EQ(KV_APP_PutObject(token.handle, nullptr, 4, &id), KVR_INVALID_PARAM);
  EXPECT_EQ(KV_APP_PutObject(token.handle, data.data(), 0, &id), KVR_INVALID_PARAM);
  EXPECT_EQ(KV_APP_PutObject(token.handle, data.data(), 4, nullptr), KVR_INVALID_PARAM);
  EXPECT_EQ(KV_APP_PutObject(token.handle, data.data(), 1949, &id), KVR_INVALID_PARAM);
  EXPECT_EQ(KV_APP_UpdateObject(token.handle, nullptr, 4), KVR_INVALID_PARAM);
  EXPECT_EQ(KV_APP_UpdateObject(token.handle, data.data(), 0), KVR_INVALID_PARAM);
  EXPECT_EQ(KV_APP_UpdateObject(token.handle, data.data(), 1949), KVR_INVALID_PARAM);
  EXPECT_EQ(KV_APP_UpdateObject(token.device_handle, data.data(), 4), KVR_INVALID_HANDLE);
  EXPECT_EQ(token.peer.frames(), 0u);

  // A failed challenge sends nothing more; an answer without the id is short.
  token.peer.fail(kSecurity);
  EXPECT_EQ(KV_APP_PutObject(token.handle, data.data(), 4, &id), KVR_AUTHORITY_LIMIT);
  EXPECT_EQ(token.peer.frames(), 1u);
  token.peer.answer(challenge32(1));
  token.peer.answer({0x01});
  EXPECT_EQ(KV_APP_PutObject(token.handle, data.data(), 4, &id), KVR_INTERNAL_ERROR);
  token.peer.answer(challenge32(1));
  token.peer.fail(kNotFound);
  EXPECT_EQ(KV_APP_UpdateObject(token.handle, data.data(), 4), KVR_OBJECT_NOT_FOUND);
  EXPECT_EQ(id, 0u);

  // With a kept PIN the code comes first: its failed challenge spends no transfer challenge.
  token.peer.driver.sent.clear();
  (void)token.keep_pin();
  token.peer.fail(kSecurity);
  EXPECT_EQ(KV_APP_UpdateObject(token.handle, data.data(), 4), KVR_AUTHORITY_LIMIT);
  ASSERT_EQ(token.peer.frames(), 1u);
  EXPECT_EQ(token.peer.frame(0).p1, 0);
}

TEST(AppObjects, DeleteSendsTheIdsTwoLowBytesThenTheCode) {
  for (const bool kept : {false, true}) {
    SCOPED_TRACE(kept);
    Token token;
    const Octets challenge = challenge32(0x29);
    if (kept) {
      (void)token.keep_pin();
      token.peer.answer(challenge);
    }
    token.peer.answer();
    ASSERT_EQ(KV_APP_DeleteObject(token.handle, 0xABCD1234), KVR_SUCCESS);
    ASSERT_EQ(token.peer.frames(), kept ? 2u : 1u);
    const SentFrame frame = token.peer.frame(kept ? 1 : 0);
    EXPECT_EQ(frame.cla, 0x60);
    EXPECT_EQ(frame.ins, 0xFB);
    EXPECT_EQ(frame.data, kept ? cat({{0x34, 0x12}, code_of(challenge)}) : Octets({0x34, 0x12}));
  }
}

TEST(AppObjects, GetAsksForARangeOrEverythingAndCopiesTheAnswer) {
  struct Case {
    std::uint32_t start;
    std::uint32_t count;
    std::uint8_t p1;
    Octets data;
  };
  const Case cases[] = {
      {5, 3, 0x00, {0x05, 0x00, 0x08, 0x00}},
      {0x1FF, 0x102, 0x00, {0xFF, 0x01, 0x01, 0x03}},
      {5, 0xFFFFFFFF, 0xFF, {}},
  };
  const Octets objects = codec::testing::pattern(40, 0x20);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.count);
    Token token;
    token.peer.answer(objects);
    Octets out(64, 0);
    std::uint32_t count = c.count;
    std::uint32_t length = 64;
    ASSERT_EQ(KV_APP_GetObject(token.handle, c.start, &count, out.data(), &length), KVR_SUCCESS);
    EXPECT_EQ(length, 40u);
    EXPECT_EQ(Octets(out.begin(), out.begin() + 40), objects);
    ASSERT_EQ(token.peer.frames(), 1u);
    const SentFrame frame = token.peer.frame(0);
    EXPECT_EQ(frame.cla, 0x00);
    EXPECT_EQ(frame.ins, 0xF8);
    EXPECT_EQ(frame.p1, c.p1);
    EXPECT_EQ(frame.length, 64u);  // the caller's length
    EXPECT_EQ(frame.data, c.data);
  }

  // The capacity bounds the copy; a null buffer copies nothing but learns the length.
  Token token;
  token.peer.answer(objects);
  token.peer.answer(objects);
  Octets out(16, 0xEE);
  std::uint32_t count = 1;
  std::uint32_t length = 10;
  ASSERT_EQ(KV_APP_GetObject(token.handle, 0, &count, out.data(), &length), KVR_SUCCESS);
  EXPECT_EQ(length, 10u);
  EXPECT_EQ(Octets(out.begin(), out.begin() + 10), Octets(objects.begin(), objects.begin() + 10));
  EXPECT_EQ(out[10], 0xEE);
  length = 100;
  ASSERT_EQ(KV_APP_GetObject(token.handle, 0, &count, nullptr, &length), KVR_SUCCESS);
  EXPECT_EQ(length, 40u);
  EXPECT_EQ(KV_APP_GetObject(token.handle, 0, nullptr, out.data(), &length), KVR_INVALID_PARAM);
  EXPECT_EQ(KV_APP_GetObject(token.handle, 0, &count, out.data(), nullptr), KVR_INVALID_PARAM);
  token.peer.fail(kSecurity);
  EXPECT_EQ(KV_APP_GetObject(token.handle, 0, &count, out.data(), &length), KVR_AUTHORITY_LIMIT);
}

// ---- The command-83 sweep ----

TEST(Sweep, SelectsListsThenSendsEachVariantForTheApplicationAndItsObjects) {
  struct Frame83 {
    std::uint8_t p1;
    std::uint8_t p2;
    std::string name;
  };
  struct Case {
    std::uint32_t what;
    std::uint32_t mode;
    std::vector<Frame83> sent;
  };
  const Case cases[] = {
      {7, 3, {{0x20, 2, ""}, {0x23, 2, "f1"}, {0x23, 2, "f2"}, {0x10, 1, ""}, {0x13, 1, "c1"}}},
      {7, 0, {{0x20, 0, ""}, {0x23, 0, "f1"}, {0x23, 0, "f2"}, {0x10, 0, ""}, {0x13, 0, "c1"}}},
      {6, 2, {{0x10, 1, ""}, {0x13, 1, "c1"}}},
      {5, 1, {{0x20, 2, ""}, {0x23, 2, "f1"}, {0x23, 2, "f2"}}},
      {3, 1, {{0x20, 2, ""}, {0x10, 0, ""}}},
      {4, 3, {}},
      {0, 3, {}},
  };
  for (const bool big : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.what * 10 + c.mode);
      Token token(false, {.big_endian = big});
      const ScriptedDevice& peer = token.peer;
      const bool listed = (c.what & 4) != 0;
      token.peer.answer();  // select
      if (listed) {
        // A container in the file listing, and a file in the container listing, are not theirs.
        token.peer.answer(cat({named_entry(peer, 0x1001, 1, "f1"), named_entry(peer, 0x2001, 0x38, "x"),
                               named_entry(peer, 0x1002, 1, "f2")}));
        token.peer.answer(cat({named_entry(peer, 0x2001, 0x38, "c1"), named_entry(peer, 0x1003, 1, "y")}));
      }
      for (std::size_t i = 0; i < c.sent.size(); ++i) token.peer.answer();
      ASSERT_EQ(KV_CTN_RemoveKeys(token.handle, c.what, c.mode), KVR_SUCCESS);

      const std::size_t first = listed ? 3 : 1;
      ASSERT_EQ(token.peer.frames(), first + c.sent.size());
      const SentFrame select = token.peer.frame(0);
      EXPECT_EQ(select.ins, 0x91);
      EXPECT_EQ(select.p1, 8);
      if (listed) {
        EXPECT_EQ(token.peer.frame(1).p1, 1);  // files
        EXPECT_EQ(token.peer.frame(1).p2, 1);
        EXPECT_EQ(token.peer.frame(2).p1, 0);  // containers
        EXPECT_EQ(token.peer.frame(2).p2, 1);
      }
      for (std::size_t i = 0; i < c.sent.size(); ++i) {
        const SentFrame frame = token.peer.frame(first + i);
        EXPECT_EQ(frame.cla, 0x00) << i;
        EXPECT_EQ(frame.ins, 0xAA) << i;
        EXPECT_EQ(frame.p1, c.sent[i].p1) << i;
        EXPECT_EQ(frame.p2, c.sent[i].p2) << i;
        EXPECT_EQ(frame.data, text(c.sent[i].name)) << i;
      }
    }
  }
}

TEST(Sweep, TheFirstFailureEndsIt) {
  struct Case {
    std::size_t failing;  // the frame that fails
    std::uint32_t result;
  };
  // Frames: select, two listings, the application's variant 1, a file's, variant 2, a container's.
  const Case cases[] = {{0, KVR_OBJECT_NOT_FOUND}, {1, KVR_AUTHORITY_LIMIT}, {2, KVR_AUTHORITY_LIMIT},
                        {3, KVR_AUTHORITY_LIMIT},  {4, KVR_AUTHORITY_LIMIT}, {5, KVR_AUTHORITY_LIMIT},
                        {6, KVR_AUTHORITY_LIMIT}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.failing);
    Token token;
    const ScriptedDevice& peer = token.peer;
    const std::array<Octets, 7> answers{Octets{},
                                        named_entry(peer, 0x1001, 1, "f1"),
                                        named_entry(peer, 0x2001, 0x38, "c1"),
                                        Octets{},
                                        Octets{},
                                        Octets{},
                                        Octets{}};
    for (std::size_t i = 0; i < answers.size(); ++i) {
      if (i == c.failing) {
        token.peer.fail(i == 0 ? kNotFound : kSecurity);
        break;
      }
      token.peer.answer(answers[i]);
    }
    EXPECT_EQ(KV_CTN_RemoveKeys(token.handle, 7, 3), c.result);
    EXPECT_EQ(token.peer.frames(), c.failing + 1);
  }
  EXPECT_EQ(KV_CTN_RemoveKeys(0, 7, 3), KVR_INVALID_HANDLE);
}

}  // namespace
}  // namespace skf::devlib
