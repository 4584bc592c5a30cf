// The device-event monitor and its two exports, SKF_WaitForDevEvent and SKF_CancelWaitForDevEvent.
#include "skf/events.hpp"

#include <array>
#include <atomic>
#include <chrono>
#include <cstring>
#include <string_view>
#include <thread>

#include "skf/device.hpp"

namespace skf::api {

namespace {

using platform::DeviceChange;
using namespace std::chrono_literals;

constexpr std::array<EventRule, 11> kRules{{
    {0x400, 0x400, nullptr, VolumeArrival::Removable, true, nullptr, nullptr, InterfaceRemoval::Ignored, 0},
    {0x900, 0x900, nullptr, VolumeArrival::CdRom, true, nullptr, nullptr, InterfaceRemoval::Ignored, 0},
    {0x100, 0x102, nullptr, VolumeArrival::AnyDrive, true, nullptr, nullptr, InterfaceRemoval::Ignored, 0},
    {0x500, 0x500, nullptr, VolumeArrival::AnyDrive, true, nullptr, nullptr, InterfaceRemoval::Ignored, 0},
    {0x600, 0x600, nullptr, VolumeArrival::AnyDrive, true, nullptr, nullptr, InterfaceRemoval::Ignored, 0},
    {0x700, 0x700, nullptr, VolumeArrival::AnyDrive, true, nullptr, nullptr, InterfaceRemoval::Ignored, 0},
    {0xA00, 0xA00, nullptr, VolumeArrival::AnyDrive, true, nullptr, nullptr, InterfaceRemoval::Ignored, 0},
    {0x800, 0x800, &settings::kPipeInterfaceClass, VolumeArrival::Ignored, false, "\\\\?\\USB#",
     settings::kPipeProductId, InterfaceRemoval::SamePath, 0},
    // The second vendor driver brings the token up slowly: it is opened two seconds after it came.
    {0x801, 0x801, &settings::kSecondPipeInterfaceClass, VolumeArrival::AnyDrive, true, "\\\\?\\USB#",
     settings::kSecondPipeProductId, InterfaceRemoval::SameStart, 2000},
    {0x300, 0x300, &settings::kHidInterfaceClass, VolumeArrival::Ignored, false, "\\\\?\\HID#",
     settings::kTokenProductId, InterfaceRemoval::SamePath, 0},
    {0x200, 0x203, &settings::kReaderInterfaceClass, VolumeArrival::Ignored, false, "\\\\?\\USB#",
     settings::kTokenProductId, InterfaceRemoval::ReaderGone, 0},
}};

// A removal compares this many characters on device type 0x801: the path up to the instance.
constexpr std::size_t kSameStartLength = 25;
// Changes kept while nobody waits; older ones give way.
constexpr std::size_t kMaxQueuedChanges = 64;

char upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

// Equal, ignoring case, over at most `limit` characters (the shorter text ends the comparison).
bool same_text(std::string_view a, std::string_view b, std::size_t limit = std::string_view::npos) {
  a = a.substr(0, limit);
  b = b.substr(0, limit);
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (upper(a[i]) != upper(b[i])) return false;
  }
  return true;
}

bool known_name(const NameList& known, std::string_view name, std::size_t limit = std::string_view::npos) {
  for (const std::string& entry : known) {
    if (same_text(entry, name, limit)) return true;
  }
  return false;
}

// "\\?\USB#VID_2F1E&PID_0801": the start of an interface path of the row's device.
bool from_our_device(const EventRule& rule, std::string_view path) {
  if (!rule.interface_prefix) return false;
  const std::string start =
      std::string(rule.interface_prefix) + "VID_" + settings::kVendorId + "&PID_" + rule.product_id;
  return path.size() >= start.size() && same_text(path.substr(0, start.size()), start);
}

bool counts(VolumeArrival rule, platform::DriveType type) {
  switch (rule) {
    case VolumeArrival::Ignored: return false;
    case VolumeArrival::Removable: return type == platform::DriveType::Removable;
    case VolumeArrival::CdRom: return type == platform::DriveType::CdRom;
    case VolumeArrival::AnyDrive: return true;
  }
  return false;
}

NameList names_of(const char* list) {
  NameList names;
  for (const char* name = list; name && *name != '\0'; name += std::strlen(name) + 1) names.emplace_back(name);
  return names;
}

// The device library's names now; none when the enumeration fails.
std::optional<NameList> enumerate() {
  char* list = nullptr;
  const std::uint32_t listed = SKF_Dev_Enum(&list, nullptr);
  std::optional<NameList> names;
  if (listed == SAR_OK && list) names = names_of(list);
  if (list) g_layer.fun->KV_LIB_Free(list);
  return names;
}

EventSystem this_system() {
  return {.drive_type =
              [](char letter) {
                const std::array<char, 4> root{letter, ':', '\\', '\0'};
                return platform::drive_type(root.data());
              },
          .present_names = [] { return enumerate().value_or(NameList{}); }};
}

// An arrival counts when the device library can open the device; it is closed again at once.
bool opens(const std::string& name) {
  std::unique_ptr<Device> device;
  if (skf_dev_new(device) != SAR_OK) return false;
  return skf_dev_open(*device, name.c_str(), false) == SAR_OK;
}

std::mutex g_monitor_mutex;
std::shared_ptr<EventMonitor> g_event_monitor;
std::atomic<std::uint32_t> g_wait_flag{0};

std::shared_ptr<EventMonitor> monitor_for_wait() {
  const std::lock_guard hold(g_monitor_mutex);
  if (!g_event_monitor) {
    g_event_monitor = EventMonitor::create(event_rule(settings::kDeviceType), this_system(), opens);
  }
  return g_event_monitor;
}

}  // namespace

