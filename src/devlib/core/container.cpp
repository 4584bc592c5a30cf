// Containers and their certificates (slots 34-41, 152, 158 and 163).
#include "devlib/core/container.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/bytes.hpp"
#include "base/caller_memory.hpp"
#include "devlib/core/object_state.hpp"
#include "devlib/keys/key_files.hpp"

namespace skf::devlib {

namespace {

constexpr std::size_t kNamedEntry = 68;  // u16 file id, type byte, name length, 64 name bytes
constexpr std::size_t kNamedEntries = 64;
constexpr std::size_t kFileEntry = 4;  // u16 file id, type byte, one byte not read
constexpr std::uint32_t kFileListing = 256;
constexpr std::uint32_t kListDirectories = 0;
constexpr std::uint32_t kListFiles = 1;
constexpr std::uint32_t kNamed = 1;
constexpr std::uint32_t kNamedOther = 17;
constexpr std::uint16_t kFirstContainer = 0x2000;
constexpr std::uint16_t kLastContainer = 0x2040;
constexpr std::uint32_t kFrameHeader = 16;

// What each elementary file of a container says about it: the low bits the key algorithm (1 RSA,
// 2 SM2), 0x100-0x800 which file of the two key pairs, 0x10 and 0x20 the two certificates.
struct ScanRow {
  std::uint16_t file_id;
  std::uint32_t bits;
};
constexpr std::array<ScanRow, 10> kScan{{{0x2F01, 0x201},
                                         {0x2F02, 0x801},
                                         {0x2F03, 0x101},
                                         {0x2F04, 0x401},
                                         {0x2F05, 0x202},
                                         {0x2F06, 0x802},
                                         {0x2F07, 0x102},
                                         {0x2F08, 0x402},
                                         {0x2F09, 0x10},
                                         {0x2F0A, 0x20}}};
constexpr std::uint32_t kAlgorithmBits = 0x7;

struct CertificateFile {
  ObjectKind kind;
  std::uint16_t file_id;
  std::string_view name;
};
constexpr CertificateFile kSigningCertificate{ObjectKind::SigningCertificate, 0x2F09, "cert for sign"};
constexpr CertificateFile kExchangeCertificate{ObjectKind::ExchangeCertificate, 0x2F0A, "cert for exchange"};

std::optional<CertificateFile> certificate_of(std::uint32_t which) {
  if ((which & kCertSigning) != 0) return kSigningCertificate;
  if ((which & kCertExchange) != 0) return kExchangeCertificate;
  return std::nullopt;
}

using CallerBlock = std::unique_ptr<std::uint8_t[], decltype(&free_for_caller)>;

// The handle of the container just selected (its directory id `file_id`): the object that
// exists for this application and name gets a reference, or a new one is made and registered.
std::uint32_t open_selected(const Session& token, const std::shared_ptr<ApplicationObject>& application,
                            std::string_view name, std::uint16_t file_id, std::uint32_t& handle) {
  const auto same = [&](const ContainerObject& object) { return KV_CTN_CompareName(object, *application, name); };
  // An object whose directory went away by other means than this library is not the one selected.
  if (const auto stale = find_object<ContainerObject>(same); stale && stale->file_id != file_id) {
    forget_deleted(stale);
  }
  if (const std::uint32_t existing = reference_existing<ContainerObject>(same)) {
    handle = existing;
    return KVR_SUCCESS;
  }
  auto object = std::make_shared<ContainerObject>();
  object->file_id = file_id;
  object->application = application;
  if (const std::uint32_t scanned = KV_CTN_ScanKeyTypes(token, *object, nullptr)) return scanned;
  object->name.assign(name.substr(0, kMaxContainerName));
  return register_object(std::move(object), handle);
}

std::uint32_t list_containers(std::uint32_t application, std::uint32_t p2, char** list) {
  if (application == 0) return KVR_INVALID_HANDLE;
  if (!list) return KVR_INVALID_PARAM;
  *list = nullptr;
  return with_application(application,
                          [&](const Session& token, const auto&) { return list_container_names(token, p2, list); });
}

}  // namespace

std::uint32_t list_container_names(const Session& token, std::uint32_t p2, char** list) {
  return list_names(token, kListDirectories, p2, kFirstContainer, kLastContainer, std::nullopt, list);
}

// ---- Shared by the objects that belong to an application ----

Authorisation kept_authorisation(const ApplicationObject& application, std::uint32_t auth_mode) {
  if (application.kept_pin_length == 0) return {};
  return {.kept_value = Bytes(application.kept_pin.span()),
          .kept_length = application.kept_pin_length,
          .auth_mode = auth_mode};
}

std::uint32_t listing_room(const DeviceObject& device) {
  const std::uint32_t answer = std::min(device.info_u32(devinfo::kMaxCommandData), codec::kMaxTransfer) + 1024;
  return std::min<std::uint32_t>(kNamedEntry * kNamedEntries, answer - kFrameHeader);
}

std::uint32_t command_room(const DeviceObject& device) {
  if (!device.codec) return 0;
  const std::uint32_t data = std::min(device.info_u32(devinfo::kMaxCommandData), codec::kMaxTransfer);
  const std::uint32_t header = device.codec->header_length();
  return data > header ? data - header : 0;
}

std::uint32_t piece_failure(std::uint32_t result, std::uint32_t otherwise) {
  return result == KVR_AUTHORITY_LIMIT ? KVR_USER_NEED_LOGIN : otherwise;
}

std::uint32_t read_in_pieces(const Session& token, std::uint32_t offset, MutableBytes out, std::uint32_t piece,
                             std::uint32_t flags, Bytes code, std::uint32_t& read) {
  read = 0;
  if (piece == 0) return KVR_INTERNAL_ERROR;  // the device takes no data
  const std::array pieces{code};
  const auto total = static_cast<std::uint32_t>(out.size());
  while (read < total) {
    const std::uint32_t size = std::min(piece, total - read);
    const std::uint32_t at = offset + read;
    const Answer answer = token.send({.id = codec::Command::ReadFile,
                                      .flags = flags,
                                      .p1 = (at >> 8) & 0xFFu,
                                      .p2 = at & 0xFFu,
                                      .le = size,
                                      .data = pieces},
                                     size);
    if (!answer.ok()) return piece_failure(answer.result(), KVR_FILE_READ_FAIL);
    const auto got = static_cast<std::uint32_t>(std::min<std::size_t>(answer.data().size(), size));
    std::copy_n(answer.data().begin(), got, out.begin() + read);
    read += got;
    if (got < size) break;  // the file ends here
  }
  return KVR_SUCCESS;
}

std::uint32_t list_names(const Session& token, std::uint32_t p1, std::uint32_t p2, std::uint16_t first,
                         std::uint16_t last, std::optional<std::uint8_t> type, char** list) {
  *list = nullptr;
  std::vector<std::uint8_t> buffer(listing_room(token.device()));
  std::uint32_t length = 0;
  if (const std::uint32_t listed = KV_FS_ListEntries(token, p1, p2, buffer, length)) return listed;
  const Endian order = token.device().word_order();
  std::string names;
  for (std::size_t at = 0; at + kNamedEntry <= length; at += kNamedEntry) {
    const Bytes entry = Bytes(buffer).subspan(at, kNamedEntry);
    const std::uint16_t id = load<u16>(entry.first(2), order);
    if (id < first || id > last || (type && entry[2] != *type)) continue;
    const Bytes stated = entry.subspan(4, std::min<std::size_t>(entry[3], kMaxNameLength));
    const Bytes name = stated.first(static_cast<std::size_t>(std::ranges::find(stated, 0) - stated.begin()));
    if (name.empty()) continue;  // it would end the list
    names.append(name.begin(), name.end());
    names.push_back('\0');
  }
  if (names.empty()) return KVR_SUCCESS;
  char* const out = allocate_for_caller<char>(names.size() + 1);
  std::memcpy(out, names.data(), names.size() + 1);  // with the string's NUL, which closes the list
  *list = out;
  return KVR_SUCCESS;
}

// ---- Containers ----

bool KV_CTN_CompareName(const ContainerObject& container, const ApplicationObject& application, std::string_view name) {
  return container.application.get() == &application && !container.deleted && !container.name.empty() &&
         container.name == name;
}

std::uint32_t KV_CTN_ScanKeyTypes(const Session& token, ContainerObject& container, std::uint32_t* bits) {
  std::array<std::uint8_t, kFileListing> buffer{};
  std::uint32_t length = 0;
  if (const std::uint32_t listed = KV_FS_ListEntries(token, kListFiles, 0, buffer, length)) return listed;
  const Endian order = token.device().word_order();
  std::uint32_t found = 0;
  for (std::size_t at = 0; at + kFileEntry <= length; at += kFileEntry) {
    const std::uint16_t id = load<u16>(Bytes(buffer).subspan(at, 2), order);
    const auto row = std::ranges::find(kScan, id, &ScanRow::file_id);
    if (row != kScan.end()) found |= row->bits;
  }
  switch (found & kAlgorithmBits) {
    case 1: container.key_word |= key::kRsa; break;
    case 2: container.key_word |= key::kSm2; break;
    case 4: container.key_word |= key::kThird; break;
    default: break;
  }
  if (bits) *bits = found;
  return KVR_SUCCESS;
}

std::uint32_t KV_CTN_CreateIn(const Session& token, const std::shared_ptr<ApplicationObject>& application,
                              std::string_view name, std::uint32_t* handle) {
  KV_FILEINFO info{};
  const std::uint32_t selected = KV_FS_Select(token, kSelectDirectoryName, as_bytes(name), &info);
  if (selected == KVR_SUCCESS) {
    // A handle nobody receives would hold its reference until the library is unloaded.
    if (!handle) return KVR_CTN_EXISTS;
    const std::uint32_t opened = open_selected(token, application, name, info.file_id, *handle);
    return opened != KVR_SUCCESS ? opened : KVR_CTN_EXISTS;
  }
  if (selected != KVR_OBJECT_NOT_FOUND) return selected;
  const std::uint16_t id = KV_FS_GetFid(token, static_cast<std::uint32_t>(ObjectKind::ContainerDirectory));
  if (id == 0) return KVR_ID_OVERFLOW;
  const std::uint32_t by_fingerprint = (application->flags & kAppByFingerprint) != 0 ? 1 : 0;
  if (const std::uint32_t made =
          KV_FS_CreateObject(token, {.kind = static_cast<std::uint32_t>(ObjectKind::ContainerDirectory),
                                     .name = name,
                                     .file_id = id,
                                     .authorisation = kept_authorisation(*application, by_fingerprint)})) {
    return made;
  }
  // The new directory is the current one now, which the scan lists.
  return handle ? open_selected(token, application, name, id, *handle) : KVR_SUCCESS;
}

}  // namespace skf::devlib

