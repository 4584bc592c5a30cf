// Device-level slots (8 to 22, 42, 145, 146, 178, 182, 185).
#include "devlib/core/device_ops.hpp"

#include <algorithm>
#include <array>
#include <cstring>

#include "base/caller_memory.hpp"
#include "base/secret.hpp"
#include "devlib/core/application.hpp"
#include "devlib/core/session.hpp"
#include "devlib/core/trace.hpp"
#include "devlib/token/file_system.hpp"
#include "devlib/token/secure_messaging.hpp"

using skf::Bytes;
using skf::codec::Command;
using skf::devlib::DeviceObject;
using skf::devlib::LibraryObject;
using skf::devlib::Session;
using skf::devlib::with_device;

namespace {

// Carries out operations on a whole token for callers that hold only a numeric handle. The usual
// path goes through with_device, which resolves the handle and runs a body with a Session under
// the transport lock; the body sends a codec command or calls the file system and secure messaging
// helpers, and its result code goes back to the caller. Closing, locking and unlocking skip that
// path and work from the looked-up object. Random reads and formatting chain several token calls
// and stop at the first failure, so the effects of the earlier calls remain.
constexpr std::uint32_t kManage = 7;
constexpr std::uint32_t kManageWrite = 1;
constexpr std::uint32_t kManageErase = 2;
constexpr std::uint32_t kParamSet = 1;
constexpr std::uint32_t kParamGet = 2;
// The bound is inclusive: KV_DEV_SetParam accepts 128 and refuses 129 before anything is sent.
constexpr std::uint32_t kMaxParam = 128;
constexpr std::uint32_t kRandomChunk = 512;
constexpr std::uint32_t kReaderRandomChunk = 248;  // reader-attached device types
// Room for 160 entries of 4 bytes each, so the entry count fits the 16-bit counter in
// KV_DEV_EnumKeyIds.
constexpr std::uint32_t kKeyIdsAnswer = 640;
constexpr std::uint32_t kKeyIdsOfApplication = 0x100;
constexpr std::uint16_t kSessionKeyFile = 0x2800;
constexpr std::size_t kMfNameSize = 65;  // the longest name, with its NUL

// Selects the master file, reading its control information when `info` is given.
std::uint32_t select_master(const Session& session, KV_FILEINFO* info) {
  // KV_DEV_GetMFName passes a record because it needs the name from it; KV_DEV_SelectMF passes
  // null and only wants the selection and its result code.
  return skf::devlib::KV_FS_Select(session, skf::devlib::kSelectFileId,
                                   skf::devlib::host_id(skf::devlib::kMasterFileId), info);
}

}  // namespace

// The information is read again from the token on each call, so the copy reflects the token's
// current state, such as its free space, and not what was cached at opening.
std::uint32_t KV_DEV_GetInfo(std::uint32_t device, std::uint8_t* info) {
  return with_device(
      device,
      [&](Session& session) {
        if (const std::uint32_t result = skf::devlib::KV_DEV_Info(session.device())) return result;
        // The copy is made inside the body, after the refresh and while the lock is held, so
        // another thread's refresh through the same path cannot change the record halfway.
        if (info) std::memcpy(info, session.device().info.data(), session.device().info.size());
        return skf::KVR_SUCCESS;
      },
      skf::KVR_INVALID_PARAM);
}

// Hands out pointers into the device object in place of copies. The device keeps ownership: the
// caller must not free them, and they must not be used once the device object is gone. A later
// refresh of the information rewrites what they point to.
std::uint32_t KV_DEV_GetInfoPtr(std::uint32_t device, const std::uint8_t** info, const std::uint8_t** extended,
                                std::uint32_t* extended_length) {
  if (!extended_length) return skf::KVR_INVALID_PARAM;
  return with_device(
      device,
      [&](Session& session) {
        DeviceObject& object = session.device();
        if (const std::uint32_t result = skf::devlib::KV_DEV_Info(object)) return result;
        if (info) *info = object.info.data();
        // An empty vector's data() may be any pointer, so absence is reported as an explicit null
        // together with length 0.
        if (extended) *extended = object.extended.empty() ? nullptr : object.extended.data();
        *extended_length = static_cast<std::uint32_t>(object.extended.size());
        return skf::KVR_SUCCESS;
      },
      skf::KVR_INVALID_PARAM);
}

