// The fingerprint module and the application data area: enrolment, listing, matching and removal
// on the simulated token, where a match stands in for the PIN; the commands whose meaning only
// the token knows against a scripted peer (the bytes sent and what is made of the answer).
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <functional>
#include <memory>
#include <string_view>
#include <vector>

#include "base/kvr.hpp"
#include "devlib/core/application.hpp"
#include "devlib/core/fingerprint.hpp"
#include "devlib/core/pin.hpp"
#include "devlib/core/registry.hpp"
#include "devlib/function_list.hpp"
#include "devlib/keys/key_files.hpp"
#include "key_token.hpp"
#include "token_support.hpp"

namespace skf::devlib {
namespace {

using key::kInContainer;
using key::kSigningPair;
using key::kSm2;
using testing::cat;
using testing::Octets;
using testing::text;

constexpr std::uint32_t kMatchFailed = 0xE8000063;
constexpr std::uint32_t kNotLeave = 0xE8000064;
constexpr std::uint32_t kNotTouch = 0xE8000065;
constexpr std::uint32_t kAlreadyRegistered = 0xE8000066;
constexpr std::uint32_t kInvalidId = 0xE8000060;

constexpr std::uint8_t kInsMatch = 0x71;
constexpr std::uint8_t kInsKeyOp = 0xC1;
constexpr std::uint8_t kClaFingerprintCode = 0x04;
constexpr std::uint32_t kSm2Bits = kSm2 | 256;
constexpr std::uint32_t kBothParts = 0x30000;

Octets record_of(std::uint8_t id, std::string_view name) {
  Octets record(kEnrolmentRecord, 0);
  record[0] = id;
  std::memcpy(record.data() + 1, name.data(), name.size());
  return record;
}

Octets name_field(std::string_view name) {
  Octets field(kFingerName, 0);
  std::memcpy(field.data(), name.data(), name.size());
  return field;
}

// ---- The simulated token ----

class FingerToken : public testing::KeyToken {
 public:
  std::uint32_t enrol(std::uint8_t id, std::string_view name, const Octets& finger) {
    token.touch_sensor(finger);
    const Octets record = record_of(id, name);
    const std::uint32_t result = slots->KV_FP_Register(application, record.data());
    token.lift_finger();
    return result;
  }
  std::uint32_t match(const Octets& finger, std::uint8_t* id, Octets* value = nullptr) {
    token.touch_sensor(finger);
    std::uint32_t length = 0;
    const std::uint32_t result =
        slots->KV_FP_Match(application, id, value ? value->data() : nullptr, value ? &length : nullptr);
    token.lift_finger();
    if (value && result == KVR_SUCCESS) {
      EXPECT_EQ(length, kFingerValue);
    }
    return result;
  }
  // The container's SM2 signing pair, made by the token.
  void make_pair() const {
    KV_ASYMKEY pair{};
    pair.attributes = kSm2Bits | kInContainer | kSigningPair | kBothParts;
    ASSERT_EQ(slots->KV_KEY_GenKeyPair(container, &pair), KVR_SUCCESS);
  }
  // A signature of a 32-byte digest with it.
  [[nodiscard]] std::uint32_t sign() const {
    std::array<std::uint8_t, 64> signature{};
    auto length = static_cast<std::uint32_t>(signature.size());
    const Octets digest = testing::sm3(text("message"));
    return slots->KV_KEY_AsymOperation(container, kSm2Bits | kInContainer | kSigningPair, nullptr, digest.data(),
                                       static_cast<std::uint32_t>(digest.size()), signature.data(), &length);
  }
  [[nodiscard]] std::vector<Octets> listed(std::uint32_t handle) const {
    std::vector<std::uint8_t> buffer(kMaxFingerEntries * kFingerEntry);
    auto count = static_cast<std::uint32_t>(buffer.size());
    EXPECT_EQ(slots->KV_FP_List(handle, buffer.data(), &count), KVR_SUCCESS);
    std::vector<Octets> entries;
    for (std::uint32_t i = 0; i < count; ++i) {
      entries.emplace_back(buffer.begin() + i * kFingerEntry, buffer.begin() + (i + 1) * kFingerEntry);
    }
    return entries;
  }
  [[nodiscard]] std::shared_ptr<ApplicationObject> object() const { return lookup<ApplicationObject>(application); }
};

TEST(SimFingerprint, EnrolledFingersAreListedByIdMatchedAndRemoved) {
  FingerToken sim;
  const Octets thumb = text("thumb ridges");
  const Octets index = text("index ridges");
  ASSERT_EQ(sim.enrol(7, "thumb", thumb), KVR_SUCCESS);
  ASSERT_EQ(sim.enrol(2, "index", index), KVR_SUCCESS);
  EXPECT_EQ(sim.enrol(7, "again", index), kAlreadyRegistered);
  const Octets record = record_of(3, "none");
  EXPECT_EQ(sim.slots->KV_FP_Register(sim.application, record.data()), kNotTouch);

  // The token lists in enrolment order and 33-byte entries: sorted by id and widened with a zero u32.
  const Octets zero(4, 0);
  const std::vector<Octets> expected{cat({{2}, name_field("index"), zero}), cat({{7}, name_field("thumb"), zero})};
  EXPECT_EQ(sim.listed(sim.application), expected);
  EXPECT_EQ(sim.listed(sim.device_handle), expected) << "the device lists every application's fingerprints";
  std::uint32_t count = 0;
  EXPECT_EQ(sim.slots->KV_FP_List(sim.application, nullptr, &count), KVR_SUCCESS);
  EXPECT_EQ(count, 2u);
  // Room for one entry: nothing is written, the count says how many there are.
  Octets small(kFingerEntry, 0xEE);
  count = static_cast<std::uint32_t>(small.size());
  EXPECT_EQ(sim.slots->KV_FP_List(sim.application, small.data(), &count), KVR_BUFFER_TOO_SMALL);
  EXPECT_EQ(count, 2u);
  EXPECT_EQ(small, Octets(kFingerEntry, 0xEE));

  // Any finger (0xFF): the matched id comes back; one id: P1 1 and the id in P2.
  std::uint8_t id = 0xFF;
  EXPECT_EQ(sim.match(index, &id), KVR_SUCCESS);
  EXPECT_EQ(id, 2);
  id = 7;
  EXPECT_EQ(sim.match(index, &id), kMatchFailed);
  EXPECT_EQ(sim.match(thumb, &id), KVR_SUCCESS);
  EXPECT_EQ(id, 7);
  EXPECT_EQ(sim.match(text("a stranger"), nullptr), kMatchFailed);
  EXPECT_EQ(sim.slots->KV_FP_Match(sim.application, nullptr, nullptr, nullptr), kNotTouch);
  const sim::Trace matches = sim.trace_of(kInsMatch);
  ASSERT_GE(matches.size(), 3u);
  EXPECT_EQ(matches[0].p1, 0);
  EXPECT_EQ(matches[0].p2, 0xFF);
  EXPECT_EQ(matches[1].p1, 1);
  EXPECT_EQ(matches[1].p2, 0x87);

  EXPECT_EQ(sim.slots->KV_FP_Unregister(sim.application, 2, 0), KVR_SUCCESS);
  EXPECT_EQ(sim.slots->KV_FP_Unregister(sim.application, 2, 0), kInvalidId);
  EXPECT_EQ(sim.listed(sim.application), (std::vector<Octets>{cat({{7}, name_field("thumb"), zero})}));
  EXPECT_EQ(sim.match(index, nullptr), kMatchFailed);
}

TEST(SimFingerprint, AMatchAuthorisesASignatureAsThePinDoes) {
  FingerToken sim;
  const Octets thumb = text("thumb ridges");
  ASSERT_EQ(sim.enrol(1, "thumb", thumb), KVR_SUCCESS);
  sim.make_pair();
  ASSERT_EQ(sim.sign(), KVR_SUCCESS);

  sim.logout();
  EXPECT_NE(sim.sign(), KVR_SUCCESS) << "no PIN and no finger";
  EXPECT_EQ(sim.match(text("a stranger"), nullptr), kMatchFailed);
  EXPECT_EQ(sim.object()->kept_pin_length, 0u) << "a failed match keeps nothing";
  EXPECT_NE(sim.sign(), KVR_SUCCESS);

  Octets first(kFingerValue);
  ASSERT_EQ(sim.match(thumb, nullptr, &first), KVR_SUCCESS);
  EXPECT_EQ(sim.object()->kept_pin_length, kFingerValue);
  EXPECT_NE(sim.object()->flags & kAppByFingerprint, 0u);
  sim.token.clear_trace();
  EXPECT_EQ(sim.sign(), KVR_SUCCESS);
  const sim::Trace signs = sim.trace_of(kInsKeyOp);
  ASSERT_EQ(signs.size(), 1u);
  EXPECT_EQ(signs[0].cla & kClaFingerprintCode, kClaFingerprintCode) << "the code is flagged as by fingerprint";

  // The value is the application's: each match hands over the same one, under a fresh challenge.
  Octets second(kFingerValue);
  ASSERT_EQ(sim.match(thumb, nullptr, &second), KVR_SUCCESS);
  EXPECT_EQ(first, second);
  EXPECT_EQ(sim.sign(), KVR_SUCCESS);
}

// ---- The scripted peer ----

struct ScriptedFingers {
  explicit ScriptedFingers(const testing::DeviceSetup& setup = {}) : peer(setup) {
    std::uint32_t library = 0;
    EXPECT_EQ(add_library(std::make_shared<LibraryObject>(), &library), KVR_SUCCESS);
    EXPECT_EQ(current_registry()->table<DeviceObject>().add(device, &handle), KVR_SUCCESS);
    application->device = device;
    EXPECT_EQ(current_registry()->table<ApplicationObject>().add(application, &app), KVR_SUCCESS);
  }
  ~ScriptedFingers() { destroy_registry(); }
  ScriptedFingers(const ScriptedFingers&) = delete;
  ScriptedFingers& operator=(const ScriptedFingers&) = delete;

