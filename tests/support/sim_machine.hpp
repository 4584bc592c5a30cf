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
  // [device files]
  // [readers]
  // [device interfaces]
  // [device changes]
  [[nodiscard]] std::string host_path(const std::string& windows_path) const override {
    if (drive_folder_.empty()) return windows_path;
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
    platform::install_machine(std::make_shared<SimMachine>(machine_));
  }
  ~InstalledSimMachine() { platform::install_machine(nullptr); }
  InstalledSimMachine(const InstalledSimMachine&) = delete;
  InstalledSimMachine& operator=(const InstalledSimMachine&) = delete;

  sim::Machine& operator*() const { return *machine_; }
  sim::Machine* operator->() const { return machine_.get(); }

 private:
  std::shared_ptr<sim::Machine> machine_;
};

}  // namespace skf::testing
