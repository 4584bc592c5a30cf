// Data files of an application, with a read right and a write right each. Reads and writes are
// cut into pieces that fit one token command and carry the authentication code of the
// application's kept PIN.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "devlib/core/application.hpp"

// The record that creating reads and describing fills. Rights: bits 0-3 the read code, bits 4-7
// the write code (access codes 0-7).
struct KV_FILE_RECORD {
  std::uint32_t rights;
  std::uint64_t reserved1;
  std::uint32_t reserved2;
  std::uint32_t size;
  std::uint32_t reserved3;
  char name[33];
};
static_assert(offsetof(KV_FILE_RECORD, reserved1) == 8 && offsetof(KV_FILE_RECORD, size) == 20 &&
              offsetof(KV_FILE_RECORD, name) == 28 && sizeof(KV_FILE_RECORD) == 64);

namespace skf::devlib {

inline constexpr std::uint32_t kTagFile = 0x4842494E;  // 'HBIN'
inline constexpr std::size_t kMaxFileName = 32;
// Offsets travel as 16 bits: a file is addressed up to this size.
inline constexpr std::uint32_t kMaxFileSize = 0xFFFF;

struct FileObject {
  std::uint32_t tag = kTagFile;
  std::uint32_t rights = 0;  // from the create record; 0 for an opened file
  std::uint32_t size = 0;
  std::uint32_t reserved = 0;  // the create record's fourth field
  std::string name;            // at most 32 characters
  std::uint16_t file_id = 0;   // 0x1000-0x103F
  std::shared_ptr<ApplicationObject> application;
  // Set when the file is deleted through this library: a handle that still names the object
  // fails as invalid, so it never reaches a later file that takes the same file id.
  std::atomic<bool> deleted{false};
};

// The search callback of opening: the file belongs to `application` and has this non-empty
// name. A deleted file never matches.
[[nodiscard]] bool KV_FILE_CompareName(const FileObject& file, const ApplicationObject& application,
                                       std::string_view name);

// The rights byte that creating writes for an access code, and the code a rights byte reads
// back as.
[[nodiscard]] std::uint8_t rights_byte_of(std::uint32_t code);
[[nodiscard]] std::uint32_t access_code_of(std::uint8_t rights_byte);

// The names of the current directory's data files (the application is selected), as
// list_names gives them.
std::uint32_t list_file_names(const Session& token, char** list);

}  // namespace skf::devlib

// Function-list slots.
std::uint32_t KV_FILE_Enum(std::uint32_t application, char** list);
std::uint32_t KV_FILE_Open(std::uint32_t application, const char* name, std::uint32_t* file);
std::uint32_t KV_FILE_Create(std::uint32_t application, const KV_FILE_RECORD* record, std::uint32_t* file);
std::uint32_t KV_FILE_Delete(std::uint32_t application, const char* name);
std::uint32_t KV_FILE_Write(std::uint32_t file, std::uint32_t offset, const std::uint8_t* data, std::uint32_t* length);
std::uint32_t KV_FILE_Read(std::uint32_t file, std::uint32_t offset, std::uint8_t* buffer, std::uint32_t* length);
std::uint32_t KV_FILE_GetInfo(std::uint32_t file, KV_FILE_RECORD* record);
std::uint32_t KV_CTN_DeleteKeys(std::uint32_t file, std::uint8_t what, std::uint32_t mode);
