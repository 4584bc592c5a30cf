// skf.dll as a host sees it: it loads from beside the program, carries the project's version
// resource, unloads, and loads again.
#include <windows.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// The DLL's full path: the folder of this program, where the build puts every binary.
std::wstring dll_path() {
  std::wstring path(MAX_PATH, L'\0');
  path.resize(GetModuleFileNameW(nullptr, path.data(), MAX_PATH));
  return path.substr(0, path.find_last_of(L'\\') + 1) + SKF_DLL_NAME;
}

std::wstring version_string(const std::vector<BYTE>& info, const wchar_t* name) {
  void* value = nullptr;
  UINT length = 0;
  const std::wstring key = std::wstring(L"\\StringFileInfo\\040904B0\\") + name;
  if (!VerQueryValueW(info.data(), key.c_str(), &value, &length) || length == 0) return {};
  return static_cast<const wchar_t*>(value);
}

TEST(SkfDll, CarriesTheProjectVersion) {
  const std::wstring path = dll_path();
  DWORD ignored = 0;
  std::vector<BYTE> info(GetFileVersionInfoSizeW(path.c_str(), &ignored));
  ASSERT_FALSE(info.empty()) << GetLastError();
  ASSERT_TRUE(GetFileVersionInfoW(path.c_str(), 0, static_cast<DWORD>(info.size()), info.data()));

  void* value = nullptr;
  UINT length = 0;
  ASSERT_TRUE(VerQueryValueW(info.data(), L"\\", &value, &length));
  ASSERT_GE(length, sizeof(VS_FIXEDFILEINFO));
  const auto& fixed = *static_cast<const VS_FIXEDFILEINFO*>(value);
  const WORD version[] = {SKF_VERSION};
  EXPECT_EQ(fixed.dwFileVersionMS, static_cast<DWORD>(version[0] << 16 | version[1]));
  EXPECT_EQ(fixed.dwFileVersionLS, static_cast<DWORD>(version[2] << 16 | version[3]));
  EXPECT_EQ(fixed.dwProductVersionMS, fixed.dwFileVersionMS);
  EXPECT_EQ(fixed.dwProductVersionLS, fixed.dwFileVersionLS);
  EXPECT_EQ(fixed.dwFileType, static_cast<DWORD>(VFT_DLL));

  const std::wstring dotted = std::to_wstring(version[0]) + L"." + std::to_wstring(version[1]) + L"." +
                              std::to_wstring(version[2]) + L"." + std::to_wstring(version[3]);
  EXPECT_EQ(version_string(info, L"FileVersion"), dotted);
  EXPECT_EQ(version_string(info, L"ProductVersion"), dotted);
  EXPECT_EQ(version_string(info, L"ProductName"), L"skf");
  EXPECT_EQ(version_string(info, L"OriginalFilename"), L"skf.dll");
  EXPECT_EQ(version_string(info, L"CompanyName"), L"");
}

TEST(SkfDll, LoadsUnloadsAndLoadsAgain) {
  const std::wstring path = dll_path();
  for (int round = 0; round < 2; ++round) {
    HMODULE module = LoadLibraryW(path.c_str());
    ASSERT_NE(module, nullptr) << "round " << round << ", error " << GetLastError();
    EXPECT_EQ(GetModuleHandleW(SKF_DLL_NAME), module);
    ASSERT_TRUE(FreeLibrary(module));
    EXPECT_EQ(GetModuleHandleW(SKF_DLL_NAME), nullptr) << "the last reference unloads it";
  }
}

}  // namespace
