// Applications and PINs against the simulated token, which judges every authentication code,
// counts tries and blocks PINs with its own cryptography; OpenSSL decrypts the kept PIN.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <string>
#include <tuple>
#include <vector>

#include "base/caller_memory.hpp"
#include "base/kvr.hpp"
#include "devlib/core/app_create.hpp"
#include "devlib/core/application.hpp"
#include "devlib/core/device.hpp"
#include "devlib/core/device_ops.hpp"
#include "devlib/core/library.hpp"
#include "devlib/core/pin.hpp"
#include "devlib/core/registry.hpp"
#include "devlib/core/session.hpp"
#include "devlib/token/file_system.hpp"
#include "devlib/token/secure_messaging.hpp"
#include "support/sim_machine.hpp"
#include "token_support.hpp"

namespace skf::devlib {
namespace {

using skf::testing::InstalledSimMachine;
using testing::host_id;
using testing::Octets;
using testing::text;

constexpr std::uint8_t kInsChallenge = 0x80;
constexpr std::uint8_t kInsVerify = 0xA0;
constexpr std::uint8_t kInsReset = 0xA7;
constexpr std::uint8_t kInsPinInfo = 0xA5;

constexpr std::string_view kUserPin = "12345678";
constexpr std::string_view kAdminPin = "admin-pin";

// The names of a caller list: each with its NUL, then a NUL.
std::vector<std::string> names_of(const char* list) {
  std::vector<std::string> names;
  for (const char* at = list; at && *at; at += std::strlen(at) + 1) names.emplace_back(at);
  return names;
}

// One library and one or more opened tokens of a simulated machine.
class Tokens {
 public:
  explicit Tokens(sim::Personality personality = {}, std::string letters = "E") {
    // A library object reaches one device: one for each token.
    for (const char letter : letters) {
      tokens.push_back(&machine->add_token(letter, personality));
      KV_LIB_CONFIG config{};
      config.device_type = 0x400;
      std::uint32_t library = 0;
      EXPECT_EQ(KV_LIB_Init(&config, &library), 0u);
      std::uint32_t handle = 0;
      EXPECT_EQ(KV_DEV_Open(library, std::string(1, letter).c_str(), &handle), 0u);
      handles.push_back(handle);
    }
  }
  ~Tokens() { destroy_registry(); }
  Tokens(const Tokens&) = delete;
  Tokens& operator=(const Tokens&) = delete;

  [[nodiscard]] std::shared_ptr<DeviceObject> device(std::size_t at = 0) const {
    return lookup<DeviceObject>(handles[at]);
  }
  [[nodiscard]] sim::Token& token(std::size_t at = 0) const { return *tokens[at]; }

  // Device authentication with the token's SM4 key: the challenge, zero-padded and encrypted.
  void authenticate(std::size_t at = 0) const {
    std::array<std::uint8_t, 8> challenge{};
    {
      const Session session(*device(at));
      ASSERT_EQ(KV_DEV_GetChallenge(session, 0, challenge), KVR_SUCCESS);
    }
    Octets padded(challenge.begin(), challenge.end());
    padded.resize(16, 0);
    const Octets proof = testing::ecb(testing::Algorithm::Sm4, token(at).personality().device_key, padded, true);
    ASSERT_EQ(KV_DEV_Auth(handles[at], proof.data(), static_cast<std::uint32_t>(proof.size())), KVR_SUCCESS);
  }

  // An application made with the file-system commands alone: directory, key file and PIN records.
  void make_application(std::string_view name, std::uint32_t user_tries = 5, std::uint32_t admin_tries = 3,
                        std::size_t at = 0) const {
    const Session token(*device(at));
    ASSERT_EQ(KV_FS_Select(token, kSelectFileId, host_id(kMasterFileId), nullptr), KVR_SUCCESS);
    ASSERT_EQ(KV_FS_CreateObject(token, {.kind = 4, .name = name, .file_id = KV_FS_GetFid(token, 4)}), KVR_SUCCESS);
    ASSERT_EQ(KV_FS_CreateObject(token, {.kind = 5, .size = 256, .file_id = 0x3F01}), KVR_SUCCESS);
    ASSERT_EQ(KV_SM_WriteKeyRecord(token, kRecordAppDerived, 4, {}, 0, 6, 0x0F), KVR_SUCCESS);
    const Octets admin = testing::sm3(text(kAdminPin));
    const Octets user = testing::sm3(text(kUserPin));
    ASSERT_EQ(KV_SM_WriteKeyRecord(token, kRecordAdminPin, 4, admin, 4, admin_tries, 0x45), KVR_SUCCESS);
    ASSERT_EQ(KV_SM_WriteKeyRecord(token, kRecordUserPin, 4, user, 2, user_tries, 0x25), KVR_SUCCESS);
    ASSERT_EQ(KV_FS_Select(token, kSelectFileId, host_id(kMasterFileId), nullptr), KVR_SUCCESS);
  }

