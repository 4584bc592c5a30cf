// Applications: listing, opening, selecting, describing and deleting the application directories
// of a token, and the application objects behind their handles.
#include "devlib/core/application.hpp"

#include <optional>

#include "base/bytes.hpp"
#include "devlib/core/container.hpp"
#include "devlib/token/file_system.hpp"

using skf::Bytes;
using skf::devlib::ApplicationObject;
using skf::devlib::DeviceObject;
using skf::devlib::Session;

namespace {

constexpr std::uint16_t kLastApplicationId = 0x3040;

std::uint32_t app_not_found(std::uint32_t result) {
  return result == skf::KVR_OBJECT_NOT_FOUND ? skf::KVR_APP_NOT_FOUND : result;
}

// The rights codes of a directory's rights byte.
std::uint32_t rights_code(std::uint8_t rights) {
  switch (rights) {
    case 0x0F: return 7;
    case 0x11: return 1;
    case 0x23: return 2;
    case 0x25: return 3;
    case 0x45: return 4;
    default: return 0;
  }
}

}  // namespace

namespace skf::devlib {

bool KV_APP_CompareName(const ApplicationObject& application, const DeviceObject* device, std::string_view name) {
  return application.device.get() == device && !application.name.empty() && application.name == name &&
         !application.deleted;
}

std::uint32_t select_application(const Session& token, const ApplicationObject& application) {
  return app_not_found(KV_FS_Select(token, kSelectPathFromMaster, host_id(application.file_id), nullptr));
}

std::uint32_t open_application(const std::shared_ptr<DeviceObject>& device, std::string_view name,
                               std::uint16_t file_id, std::uint32_t* handle) {
  const auto registry = current_registry();
  if (!registry) return KVR_INVALID_HANDLE;
  auto& table = registry->table<ApplicationObject>();
  const auto same = [&](const ApplicationObject& application) {
    return KV_APP_CompareName(application, device.get(), name);
  };
  // An object whose directory went away by other means than this library is not the one
  // selected: its handles must not reach whatever now holds its old file id.
  if (const auto stale = table.find(same).second; stale && stale->file_id != file_id) forget_deleted(stale);
  const auto [found, existing] = table.find(same);
  if (existing && table.add_ref(existing.get())) {
    *handle = found;
    return KVR_SUCCESS;
  }
  auto application = std::make_shared<ApplicationObject>();
  application->name = name;
  application->file_id = file_id;
  application->device = device;
  return table.add(std::move(application), handle);
}

}  // namespace skf::devlib

std::uint32_t KV_APP_Enum(std::uint32_t device, char** list) {
  using namespace skf;
  if (device == 0) return KVR_INVALID_HANDLE;
  if (!list) return KVR_INVALID_PARAM;
  return devlib::with_device(device, [&](Session& session) {
    return devlib::list_names(session, 0, 1, devlib::kFirstApplicationId, kLastApplicationId, std::nullopt, list);
  });
}

std::uint32_t KV_APP_Open(std::uint32_t device, const char* name, std::uint32_t* application) {
  using namespace skf;
  if (!name || !application) return KVR_INVALID_PARAM;
  const auto object = devlib::lookup<DeviceObject>(device);
  if (!object) return KVR_INVALID_HANDLE;
  try {
    const Session session(*object);
    KV_FILEINFO info{};
    const std::string_view wanted(name);
    if (const std::uint32_t failed =
            devlib::KV_FS_Select(session, devlib::kSelectDirectoryName, as_bytes(wanted), &info)) {
      return app_not_found(failed);
    }
    return devlib::open_application(object, wanted, info.file_id, application);
  } catch (const std::bad_alloc&) {
    return KVR_NOT_ENOUGH_MEMORY;
  }
}

std::uint32_t KV_APP_Delete(std::uint32_t device, const char* name) {
  using namespace skf;
  if (!name) return KVR_INVALID_PARAM;
  return devlib::with_device(device, [&](Session& session) -> std::uint32_t {
    const std::string_view wanted(name);
    if (const std::uint32_t failed =
            devlib::KV_FS_DeleteFile(session, devlib::kDeleteDirectoryByName, as_bytes(wanted), {})) {
      return app_not_found(failed);
    }
    const DeviceObject* owner = &session.device();
    devlib::forget_deleted(devlib::find_object<ApplicationObject>(
        [&](const ApplicationObject& application) { return devlib::KV_APP_CompareName(application, owner, wanted); }));
    return KVR_SUCCESS;
  });
}

std::uint32_t KV_APP_Select(std::uint32_t application) {
  return skf::devlib::in_application(application, [](Session& session, const ApplicationObject& object) {
    return skf::devlib::select_application(session, object);
  });
}

std::uint32_t KV_APP_GetInfo(std::uint32_t application, std::uint32_t* create_rights, std::uint32_t* delete_rights) {
  using namespace skf;
  if (!create_rights && !delete_rights) return KVR_INVALID_PARAM;
  return devlib::in_application(application, [&](Session& session, const ApplicationObject& object) {
    KV_FILEINFO info{};
    if (const std::uint32_t failed =
            devlib::KV_FS_Select(session, devlib::kSelectPathFromMaster, devlib::host_id(object.file_id), &info)) {
      return app_not_found(failed);
    }
    // The directory's third and fourth rights bytes: those that the create request chose.
    if (create_rights) *create_rights = rights_code(info.rights[2]);
    if (delete_rights) *delete_rights = rights_code(info.rights[3]);
    return KVR_SUCCESS;
  });
}
