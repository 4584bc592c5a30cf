// skf_sim_server: one simulated machine served on 127.0.0.1 for Windows hosts under Wine, whose
// volume calls the shim forwards here. See --help.
#include <signal.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sim/machine.hpp"
#include "sim/server/server.hpp"

namespace {

constexpr std::string_view kHelp = R"(usage: skf_sim_server [OPTION]...
Serves one simulated machine on 127.0.0.1, at a port the system picks, until it receives SIGTERM,
SIGINT or a shutdown message. The machine has a token at drive E:, formatted (a master file named
"Tolmar", no application), fingerprint-capable (feature flags 0x600), with room in a directory
for 64 directories and 64 files besides its key file, and 1 MiB in all. Its device is
authenticated with SM4 under the 16 bytes "1234567812345678" (6 tries).

  --port-file FILE     write the port there (a decimal line) once listening, and remove the file
                       on exit; without it the port is printed on standard output
  --blank              the token has no file system
  --big-endian         the token sends its numbers big-endian
  --sm-cipher N        the token's secure-messaging cipher index, 1 to 4 (default 4)
  --drive X:KIND       one more drive at letter X; KIND is token (a second token like the first,
                       its own serial number), removable, fixed or cdrom (no token); repeatable
  --exit-with-parent   stop when the process that started the server ends
  --help               this text

The other kinds of device, each with a token like the first (its own serial number) that speaks
the frames of its device type; each option is repeatable:
  --sd-card X:TYPE:FILE[:absent]
                       an SD card in a removable drive X whose token (device type TYPE, 100 or
                       102) answers in the mailbox file FILE; with :absent the card lacks the
                       file until the host creates it
  --sd-raw X           an SD card in a removable drive X whose token (device type 101) answers in
                       its sectors from block 1024
  --cdrom-token X      a CD-ROM drive X with a token (device type 900)
  --reader NAME:TYPE   a smart-card reader NAME holding a token of device type TYPE (200, 201 or
                       202)
  --pipe-device PATH   a USB token (device type 800) with the pipe interface PATH, such as
                       \\?\usb#vid_2f1e&pid_0801#sim0001#{6b2f4e1a-3c57-4d2b-9a61-4b5650495045}
)";

struct ExtraDrive {
  char letter;
  std::string kind;
};

enum class DeviceKind { SdCard, SdRaw, CdRomToken, Reader, PipeDevice };

// One device of the other kinds: where it is (a letter, a reader name or an interface path),
// its device type and, for an SD card, its mailbox file.
struct ExtraDevice {
  DeviceKind kind;
  std::string place;
  std::uint32_t device_type;
  std::string mailbox;
  bool mailbox_absent = false;
};

struct Options {
  std::optional<std::string> port_file;
  bool blank = false;
  bool big_endian = false;
  std::uint32_t sm_cipher = 4;
  std::vector<ExtraDrive> drives;
  std::vector<ExtraDevice> devices;
  bool exit_with_parent = false;
};

[[noreturn]] void usage_error(const std::string& message) {
  std::fprintf(stderr, "skf_sim_server: %s (see --help)\n", message.c_str());
  std::exit(2);
}

bool is_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// "X" alone: a drive letter.
char letter_of(const std::string& option, const std::string& value) {
  if (value.size() != 1 || !is_letter(value[0])) usage_error(option + " takes a drive letter");
  return value[0];
}

// A device type among the allowed ones, written in hex without a prefix ("100").
std::uint32_t device_type_of(const std::string& option, const std::string& value,
                             std::initializer_list<std::uint32_t> allowed) {
  char* end = nullptr;
  const unsigned long type = std::strtoul(value.c_str(), &end, 16);
  if (value.empty() || *end != 0 || std::find(allowed.begin(), allowed.end(), type) == allowed.end()) {
    usage_error(option + " names a device type it does not take: " + value);
  }
  return static_cast<std::uint32_t>(type);
}

// Splits "a:b:c" at its colons.
std::vector<std::string> parts_of(const std::string& value) {
  std::vector<std::string> parts(1);
  for (const char c : value) {
    if (c == ':') {
      parts.emplace_back();
    } else {
      parts.back().push_back(c);
    }
  }
  return parts;
}

