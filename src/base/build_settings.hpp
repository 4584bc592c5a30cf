// Build settings: the values that only a token's maker knows. They must match the firmware of
// the tokens the library is built for; change them here and nowhere else.
#pragma once

#include <array>
#include <cstdint>

namespace skf::settings {

// The device type this build serves: tokens that appear as removable drives, reached through
// SCSI pass-through.
inline constexpr std::uint32_t kDeviceType = 0x400;

// The identity check of a freshly opened drive: the 16 probe bytes the library writes (followed
// by a zero byte and zeros to 512 bytes), and the first 16 bytes the maker's token answers.
inline constexpr std::array<std::uint8_t, 16> kIdentityProbe{0x4B, 0x56, 0x2D, 0x50, 0x52, 0x4F, 0x42, 0x45,
                                                             0x2D, 0x53, 0x4B, 0x46, 0x2D, 0x30, 0x30, 0x31};
inline constexpr std::array<std::uint8_t, 16> kIdentityReply{0x4B, 0x56, 0x2D, 0x54, 0x4F, 0x4B, 0x45, 0x4E,
                                                             0x2D, 0x53, 0x4B, 0x46, 0x2D, 0x41, 0x43, 0x4B};

// The pair of values that the token requires as P1 and P2 before it erases its whole file system.
inline constexpr std::uint8_t kEraseGuardP1 = 0x45;
inline constexpr std::uint8_t kEraseGuardP2 = 0x52;

// The guard words that the two guarded management commands carry in the frame's length field
// (enable with P1 1, query with P1 2); the token refuses either command without its own word.
// The high bit stays clear: some frame encoders read the field as a signed length.
inline constexpr std::uint32_t kManageEnableGuard = 0x4D47454E;
inline constexpr std::uint32_t kManageQueryGuard = 0x4D475152;

// The PIN that a format request gives the new application's administrator and user where the
// request names none (6 to 16 characters, each below 0x80).
inline constexpr const char* kDefaultPin = "594286";

// The mask that a new session key's token random is XORed with. Any fixed value serves; one
// build uses one value.
inline constexpr std::array<std::uint8_t, 16> kSessionKeyMask{'S', 'e', 's', 's', 'i', 'o', 'n', '-',
                                                              'K', 'e', 'y', '-', 'M', 'a', 's', 'k'};

}  // namespace skf::settings
