// The access-control, application, PIN, container and file flows through the exports on tokens
// that differ from the default one: big-endian, a small command size, and each feature flag that
// changes what the library sends. Then what one call of each export costs: the instruction bytes
// that reach the token, written down from what each operation is meant to send, and a failed
// select that ends the call. The token judges PINs, codes and rights with its own cryptography;
// OpenSSL computes the device authentication.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <iterator>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "base/kvr.hpp"
#include "skf/application.hpp"
#include "skf/layer.hpp"
#include "skf/skf_vendor.h"
#include "support/sim_machine.hpp"

namespace skf::api {
namespace {

using testing::InstalledSimMachine;
using Octets = std::vector<std::uint8_t>;

constexpr const char* kAdminPin = "admin-pin";
constexpr const char* kUserPin = "12345678";
constexpr ULONG kAdmin = 0;
constexpr ULONG kUser = 1;

// Instruction bytes of the product's device type.
constexpr std::uint8_t kCreate = 0x90;
constexpr std::uint8_t kSelect = 0x91;
constexpr std::uint8_t kDelete = 0x92;
constexpr std::uint8_t kList = 0x95;
constexpr std::uint8_t kWrite = 0x96;
constexpr std::uint8_t kRead = 0x97;
constexpr std::uint8_t kRecord = 0x98;
constexpr std::uint8_t kChallenge = 0x80;
constexpr std::uint8_t kDeviceInfo = 0x82;
constexpr std::uint8_t kVerify = 0xA0;
constexpr std::uint8_t kChange = 0xA1;
constexpr std::uint8_t kUnblock = 0xA2;
constexpr std::uint8_t kDeviceAuth = 0xA3;
constexpr std::uint8_t kPinInfo = 0xA5;
constexpr std::uint8_t kQueryByte = 0xA6;
constexpr std::uint8_t kReset = 0xA7;

// CLA bytes: a code of the kept PIN follows the data, one of the administrator's PIN, a
// container object without a code.
constexpr std::uint8_t kClaCode = 0x20;
constexpr std::uint8_t kClaCodeAdmin = 0x10;
constexpr std::uint8_t kClaContainer = 0x08;
constexpr std::uint8_t kSecondListing = 0x10;  // P2 of the second directory listing

Octets sm4_ecb_encrypt(const Octets& key, const Octets& data) {
  Octets out(data.size() + 16);
  EVP_CIPHER_CTX* context = EVP_CIPHER_CTX_new();
  int written = 0;
  const bool ok = context && EVP_EncryptInit_ex(context, EVP_sm4_ecb(), nullptr, key.data(), nullptr) == 1 &&
                  EVP_CIPHER_CTX_set_padding(context, 0) == 1 &&
                  EVP_EncryptUpdate(context, out.data(), &written, data.data(), static_cast<int>(data.size())) == 1;
  EVP_CIPHER_CTX_free(context);
  EXPECT_TRUE(ok);
  out.resize(static_cast<std::size_t>(written));
  return out;
}

std::vector<sim::TraceEntry> commands(const sim::Trace& trace) {
  std::vector<sim::TraceEntry> out;
  std::copy_if(trace.begin(), trace.end(), std::back_inserter(out), [](const auto& entry) { return !entry.identity; });
  return out;
}

std::vector<std::uint8_t> codes(const sim::Trace& trace) {
  std::vector<std::uint8_t> out;
  for (const sim::TraceEntry& entry : commands(trace)) out.push_back(entry.ins);
  return out;
}

std::vector<std::string> names_of(const char* list) {
  std::vector<std::string> out;
  for (const char* at = list; at && *at; at += std::strlen(at) + 1) out.emplace_back(at);
  return out;
}

Octets pattern(std::size_t size) {
  Octets out(size);
  for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<std::uint8_t>(i * 7 + 3);
  return out;
}

// One connected token, the application handles made on it, and what it was sent.
class OnToken : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(SKF_Init(), 0u); }
  void TearDown() override { SKF_Uninit(); }

  void connect(const sim::Personality& personality) {
    token = &machine->add_token('E', personality);
    ASSERT_EQ(SKF_ConnectDev("E", &device), SAR_OK);
  }

