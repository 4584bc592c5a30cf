// The application object: an application directory on a token, through which its containers,
// files, PINs and keys are reached.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <utility>

#include "base/kvr.hpp"
#include "base/secret.hpp"
#include "devlib/core/device.hpp"
#include "devlib/core/registry.hpp"
#include "devlib/core/session.hpp"

namespace skf::devlib {

inline constexpr std::uint32_t kTagApplication = 0x48415050;  // 'HAPP'

// Flags of an application object.
inline constexpr std::uint32_t kAppAdminVerified = 0x100000;  // the administrator PIN was verified last
inline constexpr std::uint32_t kAppByFingerprint = 0x10000;   // that verification used the fingerprint option

// Application directories have file ids from here, 64 of them.
inline constexpr std::uint16_t kFirstApplicationId = 0x3000;

struct ApplicationObject {
  std::uint32_t tag = kTagApplication;
  std::uint32_t flags = 0;
  std::string name;  // as the token knows it: names made by this library have at most 32 characters
  std::uint16_t file_id = 0;
  // The last verified PIN, encrypted under the device's in-memory key; no PIN is held while the
  // length is 0.
  SecretArray<16> kept_pin;
  std::uint32_t kept_pin_length = 0;
  std::shared_ptr<DeviceObject> device;
  // Set when this library deleted the directory: a handle still held reaches nothing since, not
  // even a later application that takes the same file id.
  std::atomic<bool> deleted{false};

  // Forgets the kept PIN and the flags of its verification.
  void forget_pin() {
    secure_wipe(kept_pin.span());
    kept_pin_length = 0;
    flags &= ~(kAppAdminVerified | kAppByFingerprint);
  }
};

// The search callback of opening: an object matches when it belongs to `device` and has the
// non-empty name `name`, compared exactly.
[[nodiscard]] bool KV_APP_CompareName(const ApplicationObject& application, const DeviceObject* device,
                                      std::string_view name);

// Selects the application's directory by its file id (from the master file).
// KVR_OBJECT_NOT_FOUND becomes KVR_APP_NOT_FOUND.
std::uint32_t select_application(const Session& token, const ApplicationObject& application);

// The application object of this device and name, with one more reference, or a new one made
// from the directory's file id; `handle` receives its handle. Runs under the device's Session.
std::uint32_t open_application(const std::shared_ptr<DeviceObject>& device, std::string_view name,
                               std::uint16_t file_id, std::uint32_t* handle);

// Resolves an application handle and runs body(session, application) under its device's
// transport lock. An unknown handle, an application deleted through this library or a device
// that was closed give KVR_INVALID_HANDLE; running out of memory gives KVR_NOT_ENOUGH_MEMORY.
// The body selects the directory itself when it needs it (select_application).
template <typename Body>
std::uint32_t in_application(std::uint32_t handle, Body&& body) {
  const auto registry = current_registry();
  if (!registry) return KVR_INVALID_HANDLE;
  const auto application = registry->table<ApplicationObject>().lookup(handle);
  if (!application || !application->device) return KVR_INVALID_HANDLE;
  DeviceObject& device = *application->device;
  if (registry->table<DeviceObject>().handle_of(&device) == 0) return KVR_INVALID_HANDLE;
  try {
    Session session(device);
    if (application->deleted) return KVR_INVALID_HANDLE;
    return std::forward<Body>(body)(session, *application);
  } catch (const std::bad_alloc&) {
    return KVR_NOT_ENOUGH_MEMORY;
  }
}

}  // namespace skf::devlib

// Applications (function-list slots 23, 24, 26, 27 and 155).
std::uint32_t KV_APP_Enum(std::uint32_t device, char** list);
std::uint32_t KV_APP_Open(std::uint32_t device, const char* name, std::uint32_t* application);
std::uint32_t KV_APP_Delete(std::uint32_t device, const char* name);
std::uint32_t KV_APP_Select(std::uint32_t application);
std::uint32_t KV_APP_GetInfo(std::uint32_t application, std::uint32_t* create_rights, std::uint32_t* delete_rights);
