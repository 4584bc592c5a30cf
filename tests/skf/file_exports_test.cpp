// The file exports against the simulated token, which judges the files' rights against the
// verified PIN; the device authentication is computed with OpenSSL's SM4.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "devlib/core/device.hpp"
#include "devlib/core/file.hpp"
#include "devlib/core/registry.hpp"
#include "skf/device.hpp"
#include "skf/layer.hpp"
#include "skf/skf_vendor.h"
#include "support/sim_machine.hpp"

namespace skf::api {
namespace {

using testing::InstalledSimMachine;

constexpr ULONG kUserType = 1;
constexpr const char* kUserPin = "12345678";
constexpr std::uint8_t kReadFileIns = 0x97;
constexpr std::uint8_t kWriteFileIns = 0x96;

std::vector<std::uint8_t> sm4_ecb(const std::vector<std::uint8_t>& key, const std::vector<std::uint8_t>& block) {
  std::vector<std::uint8_t> out(block.size() + 16);
  EVP_CIPHER_CTX* context = EVP_CIPHER_CTX_new();
  int written = 0;
  const bool ok = context && EVP_EncryptInit_ex(context, EVP_sm4_ecb(), nullptr, key.data(), nullptr) == 1 &&
                  EVP_CIPHER_CTX_set_padding(context, 0) == 1 &&
                  EVP_EncryptUpdate(context, out.data(), &written, block.data(), static_cast<int>(block.size())) == 1;
  EVP_CIPHER_CTX_free(context);
  EXPECT_TRUE(ok);
  out.resize(static_cast<std::size_t>(written));
  return out;
}

// A token with the application "APP" (user PIN "12345678"), made through the exports after the
// device authentication; its handle is open, the PIN not verified.
class FileExports : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(SKF_Init(), 0u); }
  void TearDown() override { SKF_Uninit(); }

  void start(const sim::Personality& personality = {}, ULONG create_rights = 0xFF) {
    token = &machine->add_token('E', personality);
    ASSERT_EQ(SKF_ConnectDev("E", &device), SAR_OK);
    const auto object = g_layer.lists->table<Device>().lookup(handle_number(device));
    std::vector<std::uint8_t> challenge(16, 0);
    ASSERT_EQ(object->fun->KV_DEV_GenRandom(object->device, challenge.data(), 8), 0u);
    const auto proof = sm4_ecb(personality.device_key, challenge);
    ASSERT_EQ(SKF_DevAuth(device, proof.data(), static_cast<ULONG>(proof.size())), SAR_OK);
    ASSERT_EQ(SKF_CreateApplication(device, "APP", "admin-pin", 3, kUserPin, 5, create_rights, &app), SAR_OK);
    // Forget the device authentication: from here the files' rights decide.
    ASSERT_EQ(SKF_ClearSecureState(app), SAR_OK);
  }

  void login() const {
    ULONG tries = 0;
    ASSERT_EQ(SKF_VerifyPIN(app, kUserType, kUserPin, &tries), SAR_OK);
  }

  [[nodiscard]] std::string list() const {
    ULONG size = 0;
    EXPECT_EQ(SKF_EnumFiles(app, nullptr, &size), SAR_OK);
    std::string names(size, 'x');
    EXPECT_EQ(SKF_EnumFiles(app, names.data(), &size), SAR_OK);
    return names.substr(0, size);
  }

  [[nodiscard]] FILEATTRIBUTE info(const char* name, ULONG expected = SAR_OK) const {
    FILEATTRIBUTE out{};
    EXPECT_EQ(SKF_GetFileInfo(app, name, &out), expected) << name;
    return out;
  }

  [[nodiscard]] std::size_t sent(std::uint8_t ins) const {
    const auto trace = token->trace();
    return static_cast<std::size_t>(
        std::count_if(trace.begin(), trace.end(), [&](const sim::TraceEntry& entry) { return entry.ins == ins; }));
  }

  InstalledSimMachine machine;
  sim::Token* token = nullptr;
  DEVHANDLE device = nullptr;
  HAPPLICATION app = nullptr;
};

