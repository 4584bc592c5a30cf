// Container and certificate exports, and the object behind a container handle.
#include "skf/container.hpp"

#include <algorithm>
#include <array>
#include <cstring>

#include "base/kvr.hpp"
#include "devlib/core/container.hpp"
#include "skf/crypto_object.hpp"
#include "skf/der.hpp"

namespace skf::api {

namespace {

constexpr std::size_t kMaxName = 64;
constexpr std::size_t kSm2Coordinate = 32;
constexpr std::size_t kMaxCompared = 2048;

template <typename Object, typename Handle>
std::shared_ptr<Object> find(Handle handle) {
  return g_layer.lists ? g_layer.lists->table<Object>().lookup(handle_number(handle)) : nullptr;
}

HCONTAINER as_handle(std::uint32_t number) { return reinterpret_cast<HCONTAINER>(static_cast<std::uintptr_t>(number)); }

// The device library's certificate kind of a bSignFlag: 1 the signing, 0 the exchange
// certificate; 0 (refused there) for any other value.
std::uint32_t certificate_kind(std::uint32_t sign_flag) {
  switch (sign_flag) {
    case 1: return devlib::kCertSigning;
    case 0: return devlib::kCertExchange;
    default: return 0;
  }
}

// A buffer the device library allocated, released with slot 4.
struct LibraryBuffer {
  explicit LibraryBuffer(const KV_FUNCLIST* library) : fun(library) {}
  LibraryBuffer(const LibraryBuffer&) = delete;
  LibraryBuffer& operator=(const LibraryBuffer&) = delete;
  ~LibraryBuffer() {
    if (bytes) fun->KV_LIB_Free(bytes);
  }