const EventRule& event_rule(std::uint32_t device_type) {
  for (const EventRule& rule : kRules) {
    if (device_type >= rule.first_type && device_type <= rule.last_type) return rule;
  }
  return kRules[0];
}

std::optional<std::string> arrival_name(const EventRule& rule, const DeviceChange& change, const EventSystem& system,
                                        const NameList* known) {
  if (change.event != platform::kDeviceArrival) return std::nullopt;
  if (change.record_type == platform::kVolumeRecord) {
    if (rule.volume_arrival == VolumeArrival::Ignored) return std::nullopt;
    for (unsigned bit = 0; bit < 26; ++bit) {
      if ((change.unit_mask & (1U << bit)) == 0) continue;
      const char letter = static_cast<char>('A' + bit);
      if (counts(rule.volume_arrival, system.drive_type(letter))) return std::string(1, letter);
    }
    return std::nullopt;
  }
  if (change.record_type != platform::kInterfaceRecord || !from_our_device(rule, change.path)) return std::nullopt;
  if (rule.interface_removal != InterfaceRemoval::ReaderGone) return change.path;
  // A reader is opened by its name, not by its path: the first reader that the wait did not know.
  for (const std::string& name : system.present_names()) {
    if (!known || !known_name(*known, name)) return name;
  }
  return std::nullopt;
}

std::optional<std::string> removed_name(const EventRule& rule, const DeviceChange& change, const EventSystem& system,
                                        const NameList& known) {
  if (change.event != platform::kDeviceRemoveComplete) return std::nullopt;
  if (change.record_type == platform::kVolumeRecord) {
    if (!rule.volume_removal) return std::nullopt;
    for (unsigned bit = 0; bit < 26; ++bit) {
      const std::string letter(1, static_cast<char>('A' + bit));
      if ((change.unit_mask & (1U << bit)) != 0 && known_name(known, letter)) return letter;
    }
    return std::nullopt;
  }
  if (change.record_type != platform::kInterfaceRecord) return std::nullopt;
  switch (rule.interface_removal) {
    case InterfaceRemoval::Ignored: return std::nullopt;
    case InterfaceRemoval::SamePath:
    case InterfaceRemoval::SameStart: {
      const std::size_t limit =
          rule.interface_removal == InterfaceRemoval::SameStart ? kSameStartLength : std::string_view::npos;
      for (const std::string& name : known) {
        if (same_text(name, change.path, limit)) return name;
      }
      return std::nullopt;
    }
    case InterfaceRemoval::ReaderGone: {
      // The path names no reader: the one that went is the known reader that is listed no more.
      if (!from_our_device(rule, change.path)) return std::nullopt;
      const NameList present = system.present_names();
      for (const std::string& name : known) {
        if (!known_name(present, name)) return name;
      }
      return std::nullopt;
    }
  }
  return std::nullopt;
}

