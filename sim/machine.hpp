// The simulated machine: drive letters with their types, volumes opened by "\\.\X:", and the
// control calls on them. Tokens sit behind removable (or CD-ROM) drives; other drives are plain
// volumes that refuse the token's vendor commands. Every entry point takes and gives bytes, so
// that the same machine can be served to another process.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>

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

  // SD cards with a mailbox file.
  // [device files]

  // Smart-card readers.
  // [readers]

  // USB devices with the token's pipe interface.
  // [device interfaces]

  // Watching arrivals and removals.
  // [device changes]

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
  };
  struct Handle {
    char letter;
    unsigned generation;
  };

  // [device files: state]
  // [readers: state]
  // [device interfaces: state]
  // [device changes: state]

  mutable std::mutex mutex_;
  std::map<char, Drive> drives_;
  std::map<std::uint64_t, Handle> handles_;
  std::uint64_t next_id_ = 1;
};

// One SCSI pass-through request on a volume (`token` null: the drive is no token).
std::uint32_t pass_through(Token* token, std::span<const std::uint8_t> in, std::span<std::uint8_t> out,
                           std::uint32_t& returned);

}  // namespace sim