  // Opens an application as the layer above does: the master file first.
  [[nodiscard]] std::uint32_t open(std::string_view name, std::size_t at = 0) const {
    EXPECT_EQ(KV_DEV_SelectMF(handles[at]), KVR_SUCCESS);
    std::uint32_t application = 0;
    EXPECT_EQ(KV_APP_Open(handles[at], std::string(name).c_str(), &application), KVR_SUCCESS);
    return application;
  }

  [[nodiscard]] std::vector<std::string> list(std::size_t at = 0) const {
    EXPECT_EQ(KV_DEV_SelectMF(handles[at]), KVR_SUCCESS);
    char* list = nullptr;
    EXPECT_EQ(KV_APP_Enum(handles[at], &list), KVR_SUCCESS);
    std::vector<std::string> names = names_of(list);
    free_for_caller(list);
    return names;
  }

  InstalledSimMachine machine;
  std::vector<sim::Token*> tokens;
  std::vector<std::uint32_t> handles;
};

// The kept PIN, decrypted with the in-memory key: what the object proves later commands with.
std::string kept_pin(const ApplicationObject& application) {
  const Octets plain =
      testing::ecb(testing::Algorithm::Sm4, application.device->mem_key.span(), application.kept_pin.span(), false);
  return {plain.begin(), plain.begin() + application.kept_pin_length};
}

std::uint32_t verify(std::uint32_t application, std::uint32_t flags, std::string_view pin, std::uint32_t* tries) {
  std::array<std::uint8_t, 16> buffer{};
  std::copy(pin.begin(), pin.end(), buffer.begin());
  return KV_PIN_Verify(application, flags, buffer.data(), static_cast<std::uint32_t>(pin.size()), tries);
}

std::uint32_t change(std::uint32_t application, std::uint32_t flags, std::string_view old_pin, std::string_view new_pin,
                     std::uint32_t* tries) {
  return KV_PIN_Change(application, flags, reinterpret_cast<const std::uint8_t*>(old_pin.data()),
                       static_cast<std::uint32_t>(old_pin.size()),
                       reinterpret_cast<const std::uint8_t*>(new_pin.data()),
                       static_cast<std::uint32_t>(new_pin.size()), tries);
}

// ---- Applications ----

TEST(Applications, AreListedOpenedSelectedAndDeleted) {
  for (const sim::ByteOrder order : {sim::ByteOrder::Little, sim::ByteOrder::Big}) {
    sim::Personality personality;
    personality.order = order;
    Tokens sim(personality);
    const std::uint32_t device = sim.handles[0];

    // No applications: a null list and success.
    EXPECT_EQ(KV_DEV_SelectMF(device), KVR_SUCCESS);
    char* list = reinterpret_cast<char*>(1);
    ASSERT_EQ(KV_APP_Enum(device, &list), KVR_SUCCESS);
    EXPECT_EQ(list, nullptr);

    sim.authenticate();
    sim.make_application("first");
    sim.make_application("second");
    EXPECT_EQ(sim.list(), (std::vector<std::string>{"first", "second"}));

    // One object per device and name: the second open adds a reference to the same handle.
    const std::uint32_t first = sim.open("first");
    EXPECT_EQ(sim.open("first"), first);
    EXPECT_EQ(sim.open("first"), first);
    ASSERT_EQ(KV_LIB_CloseHandle(first), KVR_SUCCESS);  // each open needs its own close
    const auto object = lookup<ApplicationObject>(first);
    ASSERT_NE(object, nullptr);
    EXPECT_EQ(object->file_id, 0x3000);
    EXPECT_EQ(object->name, "first");
    std::uint32_t missing = 0;
    EXPECT_EQ(KV_APP_Open(device, "third", &missing), KVR_APP_NOT_FOUND);

    ASSERT_EQ(KV_DEV_SelectMF(device), KVR_SUCCESS);
    EXPECT_EQ(KV_APP_Select(first), KVR_SUCCESS);
    std::uint32_t create = 99, remove = 99;
    EXPECT_EQ(KV_APP_GetInfo(first, &create, &remove), KVR_SUCCESS);
    EXPECT_EQ(create, 7u);  // anyone: the default rights 0x0F
    EXPECT_EQ(remove, 7u);
    EXPECT_EQ(KV_APP_GetInfo(first, nullptr, nullptr), KVR_INVALID_PARAM);

    ASSERT_EQ(KV_DEV_SelectMF(device), KVR_SUCCESS);
    EXPECT_EQ(KV_APP_Delete(device, "third"), KVR_APP_NOT_FOUND);
    EXPECT_EQ(KV_APP_Delete(device, "first"), KVR_SUCCESS);
    EXPECT_EQ(sim.list(), std::vector<std::string>{"second"});
    // The handle that is left names a deleted application: it reaches nothing, not even a new
    // application that takes the same file id.
    sim.make_application("newer");
    EXPECT_EQ(lookup<ApplicationObject>(sim.open("newer"))->file_id, 0x3000);
    EXPECT_EQ(KV_APP_Select(first), KVR_INVALID_HANDLE);
    EXPECT_EQ(KV_APP_GetInfo(first, &create, &remove), KVR_INVALID_HANDLE);

    // Deleted by other means and made again elsewhere: opening finds the new directory, and the
    // old handle does not reach the application that took the old file id.
    const std::uint32_t second = sim.open("second");
    {
      const Session token(*sim.device());
      ASSERT_EQ(KV_FS_Select(token, kSelectFileId, host_id(kMasterFileId), nullptr), KVR_SUCCESS);
      ASSERT_EQ(KV_FS_DeleteFile(token, kDeleteDirectoryByName, text("second"), {}), KVR_SUCCESS);
    }
    sim.make_application("filler");  // takes the file id of "second"
    sim.make_application("second");
    const std::uint32_t again = sim.open("second");
    EXPECT_NE(again, second);
    EXPECT_EQ(lookup<ApplicationObject>(again)->file_id, 0x3002);
    EXPECT_EQ(KV_APP_Select(second), KVR_INVALID_HANDLE);
  }
}

TEST(Applications, UnknownHandlesAndMissingArguments) {
  const Tokens sim;
  char* list = nullptr;
  std::uint32_t handle = 0;
  std::uint32_t value = 0;
  EXPECT_EQ(KV_APP_Enum(0, &list), KVR_INVALID_HANDLE);
  EXPECT_EQ(KV_APP_Enum(sim.handles[0], nullptr), KVR_INVALID_PARAM);
  EXPECT_EQ(KV_APP_Enum(77, &list), KVR_INVALID_HANDLE);
  EXPECT_EQ(KV_APP_Open(sim.handles[0], nullptr, &handle), KVR_INVALID_PARAM);
  EXPECT_EQ(KV_APP_Open(sim.handles[0], "a", nullptr), KVR_INVALID_PARAM);
  EXPECT_EQ(KV_APP_Open(77, "a", &handle), KVR_INVALID_HANDLE);
  EXPECT_EQ(KV_APP_Delete(sim.handles[0], nullptr), KVR_INVALID_PARAM);
  EXPECT_EQ(KV_APP_Delete(77, "a"), KVR_INVALID_HANDLE);
  // A device handle is no application handle.
  EXPECT_EQ(KV_APP_Select(sim.handles[0]), KVR_INVALID_HANDLE);
  EXPECT_EQ(KV_APP_GetInfo(77, &value, &value), KVR_INVALID_HANDLE);
  EXPECT_EQ(KV_PIN_GetInfo(77, 0, &value), KVR_INVALID_HANDLE);
  EXPECT_EQ(KV_APP_CheckLogin(77, 0), KVR_INVALID_HANDLE);
  EXPECT_EQ(KV_APP_ClearSecureState(77), KVR_INVALID_HANDLE);
}

TEST(Applications, OnlyTheExactNameOnTheSameDeviceIsForgotten) {
  Tokens sim({}, "EF");
  for (std::size_t at = 0; at < 2; ++at) {
    sim.authenticate(at);
    sim.make_application("AB", 5, 3, at);
    sim.make_application("ABC", 5, 3, at);
  }
  const std::uint32_t abc = sim.open("ABC");
  const std::uint32_t other_ab = sim.open("AB", 1);
  EXPECT_NE(other_ab, sim.open("AB"));  // the same name on another device is another object
  ASSERT_EQ(KV_DEV_SelectMF(sim.handles[0]), KVR_SUCCESS);
  ASSERT_EQ(KV_APP_Delete(sim.handles[0], "AB"), KVR_SUCCESS);
  ASSERT_EQ(KV_DEV_SelectMF(sim.handles[0]), KVR_SUCCESS);
  EXPECT_EQ(KV_APP_Select(abc), KVR_SUCCESS);
  ASSERT_EQ(KV_DEV_SelectMF(sim.handles[1]), KVR_SUCCESS);
  EXPECT_EQ(KV_APP_Select(other_ab), KVR_SUCCESS);
}

TEST(Applications, AListHoldsAllItsNames) {
  // 64 applications of 64-character names: more than 4096 bytes of names, on a token whose
  // answers take the whole listing.
  sim::Personality personality;
  personality.max_command_data = 4096;
  Tokens sim(personality);
  sim.authenticate();
  std::vector<std::string> expected;
  {
    const Session token(*sim.device());
    for (int i = 0; i < 64; ++i) {
      std::string name(64, static_cast<char>('A' + i % 26));
      name[0] = static_cast<char>('0' + i / 26);
      expected.push_back(name);
      ASSERT_EQ(KV_FS_Select(token, kSelectFileId, host_id(kMasterFileId), nullptr), KVR_SUCCESS);
      ASSERT_EQ(KV_FS_CreateObject(token, {.kind = 4, .name = name, .file_id = static_cast<std::uint16_t>(0x3000 + i)}),
                KVR_SUCCESS);
    }
  }
  EXPECT_EQ(sim.list(), expected);
}

// ---- PINs ----

class Pins : public ::testing::Test {
 protected:
  void SetUp() override {
    sim.authenticate();
    sim.make_application("app", 4, 3);
    application = sim.open("app");
    object = lookup<ApplicationObject>(application);
    ASSERT_NE(object, nullptr);
  }
  [[nodiscard]] std::size_t commands() const { return sim.token().trace().size(); }