  // The token's challenge, zero-padded and encrypted under its device key with SM4. The
  // challenge is asked for here: the call itself sends only what the export sends.
  ULONG authenticate() {
    const auto object = g_layer.lists->table<Device>().lookup(handle_number(device));
    Octets challenge(8);
    EXPECT_EQ(g_layer.fun->KV_DEV_GenRandom(object->device, challenge.data(), 8), 0u);
    challenge.resize(16, 0);
    const Octets proof = sm4_ecb_encrypt(token->personality().device_key, challenge);
    token->clear_trace();
    return SKF_DevAuth(device, proof.data(), static_cast<ULONG>(proof.size()));
  }

  // The device library's objects behind an application handle, for the container slots that no
  // export reaches yet.
  [[nodiscard]] std::shared_ptr<Application> library_side(HAPPLICATION handle) const {
    return g_layer.lists->table<Application>().lookup(handle_number(handle));
  }
  [[nodiscard]] std::vector<std::string> containers(HAPPLICATION handle) const {
    const auto app = library_side(handle);
    EXPECT_EQ(app->fun->KV_APP_Select(app->application), KVR_SUCCESS);
    char* list = nullptr;
    EXPECT_EQ(app->fun->KV_CTN_Enum(app->application, &list), KVR_SUCCESS);
    std::vector<std::string> names = names_of(list);
    app->fun->KV_LIB_Free(list);
    return names;
  }
  std::uint32_t create_container(HAPPLICATION handle, const char* name) const {
    const auto app = library_side(handle);
    EXPECT_EQ(app->fun->KV_APP_Select(app->application), KVR_SUCCESS);
    token->clear_trace();
    std::uint32_t container = 0;
    const std::uint32_t result = app->fun->KV_CTN_Create(app->application, name, &container);
    if (container != 0) app->fun->KV_LIB_CloseHandle(container);
    return result;
  }
  std::uint32_t delete_container(HAPPLICATION handle, const char* name) const {
    const auto app = library_side(handle);
    EXPECT_EQ(app->fun->KV_APP_Select(app->application), KVR_SUCCESS);
    token->clear_trace();
    return app->fun->KV_CTN_Delete(app->application, name);
  }

  [[nodiscard]] std::string applications() const {
    ULONG size = 0;
    EXPECT_EQ(SKF_EnumApplication(device, nullptr, &size), SAR_OK);
    std::string names(size, 'x');
    EXPECT_EQ(SKF_EnumApplication(device, names.data(), &size), SAR_OK);
    return names.substr(0, size);
  }
  [[nodiscard]] std::string files(HAPPLICATION app) const {
    ULONG size = 0;
    EXPECT_EQ(SKF_EnumFiles(app, nullptr, &size), SAR_OK);
    std::string names(size, 'x');
    EXPECT_EQ(SKF_EnumFiles(app, names.data(), &size), SAR_OK);
    return names.substr(0, size);
  }

  // The commands since the trace was last cleared that match.
  [[nodiscard]] std::vector<sim::TraceEntry> sent(const std::function<bool(const sim::TraceEntry&)>& match) const {
    std::vector<sim::TraceEntry> out;
    for (const sim::TraceEntry& entry : commands(token->trace())) {
      if (match(entry)) out.push_back(entry);
    }
    return out;
  }
  [[nodiscard]] std::size_t count(std::uint8_t ins) const {
    return sent([&](const sim::TraceEntry& entry) { return entry.ins == ins; }).size();
  }
  [[nodiscard]] std::size_t second_listings() const {
    return sent([](const sim::TraceEntry& entry) { return entry.ins == kList && entry.p2 == kSecondListing; }).size();
  }

  InstalledSimMachine machine;
  sim::Token* token = nullptr;
  DEVHANDLE device = nullptr;
};

struct Variant {
  const char* name;
  sim::ByteOrder order;
  std::uint32_t max_command_data;
  std::uint32_t features;
  // Pieces of a 3000-byte write and read with a kept PIN: the command data less the 16-byte
  // header, cut to whole 16-byte blocks; a write leaves room for its 32-byte code.
  std::size_t write_pieces;
  std::size_t read_pieces;
};

constexpr std::uint32_t kContainerAuth = 0x1;
constexpr std::uint32_t kCallerRights = 0x400;
constexpr std::uint32_t kSecondListingFeature = 0x800;