ExtraDevice sd_card(const std::string& value) {
  const auto parts = parts_of(value);
  if (parts.size() < 3 || parts.size() > 4 || parts[2].empty() || (parts.size() == 4 && parts[3] != "absent")) {
    usage_error("--sd-card takes X:TYPE:FILE or X:TYPE:FILE:absent");
  }
  return {DeviceKind::SdCard, std::string(1, letter_of("--sd-card", parts[0])),
          device_type_of("--sd-card", parts[1], {0x100, 0x102}), parts[2], parts.size() == 4};
}

ExtraDevice reader(const std::string& value) {
  const auto colon = value.rfind(':');
  if (colon == std::string::npos || colon == 0) usage_error("--reader takes NAME:TYPE");
  return {DeviceKind::Reader,
          value.substr(0, colon),
          device_type_of("--reader", value.substr(colon + 1), {0x200, 0x201, 0x202}),
          {}};
}

Options parse(int argc, char** argv) {
  Options options;
  const std::vector<std::string_view> args(argv + 1, argv + argc);
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string_view arg = args[i];
    const auto value = [&]() -> std::string {
      if (i + 1 >= args.size()) usage_error(std::string(arg) + " needs a value");
      return std::string(args[++i]);
    };
    if (arg == "--help") {
      std::fputs(kHelp.data(), stdout);
      std::exit(0);
    } else if (arg == "--port-file") {
      options.port_file = value();
    } else if (arg == "--blank") {
      options.blank = true;
    } else if (arg == "--big-endian") {
      options.big_endian = true;
    } else if (arg == "--sm-cipher") {
      const std::string n = value();
      if (n.size() != 1 || n[0] < '1' || n[0] > '4') usage_error("--sm-cipher takes 1 to 4");
      options.sm_cipher = static_cast<std::uint32_t>(n[0] - '0');
    } else if (arg == "--drive") {
      const std::string drive = value();
      const bool letter =
          drive.size() > 2 && ((drive[0] >= 'A' && drive[0] <= 'Z') || (drive[0] >= 'a' && drive[0] <= 'z'));
      const std::string kind = letter && drive[1] == ':' ? drive.substr(2) : "";
      if (kind != "token" && kind != "removable" && kind != "fixed" && kind != "cdrom") {
        usage_error("--drive takes X:token, X:removable, X:fixed or X:cdrom");
      }
      options.drives.push_back({drive[0], kind});
    } else if (arg == "--sd-card") {
      options.devices.push_back(sd_card(value()));
    } else if (arg == "--sd-raw") {
      options.devices.push_back({DeviceKind::SdRaw, std::string(1, letter_of("--sd-raw", value())), 0x101, {}});
    } else if (arg == "--cdrom-token") {
      options.devices.push_back(
          {DeviceKind::CdRomToken, std::string(1, letter_of("--cdrom-token", value())), 0x900, {}});
    } else if (arg == "--reader") {
      options.devices.push_back(reader(value()));
    } else if (arg == "--pipe-device") {
      const std::string path = value();
      if (!path.starts_with("\\\\?\\")) usage_error("--pipe-device takes an interface path \\\\?\\...");
      options.devices.push_back({DeviceKind::PipeDevice, path, 0x800, {}});
    } else if (arg == "--exit-with-parent") {
      options.exit_with_parent = true;
    } else {
      usage_error("unknown argument " + std::string(arg));
    }
  }
  return options;
}

// The answer to reset of every reader's card: a direct-convention card offering T=0 and T=1,
// whose eight historical bytes name the simulation (the last byte is the check byte).
constexpr std::array<std::uint8_t, 13> kReaderAtr{0x3B, 0x88, 0x80, 0x01, 'K', 'V', '-', 'S', 'I', 'M', '-', '1', 0x72};