  Tokens sim;
  std::uint32_t application = 0;
  std::shared_ptr<ApplicationObject> object;
};

TEST_F(Pins, VerificationKeepsThePinAndResetsTheTokensState) {
  ASSERT_EQ(KV_APP_Select(application), KVR_SUCCESS);
  sim.token().clear_trace();
  ASSERT_EQ(verify(application, kPinUser, kUserPin, nullptr), KVR_SUCCESS);
  // A challenge, the verification with the user's P1, and the reset of the security state.
  const sim::Trace trace = sim.token().trace();
  ASSERT_EQ(trace.size(), 3u);
  EXPECT_EQ(trace[0].ins, kInsChallenge);
  EXPECT_EQ(trace[1].ins, kInsVerify);
  EXPECT_EQ(trace[1].p1, 0);
  EXPECT_EQ(trace[1].p2, 0);
  EXPECT_EQ(trace[1].data_length, 32u);
  EXPECT_EQ(trace[2].ins, kInsReset);
  for (const sim::TraceEntry& entry : trace) EXPECT_EQ(entry.status, 0x9000) << entry;

  // The PIN is kept encrypted, and proves itself to the token: a container needs the user's code.
  EXPECT_EQ(object->kept_pin_length, kUserPin.size());
  EXPECT_NE(std::memcmp(object->kept_pin.data(), kUserPin.data(), kUserPin.size()), 0);
  EXPECT_EQ(kept_pin(*object), kUserPin);
  {
    const Session token(*sim.device());
    const Authorisation kept{.kept_value = object->kept_pin.span(), .kept_length = object->kept_pin_length};
    EXPECT_EQ(KV_FS_CreateObject(token, {.kind = 2, .file_id = 0x2000}), KVR_AUTHORITY_LIMIT);
    EXPECT_EQ(KV_FS_CreateObject(token, {.kind = 2, .file_id = 0x2000, .authorisation = kept}), KVR_SUCCESS);
  }

  // Login state: the user's, then the administrator's, then none after clearing.
  EXPECT_EQ(KV_APP_CheckLogin(application, 1), KVR_USER_ALREADY_LOGIN);
  EXPECT_EQ(KV_APP_CheckLogin(application, 0), KVR_USER_NEED_LOGIN);
  ASSERT_EQ(KV_APP_Select(application), KVR_SUCCESS);
  ASSERT_EQ(verify(application, 0, kAdminPin, nullptr), KVR_SUCCESS);
  EXPECT_EQ(sim.token().trace()[commands() - 2].p1, 1);  // the administrator's P1
  EXPECT_EQ(kept_pin(*object), kAdminPin);
  EXPECT_EQ(KV_APP_CheckLogin(application, 0), KVR_USER_ALREADY_LOGIN);
  EXPECT_EQ(KV_APP_CheckLogin(application, 1), KVR_USER_NEED_LOGIN);
  EXPECT_EQ(KV_APP_ClearSecureState(application), KVR_SUCCESS);
  EXPECT_EQ(sim.token().trace().back().ins, kInsReset);
  EXPECT_EQ(object->kept_pin_length, 0u);
  EXPECT_EQ(object->kept_pin.span()[0], 0);
  EXPECT_EQ(KV_APP_CheckLogin(application, 0), KVR_USER_NEED_LOGIN);
  EXPECT_EQ(KV_APP_CheckLogin(application, 1), KVR_USER_NEED_LOGIN);
}

TEST_F(Pins, WrongPinsCountDownToBlocked) {
  ASSERT_EQ(KV_APP_Select(application), KVR_SUCCESS);
  // 17 bytes are refused before any command.
  const std::size_t before = commands();
  std::array<std::uint8_t, 17> long_pin{};
  std::uint32_t tries = 77;
  EXPECT_EQ(KV_PIN_Verify(application, kPinUser, long_pin.data(), 17, &tries), KVR_PIN_INVALID);
  EXPECT_EQ(commands(), before);
  EXPECT_EQ(tries, 77u);

  // Without a tries output the token's answer stands as translated.
  EXPECT_EQ(verify(application, kPinUser, "00000000", nullptr), KVR_PIN_INVALID);
  for (const std::uint32_t left : {2u, 1u}) {
    EXPECT_EQ(verify(application, kPinUser, "00000000", &tries), KVR_PIN_INCORRECT);
    EXPECT_EQ(tries, left);
    EXPECT_EQ(sim.token().trace().back().ins, kInsPinInfo);
  }
  EXPECT_EQ(verify(application, kPinUser, "00000000", &tries), KVR_PIN_LOCKED);
  EXPECT_EQ(tries, 0u);
  // Blocked: the right PIN no longer helps, and nothing is kept.
  EXPECT_EQ(verify(application, kPinUser, kUserPin, &tries), KVR_PIN_LOCKED);
  EXPECT_EQ(object->kept_pin_length, 0u);
  EXPECT_EQ(KV_APP_CheckLogin(application, 1), KVR_USER_NEED_LOGIN);
}

TEST_F(Pins, ATransportFailureIsReportedAsItself) {
  ASSERT_EQ(KV_APP_Select(application), KVR_SUCCESS);
  ASSERT_EQ(verify(application, kPinUser, kUserPin, nullptr), KVR_SUCCESS);
  sim.token().set_unreachable(true);
  std::uint32_t tries = 77;
  const std::uint32_t result = verify(application, kPinUser, kUserPin, &tries);
  EXPECT_NE(result, KVR_SUCCESS);
  EXPECT_NE(result, KVR_PIN_LOCKED);
  EXPECT_NE(result, KVR_PIN_INCORRECT);
  EXPECT_EQ(tries, 77u);
  const std::uint32_t changed = change(application, kPinUser, kUserPin, "87654321", &tries);
  EXPECT_NE(changed, KVR_SUCCESS);
  EXPECT_NE(changed, KVR_PIN_LOCKED);
  EXPECT_EQ(tries, 77u);
  sim.token().set_unreachable(false);
  EXPECT_EQ(kept_pin(*object), kUserPin);  // a failed command keeps what was kept
}

// A transport that fails at the PIN command itself, after the challenge: a scripted peer. The
// exchange reports an answer that cannot be read as KVR_READ_FAIL.
TEST(PinTransport, AFailureOfThePinCommandIsNotAWrongPin) {
  constexpr std::uint32_t kTransportFailure = KVR_SCSI_STATUS_ERROR;
  const Octets challenge(32, 0x5C);
  for (const bool info_fails : {false, true}) {
    testing::ScriptedDevice token;
    ApplicationObject application;
    const Session session(token.device);
    std::uint32_t tries = 77;
    token.answer(challenge);
    if (info_fails) {
      token.fail(0x63C0);  // the token's "blocked", then the information query cannot be read
      token.driver.reply({.result = kTransportFailure});
    } else {
      token.driver.reply({.result = kTransportFailure});
    }
    const auto pin = text(kUserPin);
    EXPECT_EQ(KV_PIN_VerifyImpl(session, application, kPinUser, pin.data(), 8, &tries), KVR_READ_FAIL);
    EXPECT_EQ(tries, 77u);
    EXPECT_EQ(token.frames(), info_fails ? 3u : 2u);  // no query after a failed transport
    EXPECT_EQ(application.kept_pin_length, 0u);
  }
}

TEST_F(Pins, InformationWordShowsTriesAndTheDefault) {
  ASSERT_EQ(KV_APP_Select(application), KVR_SUCCESS);
  std::uint32_t word = 0;
  ASSERT_EQ(KV_PIN_GetInfo(application, 1, &word), KVR_SUCCESS);
  EXPECT_EQ(sim.token().trace().back().p1, 0);
  EXPECT_EQ(word, 0x80000000u | (4u << 16) | 4u);  // still the default, 4 tries of 4
  ASSERT_EQ(KV_PIN_GetInfo(application, 0, &word), KVR_SUCCESS);
  EXPECT_EQ(sim.token().trace().back().p1, 1);
  EXPECT_EQ(word, 0x80000000u | (3u << 16) | 3u);
  EXPECT_EQ(KV_PIN_GetInfo(application, 0, nullptr), KVR_INVALID_PARAM);
  std::uint32_t tries = 0;
  ASSERT_EQ(verify(application, 0, "wrong", &tries), KVR_PIN_INCORRECT);
  ASSERT_EQ(KV_PIN_GetInfo(application, 2, &word), KVR_SUCCESS);  // bit 0 clear: the administrator
  EXPECT_EQ(word, 0x80000000u | (3u << 16) | 2u);
}

TEST_F(Pins, ChangeKeepsTheNewUserPin) {
  ASSERT_EQ(KV_APP_Select(application), KVR_SUCCESS);
  ASSERT_EQ(verify(application, kPinUser, kUserPin, nullptr), KVR_SUCCESS);
  std::uint32_t tries = 77;
  EXPECT_EQ(change(application, kPinUser, "wrong", "87654321", &tries), KVR_PIN_INCORRECT);
  EXPECT_EQ(tries, 3u);
  EXPECT_EQ(kept_pin(*object), kUserPin);  // a failed change leaves the kept PIN

  ASSERT_EQ(change(application, kPinUser, kUserPin, "87654321", &tries), KVR_SUCCESS);
  EXPECT_EQ(kept_pin(*object), "87654321");
  std::uint32_t word = 0;
  ASSERT_EQ(KV_PIN_GetInfo(application, 1, &word), KVR_SUCCESS);
  EXPECT_EQ(word & 0x80000000u, 0u);
  EXPECT_EQ(verify(application, kPinUser, kUserPin, nullptr), KVR_PIN_INVALID);
  EXPECT_EQ(verify(application, kPinUser, "87654321", nullptr), KVR_SUCCESS);

  // The administrator's change does not touch the kept PIN.
  ASSERT_EQ(change(application, 0, kAdminPin, "new-admin", &tries), KVR_SUCCESS);
  EXPECT_EQ(kept_pin(*object), "87654321");
  EXPECT_EQ(verify(application, 0, "new-admin", nullptr), KVR_SUCCESS);
  // 17 bytes cannot be kept.
  EXPECT_EQ(change(application, kPinUser, "87654321", "12345678901234567", &tries), KVR_PIN_INVALID);

  // After the administrator's verification a change of the user PIN keeps the user's new PIN, and
  // the login state is the user's.
  ASSERT_EQ(KV_APP_CheckLogin(application, 0), KVR_USER_ALREADY_LOGIN);
  ASSERT_EQ(change(application, kPinUser, "87654321", "11223344", &tries), KVR_SUCCESS);
  EXPECT_EQ(kept_pin(*object), "11223344");
  EXPECT_EQ(KV_APP_CheckLogin(application, 1), KVR_USER_ALREADY_LOGIN);
  EXPECT_EQ(KV_APP_CheckLogin(application, 0), KVR_USER_NEED_LOGIN);
}

TEST_F(Pins, UnblockGivesTheUserANewPin) {
  ASSERT_EQ(KV_APP_Select(application), KVR_SUCCESS);
  std::uint32_t tries = 0;
  while (verify(application, kPinUser, "wrong", &tries) != KVR_PIN_LOCKED) ASSERT_GT(tries, 0u);
  const auto unblock = [&](std::string_view admin, std::string_view user) {
    return KV_PIN_Unblock(application, reinterpret_cast<const std::uint8_t*>(admin.data()),
                          static_cast<std::uint32_t>(admin.size()), reinterpret_cast<const std::uint8_t*>(user.data()),
                          static_cast<std::uint32_t>(user.size()), &tries);
  };
  EXPECT_EQ(unblock("wrong", "fresh"), KVR_PIN_INCORRECT);
  EXPECT_EQ(tries, 2u);  // the administrator's tries
  EXPECT_EQ(unblock(kAdminPin, "fresh"), KVR_SUCCESS);
  EXPECT_EQ(tries, 3u);
  EXPECT_EQ(object->kept_pin_length, 0u);  // unblocking keeps nothing
  EXPECT_EQ(verify(application, kPinUser, "fresh", &tries), KVR_SUCCESS);
  // With the administrator's last try spent, the result is "locked" whatever the user command said.
  for (int i = 0; i < 2; ++i) ASSERT_EQ(unblock("wrong", "other"), KVR_PIN_INCORRECT);
  EXPECT_EQ(unblock("wrong", "other"), KVR_PIN_LOCKED);
  EXPECT_EQ(tries, 0u);
}

// ---- Creating ----

KV_APP_PARAM request_for(std::string_view name, std::uint32_t rights = 7) {
  KV_APP_PARAM request{};
  request.create_rights = rights;
  std::copy(name.begin(), name.end(), request.name);
  std::copy(kUserPin.begin(), kUserPin.end(), request.user_pin);
  request.user_pin_length = static_cast<std::uint32_t>(kUserPin.size());
  request.user_pin_tries = 5;
  std::copy(kAdminPin.begin(), kAdminPin.end(), request.admin_pin);
  request.admin_pin_length = static_cast<std::uint32_t>(kAdminPin.size());
  request.admin_pin_tries = 3;
  return request;
}

TEST(CreateApplication, MakesADirectoryWithPinsAndADefaultContainer) {
  for (const std::uint32_t features : {0u, devinfo::kFeatureContainerAuth | devinfo::kFeatureCallerRights}) {
    sim::Personality personality;
    personality.features = features;
    Tokens sim(personality);
    const std::uint32_t device = sim.handles[0];
    const KV_APP_PARAM request = request_for("made", 2);
    std::uint32_t application = 0;

    // Not before the device is authenticated, and nothing is made.
    ASSERT_EQ(KV_DEV_SelectMF(device), KVR_SUCCESS);
    EXPECT_EQ(KV_APP_Create(device, &request, &application), KVR_AUTHORITY_LIMIT);
    EXPECT_TRUE(sim.list().empty());
    EXPECT_EQ(KV_APP_Create(device, nullptr, &application), KVR_INVALID_PARAM);

    sim.authenticate();
    ASSERT_EQ(KV_DEV_SelectMF(device), KVR_SUCCESS);
    ASSERT_EQ(KV_APP_Create(device, &request, &application), KVR_SUCCESS);
    const auto object = lookup<ApplicationObject>(application);
    ASSERT_NE(object, nullptr);
    EXPECT_EQ(object->file_id, 0x3000);
    EXPECT_EQ(object->kept_pin_length, 0u);  // the user PIN served the container only
    EXPECT_EQ(sim.list(), std::vector<std::string>{"made"});

    {
      const Session token(*sim.device());
      ASSERT_EQ(select_application(token, *object), KVR_SUCCESS);
      KV_FILEINFO info{};
      EXPECT_EQ(KV_FS_Select(token, kSelectDirectoryName, text("DEFAULT"), &info), KVR_SUCCESS);
      EXPECT_EQ(KV_FS_Select(token, kSelectParent, {}, nullptr), KVR_SUCCESS);
      const bool fingerprint_file = KV_FS_Select(token, kSelectFileId, host_id(0x3F02), nullptr) == KVR_SUCCESS;
      EXPECT_EQ(fingerprint_file, (features & devinfo::kFeatureContainerAuth) != 0);
    }
    // The records hold the request's PINs and tries.
    ASSERT_EQ(KV_APP_Select(application), KVR_SUCCESS);
    std::uint32_t word = 0;
    ASSERT_EQ(KV_PIN_GetInfo(application, 1, &word), KVR_SUCCESS);
    EXPECT_EQ(word & 0xFF00FFu, (5u << 16) | 5u);
    ASSERT_EQ(KV_PIN_GetInfo(application, 0, &word), KVR_SUCCESS);
    EXPECT_EQ(word & 0xFF00FFu, (3u << 16) | 3u);
    EXPECT_EQ(verify(application, 0, kAdminPin, nullptr), KVR_SUCCESS);
    EXPECT_EQ(verify(application, kPinUser, kUserPin, nullptr), KVR_SUCCESS);
    // The caller's rights where the device takes them (code 2: the user), else anyone.
    std::uint32_t create = 0;
    ASSERT_EQ(KV_APP_GetInfo(application, &create, nullptr), KVR_SUCCESS);
    EXPECT_EQ(create, (features & devinfo::kFeatureCallerRights) != 0 ? 2u : 7u);
    if ((features & devinfo::kFeatureCallerRights) != 0) {
      // Files of an application whose rights code names the administrator: his record grants
      // that level, the user's does not.
      ASSERT_EQ(KV_DEV_SelectMF(device), KVR_SUCCESS);
      const KV_APP_PARAM guarded_request = request_for("guarded", 4);
      std::uint32_t guarded = 0;
      ASSERT_EQ(KV_APP_Create(device, &guarded_request, &guarded), KVR_SUCCESS);
      const auto made = lookup<ApplicationObject>(guarded);
      for (const auto& [flags, pin, allowed] : {std::tuple{kPinUser, kUserPin, false}, {0u, kAdminPin, true}}) {
        ASSERT_EQ(KV_APP_Select(guarded), KVR_SUCCESS);
        ASSERT_EQ(verify(guarded, flags, pin, nullptr), KVR_SUCCESS);
        const Session token(*sim.device());
        const Authorisation kept{.kept_value = made->kept_pin.span(), .kept_length = made->kept_pin_length};
        const std::uint32_t result = KV_FS_CreateObject(
            token,
            {.kind = 13, .size = 16, .file_id = 0x1000, .rights1 = 0x0F, .rights2 = 0x0F, .authorisation = kept});
        EXPECT_EQ(result == KVR_SUCCESS, allowed) << std::hex << result;
      }
    }

    // It exists: the same handle as opening gives, keeping no PIN that nobody verified.
    ASSERT_EQ(KV_APP_ClearSecureState(application), KVR_SUCCESS);
    ASSERT_EQ(KV_DEV_SelectMF(device), KVR_SUCCESS);
    std::uint32_t again = 0;
    EXPECT_EQ(KV_APP_Create(device, &request, &again), KVR_APP_EXISTS);
    EXPECT_EQ(again, application);
    EXPECT_EQ(object->kept_pin_length, 0u);
    EXPECT_EQ(KV_APP_CheckLogin(again, 1), KVR_USER_NEED_LOGIN);
    ASSERT_EQ(KV_LIB_CloseHandle(again), KVR_SUCCESS);

    // An application that no object stands for yet: the new object keeps no PIN either.
    sim.authenticate();
    sim.make_application("plain");
    const KV_APP_PARAM plain = request_for("plain");
    std::uint32_t existing = 0;
    ASSERT_EQ(KV_APP_Create(device, &plain, &existing), KVR_APP_EXISTS);
    const auto found = lookup<ApplicationObject>(existing);
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(found->name, "plain");
    EXPECT_EQ(found->kept_pin_length, 0u);
    EXPECT_EQ(KV_APP_CheckLogin(existing, 1), KVR_USER_NEED_LOGIN);
  }
}

TEST(CreateApplication, AFailedStepTakesTheDirectoryBack) {
  // A token whose directories hold only the key file: the fingerprint file cannot be made.
  sim::Personality personality;
  personality.features = devinfo::kFeatureContainerAuth;
  personality.files_per_directory = 0;
  Tokens sim(personality);
  sim.authenticate();
  ASSERT_EQ(KV_DEV_SelectMF(sim.handles[0]), KVR_SUCCESS);
  const KV_APP_PARAM request = request_for("broken");
  std::uint32_t application = 0;
  EXPECT_NE(KV_APP_Create(sim.handles[0], &request, &application), KVR_SUCCESS);
  EXPECT_EQ(application, 0u);
  EXPECT_TRUE(sim.list().empty());
}

}  // namespace
}  // namespace skf::devlib
