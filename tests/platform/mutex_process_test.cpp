// Named mutexes shared between processes, with the real Windows objects. The second process is
// this program started again with a role and a mutex name:
//   --hold NAME   creates or opens the mutex, takes it, signals NAME-ready, and once NAME-finish is
//                 set ends without releasing it (the mutex is abandoned);
//   --probe NAME  creates or opens the mutex and exits with the result of a 0 ms wait.
#include <windows.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "base/kvr.hpp"
#include "platform/mutex.hpp"

namespace skf::platform {
namespace {

constexpr DWORD kHolderExit = 7;
constexpr DWORD kChildTimeoutMs = 10000;

using Handle = std::unique_ptr<void, decltype(&CloseHandle)>;
Handle own(HANDLE handle) { return {handle, &CloseHandle}; }

// Names are unique to this run: other runs may share the Wine server and its global namespace.
std::string unique_name(std::string_view what) {
  std::string name = "Global\\skf-test-";
  name += std::to_string(GetCurrentProcessId());
  name += '-';
  name += what;
  return name;
}
std::wstring wide(const std::string& ascii) { return {ascii.begin(), ascii.end()}; }

std::uint32_t wait_on_other_thread(const Mutex& mutex) {
  std::uint32_t result = 0;
  std::thread([&] {
    result = mutex.wait(0);
    if (result == 0) mutex.release();
  }).join();
  return result;
}

// The test program again, in another process, in one of the roles above.
class Child {
 public:
  Child(const char* role, const std::string& name)
      : ready_(own(CreateEventA(nullptr, TRUE, FALSE, (name + "-ready").c_str()))),
        finish_(own(CreateEventA(nullptr, TRUE, FALSE, (name + "-finish").c_str()))),
        process_(own(nullptr)) {
    char path[MAX_PATH];
    GetModuleFileNameA(nullptr, path, MAX_PATH);
    std::string command = "\"";
    command += path;
    command += "\" ";
    command += role;
    command += ' ';
    command += name;
    STARTUPINFOA startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION info{};
    if (CreateProcessA(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &info)) {
      CloseHandle(info.hThread);
      process_ = own(info.hProcess);
    }
  }

  [[nodiscard]] bool started() const { return process_ != nullptr; }
  // True once the holder owns the mutex; false if it ended first or took too long.
  [[nodiscard]] bool holding() const {
    HANDLE either[] = {ready_.get(), process_.get()};
    return WaitForMultipleObjects(2, either, FALSE, kChildTimeoutMs) == WAIT_OBJECT_0;
  }
  void let_go() const { SetEvent(finish_.get()); }
  [[nodiscard]] DWORD exit_code() const {
    DWORD code = 0xDEAD;
    if (WaitForSingleObject(process_.get(), kChildTimeoutMs) == WAIT_OBJECT_0)
      GetExitCodeProcess(process_.get(), &code);
    return code;
  }

 private:
  Handle ready_, finish_, process_;
};

TEST(MutexAcrossProcesses, AHeldMutexTimesOutAndAnAbandonedOneGoesToTheWaiter) {
  const std::string name = unique_name("held");
  Child holder("--hold", name);
  ASSERT_TRUE(holder.started());
  ASSERT_TRUE(holder.holding());

  // The holder created the mutex: creating it here opens the same one.
  Mutex mutex;
  ASSERT_EQ(mutex.create(wide(name).c_str()), 0u);
  EXPECT_EQ(mutex.wait(0), WIN_ERROR_TIMEOUT);
  EXPECT_EQ(mutex.wait(30), WIN_ERROR_TIMEOUT);

  // The holder ends still owning it while this thread waits: the wait succeeds and owns it.
  holder.let_go();
  EXPECT_EQ(mutex.wait(kChildTimeoutMs), 0u);
  EXPECT_EQ(holder.exit_code(), kHolderExit);
  EXPECT_EQ(wait_on_other_thread(mutex), WIN_ERROR_TIMEOUT) << "the waiter owns the abandoned mutex";
  EXPECT_EQ(KV_SYS_MutexRelease(mutex.handle()), 0u);
  EXPECT_EQ(wait_on_other_thread(mutex), 0u);
}

TEST(MutexAcrossProcesses, AnotherProcessOpensTheMutexThisOneCreated) {
  const std::string name = unique_name("probed");
  Mutex mutex;
  ASSERT_EQ(mutex.create(name.c_str()), 0u);
  ASSERT_EQ(mutex.wait(0), 0u);
  Child held("--probe", name);
  ASSERT_TRUE(held.started());
  EXPECT_EQ(held.exit_code(), WIN_ERROR_TIMEOUT);

  EXPECT_EQ(KV_SYS_MutexRelease(mutex.handle()), 0u);
  Child free("--probe", name);
  ASSERT_TRUE(free.started());
  EXPECT_EQ(free.exit_code(), 0u);
}

TEST(MutexAcrossProcesses, CreatingIntoAnOccupiedSlotClosesTheOldHandle) {
  const std::wstring first = wide(unique_name("first"));
  const std::wstring second = wide(unique_name("second"));
  Mutex mutex;
  ASSERT_EQ(mutex.create(first.c_str()), 0u);
  ASSERT_EQ(mutex.create(second.c_str()), 0u);
  // The slot held the only handle to the first mutex, so the name is gone with it.
  EXPECT_EQ(OpenMutexW(SYNCHRONIZE, FALSE, first.c_str()), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));