  const KV_FUNCLIST* fun;
  std::uint8_t* bytes = nullptr;
};

// The key-object id of a container's pair: the family of its key kind (SM2 when it has none) and
// the signing (0x100) or exchange (0x400) pair.
std::uint32_t pair_id(bool rsa, bool signing) { return (rsa ? 0x10000u : 0x20000u) | (signing ? 0x100u : 0x400u); }

// Refuses a certificate that does not carry the container's public key of the pair that
// `sign_flag` names (non-zero: the signing pair). The container's key is read from the token into
// a key object and brought into the order in which the certificate reader gives a certificate's
// key: the RSA modulus, or SM2's X and Y values, least significant byte first.
std::uint32_t check_certificate(const Container& container, std::uint32_t sign_flag, Bytes certificate) {
  const bool rsa = (container.key_kind & key_kind::kRsa) != 0;
  const bool signing = sign_flag != 0;
  Key key;
  if (const std::uint32_t made = skf_key_new(key, pair_id(rsa, signing), container.container)) return made;
  key.flags = (key.flags & ~key_flag::kSigningPair) | (signing ? key_flag::kSigningPair : 0) | key_flag::kContainerKey;
  if (const std::uint32_t exported = skf_key_export_pub(key)) return exported;
  const Bytes public_key(key.key.span());
  std::array<std::uint8_t, kMaxCompared> expected{};
  std::size_t length = 0;
  if (rsa) {
    length = key.key_length;  // the modulus length; n comes first
    if (length == 0 || length > public_key.size()) return SAR_FAIL;
    std::ranges::reverse_copy(public_key.first(length), expected.begin());
  } else {
    // The X field, then the Y field: each value is the right half of its field.
    const Bytes x = public_key.subspan(kSm2Coordinate, kSm2Coordinate);
    const Bytes y = public_key.subspan(3 * kSm2Coordinate, kSm2Coordinate);
    std::ranges::reverse_copy(x, expected.begin());
    std::ranges::reverse_copy(y, expected.begin() + static_cast<std::ptrdiff_t>(kSm2Coordinate));
    length = 2 * kSm2Coordinate;
  }
  const i32 compared = skf_cert_pubkey_cmp(certificate.data(), static_cast<u32>(certificate.size()), expected.data(),
                                           static_cast<i32>(length));
  // An unreadable certificate, or one for another key.
  return compared == 0 ? SAR_OK : SAR_INDATAERR;
}

// Puts the object in the container list and hands its handle to the caller. When the list cannot
// take it, the device library's handle is closed again (the container stays on the token).
std::uint32_t add_to_list(const ExportCall& call, std::unique_ptr<Container> made, HCONTAINER* phContainer) {
  std::uint32_t result = SAR_FAIL;
  std::uint32_t handle = 0;
  std::shared_ptr<Container> container;
  try {
    container = std::move(made);
    if (g_layer.lists) result = skf_kvr_to_sar(g_layer.lists->table<Container>().add(container, &handle));
  } catch (const std::bad_alloc&) {
    result = SAR_MEMORYERR;
  }
  if (result != SAR_OK) {
    // When making the shared object failed, `made` still holds the object.
    static_cast<void>(skf_con_close(container ? *container : *made));  // NOLINT(bugprone-use-after-move)
    return result;
  }
  *phContainer = as_handle(handle);
  call.line("\r\n\t*phContainer = %d\r\n\t", static_cast<int>(handle));
  return SAR_OK;
}

// Creates (or opens) a container in the application of hApplication.
template <typename Make>
std::uint32_t make_container(const ExportCall& call, HAPPLICATION hApplication, HCONTAINER* phContainer, Make&& make) {
  return on_application(call, hApplication, [&](const Application& app) -> std::uint32_t {
    const auto owner = find<Application>(hApplication);
    if (owner.get() != &app) return SAR_INVALIDHANDLEERR;  // closed since
    std::unique_ptr<Container> container;
    if (const std::uint32_t made = skf_con_new(container, owner)) return made;
    if (const std::uint32_t failed = make(*container)) return failed;
    return add_to_list(call, std::move(container), phContainer);
  });
}

}  // namespace

std::uint32_t skf_con_new(std::unique_ptr<Container>& out, const std::shared_ptr<const Application>& app) {
  if (!app || !app->fun) return SAR_FAIL;
  try {
    auto container = std::make_unique<Container>();
    container->application = app->application;
    container->device = app->device;
    container->owner = app;
    container->fun = app->fun;
    out = std::move(container);
    return SAR_OK;
  } catch (const std::bad_alloc&) {
    return SAR_MEMORYERR;
  }
}

std::uint32_t skf_con_create(Container& container, const char* name) {
  if (!container.fun || !name) return SAR_INVALIDPARAMERR;
  const std::size_t length = strnlen(name, kMaxName + 1);
  if (length > kMaxName) return SAR_NAMELENERR;
  const std::uint32_t created = container.fun->KV_CTN_Create(container.application, name, &container.container);
  if (created == KVR_SUCCESS) {
    container.name.assign(name, length);
    return SAR_OK;
  }
  // A container of that name exists: the device library hands over a handle of it, which this
  // call did not ask for.
  if (container.container != 0) {
    container.fun->KV_LIB_CloseHandle(container.container);
    container.container = 0;
  }
  return created == KVR_ID_OVERFLOW ? SAR_REACH_MAX_CONTAINER_COUNT : skf_kvr_to_sar(created);
}

std::uint32_t skf_con_open(Container& container, const char* name) {
  if (!container.fun) return SAR_FAIL;
  if (const std::uint32_t opened = container.fun->KV_CTN_Open(container.application, name, &container.container)) {
    return skf_kvr_to_sar(opened);
  }
  std::uint32_t type = 0;
  const std::uint32_t read = skf_con_get_type(container, type);
  // The object is let go on failure: so is the device library's handle it got.
  if (read != SAR_OK) {
    container.fun->KV_LIB_CloseHandle(container.container);
    container.container = 0;
  }
  return read;
}

std::uint32_t skf_con_get_type(Container& container, std::uint32_t& type) {
  if (!container.fun || container.application == 0 || container.container == 0) return SAR_INVALIDPARAMERR;
  std::uint32_t bits = 0;
  if (const std::uint32_t read = container.fun->KV_CTN_GetType(container.container, &bits)) return skf_kvr_to_sar(read);
  switch (bits & 0x7u) {
    case 1: type = key_kind::kRsa; break;
    case 2: type = key_kind::kSm2; break;
    default: type = key_kind::kNone; break;
  }
  container.key_kind = type;
  return SAR_OK;
}

std::uint32_t skf_con_close(Container& container) {
  if (!container.fun || container.application == 0 || container.container == 0) return SAR_INVALIDPARAMERR;
  if (const std::uint32_t closed = container.fun->KV_LIB_CloseHandle(container.container)) {
    return skf_kvr_to_sar(closed);
  }
  container.container = 0;
  return SAR_OK;
}

std::uint32_t skf_con_delete(const Application& app, const char* name) {
  if (!app.fun || app.device == 0) return SAR_INVALIDPARAMERR;
  return skf_kvr_to_sar(app.fun->KV_CTN_Delete(app.application, name));
}

std::uint32_t skf_con_enum(const Application& app, char** list) {
  if (!app.fun || app.device == 0) return SAR_INVALIDPARAMERR;
  return skf_kvr_to_sar(app.fun->KV_CTN_Enum(app.application, list));
}

std::uint32_t skf_con_import_cert(const Container& container, std::uint32_t sign_flag, Bytes certificate) {
  if (!container.fun || container.application == 0 || container.container == 0) return SAR_INVALIDPARAMERR;
  return skf_kvr_to_sar(container.fun->KV_CERT_Import(container.container, certificate_kind(sign_flag),
                                                      certificate.data(), static_cast<u32>(certificate.size())));
}

std::uint32_t skf_con_export_cert(const Container& container, std::uint32_t sign_flag, std::uint8_t** certificate,
                                  std::uint32_t& length) {
  if (!container.fun || container.application == 0 || container.container == 0) return SAR_INVALIDPARAMERR;
  return skf_kvr_to_sar(
      container.fun->KV_CERT_Export(container.container, certificate_kind(sign_flag), certificate, &length));
}

bool skf_con_created_as(const Container& container, const Application& app, std::string_view name) {
  const auto owner = container.owner.lock();
  return owner && owner->application != 0 && owner->application == app.application && !container.name.empty() &&
         container.name == name;
}

}  // namespace skf::api

