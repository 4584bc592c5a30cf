// Application exports, and the object behind an application handle.
#include "skf/application.hpp"

#include <cstring>

#include "base/kvr.hpp"
#include "base/secret.hpp"

namespace skf::api {

namespace {

constexpr std::size_t kMaxName = 32;
constexpr std::uint32_t kMinTries = 1;
constexpr std::uint32_t kMaxTries = 15;

template <typename Object, typename Handle>
std::shared_ptr<Object> find(Handle handle) {
  return g_layer.lists ? g_layer.lists->table<Object>().lookup(handle_number(handle)) : nullptr;
}

HAPPLICATION as_handle(std::uint32_t number) {
  return reinterpret_cast<HAPPLICATION>(static_cast<std::uintptr_t>(number));
}

// A name of 1 to 32 characters; the caller's text is never read past the 33rd byte.
bool name_fits(const char* name) {
  const std::size_t length = strnlen(name, kMaxName + 1);
  return length >= 1 && length <= kMaxName;
}

// Puts the object in the application list. When the list cannot take it, the device library's
// handle is closed again and the mapped code returned.
std::uint32_t add_to_list(const ExportCall& call, std::unique_ptr<Application> created, std::uint32_t& handle) {
  std::uint32_t result = SAR_FAIL;
  std::shared_ptr<Application> app;
  try {
    app = std::move(created);
    if (g_layer.lists) result = skf_kvr_to_sar(g_layer.lists->table<Application>().add(app, &handle));
  } catch (const std::bad_alloc&) {
    result = SAR_MEMORYERR;
  }
  if (result == SAR_OK) return SAR_OK;
  // When making the shared object failed, `created` still holds the object: the conversion leaves it
  // untouched when it throws.
  static_cast<void>(skf_app_close(app ? *app : *created));  // NOLINT(bugprone-use-after-move)
  return call.error(result);
}

std::uint32_t close_application(HAPPLICATION hApplication) {
  const ExportCall call{"_SKF_CloseApplication"};
  const auto app = find<Application>(hApplication);
  if (!app) return call.error(SAR_INVALIDHANDLEERR);
  // A further reference on the handle keeps it listed.
  if (g_layer.lists->table<Application>().remove_object(app.get()) != 0) return SAR_FAIL;
  if (const std::uint32_t closed = skf_app_close(*app)) return call.error(closed);
  return SAR_OK;
}

std::uint32_t create_application(DEVHANDLE hDev, const char* name, const char* admin_pin, std::uint32_t admin_tries,
                                 const char* user_pin, std::uint32_t user_tries, std::uint32_t rights,
                                 std::uint32_t& handle) {
  const ExportCall call{"_SKF_CreateApplication"};
  if (!name || *name == '\0') return call.returned(SAR_NAMELENERR);
  if (admin_tries < kMinTries || admin_tries > kMaxTries) return call.returned(SAR_INVALIDPARAMERR);
  if (user_tries < kMinTries || user_tries > kMaxTries) return call.returned(SAR_INVALIDPARAMERR);
  if (const std::uint32_t rejected = skf_check_pin(admin_pin)) return rejected;
  if (const std::uint32_t rejected = skf_check_pin(user_pin)) return rejected;

  const auto device = find<Device>(hDev);
  if (!device) return call.error(SAR_INVALIDHANDLEERR);
  device->fun->KV_DEV_Lock(device->device, platform::kWaitForever);
  // The token makes the directory in its current one, which any earlier call may have left in
  // another application.
  device->fun->KV_DEV_SelectMF(device->device);
  std::unique_ptr<Application> app;
  std::uint32_t result = skf_app_new(app, *device);
  if (result == SAR_OK) result = skf_app_create(*app, name, admin_pin, admin_tries, user_pin, user_tries, rights);
  device->fun->KV_DEV_Unlock(device->device);
  if (result != SAR_OK) return call.error(result);

  if (const std::uint32_t added = add_to_list(call, std::move(app), handle)) return added;
  call.line("\r\n\t*phApplication = %d\r\n\t", static_cast<int>(handle));
  return SAR_OK;
}

std::uint32_t delete_application(const ExportCall& call, DEVHANDLE hDev, const char* name) {
  const auto device = find<Device>(hDev);
  if (!device) return call.error(SAR_INVALIDHANDLEERR);
  // The handle that created the application on this device goes with it. Only the exact name
  // matches: an application whose name begins with this one is another application.
  HandleTable<Application>& apps = g_layer.lists->table<Application>();
  const auto created_here = [&](const Application& app) {
    return app.device == device->device && !app.name.empty() && app.name == name;
  };
  const auto created = apps.find(created_here).second;
  if (created) {
    if (apps.remove_object(created.get()) != 0) return call.finish(SAR_FAIL);
    static_cast<void>(skf_app_close(*created));
  }
  return on_device(call, hDev, [&](Device& owner) {
    owner.fun->KV_DEV_SelectMF(owner.device);
    return skf_app_delete(owner, name);
  });
}

std::uint32_t open_application(const ExportCall& call, DEVHANDLE hDev, const char* name, HAPPLICATION* phApplication) {
  const auto device = find<Device>(hDev);
  if (!device) return call.error(SAR_INVALIDHANDLEERR);
  device->fun->KV_DEV_Lock(device->device, platform::kWaitForever);
  device->fun->KV_DEV_SelectMF(device->device);
  std::unique_ptr<Application> app;
  std::uint32_t result = skf_app_new(app, *device);
  if (result == SAR_OK) result = skf_app_open(*app, name);
  device->fun->KV_DEV_Unlock(device->device);
  if (result != SAR_OK) return call.error(result);

  std::uint32_t handle = 0;
  if (const std::uint32_t added = add_to_list(call, std::move(app), handle)) return added;
  *phApplication = as_handle(handle);
  call.line("\r\n\t*phApplication = %d\r\n\t", static_cast<int>(handle));
  return call.returned(SAR_OK);
}

}  // namespace

std::int32_t skf_access_code(std::uint32_t rights) {
  switch (rights) {
    case 0x00: return 0;
    case 0x01: return 4;
    case 0x10: return 2;
    case 0xFF: return 7;
    default: return -1;
  }
}

std::uint32_t skf_app_new(std::unique_ptr<Application>& out, const Device& device) {
  try {
    auto app = std::make_unique<Application>();
    app->device = device.device;
    app->fun = device.fun;
    out = std::move(app);
    return SAR_OK;
  } catch (const std::bad_alloc&) {
    return SAR_MEMORYERR;
  }
}

std::uint32_t skf_app_create(Application& app, const char* name, const char* admin_pin, std::uint32_t admin_tries,
                             const char* user_pin, std::uint32_t user_tries, std::uint32_t rights) {
  if (!app.fun || app.device == 0 || !name || !admin_pin || !user_pin) return SAR_INVALIDPARAMERR;
  const std::size_t name_length = strnlen(name, kMaxName + 1);
  if (name_length > kMaxName) return SAR_NAMELENERR;
  // The request holds both PINs: it is wiped however the call ends.
  KV_APP_PARAM request{};
  const WipeOnExit wipe(request);
  std::memcpy(request.name, name, name_length);
  const std::size_t user_length = strnlen(user_pin, sizeof request.user_pin - 1);
  std::memcpy(request.user_pin, user_pin, user_length);
  request.user_pin_length = static_cast<std::uint32_t>(user_length);
  request.user_pin_tries = user_tries;
  const std::size_t admin_length = strnlen(admin_pin, sizeof request.admin_pin);
  std::memcpy(request.admin_pin, admin_pin, admin_length);
  request.admin_pin_length = static_cast<std::uint32_t>(admin_length);
  request.admin_pin_tries = admin_tries;
  const std::int32_t code = skf_access_code(rights);
  if (code < 0) return SAR_INVALIDPARAMERR;
  request.create_rights = static_cast<std::uint32_t>(code);

  const std::uint32_t created = app.fun->KV_APP_Create(app.device, &request, &app.application);
  if (created == KVR_SUCCESS) {
    app.name.assign(name, name_length);
    return SAR_OK;
  }
  // An application of that name exists: the device library hands over a handle of it, which this
  // call did not ask for.
  if (app.application != 0) {
    app.fun->KV_LIB_CloseHandle(app.application);
    app.application = 0;
  }
  return skf_kvr_to_sar(created);
}

std::uint32_t skf_app_open(Application& app, const char* name) {
  if (!app.fun || app.device == 0) return SAR_INVALIDPARAMERR;
  const std::uint32_t opened = app.fun->KV_APP_Open(app.device, name, &app.application);
  if (opened == KVR_OBJECT_NOT_FOUND) return SAR_APPLICATION_NOT_EXISTS;
  return skf_kvr_to_sar(opened);
}

std::uint32_t skf_app_enum(const Device& device, char** list, std::uint32_t* count) {
  if (!device.fun) return SAR_FAIL;
  if (const std::uint32_t listed = device.fun->KV_APP_Enum(device.device, list)) return skf_kvr_to_sar(listed);
  if (count) {
    *count = 0;
    for (const char* name = *list; name && *name != '\0'; name += std::strlen(name) + 1) ++*count;
  }
  return SAR_OK;
}

std::uint32_t skf_app_delete(const Device& device, const char* name) {
  if (!device.fun) return SAR_FAIL;
  return skf_kvr_to_sar(device.fun->KV_APP_Delete(device.device, name));
}

std::uint32_t skf_app_close(Application& app) {
  if (!app.fun || app.device == 0) return SAR_INVALIDPARAMERR;
  if (const std::uint32_t closed = app.fun->KV_LIB_CloseHandle(app.application)) return skf_kvr_to_sar(closed);
  app.application = 0;
  return SAR_OK;
}

}  // namespace skf::api

