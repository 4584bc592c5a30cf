// The simulated machine as the machine of the native platform layer: tests make a sim::Machine,
// add tokens and drives to it, and install it with `install_sim_machine`.
#pragma once

#include <filesystem>
#include <memory>
#include <span>
#include <string>

#include "platform/native/machine.hpp"
#include "sim/machine.hpp"

namespace skf::testing {

// Adapts a simulated machine to the platform layer's interface, so that code written against that
// interface runs on simulated drives, tokens and readers. Most calls go straight through with
// their arguments, out-parameters and result codes unchanged, which leaves ids, contexts and card
// handles for the simulation to issue and interpret. Three things are done here: interface paths
// are returned through an out-parameter, change notices are rebuilt as broadcasts, and Windows
// paths are mapped into a host folder. The machine is shared with whoever made it, must not be
// null, and shows later changes at once.
class SimMachine final : public platform::Machine {
 public:
  // With a drive folder, paths such as "C:\\log\\skf.txt" live in <folder>/C/log/skf.txt, so that a
  // test can switch the log on and read it.
  explicit SimMachine(std::shared_ptr<sim::Machine> machine, std::filesystem::path drive_folder = {})
      : machine_(std::move(machine)), drive_folder_(std::move(drive_folder)) {}

  [[nodiscard]] std::string drive_roots() const override { return machine_->drive_roots(); }
  [[nodiscard]] std::uint32_t drive_type(char letter) const override { return machine_->drive_type(letter); }
  std::uint32_t open(const std::string& path, std::uint64_t& id) override { return machine_->open(path, id); }
  std::uint32_t control(std::uint64_t id, std::uint32_t code, std::span<const std::uint8_t> in,
                        std::span<std::uint8_t> out, std::uint32_t& returned) override {
    return machine_->control(id, code, in, out, returned);
  }
  void close(std::uint64_t id) override { machine_->close(id); }
  // Device files.
  [[nodiscard]] bool file_exists(const std::string& path) const override { return machine_->file_exists(path); }
  std::uint32_t create_zeroed_file(const std::string& path, std::uint32_t size) override {
    return machine_->create_zeroed_file(path, size);
  }
  std::uint32_t open_file(const std::string& path, bool unbuffered, std::uint64_t& id) override {
    return machine_->open_file(path, unbuffered, id);
  }
  std::uint32_t write_at_start(std::uint64_t id, std::span<const std::uint8_t> in, std::uint32_t& count) override {
    return machine_->write_at_start(id, in, count);
  }
  std::uint32_t read_at_start(std::uint64_t id, std::span<std::uint8_t> out, std::uint32_t& count) override {
    return machine_->read_at_start(id, out, count);
  }
  // Readers
  std::uint32_t card_establish(std::uint64_t& context) override { return machine_->card_establish(context); }
  void card_release(std::uint64_t context) override { machine_->card_release(context); }
  std::uint32_t card_list_readers(std::uint64_t context, std::string& names) override {
    return machine_->card_list_readers(context, names);
  }
  std::uint32_t card_connect(std::uint64_t context, const std::string& reader, std::uint64_t& card,
                             std::uint32_t& protocol) override {
    return machine_->card_connect(context, reader, card, protocol);
  }
  std::uint32_t card_attribute(std::uint64_t card, std::uint32_t attribute, std::span<std::uint8_t> buffer,
                               std::uint32_t& length) override {
    return machine_->card_attribute(card, attribute, buffer, length);
  }
  std::uint32_t card_transmit(std::uint64_t card, std::span<const std::uint8_t> command, std::span<std::uint8_t> answer,
                              std::uint32_t& received) override {
    return machine_->card_transmit(card, command, answer, received);
  }
  void card_disconnect(std::uint64_t card) override { machine_->card_disconnect(card); }
  // Device interfaces.
  std::uint32_t device_interfaces(const std::string& interface_class, std::vector<std::string>& paths) override {
    // Replaces whatever the caller had in `paths` rather than appending to it. The result is 0
    // even when no interface matches, so an empty list is the only sign of that.
    paths = machine_->interface_paths(interface_class);
    return 0;
  }
  // Device changes: the simulated machine's, as the system would broadcast them.
  std::uint64_t subscribe_changes(platform::DeviceChangeSink sink) override {
    // The callback owns the sink and captures nothing of this adapter. The id returned is the
    // simulation's own, the one `unsubscribe_changes` needs to end the watch.
    return machine_->watch_changes([sink = std::move(sink)](const sim::Machine::Change& change) {
      platform::DeviceChange broadcast;
      broadcast.event = change.arrival ? platform::kDeviceArrival : platform::kDeviceRemoveComplete;
      // An empty path marks a drive change, any other an interface change. An arrival with no path
      // and mask 0x20 thus goes out as `kDeviceArrival` with `kVolumeRecord` and mask 0x20.
      broadcast.record_type = change.path.empty() ? platform::kVolumeRecord : platform::kInterfaceRecord;
      broadcast.unit_mask = change.unit_mask;
      broadcast.path = change.path;
      sink(broadcast);
    });
  }
  void unsubscribe_changes(std::uint64_t subscription) override { machine_->unwatch_changes(subscription); }
  [[nodiscard]] std::string host_path(const std::string& windows_path) const override {
    if (drive_folder_.empty()) return windows_path;
    // Drops the drive letter, colon and separator, so the path must be absolute and at least three
    // characters long; `substr` throws on a shorter one. With folder /tmp/d, "C:\\log\\skf.txt"
    // leaves "log\\skf.txt" and ends as /tmp/d/C/log/skf.txt. The letter keeps its case.
    std::string rest = windows_path.substr(3);
    for (char& c : rest) c = c == '\\' ? '/' : c;
    return (drive_folder_ / std::string(1, windows_path[0]) / rest).string();
  }

  [[nodiscard]] sim::Machine& simulated() const { return *machine_; }

 private:
  std::shared_ptr<sim::Machine> machine_;
  std::filesystem::path drive_folder_;
};

// Installs `machine` as the platform layer's machine and removes it again when the guard ends.
class InstalledSimMachine {
 public:
  explicit InstalledSimMachine(std::shared_ptr<sim::Machine> machine = std::make_shared<sim::Machine>())
      : machine_(std::move(machine)) {
    // Passes the member, since the parameter has been moved from. No drive folder is given, so
    // `host_path` returns paths unchanged under this guard.
    platform::install_machine(std::make_shared<SimMachine>(machine_));
  }
  // Leaves no machine installed instead of restoring an earlier one, so guards must not overlap.
  ~InstalledSimMachine() { platform::install_machine(nullptr); }
  // A copy's destructor would uninstall the machine while the first guard was still in use.
  InstalledSimMachine(const InstalledSimMachine&) = delete;
  InstalledSimMachine& operator=(const InstalledSimMachine&) = delete;

  sim::Machine& operator*() const { return *machine_; }
  sim::Machine* operator->() const { return machine_.get(); }

 private:
  std::shared_ptr<sim::Machine> machine_;
};

}  // namespace skf::testing
