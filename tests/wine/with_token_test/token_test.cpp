// A host that links to skf.dll (the stand-in of stub.hpp), run by scripts/with-token: its drives
// and volumes are the simulated machine's, the identity probe travels the whole road to the
// token, other files stay the system's, and a second host process shares the token.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "transfer.hpp"

namespace {

std::wstring own_folder() {
  std::wstring path(MAX_PATH, L'\0');
  path.resize(GetModuleFileNameW(nullptr, path.data(), MAX_PATH));
  return path.substr(0, path.find_last_of(L'\\') + 1);
}

// Runs a command line and collects its standard output; the exit code through `code`.
std::string run(std::wstring command, DWORD& code) {
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  HANDLE read_end = nullptr;
  HANDLE write_end = nullptr;
  if (!CreatePipe(&read_end, &write_end, &inherit, 0)) return "no pipe";
  SetHandleInformation(read_end, HANDLE_FLAG_INHERIT, 0);
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
  startup.hStdOutput = write_end;
  startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
  PROCESS_INFORMATION process{};
  const BOOL started =
      CreateProcessW(nullptr, command.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup, &process);
  CloseHandle(write_end);
  std::string output;
  if (started) {
    char chunk[256];
    DWORD got = 0;
    while (ReadFile(read_end, chunk, sizeof chunk, &got, nullptr) && got > 0) output.append(chunk, got);
    std::erase(output, '\r');  // the C runtime's text mode
    WaitForSingleObject(process.hProcess, INFINITE);
    GetExitCodeProcess(process.hProcess, &code);
    CloseHandle(process.hProcess);
    CloseHandle(process.hThread);
  }
  CloseHandle(read_end);
  return started ? output : "cannot start";
}

std::string hex(const std::vector<std::uint8_t>& bytes, std::size_t count) {
  std::string out;
  char digits[3];
  for (std::size_t i = 0; i < count && i < bytes.size(); ++i) {
    std::snprintf(digits, sizeof digits, "%02X", bytes[i]);
    out += digits;
  }
  return out;
}

TEST(WithToken, TheDrivesAreTheSimulatedMachines) {
  char roots[32];
  std::memset(roots, 'x', sizeof roots);
  ASSERT_EQ(stub_drive_strings(roots, sizeof roots), 4U);
  EXPECT_EQ(std::string(roots, 5), std::string("E:\\\0\0", 5));
  wchar_t wide[32] = {};
  ASSERT_EQ(stub_drive_strings_w(wide, 32), 4U);
  EXPECT_EQ(std::wstring(wide, 5), std::wstring(L"E:\\\0\0", 5));
  char small[4] = {'x', 'x', 'x', 'x'};
  EXPECT_EQ(stub_drive_strings(small, sizeof small), 5U) << "too small: the needed length, nothing written";
  EXPECT_EQ(small[0], 'x');

  struct Case {
    const char* root;
    std::uint32_t type;
  };
  for (const Case& c : {Case{"E:\\", DRIVE_REMOVABLE}, Case{"e:", DRIVE_REMOVABLE}, Case{"Q:\\", DRIVE_NO_ROOT_DIR},
                        Case{"C:\\", DRIVE_NO_ROOT_DIR}}) {
    EXPECT_EQ(stub_drive_type(c.root), c.type) << c.root;
  }
  EXPECT_EQ(stub_drive_type_w(L"E:\\"), static_cast<std::uint32_t>(DRIVE_REMOVABLE));
}

TEST(WithToken, TheTransportFindsAndOpensTheToken) {
  char letters[16] = {};
  ASSERT_EQ(stub_enumerate(letters, sizeof letters), 0U);
  EXPECT_STREQ(letters, "E");
  EXPECT_EQ(stub_open("E"), 0U) << "the identity probe and its reply";
  EXPECT_NE(stub_open("Q"), 0U);
}

TEST(WithToken, VolumesGoToTheServerAndFilesToTheSystem) {
  void* volume = nullptr;
  ASSERT_EQ(stub_volume_open("\\\\.\\E:", &volume), 0U);
  std::uint32_t returned = 7;
  EXPECT_EQ(stub_volume_control(volume, 0x90018, nullptr, 0, nullptr, 0, &returned), 0U);  // lock volume
  EXPECT_EQ(returned, 0U);
  EXPECT_EQ(stub_volume_control(volume, 0x70000, nullptr, 0, nullptr, 0, &returned),
            static_cast<std::uint32_t>(ERROR_INVALID_FUNCTION));
  stub_volume_close(volume);
  EXPECT_TRUE(with_token::read_block(stub_volume_control, volume).empty()) << "a closed volume is gone";

  void* missing = nullptr;
  EXPECT_EQ(stub_volume_open_w(L"\\\\.\\Q:", &missing), static_cast<std::uint32_t>(ERROR_FILE_NOT_FOUND));
  EXPECT_EQ(missing, nullptr);

  // A plain file opened through the same import is the system's.
  wchar_t folder[MAX_PATH];
  wchar_t path[MAX_PATH];
  ASSERT_NE(GetTempPathW(MAX_PATH, folder), 0U);
  ASSERT_NE(GetTempFileNameW(folder, L"wt", 0, path), 0U);
  const HANDLE writer = CreateFileW(path, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  ASSERT_NE(writer, INVALID_HANDLE_VALUE);
  DWORD written = 0;
  ASSERT_TRUE(WriteFile(writer, "abc", 3, &written, nullptr));
  CloseHandle(writer);
  void* file = nullptr;
  ASSERT_EQ(stub_volume_open_w(path, &file), 0U);
  EXPECT_EQ(GetFileSize(file, nullptr), 3U);
  stub_volume_close(file);
  EXPECT_EQ(GetFileSize(file, nullptr), INVALID_FILE_SIZE) << "closed by the system";
  DeleteFileW(path);
}

TEST(WithToken, ASecondProcessSharesTheToken) {
  void* volume = nullptr;
  ASSERT_EQ(stub_volume_open("\\\\.\\E:", &volume), 0U);
  // An all-zero block is no frame: the token answers it with a frame of status 6F00.
  ASSERT_EQ(with_token::write_block(stub_volume_control, volume, std::vector<std::uint8_t>(with_token::kBlock)), 0U);
  const auto answer = with_token::read_block(stub_volume_control, volume);
  stub_volume_close(volume);
  ASSERT_EQ(answer.size(), with_token::kBlock);
  EXPECT_EQ(answer[8], 0x00);
  EXPECT_EQ(answer[9], 0x6F);

  const std::wstring folder = own_folder();
  const std::wstring command = L"\"" + folder + L"..\\skf_launch.exe\" \"" + folder + L"with_token_client.exe\"";
  DWORD code = 99;
  const std::string output = run(command, code);
  EXPECT_EQ(code, 0U) << output;
  EXPECT_EQ(output, "answer " + hex(answer, 16) + "\n") << "the other process reads the block this one left";
}

}  // namespace
