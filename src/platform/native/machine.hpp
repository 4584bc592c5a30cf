// The machine behind the native build's platform layer. The native build has no Windows to
// talk to: drives and volumes are those of a machine that a test installs, normally the
// simulated machine of sim/. With no machine installed the system has no drives.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>

namespace skf::platform {

class Machine {
 public:
  virtual ~Machine() = default;

  // Roots such as "E:\", in drive order.
  [[nodiscard]] virtual std::string drive_roots() const = 0;
  [[nodiscard]] virtual std::uint32_t drive_type(char letter) const = 0;

  // Opens a device path such as "\\.\E:"; 0 or a Windows error code.
  virtual std::uint32_t open(const std::string& path, std::uint64_t& id) = 0;
  virtual std::uint32_t control(std::uint64_t id, std::uint32_t code, std::span<const std::uint8_t> in,
                                std::span<std::uint8_t> out, std::uint32_t& returned) = 0;
  virtual void close(std::uint64_t id) = 0;

  // Files on drives and below device interfaces (the SD mailbox file, the USB pipes).
  // [device files]

  // Smart-card readers.
  // [readers]

  // Device interfaces.
  // [device interfaces]

  // Device changes: arrivals and removals.
  // [device changes]

  // Where a drive path such as "C:\log\skf.txt" lives on the host; by default the path itself.
  [[nodiscard]] virtual std::string host_path(const std::string& windows_path) const { return windows_path; }
};

// Installs the machine that the platform layer reaches (null removes it).
void install_machine(std::shared_ptr<Machine> machine);
std::shared_ptr<Machine> installed_machine();

}  // namespace skf::platform
