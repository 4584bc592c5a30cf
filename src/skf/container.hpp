// The object behind a container handle, the container operations that the key exports share, and
// the shape of an export on a container.
#pragma once

#include <cstdint>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <utility>

#include "base/bytes.hpp"
#include "skf/application.hpp"

namespace skf::api {

// What the container holds, as its key kind.
namespace key_kind {
inline constexpr std::uint32_t kNone = 0;
inline constexpr std::uint32_t kRsa = 1;
inline constexpr std::uint32_t kSm2 = 2;
}  // namespace key_kind

// One container handle. Every create and every open makes its own object; only an object that
// created its container carries the name, which a later delete of that name in the same
// application finds. The object keeps handle numbers only: once its application or device is
// closed, its token operations fail in the device library as invalid handles.
struct Container {
  std::string name;               // the created container's name; empty for an opened one
  std::uint32_t container = 0;    // the device library's handle, 0 until created or opened
  std::uint32_t application = 0;  // the device library's handle of the container's application
  std::uint32_t device = 0;       // and of its device
  std::uint32_t key_kind = key_kind::kNone;
  std::weak_ptr<const Application> owner;  // the application object it was made through
  const KV_FUNCLIST* fun = nullptr;
};
using skf_con_obj = Container;

// A new object in the application; SAR_MEMORYERR when there is no memory for it.
std::uint32_t skf_con_new(std::unique_ptr<Container>& out, const std::shared_ptr<const Application>& app);
// Creates the container on the token (at most 64 characters, else SAR_NAMELENERR). A handle that
// comes with a failure (a container of that name exists) is closed again.
std::uint32_t skf_con_create(Container& container, const char* name);
// Opens the container and reads its key kind from the token.
std::uint32_t skf_con_open(Container& container, const char* name);
// The token's container type (0 none, 1 RSA, 2 SM2), which also becomes the object's key kind.
std::uint32_t skf_con_get_type(Container& container, std::uint32_t& type);
// Closes the device library's handle (slot 3); the caller lets go of the object on success.
std::uint32_t skf_con_close(Container& container);
// Deletes the named container of the application on the token; the application is selected.
std::uint32_t skf_con_delete(const Application& app, const char* name);
// The application's container names (released with slot 4); the application is selected.
std::uint32_t skf_con_enum(const Application& app, char** list);
// The signing (bSignFlag 1) or exchange (0) certificate; any other flag is refused when written.
std::uint32_t skf_con_import_cert(const Container& container, std::uint32_t sign_flag, Bytes certificate);
// Reads a certificate into a buffer of the device library, released with slot 4.
std::uint32_t skf_con_export_cert(const Container& container, std::uint32_t sign_flag, std::uint8_t** certificate,
                                  std::uint32_t& length);
// True when the object created the container `name` in the application of `app`: the exact name,
// and an application of the same device-library handle that is still open.
[[nodiscard]] bool skf_con_created_as(const Container& container, const Application& app, std::string_view name);

// on_selected (application.hpp) for a container handle, selecting the container (slot 39).
template <typename Handle, typename Body>
std::uint32_t on_container(const ExportCall& call, Handle handle, Body&& body) {
  return on_selected<Container>(
      call, handle, [](const Container& container) { return container.fun->KV_CTN_Select(container.container); },
      std::forward<Body>(body));
}

// on_container after check(container) has passed: a refusal of the check ("error code: %s") ends
// the call before the lock, so that nothing reaches the token.
template <typename Handle, typename Check, typename Body>
std::uint32_t on_container(const ExportCall& call, Handle handle, Check&& check, Body&& body) {
  const auto container = g_layer.lists ? g_layer.lists->table<Container>().lookup(handle_number(handle)) : nullptr;
  if (!container) return call.error(SAR_INVALIDHANDLEERR);
  if (const std::uint32_t refused = check(std::as_const(*container))) return call.error(refused);
  return on_container(call, handle, std::forward<Body>(body));
}

}  // namespace skf::api