  [[nodiscard]] testing::SentFrame last() const { return peer.frame(peer.frames() - 1); }

  testing::ScriptedDevice peer;
  std::shared_ptr<DeviceObject> device{std::shared_ptr<void>{}, &peer.device};
  std::shared_ptr<ApplicationObject> application = std::make_shared<ApplicationObject>();
  std::uint32_t handle = 0;
  std::uint32_t app = 0;
};

TEST(ScriptedFingerprint, AMatchDecryptsTheValueUnderItsChallengeAndKeepsIt) {
  ScriptedFingers scripted;
  const Octets challenge = codec::testing::pattern(32, 0x31);
  const Octets value = codec::testing::pattern(16, 0xC0);
  const Octets sealed =
      testing::cbc(testing::Algorithm::Des, Bytes(challenge).first(8), Bytes(challenge).subspan(16, 8), value, true);
  scripted.application->flags = kAppAdminVerified;  // an administrator PIN was kept before
  scripted.peer.answer(challenge);
  scripted.peer.answer(cat({{0x05, 0x00}, sealed}));
  std::uint8_t id = 0xFF;
  Octets out(16);
  std::uint32_t length = 0;
  ASSERT_EQ(KV_FP_Match(scripted.app, &id, out.data(), &length), KVR_SUCCESS);
  EXPECT_EQ(id, 5);
  EXPECT_EQ(out, value);
  EXPECT_EQ(length, 16u);
  ASSERT_EQ(scripted.peer.frames(), 2u);
  const auto fetch = scripted.peer.frame(0);
  EXPECT_EQ(fetch.ins, 0x80);
  EXPECT_EQ(fetch.p1, 1);
  EXPECT_EQ(fetch.length, 32u);
  const auto match = scripted.peer.frame(1);
  EXPECT_EQ(match.cla, 0);
  EXPECT_EQ(match.ins, kInsMatch);
  EXPECT_EQ(match.p1, 0);
  EXPECT_EQ(match.p2, 0xFF);
  EXPECT_EQ(match.length, 18u);
  // Kept as a verified PIN is: encrypted under the in-memory key with the device cipher (SM4).
  EXPECT_EQ(scripted.application->kept_pin_length, 16u);
  EXPECT_EQ(scripted.application->flags, kAppByFingerprint);
  EXPECT_EQ(Octets(scripted.application->kept_pin.span().begin(), scripted.application->kept_pin.span().end()),
            testing::ecb(testing::Algorithm::Sm4, Bytes(scripted.peer.device.mem_key.span()).first(16), value, true));
}

TEST(ScriptedFingerprint, AShortMatchAnswerLeavesTheApplicationUnverified) {
  ScriptedFingers scripted;
  for (const std::size_t size : {15U, 17U}) {
    scripted.peer.answer(codec::testing::pattern(32, 0x31));
    scripted.peer.answer(codec::testing::pattern(size, 0x01));
    std::uint8_t id = 0x42;
    EXPECT_EQ(KV_FP_Match(scripted.app, &id, nullptr, nullptr), KVR_INTERNAL_ERROR) << size;
    EXPECT_EQ(id, 0x42);
    EXPECT_EQ(scripted.application->kept_pin_length, 0u);
    EXPECT_EQ(scripted.application->flags & kAppByFingerprint, 0u);
  }
  // A failing challenge ends the match before it is sent.
  scripted.peer.fail(0x6A86);
  EXPECT_EQ(KV_FP_Match(scripted.app, nullptr, nullptr, nullptr), KVR_INVALID_PARAM);
  EXPECT_EQ(scripted.peer.frames(), 5u);
  EXPECT_EQ(KV_FP_Match(scripted.handle, nullptr, nullptr, nullptr), KVR_INVALID_HANDLE);
}

TEST(ScriptedFingerprint, ListingsAreSortedAndWidenedToTheLongEntry) {
  // Without feature 0x200: P2 0, 33-byte entries widened with a zero u32.
  {
    ScriptedFingers scripted;
    scripted.peer.answer(cat({{9}, name_field("nine"), {2}, name_field("two")}));
    std::vector<std::uint8_t> buffer(2 * kFingerEntry, 0xEE);
    auto count = static_cast<std::uint32_t>(buffer.size());
    ASSERT_EQ(KV_FP_List(scripted.handle, buffer.data(), &count), KVR_SUCCESS);
    EXPECT_EQ(count, 2u);
    EXPECT_EQ(Octets(buffer.begin(), buffer.end()),
              cat({{2}, name_field("two"), {0, 0, 0, 0}, {9}, name_field("nine"), {0, 0, 0, 0}}));
    const auto frame = scripted.last();
    EXPECT_EQ(frame.ins, 0x74);
    EXPECT_EQ(frame.p1, 1);  // a device handle
    EXPECT_EQ(frame.p2, 0);
    EXPECT_EQ(frame.length, 1850u);

    // A listing that does not fit the caller's room writes nothing; without a buffer only the
    // count comes back.
    const Octets three = cat({{7}, name_field("seven"), {1}, name_field("one"), {3}, name_field("three")});
    scripted.peer.answer(three);
    buffer.assign(buffer.size(), 0xEE);
    count = static_cast<std::uint32_t>(buffer.size());
    EXPECT_EQ(KV_FP_List(scripted.handle, buffer.data(), &count), KVR_BUFFER_TOO_SMALL);
    EXPECT_EQ(count, 3u);
    EXPECT_EQ(buffer, std::vector<std::uint8_t>(2 * kFingerEntry, 0xEE));
    scripted.peer.answer(three);
    count = 0;
    ASSERT_EQ(KV_FP_List(scripted.handle, nullptr, &count), KVR_SUCCESS);
    EXPECT_EQ(count, 3u);
  }
  // With it: P2 1, 37-byte entries copied with the token's u32; a trailing partial entry is none.
  {
    ScriptedFingers scripted({.features = kFeatureLongFingerEntries});
    const Octets four = cat({{4}, name_field("four"), {1, 2, 3, 4}});
    const Octets one = cat({{1}, name_field("one"), {5, 6, 7, 8}});
    scripted.peer.answer(cat({four, one, {0x33, 0x44}}));
    std::vector<std::uint8_t> buffer(740);
    auto count = static_cast<std::uint32_t>(buffer.size());
    ASSERT_EQ(KV_FP_List(scripted.app, buffer.data(), &count), KVR_SUCCESS);
    EXPECT_EQ(count, 2u);
    EXPECT_EQ(Octets(buffer.begin(), buffer.begin() + 2 * kFingerEntry), cat({one, four}));
    EXPECT_EQ(scripted.last().p1, 0);  // an application handle
    EXPECT_EQ(scripted.last().p2, 1);
    scripted.peer.fail(0x7009);
    EXPECT_EQ(KV_FP_List(scripted.app, buffer.data(), &count), 0xE8000068);
    EXPECT_EQ(KV_FP_List(scripted.app, buffer.data(), nullptr), KVR_INVALID_PARAM);
    EXPECT_EQ(KV_FP_List(0, buffer.data(), &count), KVR_INVALID_HANDLE);
  }
}

TEST(ScriptedFingerprint, TheStatusIsNeverSuccess) {
  ScriptedFingers scripted;
  scripted.peer.answer();
  EXPECT_EQ(KV_FP_GetStatus(scripted.handle), kNotTouch);
  scripted.peer.fail(0x7005);
  EXPECT_EQ(KV_FP_GetStatus(scripted.handle), kNotLeave);
  EXPECT_EQ(scripted.last().ins, 0x75);
  EXPECT_EQ(KV_FP_GetStatus(scripted.app), KVR_INVALID_HANDLE) << "a device operation";
}

TEST(ScriptedFingerprint, ApplicationDataGoesInPiecesAndComesBackCut) {
  ScriptedFingers scripted;
  const Octets data = codec::testing::pattern(1025, 0x10);
  for (int i = 0; i < 3; ++i) scripted.peer.answer();
  ASSERT_EQ(KV_APP_WriteData(scripted.app, 0, 0, data.data(), 1025, 0, 0x21), KVR_SUCCESS);
  ASSERT_EQ(scripted.peer.frames(), 3u);
  const std::array<std::size_t, 3> sizes{512, 512, 1};
  for (std::size_t i = 0; i < 3; ++i) {
    const auto frame = scripted.peer.frame(i);
    EXPECT_EQ(frame.ins, 0x7C);
    EXPECT_EQ(frame.cla, 0);
    EXPECT_EQ(frame.p1, 0x21);
    EXPECT_EQ(frame.p2, i);
    EXPECT_EQ(frame.length, sizes[i]);
    EXPECT_EQ(Octets(frame.data.begin(), frame.data.begin() + static_cast<std::ptrdiff_t>(sizes[i])),
              Octets(data.begin() + static_cast<std::ptrdiff_t>(512 * i),
                     data.begin() + static_cast<std::ptrdiff_t>(512 * i + sizes[i])));
  }
  // The first failing piece ends the write.
  scripted.peer.answer();
  scripted.peer.fail(0x6A84);
  EXPECT_NE(KV_APP_WriteData(scripted.app, 0, 0, data.data(), 1025, 0, 0), KVR_SUCCESS);
  EXPECT_EQ(scripted.peer.frames(), 5u);
  EXPECT_EQ(KV_APP_WriteData(scripted.app, 0, 0, data.data(), 0, 0, 0), KVR_INVALID_PARAM);

  const Octets stored = codec::testing::pattern(100, 0x50);
  scripted.peer.answer(stored);
  std::array<std::uint8_t, 10> small{};
  std::uint32_t length = 10;
  ASSERT_EQ(KV_APP_ReadData(scripted.app, 0, 0, small.data(), &length), KVR_SUCCESS);
  EXPECT_EQ(length, 10u);
  EXPECT_EQ(Octets(small.begin(), small.end()), Octets(stored.begin(), stored.begin() + 10));
  EXPECT_EQ(scripted.last().ins, 0x7B);
  EXPECT_EQ(scripted.last().length, 2048u);
  scripted.peer.answer(Octets(stored.begin(), stored.begin() + 4));
  std::array<std::uint8_t, 64> large{};
  length = 64;
  ASSERT_EQ(KV_APP_ReadData(scripted.app, 0, 0, large.data(), &length), KVR_SUCCESS);
  EXPECT_EQ(length, 4u);
  EXPECT_EQ(KV_APP_ReadData(scripted.app, 0, 0, nullptr, &length), KVR_INVALID_PARAM);
}

// With a kept PIN the protected commands end with its code, SM3(SM3(PIN) || challenge of P1 0).
TEST(ScriptedFingerprint, ProtectedCommandsOfAnApplicationEndWithTheCode) {
  ScriptedFingers scripted;
  ASSERT_EQ(keep_pin(scripted.peer.device, *scripted.application, as_bytes("1234")), KVR_SUCCESS);
  const Octets challenge = codec::testing::pattern(32, 0x61);
  const Octets code = testing::sm3(cat({testing::sm3(text("1234")), challenge}));

  scripted.peer.answer(challenge);
  scripted.peer.answer();
  const Octets record = record_of(0x0C, "left thumb");
  ASSERT_EQ(KV_FP_Register(scripted.app, record.data()), KVR_SUCCESS);
  auto frame = scripted.last();
  EXPECT_EQ(frame.cla, 0x20);
  EXPECT_EQ(frame.ins, 0x70);
  EXPECT_EQ(frame.p1, 0x0C);
  EXPECT_EQ(frame.data, cat({name_field("left thumb"), code}));

  scripted.peer.answer(challenge);
  scripted.peer.answer(text("data"));
  std::array<std::uint8_t, 8> out{};
  std::uint32_t length = 8;
  ASSERT_EQ(KV_APP_ReadData(scripted.app, 0, 0, out.data(), &length), KVR_SUCCESS);
  frame = scripted.last();
  EXPECT_EQ(frame.cla, 0x28);  // flags 5
  EXPECT_EQ(Octets(frame.data.begin(), frame.data.begin() + 32), code);

  scripted.peer.answer(challenge);
  scripted.peer.answer();
  ASSERT_EQ(KV_FP_Unbind(scripted.app, 3, 0x0102), KVR_SUCCESS);
  frame = scripted.last();
  EXPECT_EQ(frame.cla, 0x20);
  EXPECT_EQ(frame.ins, 0x52);
  EXPECT_EQ(frame.data, cat({{0x02, 0x01}, code}));

  // Through the device handle no code is sent.
  scripted.peer.answer();
  ASSERT_EQ(KV_FP_Unbind(scripted.handle, 3, 0x0102), KVR_SUCCESS);
  frame = scripted.last();
  EXPECT_EQ(frame.cla, 0);
  EXPECT_EQ(Octets(frame.data.begin(), frame.data.begin() + 2), (Octets{0x02, 0x01}));
  EXPECT_EQ(frame.length, 2u);
}

// The single commands without a kept PIN: the bytes each sends.
TEST(ScriptedFingerprint, SingleCommandsSendTheirBytes) {
  ScriptedFingers scripted;
  const std::uint32_t dev = scripted.handle;
  const std::uint32_t app = scripted.app;
  const Octets data = text("template");
  struct Case {
    const char* name;
    std::function<std::uint32_t()> call;
    std::uint8_t ins, p1, p2;
    Octets sent;
  };
  const Octets record = record_of(0xFF, "0123456789");
  const std::vector<Case> cases{
      {"register", [&] { return KV_FP_Register(app, record.data()); }, 0x70, 0xFF, 0, name_field("0123456789")},
      {"unregister", [&] { return KV_FP_Unregister(app, 4, 0x12); }, 0x72, 4, 2, {}},
      {"cancel", [&] { return KV_FP_Cancel(app); }, 0x76, 0, 0, {}},
      {"sensor off", [&] { return KV_FP_SensorOff(dev); }, 0x7D, 0, 0, {}},
      {"adjust sensor", [&] { return KV_FP_AdjustSensor(dev); }, 0x7D, 1, 0, {}},
      {"configure device", [&] { return KV_FP_Configure(dev, 3, 0x11223344); }, 0x7E, 1, 3, {0x44, 0x33, 0x22, 0x11}},
      {"configure app", [&] { return KV_FP_Configure(app, 5, 1); }, 0x7E, 0, 5, {1, 0, 0, 0}},
      {"stop register", [&] { return KV_FP_StopRegister(app, 9); }, 0x79, 9, 0, {}},
      {"bind", [&] { return KV_FP_Bind(app, 6, 0x0A0B, data.data(), 8); }, 0x50, 6, 0, cat({{0x0B, 0x0A}, data})},
  };
  for (const Case& c : cases) {
    scripted.peer.answer();
    ASSERT_EQ(c.call(), KVR_SUCCESS) << c.name;
    const auto frame = scripted.last();
    EXPECT_EQ(frame.cla, 0) << c.name;
    EXPECT_EQ(frame.ins, c.ins) << c.name;
    EXPECT_EQ(frame.p1, c.p1) << c.name;
    EXPECT_EQ(frame.p2, c.p2) << c.name;
    if (!c.sent.empty()) {
      EXPECT_EQ(frame.length, c.sent.size()) << c.name;
      EXPECT_EQ(Octets(frame.data.begin(), frame.data.begin() + static_cast<std::ptrdiff_t>(c.sent.size())), c.sent)
          << c.name;
    }
    scripted.peer.fail(0x7003);
    EXPECT_EQ(c.call(), 0xE8000062) << c.name << ": the token's code comes back";
  }
  EXPECT_EQ(KV_FP_Register(app, nullptr), KVR_INVALID_PARAM);
  EXPECT_EQ(KV_FP_Register(dev, record.data()), KVR_INVALID_HANDLE);
  EXPECT_EQ(KV_FP_SensorOff(app), KVR_INVALID_HANDLE);
  EXPECT_EQ(KV_FP_Bind(app, 6, 1, nullptr, 8), KVR_INVALID_PARAM);
}

TEST(ScriptedFingerprint, ModuleInformationAndTheDeviceLevelMatch) {
  ScriptedFingers scripted;
  scripted.peer.answer({1, 2, 3, 4, 5, 6, 7});
  std::array<std::uint8_t, kModuleInfo> info{};
  ASSERT_EQ(KV_FP_GetInfo(scripted.handle, info.data()), KVR_SUCCESS);
  EXPECT_EQ(info, (std::array<std::uint8_t, kModuleInfo>{1, 2, 3, 4, 5, 6}));
  EXPECT_EQ(scripted.last().ins, 0x73);
  EXPECT_EQ(scripted.last().length, 6u);
  scripted.peer.answer({9, 9, 9});
  info.fill(0);
  EXPECT_EQ(KV_FP_GetInfo(scripted.handle, info.data()), KVR_INTERNAL_ERROR);
  EXPECT_EQ(info, (std::array<std::uint8_t, kModuleInfo>{}));

  // By the device: no challenge, P2 0, the type and data; only the id comes back.
  const Octets data = text("probe");
  scripted.peer.answer({0x0D});
  std::uint8_t id = 0;
  ASSERT_EQ(KV_FP_MatchExt(scripted.handle, 0x0201, &id, data.data(), 5, nullptr, nullptr), KVR_SUCCESS);
  EXPECT_EQ(id, 0x0D);
  ASSERT_EQ(scripted.peer.frames(), 3u);
  const auto frame = scripted.last();
  EXPECT_EQ(frame.ins, 0x51);
  EXPECT_EQ(frame.p1, 0);
  EXPECT_EQ(frame.p2, 0);
  EXPECT_EQ(Octets(frame.data.begin(), frame.data.begin() + 7), cat({{0x01, 0x02}, data}));
  scripted.peer.answer();
  EXPECT_EQ(KV_FP_MatchExt(scripted.handle, 1, &id, data.data(), 5, nullptr, nullptr), KVR_INTERNAL_ERROR);

  // By the application: a challenge first, and the value kept as after a match.
  const Octets challenge = codec::testing::pattern(32, 0x07);
  const Octets value = codec::testing::pattern(16, 0x70);
  scripted.peer.answer(challenge);
  scripted.peer.answer(cat({{0x03, 0x00},
                            testing::cbc(testing::Algorithm::Des, Bytes(challenge).first(8),
                                         Bytes(challenge).subspan(16, 8), value, true)}));
  Octets out(16);
  ASSERT_EQ(KV_FP_MatchExt(scripted.app, 1, &id, data.data(), 5, out.data(), nullptr), KVR_SUCCESS);
  EXPECT_EQ(id, 3);
  EXPECT_EQ(out, value);
  EXPECT_EQ(scripted.application->kept_pin_length, 16u);
}

}  // namespace
}  // namespace skf::devlib