using namespace skf;
using namespace skf::api;

ULONG DEVAPI SKF_CreateContainer(HAPPLICATION hApplication, const CHAR* szContainerName, HCONTAINER* phContainer) {
  const ExportCall call{__func__, "\r\n\thApplication = %d\r\n\tszContainerName = %s\r\n\tphContainer = %p\r\n",
                        shown(hApplication), shown(szContainerName), static_cast<void*>(phContainer)};
  if (!szContainerName || !phContainer) return call.error(SAR_INVALIDPARAMERR);
  return make_container(call, hApplication, phContainer,
                        [&](Container& container) { return skf_con_create(container, szContainerName); });
}

ULONG DEVAPI SKF_OpenContainer(HAPPLICATION hApplication, const CHAR* szContainerName, HCONTAINER* phContainer) {
  const ExportCall call{__func__, "\r\n\thApplication = %d\r\n\tszContainerName = %s\r\n\tphContainer = %p\r\n",
                        shown(hApplication), shown(szContainerName), static_cast<void*>(phContainer)};
  if (!szContainerName || !phContainer) return call.error(SAR_INVALIDPARAMERR);
  return make_container(call, hApplication, phContainer,
                        [&](Container& container) { return skf_con_open(container, szContainerName); });
}

ULONG DEVAPI SKF_DeleteContainer(HAPPLICATION hApplication, const CHAR* szContainerName) {
  const ExportCall call{__func__, "\r\n\thApplication = %d\r\n\tszContainerName = %s\r\n", shown(hApplication),
                        shown(szContainerName)};
  if (!szContainerName) return call.error(SAR_INVALIDPARAMERR);
  return on_application(call, hApplication, [&](const Application& app) -> std::uint32_t {
    if (const std::uint32_t deleted = skf_con_delete(app, szContainerName)) return deleted;
    // The device library keeps its handles of a deleted container: the handle that created this
    // one here is closed. Only the exact name in the same application matches; a container whose
    // name begins with it is another container.
    HandleTable<Container>& containers = g_layer.lists->table<Container>();
    const auto created =
        containers.find([&](const Container& container) { return skf_con_created_as(container, app, szContainerName); })
            .second;
    if (created && containers.remove_object(created.get()) == 0) static_cast<void>(skf_con_close(*created));
    return SAR_OK;
  });
}

