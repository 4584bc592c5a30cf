// Containers: directories inside an application that hold up to two key pairs (RSA or SM2) and
// a signing and an exchange certificate. The container object is what the key operations start
// from; its key word tells which key families the container holds.
//
// What containers and files share (objects that belong to an application) is here too: running
// an operation on the device of an application or of one of its objects, name listings, and the
// authorisation made from the application's kept PIN.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/kvr.hpp"
#include "devlib/core/application.hpp"
#include "devlib/core/registry.hpp"
#include "devlib/core/session.hpp"
#include "devlib/token/file_system.hpp"

namespace skf::devlib {

inline constexpr std::uint32_t kTagContainer = 0x4843544E;  // 'HCTN'
inline constexpr std::size_t kMaxContainerName = 72;

// Which certificate a certificate slot means.
inline constexpr std::uint32_t kCertExchange = 0x1;
inline constexpr std::uint32_t kCertSigning = 0x2;  // tested first

struct ContainerObject {
  std::uint32_t tag = kTagContainer;
  // The key families found by the scan; the key operations OR the family and bit-length bits of
  // the keys they handle into it, and a generation or import replaces it.
  std::uint32_t key_word = 0;
  std::string name;  // at most 72 characters
  std::uint16_t file_id = 0;
  std::shared_ptr<ApplicationObject> application;
  // Set when the container is deleted through this library: a handle that still names the object
  // fails as invalid, so it never reaches a later container that takes the same file id.
  std::atomic<bool> deleted{false};
};

// The search callback of opening: the container belongs to `application` and has this non-empty
// name. A deleted container never matches.
[[nodiscard]] bool KV_CTN_CompareName(const ContainerObject& container, const ApplicationObject& application,
                                      std::string_view name);

// Lists the current directory's elementary files (the caller has selected the container), ORs
// the scan bits of each known file id together and adds the key family they show to the
// container's key word. The bits go to `bits` when given.
std::uint32_t KV_CTN_ScanKeyTypes(const Session& token, ContainerObject& container, std::uint32_t* bits);

// Creates a container of this name in the current directory (the application), or finds the one
// that exists (KVR_CTN_EXISTS, with a handle of it). The handle goes to `handle` when given.
std::uint32_t KV_CTN_CreateIn(const Session& token, const std::shared_ptr<ApplicationObject>& application,
                              std::string_view name, std::uint32_t* handle);

// ---- Shared by the objects that belong to an application ----

// The application's kept PIN as the proof of a protected command; none while no PIN is kept.
[[nodiscard]] Authorisation kept_authorisation(const ApplicationObject& application, std::uint32_t auth_mode);

// The names of the current directory's containers (the application is selected): P2 1 lists the
// named ones, P2 17 the others.
std::uint32_t list_container_names(const Session& token, std::uint32_t p2, char** list);

// The most a listing asks for: 64 named entries of 68 bytes, held to what the device's answer
// buffer takes (its maximum command data + 1024, less a frame header).
[[nodiscard]] std::uint32_t listing_room(const DeviceObject& device);

// The most data one command carries on the device: its maximum command data less the codec's
// header; 0 without a codec.
[[nodiscard]] std::uint32_t command_room(const DeviceObject& device);

// Reader-attached device types read files and certificates in pieces of at most this size.
inline constexpr std::uint32_t kReaderPiece = 251;

// The result of a failed piece of a read or write: the token's refusal for want of rights asks
// for a login; anything else gives `otherwise`.
[[nodiscard]] std::uint32_t piece_failure(std::uint32_t result, std::uint32_t otherwise);

// Reads the current file from `offset` into `out` in pieces of at most `piece` bytes (command 33,
// P1 and P2 the offset's two low bytes), each announced by `flags` and carrying `code`. `read`
// counts the bytes that arrived, also when a piece fails (KVR_FILE_READ_FAIL, or as
// piece_failure gives it); a short piece is the end of the file.
std::uint32_t read_in_pieces(const Session& token, std::uint32_t offset, MutableBytes out, std::uint32_t piece,
                             std::uint32_t flags, Bytes code, std::uint32_t& read);

// The names of the current directory's named entries (68 bytes each: u16 file id in the token's
// order, type byte, name length, 64 name bytes) whose file id lies in [first, last] and, when a
// type is given, whose type byte is that type: a list for the caller (freed with slot 4) of each
// name with its NUL, then a NUL; a null list when there is none.
std::uint32_t list_names(const Session& token, std::uint32_t p1, std::uint32_t p2, std::uint16_t first,
                         std::uint16_t last, std::optional<std::uint8_t> type, char** list);

// Runs body(session, application) as in_application does, giving the body the shared object so
// that what it makes can point to it.
template <typename Body>
std::uint32_t with_application(std::uint32_t handle, Body&& body) {
  const auto application = lookup<ApplicationObject>(handle);
  if (!application) return KVR_INVALID_HANDLE;
  return in_application(handle, [&](const Session& token, ApplicationObject& object) -> std::uint32_t {
    if (&object != application.get()) return KVR_INVALID_HANDLE;  // the handle was closed and taken again
    return std::forward<Body>(body)(token, application);
  });
}

// Runs body(session, object) for a container or file handle, under the transport lock of its
// application's device. An unknown handle, or one of an object deleted since, gives `unknown`.
template <typename T, typename Body>
std::uint32_t with_member(std::uint32_t handle, Body&& body, std::uint32_t unknown = KVR_INVALID_HANDLE) {
  const auto registry = current_registry();
  if (!registry) return unknown;
  const auto object = registry->table<T>().lookup(handle);
  if (!object || !object->application || !object->application->device) return unknown;
  const ApplicationObject& application = *object->application;
  if (registry->table<DeviceObject>().handle_of(application.device.get()) == 0) return unknown;
  try {
    const Session session(*application.device);
    // Checked under the lock, which a delete holds.
    if (object->deleted || application.deleted) return unknown;
    return std::forward<Body>(body)(session, *object);
  } catch (const std::bad_alloc&) {
    return KVR_NOT_ENOUGH_MEMORY;
  }
}

// The handle of the object of this application and name, with one more reference; 0 when there
// is none. `matches(object)` is the kind's search callback.
template <typename T, typename Matches>
std::uint32_t reference_existing(Matches&& matches) {
  const auto registry = current_registry();
  if (!registry) return 0;
  auto& table = registry->table<T>();
  const auto [handle, object] = table.find(std::forward<Matches>(matches));
  return object && table.add_ref(object.get()) ? handle : 0;
}

// Registers a new object: 0 and its handle, or the table's code (KVR_INVALID_HANDLE without a
// registry).
template <typename T>
std::uint32_t register_object(std::shared_ptr<T> object, std::uint32_t& handle) {
  const auto registry = current_registry();
  if (!registry) return KVR_INVALID_HANDLE;
  return registry->table<T>().add(std::move(object), &handle);
}

// Marks the object of a token object that was deleted: every handle of it now reaches nothing.
template <typename T>
void forget_deleted(const std::shared_ptr<T>& object) {
  // Its references stay with their holders, each closed in its own time: dropping one here would
  // free a number that a holder still uses, for a later object to take.
  if (object) object->deleted = true;
}

// The registered object that `matches(object)` accepts, or null.
template <typename T, typename Matches>
std::shared_ptr<T> find_object(Matches&& matches) {
  const auto registry = current_registry();
  return registry ? registry->table<T>().find(std::forward<Matches>(matches)).second : nullptr;
}

}  // namespace skf::devlib

// Function-list slots.
std::uint32_t KV_CTN_Enum(std::uint32_t application, char** list);
std::uint32_t KV_CTN_EnumOther(std::uint32_t application, char** list);
std::uint32_t KV_CTN_Open(std::uint32_t application, const char* name, std::uint32_t* container);
std::uint32_t KV_CTN_Create(std::uint32_t application, const char* name, std::uint32_t* container);
std::uint32_t KV_CTN_Delete(std::uint32_t application, const char* name);
std::uint32_t KV_CTN_GetType(std::uint32_t container, std::uint32_t* bits);
std::uint32_t KV_CTN_Select(std::uint32_t container);
std::uint32_t KV_CERT_Import(std::uint32_t container, std::uint32_t which, const std::uint8_t* certificate,
                             std::uint32_t length);
std::uint32_t KV_CERT_Export(std::uint32_t container, std::uint32_t which, std::uint8_t** certificate,
                             std::uint32_t* length);
std::uint32_t KV_CERT_Delete(std::uint32_t container, std::uint32_t which);
std::uint32_t KV_CTN_ClearKeys(std::uint32_t container, std::uint32_t what, std::uint32_t mode);