// 2048: pieces of 2000 and 2032 bytes. 128, the least command size that carries every creation
// template (32 bytes, a name of up to 64 and a code of 32): pieces of 80 and 112 bytes.
const Variant kVariants[] = {
    {"Default", sim::ByteOrder::Little, 2048, 0, 2, 2},
    {"BigEndian", sim::ByteOrder::Big, 2048, 0, 2, 2},
    {"SmallCommands", sim::ByteOrder::Little, 128, 0, 38, 27},
    {"ContainerAuth", sim::ByteOrder::Little, 2048, kContainerAuth, 2, 2},
    {"CallerRights", sim::ByteOrder::Little, 2048, kCallerRights, 2, 2},
    {"SecondListing", sim::ByteOrder::Little, 2048, kSecondListingFeature, 2, 2},
    {"AllFeatures", sim::ByteOrder::Big, 128, kContainerAuth | kCallerRights | kSecondListingFeature, 38, 27},
};

void PrintTo(const Variant& variant, std::ostream* out) { *out << variant.name; }

class TokenVariants : public OnToken, public ::testing::WithParamInterface<Variant> {
 protected:
  [[nodiscard]] bool has(std::uint32_t feature) const { return (GetParam().features & feature) != 0; }
};

INSTANTIATE_TEST_SUITE_P(Tokens, TokenVariants, ::testing::ValuesIn(kVariants),
                         [](const auto& test) { return std::string(test.param.name); });

