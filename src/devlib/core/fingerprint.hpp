// The token's fingerprint module: enrolment, matching, deletion, listing and binding of the
// fingerprints that an application keeps under one-byte ids and 32-byte names, the module's
// information, status and sensor, and the application data area (read and written in pieces).
//
// A successful match inside an application gives the library the application's 16-byte value,
// which it keeps as a verified PIN is kept: later commands in that application carry its
// authentication code, flagged as a verification by fingerprint.
#pragma once

#include <cstddef>
#include <cstdint>

namespace skf::devlib {

inline constexpr std::size_t kFingerName = 32;
inline constexpr std::size_t kEnrolmentRecord = 1 + kFingerName;  // id, name
inline constexpr std::size_t kFingerEntry = 1 + kFingerName + 4;  // id, name, the token's u32
inline constexpr std::size_t kShortFingerEntry = 1 + kFingerName;
inline constexpr std::size_t kMaxFingerEntries = 50;
inline constexpr std::size_t kModuleInfo = 6;
inline constexpr std::size_t kFingerValue = 16;  // the application's value that a match hands over

// Device information feature: the token lists fingerprints as 37-byte entries.
inline constexpr std::uint32_t kFeatureLongFingerEntries = 0x200;

}  // namespace skf::devlib

// Function-list slots 80-88, 143, 144, 147, 153 and 179-181. A handle "of a device or an
// application" is looked up as a device handle first.

// Starts an enrolment under the record's id and name (kEnrolmentRecord bytes).
std::uint32_t KV_FP_Register(std::uint32_t application, const std::uint8_t* record);
// Matches a finger against the application's fingerprints: those of all ids when `id` is null or
// *id is 0xFF, else the one of *id, which receives the matched id. The 16-byte value (optional)
// and its length (optional) are the application's value, which the application object now keeps.
std::uint32_t KV_FP_Match(std::uint32_t application, std::uint8_t* id, std::uint8_t* value, std::uint32_t* length);
// Deletes fingerprint `id`; the token reads the low four bits of `mode`.
std::uint32_t KV_FP_Unregister(std::uint32_t application, std::uint8_t id, std::uint32_t mode);
// The module's information: a u32 and a u16 (kModuleInfo bytes), copied only on success.
std::uint32_t KV_FP_GetInfo(std::uint32_t device, std::uint8_t* info);
// Lists the fingerprints, sorted by id, as kFingerEntry-byte entries. With a buffer *count is its
// capacity in bytes on entry; a listing that does not fit writes nothing and gives
// KVR_BUFFER_TOO_SMALL. On return *count is the number of entries (also without a buffer).
std::uint32_t KV_FP_List(std::uint32_t device_or_application, std::uint8_t* entries, std::uint32_t* count);
// Whether a finger touches the sensor: never KVR_SUCCESS, since a successful exchange means that
// none does (0xE8000065); 0xE8000064 while one is still there.
std::uint32_t KV_FP_GetStatus(std::uint32_t device);
std::uint32_t KV_FP_Cancel(std::uint32_t application);
// The application data area: up to *length bytes (the capacity) into `buffer`; *length becomes
// the bytes copied.
std::uint32_t KV_APP_ReadData(std::uint32_t application, std::uint32_t reserved1, std::uint32_t reserved2,
                              std::uint8_t* buffer, std::uint32_t* length);
// Writes the data in pieces of up to 512 bytes under one hold of the lock, P2 counting the pieces.
std::uint32_t KV_APP_WriteData(std::uint32_t application, std::uint32_t reserved1, std::uint32_t reserved2,
                               const std::uint8_t* data, std::uint32_t length, std::uint32_t reserved3,
                               std::uint32_t p1);
std::uint32_t KV_FP_SensorOff(std::uint32_t device);
std::uint32_t KV_FP_AdjustSensor(std::uint32_t device);
std::uint32_t KV_FP_Configure(std::uint32_t device_or_application, std::uint32_t selector, std::uint32_t value);
std::uint32_t KV_FP_StopRegister(std::uint32_t application, std::uint32_t p1);
std::uint32_t KV_FP_Bind(std::uint32_t device_or_application, std::uint32_t id, std::uint32_t type,
                         const std::uint8_t* data, std::uint32_t length);
// As KV_FP_Match with command 99 and the caller's data; through a device handle only the id
// comes back and no application is touched.
std::uint32_t KV_FP_MatchExt(std::uint32_t device_or_application, std::uint32_t type, std::uint8_t* id,
                             const std::uint8_t* data, std::uint32_t length, std::uint8_t* value,
                             std::uint32_t* value_length);
std::uint32_t KV_FP_Unbind(std::uint32_t device_or_application, std::uint8_t id, std::uint32_t type);

// The sort order of listed entries: the difference of their ids.
int KV_FP_CompareId(const void* left, const void* right);
