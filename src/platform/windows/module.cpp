#include <windows.h>

#include <vector>

#include "platform/module.hpp"

namespace skf::platform {

std::uint32_t own_product_version(std::array<std::uint16_t, 4>& version) {
  HMODULE module = nullptr;
  // The module that contains this function: the library itself, whichever host loaded it.
  if (!GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                          reinterpret_cast<LPCWSTR>(&own_product_version), &module)) {
    return GetLastError();
  }
  std::array<wchar_t, MAX_PATH + 1> path{};
  if (GetModuleFileNameW(module, path.data(), MAX_PATH) == 0) return GetLastError();
  DWORD unused = 0;
  const DWORD size = GetFileVersionInfoSizeW(path.data(), &unused);
  if (size == 0) return GetLastError();
  std::vector<std::byte> info(size);
  if (!GetFileVersionInfoW(path.data(), 0, size, info.data())) return GetLastError();
  VS_FIXEDFILEINFO* fixed = nullptr;
  UINT length = 0;
  if (!VerQueryValueW(info.data(), L"\\", reinterpret_cast<void**>(&fixed), &length) || !fixed ||
      length < sizeof(VS_FIXEDFILEINFO)) {
    return ERROR_RESOURCE_TYPE_NOT_FOUND;  // version information without its fixed record
  }
  version = {HIWORD(fixed->dwProductVersionMS), LOWORD(fixed->dwProductVersionMS), HIWORD(fixed->dwProductVersionLS),
             LOWORD(fixed->dwProductVersionLS)};
  return 0;
}

}  // namespace skf::platform