TEST_F(FileExports, CreateListDescribeWriteReadAndDelete) {
  start();
  login();
  EXPECT_EQ(list(), std::string(2, '\0'));
  ASSERT_EQ(SKF_CreateFile(app, "notes", 100, 0xFF, 0x10), SAR_OK);
  ASSERT_EQ(SKF_CreateFile(app, "more", 20, 0xFF, 0xFF), SAR_OK);
  EXPECT_EQ(SKF_CreateFile(app, "notes", 100, 0xFF, 0x10), SAR_FILE_ALREADY_EXIST);
  EXPECT_EQ(list(), std::string("notes\0more\0\0", 12));
  // No file handle of the device library outlives a call, not even the one an "exists" comes with.
  EXPECT_EQ(devlib::current_registry()->table<devlib::FileObject>().size(), 0u);
  // A short list buffer gives the size needed.
  std::array<char, 5> short_list{};
  ULONG size = short_list.size();
  EXPECT_EQ(SKF_EnumFiles(app, short_list.data(), &size), SAR_NAMELENERR);
  EXPECT_EQ(size, 12u);

  const FILEATTRIBUTE described = info("notes");
  EXPECT_STREQ(described.FileName, "notes");
  EXPECT_EQ(described.FileSize, 100u);
  EXPECT_EQ(described.ReadRights, 0xFFu);
  EXPECT_EQ(described.WriteRights, 0x10u);

  std::array<std::uint8_t, 100> data{};
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(3 * i + 1);
  ASSERT_EQ(SKF_WriteFile(app, "notes", 0, data.data(), 100), SAR_OK);
  std::array<std::uint8_t, 100> back{};
  ULONG length = back.size();
  ASSERT_EQ(SKF_ReadFile(app, "notes", 0, 100, back.data(), &length), SAR_OK);
  EXPECT_EQ(length, 100u);
  EXPECT_EQ(back, data);
  // A size beyond the end reads to the end.
  length = back.size();
  back.fill(0);
  ASSERT_EQ(SKF_ReadFile(app, "notes", 60, 1000, back.data(), &length), SAR_OK);
  EXPECT_EQ(length, 40u);
  EXPECT_TRUE(std::equal(back.begin(), back.begin() + 40, data.begin() + 60));

  ASSERT_EQ(SKF_DeleteFile(app, "notes"), SAR_OK);
  EXPECT_EQ(SKF_DeleteFile(app, "notes"), SAR_FILE_NOT_EXIST);
  (void)info("notes", SAR_FILE_NOT_EXIST);
  length = back.size();
  EXPECT_EQ(SKF_ReadFile(app, "notes", 0, 10, back.data(), &length), SAR_FILE_NOT_EXIST);
  EXPECT_EQ(list(), std::string("more\0\0", 6));
}

TEST_F(FileExports, RightsTravelAsAccessCodesAndComeBack) {
  // Only a token with this feature keeps the read right that the caller chose.
  sim::Personality keeps_read_rights;
  keeps_read_rights.features = devlib::devinfo::kFeatureCallerRights;
  start(keeps_read_rights);
  login();
  struct Case {
    const char* name;
    ULONG read, write;
  };
  for (const Case& c : {Case{"user-admin", 0x10, 0x01}, Case{"anyone", 0xFF, 0xFF}, Case{"nobody", 0x00, 0x00},
                        Case{"admin-user", 0x01, 0x10}}) {
    ASSERT_EQ(SKF_CreateFile(app, c.name, 16, c.read, c.write), SAR_OK) << c.name;
    const FILEATTRIBUTE described = info(c.name);
    EXPECT_EQ(described.ReadRights, c.read) << c.name;
    EXPECT_EQ(described.WriteRights, c.write) << c.name;
  }
  // Another right is refused before anything is made.
  EXPECT_EQ(SKF_CreateFile(app, "bad", 16, 0x02, 0xFF), SAR_INVALIDPARAMERR);
  EXPECT_EQ(SKF_CreateFile(app, "bad", 16, 0xFF, 0x11), SAR_INVALIDPARAMERR);
  (void)info("bad", SAR_FILE_NOT_EXIST);

  // A name of 32 characters fills FileName, and FileSize is still right.
  const std::string full(32, 'n');
  ASSERT_EQ(SKF_CreateFile(app, full.c_str(), 77, 0xFF, 0xFF), SAR_OK);
  const FILEATTRIBUTE described = info(full.c_str());
  EXPECT_EQ(std::string(described.FileName, 32), full);
  EXPECT_EQ(described.FileSize, 77u);
}

