// Application data objects (slots 148-151) and the command-83 sweep (slot 156).
#include "devlib/core/app_objects.hpp"
#include "devlib/core/pin.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <string_view>

#include "base/bytes.hpp"
#include "base/caller_memory.hpp"
#include "base/kvr.hpp"
#include "base/secret.hpp"
#include "devlib/core/application.hpp"
#include "devlib/core/container.hpp"
#include "devlib/core/file.hpp"
#include "devlib/core/object_state.hpp"
#include "devlib/keys/transfer.hpp"
#include "devlib/token/file_system.hpp"
#include "devlib/token/secure_messaging.hpp"

namespace skf::devlib {

using codec::Command;

namespace {

// Codec flags of the object commands that change an object: CLA modifier 0x60, with or without
// a code.
constexpr std::uint32_t kObjectFlags = codec::build_flag::kCode | codec::build_flag::kProtected;
constexpr std::uint32_t kAllObjects = 0xFFFFFFFF;
constexpr std::uint32_t kListAll = 0xFF;
constexpr std::uint32_t kIdSize = 2;

constexpr std::uint32_t kNamedContainers = 1;

// The code, then the caller's data wrapped for transfer (which asks for a challenge of its own),
// then command 78 or 80 with both.
Answer send_wrapped(const Session& token, const ApplicationObject& application, Command id, Bytes data,
                    std::uint32_t expected) {
  PinProof proof;
  if (const std::uint32_t failed = prove_kept_pin(token, application, proof)) return {failed, {}};
  SecretBytes wrapped(transfer_size(token.device(), static_cast<std::uint32_t>(data.size())));
  if (const std::uint32_t failed = KV_KEY_WrapForTransfer(token, data, wrapped, nullptr)) return {failed, {}};
  const std::array pieces{Bytes(wrapped), proof.bytes()};
  return token.send({.id = id, .flags = kObjectFlags, .le = expected, .data = pieces}, expected);
}

using NameList = std::unique_ptr<char[], decltype(&free_for_caller)>;

// Each name of a list of NUL-terminated names that an empty name ends; a null list has none.
template <typename Each>
std::uint32_t for_each_name(const NameList& list, Each&& each) {
  for (const char* at = list.get(); at && *at; at += std::strlen(at) + 1) {
    if (const std::uint32_t failed = each(std::string_view(at))) return failed;
  }
  return KVR_SUCCESS;
}

}  // namespace

}  // namespace skf::devlib

using skf::as_bytes;
using skf::Bytes;
using skf::devlib::Answer;
using skf::devlib::ApplicationObject;
using skf::devlib::Session;

std::uint32_t KV_APP_PutObject(std::uint32_t application, const std::uint8_t* data, std::uint32_t length,
                               std::uint32_t* id) {
  using namespace skf::devlib;
  if (!data || length == 0 || !id) return skf::KVR_INVALID_PARAM;
  if (length > kMaxTransferData) return skf::KVR_INVALID_PARAM;  // beyond what one key transfer carries
  return in_application(application, [&](const Session& token, const ApplicationObject& object) {
    const Answer answer = send_wrapped(token, object, Command::PutObject, Bytes(data, length), kIdSize);
    if (const std::uint32_t failed = answer.need(kIdSize)) return failed;
    *id = skf::load<skf::u16>(answer.data().first(kIdSize), skf::Endian::Little);
    return skf::KVR_SUCCESS;
  });
}

std::uint32_t KV_APP_UpdateObject(std::uint32_t application, const std::uint8_t* data, std::uint32_t length) {
  using namespace skf::devlib;
  if (!data || length == 0) return skf::KVR_INVALID_PARAM;
  if (length > kMaxTransferData) return skf::KVR_INVALID_PARAM;
  return in_application(application, [&](const Session& token, const ApplicationObject& object) {
    return send_wrapped(token, object, Command::ModifyObject, Bytes(data, length), 0).result();
  });
}

std::uint32_t KV_APP_GetObject(std::uint32_t application, std::uint32_t start, std::uint32_t* count,
                               std::uint8_t* buffer, std::uint32_t* length) {
  using namespace skf::devlib;
  if (!count || !length) return skf::KVR_INVALID_PARAM;
  return in_application(application, [&](const Session& token, const ApplicationObject&) {
    const bool all = *count == kAllObjects;
    const auto from = host_id(static_cast<std::uint16_t>(start));
    const auto to = host_id(static_cast<std::uint16_t>(start + *count));
    const std::array pieces{all ? Bytes{} : Bytes(from), all ? Bytes{} : Bytes(to)};
    const std::uint32_t capacity = *length;
    const Answer answer =
        token.send({.id = Command::GetObject, .p1 = all ? kListAll : 0, .le = capacity, .data = pieces}, capacity);
    if (!answer.ok()) return answer.result();
    const auto copied = static_cast<std::uint32_t>(std::min<std::size_t>(capacity, answer.data().size()));
    if (buffer && copied > 0) std::memcpy(buffer, answer.data().data(), copied);
    *length = copied;
    return skf::KVR_SUCCESS;
  });
}

std::uint32_t KV_APP_DeleteObject(std::uint32_t application, std::uint32_t id) {
  using namespace skf::devlib;
  return in_application(application, [&](const Session& token, const ApplicationObject& object) {
    PinProof proof;
    if (const std::uint32_t failed = prove_kept_pin(token, object, proof)) return failed;
    const auto object_id = host_id(static_cast<std::uint16_t>(id));
    const std::array pieces{Bytes(object_id), proof.bytes()};
    return token.send({.id = Command::ModifyObject, .flags = kObjectFlags, .data = pieces}).result();
  });
}

std::uint32_t KV_CTN_RemoveKeys(std::uint32_t application, std::uint32_t what, std::uint32_t mode) {
  using namespace skf::devlib;
  return in_application(application, [&](const Session& token, const ApplicationObject& object) {
    // By file id from the master file; a failure is returned as the select gives it.
    if (const std::uint32_t selected = KV_FS_Select(token, kSelectPathFromMaster, host_id(object.file_id), nullptr)) {
      return selected;
    }
    NameList files(nullptr, &skf::free_for_caller);
    NameList containers(nullptr, &skf::free_for_caller);
    const bool by_name = (what & 0x4) != 0;
    if (by_name) {
      char* list = nullptr;
      if (const std::uint32_t failed = list_file_names(token, &list)) {
        return failed;
      }
      files.reset(list);
      if (const std::uint32_t failed = list_container_names(token, kNamedContainers, &list)) {
        return failed;
      }
      containers.reset(list);
    }
    if ((what & 0x1) != 0) {
      const std::uint32_t p2 = (mode & 0x1) != 0 ? 2 : 0;
      if (const std::uint32_t failed = KV_PIN_Cmd83A(token, kStateCurrent, {}, p2)) return failed;
      if (const std::uint32_t failed = for_each_name(
              files, [&](std::string_view name) { return KV_PIN_Cmd83A(token, kStateByName, as_bytes(name), p2); })) {
        return failed;
      }
    }
    if ((what & 0x2) != 0) {
      const std::uint32_t p2 = (mode & 0x2) != 0 ? 1 : 0;
      if (const std::uint32_t failed = KV_PIN_Cmd83B(token, kStateCurrent, {}, p2)) return failed;
      return for_each_name(
          containers, [&](std::string_view name) { return KV_PIN_Cmd83B(token, kStateByName, as_bytes(name), p2); });
    }
    return skf::KVR_SUCCESS;
  });
}
