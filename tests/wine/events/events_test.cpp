// The device-event monitor of the real skf.dll, in a host that loads and frees it, with a
// simulated token in drive E: (run through scripts/with-token). The host changes the simulated
// machine through the server, then sends the monitor's window the broadcast that the system would.
#include <winsock2.h>
// uses the types of winsock2.h
#include <windows.h>
// uses the types of windows.h
#include <dbt.h>

#include <gtest/gtest.h>

#include <array>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "sim/server/protocol.hpp"
#include "skf/skf.h"

namespace {

using sim::server::Body;
using sim::server::Op;

// One connection to the simulated machine's server.
class Server {
 public:
  Server() {
    WSADATA data{};
    if (WSAStartup(MAKEWORD(2, 2), &data) != 0) return;
    const char* port = std::getenv(std::string(sim::server::kPortVariable).c_str());
    if (!port) return;
    socket_ = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<u_short>(std::strtoul(port, nullptr, 10)));
    if (connect(socket_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
      closesocket(socket_);
      socket_ = INVALID_SOCKET;
    }
  }
  ~Server() {
    if (socket_ != INVALID_SOCKET) closesocket(socket_);
    WSACleanup();
  }
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  [[nodiscard]] bool connected() const { return socket_ != INVALID_SOCKET; }
  bool add(char letter, std::uint8_t kind) {
    return ask(Body().u8(static_cast<std::uint8_t>(Op::DriveAdd)).u8(static_cast<std::uint8_t>(letter)).u8(kind));
  }
  bool unplug(char letter) {
    return ask(Body().u8(static_cast<std::uint8_t>(Op::DriveUnplug)).u8(static_cast<std::uint8_t>(letter)));
  }

 private:
  bool ask(const Body& request) {
    const std::vector<std::uint8_t> frame = request.frame();
    if (send(socket_, reinterpret_cast<const char*>(frame.data()), static_cast<int>(frame.size()), 0) !=
        static_cast<int>(frame.size())) {
      return false;
    }
    std::array<char, sim::server::kLengthField> field{};
    return recv(socket_, field.data(), static_cast<int>(field.size()), MSG_WAITALL) == static_cast<int>(field.size());
  }
  SOCKET socket_ = INVALID_SOCKET;
};

constexpr std::uint8_t kToken = 0;
constexpr std::uint8_t kRemovable = 1;

struct Library {
  HMODULE module = nullptr;
  decltype(&SKF_WaitForDevEvent) wait = nullptr;
  decltype(&SKF_CancelWaitForDevEvent) cancel = nullptr;

  bool load() {
    module = LoadLibraryW(L"skf.dll");
    if (!module) return false;
    wait =
        reinterpret_cast<decltype(wait)>(reinterpret_cast<void (*)()>(GetProcAddress(module, "SKF_WaitForDevEvent")));
    cancel = reinterpret_cast<decltype(cancel)>(
        reinterpret_cast<void (*)()>(GetProcAddress(module, "SKF_CancelWaitForDevEvent")));
    return wait && cancel;
  }
  void free() {
    if (module) FreeLibrary(module);
    module = nullptr;
  }
};

struct WaitResult {
  ULONG code = 0;
  std::string name;
  ULONG length = 0;
  ULONG event = 0;
};

// A wait on a thread of its own.
class Wait {
 public:
  explicit Wait(const Library& library) : library_(library), done_(CreateEventW(nullptr, TRUE, FALSE, nullptr)) {
    thread_ = std::thread([this] {
      std::array<char, 264> name{};
      result_.code = library_.wait(name.data(), &result_.length, &result_.event);
      result_.name = name.data();
      SetEvent(done_);
    });
  }
  ~Wait() {
    if (thread_.joinable()) finish(0);
    CloseHandle(done_);
  }
  Wait(const Wait&) = delete;
  Wait& operator=(const Wait&) = delete;

  // The result once the wait ends by itself within `within_ms`; else it is cancelled.
  WaitResult finish(DWORD within_ms) {
    if (WaitForSingleObject(done_, within_ms) != WAIT_OBJECT_0) library_.cancel();
    thread_.join();
    return result_;
  }

