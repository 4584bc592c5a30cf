// The SCSI pass-through transports: the token is a drive, and frames travel in SCSI commands
// issued through the system's pass-through control call on the drive's volume. One
// implementation serves every such transport; a PassThroughKind row says how each differs.
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "drivers/driver.hpp"
#include "platform/volume.hpp"

namespace skf::drivers {

// The pass-through request as the system defines it on x64, followed in the same buffer by its
// sense and data areas. The control call reads and writes this one buffer.
namespace spt {
inline constexpr std::uint32_t kIoctl = 0x4D004;  // IOCTL_SCSI_PASS_THROUGH
inline constexpr std::size_t kLength = 0;         // u16: size of the request, 56
inline constexpr std::size_t kScsiStatus = 2;
inline constexpr std::size_t kPathId = 3;
inline constexpr std::size_t kTargetId = 4;
inline constexpr std::size_t kLun = 5;
inline constexpr std::size_t kCdbLength = 6;
inline constexpr std::size_t kSenseLength = 7;
inline constexpr std::size_t kDirection = 8;  // 0 to the device, 1 from it
inline constexpr std::size_t kTransferLength = 12;
inline constexpr std::size_t kTimeout = 16;  // seconds
inline constexpr std::size_t kDataOffsetField = 24;
inline constexpr std::size_t kSenseOffsetField = 32;
inline constexpr std::size_t kCdb = 36;
inline constexpr std::size_t kSense = 60;
inline constexpr std::size_t kData = 92;
inline constexpr std::uint16_t kRequestSize = 56;
inline constexpr std::uint8_t kSenseSize = 24;
inline constexpr std::size_t kMaxTransfer = 65536;  // 128 sectors: what the data area is sized for
inline constexpr std::size_t kBufferSize = 65632;
inline constexpr std::uint32_t kSector = 512;
inline constexpr std::uint32_t kLockVolume = 0x90018;    // FSCTL_LOCK_VOLUME, no buffers
inline constexpr std::uint32_t kUnlockVolume = 0x9001C;  // FSCTL_UNLOCK_VOLUME
}  // namespace spt

using CommandBlock = std::array<std::uint8_t, 16>;

// The token's vendor commands: 0xC0 writes a command block of `sectors` to it, 0xC1 reads its
// answer (0x04 at byte 4, the sector count at byte 8).
CommandBlock vendor_command_block(bool write, std::uint8_t sectors);

struct PassThroughKind {
  const char* mutex_prefix;  // the letter follows: one global mutex per drive letter
  platform::DriveType drive_type;
  bool upper_case_names;  // the enumeration lists upper-case letters
  bool identity_check;    // the open proves the device is the maker's token
  CommandBlock (*command_block)(bool write, std::uint8_t sectors);
  // Each write is bracketed by a volume lock and unlock, on systems that need it (major version 6
  // and later), so that no other handle reaches the volume during the write.
  bool lock_volume_for_writes = false;
  // The narrow open drives the volume by overlapped calls on a completion event of its own; the
  // wide open stays blocking.
  bool overlapped = false;
};

// Whether the running system needs a volume lock around a write: major version 6 or later. A
// version that cannot be read takes none, as the older systems.
bool system_needs_volume_lock();

// The device state of an open pass-through context.
struct PassThroughBlock {
  PassThroughBlock() = default;
  PassThroughBlock(const PassThroughBlock&) = delete;
  PassThroughBlock& operator=(const PassThroughBlock&) = delete;
  ~PassThroughBlock() {
    platform::volume_close(volume);
    platform::event_close(completion);
  }

  platform::VolumeHandle volume = nullptr;
  platform::EventHandle completion = nullptr;  // set while the volume is overlapped and the event exists
  bool overlapped = false;
  std::uint32_t letter = 0;  // the drive letter the device was opened by
  std::array<std::uint8_t, spt::kBufferSize> buffer{};
  // How far from its start the buffer may hold anything but zeros: a send clears that much, so
  // that clearing the whole buffer costs what the transfers moved, not 64 KiB a command.
  std::size_t written = 0;
};

std::uint32_t pass_through_send(const PassThroughKind& kind, KV_DRV_CTX* context, const std::uint8_t* data,
                                std::uint32_t length);
std::uint32_t pass_through_receive(const PassThroughKind& kind, KV_DRV_CTX* context, std::uint8_t* buffer,
                                   std::uint32_t length, std::uint32_t* count);
template <typename Char>
std::uint32_t pass_through_open(const PassThroughKind& kind, KV_DRV_CTX* context, const Char* name, KV_DRV_SendFn send,
                                KV_DRV_RecvFn receive);
void pass_through_close(KV_DRV_CTX* context);
// The drive walk of every drive-letter transport: each drive of the kind's drive type that `open`
// opens is closed again with `close` and listed. Of the kind it reads the drive type and the case.
template <typename Char>
std::uint32_t pass_through_enumerate(const PassThroughKind& kind, KV_DRV_CTX* context, Char** list,
                                     std::uint32_t (*open)(KV_DRV_CTX*, const Char*),
                                     void (*close)(KV_DRV_CTX*) = pass_through_close);

}  // namespace skf::drivers
