// The second host of the with-token tests, started by the first through skf_launch.exe. It loads
// skf.dll (the stand-in beside it) at run time, reads the block the token holds for the last
// write, frees the DLL, loads it again, and checks that the drives are still the simulated
// machine's. Prints "answer HEX" (the block's first 16 bytes) on standard output; any failure
// goes to standard error and gives exit code 1.
#include <windows.h>

#include <cstdio>
#include <string>

#include "transfer.hpp"

namespace {

struct Stub {
  HMODULE module = nullptr;
  decltype(&stub_drive_strings) drive_strings = nullptr;
  decltype(&stub_volume_open) volume_open = nullptr;
  decltype(&stub_volume_control) volume_control = nullptr;
  decltype(&stub_volume_close) volume_close = nullptr;
  decltype(&stub_enumerate) enumerate = nullptr;
};

template <typename Function>
void look_up(HMODULE module, const char* name, Function& function) {
  function = reinterpret_cast<Function>(reinterpret_cast<void (*)()>(GetProcAddress(module, name)));
}

bool load(Stub& stub) {
  std::wstring path(MAX_PATH, L'\0');
  path.resize(GetModuleFileNameW(nullptr, path.data(), MAX_PATH));
  path = path.substr(0, path.find_last_of(L'\\') + 1) + L"skf.dll";
  stub.module = LoadLibraryW(path.c_str());
  if (!stub.module) return false;
  look_up(stub.module, "stub_drive_strings", stub.drive_strings);
  look_up(stub.module, "stub_volume_open", stub.volume_open);
  look_up(stub.module, "stub_volume_control", stub.volume_control);
  look_up(stub.module, "stub_volume_close", stub.volume_close);
  look_up(stub.module, "stub_enumerate", stub.enumerate);
  return stub.drive_strings && stub.volume_open && stub.volume_control && stub.volume_close && stub.enumerate;
}

int failed(const char* what) {
  std::fprintf(stderr, "with_token_client: %s\n", what);
  return 1;
}

bool sees_the_simulated_drives(const Stub& stub) {
  char roots[64] = {};
  return stub.drive_strings(roots, sizeof roots) == 4 && std::string(roots, 5) == std::string("E:\\\0\0", 5);
}

}  // namespace

int main() {
  Stub stub;
  if (!load(stub)) return failed("cannot load skf.dll");
  if (!sees_the_simulated_drives(stub)) return failed("the first load does not see drive E: alone");
  void* volume = nullptr;
  if (stub.volume_open("\\\\.\\E:", &volume) != 0) return failed("cannot open \\\\.\\E:");
  const auto block = with_token::read_block(stub.volume_control, volume);
  stub.volume_close(volume);
  if (block.size() != with_token::kBlock) return failed("cannot read a block");

  if (!FreeLibrary(stub.module)) return failed("cannot free skf.dll");
  if (GetModuleHandleW(L"skf.dll")) return failed("skf.dll is still loaded after its last free");
  Stub again;
  if (!load(again)) return failed("cannot load skf.dll again");
  if (!sees_the_simulated_drives(again)) return failed("the second load does not see drive E: alone");
  char letters[16] = {};
  if (again.enumerate(letters, sizeof letters) != 0 || std::string(letters) != "E") {
    return failed("the transport does not find the token after the reload");
  }

  std::printf("answer ");
  for (std::size_t i = 0; i < 16; ++i) std::printf("%02X", block[i]);
  std::printf("\n");
  return 0;
}
