// Secure messaging, the host's side: commands that prove a secret without sending it, and key
// material that travels protected.
//
// - The device-derived key: MD5 of the first 12 bytes of the device's serial number.
// - The device cipher, chosen by the secure-messaging cipher index of the device information
//   (1-4): one algorithm for the MAC steps and one for encrypting records and kept values.
// - The authentication code that protected commands append: digest(digest(PIN) || challenge),
//   with a fresh 32-byte challenge (command 1, P1 0) and the device's digest (SM3).
// - The MAC of a key-file write: a CBC-MAC over the command header and data, whose IV is a fresh
//   8-byte challenge (command 1, P1 1).
//
// Each operation that asks the token for a challenge takes the caller's Session, so that the
// challenge and the command that relies on it are never separated by another thread's command.
#pragma once

#include <cstdint>
#include <span>

#include "base/bytes.hpp"
#include "base/secret.hpp"
#include "devlib/core/session.hpp"

namespace skf::devlib {

inline constexpr std::size_t kDerivedKeySize = 16;
inline constexpr std::size_t kKeptValueSize = 16;  // a PIN buffer kept under the in-memory key
inline constexpr std::size_t kAuthCodeSize = 32;
inline constexpr std::size_t kMacSize = 8;
inline constexpr std::size_t kMaxRecordKey = 52;
inline constexpr std::size_t kMaxInstalledValue = 60;

// Record kinds of a key file that the library writes.
inline constexpr std::uint32_t kRecordDerived = 0;  // on the master file's key file, under zeros
inline constexpr std::uint32_t kRecordUserPin = 1;
inline constexpr std::uint32_t kRecordDeviceKey = 2;
inline constexpr std::uint32_t kRecordAdminPin = 4;
inline constexpr std::uint32_t kRecordAppDerived = 9;  // an application's derived-key record

// The device-derived key.
[[nodiscard]] SecretArray<kDerivedKeySize> derived_key(const DeviceObject& device);

// SM3 of the input.
void KV_SM_Sm3(Bytes input, std::span<std::uint8_t, 32> digest);
// The device's digest (by digest index); KVR_INTERNAL_ERROR when the index has none.
std::uint32_t KV_SM_Digest(const DeviceObject& device, Bytes input, std::span<std::uint8_t, 32> digest);

// ECB encryption with the device cipher under `key` (its first 8 bytes for DES, 16 for AES and
// SM4). KVR_INTERNAL_ERROR when the cipher index has no cipher, KVR_INVALID_LENGTH when the input
// is not a whole number of the cipher's blocks, KVR_INVALID_PARAM for a short key or output.
std::uint32_t KV_SM_Encrypt(const DeviceObject& device, Bytes key, Bytes input, MutableBytes output);

// The MAC of command 14 with these flags and parameter words over `data` (at most 124 bytes),
// under a 16-byte key. KVR_INTERNAL_ERROR, before any challenge, when the cipher index has no MAC.
std::uint32_t KV_SM_Mac(const Session& token, Bytes key, Bytes data, std::uint32_t flags, std::uint32_t p1,
                        std::uint32_t p2, std::span<std::uint8_t, kMacSize> mac);

// The authentication code of a kept value (16 bytes, encrypted under the device's in-memory key)
// whose first `value_length` bytes (1-16) are the secret. KVR_INVALID_PARAM for a missing value
// or a length of 0 or above 16.
std::uint32_t KV_SM_AuthCode(const Session& token, Bytes kept_value, std::uint32_t value_length,
                             std::span<std::uint8_t, kAuthCodeSize> code);

// Writes a key record into the current directory's key file. Record kinds 0 and 9 carry the
// first 8 bytes of the device-derived key and ignore `key`; others carry `key` (at most 52 bytes).
std::uint32_t KV_SM_WriteKeyRecord(const Session& token, std::uint32_t record_kind, std::uint32_t key_type, Bytes key,
                                   std::uint32_t use, std::uint32_t tries, std::uint8_t rights);

// Gives an existing record of the current key file a new value (at most 60 bytes); value kind 0
// gives KVR_INVALID_PARAM.
std::uint32_t KV_SM_InstallPin(const Session& token, std::uint8_t value_kind, Bytes value);

}  // namespace skf::devlib

// ECB encryption with the device cipher of a device handle (see KV_SM_Encrypt); `input` and
// `output` hold `length` bytes.
std::uint32_t KV_SM_EncryptByHandle(std::uint32_t device, const std::uint8_t* key, std::uint32_t key_length,
                                    const std::uint8_t* input, std::uint32_t length, std::uint8_t* output);

// Function-list slots by device handle; an unknown handle gives KVR_INTERNAL_ERROR (the handle
// table's own code).
std::uint32_t KV_SM_WriteKeyRecordByHandle(std::uint32_t device, std::uint32_t record_kind, std::uint32_t key_type,
                                           const std::uint8_t* key, std::uint32_t key_length, std::uint32_t use,
                                           std::uint32_t tries);
std::uint32_t KV_DEV_GetDerivedKey(std::uint32_t device, std::uint8_t* key);  // 16 bytes
std::uint32_t KV_SM_InstallPinByHandle(std::uint32_t device, std::uint8_t value_kind, const std::uint8_t* value,
                                       std::uint32_t length);