using skf::as_bytes;
using skf::Bytes;
using skf::devlib::ApplicationObject;
using skf::devlib::ContainerObject;
using skf::devlib::Session;

std::uint32_t KV_CTN_Enum(std::uint32_t application, char** list) {
  return skf::devlib::list_containers(application, skf::devlib::kNamed, list);
}

std::uint32_t KV_CTN_EnumOther(std::uint32_t application, char** list) {
  return skf::devlib::list_containers(application, skf::devlib::kNamedOther, list);
}

std::uint32_t KV_CTN_Open(std::uint32_t application, const char* name, std::uint32_t* container) {
  using namespace skf::devlib;
  if (application == 0) return skf::KVR_INVALID_HANDLE;
  if (!container) return skf::KVR_INVALID_PARAM;
  *container = 0;
  if (!name) return skf::KVR_INVALID_PARAM;
  return with_application(application, [&](const Session& token, const std::shared_ptr<ApplicationObject>& owner) {
    KV_FILEINFO info{};
    const std::uint32_t selected = KV_FS_Select(token, kSelectDirectoryName, as_bytes(name), &info);
    if (selected == skf::KVR_OBJECT_NOT_FOUND) return skf::KVR_CTN_NOT_FOUND;
    if (selected != skf::KVR_SUCCESS) return selected;
    std::uint32_t handle = 0;
    const std::uint32_t opened = open_selected(token, owner, name, info.file_id, handle);
    if (opened == skf::KVR_SUCCESS) *container = handle;
    return opened;
  });
}

