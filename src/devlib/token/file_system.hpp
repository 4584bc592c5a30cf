// The token's file system: a master file (0x3F00), directories for applications and containers,
// and elementary files for keys, certificates, session keys, data, fingerprints and the HD wallet.
// Every operation here talks to the token through a Session, which holds the device's transport
// lock: a caller that selects a file and then acts on it holds one Session across both.
//
//   const Session token(device);
//   KV_FILEINFO info{};
//   if (const u32 failed = KV_FS_Select(token, kSelectName, name, &info)) return failed;
//   return KV_FS_DeleteFile(token, kDeleteFileByName, name, {.kept_value = kept, .kept_length = pin_length});
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "base/bytes.hpp"
#include "devlib/core/session.hpp"

// File information: what the library reads from the control information (FCP) that a select
// returns. `name` holds the token's 64 name bytes as they are, without a terminator when all 64
// are used; file_name() gives the name as text.
struct KV_FILEINFO {
  std::uint16_t file_id;
  char name[64];
  std::uint32_t size;  // 0 for a directory
  std::uint8_t type;
  // A directory fills all four; a file fills the third and fourth with its two rights bytes and
  // leaves the first two as they were.
  std::uint8_t rights[4];
};
static_assert(sizeof(KV_FILEINFO) == 80);
static_assert(offsetof(KV_FILEINFO, size) == 68 && offsetof(KV_FILEINFO, type) == 72);

namespace skf::devlib {

// Object kinds (KV_OBJKIND): the unit in which token objects are created.
enum class ObjectKind : std::uint32_t {
  MasterFile = 0,
  MasterKeyFile = 1,
  ContainerDirectory = 2,
  ContainerKeyFile = 3,
  ApplicationDirectory = 4,
  ApplicationKeyFile = 5,
  RsaPublicKey = 6,
  RsaPrivateKey = 7,
  Sm2PublicKey = 8,
  Sm2PrivateKey = 9,
  SigningCertificate = 10,
  ExchangeCertificate = 11,
  SessionKeys = 12,
  BinaryData = 13,
  Fingerprint = 14,
  HdWallet = 15,
};
using KV_OBJKIND = ObjectKind;
inline constexpr std::uint32_t kObjectKinds = 16;

inline constexpr std::uint16_t kMasterFileId = 0x3F00;

// A file id as select and delete take it, and any other u16 piece of command data that goes as
// the host holds it: low byte first. The encoder reverses pieces for the devices that need it.
[[nodiscard]] inline std::array<std::uint8_t, 2> host_id(std::uint16_t id) {
  std::array<std::uint8_t, 2> out{};
  store<u16>(out, id, Endian::Little);
  return out;
}
inline constexpr std::uint8_t kDirectoryType = 0x38;
inline constexpr std::size_t kMaxNameLength = 64;
inline constexpr std::size_t kDirectoryFcpSize = 82;
inline constexpr std::size_t kFileFcpSize = 96;

// The raw control information of a select: 82 bytes of a directory (byte 4 is 0x38) or 96 of a
// file; the bytes past a directory's 82 are zero.
using Fcp = std::array<std::uint8_t, kFileFcpSize>;

// SELECT modes (P1), as in ISO 7816-4. All but the two name modes take a sequence of u16 file
// ids, given in host order.
inline constexpr std::uint32_t kSelectFileId = 0;
inline constexpr std::uint32_t kSelectChild = 1;
inline constexpr std::uint32_t kSelectParent = 3;
inline constexpr std::uint32_t kSelectDirectoryName = 4;
inline constexpr std::uint32_t kSelectName = 5;
inline constexpr std::uint32_t kSelectPathFromMaster = 8;
inline constexpr std::uint32_t kSelectPathFromCurrent = 9;

// Delete modes: bit 0 by name, bit 8 a file (else a directory); bit 0x1000 is the library's own
// (it never reaches the token) and asks for the container-authorisation flag.
inline constexpr std::uint32_t kDeleteByIds = 0;
inline constexpr std::uint32_t kDeleteDirectoryByName = 0x1;
inline constexpr std::uint32_t kDeleteFileByName = 0x101;
inline constexpr std::uint32_t kDeleteContainerFlag = 0x1000;

// How a protected command proves the application's PIN: the kept value (the 16-byte PIN buffer
// encrypted under the device's in-memory key) and the PIN length. Without a value or a length the
// command goes without an authentication code; the code is computed under the caller's Session.
struct Authorisation {
  Bytes kept_value{};
  std::uint32_t kept_length = 0;
  std::uint32_t auth_mode = 0;  // 1: verified by fingerprint, 2: the administrator PIN, else the PIN