TEST_F(FileExports, ArgumentsAreCheckedBeforeTheToken) {
  start();
  login();
  ASSERT_EQ(SKF_CreateFile(app, "f", 10, 0xFF, 0xFF), SAR_OK);
  const std::string long_name(33, 'x');
  std::array<std::uint8_t, 16> buffer{};
  ULONG length = buffer.size();
  FILEATTRIBUTE described{};
  struct Case {
    const char* what;
    ULONG result, expected;
  };
  const Case cases[] = {
      {"create without a name", SKF_CreateFile(app, nullptr, 10, 0xFF, 0xFF), SAR_INVALIDPARAMERR},
      {"create of size 0", SKF_CreateFile(app, "g", 0, 0xFF, 0xFF), SAR_INVALIDPARAMERR},
      {"create with an empty name", SKF_CreateFile(app, "", 10, 0xFF, 0xFF), SAR_NAMELENERR},
      {"create with 33 characters", SKF_CreateFile(app, long_name.c_str(), 10, 0xFF, 0xFF), SAR_NAMELENERR},
      {"delete without a name", SKF_DeleteFile(app, nullptr), SAR_INVALIDPARAMERR},
      {"delete with 33 characters", SKF_DeleteFile(app, long_name.c_str()), SAR_NAMELENERR},
      {"enumerate without a size", SKF_EnumFiles(app, nullptr, nullptr), SAR_INVALIDPARAMERR},
      {"describe without a name", SKF_GetFileInfo(app, nullptr, &described), SAR_INVALIDPARAMERR},
      {"describe into nothing", SKF_GetFileInfo(app, "f", nullptr), SAR_INVALIDPARAMERR},
      {"describe with an empty name", SKF_GetFileInfo(app, "", &described), SAR_NAMELENERR},
      {"read without a name", SKF_ReadFile(app, nullptr, 0, 1, buffer.data(), &length), SAR_INVALIDPARAMERR},
      {"read without a length", SKF_ReadFile(app, "f", 0, 1, buffer.data(), nullptr), SAR_INVALIDPARAMERR},
      {"read with 33 characters", SKF_ReadFile(app, long_name.c_str(), 0, 1, buffer.data(), &length), SAR_NAMELENERR},
      {"read of size 0", SKF_ReadFile(app, "f", 0, 0, buffer.data(), &length), SAR_INDATALENERR},
      {"write without a name", SKF_WriteFile(app, nullptr, 0, buffer.data(), 1), SAR_INVALIDPARAMERR},
      {"write with an empty name", SKF_WriteFile(app, "", 0, buffer.data(), 1), SAR_NAMELENERR},
      {"write of no data", SKF_WriteFile(app, "f", 0, nullptr, 1), SAR_INDATAERR},
      {"write of size 0", SKF_WriteFile(app, "f", 0, buffer.data(), 0), SAR_INDATALENERR},
      {"an unknown handle", SKF_DeleteFile(reinterpret_cast<HAPPLICATION>(std::uintptr_t{999}), "f"),
       SAR_INVALIDHANDLEERR},
      {"a device handle", SKF_DeleteFile(device, "f"), SAR_INVALIDHANDLEERR},
  };
  for (const Case& c : cases) EXPECT_EQ(c.result, c.expected) << c.what;
  EXPECT_EQ(list(), std::string("f\0\0", 3)) << "nothing was made or deleted";
}

