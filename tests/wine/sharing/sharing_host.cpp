// Two processes share one simulated token through the real skf.dll (run by sharing_test.sh
// through scripts/with-token; the second process goes through the launcher, so that it reaches
// the same token). Each signs in its own application at the same time and records every
// signature with its public key and digest, one line "X Y DIGEST R S" in hex, for the script to
// verify with OpenSSL. Then a second process that holds the device lock is killed: the lock is
// abandoned to the first process's waiter, and the token still answers.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "skf/skf_vendor.h"

namespace {

constexpr ULONG kUserType = 1;
constexpr char kUserPin[] = "12345678";
// The device-authentication key of the simulated token.
constexpr BYTE kDeviceKey[16] = {'1', '2', '3', '4', '5', '6', '7', '8', '1', '2', '3', '4', '5', '6', '7', '8'};
constexpr DWORD kWait = 30000;

std::string g_record;  // the parent's record file; the child's has ".child" after it
int g_rounds = 0;

std::wstring wide(const char* text) { return {text, text + std::strlen(text)}; }

std::string hex(const BYTE* bytes, std::size_t count) {
  std::string text;
  char digits[3];
  for (std::size_t i = 0; i < count; ++i) {
    std::snprintf(digits, sizeof digits, "%02X", bytes[i]);
    text += digits;
  }
  return text;
}

// The device authentication: the token's challenge, zero-padded to a block, under SM4-ECB with the device key.
ULONG authenticate(DEVHANDLE device) {
  BYTE challenge[16] = {};
  BYTE proof[16] = {};
  ULONG length = sizeof proof;
  HANDLE key = nullptr;
  ULONG result = SKF_GenRandom(device, challenge, 8);
  if (result == SAR_OK) result = SKF_SetSymmKey(device, kDeviceKey, SGD_SM4_ECB, &key);
  if (result == SAR_OK) result = SKF_EncryptInit(key, BLOCKCIPHERPARAM{});
  if (result == SAR_OK) result = SKF_Encrypt(key, challenge, sizeof challenge, proof, &length);
  if (key) SKF_CloseHandle(key);
  return result == SAR_OK ? SKF_DevAuth(device, proof, length) : result;
}

// One signature in the container SIGNER of `app_name`, with the PIN verified on a fresh open of
// the application; the line for the record, or empty on a failure.
std::string sign_once(DEVHANDLE device, const char* app_name, unsigned round) {
  HAPPLICATION app = nullptr;
  if (SKF_OpenApplication(device, app_name, &app) != SAR_OK) return {};
  std::string line;
  ULONG tries = 0;
  HCONTAINER container = nullptr;
  if (SKF_VerifyPIN(app, kUserType, kUserPin, &tries) == SAR_OK &&
      SKF_OpenContainer(app, "SIGNER", &container) == SAR_OK) {
    ECCPUBLICKEYBLOB key{};
    ULONG length = sizeof key;
    BYTE digest[32] = {};
    ECCSIGNATUREBLOB signature{};
    if (SKF_ExportPublicKey(container, TRUE, reinterpret_cast<BYTE*>(&key), &length) == SAR_OK &&
        SKF_GenRandom(device, digest, sizeof digest) == SAR_OK) {
      digest[0] = static_cast<BYTE>(round);  // no two digests of a run alike
      if (SKF_ECCSignData(container, digest, sizeof digest, &signature) == SAR_OK) {
        line = hex(key.XCoordinate + 32, 32) + " " + hex(key.YCoordinate + 32, 32) + " " + hex(digest, 32) + " " +
               hex(signature.r + 32, 32) + " " + hex(signature.s + 32, 32) + "\n";
      }
    }
    SKF_CloseContainer(container);
  }
  SKF_CloseApplication(app);
  return line;
}

// Signs `rounds` times in `app_name` and appends each line to `record`; the number that failed.
int sign_rounds(DEVHANDLE device, const char* app_name, int rounds, const std::string& record) {
  std::ofstream out(record, std::ios::binary | std::ios::app);
  int failures = 0;
  for (int round = 0; round < rounds; ++round) {
    const std::string line = sign_once(device, app_name, static_cast<unsigned>(round));
    if (line.empty()) ++failures;
    out << line;
  }
  return failures;
}

HANDLE event(const std::wstring& name) { return CreateEventW(nullptr, TRUE, FALSE, name.c_str()); }
std::wstring unique(const wchar_t* what) {
  return std::wstring(L"skf-sharing-") + what + L"-" + std::to_wstring(GetCurrentProcessId());
}

// A second process of this program through the launcher beside it; its handle, or null.
HANDLE start_child(const std::wstring& arguments) {
  wchar_t self[MAX_PATH] = {};
  GetModuleFileNameW(nullptr, self, MAX_PATH);
  std::wstring launcher(self);
  launcher = launcher.substr(0, launcher.find_last_of(L'\\') + 1) + L"skf_launch.exe";
  std::wstring command = L"\"" + launcher + L"\" \"" + self + L"\" " + arguments;
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process{};
  if (!CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &process)) {
    return nullptr;
  }
  CloseHandle(process.hThread);
  return process.hProcess;
}