std::uint32_t KV_CTN_Create(std::uint32_t application, const char* name, std::uint32_t* container) {
  using namespace skf::devlib;
  if (application == 0) return skf::KVR_INVALID_HANDLE;
  if (!name) return skf::KVR_INVALID_PARAM;
  if (std::strlen(name) > kMaxContainerName) return skf::KVR_NAME_LENGTH_ERROR;
  return with_application(application, [&](const Session& token, const std::shared_ptr<ApplicationObject>& owner) {
    return KV_CTN_CreateIn(token, owner, name, container);
  });
}

std::uint32_t KV_CTN_Delete(std::uint32_t application, const char* name) {
  using namespace skf::devlib;
  if (application == 0) return skf::KVR_INVALID_HANDLE;
  if (!name) return skf::KVR_INVALID_PARAM;
  return with_application(application, [&](const Session& token, const std::shared_ptr<ApplicationObject>& owner) {
    const std::uint32_t by_fingerprint = (owner->flags & kAppByFingerprint) != 0 ? 1 : 0;
    const std::uint32_t deleted = KV_FS_DeleteFile(token, kDeleteDirectoryByName | kDeleteContainerFlag, as_bytes(name),
                                                   kept_authorisation(*owner, by_fingerprint));
    if (deleted == skf::KVR_OBJECT_NOT_FOUND) return skf::KVR_CTN_NOT_FOUND;
    if (deleted != skf::KVR_SUCCESS) return deleted;
    forget_deleted(find_object<ContainerObject>(
        [&](const ContainerObject& object) { return KV_CTN_CompareName(object, *owner, name); }));
    return skf::KVR_SUCCESS;
  });
}

