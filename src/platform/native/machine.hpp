// The machine behind the native build's platform layer. The native build has no Windows to
// talk to: drives and volumes are those of a machine that a test installs, normally the
// simulated machine of sim/. With no machine installed the system has no drives.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include <vector>
#include "platform/device_events.hpp"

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

  // Files on drives and below device interfaces (the SD mailbox file, the USB pipes), by paths
  // such as "E:\mailbox.bin". By default no file exists and no handle works, as on a machine
  // without them. Whether anything exists at the path:
  [[nodiscard]] virtual bool file_exists(const std::string& /*path*/) const { return false; }
  // Creates a new file of `size` zero bytes; 0 or a Windows error code.
  virtual std::uint32_t create_zeroed_file(const std::string& /*path*/, std::uint32_t /*size*/) { return 3; }
  // Opens an existing file (unbuffered: write-through, whole sectors only); 0 or a Windows error
  // code. The id is closed with close().
  virtual std::uint32_t open_file(const std::string& /*path*/, bool /*unbuffered*/, std::uint64_t& /*id*/) { return 2; }
  // One write or read at offset 0; 0 or a Windows error code, `count` the bytes moved.
  virtual std::uint32_t write_at_start(std::uint64_t /*id*/, std::span<const std::uint8_t> /*in*/,
                                       std::uint32_t& count) {
    count = 0;
    return 6;
  }
  virtual std::uint32_t read_at_start(std::uint64_t /*id*/, std::span<std::uint8_t> /*out*/, std::uint32_t& count) {
    count = 0;
    return 6;
  }

  // Smart-card readers, with the PC/SC service's result codes. A machine without readers has no
  // service running.
  static constexpr std::uint32_t kCardNoService = 0x8010001D;
  virtual std::uint32_t card_establish(std::uint64_t& context) {
    context = 0;
    return kCardNoService;
  }
  virtual void card_release(std::uint64_t /*context*/) {}
  // Reader names, each followed by a NUL.
  virtual std::uint32_t card_list_readers(std::uint64_t /*context*/, std::string& names) {
    names.clear();
    return kCardNoService;
  }
  // `protocol` receives 1 for T=0, 2 for T=1.
  virtual std::uint32_t card_connect(std::uint64_t /*context*/, const std::string& /*reader*/, std::uint64_t& card,
                                     std::uint32_t& protocol) {
    card = 0;
    protocol = 0;
    return kCardNoService;
  }
  virtual std::uint32_t card_attribute(std::uint64_t /*card*/, std::uint32_t /*attribute*/,
                                       std::span<std::uint8_t> /*buffer*/, std::uint32_t& length) {
    length = 0;
    return kCardNoService;
  }
  virtual std::uint32_t card_transmit(std::uint64_t /*card*/, std::span<const std::uint8_t> /*command*/,
                                      std::span<std::uint8_t> /*answer*/, std::uint32_t& received) {
    received = 0;
    return kCardNoService;
  }
  virtual void card_disconnect(std::uint64_t /*card*/) {}

  // Device interfaces.
  // The interface paths ("\\?\usb#...") of the present devices whose interface class is the GUID
  // `interface_class` ("{6B2F4E1A-...}"); 0, or the Windows error that ended the listing. A
  // machine without such devices lists none.
  virtual std::uint32_t device_interfaces(const std::string& interface_class, std::vector<std::string>& paths) {
    (void)interface_class;
    paths.clear();
    return 0;
  }

  // Device changes: arrivals and removals. From now on `sink` is called for each change, until
  // the subscription (never 0) is ended; a machine without changes gives 0.
  // By value: a machine that has changes keeps the sink.
  // NOLINTNEXTLINE(performance-unnecessary-value-param)
  virtual std::uint64_t subscribe_changes(DeviceChangeSink /*sink*/) { return 0; }
  virtual void unsubscribe_changes(std::uint64_t /*subscription*/) {}

  // Where a drive path such as "C:\log\skf.txt" lives on the host; by default the path itself.
  [[nodiscard]] virtual std::string host_path(const std::string& windows_path) const { return windows_path; }
};

// Installs the machine that the platform layer reaches (null removes it).
void install_machine(std::shared_ptr<Machine> machine);
std::shared_ptr<Machine> installed_machine();

}  // namespace skf::platform