TEST_P(TokenVariants, ApplicationPinContainerAndFileFlow) {
  const Variant& variant = GetParam();
  sim::Personality personality;
  personality.order = variant.order;
  personality.max_command_data = variant.max_command_data;
  personality.features = variant.features;
  connect(personality);

  // An application needs the authenticated device. Files in it are created by the user.
  HAPPLICATION app = nullptr;
  EXPECT_EQ(SKF_CreateApplication(device, "FLOW", kAdminPin, 5, kUserPin, 3, 0x10, &app), SAR_USER_NOT_LOGGED_IN);
  ASSERT_EQ(authenticate(), SAR_OK);
  token->clear_trace();
  ASSERT_EQ(SKF_CreateApplication(device, "FLOW", kAdminPin, 5, kUserPin, 3, 0x10, &app), SAR_OK);
  // The fingerprint file comes with feature 0x1; the second listing is asked for the new ids of
  // the application and of its container with feature 0x800.
  const auto fingerprint_files =
      sent([](const sim::TraceEntry& e) { return e.ins == kCreate && e.p1 == 0x3F && e.p2 == 0x02; });
  EXPECT_EQ(fingerprint_files.size(), has(kContainerAuth) ? 1u : 0u);
  EXPECT_EQ(second_listings(), has(kSecondListingFeature) ? 2u : 0u);
  // The token keeps the caller's create-file right only with feature 0x400: the user's 2, or
  // anyone's 7.
  {
    const auto object = library_side(app);
    std::uint32_t create_rights = 0;
    ASSERT_EQ(object->fun->KV_APP_GetInfo(object->application, &create_rights, nullptr), KVR_SUCCESS);
    EXPECT_EQ(create_rights, has(kCallerRights) ? 2u : 7u);
  }
  EXPECT_EQ(applications(), std::string("FLOW\0\0", 6));
  ASSERT_EQ(SKF_CloseApplication(app), SAR_OK);
  ASSERT_EQ(SKF_OpenApplication(device, "FLOW", &app), SAR_OK);
  EXPECT_EQ(containers(app), std::vector<std::string>{"DEFAULT"});

  // Tries count down and come back; the changed PIN replaces the old one, the unblocked one both.
  ULONG retry = 0;
  EXPECT_EQ(SKF_VerifyPIN(app, kUser, "wrong-pin", &retry), SAR_PIN_INCORRECT);
  EXPECT_EQ(retry, 2u);
  ASSERT_EQ(SKF_VerifyPIN(app, kUser, kUserPin, &retry), SAR_OK);
  ULONG remaining = 0;
  ASSERT_EQ(SKF_GetPINInfo(app, kUser, nullptr, &remaining, nullptr), SAR_OK);
  EXPECT_EQ(remaining, 3u);
  ASSERT_EQ(SKF_ChangePIN(app, kUser, kUserPin, "changed-pin", &retry), SAR_OK);
  EXPECT_EQ(SKF_VerifyPIN(app, kUser, kUserPin, &retry), SAR_PIN_INCORRECT);
  ASSERT_EQ(SKF_UnblockPIN(app, kAdminPin, "unblocked-pin", &retry), SAR_OK);
  EXPECT_EQ(SKF_VerifyPIN(app, kUser, "changed-pin", &retry), SAR_PIN_INCORRECT);
  ASSERT_EQ(SKF_VerifyPIN(app, kUser, "unblocked-pin", &retry), SAR_OK);

  // A container made with the kept PIN, which proves it with a code.
  ASSERT_EQ(create_container(app, "keys"), KVR_SUCCESS);
  const auto proved = sent([](const sim::TraceEntry& e) { return e.ins == kCreate; });
  ASSERT_EQ(proved.size(), 1u);
  EXPECT_EQ(proved[0].cla, kClaCode);
  EXPECT_EQ(containers(app), (std::vector<std::string>{"DEFAULT", "keys"}));
  ASSERT_EQ(delete_container(app, "keys"), KVR_SUCCESS);
  EXPECT_EQ(containers(app), std::vector<std::string>{"DEFAULT"});

  // A file longer than one command, read and written by the user.
  token->clear_trace();
  ASSERT_EQ(SKF_CreateFile(app, "data", 3000, 0x10, 0x10), SAR_OK);
  EXPECT_EQ(second_listings(), has(kSecondListingFeature) ? 1u : 0u);
  ASSERT_EQ(SKF_CreateFile(app, "guarded", 32, 0x10, 0x10), SAR_OK);
  const Octets data = pattern(3000);
  token->clear_trace();
  ASSERT_EQ(SKF_WriteFile(app, "data", 0, data.data(), 3000), SAR_OK);
  const auto writes = sent([](const sim::TraceEntry& e) { return e.ins == kWrite; });
  EXPECT_EQ(writes.size(), variant.write_pieces);
  EXPECT_TRUE(std::ranges::all_of(writes, [](const auto& e) { return e.cla == kClaCode; }));
  EXPECT_EQ(count(kChallenge), 1u) << "one code goes with every piece";
  Octets back(3000);
  ULONG length = 3000;
  token->clear_trace();
  ASSERT_EQ(SKF_ReadFile(app, "data", 0, 3000, back.data(), &length), SAR_OK);
  EXPECT_EQ(length, 3000u);
  EXPECT_EQ(back, data);
  // Only a token that keeps the caller's read right is sent a code with a read.
  const auto reads = sent([](const sim::TraceEntry& e) { return e.ins == kRead; });
  EXPECT_EQ(reads.size(), variant.read_pieces);
  const std::uint8_t read_cla = has(kCallerRights) ? kClaCode : 0;
  EXPECT_TRUE(std::ranges::all_of(reads, [&](const auto& e) { return e.cla == read_cla; }));
  EXPECT_EQ(count(kChallenge), has(kCallerRights) ? 1u : 0u);
  FILEATTRIBUTE described{};
  ASSERT_EQ(SKF_GetFileInfo(app, "data", &described), SAR_OK);
  EXPECT_STREQ(described.FileName, "data");
  EXPECT_EQ(described.FileSize, 3000u);
  EXPECT_EQ(described.ReadRights, has(kCallerRights) ? 0x10u : 0xFFu);
  EXPECT_EQ(described.WriteRights, 0x10u);
  EXPECT_EQ(files(app), std::string("data\0guarded\0\0", 14));
  const Octets secret = pattern(32);
  ASSERT_EQ(SKF_WriteFile(app, "guarded", 0, secret.data(), 32), SAR_OK);
  ASSERT_EQ(SKF_DeleteFile(app, "data"), SAR_OK);
  EXPECT_EQ(files(app), std::string("guarded\0\0", 9));

  // The administrator's code is marked as the administrator's where the token keeps the caller's
  // rights; it does not give the user's write right.
  ASSERT_EQ(SKF_VerifyPIN(app, kAdmin, kAdminPin, &retry), SAR_OK);
  token->clear_trace();
  EXPECT_EQ(SKF_WriteFile(app, "guarded", 0, secret.data(), 32), SAR_USER_NOT_LOGGED_IN);
  const auto by_admin = sent([](const sim::TraceEntry& e) { return e.ins == kWrite; });
  ASSERT_EQ(by_admin.size(), 1u);
  EXPECT_EQ(by_admin[0].cla, has(kCallerRights) ? kClaCodeAdmin : kClaCode);

  // Without the login nothing that the user's PIN guards is done; what anyone may read is still
  // read, and without feature 0x400 anyone may read every file. Sent without a code, the creation
  // of a container and the deletion of a file that the user writes carry the container flag
  // with feature 0x1.
  ASSERT_EQ(SKF_ClearSecureState(app), SAR_OK);
  EXPECT_EQ(SKF_WriteFile(app, "guarded", 0, secret.data(), 32), SAR_USER_NOT_LOGGED_IN);
  length = 32;
  if (has(kCallerRights)) {
    EXPECT_EQ(SKF_ReadFile(app, "guarded", 0, 32, back.data(), &length), SAR_USER_NOT_LOGGED_IN);
  } else {
    ASSERT_EQ(SKF_ReadFile(app, "guarded", 0, 32, back.data(), &length), SAR_OK);
    EXPECT_TRUE(std::equal(secret.begin(), secret.end(), back.begin()));
  }
  token->clear_trace();
  EXPECT_EQ(SKF_DeleteFile(app, "guarded"), SAR_USER_NOT_LOGGED_IN);
  const auto refused_delete = sent([](const sim::TraceEntry& e) { return e.ins == kDelete; });
  ASSERT_EQ(refused_delete.size(), 1u);
  EXPECT_EQ(refused_delete[0].cla, has(kContainerAuth) ? kClaContainer : 0);
  EXPECT_EQ(SKF_CreateFile(app, "later", 16, 0xFF, 0xFF), has(kCallerRights) ? SAR_USER_NOT_LOGGED_IN : SAR_OK);
  EXPECT_EQ(create_container(app, "plain"), KVR_AUTHORITY_LIMIT);
  const auto plain = sent([](const sim::TraceEntry& e) { return e.ins == kCreate; });
  ASSERT_EQ(plain.size(), 1u);
  EXPECT_EQ(plain[0].cla, has(kContainerAuth) ? kClaContainer : 0);
  EXPECT_EQ(containers(app), std::vector<std::string>{"DEFAULT"});

  // The application goes only with the authenticated device, and takes its files along.
  token->power_cycle();
  EXPECT_EQ(SKF_DeleteApplication(device, "FLOW"), SAR_USER_NOT_LOGGED_IN);
  ASSERT_EQ(authenticate(), SAR_OK);
  ASSERT_EQ(SKF_DeleteApplication(device, "FLOW"), SAR_OK);
  EXPECT_EQ(applications(), std::string(2, '\0'));
  EXPECT_EQ(SKF_OpenApplication(device, "FLOW", &app), SAR_APPLICATION_NOT_EXISTS);
  EXPECT_EQ(SKF_DisconnectDev(device), SAR_OK);
}

