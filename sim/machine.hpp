// The simulated machine: drive letters with their types, volumes opened by "\\.\X:", and the
// control calls on them. Tokens sit behind removable (or CD-ROM) drives; other drives are plain
// volumes that refuse the token's vendor commands. Every entry point takes and gives bytes, so
// that the same machine can be served to another process.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "sim/personality.hpp"
#include "sim/token.hpp"

namespace sim {

enum class DriveKind { Removable, Fixed, CdRom };

// Windows error codes the machine reports.
namespace win {
inline constexpr std::uint32_t kInvalidFunction = 1;
inline constexpr std::uint32_t kFileNotFound = 2;
inline constexpr std::uint32_t kInvalidHandle = 6;
inline constexpr std::uint32_t kGenFailure = 31;
inline constexpr std::uint32_t kInvalidParameter = 87;
inline constexpr std::uint32_t kInvalidName = 123;
inline constexpr std::uint32_t kDeviceNotConnected = 1167;
}  // namespace win

// Control codes the volumes answer.
inline constexpr std::uint32_t kScsiPassThrough = 0x4D004;
inline constexpr std::uint32_t kLockVolume = 0x90018;
inline constexpr std::uint32_t kUnlockVolume = 0x9001C;

class Machine {
 public:
  Machine();
  ~Machine();
  Machine(const Machine&) = delete;
  Machine& operator=(const Machine&) = delete;

  // A token behind drive `letter`; the machine owns it.
  Token& add_token(char letter, Personality personality = {}, DriveKind kind = DriveKind::Removable);
  // A drive that is no token.
  void add_drive(char letter, DriveKind kind);
  // The drive disappears: it is no longer listed or opened, and handles opened before fail.
  void unplug(char letter);
  // It comes back, its token powered up afresh (its files kept).
  void plug(char letter);
  [[nodiscard]] Token* token(char letter);
  [[nodiscard]] std::size_t open_handles() const;
  // How often the volume of a drive was asked to lock and to unlock, by any handle.
  struct VolumeLockRequests {
    unsigned locks = 0;
    unsigned unlocks = 0;
  };
  [[nodiscard]] VolumeLockRequests volume_lock_requests(char letter) const;

  // SD cards with a mailbox file. Every drive but a CD-ROM holds ordinary files, by name in any
  // case; on an SD card the token's firmware answers in its mailbox file: a write at offset 0 of
  // that file goes to Token::write, a read at offset 0 comes from Token::read. The card comes with
  // the mailbox file, 65,536 zero bytes.
  Token& add_sd_card(char letter, std::string mailbox_name, Personality personality);
  // Test access to the files: "E:\name" paths.
  void remove_file(const std::string& path);
  [[nodiscard]] std::optional<std::vector<std::uint8_t>> file_content(const std::string& path) const;
  // The raw entry points. A handle opened unbuffered moves whole 512-byte sectors only (87
  // otherwise), as the system requires; a missing file gives 2; handles close with close().
  [[nodiscard]] bool file_exists(const std::string& path) const;
  std::uint32_t create_zeroed_file(const std::string& path, std::uint32_t size);
  std::uint32_t open_file(const std::string& path, bool unbuffered, std::uint64_t& id);
  std::uint32_t write_at_start(std::uint64_t id, std::span<const std::uint8_t> data, std::uint32_t& count);
  std::uint32_t read_at_start(std::uint64_t id, std::span<std::uint8_t> data, std::uint32_t& count);

