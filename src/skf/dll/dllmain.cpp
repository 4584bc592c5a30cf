// Entry point of skf.dll: start-up at load and teardown at unload. The library keeps no
// per-thread state, so thread notifications are turned off.
#include <winsock2.h>
// uses the types of winsock2.h
#include <windows.h>

#include "skf/events.hpp"
#include "skf/layer.hpp"

extern "C" BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID reserved) {
  using namespace skf::api;
  switch (reason) {
    case DLL_PROCESS_ATTACH: {
      WSADATA winsock{};
      WSAStartup(MAKEWORD(2, 2), &winsock);  // no socket is ever opened; the result is not used
      DisableThreadLibraryCalls(instance);
      skf_g_mutex_create();
      const std::uint32_t started = SKF_Init();
      skf_log("DllMain", "%s", "DLL_PROCESS_ATTACH\r\n");
      return started == 0 ? TRUE : FALSE;
    }
    case DLL_PROCESS_DETACH:
      if (reserved) {
        // The process is ending: its other threads are gone, perhaps holding the library's locks.
        // Nothing is waited for; the system takes back what the library holds.
        skf_process_exit();
        return TRUE;
      }
      skf_event_monitor_release();  // its window thread runs none of our code after this
      SKF_Uninit();
      WSACleanup();
      skf_g_mutex_close();
      return TRUE;
    default: return TRUE;
  }
}