using namespace skf;
using namespace skf::api;

ULONG DEVAPI SKF_CreateApplication(DEVHANDLE hDev, const CHAR* szAppName, const CHAR* szAdminPin, ULONG ulAdminPinRetry,
                                   const CHAR* szUserPin, ULONG ulUserPinRetry, ULONG ulCreateFileRights,
                                   HAPPLICATION* phApplication) {
  const ExportCall call{__func__,
                        "\r\n\thDev = %d\r\n\tszAppName = %s\r\n\tszAdminPin = ******\r\n\tulAdminPinRetry = "
                        "%d\r\n\tszUserPin = ******\r\n\tulUserPinRetry = %d\r\n\tulCreateFileRights = "
                        "%d\r\n\tphApplication = %p\r\n",
                        static_cast<int>(handle_number(hDev)),
                        szAppName ? szAppName : "(null)",
                        static_cast<int>(ulAdminPinRetry),
                        static_cast<int>(ulUserPinRetry),
                        static_cast<int>(ulCreateFileRights),
                        static_cast<void*>(phApplication)};
  std::uint32_t handle = 0;
  const std::uint32_t result = guarded([&] {
    return create_application(hDev, szAppName, szAdminPin, static_cast<std::uint32_t>(ulAdminPinRetry), szUserPin,
                              static_cast<std::uint32_t>(ulUserPinRetry),
                              static_cast<std::uint32_t>(ulCreateFileRights), handle);
  });
  if (result == SAR_OK) {
    // Without a place for the handle the application is only created.
    if (phApplication) {
      *phApplication = as_handle(handle);
    } else {
      static_cast<void>(guarded([&] { return close_application(as_handle(handle)); }));
    }
  }
  return call.returned(result);
}