TEST_F(FileExports, ReadsAndWritesStayWithinTheFile) {
  start();
  login();
  ASSERT_EQ(SKF_CreateFile(app, "data", 100, 0xFF, 0xFF), SAR_OK);
  std::array<std::uint8_t, 20> data{};
  data.fill(0xA5);
  std::array<std::uint8_t, 20> out{};
  ULONG length = 20;
  EXPECT_EQ(SKF_ReadFile(app, "data", 100, 1, out.data(), &length), SAR_INDATALENERR);
  EXPECT_EQ(SKF_ReadFile(app, "data", 0x10000, 1, out.data(), &length), SAR_INDATALENERR);

  ASSERT_EQ(SKF_WriteFile(app, "data", 90, data.data(), 10), SAR_OK);
  length = 10;
  ASSERT_EQ(SKF_ReadFile(app, "data", 90, 20, out.data(), &length), SAR_OK);
  EXPECT_EQ(length, 10u);
  EXPECT_TRUE(std::all_of(out.begin(), out.begin() + 10, [](std::uint8_t b) { return b == 0xA5; }));

  length = 5;
  EXPECT_EQ(SKF_ReadFile(app, "data", 90, 20, out.data(), &length), SAR_BUFFER_TOO_SMALL);
  EXPECT_EQ(length, 5u);

  // A size query reads nothing and never fails for lack of room.
  token->clear_trace();
  for (const ULONG room : {0u, 5u, 100u}) {
    length = room;
    EXPECT_EQ(SKF_ReadFile(app, "data", 90, 20, nullptr, &length), SAR_OK) << room;
    EXPECT_EQ(length, 10u);
  }
  EXPECT_EQ(sent(kReadFileIns), 0u);

  // A write never grows the file, whatever the sum wraps to.
  token->clear_trace();
  EXPECT_EQ(SKF_WriteFile(app, "data", 90, data.data(), 20), SAR_INDATALENERR);
  EXPECT_EQ(SKF_WriteFile(app, "data", 0xFFFFFFF0, data.data(), 0x20), SAR_INDATALENERR);
  EXPECT_EQ(sent(kWriteFileIns), 0u);

  // Every refusal released the device lock: another thread reaches the token.
  std::thread other([&] {
    ULONG got = 10;
    EXPECT_EQ(SKF_ReadFile(app, "data", 0, 10, out.data(), &got), SAR_OK);
  });
  other.join();
}

TEST_F(FileExports, OffsetsReachTheLastByteThatSixteenBitsAddress) {
  start();
  login();
  EXPECT_EQ(SKF_CreateFile(app, "big", 0x10000, 0xFF, 0xFF), SAR_INVALIDPARAMERR);
  ASSERT_EQ(SKF_CreateFile(app, "big", 0xFFFF, 0xFF, 0xFF), SAR_OK);
  EXPECT_EQ(info("big").FileSize, 0xFFFFu);
  std::array<std::uint8_t, 16> data{};
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(0xF0 + i);
  ASSERT_EQ(SKF_WriteFile(app, "big", 0xFFFF - 16, data.data(), 16), SAR_OK);
  EXPECT_EQ(SKF_WriteFile(app, "big", 0xFFFF - 15, data.data(), 16), SAR_INDATALENERR);
  std::array<std::uint8_t, 32> out{};
  ULONG length = out.size();
  ASSERT_EQ(SKF_ReadFile(app, "big", 0xFFFF - 16, 32, out.data(), &length), SAR_OK);
  EXPECT_EQ(length, 16u);
  EXPECT_TRUE(std::equal(data.begin(), data.end(), out.begin()));
  // Nothing wrapped onto the start of the file.
  length = 16;
  ASSERT_EQ(SKF_ReadFile(app, "big", 0, 16, out.data(), &length), SAR_OK);
  EXPECT_TRUE(std::all_of(out.begin(), out.begin() + 16, [](std::uint8_t b) { return b == 0; }));
}

class FreeSpace : public FileExports, public ::testing::WithParamInterface<sim::ByteOrder> {};

// The free space is read from the device record in host order, whatever the token's byte order.
TEST_P(FreeSpace, AFileLargerThanTheFreeSpaceIsRefused) {
  sim::Personality small;
  small.total_bytes = 8 * 1024;
  small.order = GetParam();
  start(small);
  login();
  DEVINFO described{};
  ASSERT_EQ(SKF_GetDevInfo(device, &described), SAR_OK);
  const ULONG free_space = described.FreeSpace;
  ASSERT_LT(free_space, 8u * 1024);
  EXPECT_EQ(SKF_CreateFile(app, "big", free_space + 1, 0xFF, 0xFF), SAR_INVALIDPARAMERR);
  EXPECT_EQ(list(), std::string(2, '\0'));
  EXPECT_EQ(SKF_CreateFile(app, "big", free_space / 2, 0xFF, 0xFF), SAR_OK);
}

