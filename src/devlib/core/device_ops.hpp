// Device-level slots: what acts on a whole token through its device handle.
#pragma once

#include <cstdint>

#include "devlib/core/device.hpp"

// The format request: the label, the key types of the two key records, and the device
// authentication key.
struct KV_FORMAT_PARAM {
  // May be null, in which case the master file gets an empty name.
  const char* label;
  // Used for key record 0, which is written with an empty key.
  std::uint8_t first_key_type;
  // Used for key record 2, the one that receives auth_key.
  std::uint8_t second_key_type;
  // May be null; record 2 is then written with an empty key and auth_key_length is ignored.
  const std::uint8_t* auth_key;
  std::uint16_t auth_key_length;
};

// `info` needs room for devinfo::kSize (304) bytes, as no length is passed. Null only refreshes
// the cached record.
std::uint32_t KV_DEV_GetInfo(std::uint32_t device, std::uint8_t* info);
std::uint32_t KV_DEV_GenRandom(std::uint32_t device, std::uint8_t* buffer, std::uint32_t length);
std::uint32_t KV_DEV_Auth(std::uint32_t device, const std::uint8_t* data, std::uint32_t length);
std::uint32_t KV_DEV_InternalAuth(std::uint32_t device, const std::uint8_t* data, std::uint32_t length);
std::uint32_t KV_DEV_ChangeAuthKey(std::uint32_t device, std::uint32_t kind, const std::uint8_t* key,
                                   std::uint32_t length);
std::uint32_t KV_DEV_SetLabel(std::uint32_t device, const char* label);
// `name` needs room for 65 bytes, the NUL included.
std::uint32_t KV_DEV_GetMFName(std::uint32_t device, char* name);
std::uint32_t KV_DEV_Format(std::uint32_t device, const KV_FORMAT_PARAM* request);
std::uint32_t KV_DEV_Close(std::uint32_t device);
std::uint32_t KV_DEV_Lock(std::uint32_t device, std::uint32_t timeout_ms);
std::uint32_t KV_DEV_Unlock(std::uint32_t device);
std::uint32_t KV_DEV_SelectMF(std::uint32_t device);
std::uint32_t KV_DEV_Transmit(std::uint32_t device, const std::uint8_t* command, std::uint32_t length,
                              std::uint8_t* answer, std::uint32_t* answer_length);
std::uint32_t KV_DEV_ManageWrite(std::uint32_t device, const std::uint8_t* data, std::uint32_t length);
std::uint32_t KV_DEV_SetDevRes(std::uint32_t handle, std::uintptr_t value);
// On success with a nonzero count, the caller owns `*list` and must release it with the function
// that matches the caller-memory allocator.
std::uint32_t KV_DEV_EnumKeyIds(std::uint32_t handle, std::uint32_t flags, std::uint32_t** list, std::uint32_t* count);
std::uint32_t KV_DEV_SetParam(std::uint32_t device, std::uint32_t value);
std::uint32_t KV_DEV_GetParam(std::uint32_t device, std::uint32_t* value);
// `extended_length` is required; the two pointer outputs may each be null.
std::uint32_t KV_DEV_GetInfoPtr(std::uint32_t device, const std::uint8_t** info, const std::uint8_t** extended,
                                std::uint32_t* extended_length);
std::uint32_t KV_DEV_GetAttr(std::uint32_t device, std::uint32_t id, std::uint8_t* buffer, std::uint32_t* length);
std::uint32_t KV_DEV_ManageErase(std::uint32_t device);