ULONG DEVAPI SKF_EnumApplication(DEVHANDLE hDev, LPSTR szAppName, ULONG* pulSize) {
  const ExportCall call{__func__, "\r\n\thDev = %d\r\n\tszAppName = %p\r\n\tpulSize = %p\r\n\t",
                        static_cast<int>(handle_number(hDev)), static_cast<void*>(szAppName),
                        static_cast<void*>(pulSize)};
  if (!pulSize) return call.returned(SAR_INVALIDPARAMERR);
  if (szAppName) std::memset(szAppName, 0, *pulSize);
  return on_device(call, hDev, [&](Device& device) -> std::uint32_t {
    device.fun->KV_DEV_SelectMF(device.device);
    char* list = nullptr;
    if (const std::uint32_t listed = skf_app_enum(device, &list, nullptr)) return listed;
    std::uint32_t size = static_cast<std::uint32_t>(*pulSize);
    const std::uint32_t copied = skf_copy_name_list(szAppName, &size, list);
    *pulSize = size;
    return copied;
  });
}

ULONG DEVAPI SKF_DeleteApplication(DEVHANDLE hDev, const CHAR* szAppName) {
  const ExportCall call{__func__, "\r\n\thDev = %d\r\n\tszAppName = %s\r\n\t", static_cast<int>(handle_number(hDev)),
                        szAppName ? szAppName : "(null)"};
  if (!szAppName) return call.returned(SAR_INVALIDPARAMERR);
  if (!name_fits(szAppName)) return SAR_INDATALENERR;
  return guarded([&] { return delete_application(call, hDev, szAppName); });
}

ULONG DEVAPI SKF_OpenApplication(DEVHANDLE hDev, const CHAR* szAppName, HAPPLICATION* phApplication) {
  const ExportCall call{__func__, "\r\n\thDev = %d\r\n\tszAppName = %s\r\n\tphApplication= %p\r\n\t",
                        static_cast<int>(handle_number(hDev)), szAppName ? szAppName : "(null)",
                        static_cast<void*>(phApplication)};
  if (!phApplication || !szAppName) return call.returned(SAR_INVALIDPARAMERR);
  if (!name_fits(szAppName)) return call.returned(SAR_INDATALENERR);
  return guarded([&] { return open_application(call, hDev, szAppName, phApplication); });
}

ULONG DEVAPI SKF_CloseApplication(HAPPLICATION hApplication) {
  const ExportCall call{__func__};
  return call.returned(guarded([&] { return close_application(hApplication); }));
}