std::uint32_t KV_CTN_GetType(std::uint32_t container, std::uint32_t* bits) {
  using namespace skf::devlib;
  if (!bits) return skf::KVR_INVALID_PARAM;
  return with_member<ContainerObject>(container, [&](const Session& token, ContainerObject& object) {
    return KV_CTN_ScanKeyTypes(token, object, bits);
  });
}

std::uint32_t KV_CTN_Select(std::uint32_t container) {
  using namespace skf::devlib;
  return with_member<ContainerObject>(container, [&](const Session& token, const ContainerObject& object) {
    if (const std::uint32_t selected = select_application(token, *object.application)) return selected;
    const std::uint32_t selected = KV_FS_Select(token, kSelectPathFromCurrent, host_id(object.file_id), nullptr);
    return selected == skf::KVR_OBJECT_NOT_FOUND ? skf::KVR_CTN_NOT_FOUND : selected;
  });
}

std::uint32_t KV_CERT_Import(std::uint32_t container, std::uint32_t which, const std::uint8_t* certificate,
                             std::uint32_t length) {
  using namespace skf::devlib;
  if (container == 0 || !certificate) return skf::KVR_INVALID_PARAM;
  const auto file = certificate_of(which);
  if (!file) return skf::KVR_INVALID_PARAM;
  return with_member<ContainerObject>(container, [&](const Session& token, const ContainerObject&) {
    // Written with one command: one that cannot carry it is refused before the stored
    // certificate's file is replaced.
    if (length > command_room(token.device())) return skf::KVR_INVALID_LENGTH;
    // A file of the same size keeps its place; one of another size is made anew.
    if (const std::uint32_t ensured = KV_KEY_EnsureFile(token, file->kind, file->file_id, file->name, length, 0)) {
      return ensured;
    }
    const std::array pieces{Bytes(certificate, length)};
    return token.send({.id = skf::codec::Command::WriteFile, .data = pieces}).result();
  });
}

