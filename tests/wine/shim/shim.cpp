// The shim that lends a Windows host the simulated machine of skf_sim_server. Loaded into the
// host before its entry point (tests/wine/launcher), it points the device imports of the target
// DLL (skf.dll) at functions that ask the server, over a loopback connection to the port in
// SKF_SIM_PORT; it does so now, and again on every later load of the DLL. The families of
// replacements (volumes.cpp, files.cpp, cards.cpp, interfaces.cpp) send only the simulated
// machine's devices to the server; every other call reaches the system unchanged.
// Test infrastructure: never installed.
#include <windows.h>

#include <cstdint>
#include <cstring>
#include <cwchar>
#include <string>

#include "tests/wine/shim/redirects.hpp"

#ifndef SKF_SHIM_TARGET
#define SKF_SHIM_TARGET L"skf.dll"
#endif

namespace {

using shim::Redirect;

// ---- Patching the target's import address table.

const std::span<const Redirect> families[] = {shim::volume_redirects(), shim::file_redirects(), shim::card_redirects(),
                                              shim::interface_redirects()};

ULONG_PTR replacement_for(const char* name) {
  for (const auto family : families) {
    for (const Redirect& redirect : family) {
      if (std::strcmp(redirect.name, name) == 0) return redirect.replacement;
    }
  }
  return 0;
}

// The replacement for an import slot that holds the system function itself (for images whose
// import names are gone once bound). Kernel functions may be bound to kernelbase's.
ULONG_PTR replacement_for(ULONG_PTR address) {
  for (const auto family : families) {
    for (const Redirect& redirect : family) {
      const bool kernel = std::wcscmp(redirect.module, L"kernel32.dll") == 0;
      for (const wchar_t* dll : {redirect.module, kernel ? L"kernelbase.dll" : nullptr}) {
        const HMODULE system = dll ? GetModuleHandleW(dll) : nullptr;
        if (system && reinterpret_cast<ULONG_PTR>(GetProcAddress(system, redirect.name)) == address) {
          return redirect.replacement;
        }
      }
    }
  }
  return 0;
}

void write_slot(IMAGE_THUNK_DATA* slot, ULONG_PTR replacement) {
  DWORD previous = 0;
  if (!VirtualProtect(&slot->u1.Function, sizeof slot->u1.Function, PAGE_READWRITE, &previous)) return;
  slot->u1.Function = replacement;
  VirtualProtect(&slot->u1.Function, sizeof slot->u1.Function, previous, &previous);
}

void patch(void* module) {
  auto* base = static_cast<std::uint8_t*>(module);
  const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
  const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS*>(base + dos->e_lfanew);
  const IMAGE_DATA_DIRECTORY& imports = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
  if (imports.VirtualAddress == 0) return;
  for (auto* entry = reinterpret_cast<const IMAGE_IMPORT_DESCRIPTOR*>(base + imports.VirtualAddress); entry->Name;
       ++entry) {
    auto* slot = reinterpret_cast<IMAGE_THUNK_DATA*>(base + entry->FirstThunk);
    if (entry->OriginalFirstThunk == 0) {
      for (; slot->u1.Function; ++slot) {
        if (const ULONG_PTR replacement = replacement_for(slot->u1.Function)) write_slot(slot, replacement);
      }
      continue;
    }
    for (auto* name = reinterpret_cast<const IMAGE_THUNK_DATA*>(base + entry->OriginalFirstThunk);
         name->u1.AddressOfData; ++name, ++slot) {
      if (IMAGE_SNAP_BY_ORDINAL(name->u1.Ordinal)) continue;
      const auto* by_name = reinterpret_cast<const IMAGE_IMPORT_BY_NAME*>(base + name->u1.AddressOfData);
      if (const ULONG_PTR replacement = replacement_for(reinterpret_cast<const char*>(by_name->Name))) {
        write_slot(slot, replacement);
      }
    }
  }
}

// ---- Loads of the target after ours: the loader's notification (ntdll, resolved at run time).

struct CountedString {
  USHORT length;  // in bytes
  USHORT capacity;
  PWSTR buffer;
};
struct LoadNotice {
  ULONG flags;
  const CountedString* full_name;
  const CountedString* base_name;
  void* base;
  ULONG size;
};
constexpr ULONG kLoaded = 1;
using Notification = void(NTAPI*)(ULONG reason, const LoadNotice* notice, void* context);
using RegisterNotification = LONG(NTAPI*)(ULONG flags, Notification notification, void* context, void** cookie);

bool is_target(const CountedString* name) {
  const std::size_t length = std::wcslen(SKF_SHIM_TARGET);
  return name && name->buffer && name->length == length * sizeof(wchar_t) &&
         _wcsnicmp(name->buffer, SKF_SHIM_TARGET, length) == 0;
}

void NTAPI on_load(ULONG reason, const LoadNotice* notice, void*) {
  if (reason == kLoaded && notice && is_target(notice->base_name)) patch(notice->base);
}

// Tells the launcher, through the event it made for this process, that the shim is in place.
void tell_launcher() {
  const std::wstring name = L"Local\\skf-shim-ready-" + std::to_wstring(GetCurrentProcessId());
  if (const HANDLE ready = OpenEventW(EVENT_MODIFY_STATE, FALSE, name.c_str())) {
    SetEvent(ready);
    CloseHandle(ready);
  }
}

void attach(HMODULE self) {
  // The notification and the replacements live in this DLL: it stays for the process.
  HMODULE pinned = nullptr;
  GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_PIN | GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS,
                     reinterpret_cast<LPCWSTR>(self), &pinned);
  const HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  const auto register_notification = ntdll ? reinterpret_cast<RegisterNotification>(reinterpret_cast<void (*)()>(
                                                 GetProcAddress(ntdll, "LdrRegisterDllNotification")))
                                           : nullptr;
  void* cookie = nullptr;
  if (!register_notification || register_notification(0, on_load, nullptr, &cookie) != 0) return;
  if (const HMODULE target = GetModuleHandleW(SKF_SHIM_TARGET)) patch(target);
  tell_launcher();
}

}  // namespace

BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID) {
  if (reason == DLL_PROCESS_ATTACH) {
    DisableThreadLibraryCalls(instance);
    attach(instance);
  }
  return TRUE;
}