// What one call of each export sends, in order, on the default token. A step that needs a code
// of the kept PIN asks the token for a challenge first; a key or PIN record travels under a MAC
// whose challenge comes first too.
class CommandCost : public OnToken {};

TEST_F(CommandCost, EachExportSendsWhatItsOperationNames) {
  connect({});
  HAPPLICATION app = nullptr;
  const Octets data = pattern(3000);
  Octets out(3000);
  ULONG length = 0;
  ULONG retry = 0;
  ULONG remaining = 0;
  FILEATTRIBUTE described{};
  const Octets new_key(16, 0x3C);
  struct Step {
    const char* what;
    std::function<ULONG()> call;
    ULONG result;
    std::vector<std::uint8_t> sent;
  };
  const Step steps[] = {
      // Select the master file, authenticate.
      {"SKF_DevAuth", [&] { return authenticate(); }, SAR_OK, {kSelect, kDeviceAuth}},
      // The master file; the one-byte state; the name; a free application id; the directory and
      // its key file; the derived-key, administrator and user records; then the "DEFAULT"
      // container: its name, a free id, the directory with the user's code, and the scan of its
      // key files.
      {"SKF_CreateApplication",
       [&] { return SKF_CreateApplication(device, "APP", kAdminPin, 5, kUserPin, 3, 0xFF, &app); },
       SAR_OK,
       {kSelect, kQueryByte, kSelect, kList, kCreate, kCreate, kChallenge, kRecord, kChallenge, kRecord, kChallenge,
        kRecord, kSelect, kList, kChallenge, kCreate, kList}},
      {"SKF_CloseApplication", [&] { return SKF_CloseApplication(app); }, SAR_OK, {}},
      {"SKF_EnumApplication",
       [&] {
         length = 0;
         return SKF_EnumApplication(device, nullptr, &length);
       },
       SAR_OK,
       {kSelect, kList}},
      {"SKF_OpenApplication", [&] { return SKF_OpenApplication(device, "APP", &app); }, SAR_OK, {kSelect, kSelect}},
      {"SKF_GetPINInfo",
       [&] { return SKF_GetPINInfo(app, kUser, nullptr, &remaining, nullptr); },
       SAR_OK,
       {kSelect, kPinInfo}},
      // A wrong PIN asks for the tries left.
      {"SKF_VerifyPIN wrong",
       [&] { return SKF_VerifyPIN(app, kUser, "wrong-pin", &retry); },
       SAR_PIN_INCORRECT,
       {kSelect, kChallenge, kVerify, kPinInfo}},
      // A right one resets the token's state: later commands prove the kept PIN themselves.
      {"SKF_VerifyPIN",
       [&] { return SKF_VerifyPIN(app, kUser, kUserPin, &retry); },
       SAR_OK,
       {kSelect, kChallenge, kVerify, kReset}},
      {"SKF_ChangePIN",
       [&] { return SKF_ChangePIN(app, kAdmin, kAdminPin, "admin-pin-2", &retry); },
       SAR_OK,
       {kSelect, kChallenge, kChange}},
      // The administrator's tries are read whatever the unblock answered.
      {"SKF_UnblockPIN",
       [&] { return SKF_UnblockPIN(app, "admin-pin-2", "user-pin-2", &retry); },
       SAR_OK,
       {kSelect, kChallenge, kUnblock, kPinInfo}},
      {"SKF_VerifyPIN again",
       [&] { return SKF_VerifyPIN(app, kUser, "user-pin-2", &retry); },
       SAR_OK,
       {kSelect, kChallenge, kVerify, kReset}},
      // The free space from the device record; the directory by path and the name; a free file id;
      // the file with the user's code.
      {"SKF_CreateFile",
       [&] { return SKF_CreateFile(app, "f", 3000, 0xFF, 0xFF); },
       SAR_OK,
       {kSelect, kDeviceInfo, kSelect, kSelect, kList, kChallenge, kCreate}},
      // Open (the name, then the file's information), select it by id, one code for both pieces,
      // and the information again.
      {"SKF_WriteFile",
       [&] { return SKF_WriteFile(app, "f", 0, data.data(), 3000); },
       SAR_OK,
       {kSelect, kSelect, kSelect, kSelect, kChallenge, kWrite, kWrite, kSelect}},
      // Without feature 0x400 a read carries no code.
      {"SKF_ReadFile",
       [&] {
         length = 3000;
         return SKF_ReadFile(app, "f", 0, 3000, out.data(), &length);
       },
       SAR_OK,
       {kSelect, kSelect, kSelect, kSelect, kRead, kRead}},
      {"SKF_ReadFile size query",
       [&] {
         length = 0;
         return SKF_ReadFile(app, "f", 0, 3000, nullptr, &length);
       },
       SAR_OK,
       {kSelect, kSelect, kSelect}},
      {"SKF_GetFileInfo", [&] { return SKF_GetFileInfo(app, "f", &described); }, SAR_OK, {kSelect, kSelect, kSelect}},
      {"SKF_EnumFiles",
       [&] {
         length = 0;
         return SKF_EnumFiles(app, nullptr, &length);
       },
       SAR_OK,
       {kSelect, kList}},
      {"SKF_DeleteFile", [&] { return SKF_DeleteFile(app, "f"); }, SAR_OK, {kSelect, kSelect, kChallenge, kDelete}},
      {"SKF_ClearSecureState", [&] { return SKF_ClearSecureState(app); }, SAR_OK, {kSelect, kReset}},
      // The master file; the device record and the master file's name for the record's label;
      // the new key under a MAC.
      {"SKF_ChangeDevAuthKey",
       [&] { return SKF_ChangeDevAuthKey(device, new_key.data(), 16); },
       SAR_OK,
       {kSelect, kDeviceInfo, kSelect, kChallenge, kRecord}},
      {"SKF_DeleteApplication", [&] { return SKF_DeleteApplication(device, "APP"); }, SAR_OK, {kSelect, kDelete}},
      {"SKF_CloseApplication of a deleted application", [&] { return SKF_CloseApplication(app); }, SAR_OK, {}},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    token->clear_trace();
    EXPECT_EQ(step.call(), step.result);
    EXPECT_EQ(codes(token->trace()), step.sent);
  }
  EXPECT_EQ(out, data);
}