// Sends the caller's bytes as they are, in a single command. The code for a wrong PIN is turned
// into KVR_AUTH_FAIL because no PIN is involved here; other codes pass through unchanged.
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

// The terminating NUL is not sent: strlen gives the data length, so "abc" goes out as 3 bytes and
// an empty label as no data. A null label yields KVR_INTERNAL_ERROR, not the KVR_INVALID_PARAM
// that the neighbouring functions return.
std::uint32_t KV_DEV_SetLabel(std::uint32_t device, const char* label) {
  if (!label) return skf::KVR_INTERNAL_ERROR;
  return with_device(device, [&](Session& session) {
    const std::array pieces{Bytes(reinterpret_cast<const std::uint8_t*>(label), std::strlen(label))};
    return session.send({.id = Command::SetLabel, .data = pieces}).result();
  });
}

// Does not go through with_device. It needs the registry itself, because drop_open works on the
// registration and its count of opens, and the token is closed only with the last of these.
std::uint32_t KV_DEV_Close(std::uint32_t device) {
  const auto registry = skf::devlib::current_registry();
  if (!registry) return skf::KVR_INVALID_PARAM;
  const auto object = registry->table<DeviceObject>().lookup(device);
  if (!object) return skf::KVR_INVALID_PARAM;
  return skf::devlib::drop_open(*registry, *object, true);
}

// Calls the driver's own lock with the caller's timeout and returns the driver's code. No Session
// is made, so the lock is still held when this returns and KV_DEV_Unlock has to release it.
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