INSTANTIATE_TEST_SUITE_P(ByteOrders, FreeSpace, ::testing::Values(sim::ByteOrder::Little, sim::ByteOrder::Big));

TEST_F(FileExports, RightsNeedTheVerifiedPin) {
  sim::Personality keeps_rights;
  keeps_rights.features = devlib::devinfo::kFeatureCallerRights;
  start(keeps_rights, 0x10);  // files are created by the user
  EXPECT_EQ(SKF_CreateFile(app, "mine", 32, 0x10, 0x10), SAR_USER_NOT_LOGGED_IN);
  login();
  ASSERT_EQ(SKF_CreateFile(app, "mine", 32, 0xFF, 0x10), SAR_OK);
  std::array<std::uint8_t, 8> data{1, 2, 3, 4, 5, 6, 7, 8};
  ASSERT_EQ(SKF_WriteFile(app, "mine", 0, data.data(), 8), SAR_OK);

  ASSERT_EQ(SKF_ClearSecureState(app), SAR_OK);
  EXPECT_EQ(SKF_WriteFile(app, "mine", 0, data.data(), 8), SAR_USER_NOT_LOGGED_IN);
  EXPECT_EQ(SKF_DeleteFile(app, "mine"), SAR_USER_NOT_LOGGED_IN);
  // Anyone reads it.
  std::array<std::uint8_t, 8> out{};
  ULONG length = out.size();
  ASSERT_EQ(SKF_ReadFile(app, "mine", 0, 8, out.data(), &length), SAR_OK);
  EXPECT_EQ(out, data);

  login();
  EXPECT_EQ(SKF_DeleteFile(app, "mine"), SAR_OK);

  // A file the administrator writes and the user reads: the user's PIN reads it and does not
  // write it.
  ASSERT_EQ(SKF_CreateFile(app, "theirs", 8, 0x10, 0x01), SAR_OK);
  EXPECT_EQ(SKF_WriteFile(app, "theirs", 0, data.data(), 8), SAR_USER_NOT_LOGGED_IN);
  length = out.size();
  EXPECT_EQ(SKF_ReadFile(app, "theirs", 0, 8, out.data(), &length), SAR_OK);
  ASSERT_EQ(SKF_ClearSecureState(app), SAR_OK);
  length = out.size();
  EXPECT_EQ(SKF_ReadFile(app, "theirs", 0, 8, out.data(), &length), SAR_USER_NOT_LOGGED_IN);
}

TEST_F(FileExports, AFailedSelectEndsTheCall) {
  start();
  login();
  ASSERT_EQ(SKF_CreateFile(app, "f", 10, 0xFF, 0xFF), SAR_OK);
  // The select's answer is damaged, the token is fine: no file command runs in whatever directory
  // is current.
  token->clear_trace();
  token->corrupt_next(sim::Corruption::BadStatus);
  std::array<std::uint8_t, 10> out{};
  ULONG length = out.size();
  EXPECT_NE(SKF_ReadFile(app, "f", 0, 10, out.data(), &length), SAR_OK);
  EXPECT_EQ(sent(kReadFileIns), 0u);
  ASSERT_EQ(SKF_ReadFile(app, "f", 0, 10, out.data(), &length), SAR_OK);

  // An application deleted through another connection: its handles reach nothing.
  HAPPLICATION opened = nullptr;
  ASSERT_EQ(SKF_OpenApplication(device, "APP", &opened), SAR_OK);
  DEVHANDLE other = nullptr;
  ASSERT_EQ(SKF_ConnectDev("E", &other), SAR_OK);
  ASSERT_EQ(SKF_DeleteApplication(other, "APP"), SAR_OK);
  token->clear_trace();
  EXPECT_EQ(SKF_ReadFile(opened, "f", 0, 10, out.data(), &length), SAR_INVALIDHANDLEERR);
  EXPECT_TRUE(token->trace().empty());
}

}  // namespace
}  // namespace skf::api
