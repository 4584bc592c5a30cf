// The device-event monitor behind SKF_WaitForDevEvent: which device changes mean that a token
// came or went, for each device type, and the monitor that turns the system's broadcasts into the
// one pending event a wait returns.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/build_settings.hpp"
#include "platform/device_events.hpp"
#include "platform/volume.hpp"

namespace skf::api {

enum class VolumeArrival : std::uint8_t { Ignored, Removable, CdRom, AnyDrive };
enum class InterfaceRemoval : std::uint8_t { Ignored, SamePath, SameStart, ReaderGone };

// What device changes mean for a range of device types.
struct EventRule {
  std::uint32_t first_type;
  std::uint32_t last_type;
  const settings::InterfaceClass* interface_class;  // whose broadcasts are asked for, or none
  VolumeArrival volume_arrival;
  bool volume_removal;           // a drive letter of the known list went
  const char* interface_prefix;  // an arriving interface path begins with it and the USB ids, or none
  const char* product_id;
  InterfaceRemoval interface_removal;
  std::uint32_t open_pause_ms;  // before the open test of an arrival
};

// The rule of a device type; a type without a row of its own follows 0x400.
const EventRule& event_rule(std::uint32_t device_type);

using NameList = std::vector<std::string>;

// What the rules ask of the system, so that each row can be judged on its own.
struct EventSystem {
  std::function<platform::DriveType(char letter)> drive_type;
  std::function<NameList()> present_names;  // the device library's names now
};

// The device name to open for an arrival, or none. `known` is the list of the wait, if any.
std::optional<std::string> arrival_name(const EventRule& rule, const platform::DeviceChange& change,
                                        const EventSystem& system, const NameList* known);
// The known name that a removal took away, or none.
std::optional<std::string> removed_name(const EventRule& rule, const platform::DeviceChange& change,
                                        const EventSystem& system, const NameList& known);

inline constexpr std::int32_t kNoEvent = -1;
inline constexpr std::int32_t kInserted = 1;
inline constexpr std::int32_t kRemoved = 2;
// The output name's room, its NUL included.
inline constexpr std::size_t kEventNameCapacity = 264;

struct DeviceEvent {
  std::int32_t kind = kNoEvent;
  std::string name;
};

// The watch, the changes it saw, the known-device list of the current wait and the pending event.
// Changes are judged by workers that the waiter starts: a thread that keeps the library loaded
// can start them safely, and the watching thread never has to.
class EventMonitor : public std::enable_shared_from_this<EventMonitor> {
 public:
  // Returns true when the named device opens.
  using OpenTest = std::function<bool(const std::string& name)>;

  // Null when the watch cannot start.
  static std::shared_ptr<EventMonitor> create(const EventRule& rule, EventSystem system, OpenTest open);
  EventMonitor(const EventRule& rule, EventSystem system, OpenTest open);
  EventMonitor(const EventMonitor&) = delete;
  EventMonitor& operator=(const EventMonitor&) = delete;
  ~EventMonitor();

  // A wait begins with the list taken then (none when the enumeration failed): arrivals seen
  // before are judged now, removals seen before are dropped, since no list covered them.
  void begin_wait(std::optional<NameList> known);
  // Starts a worker for each change seen since the last look.
  void dispatch();
  // The wait ends: no worker started later reads its list.
  void end_wait();

  // The pending event, taken only when `capacity` (0: unknown) holds its name and NUL; otherwise
  // `needed` receives that size and the event stays pending.
  std::optional<DeviceEvent> take(std::uint32_t capacity, std::uint32_t& needed);
  // Puts a taken event back, unless a newer one came.
  void restore(DeviceEvent event);
  // Waits (bounded) until no worker runs.
  void drain();

  void receive(const platform::DeviceChange& change);

 private:
  void start_worker(platform::DeviceChange change, std::optional<NameList> known);
  void judge(const platform::DeviceChange& change, const std::optional<NameList>& known);
  void worker_done();
  void set_pending(std::int32_t kind, const std::string& name);

  const EventRule& rule_;
  EventSystem system_;
  OpenTest open_;

  mutable std::mutex mutex_;  // guards the five fields that follow
  std::condition_variable idle_;
  std::deque<platform::DeviceChange> changes_;
  std::optional<NameList> known_;
  DeviceEvent pending_;
  unsigned workers_ = 0;

  std::mutex open_mutex_;  // one open test at a time
  // Last, so that it stops before the rest goes.
  std::unique_ptr<platform::DeviceWatch> watch_;
};

// The process's monitor goes, at the library's unload.
void skf_event_monitor_release();

}  // namespace skf::api