std::uint32_t KV_CERT_Export(std::uint32_t container, std::uint32_t which, std::uint8_t** certificate,
                             std::uint32_t* length) {
  using namespace skf::devlib;
  if (container == 0 || !certificate || !length) return skf::KVR_INVALID_PARAM;
  *certificate = nullptr;
  *length = 0;
  const auto file = certificate_of(which);
  if (!file) return skf::KVR_INVALID_PARAM;
  return with_member<ContainerObject>(container, [&](const Session& token, const ContainerObject&) {
    Fcp fcp{};
    const std::uint32_t selected = KV_FS_SelectFcp(token, kSelectFileId, host_id(file->file_id), &fcp);
    if (selected == skf::KVR_OBJECT_NOT_FOUND) return skf::KVR_CERT_NOT_FOUND;
    if (selected != skf::KVR_SUCCESS) return selected;
    const std::uint32_t size = skf::load<skf::u16>(Bytes(fcp).subspan(17, 2), skf::Endian::Little);
    CallerBlock out(skf::allocate_for_caller<std::uint8_t>(size), &skf::free_for_caller);
    std::uint32_t read = 0;
    if (token.device().reader_attached()) {
      if (const std::uint32_t failed =
              read_in_pieces(token, 0, skf::MutableBytes(out.get(), size), kReaderPiece, 0, {}, read)) {
        return failed;
      }
    } else {
      const Answer answer = token.send({.id = skf::codec::Command::ReadFile, .le = size}, size);
      if (!answer.ok()) return answer.result();
      read = static_cast<std::uint32_t>(std::min<std::size_t>(answer.data().size(), size));
      std::memcpy(out.get(), answer.data().data(), read);
    }
    *certificate = out.release();
    *length = read;
    return skf::KVR_SUCCESS;
  });
}

std::uint32_t KV_CERT_Delete(std::uint32_t container, std::uint32_t which) {
  using namespace skf::devlib;
  if (container == 0) return skf::KVR_INVALID_HANDLE;
  const auto file = certificate_of(which);
  if (!file) return skf::KVR_INVALID_PARAM;
  return with_member<ContainerObject>(container, [&](const Session& token, const ContainerObject&) {
    const auto id = host_id(file->file_id);
    std::uint32_t result = KV_FS_Select(token, kSelectFileId, id, nullptr);
    if (result == skf::KVR_SUCCESS) result = KV_FS_DeleteFile(token, kDeleteByIds, id, {});
    return result == skf::KVR_OBJECT_NOT_FOUND ? skf::KVR_CERT_NOT_FOUND : result;
  });
}

std::uint32_t KV_CTN_ClearKeys(std::uint32_t container, std::uint32_t what, std::uint32_t mode) {
  using namespace skf::devlib;
  return with_member<ContainerObject>(container, [&](const Session& token, const ContainerObject&) {
    if (!token.device().has_feature(devinfo::kFeatureSecondListing)) return skf::KVR_NOT_SUPPORT;
    if ((what & 0x1) != 0) {
      if (const std::uint32_t sent = KV_PIN_Cmd83A(token, kStateCurrent, {}, (mode & 0x1) != 0 ? 2 : 0)) return sent;
    }
    if ((what & 0x2) != 0) {
      if (const std::uint32_t sent = KV_PIN_Cmd83B(token, kStateCurrent, {}, (mode & 0x2) != 0 ? 1 : 0)) return sent;
      if ((what & 0x4) != 0) {
        std::array<std::uint8_t, kFileListing> buffer{};
        std::uint32_t length = 0;
        if (const std::uint32_t listed = KV_FS_ListEntries(token, kListFiles, 0, buffer, length)) return listed;
        // Each file in turn; their answers are not examined.
        for (std::size_t at = 0; at + kFileEntry <= length; at += kFileEntry) {
          (void)KV_PIN_Cmd83(token, 2, kStateById, Bytes(buffer).subspan(at, 2), 1);
        }
      }
    }
    return skf::KVR_SUCCESS;
  });
}