  // Smart-card readers, each with a token as its card, in the order they were added. The token
  // speaks the frames of its device type (0x200 and 0x201 ISO APDUs, 0x202 its own frame).
  Token& add_reader(std::string name, std::string serial, std::vector<std::uint8_t> atr, Personality personality);
  // The reader disappears (connections to it fail as with a removed card) and comes back, its
  // token powered up afresh.
  void unplug_reader(const std::string& name);
  void plug_reader(const std::string& name);
  // Answers with more data than `bytes` come in chunks of that size: 61 xx, then GET RESPONSE
  // (0: whole, the default).
  void answer_in_chunks(const std::string& name, std::size_t bytes);
  // The next `count` connects fail with `error`. A stopped service (0x8010001E) also ends every
  // context established before.
  void fail_connects(std::uint32_t error, unsigned count);
  [[nodiscard]] unsigned connect_attempts() const;
  [[nodiscard]] std::size_t open_card_handles() const;  // contexts and connections
  // The commands the readers were sent, as they arrived.
  [[nodiscard]] std::vector<std::vector<std::uint8_t>> card_commands() const;

  // The raw entry points of the smart-card service; results are its codes.
  std::uint32_t card_establish(std::uint64_t& context);
  void card_release(std::uint64_t context);
  std::uint32_t card_list_readers(std::uint64_t context, std::string& names) const;  // each name NUL-ended
  std::uint32_t card_connect(std::uint64_t context, const std::string& reader, std::uint64_t& card,
                             std::uint32_t& protocol);
  std::uint32_t card_attribute(std::uint64_t card, std::uint32_t attribute, std::span<std::uint8_t> buffer,
                               std::uint32_t& length);
  std::uint32_t card_transmit(std::uint64_t card, std::span<const std::uint8_t> command, std::span<std::uint8_t> answer,
                              std::uint32_t& returned);
  void card_disconnect(std::uint64_t card);

  // USB devices with the token's pipe interface.
  // A token whose vendor driver registers the interface `interface_path`, such as
  // "\\?\usb#vid_2f1e&pid_0801#sim0001#{<class GUID>}": it is listed under the class GUID that
  // ends the path, and reached through the pipe files "<path>\PIPE01" (command blocks, to
  // Token::write) and "<path>\PIPE00" (answers, from Token::read). Paths compare in any case.
  Token& add_pipe_device(std::string interface_path, Personality personality = {});
  // The device leaves the listing and its open pipes fail; back, it is powered up afresh.
  void unplug_pipe_device(const std::string& interface_path);
  void plug_pipe_device(const std::string& interface_path);
  [[nodiscard]] Token* pipe_token(const std::string& interface_path);
  [[nodiscard]] std::size_t open_pipe_handles() const;
  // The raw entry points: the present devices of an interface class ("{...}", any case), in the
  // order they were added; and the pipe files, each transfer whole 512-byte sectors at offset 0
  // (87 otherwise). open_file, write_at_start and read_at_start reach these; close() ends a pipe.
  [[nodiscard]] std::vector<std::string> interface_paths(const std::string& interface_class) const;
  std::uint32_t open_pipe(const std::string& path, std::uint64_t& id);
  [[nodiscard]] bool is_pipe(std::uint64_t id) const;
  std::uint32_t write_pipe(std::uint64_t id, std::uint64_t offset, std::span<const std::uint8_t> data,
                           std::uint32_t& count);
  std::uint32_t read_pipe(std::uint64_t id, std::uint64_t offset, std::span<std::uint8_t> data, std::uint32_t& count);

  // Watching arrivals and removals, as the system broadcasts them: a drive by the bit of its
  // letter (bit 0 for A) and its drive type, a device interface by its path. Watchers are called
  // under the machine's lock, after the change: they must not call the machine.
  struct Change {
    bool arrival = false;
    std::uint32_t unit_mask = 0;   // 0 for a device interface
    std::uint32_t drive_type = 0;  // the drive's type, as drive_type() gave it while present
    std::string path;              // empty for a drive
  };
  using ChangeWatcher = std::function<void(const Change&)>;
  std::uint64_t watch_changes(ChangeWatcher watcher);  // never 0
  void unwatch_changes(std::uint64_t watch);
  // A device interface comes or goes.
  void announce_interface(bool arrival, const std::string& path);

