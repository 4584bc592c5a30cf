// The token's file system (slots 95-98, 101 and 103): selecting with control information,
// creating objects from their kind's template, deleting, listing and finding free file ids.
#include "devlib/token/file_system.hpp"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <limits>
#include <optional>
#include <vector>

#include "base/build_settings.hpp"
#include "devlib/token/secure_messaging.hpp"

namespace skf::devlib {

using codec::Command;

namespace {

constexpr std::uint32_t kRangeIds = 64;   // ids in each range of new file ids
constexpr std::size_t kListingEntry = 4;  // u16 file id (device order), type byte, one unread byte
constexpr std::size_t kIdListing = 256;   // 64 entries
constexpr std::size_t kSecondListing = 512;
constexpr std::uint32_t kSecondListingP2 = 16;
constexpr std::uint32_t kResetAll = 0x10000;
constexpr std::uint32_t kDeviceType203 = 0x203;

// Codec flags (CLA modifiers) of a protected create or delete.

// Rights values of an application directory's third and fourth bytes, by the caller's extra value.
constexpr std::uint8_t kNobody = 0xF0;
constexpr std::uint8_t kUser = 0x23;
constexpr std::uint8_t kAdministrator = 0x45;
constexpr std::uint8_t kAnyone = 0x0F;

enum class Shape : std::uint8_t { Directory, File };

// How a kind's creator turns the caller's values into its template.
enum class Rule : std::uint8_t {
  Fixed,        // the row's template, the caller's size
  Application,  // rights by device type and, with caller-chosen rights, by the extra value
  PrivateKey,   // rights by device type; byte 5 by the extra value
  SessionKeys,  // 640 bytes in 10 records of 64, whatever the caller's size
  Binary,       // rights from the caller's two values
  Wallet,       // rights from the caller's two values
};

struct KindRow {
  std::uint16_t file_id;  // the fixed id, or the first of the kind's range; 0: the caller gives it
  bool ranged;            // a new id from the range
  std::uint8_t type;
  std::string_view name;  // the default name ...
  bool numbered;          // ... followed by the file id in decimal
  Shape shape;
  std::array<std::uint8_t, 4> rights;
  std::uint8_t flag;
  Rule rule;
};

constexpr std::array<std::uint8_t, 4> kOpen{0x0F, 0x0F, 0x0F, 0x0F};
constexpr std::array<std::uint8_t, 4> kPrivate{0x23, 0x23, 0x0F, 0x0F};
constexpr std::string_view kIsf = "Tolmar ISF";

// clang-format off
constexpr std::array<KindRow, kObjectKinds> kKinds{{
    {0x3F00, false, 0x38, "Tolmar",          false, Shape::Directory, {0x11, 0x11, 0x0F, 0x0F}, 0, Rule::Fixed},        // 0
    {0x3F01, false, 0x18, kIsf,              false, Shape::File,      kOpen,                    0, Rule::Fixed},        // 1
    {0x2000, true,  0x38, "df",              true,  Shape::Directory, {0xF0, 0xF0, 0x0F, 0x0F}, 1, Rule::Fixed},        // 2
    {0x3F01, false, 0x18, kIsf,              false, Shape::File,      kOpen,                    0, Rule::Fixed},        // 3
    {0x3000, true,  0x38, "app",             true,  Shape::Directory, kPrivate,                 0, Rule::Application},  // 4
    {0x3F01, false, 0x18, kIsf,              false, Shape::File,      kOpen,                    0, Rule::Fixed},        // 5
    {0x2F01, false, 0x1A, kIsf,              false, Shape::File,      kOpen,                    0, Rule::Fixed},        // 6
    {0x2F02, false, 0x1B, kIsf,              false, Shape::File,      kPrivate,                 0, Rule::PrivateKey},   // 7
    {0x2F05, false, 0x1C, kIsf,              false, Shape::File,      kOpen,                    0, Rule::Fixed},        // 8
    {0x2F06, false, 0x1D, kIsf,              false, Shape::File,      kPrivate,                 0, Rule::PrivateKey},   // 9
    {0x2F09, false, 0x01, kIsf,              false, Shape::File,      kOpen,                    0, Rule::Fixed},        // 10
    {0x2F0A, false, 0x01, kIsf,              false, Shape::File,      kOpen,                    0, Rule::Fixed},        // 11
    {0x2800, true,  0x19, "sym",             true,  Shape::File,      kOpen,                    0, Rule::SessionKeys},  // 12
    {0x1000, true,  0x01, "bin",             true,  Shape::File,      kOpen,                    0, Rule::Binary},       // 13
    {0,      false, 0x27, "Tolmar FP",       false, Shape::File,      {0x0F, 0x23, 0x0F, 0x0F}, 0, Rule::Fixed},        // 14
    {0,      false, 0x57, "Tolmar HDWallet", false, Shape::File,      kOpen,                    0, Rule::Wallet},       // 15
}};
// clang-format on

constexpr std::uint8_t low8(std::uint32_t value) { return static_cast<std::uint8_t>(value & 0xFFu); }

// The byte order of the token's u16 and u32 fields (the library runs little-endian).
std::uint32_t size32(std::size_t size) {
  return static_cast<std::uint32_t>(std::min<std::size_t>(size, std::numeric_limits<std::uint32_t>::max()));
}

// u16 file ids given in host order, put into the token's order; an odd last byte goes as it is.
std::vector<std::uint8_t> ids_for_token(Bytes ids, Endian order) {
  std::vector<std::uint8_t> out(ids.begin(), ids.end());
  for (std::size_t at = 0; at + 2 <= out.size(); at += 2) {
    store<u16>(MutableBytes(out).subspan(at, 2), load<u16>(ids.subspan(at, 2), Endian::Little), order);
  }
  return out;
}

bool names_a_directory(std::uint16_t id) {
  return id == kMasterFileId || (id >= 0x3000 && id <= 0x3040) || (id >= 0x2000 && id <= 0x2040);
}

// The control information a select asks for: 82 bytes for what is known to be a directory.
std::uint32_t fcp_length(std::uint32_t mode, Bytes ids) {
  const auto id_at = [&](std::size_t index) { return load<u16>(ids.subspan(index * 2, 2), Endian::Little); };
  const std::size_t count = ids.size() / 2;
  switch (mode) {
    case kSelectChild:
    case kSelectParent:
    case kSelectDirectoryName: return kDirectoryFcpSize;
    case kSelectFileId: return count > 0 && names_a_directory(id_at(0)) ? kDirectoryFcpSize : kFileFcpSize;
    case kSelectPathFromMaster:
    case kSelectPathFromCurrent:
      return count > 0 && names_a_directory(id_at(count - 1)) ? kDirectoryFcpSize : kFileFcpSize;
    default: return kFileFcpSize;
  }
}

// Selects; with `want` the control information the token returned, held to its own size.
std::uint32_t select(const Session& token, std::uint32_t mode, Bytes id, bool want, Bytes& fcp) {
  const bool by_name = mode == kSelectDirectoryName || mode == kSelectName;
  const std::vector<std::uint8_t> ids =
      by_name ? std::vector<std::uint8_t>{} : ids_for_token(id, token.device().word_order());
  const std::array pieces{by_name ? id : Bytes(ids)};
  const std::uint32_t expected = want ? fcp_length(mode, id) : 0;
  const Answer answer =
      token.send({.id = Command::Select, .p1 = mode, .p2 = want ? 1u : 0u, .le = expected, .data = pieces}, expected);
  if (!want || !answer.ok()) return answer.result();
  if (const std::uint32_t short_answer = answer.need(5)) return short_answer;
  const std::size_t size = answer.data()[4] == kDirectoryType ? kDirectoryFcpSize : kFileFcpSize;
  if (const std::uint32_t short_answer = answer.need(size)) return short_answer;
  fcp = answer.data().first(size);
  return KVR_SUCCESS;
}

// The authentication code of a protected create or delete, and the flags that announce it.
std::uint32_t prove(const Session& token, const Authorisation& authorisation, SecretArray<kAuthCodeSize>& code,
                    std::uint32_t& flags) {
  if (const std::uint32_t failed =
          KV_SM_AuthCode(token, authorisation.kept_value, authorisation.kept_length, code.span())) {
    return failed;
  }
  flags = authorisation.code_flags();
  return KVR_SUCCESS;
}

std::uint8_t application_rights(std::int32_t extra) {
  switch (extra) {
    case 0: return kNobody;
    case 2: return kUser;
    case 4: return kAdministrator;
    default: return kAnyone;
  }
}

FileTemplate template_for(const KindRow& row, const ObjectRequest& request, const DeviceObject& device) {
  FileTemplate out{.type = row.type, .rights = row.rights, .flag = row.flag, .size = request.size};
  const bool type203 = device.library && device.library->device_type == kDeviceType203;
  const bool caller_rights = device.has_feature(devinfo::kFeatureCallerRights);
  switch (row.rule) {
    case Rule::Fixed: break;
    case Rule::Application:
      if (type203) out.rights[0] = out.rights[1] = kAnyone;
      if (caller_rights) out.rights[2] = out.rights[3] = application_rights(request.extra);
      break;
    case Rule::PrivateKey: {
      if (type203) out.rights[0] = out.rights[1] = kAnyone;
      constexpr std::uint32_t kBoth = 0x10000 | 0x40000;
      if ((static_cast<std::uint32_t>(request.extra) & kBoth) == kBoth) out.flag = 0x10;
      break;
    }
    case Rule::SessionKeys:
      out.size = 640;
      out.records = 10;
      out.record_size = 64;
      break;
    case Rule::Binary:
      out.rights = {caller_rights ? low8(request.rights2) : kAnyone, low8(request.rights1), low8(request.rights1),
                    kAnyone};
      break;
    case Rule::Wallet: out.rights = {low8(request.rights2), low8(request.rights1), kAnyone, kAnyone}; break;
  }
  return out;
}

// Builds the creation data of a directory (8 bytes) or a file (32 bytes) with its name, and creates.
std::uint32_t create(const Session& token, std::uint16_t file_id, const FileTemplate& file_template,
                     std::string_view name, const Authorisation& authorisation, Shape shape) {
  if (name.size() > kMaxNameLength) return KVR_INVALID_LENGTH;
  if (file_id == 0) return KVR_INTERNAL_ERROR;
  std::array<std::uint8_t, 32 + kMaxNameLength> data{};
  Writer out(data, token.device().word_order());
  out.put(file_template.type)
      .put(Bytes(file_template.rights))
      .put(file_template.flag)
      .put(static_cast<u16>(name.size()));
  if (shape == Shape::File) {
    out.put(file_template.size).put(file_template.records).put(file_template.record_size).fill(0, 16);
  }
  out.put(as_bytes(name));
  return KV_FS_CreateFile(token, file_id, out.written(), authorisation);
}

struct Entry {
  std::uint16_t id;
  std::uint8_t type;
};

bool listed(const std::vector<Entry>& entries, std::uint16_t id) {
  return std::binary_search(entries.begin(), entries.end(), Entry{id, 0},
                            [](const Entry& a, const Entry& b) { return a.id < b.id; });
}

// A directory listing read into `buffer`, its ids in host order, sorted; false when the token's
// listing cannot be read.
bool read_listing(const Session& token, std::uint32_t p1, std::uint32_t p2, MutableBytes buffer,
                  std::vector<Entry>& entries) {
  std::uint32_t length = 0;
  if (KV_FS_ListEntries(token, p1, p2, buffer, length) != KVR_SUCCESS) return false;
  const Endian order = token.device().word_order();
  entries.clear();
  for (std::size_t at = 0; at + kListingEntry <= length; at += kListingEntry) {
    entries.push_back({load<u16>(buffer.subspan(at, 2), order), buffer[at + 2]});
  }
  std::ranges::stable_sort(entries, {}, &Entry::id);
  return true;
}

// The first free id of `count` ids from `base`, among the entries of listing P1 `p1` (of type
// `type` only, when one is given).
std::uint16_t find_free(const Session& token, std::uint16_t base, std::uint32_t count, MutableBytes buffer,
                        std::uint32_t p1, std::optional<std::uint8_t> type) {
  if (buffer.empty()) return base;
  count = std::min<std::uint32_t>(count, 0x10000u - base);  // ids stay u16
  std::vector<Entry> first;
  if (!read_listing(token, p1, 0, buffer, first)) return base;
  if (first.size() >= count) return 0;
  const auto id = [&](std::uint32_t k) { return static_cast<std::uint16_t>(base + k); };

  if (!token.device().has_feature(devinfo::kFeatureSecondListing)) {
    std::uint32_t k = 0;
    for (const Entry& entry : first) {
      if (type && entry.type != *type) continue;
      if (entry.id != base + k) return id(k);
      ++k;
    }
    return id(k);
  }
  // Ids of the second listing are taken too, though the first does not show them.
  std::array<std::uint8_t, kSecondListing> more{};
  std::vector<Entry> second;
  if (!read_listing(token, p1, kSecondListingP2, more, second)) return base;
  for (std::uint32_t k = 0; k < count; ++k) {
    if (!listed(first, id(k)) && !listed(second, id(k))) return id(k);
  }
  return 0;  // every id of the range is taken
}

}  // namespace

std::string_view file_name(const KV_FILEINFO& info) { return {info.name, strnlen(info.name, sizeof info.name)}; }

std::uint32_t parse_fcp(Bytes fcp, KV_FILEINFO& info) {
  if (fcp.size() < 5) return KVR_INTERNAL_ERROR;
  const bool directory = fcp[4] == kDirectoryType;
  if (fcp.size() < (directory ? kDirectoryFcpSize : kFileFcpSize)) return KVR_INTERNAL_ERROR;
  info.type = fcp[4];
  info.file_id = load<u16>(fcp.subspan(7, 2), Endian::Little);
  if (directory) {
    std::copy_n(fcp.begin() + 11, 4, info.rights);
    info.size = 0;
    std::copy_n(fcp.begin() + 18, sizeof info.name, info.name);
  } else {
    info.rights[2] = fcp[11];
    info.rights[3] = fcp[12];
    info.size = load<u16>(fcp.subspan(17, 2), Endian::Little);
    std::copy_n(fcp.begin() + 32, sizeof info.name, info.name);
  }
  return KVR_SUCCESS;
}

std::uint32_t KV_DEV_GetChallenge(const Session& token, std::uint32_t p1, MutableBytes out) {
  const std::uint32_t length = size32(out.size());
  return token.send({.id = Command::Challenge, .p1 = p1, .le = length}, length).copy_to(out);
}

std::uint32_t KV_FS_EraseAll(const Session& token) {
  return token.send({.id = Command::EraseAll, .p1 = settings::kEraseGuardP1, .p2 = settings::kEraseGuardP2}).result();
}

std::uint32_t KV_FS_SelectFcp(const Session& token, std::uint32_t mode, Bytes id, Fcp* fcp) {
  Bytes answer;
  if (const std::uint32_t failed = select(token, mode, id, fcp != nullptr, answer)) return failed;
  if (fcp) {
    fcp->fill(0);
    std::ranges::copy(answer, fcp->begin());
  }
  return KVR_SUCCESS;
}

std::uint32_t KV_FS_SelectCopy(const Session& token, std::uint32_t mode, Bytes id, Fcp* fcp) {
  return KV_FS_SelectFcp(token, mode, id, fcp);
}

std::uint32_t KV_FS_Select(const Session& token, std::uint32_t mode, Bytes id, KV_FILEINFO* info) {
  Bytes answer;
  if (const std::uint32_t failed = select(token, mode, id, info != nullptr, answer)) return failed;
  return info ? parse_fcp(answer, *info) : KVR_SUCCESS;
}

std::uint32_t KV_FS_CreateFile(const Session& token, std::uint16_t file_id, Bytes file_template,
                               const Authorisation& authorisation) {
  SecretArray<kAuthCodeSize> code;
  std::uint32_t flags = 0;
  if (authorisation.present()) {
    if (const std::uint32_t failed = prove(token, authorisation, code, flags)) return failed;
  } else if (token.device().has_feature(devinfo::kFeatureContainerAuth) && file_id >= 0x2000 && file_id <= 0x203F) {
    flags = codec::build_flag::kContainer;
  }
  const std::array pieces{file_template, authorisation.present() ? Bytes(code.span()) : Bytes{}};
  return token
      .send({.id = Command::CreateFile,
             .flags = flags,
             .p1 = std::uint32_t{file_id} >> 8,
             .p2 = std::uint32_t{file_id} & 0xFFu,
             .data = pieces})
      .result();
}

std::uint32_t KV_FS_CreateMF(const Session& token, const FileTemplate& file_template, std::string_view name) {
  return create(token, kMasterFileId, file_template, name, {}, Shape::Directory);
}

std::uint32_t KV_FS_CreateDF(const Session& token, std::uint16_t file_id, const FileTemplate& file_template,
                             std::string_view name, const Authorisation& authorisation) {
  return create(token, file_id, file_template, name, authorisation, Shape::Directory);
}

std::uint32_t KV_FS_CreateEF(const Session& token, std::uint16_t file_id, const FileTemplate& file_template,
                             std::string_view name, const Authorisation& authorisation) {
  return create(token, file_id, file_template, name, authorisation, Shape::File);
}

std::uint32_t KV_FS_CreateObject(const Session& token, const ObjectRequest& request) {
  if (request.kind >= kObjectKinds) return KVR_INTERNAL_ERROR;
  const KindRow& row = kKinds[request.kind];
  std::array<char, kMaxNameLength> default_name{};
  std::string_view name = row.name;
  if (request.name) {
    name = *request.name;
  } else if (row.numbered) {
    std::ranges::copy(row.name, default_name.begin());
    char* const end = default_name.data() + default_name.size();
    const auto written = std::to_chars(default_name.data() + row.name.size(), end, request.file_id);
    name = {default_name.data(), static_cast<std::size_t>(written.ptr - default_name.data())};
  }
  const FileTemplate file_template = template_for(row, request, token.device());
  // The master file is made on a blank token, which has no PIN to prove.
  if (static_cast<ObjectKind>(request.kind) == ObjectKind::MasterFile)
    return KV_FS_CreateMF(token, file_template, name);
  return create(token, request.file_id, file_template, name, request.authorisation, row.shape);
}

std::uint16_t KV_FS_GetFid(const Session& token, std::uint32_t kind) {
  if (kind >= kObjectKinds) return 0;
  const KindRow& row = kKinds[kind];
  if (!row.ranged) return row.file_id;
  std::array<std::uint8_t, kIdListing> buffer{};
  return row.shape == Shape::Directory ? KV_FS_FindFreeFid(token, row.file_id, kRangeIds, buffer)
                                       : KV_FS_FindFreeFidByKind(token, kind, row.file_id, kRangeIds, buffer);
}

std::uint32_t KV_FS_DeleteFile(const Session& token, std::uint32_t mode, Bytes data,
                               const Authorisation& authorisation) {
  SecretArray<kAuthCodeSize> code;
  std::uint32_t flags = 0;
  if (authorisation.present()) {
    if (const std::uint32_t failed = prove(token, authorisation, code, flags)) return failed;
  } else if ((mode & kDeleteContainerFlag) != 0 && token.device().has_feature(devinfo::kFeatureContainerAuth)) {
    flags = codec::build_flag::kContainer;
  }
  const std::uint32_t word = mode & ~kDeleteContainerFlag;
  const std::vector<std::uint8_t> ids =
      word == kDeleteByIds ? ids_for_token(data, token.device().word_order()) : std::vector<std::uint8_t>{};
  const std::array pieces{word == kDeleteByIds ? Bytes(ids) : data,
                          authorisation.present() ? Bytes(code.span()) : Bytes{}};
  return token.send({.id = Command::DeleteFile, .flags = flags, .p1 = word, .p2 = word, .data = pieces}).result();
}

std::uint32_t KV_FS_ListFids(const Session& token, MutableBytes buffer, std::uint32_t& count) {
  const std::uint32_t length = size32(buffer.size());
  const Answer answer = token.send({.id = Command::ListFids, .le = length}, length);
  if (!answer.ok()) return answer.result();
  const std::size_t copied = std::min(buffer.size(), answer.data().size());
  std::copy_n(answer.data().begin(), copied, buffer.begin());
  const Endian order = token.device().word_order();
  for (std::size_t at = 0; at + 2 <= copied; at += 2) {
    const MutableBytes id = buffer.subspan(at, 2);
    store<u16>(id, load<u16>(id, order), Endian::Little);
  }
  count = size32(copied / 2);
  return KVR_SUCCESS;
}

std::uint32_t KV_FS_ListEntries(const Session& token, std::uint32_t p1, std::uint32_t p2, MutableBytes buffer,
                                std::uint32_t& length) {
  if (buffer.empty()) return KVR_INVALID_PARAM;
  const std::uint32_t room = size32(buffer.size());
  const Answer answer = token.send({.id = Command::ListEntries, .p1 = p1, .p2 = p2, .le = room}, room);
  if (!answer.ok()) return answer.result();
  const std::size_t copied = std::min(buffer.size(), answer.data().size());
  std::copy_n(answer.data().begin(), copied, buffer.begin());
  length = size32(copied);
  return KVR_SUCCESS;
}

std::uint16_t KV_FS_FindFreeFid(const Session& token, std::uint16_t base, std::uint32_t count, MutableBytes buffer) {
  return find_free(token, base, count, buffer, 0, std::nullopt);
}

std::uint16_t KV_FS_FindFreeFidByKind(const Session& token, std::uint32_t kind, std::uint16_t base, std::uint32_t count,
                                      MutableBytes buffer) {
  if (kind >= kObjectKinds) return 0;
  return find_free(token, base, count, buffer, 1, kKinds[kind].type);
}

std::uint32_t KV_DEV_QueryByte(const Session& token, std::uint32_t& value) {
  return token.send({.id = Command::QueryByte, .le = 1}, 1).read_u8(value);
}

std::uint32_t KV_DEV_ResetSecurity(const Session& token) {
  return token.send({.id = Command::ResetSecurity, .p1 = kResetAll}).result();
}

}  // namespace skf::devlib

