// Arrivals and removals of drives and device interfaces, told to whoever watches the machine.
#include "sim/machine.hpp"

namespace sim {

std::uint64_t Machine::watch_changes(ChangeWatcher watcher) {
  const std::lock_guard lock(mutex_);
  const std::uint64_t watch = next_watch_++;
  watchers_.emplace(watch, std::move(watcher));
  return watch;
}

void Machine::unwatch_changes(std::uint64_t watch) {
  const std::lock_guard lock(mutex_);
  watchers_.erase(watch);
}

void Machine::announce_interface(bool arrival, const std::string& path) {
  const std::lock_guard lock(mutex_);
  const Change change{.arrival = arrival, .unit_mask = 0, .drive_type = 0, .path = path};
  for (const auto& [watch, watcher] : watchers_) watcher(change);
}

// Called with the lock held, after the drive's entry changed: an arrival of a present drive, a
// removal of one that is gone.
void Machine::announce_drive(char letter, bool arrival) {
  if (letter < 'A' || letter > 'Z') return;
  const auto found = drives_.find(letter);
  if (found == drives_.end() || found->second.present != arrival) return;
  std::uint32_t type = 0;
  switch (found->second.kind) {
    case DriveKind::Removable: type = 2; break;
    case DriveKind::Fixed: type = 3; break;
    case DriveKind::CdRom: type = 5; break;
  }
  const Change change{.arrival = arrival, .unit_mask = 1U << (letter - 'A'), .drive_type = type, .path = {}};
  for (const auto& [watch, watcher] : watchers_) watcher(change);
}

}  // namespace sim
