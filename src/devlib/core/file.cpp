// Data files of an application (slots 72-78 and 157).
#include "devlib/core/file.hpp"

#include <algorithm>
#include <array>
#include <cstring>

#include "base/bytes.hpp"
#include "base/secret.hpp"
#include "devlib/core/container.hpp"
#include "devlib/core/object_state.hpp"
#include "devlib/token/secure_messaging.hpp"

namespace skf::devlib {

using codec::Command;

namespace {

constexpr std::uint16_t kFirstFile = 0x1000;
constexpr std::uint16_t kLastFile = 0x1040;
constexpr std::uint8_t kDataFileType = 0x01;
constexpr std::uint32_t kListFiles = 1;
constexpr std::uint32_t kNamed = 1;
constexpr std::uint32_t kPieceUnit = 16;

// Access codes 0-7 and the rights bytes that stand for them.
constexpr std::array<std::uint8_t, 8> kRightsBytes{0xF0, 0x11, 0x23, 0x25, 0x45, 0x00, 0x00, 0x0F};

bool fingerprint(const ApplicationObject& application) { return (application.flags & kAppByFingerprint) != 0; }
bool administrator(const ApplicationObject& application) { return (application.flags & kAppAdminVerified) != 0; }

// How creating and deleting prove the kept PIN: 1 by fingerprint, 2 the administrator's, else 0.
std::uint32_t auth_mode_of(const ApplicationObject& application, const DeviceObject& device) {
  if (device.has_feature(devinfo::kFeatureCallerRights) && fingerprint(application)) return 1;
  return administrator(application) ? 2 : 0;
}

// The flags that announce the code of a protected read or write.
std::uint32_t code_flags_of(const ApplicationObject& application, const DeviceObject& device) {
  if (fingerprint(application)) return codec::build_flag::kCodeFingerprint;
  if (administrator(application) && device.has_feature(devinfo::kFeatureCallerRights))
    return codec::build_flag::kCodeAdmin;
  return codec::build_flag::kCode;
}

// A read or write of `length` bytes from `offset` stays within what 16-bit offsets address.
bool addressable(std::uint32_t offset, std::uint32_t length) {
  return offset <= kMaxFileSize && length <= kMaxFileSize + 1 - offset;
}

// The authentication code of the kept PIN and its flags, when `wanted`; flags 0 and no code else.
struct Proof {
  SecretArray<kAuthCodeSize> code;
  std::uint32_t flags = 0;
  bool present = false;

  [[nodiscard]] Bytes bytes() const { return present ? Bytes(code.span()) : Bytes{}; }
};

std::uint32_t prove(const Session& token, const ApplicationObject& application, bool wanted, Proof& proof) {
  if (!wanted || application.kept_pin_length == 0) return KVR_SUCCESS;
  if (const std::uint32_t failed =
          KV_SM_AuthCode(token, application.kept_pin.span(), application.kept_pin_length, proof.code.span())) {
    return failed;
  }
  proof.flags = code_flags_of(application, token.device());
  proof.present = true;
  return KVR_SUCCESS;
}

// The handle of the file just selected: the object that exists for this application and name
// gets a reference, or `make` makes one, which is registered.
template <typename Make>
std::uint32_t open_selected(const std::shared_ptr<ApplicationObject>& application, std::string_view name,
                            std::uint16_t file_id, Make&& make, std::uint32_t& handle) {
  const auto same = [&](const FileObject& object) { return KV_FILE_CompareName(object, *application, name); };
  // An object whose file went away by other means than this library is not the one selected.
  if (const auto stale = find_object<FileObject>(same); stale && stale->file_id != file_id) forget_deleted(stale);
  if (const std::uint32_t existing = reference_existing<FileObject>(same)) {
    handle = existing;
    return KVR_SUCCESS;
  }
  auto object = std::make_shared<FileObject>();
  object->file_id = file_id;
  object->application = application;
  object->name.assign(name);
  make(*object);
  return register_object(std::move(object), handle);
}

std::uint32_t select_file(const Session& token, const FileObject& file) {
  const std::uint32_t selected = KV_FS_Select(token, kSelectFileId, host_id(file.file_id), nullptr);
  return selected == KVR_OBJECT_NOT_FOUND ? KVR_FILE_NOT_FOUND : selected;
}

std::uint16_t fcp_u16(const Fcp& fcp, std::size_t offset) {
  return load<u16>(Bytes(fcp).subspan(offset, 2), Endian::Little);
}

}  // namespace

bool KV_FILE_CompareName(const FileObject& file, const ApplicationObject& application, std::string_view name) {
  return file.application.get() == &application && !file.deleted && !file.name.empty() && file.name == name;
}

std::uint32_t list_file_names(const Session& token, char** list) {
  return list_names(token, kListFiles, kNamed, kFirstFile, kLastFile, kDataFileType, list);
}

std::uint8_t rights_byte_of(std::uint32_t code) { return code < kRightsBytes.size() ? kRightsBytes[code] : 0x00; }

std::uint32_t access_code_of(std::uint8_t rights_byte) {
  switch (rights_byte) {
    case 0x11: return 1;
    case 0x23: return 2;
    case 0x45: return 4;
    case 0x0F: return 7;
    default: return 0;
  }
}

}  // namespace skf::devlib