 private:
  const Library& library_;
  HANDLE done_;
  WaitResult result_;
  std::thread thread_;
};

HWND monitor_window() {
  for (int i = 0; i < 500; ++i) {
    if (const HWND window = FindWindowW(nullptr, L"SKF EVENT WND")) return window;
    Sleep(10);
  }
  return nullptr;
}

// What the system sends every top-level window when a drive comes or goes.
void broadcast_volume(HWND window, WPARAM event, char letter) {
  DEV_BROADCAST_VOLUME record{};
  record.dbcv_size = sizeof record;
  record.dbcv_devicetype = DBT_DEVTYP_VOLUME;
  record.dbcv_unitmask = 1UL << (letter - 'A');
  SendMessageW(window, WM_DEVICECHANGE, event, reinterpret_cast<LPARAM>(&record));
}

TEST(DeviceEvents, InsertionRemovalAndADriveThatIsNoToken) {
  Server server;
  ASSERT_TRUE(server.connected());
  Library library;
  ASSERT_TRUE(library.load());
  {
    Wait wait(library);
    const HWND window = monitor_window();
    ASSERT_NE(window, nullptr) << "no monitor window";
    // A hidden overlapped window of a class of its own, in the host's module, carrying property 20000.
    std::array<wchar_t, 64> class_name{};
    ASSERT_GT(GetClassNameW(window, class_name.data(), static_cast<int>(class_name.size())), 0);
    EXPECT_EQ(std::wstring(class_name.data()).rfind(L"SKF EVENT Cls ", 0), 0u);
    EXPECT_EQ(GetClassLongPtrW(window, GCL_STYLE), static_cast<ULONG_PTR>(CS_HREDRAW | CS_VREDRAW));
    EXPECT_EQ(GetClassLongPtrW(window, GCLP_HBRBACKGROUND), static_cast<ULONG_PTR>(6));
    EXPECT_EQ(reinterpret_cast<HMODULE>(GetWindowLongPtrW(window, GWLP_HINSTANCE)), GetModuleHandleW(nullptr));
    const auto style = static_cast<DWORD>(GetWindowLongPtrW(window, GWL_STYLE));
    EXPECT_EQ(style & 0xCF0000u, 0xCF0000u);
    EXPECT_EQ(style & WS_VISIBLE, 0u);
    EXPECT_EQ(GetParent(window), nullptr);
    EXPECT_NE(GetPropW(window, MAKEINTATOM(20000)), nullptr);
    Sleep(100);  // the wait has taken its device list
    ASSERT_TRUE(server.add('F', kToken));
    broadcast_volume(window, DBT_DEVICEARRIVAL, 'F');
    const WaitResult inserted = wait.finish(10000);
    EXPECT_EQ(inserted.code, static_cast<ULONG>(SAR_OK));
    EXPECT_EQ(inserted.name, "F");
    EXPECT_EQ(inserted.length, 2u);
    EXPECT_EQ(inserted.event, 1u);
  }
  {
    Wait wait(library);
    const HWND window = monitor_window();
    Sleep(100);
    ASSERT_TRUE(server.unplug('F'));
    broadcast_volume(window, DBT_DEVICEREMOVECOMPLETE, 'F');
    const WaitResult removed = wait.finish(10000);
    EXPECT_EQ(removed.code, static_cast<ULONG>(SAR_OK));
    EXPECT_EQ(removed.name, "F");
    EXPECT_EQ(removed.event, 2u);
  }
  {
    Wait wait(library);
    const HWND window = monitor_window();
    Sleep(100);
    ASSERT_TRUE(server.add('G', kRemovable));
    broadcast_volume(window, DBT_DEVICEARRIVAL, 'G');
    broadcast_volume(window, DBT_DEVICEREMOVECOMPLETE, 'H');  // a drive the wait does not know
    const DWORD cancelled = GetTickCount();
    EXPECT_EQ(wait.finish(1000).code, static_cast<ULONG>(SAR_NOT_EVENTERR));
    EXPECT_LT(GetTickCount() - cancelled, 1500u);
  }
  library.free();
}

// Each load makes a monitor with its window; each unload ends the window's thread, and the
// library really goes.
TEST(DeviceEvents, UnloadingWithALiveMonitorIsCleanEveryTime) {
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    Library library;
    ASSERT_TRUE(library.load());
    {
      Wait wait(library);
      ASSERT_NE(monitor_window(), nullptr);
      EXPECT_EQ(wait.finish(50).code, static_cast<ULONG>(SAR_NOT_EVENTERR));
    }
    library.free();
    EXPECT_EQ(GetModuleHandleW(L"skf.dll"), nullptr) << "the library is still loaded";
    EXPECT_EQ(FindWindowW(nullptr, L"SKF EVENT WND"), nullptr) << "the window outlived the library";
  }
}

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