// Kept out of line: inlined into main, GCC 12 takes the default serial for uninitialized (a false alarm).
[[gnu::noinline]] sim::Personality personality(const Options& options, unsigned number,
                                               std::uint32_t device_type = 0x400) {
  sim::Personality p;
  p.device_type = device_type;
  p.order = options.big_endian ? sim::ByteOrder::Big : sim::ByteOrder::Little;
  p.sm_cipher_index = options.sm_cipher;
  p.features = 0x200 | 0x400;  // a fingerprint token: 37-byte fingerprint entries, file rights from the caller
  p.files_per_directory = 64;
  p.total_bytes = 1024 * 1024;
  p.blank = options.blank;
  // Tokens of one machine differ in their serial numbers: ...001, ...002.
  p.serial.back() = static_cast<std::uint8_t>('0' + number);
  p.printable_serial.back() = static_cast<char>('0' + number);
  return p;
}

void build(sim::Machine& machine, const Options& options) {
  machine.add_token('E', personality(options, 1));
  unsigned tokens = 1;
  for (const auto& drive : options.drives) {
    if (drive.kind == "token") {
      machine.add_token(drive.letter, personality(options, ++tokens));
    } else {
      machine.add_drive(drive.letter, drive.kind == "fixed"   ? sim::DriveKind::Fixed
                                      : drive.kind == "cdrom" ? sim::DriveKind::CdRom
                                                              : sim::DriveKind::Removable);
    }
  }
  for (const auto& device : options.devices) {
    const sim::Personality p = personality(options, ++tokens, device.device_type);
    switch (device.kind) {
      case DeviceKind::SdCard: {
        const char letter = device.place[0];
        machine.add_sd_card(letter, device.mailbox, p);
        if (device.mailbox_absent) machine.remove_file(std::string(1, letter) + ":\\" + device.mailbox);
        break;
      }
      case DeviceKind::SdRaw: machine.add_token(device.place[0], p); break;
      case DeviceKind::CdRomToken: machine.add_token(device.place[0], p, sim::DriveKind::CdRom); break;
      case DeviceKind::Reader:
        machine.add_reader(device.place, p.printable_serial, {kReaderAtr.begin(), kReaderAtr.end()}, p);
        break;
      case DeviceKind::PipeDevice: machine.add_pipe_device(device.place, p); break;
    }
  }
}

// Written under another name and renamed, so that a reader never sees half a port.
void write_port_file(const std::string& path, std::uint16_t port) {
  const std::string partial = path + ".partial";
  {
    std::ofstream out(partial, std::ios::trunc);
    out << port << '\n';
    if (!out.flush()) throw std::runtime_error("cannot write " + partial);
  }
  if (std::rename(partial.c_str(), path.c_str()) != 0) throw std::runtime_error("cannot write " + path);
}

}  // namespace

int main(int argc, char** argv) {
  const Options options = parse(argc, argv);
  try {
    // The stop signals arrive on a descriptor, before any thread starts (threads inherit the mask).
    sigset_t stop;
    sigemptyset(&stop);
    for (const int signal : {SIGTERM, SIGINT, SIGHUP}) sigaddset(&stop, signal);
    if (pthread_sigmask(SIG_BLOCK, &stop, nullptr) != 0) throw std::runtime_error("cannot block signals");
    const int stop_fd = signalfd(-1, &stop, SFD_CLOEXEC);
    if (stop_fd < 0) throw std::runtime_error("cannot watch signals");
    if (options.exit_with_parent && (prctl(PR_SET_PDEATHSIG, SIGTERM) != 0 || getppid() == 1)) {
      throw std::runtime_error("the parent is gone");
    }

    sim::Machine machine;
    build(machine, options);
    sim::server::LoopbackServer server(machine);
    if (options.port_file) {
      write_port_file(*options.port_file, server.port());
    } else {
      std::printf("%u\n", server.port());
      std::fflush(stdout);
    }
    server.run(stop_fd);
    if (options.port_file) std::remove(options.port_file->c_str());
    ::close(stop_fd);
  } catch (const std::exception& error) {
    std::fprintf(stderr, "skf_sim_server: %s\n", error.what());
    if (options.port_file) std::remove(options.port_file->c_str());
    return 1;
  }
  return 0;
}
