// The object behind a device handle, and the device-level operations that other exports share.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "devlib/core/device.hpp"
#include "skf/export_call.hpp"

namespace skf::api {

// One connection: its own library object of the device library, and the device opened through
// it. Freed with its handle; letting go closes the device and releases the library object.
struct Device {
  Device() = default;
  Device(const Device&) = delete;
  Device& operator=(const Device&) = delete;
  ~Device();

  devlib::DeviceInfo info{};  // the cached device record, as fresh as the last read
  std::uint32_t device = 0;   // the device library's handle, 0 until opened
  std::string name;
  const KV_FUNCLIST* fun = nullptr;
  std::uint32_t library = 0;  // the device library's library object
};

// The device name list (released with slot 4) and, when asked, the number of names.
std::uint32_t SKF_Dev_Enum(char** list, std::uint32_t* count);

// A new object with its library object; SAR_MEMORYERR or the library's mapped failure.
std::uint32_t skf_dev_new(std::unique_ptr<Device>& out);
// Opens the named device and reads its record; with `probe`, a token without a file system gives
// SAR_NOTINITIALIZEERR.
std::uint32_t skf_dev_open(Device& device, const char* name, bool probe);
// The record as GM/T 0016 gives it, built from a fresh read.
std::uint32_t skf_dev_get_info(Device& device, DEVINFO* info);
std::uint32_t skf_dev_gen_random(Device& device, std::uint8_t* buffer, std::uint32_t length);

// Runs body(device) on the device of a handle, under the device's lock (slots 17 and 18), and
// finishes the export with its result. A handle that is not a device's is SAR_INVALIDHANDLEERR.
template <typename Handle, typename Body>
std::uint32_t on_device(const ExportCall& call, Handle handle, Body&& body) {
  return call.with<Device>(handle, [&](Device& device) {
    device.fun->KV_DEV_Lock(device.device, platform::kWaitForever);
    const std::uint32_t result = guarded([&] { return body(device); });
    device.fun->KV_DEV_Unlock(device.device);
    return result;
  });
}

}  // namespace skf::api
