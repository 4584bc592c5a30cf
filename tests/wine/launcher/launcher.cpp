// skf_launch.exe PROGRAM.exe [ARG...]: runs PROGRAM with the shim (skf_shim.dll, beside this
// launcher) loaded before its entry point, so that the program's skf.dll reaches the simulated
// machine. The host is started suspended; an asynchronous call of LoadLibraryA(shim) is queued
// on its main thread, which runs it once the loader has mapped the program and its imports. The
// launcher passes its standard handles on, waits, and exits with the host's exit code.
// Test infrastructure: never installed.
#include <windows.h>

#include <cstdio>
#include <string>
#include <utility>

namespace {

constexpr int kCannotStart = 127;

int fail(const char* what) {
  std::fprintf(stderr, "skf_launch: %s (error %lu)\n", what, GetLastError());
  return kCannotStart;
}

// The command line after the launcher's own name, as the system split it.
const wchar_t* host_command_line() {
  const wchar_t* at = GetCommandLineW();
  if (*at == L'"') {
    for (++at; *at && *at != L'"'; ++at) {
    }
    if (*at) ++at;
  } else {
    while (*at && *at != L' ' && *at != L'\t') ++at;
  }
  while (*at == L' ' || *at == L'\t') ++at;
  return at;
}

std::string shim_path() {
  std::string path(MAX_PATH, '\0');
  const DWORD length = GetModuleFileNameA(nullptr, path.data(), MAX_PATH);
  path.resize(length);
  return path.substr(0, path.find_last_of('\\') + 1) + "skf_shim.dll";
}

// The closing handle kills the host, so that a launcher that is ended leaves no host behind.
HANDLE host_job() {
  const HANDLE job = CreateJobObjectW(nullptr, nullptr);
  if (!job) return nullptr;
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
  limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
  SetInformationJobObject(job, JobObjectExtendedLimitInformation, &limits, sizeof limits);
  return job;
}

}  // namespace

int main() {
  std::wstring command = host_command_line();
  if (command.empty()) {
    std::fputs("usage: skf_launch PROGRAM.exe [ARG...]\n", stderr);
    return kCannotStart;
  }
  const std::string shim = shim_path();
  if (GetFileAttributesA(shim.c_str()) == INVALID_FILE_ATTRIBUTES) return fail("no skf_shim.dll beside the launcher");

  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  for (const auto& [which, slot] :
       {std::pair{STD_INPUT_HANDLE, &startup.hStdInput}, std::pair{STD_OUTPUT_HANDLE, &startup.hStdOutput},
        std::pair{STD_ERROR_HANDLE, &startup.hStdError}}) {
    *slot = GetStdHandle(which);
    if (*slot && *slot != INVALID_HANDLE_VALUE) SetHandleInformation(*slot, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);
  }
  PROCESS_INFORMATION host{};
  if (!CreateProcessW(nullptr, command.data(), nullptr, nullptr, TRUE, CREATE_SUSPENDED, nullptr, nullptr, &startup,
                      &host)) {
    return fail("cannot start the program");
  }
  const HANDLE job = host_job();
  if (job) AssignProcessToJobObject(job, host.hProcess);

  // The shim tells through this event that it is in place.
  const std::wstring ready_name = L"Local\\skf-shim-ready-" + std::to_wstring(host.dwProcessId);
  const HANDLE ready = CreateEventW(nullptr, TRUE, FALSE, ready_name.c_str());

  // LoadLibraryA lies at the same address in every process of the session.
  const auto load_library = reinterpret_cast<PAPCFUNC>(
      reinterpret_cast<void (*)()>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "LoadLibraryA")));
  void* remote = VirtualAllocEx(host.hProcess, nullptr, shim.size() + 1, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE);
  if (!ready || !load_library || !remote ||
      !WriteProcessMemory(host.hProcess, remote, shim.c_str(), shim.size() + 1, nullptr) ||
      !QueueUserAPC(load_library, host.hThread, reinterpret_cast<ULONG_PTR>(remote))) {
    const int code = fail("cannot place the shim in the program");
    TerminateProcess(host.hProcess, static_cast<UINT>(code));
    return code;
  }
  ResumeThread(host.hThread);
  CloseHandle(host.hThread);

  const HANDLE watched[] = {ready, host.hProcess};
  if (WaitForMultipleObjects(2, watched, FALSE, INFINITE) != WAIT_OBJECT_0) {
    std::fputs("skf_launch: the program ended before the shim was loaded\n", stderr);
  }
  WaitForSingleObject(host.hProcess, INFINITE);
  DWORD code = 0;
  GetExitCodeProcess(host.hProcess, &code);
  CloseHandle(host.hProcess);
  CloseHandle(ready);
  if (job) CloseHandle(job);
  return static_cast<int>(code);
}
