// Device changes of the native build: those that the installed machine reports.
#include <system_error>
#include <thread>

#include "platform/device_events.hpp"
#include "platform/native/machine.hpp"

namespace skf::platform {

namespace {

class MachineWatch final : public DeviceWatch {
 public:
  MachineWatch(std::shared_ptr<Machine> machine, std::uint64_t subscription)
      : machine_(std::move(machine)), subscription_(subscription) {}
  // Once unsubscribed, the machine calls the sink no more.
  ~MachineWatch() override {
    if (machine_ && subscription_ != 0) machine_->unsubscribe_changes(subscription_);
  }

 private:
  std::shared_ptr<Machine> machine_;
  std::uint64_t subscription_;
};

}  // namespace

std::unique_ptr<DeviceWatch> watch_device_changes(const settings::InterfaceClass* /*interface_class*/,
                                                  DeviceChangeSink sink) {
  // A machine reports every change; the class only selects broadcasts on a real system.
  auto machine = installed_machine();
  const std::uint64_t subscription = machine ? machine->subscribe_changes(std::move(sink)) : 0;
  return std::make_unique<MachineWatch>(std::move(machine), subscription);
}

bool run_on_own_thread(std::function<void()> body) {
  try {
    std::thread(std::move(body)).detach();
    return true;
  } catch (const std::system_error&) {
    return false;
  }
}

}  // namespace skf::platform