using skf::as_bytes;
using skf::Bytes;
using skf::devlib::ApplicationObject;
using skf::devlib::FileObject;
using skf::devlib::Session;

std::uint32_t KV_FILE_Enum(std::uint32_t application, char** list) {
  using namespace skf::devlib;
  if (!list) return skf::KVR_INVALID_PARAM;
  *list = nullptr;
  return with_application(application, [&](const Session& token, const auto&) { return list_file_names(token, list); });
}

std::uint32_t KV_FILE_Create(std::uint32_t application, const KV_FILE_RECORD* record, std::uint32_t* file) {
  using namespace skf::devlib;
  if (!record) return skf::KVR_INVALID_PARAM;
  const std::string_view name(record->name, strnlen(record->name, sizeof record->name));
  if (name.size() > kMaxFileName) return skf::KVR_NAME_LENGTH_ERROR;
  if (record->size > kMaxFileSize) return skf::KVR_INVALID_PARAM;
  const auto made = [&](FileObject& object) {
    object.size = record->size;
    object.reserved = record->reserved3;
    object.rights = record->rights;
  };
  return with_application(application, [&](const Session& token, const std::shared_ptr<ApplicationObject>& owner) {
    // The directory by path from the master file; its failure is returned as the token gave it.
    if (const std::uint32_t selected =
            KV_FS_SelectCopy(token, kSelectPathFromMaster, host_id(owner->file_id), nullptr)) {
      return selected;
    }
    Fcp fcp{};
    const std::uint32_t found = KV_FS_SelectFcp(token, kSelectName, as_bytes(name), &fcp);
    if (found == skf::KVR_SUCCESS) {
      // A handle nobody receives would hold its reference until the library is unloaded.
      if (!file) return skf::KVR_FILE_EXISTS;
      const std::uint32_t opened = open_selected(owner, name, fcp_u16(fcp, 7), made, *file);
      return opened != skf::KVR_SUCCESS ? opened : skf::KVR_FILE_EXISTS;
    }
    if (found != skf::KVR_OBJECT_NOT_FOUND) return found;
    const std::uint16_t id = KV_FS_GetFid(token, static_cast<std::uint32_t>(ObjectKind::BinaryData));
    if (id == 0) return skf::KVR_ID_OVERFLOW;
    const DeviceObject& device = token.device();
    if (const std::uint32_t created =
            KV_FS_CreateObject(token, {.kind = static_cast<std::uint32_t>(ObjectKind::BinaryData),
                                       .size = record->size,
                                       .name = name,
                                       .file_id = id,
                                       .rights1 = rights_byte_of((record->rights >> 4) & 0xFu),
                                       .rights2 = rights_byte_of(record->rights & 0xFu),
                                       .authorisation = kept_authorisation(*owner, auth_mode_of(*owner, device))})) {
      return created;
    }
    return file ? open_selected(owner, name, id, made, *file) : skf::KVR_SUCCESS;
  });
}

std::uint32_t KV_FILE_Open(std::uint32_t application, const char* name, std::uint32_t* file) {
  using namespace skf::devlib;
  if (!name || !file) return skf::KVR_INVALID_PARAM;
  const std::string_view wanted(name);
  if (wanted.size() > kMaxFileName) return skf::KVR_NAME_LENGTH_ERROR;
  return with_application(application, [&](const Session& token, const std::shared_ptr<ApplicationObject>& owner) {
    Fcp fcp{};
    const std::uint32_t selected = KV_FS_SelectFcp(token, kSelectName, as_bytes(wanted), &fcp);
    if (selected == skf::KVR_OBJECT_NOT_FOUND) return skf::KVR_FILE_NOT_FOUND;
    if (selected != skf::KVR_SUCCESS) return selected;
    return open_selected(
        owner, wanted, fcp_u16(fcp, 7), [&](FileObject& object) { object.size = fcp_u16(fcp, 17); }, *file);
  });
}

std::uint32_t KV_FILE_Delete(std::uint32_t application, const char* name) {
  using namespace skf::devlib;
  if (!name) return skf::KVR_INVALID_PARAM;
  const std::string_view wanted(name);
  return with_application(application, [&](const Session& token, const std::shared_ptr<ApplicationObject>& owner) {
    KV_FILEINFO info{};
    const std::uint32_t selected = KV_FS_Select(token, kSelectName, as_bytes(wanted), &info);
    if (selected == skf::KVR_OBJECT_NOT_FOUND) return skf::KVR_FILE_NOT_FOUND;
    if (selected != skf::KVR_SUCCESS) return selected;
    // A file that the user's PIN protects asks for the container-authorisation flag too.
    constexpr std::uint8_t kUserRights = 0x23;
    const std::uint32_t mode =
        info.rights[3] == kUserRights ? kDeleteFileByName | kDeleteContainerFlag : kDeleteFileByName;
    const std::uint32_t deleted = KV_FS_DeleteFile(token, mode, as_bytes(wanted),
                                                   kept_authorisation(*owner, auth_mode_of(*owner, token.device())));
    if (deleted == skf::KVR_OBJECT_NOT_FOUND) return skf::KVR_FILE_NOT_FOUND;
    if (deleted != skf::KVR_SUCCESS) return deleted;
    forget_deleted(
        find_object<FileObject>([&](const FileObject& object) { return KV_FILE_CompareName(object, *owner, wanted); }));
    return skf::KVR_SUCCESS;
  });
}

