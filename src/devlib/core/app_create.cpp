// Creating applications: the application directory, its key file, its PIN records and its
// "DEFAULT" container.
#include "devlib/core/app_create.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <new>
#include <string_view>

#include "base/bytes.hpp"
#include "base/secret.hpp"
#include "devlib/core/container.hpp"
#include "devlib/core/library.hpp"
#include "devlib/core/pin.hpp"
#include "devlib/token/file_system.hpp"
#include "devlib/token/secure_messaging.hpp"

using skf::Bytes;
using skf::SecretArray;
using skf::devlib::ApplicationObject;
using skf::devlib::DeviceObject;
using skf::devlib::Session;

namespace {

constexpr std::uint16_t kKeyFileId = 0x3F01;
constexpr std::uint16_t kFingerprintFileId = 0x3F02;
constexpr std::uint32_t kKeyFileSize = 256;
constexpr std::uint32_t kFingerprintFileSize = 32;
constexpr std::uint32_t kAuthenticated = 1;  // the token's one-byte state once the device is authenticated
constexpr std::uint32_t kDerivedTries = 6;
constexpr std::uint8_t kDerivedRights = 0x0F;
constexpr std::uint8_t kAdminPinRights = 0x45;
constexpr std::uint8_t kUserPinRights = 0x25;
constexpr std::uint32_t kUseDerived = 0;
constexpr std::uint32_t kUseAdminPin = 4;
constexpr std::uint32_t kUseUserPin = 2;
constexpr char kDefaultContainer[] = "DEFAULT";

std::string_view field_text(const char* field, std::size_t size) { return {field, strnlen(field, size)}; }

// The PIN bytes of a request field: at most the field, whatever length the request claims.
Bytes pin_of(const char* field, std::size_t size, std::uint32_t length) {
  return {reinterpret_cast<const std::uint8_t*>(field), std::min<std::size_t>(length, size)};
}

// The key file, the fingerprint file where the device has one, and the key records.
std::uint32_t fill_application(const Session& token, const KV_APP_PARAM& request) {
  using namespace skf::devlib;
  const DeviceObject& device = token.device();
  if (const std::uint32_t failed =
          KV_FS_CreateObject(token, {.kind = static_cast<std::uint32_t>(ObjectKind::ApplicationKeyFile),
                                     .size = kKeyFileSize,
                                     .file_id = kKeyFileId})) {
    return failed;
  }
  if (device.has_feature(devinfo::kFeatureContainerAuth)) {
    if (const std::uint32_t failed =
            KV_FS_CreateObject(token, {.kind = static_cast<std::uint32_t>(ObjectKind::Fingerprint),
                                       .size = kFingerprintFileSize,
                                       .file_id = kFingerprintFileId})) {
      return failed;
    }
  }
  const std::uint32_t key_type = device.info_u32(devinfo::kSmCipher) & 0xFFu;
  if (const std::uint32_t failed =
          KV_SM_WriteKeyRecord(token, kRecordAppDerived, key_type, {}, kUseDerived, kDerivedTries, kDerivedRights)) {
    return failed;
  }
  SecretArray<32> digest;
  if (const std::uint32_t failed = KV_SM_Digest(
          device, pin_of(request.admin_pin, sizeof request.admin_pin, request.admin_pin_length), digest.span())) {
    return failed;
  }
  if (const std::uint32_t failed = KV_SM_WriteKeyRecord(token, kRecordAdminPin, key_type, digest.span(), kUseAdminPin,
                                                        request.admin_pin_tries, kAdminPinRights)) {
    return failed;
  }
  if (const std::uint32_t failed = KV_SM_Digest(
          device, pin_of(request.user_pin, sizeof request.user_pin - 1, request.user_pin_length), digest.span())) {
    return failed;
  }
  return KV_SM_WriteKeyRecord(token, kRecordUserPin, key_type, digest.span(), kUseUserPin, request.user_pin_tries,
                              kUserPinRights);
}

// Takes back what a failed creation made: the elementary files and the directory, each on its own
// so that one missing file does not keep the others.
void undo_directory(const Session& token, std::uint16_t file_id) {
  using namespace skf::devlib;
  for (const std::uint16_t id : {kKeyFileId, kFingerprintFileId, file_id}) {
    static_cast<void>(KV_FS_DeleteFile(token, kDeleteByIds, host_id(id), {}));
  }
}

// The application object of a new application: its "DEFAULT" container is made with the user
// PIN of the request, which is not kept afterwards, however the container's creation ends.
std::uint32_t finish(const Session& token, const std::shared_ptr<DeviceObject>& device, const KV_APP_PARAM& request,
                     std::string_view name, std::uint16_t file_id, std::uint32_t& handle) {
  using namespace skf::devlib;
  if (const std::uint32_t failed = open_application(device, name, file_id, &handle)) return failed;
  const auto application = lookup<ApplicationObject>(handle);
  if (!application) return skf::KVR_INVALID_HANDLE;
  std::uint32_t container = 0;
  std::uint32_t result =
      keep_pin(*device, *application, pin_of(request.user_pin, sizeof request.user_pin - 1, request.user_pin_length));
  try {
    if (result == skf::KVR_SUCCESS) result = KV_CTN_CreateIn(token, application, kDefaultContainer, &container);
  } catch (const std::bad_alloc&) {
    result = skf::KVR_NOT_ENOUGH_MEMORY;
  }
  application->forget_pin();
  if (container != 0) {
    const std::uint32_t closed = KV_LIB_CloseHandle(container);
    if (result == skf::KVR_SUCCESS) result = closed;
  }
  if (result == skf::KVR_SUCCESS) return result;
  std::array<std::uint8_t, 2> master = host_id(kMasterFileId);
  static_cast<void>(KV_FS_Select(token, kSelectFileId, master, nullptr));
  const Bytes named(reinterpret_cast<const std::uint8_t*>(name.data()), name.size());
  static_cast<void>(KV_FS_DeleteFile(token, kDeleteDirectoryByName, named, {}));
  // The directory is gone: so is the handle that named it, whose reference this call holds.
  forget_deleted(application);
  if (const auto registry = current_registry()) registry->table<ApplicationObject>().remove_object(application.get());
  handle = 0;
  return result;
}

}  // namespace

