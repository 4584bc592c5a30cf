// Device-level slots (8 to 22, 42, 145, 146, 178, 182, 185).
#include "devlib/core/device_ops.hpp"

#include <algorithm>
#include <array>
#include <cstring>

#include "devlib/core/session.hpp"
#include "devlib/core/trace.hpp"

using skf::Bytes;
using skf::codec::Command;
using skf::devlib::DeviceObject;
using skf::devlib::LibraryObject;
using skf::devlib::Session;
using skf::devlib::with_device;

namespace {

constexpr std::uint32_t kManage = 7;
constexpr std::uint32_t kManageWrite = 1;
constexpr std::uint32_t kManageErase = 2;
constexpr std::uint32_t kParamSet = 1;
constexpr std::uint32_t kParamGet = 2;
constexpr std::uint32_t kMaxParam = 128;

}  // namespace

std::uint32_t KV_DEV_GetInfo(std::uint32_t device, std::uint8_t* info) {
  return with_device(
      device,
      [&](Session& session) {
        if (const std::uint32_t result = skf::devlib::KV_DEV_Info(session.device())) return result;
        if (info) std::memcpy(info, session.device().info.data(), session.device().info.size());
        return skf::KVR_SUCCESS;
      },
      skf::KVR_INVALID_PARAM);
}

std::uint32_t KV_DEV_GetInfoPtr(std::uint32_t device, const std::uint8_t** info, const std::uint8_t** extended,
                                std::uint32_t* extended_length) {
  if (!extended_length) return skf::KVR_INVALID_PARAM;
  return with_device(
      device,
      [&](Session& session) {
        DeviceObject& object = session.device();
        if (const std::uint32_t result = skf::devlib::KV_DEV_Info(object)) return result;
        if (info) *info = object.info.data();
        if (extended) *extended = object.extended.empty() ? nullptr : object.extended.data();
        *extended_length = static_cast<std::uint32_t>(object.extended.size());
        return skf::KVR_SUCCESS;
      },
      skf::KVR_INVALID_PARAM);
}

std::uint32_t KV_DEV_Auth(std::uint32_t device, const std::uint8_t* data, std::uint32_t length) {
  if (!data) return skf::KVR_INVALID_PARAM;
  return with_device(device, [&](Session& session) {
    const std::array pieces{Bytes(data, length)};
    const std::uint32_t result = session.send({.id = Command::DeviceAuth, .data = pieces}).result();
    // A wrong value with tries left.
    return result == skf::KVR_PIN_INVALID ? skf::KVR_AUTH_FAIL : result;
  });
}

std::uint32_t KV_DEV_InternalAuth(std::uint32_t device, const std::uint8_t* data, std::uint32_t length) {
  if (!data) return skf::KVR_INVALID_PARAM;
  return with_device(device, [&](Session& session) {
    const std::array pieces{Bytes(data, length)};
    return session.send({.id = Command::InternalAuth, .data = pieces}).result();  // the answer is not used
  });
}

std::uint32_t KV_DEV_SetLabel(std::uint32_t device, const char* label) {
  if (!label) return skf::KVR_INTERNAL_ERROR;
  return with_device(device, [&](Session& session) {
    const std::array pieces{Bytes(reinterpret_cast<const std::uint8_t*>(label), std::strlen(label))};
    return session.send({.id = Command::SetLabel, .data = pieces}).result();
  });
}

std::uint32_t KV_DEV_Close(std::uint32_t device) {
  const auto registry = skf::devlib::current_registry();
  if (!registry) return skf::KVR_INVALID_PARAM;
  auto& devices = registry->table<DeviceObject>();
  const auto object = devices.lookup(device);
  if (!object) return skf::KVR_INVALID_PARAM;
  // A device opened twice needs two closes; the result is the number of opens left.
  if (const std::uint32_t left = devices.remove_object(object.get())) return left;
  const LibraryObject& library = *object->library;
  library.methods->CloseDev(library.context);
  library.context->device_mutex = nullptr;
  return skf::KVR_SUCCESS;
}

std::uint32_t KV_DEV_Lock(std::uint32_t device, std::uint32_t timeout_ms) {
  const auto object = skf::devlib::lookup<DeviceObject>(device);
  if (!object) return skf::KVR_INVALID_HANDLE;
  return object->library->methods->LockDev(object->library->context, timeout_ms);
}