EventMonitor::EventMonitor(const EventRule& rule, EventSystem system, OpenTest open)
    : rule_(rule), system_(std::move(system)), open_(std::move(open)) {}

EventMonitor::~EventMonitor() { watch_.reset(); }

std::shared_ptr<EventMonitor> EventMonitor::create(const EventRule& rule, EventSystem system, OpenTest open) {
  auto monitor = std::make_shared<EventMonitor>(rule, std::move(system), std::move(open));
  // The watch stops before the monitor goes, so the sink may hold it plainly.
  EventMonitor* sink = monitor.get();
  monitor->watch_ = platform::watch_device_changes(rule.interface_class,
                                                   [sink](const DeviceChange& change) { sink->receive(change); });
  return monitor->watch_ ? monitor : nullptr;
}

void EventMonitor::receive(const DeviceChange& change) {
  const std::lock_guard hold(mutex_);
  if (changes_.size() >= kMaxQueuedChanges) changes_.pop_front();
  changes_.push_back(change);
}

void EventMonitor::begin_wait(std::optional<NameList> known) {
  std::deque<DeviceChange> earlier;
  {
    const std::lock_guard hold(mutex_);
    known_ = std::move(known);
    earlier.swap(changes_);
  }
  for (DeviceChange& change : earlier) {
    if (change.event == platform::kDeviceArrival) start_worker(std::move(change), std::nullopt);
  }
}

void EventMonitor::dispatch() {
  std::deque<DeviceChange> seen;
  std::optional<NameList> known;
  {
    const std::lock_guard hold(mutex_);
    if (changes_.empty()) return;
    seen.swap(changes_);
    known = known_;  // each worker reads its own copy
  }
  for (DeviceChange& change : seen) start_worker(std::move(change), known);
}

void EventMonitor::end_wait() {
  const std::lock_guard hold(mutex_);
  known_.reset();
}

std::optional<DeviceEvent> EventMonitor::take(std::uint32_t capacity, std::uint32_t& needed) {
  const std::lock_guard hold(mutex_);
  needed = 0;
  if (pending_.kind == kNoEvent) return std::nullopt;
  const auto size = static_cast<std::uint32_t>(pending_.name.size() + 1);
  if (capacity != 0 && capacity < size) {
    needed = size;
    return std::nullopt;
  }
  DeviceEvent event = std::move(pending_);
  pending_ = DeviceEvent{};
  return event;
}

void EventMonitor::restore(DeviceEvent event) {
  const std::lock_guard hold(mutex_);
  if (pending_.kind == kNoEvent) pending_ = std::move(event);
}

void EventMonitor::drain() {
  std::unique_lock hold(mutex_);
  idle_.wait_for(hold, 10s, [this] { return workers_ == 0; });
}

void EventMonitor::start_worker(DeviceChange change, std::optional<NameList> known) {
  {
    const std::lock_guard hold(mutex_);
    ++workers_;
  }
  const bool started = platform::run_on_own_thread(
      [self = shared_from_this(), change = std::move(change), known = std::move(known)]() mutable {
        try {
          self->judge(change, known);
        } catch (...) {
          // Out of memory: the change gives no event.
        }
        // The monitor may go as soon as it counts no worker: let go of it first.
        EventMonitor* monitor = self.get();
        self.reset();
        monitor->worker_done();
      });
  if (!started) worker_done();
}