DWORD exit_code(HANDLE process) {
  DWORD code = 99;
  if (WaitForSingleObject(process, kWait) != WAIT_OBJECT_0) return code;
  GetExitCodeProcess(process, &code);
  return code;
}

// ---- the second process ----

// Connects, says so, waits for the start, then signs in `app_name` as the parent does in its own.
int child_signs(const char* app_name, const wchar_t* ready_name, const wchar_t* go_name) {
  DEVHANDLE device = nullptr;
  if (SKF_ConnectDev("E", &device) != SAR_OK) return 10;
  const HANDLE ready = OpenEventW(EVENT_MODIFY_STATE, FALSE, ready_name);
  const HANDLE go = OpenEventW(SYNCHRONIZE, FALSE, go_name);
  if (!ready || !go) return 11;
  SetEvent(ready);
  if (WaitForSingleObject(go, kWait) != WAIT_OBJECT_0) return 12;
  const int failures = sign_rounds(device, app_name, g_rounds, g_record + ".child");
  SKF_DisconnectDev(device);
  return failures == 0 ? 0 : 20;
}

// Takes the device lock, puts its process id where the parent reads it, says so, and waits to be
// killed.
int child_holds_lock(const wchar_t* id_name, const wchar_t* locked_name) {
  DEVHANDLE device = nullptr;
  if (SKF_ConnectDev("E", &device) != SAR_OK) return 10;
  const HANDLE mapping = OpenFileMappingW(FILE_MAP_WRITE, FALSE, id_name);
  const HANDLE locked = OpenEventW(EVENT_MODIFY_STATE, FALSE, locked_name);
  if (!mapping || !locked) return 11;
  auto* id = static_cast<DWORD*>(MapViewOfFile(mapping, FILE_MAP_WRITE, 0, 0, sizeof(DWORD)));
  if (!id) return 12;
  if (SKF_LockDev(device, kWait) != SAR_OK) return 13;
  // A command under the hold, so that the token's current directory is this process's.
  if (sign_once(device, "APP2", 0).empty()) return 14;
  *id = GetCurrentProcessId();
  SetEvent(locked);
  Sleep(kWait);
  return 15;  // not killed
}

// ---- the tests ----

class Sharing : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    DEVHANDLE device = nullptr;
    ASSERT_EQ(SKF_ConnectDev("E", &device), SAR_OK);
    ASSERT_EQ(authenticate(device), SAR_OK);
    for (const char* name : {"APP1", "APP2"}) {
      HAPPLICATION app = nullptr;
      ASSERT_EQ(SKF_CreateApplication(device, name, "admin-pin", 3, kUserPin, 5, 0xFF, &app), SAR_OK) << name;
      ULONG tries = 0;
      ASSERT_EQ(SKF_VerifyPIN(app, kUserType, kUserPin, &tries), SAR_OK);
      HCONTAINER container = nullptr;
      ASSERT_EQ(SKF_CreateContainer(app, "SIGNER", &container), SAR_OK);
      ECCPUBLICKEYBLOB made{};
      ASSERT_EQ(SKF_GenECCKeyPair(container, SGD_SM2_1, &made), SAR_OK);
      SKF_CloseContainer(container);
      SKF_CloseApplication(app);
    }
    SKF_DisconnectDev(device);
  }

  void SetUp() override { ASSERT_EQ(SKF_ConnectDev("E", &device_), SAR_OK); }
  void TearDown() override { SKF_DisconnectDev(device_); }

  DEVHANDLE device_ = nullptr;
};