  // The raw entry points: what the platform layer asks of the system.
  [[nodiscard]] std::string drive_roots() const;              // "E:\F:\..." in drive order
  [[nodiscard]] std::uint32_t drive_type(char letter) const;  // 1 no root, 2 removable, 3 fixed, 5 CD-ROM
  std::uint32_t open(const std::string& path, std::uint64_t& id);
  std::uint32_t control(std::uint64_t id, std::uint32_t code, std::span<const std::uint8_t> in,
                        std::span<std::uint8_t> out, std::uint32_t& returned);
  void close(std::uint64_t id);

 private:
  struct Drive {
    DriveKind kind = DriveKind::Removable;
    std::shared_ptr<Token> token;
    bool present = true;
    unsigned generation = 0;  // counts the plug-ins: a handle belongs to one
    VolumeLockRequests lock_requests;
  };
  struct Handle {
    char letter;
    unsigned generation;
  };

  // The files of each drive, by upper-case name, and the name of its mailbox ("" for none).
  struct FileSystem {
    std::string mailbox;
    std::map<std::string, std::vector<std::uint8_t>> files;
  };
  struct OpenFile {
    char letter;
    std::string name;
    bool unbuffered;
  };
  // The drive and name of a path "X:\name" (name upper-cased); false for any other path.
  static bool split_file_path(const std::string& path, char& letter, std::string& name);
  // Under mutex_: the open file behind a drive-file handle, checked for a transfer of `length`
  // bytes, with the token that answers in it (null for an ordinary file); or a Windows error.
  std::uint32_t transfer_target(std::uint64_t id, std::size_t length, OpenFile*& file, std::shared_ptr<Token>& token);
  std::map<char, FileSystem> file_systems_;
  std::map<std::uint64_t, OpenFile> open_files_;  // each also in handles_, which close() ends
  // readers.cpp
  struct Reader {
    std::string name;
    std::string serial;
    std::vector<std::uint8_t> atr;
    std::shared_ptr<Token> token;
    bool present = true;
    unsigned generation = 0;
    std::size_t chunk = 0;
  };
  struct CardHandle {
    std::string reader;
    unsigned generation;
    std::vector<std::uint8_t> rest;  // what GET RESPONSE hands out next, its status word last
  };
  Reader* reader(const std::string& name);
  std::vector<Reader> readers_;
  std::map<std::uint64_t, unsigned> card_contexts_;  // by id: the service run it belongs to
  std::map<std::uint64_t, CardHandle> cards_;
  unsigned service_run_ = 0;
  std::uint32_t connect_fault_ = 0;
  unsigned connect_faults_ = 0;
  unsigned connect_attempts_ = 0;
  std::vector<std::vector<std::uint8_t>> card_commands_;
  // Pipe devices, in the order they were added; a pipe handle names its device by index.
  struct PipeDevice {
    std::string path;
    std::shared_ptr<Token> token;
    bool present = true;
    unsigned generation = 0;
  };
  struct PipeHandle {
    std::size_t device;
    bool commands;  // PIPE01; otherwise PIPE00
    unsigned generation;
  };
  PipeDevice* find_pipe_device(const std::string& interface_path);  // under mutex_
  std::vector<PipeDevice> pipe_devices_;
  std::map<std::uint64_t, PipeHandle> pipe_handles_;
  // Device changes: the watchers, and the announcement of a drive's change (lock held).
  void announce_drive(char letter, bool arrival);
  std::map<std::uint64_t, ChangeWatcher> watchers_;
  std::uint64_t next_watch_ = 1;

  mutable std::mutex mutex_;
  std::map<char, Drive> drives_;
  std::map<std::uint64_t, Handle> handles_;
  std::uint64_t next_id_ = 1;
};

// One SCSI pass-through request on a volume (`token` null: the drive is no token).
std::uint32_t pass_through(Token* token, std::span<const std::uint8_t> in, std::span<std::uint8_t> out,
                           std::uint32_t& returned);

}  // namespace sim
