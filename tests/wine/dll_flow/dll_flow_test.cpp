// The real skf.dll in a host that loads, frees and reloads it, with a simulated token in drive E:
// (run through scripts/with-token). A second process, started through the launcher so that it
// reaches the same token, checks the device lock across processes.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "skf/skf_vendor.h"

namespace {

// The exports a host of this test uses, looked up in one load of the library.
struct Library {
  HMODULE module = nullptr;
  decltype(&SKF_EnumDev) enum_dev = nullptr;
  decltype(&SKF_ConnectDev) connect = nullptr;
  decltype(&SKF_DisconnectDev) disconnect = nullptr;
  decltype(&SKF_GetDevInfo) get_info = nullptr;
  decltype(&SKF_LockDev) lock = nullptr;
  decltype(&SKF_UnlockDev) unlock = nullptr;

  bool load() {
    module = LoadLibraryW(L"skf.dll");
    if (!module) return false;
    return find(enum_dev, "SKF_EnumDev") && find(connect, "SKF_ConnectDev") && find(disconnect, "SKF_DisconnectDev") &&
           find(get_info, "SKF_GetDevInfo") && find(lock, "SKF_LockDev") && find(unlock, "SKF_UnlockDev");
  }
  void free() {
    if (module) FreeLibrary(module);
    module = nullptr;
  }