  [[nodiscard]] bool present() const { return !kept_value.empty() && kept_length != 0; }
  // The build flags that announce its code.
  [[nodiscard]] std::uint32_t code_flags() const {
    switch (auth_mode) {
      case 1: return codec::build_flag::kCodeFingerprint;
      case 2: return codec::build_flag::kCodeAdmin;
      default: return codec::build_flag::kCode;
    }
  }
};

// The creation template of a file or directory, before its name.
struct FileTemplate {
  std::uint8_t type = 0;
  std::array<std::uint8_t, 4> rights{};
  std::uint8_t flag = 0;  // byte 5: 1 for container directories, 0x10 for some private-key files
  std::uint32_t size = 0;
  std::uint16_t records = 3;      // file templates only: 10 for the session-key file
  std::uint16_t record_size = 0;  // file templates only: 64 for the session-key file
};

// What KV_FS_CreateObject makes: a kind and the caller's values; the kind's creator decides how
// they are used.
struct ObjectRequest {
  std::uint32_t kind = 0;
  std::uint32_t size = 0;
  std::optional<std::string_view> name{};  // none: the kind's default name
  std::uint16_t file_id = 0;
  std::uint32_t rights1 = 0;
  std::uint32_t rights2 = 0;
  Authorisation authorisation{};
  // Application directories: the third and fourth rights bytes on a device with caller-chosen
  // rights; private-key files: bits 0x10000 and 0x40000 together set template byte 5.
  std::int32_t extra = 0;
};

// The name bytes of file information as text.
[[nodiscard]] std::string_view file_name(const KV_FILEINFO& info);

// Parses control information into file information: KVR_INTERNAL_ERROR when it is shorter than
// what is read from it.
[[nodiscard]] std::uint32_t parse_fcp(Bytes fcp, KV_FILEINFO& info);

// Device random bytes: command 1 with the P1 word, exactly out.size() of them.
std::uint32_t KV_DEV_GetChallenge(const Session& token, std::uint32_t p1, MutableBytes out);
// Erases the whole file system.
std::uint32_t KV_FS_EraseAll(const Session& token);
// Selects by mode; the raw control information (or file information) is read when asked for.
std::uint32_t KV_FS_SelectFcp(const Session& token, std::uint32_t mode, Bytes id, Fcp* fcp);
std::uint32_t KV_FS_SelectCopy(const Session& token, std::uint32_t mode, Bytes id, Fcp* fcp);
std::uint32_t KV_FS_Select(const Session& token, std::uint32_t mode, Bytes id, KV_FILEINFO* info);

// Creates a file under the current directory from a finished template.
std::uint32_t KV_FS_CreateFile(const Session& token, std::uint16_t file_id, Bytes file_template,
                               const Authorisation& authorisation);
// Build the template and create: the master file, another directory, an elementary file. A name
// longer than 64 bytes gives KVR_INVALID_LENGTH and a file id 0 KVR_INTERNAL_ERROR, before
// anything is sent.
std::uint32_t KV_FS_CreateMF(const Session& token, const FileTemplate& file_template, std::string_view name);
std::uint32_t KV_FS_CreateDF(const Session& token, std::uint16_t file_id, const FileTemplate& file_template,
                             std::string_view name, const Authorisation& authorisation);
std::uint32_t KV_FS_CreateEF(const Session& token, std::uint16_t file_id, const FileTemplate& file_template,
                             std::string_view name, const Authorisation& authorisation);
// Creates an object of a kind with the kind's creator; a kind outside 0-15 gives KVR_INTERNAL_ERROR.
std::uint32_t KV_FS_CreateObject(const Session& token, const ObjectRequest& request);

// The fixed file id of a kind, a free id of its range (kinds 2, 4, 12, 13), or 0.
std::uint16_t KV_FS_GetFid(const Session& token, std::uint32_t kind);
// Deletes by file ids (modes 0 and 0x1000, ids in host order) or by name.
std::uint32_t KV_FS_DeleteFile(const Session& token, std::uint32_t mode, Bytes data,
                               const Authorisation& authorisation);

// The token's file-id list (command 16) into `buffer`, each u16 put into host order; `count` is
// the number of ids copied.
std::uint32_t KV_FS_ListFids(const Session& token, MutableBytes buffer, std::uint32_t& count);
// The current directory's entries (command 17): `length` is the number of bytes copied.
std::uint32_t KV_FS_ListEntries(const Session& token, std::uint32_t p1, std::uint32_t p2, MutableBytes buffer,
                                std::uint32_t& length);
// The first free id of the range of `count` ids from `base`, searched in a listing read into
// `buffer`: the base when the listing cannot be read, 0 when the range is full.
std::uint16_t KV_FS_FindFreeFid(const Session& token, std::uint16_t base, std::uint32_t count, MutableBytes buffer);
std::uint16_t KV_FS_FindFreeFidByKind(const Session& token, std::uint32_t kind, std::uint16_t base, std::uint32_t count,
                                      MutableBytes buffer);

// The token's one-byte state (1 once the device is authenticated), zero-extended.
std::uint32_t KV_DEV_QueryByte(const Session& token, std::uint32_t& value);
// Resets the token's security state.
std::uint32_t KV_DEV_ResetSecurity(const Session& token);

}  // namespace skf::devlib

// Function-list slots by device handle. An unknown handle gives KVR_INVALID_HANDLE to the first
// three and KVR_INTERNAL_ERROR (the handle table's own code) to the others.
std::uint32_t KV_DEV_EraseFS(std::uint32_t device);
std::uint32_t KV_FS_SelectByHandle(std::uint32_t device, std::uint32_t mode, const std::uint8_t* id,
                                   std::uint32_t length, KV_FILEINFO* info);
std::uint32_t KV_FS_CreateObjectByHandle(std::uint32_t device, std::uint32_t kind, std::uint32_t size, const char* name,
                                         std::uint32_t ignored, std::uint32_t file_id, std::uint32_t rights1,
                                         std::uint32_t rights2, const std::uint8_t* key, std::uint32_t key_length,
                                         std::uint32_t auth_mode, std::int32_t extra);
std::uint32_t KV_FS_DeleteFileByHandle(std::uint32_t device, std::uint32_t mode, const std::uint8_t* data,
                                       std::uint32_t length, const std::uint8_t* key, std::uint32_t key_length,
                                       std::uint32_t auth_mode);
std::uint32_t KV_DEV_QueryByteByHandle(std::uint32_t device, std::uint32_t* value);
std::uint32_t KV_FS_ListFidsByHandle(std::uint32_t device, std::uint16_t* ids, std::uint32_t* length);
