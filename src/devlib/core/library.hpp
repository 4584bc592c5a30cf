// The library object: one device type bound to one transport driver. Every other device-library
// operation starts from one, directly or through a device opened by it.
#pragma once

#include <cstddef>
#include <cstdint>

#include "base/log_table.hpp"
#include "drivers/driver.hpp"

// What slot 0 creates a library object from (caller-owned, read during the call only).
struct KV_LIB_CONFIG {
  std::uint32_t device_type;
  std::uint32_t alignment;
  const LOG_FUNCLIST* log;  // may be null
  std::uint64_t option;     // kept, not interpreted
  // For device types 0x100-0x102 a value handed to the driver as its extra data; for
  // 0x200-0x203 a pointer to a u32 length followed by that many bytes; not read otherwise.
  std::uint8_t type_parameter[8];
  std::uint8_t reserved1[16];
  std::uint8_t reserved2[260];
};
static_assert(offsetof(KV_LIB_CONFIG, log) == 8);
static_assert(offsetof(KV_LIB_CONFIG, option) == 16);
static_assert(offsetof(KV_LIB_CONFIG, type_parameter) == 24);
static_assert(offsetof(KV_LIB_CONFIG, reserved2) == 48);

std::uint32_t KV_LIB_Init(const KV_LIB_CONFIG* config, std::uint32_t* library);
std::uint32_t KV_Param_Init();
std::uint32_t KV_LIB_Uninit(std::uint32_t library);
std::uint32_t KV_LIB_CloseHandle(std::uint32_t handle);
std::uint32_t KV_LIB_Free(void* memory);

namespace skf::devlib {

inline constexpr std::uint32_t kTagLibrary = 0x484C4942;  // 'HLIB'

struct LibraryObject {
  LibraryObject() = default;
  LibraryObject(const LibraryObject&) = delete;
  LibraryObject& operator=(const LibraryObject&) = delete;
  ~LibraryObject();  // destroys the driver context

  std::uint32_t tag = kTagLibrary;
  std::uint32_t device_type = 0;
  const LOG_FUNCLIST* log = nullptr;
  std::uint64_t option = 0;
  const KV_DRV_METH* methods = nullptr;
  KV_DRV_CTX* context = nullptr;
  // A value whose address the adapter of device types 0x600 and 0x700 gives the driver; device
  // opening copies it into the device object.
  std::uintptr_t shared_value = 0;
};

}  // namespace skf::devlib