TEST_F(Sharing, TwoProcessesSignInTheirOwnApplications) {
  const std::wstring ready_name = unique(L"ready");
  const std::wstring go_name = unique(L"go");
  const HANDLE ready = event(ready_name);
  const HANDLE go = event(go_name);
  ASSERT_TRUE(ready && go);
  const HANDLE child = start_child(L"--sign APP2 " + ready_name + L" " + go_name + L" \"" + wide(g_record.c_str()) +
                                   L"\" " + std::to_wstring(g_rounds));
  ASSERT_TRUE(child);
  ASSERT_EQ(WaitForSingleObject(ready, kWait), WAIT_OBJECT_0) << "the second process did not connect";
  SetEvent(go);
  EXPECT_EQ(sign_rounds(device_, "APP1", g_rounds, g_record), 0) << "signatures that failed in APP1";
  EXPECT_EQ(exit_code(child), 0u) << "the second process's step that failed (20: a signature in APP2)";
  CloseHandle(child);
}

TEST_F(Sharing, KillingTheLockHolderFreesTheLock) {
  const std::wstring id_name = unique(L"id");
  const std::wstring locked_name = unique(L"locked");
  const HANDLE mapping =
      CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, sizeof(DWORD), id_name.c_str());
  const HANDLE locked = event(locked_name);
  ASSERT_TRUE(mapping && locked);
  const auto* id = static_cast<const volatile DWORD*>(MapViewOfFile(mapping, FILE_MAP_READ, 0, 0, sizeof(DWORD)));
  ASSERT_TRUE(id);
  const HANDLE launcher = start_child(L"--hold-lock " + id_name + L" " + locked_name);
  ASSERT_TRUE(launcher);
  ASSERT_EQ(WaitForSingleObject(locked, kWait), WAIT_OBJECT_0) << "the second process did not take the lock";
  // A time-out of the device lock is the device library's 1460, an unknown error here.
  EXPECT_EQ(SKF_LockDev(device_, 100), SAR_UNKOWNERR) << "the second process holds the lock";

  // A waiter of this process, blocked on the lock when its holder dies.
  ULONG waited = 99;
  std::string line;
  std::thread waiter([&] {
    waited = SKF_LockDev(device_, kWait);
    if (waited == SAR_OK) {
      line = sign_once(device_, "APP1", 1);
      SKF_UnlockDev(device_);
    }
  });
  Sleep(300);
  const HANDLE holder = OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, *id);
  EXPECT_TRUE(holder && TerminateProcess(holder, 9)) << "cannot kill the second process";
  if (holder) {
    EXPECT_EQ(WaitForSingleObject(holder, kWait), WAIT_OBJECT_0);
    CloseHandle(holder);
  }
  waiter.join();
  EXPECT_EQ(waited, SAR_OK) << "the abandoned lock goes to the waiter";
  EXPECT_FALSE(line.empty()) << "the token answers after its holder was killed";
  std::ofstream(g_record, std::ios::binary | std::ios::app) << line;
  EXPECT_EQ(exit_code(launcher), 9u) << "the launcher passes the killed host's code on";
  CloseHandle(launcher);
  EXPECT_EQ(SKF_LockDev(device_, 0), SAR_OK) << "the lock is free again";
  SKF_UnlockDev(device_);
}

}  // namespace

// sharing_host.exe RECORD ROUNDS [gtest options]: the tests. The second process's modes:
//   --sign APP READY GO RECORD ROUNDS, --hold-lock ID LOCKED
int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() == 6 && args[0] == "--sign") {
    g_record = argv[5];
    g_rounds = std::atoi(argv[6]);
    return child_signs(argv[2], wide(argv[3]).c_str(), wide(argv[4]).c_str());
  }
  if (args.size() == 3 && args[0] == "--hold-lock")
    return child_holds_lock(wide(argv[2]).c_str(), wide(argv[3]).c_str());
  ::testing::InitGoogleTest(&argc, argv);
  if (argc != 3) {
    std::fputs("usage: sharing_host.exe RECORD ROUNDS\n", stderr);
    return 2;
  }
  g_record = argv[1];
  g_rounds = std::atoi(argv[2]);
  return RUN_ALL_TESTS();
}
