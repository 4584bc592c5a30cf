// What the command codec needs to know of the device it serves: its type, byte order, sizes and
// transport. The device object fills one after reading the device information and re-creates the
// codec from it, so that frame and answer buffers are sized for the device.
#pragma once

#include <algorithm>
#include <span>

#include "base/bytes.hpp"
#include "base/log_table.hpp"
#include "base/types.hpp"
#include "devlib/codec/command.hpp"
#include "devlib/codec/profile.hpp"
#include "drivers/driver.hpp"

namespace skf::codec {

struct DeviceLink {
  u32 device_type = 0;
  bool swap_words = false;   // the token's u32 order differs from the host's: SwapWord reverses
  u32 max_command_data = 0;  // device information offset 84
  u32 alt_transfer = 0;      // device information offset 300 (0 unless the token announces it)
  const KV_DRV_METH* methods = nullptr;
  KV_DRV_CTX* context = nullptr;
  const LOG_FUNCLIST* log = nullptr;   // trace dumps of the sector and shared-buffer exchangers
  std::span<u8> shared_transfer = {};  // 0x700 only: the device's transfer area
};

// Build flags: what a command's class byte announces; the profile turns each into its modifier.
namespace build_flag {
inline constexpr u32 kCode = 0x01;             // an authentication code of the kept PIN ends the data
inline constexpr u32 kProtected = 0x02;        // a MAC, or data under the key-transfer encryption
inline constexpr u32 kContainer = 0x04;        // a container command without a code (feature 0x1)
inline constexpr u32 kCodeFingerprint = 0x08;  // the code of a PIN verified by fingerprint
inline constexpr u32 kCodeAdmin = 0x10;        // the code of the administrator's PIN
}  // namespace build_flag

// One command as a device operation asks for it. Pieces of data are sent in order, an empty piece
// adds nothing; `le` is the expected answer length written into the frame (0: the data length).
struct Request {
  Command id = Command::DeviceInfo;
  u32 flags = 0;  // CLA modifier bits
  u32 p1 = 0;
  u32 p2 = 0;
  u32 header_word = 0;
  u32 le = 0;
  std::span<const Bytes> data = {};
};

// What travels from a build to its exchange: the exchanger picks waits and APDU lengths by it.
struct CommandKey {
  u32 flags = 0;
  Command id = Command::DeviceInfo;
  u32 p1 = 0;
  u32 p2 = 0;
};

// Transports move whole 512-byte sectors, reading and writing the caller's buffer up to the next
// sector boundary; every frame and answer buffer is allocated to whole sectors for that reason.
inline constexpr u32 kSector = 512;
[[nodiscard]] constexpr std::size_t whole_sectors(std::size_t bytes) {
  return (bytes + kSector - 1) / kSector * kSector;
}

// The most one transfer moves. Both size fields come from the token and are held to it before a
// buffer is sized from them.
inline constexpr u32 kMaxTransfer = 0x10000;

// How an encoder or exchanger sizes its buffer from the device information.
enum class Sizing : u8 {
  LargerField,     // max(offset 84, offset 300) + 1024
  CommandField,    // max(profile minimum, offset 84 + 1024)
  CommandOr16K,    // max(offset 84, 16384)
  Large,           // max(0x40000, offset 84 + 1024)
  ProfileMinimum,  // the profile's minimum buffer
};

[[nodiscard]] constexpr u32 capacity_for(Sizing sizing, const DeviceLink& link, const Profile& profile) {
  const u32 command = std::min(link.max_command_data, kMaxTransfer);
  const u32 alternative = std::min(link.alt_transfer, kMaxTransfer);
  switch (sizing) {
    case Sizing::LargerField: return std::max(command, alternative) + 1024;
    case Sizing::CommandField: return std::max(profile.minimum_buffer, command + 1024);
    case Sizing::CommandOr16K: return std::max(command, u32{16384});
    case Sizing::Large: return std::max(u32{0x40000}, command + 1024);
    case Sizing::ProfileMinimum: break;
  }
  return profile.minimum_buffer;
}

// The 0x700 device's transfer area: frames from its start, answers from offset 65536.
inline constexpr std::size_t kSharedAnswerOffset = 65536;

}  // namespace skf::codec