// Passes raw bytes to the driver without the command codec. `answer_length` holds the buffer size
// on entry and the received size on return, so the caller must set it again before each call.
std::uint32_t KV_DEV_Transmit(std::uint32_t device, const std::uint8_t* command, std::uint32_t length,
                              std::uint8_t* answer, std::uint32_t* answer_length) {
  if (!command || length == 0 || !answer || !answer_length || *answer_length == 0) return skf::KVR_INVALID_PARAM;
  return with_device(device, [&](Session& session) {
    const LibraryObject& library = *session.device().library;
    // Sending and receiving share one with_device body: if the lock were dropped between them,
    // another thread's command could take this answer. A failed send returns at once and leaves
    // `answer_length` untouched.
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

// Accepts a library handle as well as a device handle. The library table is tried first; the
// driver method then gets a null context, while a device handle supplies the context of the
// device's library.
std::uint32_t KV_DEV_SetDevRes(std::uint32_t handle, std::uintptr_t value) {
  using namespace skf::devlib;
  const auto run = [&](const LibraryObject& library, KV_DRV_CTX* context) {
    Trace(library.log, "KV_DEV_SetDevRes")
        .print("phLib->pDrvMeth->SetDevRes = %p\n", reinterpret_cast<void*>(library.methods->SetDevRes));
    // The method is optional in a driver's table, so the pointer has to be tested before the call
    // below.
    if (!library.methods->SetDevRes) return skf::KVR_NOT_SUPPORT;
    Trace(library.log, "KV_DEV_SetDevRes")
        .print("SetDevRes = %p\n", reinterpret_cast<void*>(library.methods->SetDevRes));
    library.methods->SetDevRes(context, value);
    return skf::KVR_SUCCESS;
  };
  if (const auto library = lookup<LibraryObject>(handle)) return run(*library, nullptr);
  // Tested ahead of with_device so that a handle of neither kind gives KVR_INVALID_HANDLE.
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
    // The token answers with a single byte, which read_u8 widens into the caller's 32-bit value.
    return session.send({.id = Command::DeviceParam, .p1 = kParamGet, .le = 1}, 1).read_u8(*value);
  });
}

std::uint32_t KV_DEV_GetAttr(std::uint32_t device, std::uint32_t id, std::uint8_t* buffer, std::uint32_t* length) {
  if (!length) return skf::KVR_INVALID_PARAM;
  return with_device(device, [&](Session& session) {
    const DeviceObject& object = session.device();
    // The attribute list exists only for devices whose extended information produced one; without
    // it no id can be answered.
    if (!object.attributes) return skf::KVR_NOT_SUPPORT;
    // get_bytes takes a signed capacity. Without the clamp a length of 0xFFFFFFFF would turn into
    // -1.
    auto capacity = static_cast<std::int32_t>(std::min<std::uint32_t>(*length, 0x7FFFFFFF));
    using CopyResult = skf::devlib::AttributeList::CopyResult;
    const CopyResult copied = object.attributes->get_bytes(id, buffer, &capacity);
    // A buffer too small still learns the value's length.
    if (copied == CopyResult::Ok || copied == CopyResult::TooSmall) *length = static_cast<std::uint32_t>(capacity);
    return copied == CopyResult::Ok ? skf::KVR_SUCCESS : skf::KVR_INVALID_PARAM;
  });
}

// Fills the buffer piece by piece. On a device behind a card reader, 250 bytes take two reads: 248
// bytes, then 4 bytes of which 2 are kept. If a later read fails, the earlier pieces are already
// in the caller's buffer, but the result is KVR_GEN_RANDOM_FAIL and the content must not be used.
std::uint32_t KV_DEV_GenRandom(std::uint32_t device, std::uint8_t* buffer, std::uint32_t length) {
  if (!buffer) return skf::KVR_INVALID_PARAM;
  if (length == 0) return skf::KVR_SUCCESS;
  const auto object = skf::devlib::lookup<DeviceObject>(device);
  if (!object) return skf::KVR_INVALID_HANDLE;
  const std::uint32_t type = object->library->device_type;
  const std::uint32_t chunk = type == 0x200 || type == 0x201 || type == 0x203 ? kReaderRandomChunk : kRandomChunk;
  skf::SecretArray<kRandomChunk> scratch;
  for (std::uint32_t done = 0; done < length;) {
    const std::uint32_t piece = std::min(chunk, length - done);
    // Requests are rounded up to a multiple of 4, so 5 bytes become 8. Both chunk sizes are
    // multiples of 4 themselves, so the rounded size stays within the chunk and within `scratch`.
    const std::uint32_t asked = (piece + 3) / 4 * 4;
    // Each read takes the lock for itself.
    const std::uint32_t read = with_device(device, [&](Session& session) {
      return skf::devlib::KV_DEV_GetChallenge(session, 0, skf::MutableBytes(scratch.data(), asked));
    });
    if (read != skf::KVR_SUCCESS) return skf::KVR_GEN_RANDOM_FAIL;
    // Copies `piece` bytes and not `asked`: the rounding may have fetched up to 3 bytes more than
    // the caller's buffer has room for.
    std::memcpy(buffer + done, scratch.data(), piece);
    done += piece;
  }
  return skf::KVR_SUCCESS;
}

std::uint32_t KV_DEV_ChangeAuthKey(std::uint32_t device, std::uint32_t kind, const std::uint8_t* key,
                                   std::uint32_t length) {
  if (!key || length == 0) return skf::KVR_INVALID_PARAM;
  return with_device(device, [&](Session& session) {
    // Only kind 1 selects 3; every other kind, including unknown ones, selects 2.
    return skf::devlib::KV_SM_InstallPin(session, kind == 1 ? 3 : 2, Bytes(key, length));
  });
}

std::uint32_t KV_DEV_GetMFName(std::uint32_t device, char* name) {
  if (!name) return skf::KVR_INVALID_PARAM;
  return with_device(device, [&](Session& session) {
    KV_FILEINFO info{};
    if (const std::uint32_t selected = select_master(session, &info)) return selected;
    const std::string_view text = skf::devlib::file_name(info);
    // Keeps one byte for the NUL: a name of 70 characters is cut to 64 and the terminator lands at
    // index 64.
    const std::size_t length = std::min(text.size(), kMfNameSize - 1);
    std::memcpy(name, text.data(), length);
    name[length] = '\0';
    return skf::KVR_SUCCESS;
  });
}

std::uint32_t KV_DEV_SelectMF(std::uint32_t device) {
  return with_device(device, [&](Session& session) {
    const std::uint32_t selected = select_master(session, nullptr);
    // On a token without a master file the selection finds nothing, which callers see as a token
    // that was not initialized. KV_DEV_GetMFName passes the same code on unchanged.
    return selected == skf::KVR_OBJECT_NOT_FOUND ? skf::KVR_DEV_NOT_INITIALIZED : selected;
  });
}

// Erases the token and builds it anew in a fixed order: master file, key file, then two key
// records. Nothing is rolled back, so a failure after the erase leaves a partly built token that
// needs another format.
std::uint32_t KV_DEV_Format(std::uint32_t device, const KV_FORMAT_PARAM* request) {
  using namespace skf::devlib;
  if (!request) return skf::KVR_INVALID_PARAM;
  return with_device(device, [&](Session& session) -> std::uint32_t {
    if (const std::uint32_t erased = KV_FS_EraseAll(session)) return erased;
    const std::string_view label = request->label ? std::string_view(request->label) : std::string_view{};
    if (const std::uint32_t made = KV_FS_CreateObject(
            session,
            {.kind = static_cast<std::uint32_t>(ObjectKind::MasterFile), .name = label, .file_id = kMasterFileId})) {
      return made;
    }
    if (const std::uint32_t made =
            KV_FS_CreateObject(session, {.kind = static_cast<std::uint32_t>(ObjectKind::MasterKeyFile),
                                         .size = 256,
                                         .name = "Tolmar ISF",
                                         .file_id = 0x3F01})) {
      return made;
    }
    // The key records come last because the file made for them must exist first. Record 0 gets an
    // empty key; record 2 below gets the caller's authentication key.
    if (const std::uint32_t written = KV_SM_WriteKeyRecord(session, 0, request->first_key_type, {}, 0, 6, 0x0F)) {
      return written;
    }
    const Bytes key = request->auth_key ? Bytes(request->auth_key, request->auth_key_length) : Bytes{};
    return KV_SM_WriteKeyRecord(session, 2, request->second_key_type, key, 1, 6, 0x11);
  });
}

// Both outputs are cleared before the token is reached, so a failure or an empty listing leaves a
// null list and count 0.
std::uint32_t KV_DEV_EnumKeyIds(std::uint32_t handle, std::uint32_t flags, std::uint32_t** list, std::uint32_t* count) {
  using namespace skf::devlib;
  if (handle == 0) return skf::KVR_INVALID_HANDLE;
  if (!list || !count) return skf::KVR_INVALID_PARAM;
  *list = nullptr;
  *count = 0;
  // Does the work for both kinds of handle. The 16-bit key file identifier is always sent low byte
  // first, whatever the token's word order; 0 asks without naming a file.
  const auto listed = [&](Session& session, std::uint16_t key) -> std::uint32_t {
    std::array<std::uint8_t, 2> data{};
    skf::store<skf::u16>(data, key, skf::Endian::Little);
    const std::array pieces{Bytes(data)};
    const Answer answer =
        session.send({.id = Command::EnumKeyIds, .p1 = 1, .le = kKeyIdsAnswer, .data = pieces}, kKeyIdsAnswer);
    if (!answer.ok()) return answer.result();
    // Clips the answer to the requested size, and the division below drops an incomplete last
    // entry.
    const Bytes entries = answer.data().first(std::min<std::size_t>(answer.data().size(), kKeyIdsAnswer));
    const auto n = static_cast<std::uint16_t>(entries.size() / 4);
    if (n == 0) return skf::KVR_SUCCESS;
    std::uint32_t* values = nullptr;
    try {
      // The array is made by the caller-memory allocator because it outlives this call and belongs
      // to the caller. The exception is caught here and becomes a result code.
      values = skf::allocate_for_caller<std::uint32_t>(n);
    } catch (const std::bad_alloc&) {
      return skf::KVR_NOT_ENOUGH_MEMORY;
    }
    for (std::uint16_t i = 0; i < n; ++i) {
      const Bytes entry = entries.subspan(std::size_t{4} * i, 4);
      // Byte 2 of an entry is the key id and a nonzero byte 0 or 1 marks it. Entry 01 00 05 00
      // becomes 0xABCD0005, while 00 00 05 00 becomes 5. Byte 3 is not used.
      const bool marked = entry[0] != 0 || entry[1] != 0;
      values[i] = entry[2] + (marked ? 0xABCD0000u : 0u);
    }
    *list = values;
    *count = n;
    return skf::KVR_SUCCESS;
  };
  // With the flag the handle names an application, whose session-key file is listed.
  if ((flags & kKeyIdsOfApplication) != 0) {
    return in_application(handle, [&](Session& session, ApplicationObject&) -> std::uint32_t {
      // The session-key file is selected inside the application before the listing command names
      // it; a failed selection ends the call with the outputs still cleared.
      if (const std::uint32_t selected = KV_FS_Select(session, kSelectFileId, host_id(kSessionKeyFile), nullptr)) {
        return selected;
      }
      return listed(session, kSessionKeyFile);
    });
  }
  return with_device(handle, [&](Session& session) { return listed(session, 0); });
}