using skf::Bytes;
using skf::devlib::Session;

namespace {

// What the handle table reports for a handle it does not hold; the slots that pass the lookup's
// result on give it for an unknown device.
constexpr std::uint32_t kUnknownDevice = skf::KVR_INTERNAL_ERROR;

// The caller's key: the kept value (16 bytes) and the PIN length.
skf::devlib::Authorisation authorisation_of(const std::uint8_t* key, std::uint32_t key_length,
                                            std::uint32_t auth_mode) {
  if (!key || key_length == 0) return {};
  return {.kept_value = Bytes(key, skf::devlib::kKeptValueSize), .kept_length = key_length, .auth_mode = auth_mode};
}

}  // namespace

std::uint32_t KV_DEV_EraseFS(std::uint32_t device) {
  return skf::devlib::with_device(device, [](const Session& token) { return skf::devlib::KV_FS_EraseAll(token); });
}

std::uint32_t KV_FS_SelectByHandle(std::uint32_t device, std::uint32_t mode, const std::uint8_t* id,
                                   std::uint32_t length, KV_FILEINFO* info) {
  if (!id && length != 0) return skf::KVR_INVALID_PARAM;
  return skf::devlib::with_device(device, [&](const Session& token) {
    return skf::devlib::KV_FS_Select(token, mode, Bytes(id, id ? length : 0), info);
  });
}