std::uint32_t KV_FILE_Write(std::uint32_t file, std::uint32_t offset, const std::uint8_t* data, std::uint32_t* length) {
  using namespace skf::devlib;
  if (!data || !length) return skf::KVR_INVALID_PARAM;
  const std::uint32_t total = *length;
  if (!addressable(offset, total)) return skf::KVR_INVALID_PARAM;
  return with_member<FileObject>(file, [&](const Session& token, const FileObject& object) {
    if (total == 0) return skf::KVR_SUCCESS;
    if (const std::uint32_t selected = select_file(token, object)) return selected;
    Proof proof;
    if (const std::uint32_t failed = prove(token, *object.application, true, proof)) return failed;
    std::uint32_t piece = command_room(token.device()) / kPieceUnit * kPieceUnit;
    piece = proof.present ? (piece > kAuthCodeSize ? piece - static_cast<std::uint32_t>(kAuthCodeSize) : 0) : piece;
    if (piece == 0) return skf::KVR_INTERNAL_ERROR;  // the device takes no data
    for (std::uint32_t done = 0; done < total;) {
      const std::uint32_t size = std::min(piece, total - done);
      const std::uint32_t at = offset + done;
      const std::array pieces{Bytes(data + done, size), proof.bytes()};
      const std::uint32_t written =
          token.send({.id = Command::WriteFile, .flags = proof.flags, .p1 = at >> 8, .p2 = at & 0xFFu, .data = pieces})
              .result();
      if (written != skf::KVR_SUCCESS) return piece_failure(written, skf::KVR_FILE_WRITE_FAIL);
      done += size;
    }
    return skf::KVR_SUCCESS;
  });
}

std::uint32_t KV_FILE_Read(std::uint32_t file, std::uint32_t offset, std::uint8_t* buffer, std::uint32_t* length) {
  using namespace skf::devlib;
  if (!buffer || !length || *length == 0) return skf::KVR_INVALID_PARAM;
  const std::uint32_t total = *length;
  if (!addressable(offset, total)) return skf::KVR_INVALID_PARAM;
  return with_member<FileObject>(file, [&](const Session& token, const FileObject& object) {
    if (const std::uint32_t selected = select_file(token, object)) return selected;
    const DeviceObject& device = token.device();
    Proof proof;
    if (const std::uint32_t failed =
            prove(token, *object.application, device.has_feature(devinfo::kFeatureCallerRights), proof)) {
      return failed;
    }
    const std::uint32_t piece =
        device.reader_attached() ? kReaderPiece : command_room(device) / kPieceUnit * kPieceUnit;
    return read_in_pieces(token, offset, skf::MutableBytes(buffer, total), piece, proof.flags, proof.bytes(), *length);
  });
}

std::uint32_t KV_FILE_GetInfo(std::uint32_t file, KV_FILE_RECORD* record) {
  using namespace skf::devlib;
  if (file == 0 || !record) return skf::KVR_INVALID_PARAM;
  return with_member<FileObject>(file, [&](const Session& token, const FileObject& object) {
    Fcp fcp{};
    if (const std::uint32_t selected = KV_FS_SelectFcp(token, kSelectFileId, host_id(object.file_id), &fcp))
      return selected;
    constexpr std::size_t kFcpName = 32;
    const Bytes stored = Bytes(fcp).subspan(kFcpName, kMaxFileName);
    const auto name_length = static_cast<std::size_t>(std::ranges::find(stored, 0) - stored.begin());
    std::memcpy(record->name, stored.data(), name_length);
    record->name[name_length] = '\0';
    record->size = fcp_u16(fcp, 17);
    record->rights = access_code_of(fcp[11]) | (access_code_of(fcp[12]) << 4);
    return skf::KVR_SUCCESS;
  });
}

std::uint32_t KV_CTN_DeleteKeys(std::uint32_t file, std::uint8_t what, std::uint32_t mode) {
  using namespace skf::devlib;
  return with_member<FileObject>(file, [&](const Session& token, const FileObject& object) {
    if (!token.device().has_feature(devinfo::kFeatureSecondListing)) return skf::KVR_NOT_SUPPORT;
    const auto id = host_id(object.file_id);
    if ((what & 0x1) != 0) {
      if (const std::uint32_t sent = KV_PIN_Cmd83A(token, kStateById, id, (mode & 0x1) != 0 ? 2 : 0)) return sent;
    }
    if ((what & 0x2) != 0) return KV_PIN_Cmd83B(token, kStateById, id, (mode & 0x2) != 0 ? 1 : 0);
    return skf::KVR_SUCCESS;
  });
}