 private:
  template <typename Function>
  bool find(Function& function, const char* name) {
    function = reinterpret_cast<Function>(reinterpret_cast<void*>(GetProcAddress(module, name)));
    return function != nullptr;
  }
};

std::string names_of(const Library& library) {
  char names[64] = {};
  ULONG size = sizeof names;
  if (library.enum_dev(TRUE, names, &size) != SAR_OK) return "(failed)";
  return std::string(names, size);
}

TEST(DllFlow, ReloadingWithOpenHandlesFreesEverything) {
  Library library;
  ASSERT_TRUE(library.load());
  EXPECT_EQ(names_of(library), std::string("E\0\0", 3));
  DEVHANDLE device = nullptr;
  ASSERT_EQ(library.connect("E", &device), SAR_OK);
  DEVINFO info{};
  ASSERT_EQ(library.get_info(device, &info), SAR_OK);
  EXPECT_STREQ(info.Manufacturer, "Tolmar");
  library.free();  // the device is still connected

  ASSERT_TRUE(library.load());
  DEVINFO again{};
  EXPECT_EQ(library.get_info(device, &again), SAR_INVALIDHANDLEERR) << "a handle of the last load is gone";
  DEVHANDLE fresh = nullptr;
  ASSERT_EQ(library.connect("E", &fresh), SAR_OK) << "the token was let go at the unload";
  ASSERT_EQ(library.get_info(fresh, &again), SAR_OK);
  EXPECT_EQ(library.disconnect(fresh), SAR_OK);
  library.free();
}

// The log-enable file names the log; every line carries the version tag.
TEST(DllFlow, TheEnableFileTurnsTheLogOn) {
  CreateDirectoryW(L"C:\\log", nullptr);
  const char* log_file = "C:\\log\\dll-flow.txt";
  std::remove(log_file);
  std::ofstream("C:\\log\\skf.txt", std::ios::binary) << log_file << "\n";
  Library library;
  ASSERT_TRUE(library.load());
  EXPECT_EQ(names_of(library), std::string("E\0\0", 3));
  DEVHANDLE device = nullptr;
  EXPECT_EQ(library.connect("E", &device), SAR_OK);
  library.free();
  std::remove("C:\\log\\skf.txt");

  std::ifstream in(log_file, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  const std::string log = text.str();
  std::remove(log_file);
  EXPECT_NE(log.find("[SKF 1.0.0.1] FUNC: DllMain DLL_PROCESS_ATTACH\r\r\n"), std::string::npos) << log;
  EXPECT_NE(log.find("[SKF 1.0.0.1] FUNC: SKF_EnumDev \r\r\n\tbPresent=1\r\r\n"), std::string::npos) << log;
  EXPECT_NE(log.find("FUNC: SKF_EnumDev return: SAR_OK\r\r\n"), std::string::npos) << log;
  EXPECT_NE(log.find("FILE: core_dev FUNC: KV_DEV_Open LINE: "), std::string::npos) << log;
  // A frame that may carry secrets shows its first 16 bytes only: the identity probe's 512 bytes
  // end the dump after its pattern.
  EXPECT_NE(log.find("OUT DATA: \r\r\n 4B 56 2D 50 52 4F 42 45 2D 53 4B 46 2D 30 30 31 \r\r\n"), std::string::npos)
      << log;
}

// The second process: connects, then reports what its lock attempts give while the first holds
// the device and after it let go.
int child(const wchar_t* ready_name, const wchar_t* locked_name, const wchar_t* released_name) {
  Library library;
  if (!library.load()) return 10;
  DEVHANDLE device = nullptr;
  if (library.connect("E", &device) != SAR_OK) return 11;
  const HANDLE ready = OpenEventW(EVENT_MODIFY_STATE, FALSE, ready_name);
  const HANDLE locked = OpenEventW(SYNCHRONIZE, FALSE, locked_name);
  const HANDLE released = OpenEventW(SYNCHRONIZE, FALSE, released_name);
  if (!ready || !locked || !released) return 12;
  SetEvent(ready);
  if (WaitForSingleObject(locked, 20000) != WAIT_OBJECT_0) return 13;
  // A time-out of the device lock is the device library's 1460, an unknown error here.
  if (library.lock(device, 100) != SAR_UNKOWNERR) return 14;
  if (WaitForSingleObject(released, 20000) != WAIT_OBJECT_0) return 15;
  if (library.lock(device, 5000) != SAR_OK) return 16;
  library.unlock(device);
  library.disconnect(device);
  library.free();
  return 0;
}

TEST(DllFlow, TheDeviceLockHoldsAgainstAnotherProcess) {
  const std::wstring suffix = std::to_wstring(GetCurrentProcessId());
  const std::wstring ready_name = L"skf-flow-ready-" + suffix;
  const std::wstring locked_name = L"skf-flow-locked-" + suffix;
  const std::wstring released_name = L"skf-flow-released-" + suffix;
  const HANDLE ready = CreateEventW(nullptr, TRUE, FALSE, ready_name.c_str());
  const HANDLE locked = CreateEventW(nullptr, TRUE, FALSE, locked_name.c_str());
  const HANDLE released = CreateEventW(nullptr, TRUE, FALSE, released_name.c_str());
  ASSERT_TRUE(ready && locked && released);

  Library library;
  ASSERT_TRUE(library.load());
  DEVHANDLE device = nullptr;
  ASSERT_EQ(library.connect("E", &device), SAR_OK);

  // The child goes through the launcher, as this process did, so that it reaches the same token.
  wchar_t self[MAX_PATH] = {};
  GetModuleFileNameW(nullptr, self, MAX_PATH);
  std::wstring launcher(self);
  launcher = launcher.substr(0, launcher.find_last_of(L'\\') + 1) + L"skf_launch.exe";
  std::wstring command =
      L"\"" + launcher + L"\" \"" + self + L"\" --child " + ready_name + L" " + locked_name + L" " + released_name;
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process{};
  ASSERT_TRUE(
      CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &process));
  ASSERT_EQ(WaitForSingleObject(ready, 20000), WAIT_OBJECT_0) << "the child did not connect";
  ASSERT_EQ(library.lock(device, 0xFFFFFFFF), SAR_OK);
  SetEvent(locked);
  Sleep(500);  // the child's attempt runs into the lock
  EXPECT_EQ(library.unlock(device), SAR_OK);
  SetEvent(released);
  ASSERT_EQ(WaitForSingleObject(process.hProcess, 30000), WAIT_OBJECT_0);
  DWORD code = 99;
  GetExitCodeProcess(process.hProcess, &code);
  EXPECT_EQ(code, 0u) << "the child's step that failed";
  CloseHandle(process.hThread);
  CloseHandle(process.hProcess);
  library.disconnect(device);
  library.free();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 5 && std::string(argv[1]) == "--child") {
    const auto wide = [](const char* text) { return std::wstring(text, text + std::strlen(text)); };
    return child(wide(argv[2]).c_str(), wide(argv[3]).c_str(), wide(argv[4]).c_str());
  }
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