std::uint32_t KV_APP_Create(std::uint32_t device, const KV_APP_PARAM* request, std::uint32_t* application) {
  using namespace skf;
  using namespace skf::devlib;
  if (!request || !application) return KVR_INVALID_PARAM;
  const auto object = lookup<DeviceObject>(device);
  if (!object) return KVR_INVALID_HANDLE;
  try {
    const Session token(*object);
    std::uint32_t state = 0;
    if (const std::uint32_t failed = KV_DEV_QueryByte(token, state)) return failed;
    if (state != kAuthenticated) return KVR_AUTHORITY_LIMIT;

    const std::string_view name = field_text(request->name, sizeof request->name);
    const Bytes named(reinterpret_cast<const std::uint8_t*>(name.data()), name.size());
    KV_FILEINFO info{};
    const std::uint32_t selected = KV_FS_Select(token, kSelectDirectoryName, named, &info);
    if (selected == KVR_SUCCESS) {
      // It exists: a handle of it, which keeps no PIN, since none was verified.
      if (const std::uint32_t failed = open_application(object, name, info.file_id, application)) return failed;
      return KVR_APP_EXISTS;
    }
    if (selected != KVR_OBJECT_NOT_FOUND) return selected;

    const std::uint16_t file_id = KV_FS_GetFid(token, static_cast<std::uint32_t>(ObjectKind::ApplicationDirectory));
    if (file_id == 0) return KVR_ID_OVERFLOW;
    const std::int32_t rights = object->has_feature(devinfo::kFeatureCallerRights)
                                    ? static_cast<std::int32_t>(request->create_rights & 7u)
                                    : -1;
    if (const std::uint32_t failed =
            KV_FS_CreateObject(token, {.kind = static_cast<std::uint32_t>(ObjectKind::ApplicationDirectory),
                                       .name = name,
                                       .file_id = file_id,
                                       .extra = rights})) {
      return failed;
    }
    if (const std::uint32_t failed = fill_application(token, *request)) {
      if (failed != KVR_OBJECT_ALREADY_EXIST) undo_directory(token, file_id);
      return failed;
    }
    std::uint32_t handle = 0;
    const std::uint32_t result = finish(token, object, *request, name, file_id, handle);
    if (result == KVR_SUCCESS) *application = handle;
    return result;
  } catch (const std::bad_alloc&) {
    return KVR_NOT_ENOUGH_MEMORY;
  }
}
