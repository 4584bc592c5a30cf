// Device changes on Windows: a hidden top-level window, on a thread of its own, receives the
// system's device-change broadcasts. Volume broadcasts reach every top-level window; a device
// interface class is registered for when one is asked for.
//
// The watch may be stopped inside the library's unload, under the loader lock: then no thread
// can end, and none may run our code once the library is unmapped. So the window thread's last
// act is a single wait that signals "parked" as it begins; the stopper then queues ExitThread to
// it as an APC, and the thread ends in system code, after the unload, without returning to ours.
#include <windows.h>
// uses the types of windows.h
#include <dbt.h>

#include <array>
#include <cstddef>
#include <cstdio>
#include <functional>
#include <memory>
#include <new>

#include "platform/device_events.hpp"
#include "platform/windows/interface_guid.hpp"

namespace skf::platform {

namespace {

constexpr const wchar_t* kTitle = L"SKF EVENT WND";
constexpr ATOM kWatchProperty = 20000;    // the window's property that holds its watch
constexpr DWORD kWindowStyle = 0xCF0000;  // an overlapped window, never shown
constexpr INT_PTR kBackgroundBrush = 6;
// How long a stop waits for the window thread to park. It needs no lock of the loader on its way.
constexpr DWORD kStopWaitMs = 2000;

struct WatchState {
  WatchState() = default;
  WatchState(const WatchState&) = delete;
  WatchState& operator=(const WatchState&) = delete;
  ~WatchState() {
    for (HANDLE handle : {ready, parked, never, thread}) {
      if (handle) CloseHandle(handle);
    }
  }

  DeviceChangeSink sink;
  const settings::InterfaceClass* interface_class = nullptr;
  std::array<wchar_t, 64> class_name{};
  HWND window = nullptr;  // written by the window thread before `ready`
  HDEVNOTIFY notification = nullptr;
  HANDLE ready = nullptr;   // the window exists, or the thread gave up
  HANDLE parked = nullptr;  // set as the thread enters its last wait
  HANDLE never = nullptr;   // what that wait waits for: it is never set
  HANDLE thread = nullptr;
};

WatchState* watch_of(HWND window) { return static_cast<WatchState*>(GetPropW(window, MAKEINTATOM(kWatchProperty))); }

// Copies what the broadcast record holds; its own size field bounds every read.
bool copy_record(WPARAM event, const DEV_BROADCAST_HDR* header, DeviceChange& change) {
  if (header->dbch_size < sizeof(DEV_BROADCAST_HDR)) return false;
  change.event = static_cast<std::uint32_t>(event);
  change.record_type = header->dbch_devicetype;
  if (header->dbch_devicetype == DBT_DEVTYP_VOLUME) {
    // Only the unit mask is read: a record that ends after it is whole enough.
    if (header->dbch_size < offsetof(DEV_BROADCAST_VOLUME, dbcv_unitmask) + sizeof(DWORD)) return false;
    change.unit_mask = reinterpret_cast<const DEV_BROADCAST_VOLUME*>(header)->dbcv_unitmask;
  } else if (header->dbch_devicetype == DBT_DEVTYP_DEVICEINTERFACE) {
    constexpr std::size_t kNameOffset = offsetof(DEV_BROADCAST_DEVICEINTERFACE_W, dbcc_name);
    if (header->dbch_size < kNameOffset) return false;
    const auto* name = reinterpret_cast<const wchar_t*>(reinterpret_cast<const char*>(header) + kNameOffset);
    const std::size_t count = (header->dbch_size - kNameOffset) / sizeof(wchar_t);
    // Interface paths are ASCII; anything else cannot match a device of ours.
    for (std::size_t i = 0; i < count && name[i] != 0; ++i) {
      change.path.push_back(name[i] < 0x80 ? static_cast<char>(name[i]) : '?');
    }
  }
  return true;
}

LRESULT CALLBACK window_procedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  switch (message) {
    case WM_CREATE: {
      auto* state = static_cast<WatchState*>(reinterpret_cast<const CREATESTRUCTW*>(lparam)->lpCreateParams);
      SetPropW(window, MAKEINTATOM(kWatchProperty), state);
      if (state->interface_class) {
        DEV_BROADCAST_DEVICEINTERFACE_W filter{};
        filter.dbcc_size = sizeof filter;
        filter.dbcc_devicetype = DBT_DEVTYP_DEVICEINTERFACE;
        filter.dbcc_classguid = guid_of(*state->interface_class);
        state->notification = RegisterDeviceNotificationW(window, &filter, DEVICE_NOTIFY_WINDOW_HANDLE);
      }
      return 0;
    }
    case WM_DESTROY: {
      if (WatchState* state = watch_of(window); state && state->notification) {
        UnregisterDeviceNotification(state->notification);
        state->notification = nullptr;
      }
      RemovePropW(window, MAKEINTATOM(kWatchProperty));
      PostQuitMessage(0);
      return 0;
    }
    case WM_QUERYENDSESSION: PostQuitMessage(0); return 1;
    case WM_DEVICECHANGE: {
      // The record is valid only during the message: it is copied here, before anyone else sees it.
      WatchState* state = watch_of(window);
      if (lparam == 0 || !state) return 0;
      try {
        DeviceChange change;
        if (copy_record(wparam, reinterpret_cast<const DEV_BROADCAST_HDR*>(lparam), change)) state->sink(change);
      } catch (const std::bad_alloc&) {
        // The change is lost; the next one may fare better.
      }
      return 0;
    }
    default: return DefWindowProcW(window, message, wparam, lparam);
  }
}

DWORD WINAPI window_thread(void* parameter) {
  auto* state = static_cast<WatchState*>(parameter);
  // The class belongs to the host's module, which outlives the library: it is unregistered here.
  const HINSTANCE instance = GetModuleHandleW(nullptr);
  WNDCLASSW window_class{};
  window_class.style = CS_HREDRAW | CS_VREDRAW;
  window_class.lpfnWndProc = window_procedure;
  window_class.hInstance = instance;
  window_class.hbrBackground = reinterpret_cast<HBRUSH>(kBackgroundBrush);
  window_class.lpszClassName = state->class_name.data();
  const bool registered = RegisterClassW(&window_class) != 0;
  const HWND window =
      registered ? CreateWindowExW(0, state->class_name.data(), kTitle, kWindowStyle, CW_USEDEFAULT, CW_USEDEFAULT,
                                   CW_USEDEFAULT, CW_USEDEFAULT, nullptr, nullptr, instance, state)
                 : nullptr;
  if (window) {
    ShowWindow(window, SW_HIDE);
    UpdateWindow(window);
  }
  state->window = window;
  SetEvent(state->ready);
  if (window) {
    MSG message{};
    while (GetMessageW(&message, nullptr, 0, 0) > 0) DispatchMessageW(&message);
    if (IsWindow(window)) DestroyWindow(window);
  }
  if (registered) UnregisterClassW(state->class_name.data(), instance);
  // The last of our code: the stopper ends the thread from inside this wait.
  SignalObjectAndWait(state->parked, state->never, INFINITE, TRUE);
  return 0;
}

class WindowWatch final : public DeviceWatch {
 public:
  explicit WindowWatch(std::unique_ptr<WatchState> state) : state_(std::move(state)) {}
  ~WindowWatch() override {
    if (state_->window) PostMessageW(state_->window, WM_CLOSE, 0, 0);
    if (WaitForSingleObject(state_->parked, kStopWaitMs) != WAIT_OBJECT_0) {
      // The thread may still use its state: it is left to it.
      static_cast<void>(state_.release());
      return;
    }
    const auto exit_thread = reinterpret_cast<PAPCFUNC>(
        reinterpret_cast<void (*)()>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "ExitThread")));
    if (!exit_thread || QueueUserAPC(exit_thread, state_->thread, 0) == 0) {
      static_cast<void>(state_.release());  // parked for good, holding its state
      return;
    }
    // The thread may still be inside its wait on this event until the exit runs: closing a handle
    // that a wait is pending on is undefined, so the one event stays open.
    state_->never = nullptr;
  }
  WindowWatch(const WindowWatch&) = delete;
  WindowWatch& operator=(const WindowWatch&) = delete;

 private:
  std::unique_ptr<WatchState> state_;
};

}  // namespace