std::uint32_t KV_DEV_Unlock(std::uint32_t device) {
  const auto object = skf::devlib::lookup<DeviceObject>(device);
  if (!object) return skf::KVR_INVALID_HANDLE;
  return object->library->methods->UnlockDev(object->library->context);
}

std::uint32_t KV_DEV_Transmit(std::uint32_t device, const std::uint8_t* command, std::uint32_t length,
                              std::uint8_t* answer, std::uint32_t* answer_length) {
  if (!command || length == 0 || !answer || !answer_length || *answer_length == 0) return skf::KVR_INVALID_PARAM;
  return with_device(device, [&](Session& session) {
    const LibraryObject& library = *session.device().library;
    if (const std::uint32_t sent = library.methods->SendData(library.context, command, length)) return sent;
    const std::uint32_t capacity = *answer_length;
    std::uint32_t received = 0;
    const std::uint32_t result = library.methods->RecvData(library.context, answer, capacity, &received);
    // The transport's count may include its own framing: never more than the buffer holds.
    *answer_length = std::min(received, capacity);
    return result;
  });
}

std::uint32_t KV_DEV_ManageWrite(std::uint32_t device, const std::uint8_t* data, std::uint32_t length) {
  if (!data || length == 0) return skf::KVR_INVALID_PARAM;
  return with_device(device, [&](Session& session) {
    const std::array pieces{Bytes(data, length)};
    return session.send({.id = Command::Manage, .p1 = kManage, .p2 = kManageWrite, .data = pieces}).result();
  });
}

std::uint32_t KV_DEV_ManageErase(std::uint32_t device) {
  return with_device(device, [&](Session& session) {
    return session.send({.id = Command::Manage, .p1 = kManage, .p2 = kManageErase}).result();
  });
}

std::uint32_t KV_DEV_SetDevRes(std::uint32_t handle, std::uintptr_t value) {
  using namespace skf::devlib;
  const auto run = [&](const LibraryObject& library, KV_DRV_CTX* context) {
    Trace(library.log, "KV_DEV_SetDevRes")
        .print("phLib->pDrvMeth->SetDevRes = %p\n", reinterpret_cast<void*>(library.methods->SetDevRes));
    if (!library.methods->SetDevRes) return skf::KVR_NOT_SUPPORT;
    Trace(library.log, "KV_DEV_SetDevRes")
        .print("SetDevRes = %p\n", reinterpret_cast<void*>(library.methods->SetDevRes));
    library.methods->SetDevRes(context, value);
    return skf::KVR_SUCCESS;
  };
  if (const auto library = lookup<LibraryObject>(handle)) return run(*library, nullptr);
  if (!lookup<DeviceObject>(handle)) return skf::KVR_INVALID_HANDLE;
  return with_device(handle, [&](Session& session) {
    const LibraryObject& library = *session.device().library;
    return run(library, library.context);
  });
}

std::uint32_t KV_DEV_SetParam(std::uint32_t device, std::uint32_t value) {
  if (value > kMaxParam) return skf::KVR_INVALID_PARAM;
  return with_device(device, [&](Session& session) {
    return session.send({.id = Command::DeviceParam, .p1 = kParamSet, .p2 = value}).result();
  });
}

std::uint32_t KV_DEV_GetParam(std::uint32_t device, std::uint32_t* value) {
  if (!value) return skf::KVR_INVALID_PARAM;
  return with_device(device, [&](Session& session) {
    return session.send({.id = Command::DeviceParam, .p1 = kParamGet, .le = 1}, 1).read_u8(*value);
  });
}

std::uint32_t KV_DEV_GetAttr(std::uint32_t device, std::uint32_t id, std::uint8_t* buffer, std::uint32_t* length) {
  if (!length) return skf::KVR_INVALID_PARAM;
  return with_device(device, [&](Session& session) {
    const DeviceObject& object = session.device();
    if (!object.attributes) return skf::KVR_NOT_SUPPORT;
    auto capacity = static_cast<std::int32_t>(std::min<std::uint32_t>(*length, 0x7FFFFFFF));
    const auto copied = object.attributes->get_bytes(id, buffer, &capacity);
    if (copied != skf::devlib::AttributeList::CopyResult::Ok) return skf::KVR_INVALID_PARAM;
    *length = static_cast<std::uint32_t>(capacity);
    return skf::KVR_SUCCESS;
  });
}