void EventMonitor::worker_done() {
  const std::lock_guard hold(mutex_);
  --workers_;
  idle_.notify_all();
}

void EventMonitor::judge(const DeviceChange& change, const std::optional<NameList>& known) {
  if (change.event == platform::kDeviceArrival) {
    const auto name = arrival_name(rule_, change, system_, known ? &*known : nullptr);
    if (!name || name->size() >= kEventNameCapacity) return;
    if (rule_.open_pause_ms != 0) std::this_thread::sleep_for(std::chrono::milliseconds(rule_.open_pause_ms));
    const std::lock_guard hold(open_mutex_);
    if (open_(*name)) set_pending(kInserted, *name);
  } else if (known) {
    const auto name = removed_name(rule_, change, system_, *known);
    if (name) set_pending(kRemoved, *name);
  }
}

void EventMonitor::set_pending(std::int32_t kind, const std::string& name) {
  const std::lock_guard hold(mutex_);
  pending_ = DeviceEvent{kind, name};
}

void skf_event_monitor_release() {
  std::shared_ptr<EventMonitor> monitor;
  {
    const std::lock_guard hold(g_monitor_mutex);
    monitor.swap(g_event_monitor);
  }
  if (monitor) monitor->drain();
}

namespace {

const char* event_text(std::int32_t kind) {
  switch (kind) {
    case kInserted: return "Insert";
    case kRemoved: return "Remove";
    default: return "Unkown";
  }
}

std::uint32_t wait_for_event(const ExportCall& call, char* name, ULONG* length, ULONG* kind) {
  const std::shared_ptr<EventMonitor> monitor = monitor_for_wait();
  std::optional<NameList> known = enumerate();  // a failed enumeration: no removal counts in this wait
  if (!monitor) return call.error(SAR_UNKOWNERR);
  monitor->begin_wait(std::move(known));
  g_wait_flag = 1;
  std::optional<DeviceEvent> event;
  std::uint32_t needed = 0;
  for (;;) {
    monitor->dispatch();
    event = monitor->take(static_cast<std::uint32_t>(*length), needed);
    if (event || needed != 0) break;
    std::this_thread::sleep_for(20ms);
    if (g_wait_flag == 0) break;
  }
  std::this_thread::sleep_for(10ms);
  monitor->end_wait();
  if (g_wait_flag == 0) {
    // The caller hears of no event, so it stays for the next wait.
    if (event) monitor->restore(std::move(*event));
    return call.error(SAR_NOT_EVENTERR);
  }
  if (!event) {
    *length = needed;
    return call.error(SAR_BUFFER_TOO_SMALL);
  }
  std::memcpy(name, event->name.c_str(), event->name.size() + 1);
  *length = static_cast<ULONG>(event->name.size() + 1);
  *kind = static_cast<ULONG>(event->kind);
  call.line("Event = %s", event_text(event->kind));
  return call.returned(SAR_OK);
}

}  // namespace

}  // namespace skf::api

using namespace skf::api;

ULONG DEVAPI SKF_WaitForDevEvent(LPSTR szDevName, ULONG* pulDevNameLen, ULONG* pulEvent) {
  const ExportCall call{__func__, "\r\n\tszDevName = %p\r\n\t*pulDevNameLen = %d\r\n\tpulEvent = %p\r\n",
                        static_cast<void*>(szDevName), shown_length(pulDevNameLen), static_cast<void*>(pulEvent)};
  if (!szDevName || !pulDevNameLen || !pulEvent) return call.returned(SAR_INVALIDPARAMERR);
  const std::uint32_t result = guarded([&] { return wait_for_event(call, szDevName, pulDevNameLen, pulEvent); });
  return result == SAR_MEMORYERR ? call.error(result) : result;
}

ULONG DEVAPI SKF_CancelWaitForDevEvent() {
  const ExportCall call{__func__};
  g_wait_flag = 0;
  return call.returned(SAR_OK);
}