  // A failed create closes the old handle too, and leaves null in the slot.
  EXPECT_EQ(mutex.create(L"NoSuchNamespace\\skf-test"), static_cast<std::uint32_t>(ERROR_PATH_NOT_FOUND));
  EXPECT_EQ(mutex.handle(), nullptr);
  EXPECT_EQ(OpenMutexW(SYNCHRONIZE, FALSE, second.c_str()), nullptr);
}

// Runs a body on this thread under the process token without the administrators group, as an
// ordinary account of another session would.
template <typename Body>
void as_ordinary_account(Body body) {
  HANDLE process_token = nullptr;
  ASSERT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_ALL_ACCESS, &process_token));
  const Handle token = own(process_token);
  BYTE admins[SECURITY_MAX_SID_SIZE];
  DWORD size = sizeof admins;
  ASSERT_TRUE(CreateWellKnownSid(WinBuiltinAdministratorsSid, nullptr, admins, &size));
  SID_AND_ATTRIBUTES disable{admins, 0};
  HANDLE restricted_token = nullptr;
  ASSERT_TRUE(CreateRestrictedToken(token.get(), 0, 1, &disable, 0, nullptr, 0, nullptr, &restricted_token));
  const Handle restricted = own(restricted_token);
  ASSERT_TRUE(ImpersonateLoggedOnUser(restricted.get()));
  body();
  RevertToSelf();
}

TEST(MutexAcrossProcesses, EveryAccountMayWaitOnAndReleaseTheMutex) {
  const std::wstring name = wide(unique_name("shared"));
  Mutex mutex;
  ASSERT_EQ(mutex.create(name.c_str()), 0u);
  DWORD flags = 0;
  ASSERT_TRUE(GetHandleInformation(mutex.handle(), &flags));
  EXPECT_TRUE(flags & HANDLE_FLAG_INHERIT) << "child processes inherit the handle";

  as_ordinary_account([&] {
    // An account that may not create the existing mutex still opens it to wait and release.
    const Handle opened = own(OpenMutexW(SYNCHRONIZE | MUTEX_MODIFY_STATE, FALSE, name.c_str()));
    ASSERT_NE(opened, nullptr) << GetLastError();
    EXPECT_EQ(KV_SYS_MutexWait(opened.get(), 0), 0u);
    EXPECT_EQ(wait_on_other_thread(mutex), WIN_ERROR_TIMEOUT);
    EXPECT_EQ(KV_SYS_MutexRelease(opened.get()), 0u);

    // Windows refuses such an account the create of the existing mutex and the helper falls back
    // to opening it; Wine grants the create. Either way the handle waits and releases.
    Mutex created;
    ASSERT_EQ(created.create(name.c_str()), 0u);
    EXPECT_EQ(created.wait(0), 0u);
    EXPECT_EQ(wait_on_other_thread(mutex), WIN_ERROR_TIMEOUT);
    EXPECT_EQ(KV_SYS_MutexRelease(created.handle()), 0u);
  });
  EXPECT_EQ(wait_on_other_thread(mutex), 0u);
}

// The second process's roles.
int run_child(std::string_view role, const std::string& name) {
  Mutex mutex;
  if (mutex.create(name.c_str()) != 0) return 100;
  const std::uint32_t waited = mutex.wait(0);
  if (role == "--probe") return static_cast<int>(waited);
  if (waited != 0) return 101;
  const Handle ready = own(OpenEventA(EVENT_MODIFY_STATE, FALSE, (name + "-ready").c_str()));
  const Handle finish = own(OpenEventA(SYNCHRONIZE, FALSE, (name + "-finish").c_str()));
  if (!ready || !finish) return 102;
  SetEvent(ready.get());
  WaitForSingleObject(finish.get(), kChildTimeoutMs);
  ExitProcess(kHolderExit);  // still owning the mutex
}

}  // namespace
}  // namespace skf::platform

int main(int argc, char** argv) {
  if (argc == 3 && (std::string_view(argv[1]) == "--hold" || std::string_view(argv[1]) == "--probe")) {
    return skf::platform::run_child(argv[1], argv[2]);
  }
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