ULONG DEVAPI SKF_CloseContainer(HCONTAINER hContainer) {
  const ExportCall call{__func__, "\r\n\thContainer = %d\r\n", shown(hContainer)};
  const auto container = find<Container>(hContainer);
  if (!container) return call.error(SAR_INVALIDHANDLEERR);
  // A further reference on the handle keeps it listed.
  if (g_layer.lists->table<Container>().remove_object(container.get()) != 0) return SAR_FAIL;
  return call.finish(skf_con_close(*container));
}

ULONG DEVAPI SKF_EnumContainer(HAPPLICATION hApplication, LPSTR szContainerName, ULONG* pulSize) {
  const ExportCall call{__func__, "\r\n\thApplication = %d\r\n\tszContainerName = %p\r\n\t*pulSize = %d\r\n",
                        shown(hApplication), static_cast<void*>(szContainerName), shown_length(pulSize)};
  if (!pulSize) return call.error(SAR_INVALIDPARAMERR);
  return on_application(call, hApplication, [&](const Application& app) -> std::uint32_t {
    char* list = nullptr;
    if (const std::uint32_t listed = skf_con_enum(app, &list)) return listed;
    auto size = static_cast<std::uint32_t>(*pulSize);
    const std::uint32_t copied = skf_copy_name_list(szContainerName, &size, list);
    *pulSize = size;
    return copied;
  });
}

ULONG DEVAPI SKF_GetContainerType(HCONTAINER hContainer, ULONG* pulContainerType) {
  const ExportCall call{__func__, "\r\n\thContainer = %d\r\n\tpulContainerType = %p\r\n", shown(hContainer),
                        static_cast<void*>(pulContainerType)};
  if (!pulContainerType) return call.error(SAR_INVALIDPARAMERR);
  return on_container(call, hContainer, [&](Container& container) -> std::uint32_t {
    std::uint32_t type = 0;
    if (const std::uint32_t read = skf_con_get_type(container, type)) return read;
    *pulContainerType = type;
    return SAR_OK;
  });
}

ULONG DEVAPI SKF_ImportCertificate(HCONTAINER hContainer, BOOL bSignFlag, const BYTE* pbCert, ULONG ulCertLen) {
  const ExportCall call{__func__,
                        "\r\n\thContainer = %d\r\n\tbSignFlag = %d\r\n\tpbCert = %p\r\n\tulCertLen = %d\r\n",
                        shown(hContainer),
                        static_cast<int>(bSignFlag),
                        static_cast<const void*>(pbCert),
                        static_cast<int>(ulCertLen)};
  if (!pbCert) return call.error(SAR_INVALIDPARAMERR);
  if constexpr (sizeof(ULONG) > sizeof(std::uint32_t)) {
    if (ulCertLen > UINT32_MAX) return call.error(SAR_INDATALENERR);
  }
  const auto sign_flag = static_cast<std::uint32_t>(bSignFlag);
  const Bytes certificate(pbCert, static_cast<std::size_t>(ulCertLen));
  return on_container(call, hContainer, [&](const Container& container) -> std::uint32_t {
    if (const std::uint32_t refused = check_certificate(container, sign_flag, certificate)) return refused;
    return skf_con_import_cert(container, sign_flag, certificate);
  });
}

ULONG DEVAPI SKF_ExportCertificate(HCONTAINER hContainer, BOOL bSignFlag, BYTE* pbCert, ULONG* pulCertLen) {
  const ExportCall call{__func__,
                        "\r\n\thContainer = %d\r\n\tbSignFlag = %d\r\n\tpbCert = %p\r\n\t*pulCertLen = %d\r\n",
                        shown(hContainer),
                        static_cast<int>(bSignFlag),
                        static_cast<void*>(pbCert),
                        shown_length(pulCertLen)};
  if (!pulCertLen) return call.error(SAR_INVALIDPARAMERR);
  return on_container(call, hContainer, [&](const Container& container) -> Outcome {
    LibraryBuffer read{container.fun};
    std::uint32_t length = 0;
    if (const std::uint32_t failed =
            skf_con_export_cert(container, static_cast<std::uint32_t>(bSignFlag), &read.bytes, length)) {
      return failed;
    }
    if (pbCert) {
      if (length > *pulCertLen) return Outcome::unlogged(SAR_BUFFER_TOO_SMALL);  // ends without a result line
      if (length != 0) std::memcpy(pbCert, read.bytes, length);
    }
    *pulCertLen = length;
    return SAR_OK;
  });
}
