// The imports of the target DLL that the shim replaces, by family. Each family lists its
// replacements with the system DLL that exports the original. Test infrastructure: never
// installed.
#pragma once

#include <windows.h>

#include <span>
#include <string>

namespace shim {

struct Redirect {
  const char* name;
  const wchar_t* module;  // where the system's function lives
  ULONG_PTR replacement;
};

std::span<const Redirect> volume_redirects();     // drives, volumes, overlapped control calls
std::span<const Redirect> file_redirects();       // files on drives and below device interfaces
std::span<const Redirect> card_redirects();       // the smart-card service
std::span<const Redirect> interface_redirects();  // device interfaces

// A "\\.\X:" volume of the simulated machine, opened by the server (files.cpp routes CreateFile
// here). INVALID_HANDLE_VALUE with the last error set when it cannot be opened.
HANDLE open_volume(const std::string& path, bool overlapped);

template <typename Function>
ULONG_PTR address_of(Function* function) {
  return reinterpret_cast<ULONG_PTR>(function);
}

}  // namespace shim