std::unique_ptr<DeviceWatch> watch_device_changes(const settings::InterfaceClass* interface_class,
                                                  DeviceChangeSink sink) {
  try {
    auto state = std::make_unique<WatchState>();
    state->sink = std::move(sink);
    state->interface_class = interface_class;
    // A class of its own for every watch, named after the moment it starts.
    SYSTEMTIME now{};
    GetSystemTime(&now);
    std::swprintf(state->class_name.data(), state->class_name.size(), L"SKF EVENT Cls %d%d%d%d%d%d%d", now.wYear,
                  now.wMonth, now.wDay, now.wHour, now.wMinute, now.wSecond, now.wMilliseconds);
    state->ready = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    state->parked = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    state->never = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (!state->ready || !state->parked || !state->never) return nullptr;
    state->thread = CreateThread(nullptr, 0, window_thread, state.get(), 0, nullptr);
    if (!state->thread) return nullptr;
    WaitForSingleObject(state->ready, INFINITE);
    const bool has_window = state->window != nullptr;
    auto watch = std::make_unique<WindowWatch>(std::move(state));
    if (!has_window) return nullptr;  // the watch's end parks and ends the thread
    return watch;
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

namespace {

struct Job {
  std::function<void()> body;
  HMODULE module;  // the reference that keeps the library loaded while the body runs
};

DWORD WINAPI job_thread(void* parameter) {
  HMODULE module = nullptr;
  {
    const std::unique_ptr<Job> job(static_cast<Job*>(parameter));
    module = job->module;
    job->body();
  }
  // Lets the library go and ends in system code: an unload that this starts returns to no code of ours.
  FreeLibraryAndExitThread(module, 0);
  return 0;
}

}  // namespace

bool run_on_own_thread(std::function<void()> body) {
  HMODULE module = nullptr;
  if (!GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS, reinterpret_cast<LPCWSTR>(&job_thread), &module)) {
    return false;
  }
  try {
    auto job = std::make_unique<Job>(Job{std::move(body), module});
    const HANDLE thread = CreateThread(nullptr, 0, job_thread, job.get(), 0, nullptr);
    if (thread) {
      static_cast<void>(job.release());
      CloseHandle(thread);
      return true;
    }
  } catch (const std::bad_alloc&) {
  }
  // The caller keeps the library loaded: this is never its last reference.
  FreeLibrary(module);
  return false;
}

}  // namespace skf::platform
