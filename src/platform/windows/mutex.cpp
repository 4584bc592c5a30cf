// Windows mutexes, named ones in the global namespace shared by every session and account.
#include <windows.h>
// uses the types of windows.h
#include <sddl.h>

#include "platform/mutex.hpp"

namespace {

// Every account, services included, may wait on and release the mutex; the system and
// administrators have full control.
constexpr wchar_t kSharedAccess[] = L"D:(A;;0x00100001;;;WD)(A;;GA;;;SY)(A;;GA;;;BA)";

class SharedSecurity {
 public:
  SharedSecurity() {
    if (ConvertStringSecurityDescriptorToSecurityDescriptorW(kSharedAccess, SDDL_REVISION_1, &descriptor_, nullptr)) {
      attributes_.lpSecurityDescriptor = descriptor_;
    }
  }
  SharedSecurity(const SharedSecurity&) = delete;
  SharedSecurity& operator=(const SharedSecurity&) = delete;
  ~SharedSecurity() {
    if (descriptor_) LocalFree(descriptor_);
  }
  SECURITY_ATTRIBUTES* attributes() { return &attributes_; }

 private:
  PSECURITY_DESCRIPTOR descriptor_ = nullptr;
  SECURITY_ATTRIBUTES attributes_{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};  // inheritable
};

bool is_null(skf::platform::MutexHandle mutex) { return mutex == nullptr || mutex == INVALID_HANDLE_VALUE; }

template <typename Char, typename CreateFn, typename OpenFn>
std::uint32_t create(skf::platform::MutexHandle* slot, const Char* name, CreateFn create_mutex, OpenFn open_mutex) {
  if (!slot) return ERROR_INVALID_PARAMETER;
  SharedSecurity security;
  if (!is_null(*slot)) CloseHandle(*slot);
  *slot = create_mutex(security.attributes(), FALSE, name);
  if (*slot) return 0;
  const DWORD error = GetLastError();
  if (error != ERROR_ACCESS_DENIED || !name) return error;
  // The mutex exists under an access list that refuses creation; waiting and releasing suffice.
  *slot = open_mutex(SYNCHRONIZE | MUTEX_MODIFY_STATE, TRUE, name);
  return *slot ? 0 : GetLastError();
}

}  // namespace

std::uint32_t KV_SYS_MutexCreateA(skf::platform::MutexHandle* slot, const char* name) {
  return create(slot, name, CreateMutexA, OpenMutexA);
}

std::uint32_t KV_SYS_MutexCreateW(skf::platform::MutexHandle* slot, const wchar_t* name) {
  return create(slot, name, CreateMutexW, OpenMutexW);
}

std::uint32_t KV_SYS_MutexClose(skf::platform::MutexHandle mutex) {
  if (!is_null(mutex)) CloseHandle(mutex);
  return 0;
}

std::uint32_t KV_SYS_MutexWait(skf::platform::MutexHandle mutex, std::uint32_t timeout_ms) {
  if (is_null(mutex)) return 0;
  switch (WaitForSingleObject(mutex, timeout_ms)) {
    case WAIT_OBJECT_0:
    case WAIT_ABANDONED: return 0;  // an abandoned mutex now belongs to this thread
    case WAIT_TIMEOUT: return ERROR_TIMEOUT;
    default: return GetLastError();
  }
}

std::uint32_t KV_SYS_MutexRelease(skf::platform::MutexHandle mutex) {
  if (is_null(mutex)) return 0;
  return ReleaseMutex(mutex) ? 0 : GetLastError();
}
