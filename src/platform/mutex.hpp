// Mutexes that every lock of the library is taken through: the per-device and log mutexes that
// processes share by name, and unnamed ones. Results are Windows error codes: 0 for success,
// 1460 for a wait that timed out. Mutexes are recursive for the owning thread, and a mutex
// whose owner ended without releasing it is acquired by the next waiter.
#pragma once

#include <cstdint>

namespace skf::platform {

// An open mutex, or null. The all-bits-set value is treated like null: as an unlocked mutex.
using MutexHandle = void*;

inline constexpr std::uint32_t kWaitForever = 0xFFFFFFFF;

}  // namespace skf::platform

// The slot holds a handle or null. Create closes whatever the slot holds and stores its outcome
// there (the handle, or null on failure). The slot's owner serialises create and close.
std::uint32_t KV_SYS_MutexCreateA(skf::platform::MutexHandle* slot, const char* name);
std::uint32_t KV_SYS_MutexCreateW(skf::platform::MutexHandle* slot, const wchar_t* name);
std::uint32_t KV_SYS_MutexClose(skf::platform::MutexHandle mutex);
std::uint32_t KV_SYS_MutexWait(skf::platform::MutexHandle mutex, std::uint32_t timeout_ms);
std::uint32_t KV_SYS_MutexRelease(skf::platform::MutexHandle mutex);

namespace skf::platform {

// Owns a mutex handle for its lifetime.
class Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;
  ~Mutex() { close(); }

  std::uint32_t create(const char* name) { return KV_SYS_MutexCreateA(&handle_, name); }
  std::uint32_t create(const wchar_t* name) { return KV_SYS_MutexCreateW(&handle_, name); }
  void close() {
    if (handle_) KV_SYS_MutexClose(handle_);
    handle_ = nullptr;
  }
  [[nodiscard]] std::uint32_t wait(std::uint32_t timeout_ms = kWaitForever) const {
    return KV_SYS_MutexWait(handle_, timeout_ms);
  }
  std::uint32_t release() const { return KV_SYS_MutexRelease(handle_); }
  [[nodiscard]] MutexHandle handle() const { return handle_; }

  // Takes over a handle (closing the one held), or gives the held one up to the caller.
  void adopt(MutexHandle handle) {
    close();
    handle_ = handle;
  }
  [[nodiscard]] MutexHandle detach() {
    const MutexHandle handle = handle_;
    handle_ = nullptr;
    return handle;
  }

 private:
  MutexHandle handle_ = nullptr;
};

// Holds a mutex for a scope; owns() tells whether the wait succeeded.
class MutexHold {
 public:
  explicit MutexHold(const Mutex& mutex, std::uint32_t timeout_ms = kWaitForever)
      : mutex_(mutex), result_(mutex.wait(timeout_ms)) {}
  MutexHold(const MutexHold&) = delete;
  MutexHold& operator=(const MutexHold&) = delete;
  ~MutexHold() {
    if (result_ == 0) mutex_.release();
  }
  [[nodiscard]] bool owns() const { return result_ == 0; }
  [[nodiscard]] std::uint32_t result() const { return result_; }

 private:
  const Mutex& mutex_;
  std::uint32_t result_;
};

}  // namespace skf::platform