std::uint32_t KV_FS_CreateObjectByHandle(std::uint32_t device, std::uint32_t kind, std::uint32_t size, const char* name,
                                         std::uint32_t /*ignored*/, std::uint32_t file_id, std::uint32_t rights1,
                                         std::uint32_t rights2, const std::uint8_t* key, std::uint32_t key_length,
                                         std::uint32_t auth_mode, std::int32_t extra) {
  skf::devlib::ObjectRequest request{.kind = kind,
                                     .size = size,
                                     .file_id = static_cast<std::uint16_t>(file_id),
                                     .rights1 = rights1,
                                     .rights2 = rights2,
                                     .authorisation = authorisation_of(key, key_length, auth_mode),
                                     .extra = extra};
  // One byte more than a name may have, so that a longer name is seen and refused.
  if (name) request.name = std::string_view(name, strnlen(name, skf::devlib::kMaxNameLength + 1));
  return skf::devlib::with_device(
      device, [&](const Session& token) { return skf::devlib::KV_FS_CreateObject(token, request); });
}

std::uint32_t KV_FS_DeleteFileByHandle(std::uint32_t device, std::uint32_t mode, const std::uint8_t* data,
                                       std::uint32_t length, const std::uint8_t* key, std::uint32_t key_length,
                                       std::uint32_t auth_mode) {
  if (!data && length != 0) return skf::KVR_INVALID_PARAM;
  return skf::devlib::with_device(
      device,
      [&](const Session& token) {
        return skf::devlib::KV_FS_DeleteFile(token, mode, Bytes(data, data ? length : 0),
                                             authorisation_of(key, key_length, auth_mode));
      },
      kUnknownDevice);
}

std::uint32_t KV_DEV_QueryByteByHandle(std::uint32_t device, std::uint32_t* value) {
  if (!value) return skf::KVR_INVALID_PARAM;
  return skf::devlib::with_device(
      device, [&](const Session& token) { return skf::devlib::KV_DEV_QueryByte(token, *value); }, kUnknownDevice);
}

std::uint32_t KV_FS_ListFidsByHandle(std::uint32_t device, std::uint16_t* ids, std::uint32_t* length) {
  if (!ids || !length) return skf::KVR_INVALID_PARAM;
  return skf::devlib::with_device(
      device,
      [&](const Session& token) {
        std::uint32_t count = 0;
        const std::uint32_t result =
            skf::devlib::KV_FS_ListFids(token, skf::MutableBytes(reinterpret_cast<std::uint8_t*>(ids), *length), count);
        if (result == skf::KVR_SUCCESS) *length = count;
        return result;
      },
      kUnknownDevice);
}
