// A stream of device changes: what the system broadcasts when a drive or a device interface
// comes or goes, copied out of its record. What a change means (which drive, which path, whether
// it is a token) is decided above this layer.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "base/build_settings.hpp"

namespace skf::platform {

// The broadcasts that can mean a token came or went, and the kinds of record they carry.
inline constexpr std::uint32_t kDeviceArrival = 0x8000;
inline constexpr std::uint32_t kDeviceRemoveComplete = 0x8004;
inline constexpr std::uint32_t kVolumeRecord = 2;
inline constexpr std::uint32_t kInterfaceRecord = 5;

struct DeviceChange {
  std::uint32_t event = 0;        // the broadcast: kDeviceArrival, kDeviceRemoveComplete or another
  std::uint32_t record_type = 0;  // kVolumeRecord, kInterfaceRecord or another kind of record
  std::uint32_t unit_mask = 0;    // volumes: bit 0 is drive A
  std::string path;               // device interfaces: the interface path
};

// Called on the watching thread once for each change; it must return at once.
using DeviceChangeSink = std::function<void(const DeviceChange&)>;

// A running watch; destroying it stops the watching. On Windows that may be done inside the
// library's unload: it then waits only a bounded time, and only for a point after which the
// watching thread runs none of the library's code.
class DeviceWatch {
 public:
  DeviceWatch() = default;
  DeviceWatch(const DeviceWatch&) = delete;
  DeviceWatch& operator=(const DeviceWatch&) = delete;
  virtual ~DeviceWatch() = default;
};

// Starts watching volume broadcasts, and those of the device interfaces of `interface_class` when
// it is given. Null when the watch could not start.
std::unique_ptr<DeviceWatch> watch_device_changes(const settings::InterfaceClass* interface_class,
                                                  DeviceChangeSink sink);

// Runs `body` on a thread of its own, which keeps the library loaded until `body` has returned.
// Call it only from a thread that itself keeps the library loaded (an export's caller). False
// when no thread could be started; `body` must not throw.
bool run_on_own_thread(std::function<void()> body);

}  // namespace skf::platform