// A failed select of the application ends every call inside it with the select's code (the
// token's 6F00, a "crc error", is SAR_FAIL), before any command that would run in whatever
// directory is current. A failed select of the master file is ignored: the call goes on.
TEST_F(CommandCost, AFailedSelectOfTheApplicationEndsTheCall) {
  connect({});
  ASSERT_EQ(authenticate(), SAR_OK);
  HAPPLICATION app = nullptr;
  ASSERT_EQ(SKF_CreateApplication(device, "APP", kAdminPin, 5, kUserPin, 3, 0xFF, &app), SAR_OK);
  ULONG retry = 0;
  ASSERT_EQ(SKF_VerifyPIN(app, kUser, kUserPin, &retry), SAR_OK);
  ASSERT_EQ(SKF_CreateFile(app, "f", 16, 0xFF, 0xFF), SAR_OK);
  Octets buffer(16);
  ULONG length = 16;
  ULONG remaining = 0;
  FILEATTRIBUTE described{};
  const std::pair<const char*, std::function<ULONG()>> inside[] = {
      {"SKF_VerifyPIN", [&] { return SKF_VerifyPIN(app, kUser, kUserPin, &retry); }},
      {"SKF_ChangePIN", [&] { return SKF_ChangePIN(app, kUser, kUserPin, "87654321", &retry); }},
      {"SKF_GetPINInfo", [&] { return SKF_GetPINInfo(app, kUser, nullptr, &remaining, nullptr); }},
      {"SKF_UnblockPIN", [&] { return SKF_UnblockPIN(app, kAdminPin, "87654321", &retry); }},
      {"SKF_ClearSecureState", [&] { return SKF_ClearSecureState(app); }},
      {"SKF_CreateFile", [&] { return SKF_CreateFile(app, "g", 16, 0xFF, 0xFF); }},
      {"SKF_DeleteFile", [&] { return SKF_DeleteFile(app, "f"); }},
      {"SKF_EnumFiles", [&] { return SKF_EnumFiles(app, nullptr, &length); }},
      {"SKF_GetFileInfo", [&] { return SKF_GetFileInfo(app, "f", &described); }},
      {"SKF_ReadFile", [&] { return SKF_ReadFile(app, "f", 0, 16, buffer.data(), &length); }},
      {"SKF_WriteFile", [&] { return SKF_WriteFile(app, "f", 0, buffer.data(), 16); }},
  };
  for (const auto& [what, call] : inside) {
    SCOPED_TRACE(what);
    token->clear_trace();
    token->corrupt_next(sim::Corruption::BadStatus);
    EXPECT_EQ(call(), SAR_FAIL);
    EXPECT_EQ(codes(token->trace()), std::vector<std::uint8_t>{kSelect});
  }
  // Nothing was changed: the file is still there and the kept PIN still proves the user.
  EXPECT_EQ(files(app), std::string("f\0\0", 3));
  ASSERT_EQ(SKF_WriteFile(app, "f", 0, buffer.data(), 16), SAR_OK);

  length = 0;
  const std::pair<const char*, std::function<ULONG()>> on_device[] = {
      {"SKF_EnumApplication", [&] { return SKF_EnumApplication(device, nullptr, &length); }},
      {"SKF_OpenApplication", [&] { return SKF_OpenApplication(device, "APP", &app); }},
      {"SKF_DeleteApplication", [&] { return SKF_DeleteApplication(device, "APP"); }},
  };
  for (const auto& [what, call] : on_device) {
    SCOPED_TRACE(what);
    token->clear_trace();
    token->corrupt_next(sim::Corruption::BadStatus);
    EXPECT_EQ(call(), SAR_OK);
    EXPECT_EQ(codes(token->trace()).size(), 2u);
  }
  EXPECT_EQ(applications(), std::string(2, '\0'));
}

}  // namespace
}  // namespace skf::api
