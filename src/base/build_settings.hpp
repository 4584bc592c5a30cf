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

// A device-interface class as the system writes its GUID: Data1, Data2, Data3, then eight bytes.
struct InterfaceClass {
  std::uint32_t data1;
  std::uint16_t data2;
  std::uint16_t data3;
  std::array<std::uint8_t, 8> data4;
};

// The device-interface class that the token's vendor driver registers for its two bulk pipes
// (device type 0x800), and the one of the second vendor driver (device type 0x801).
inline constexpr InterfaceClass kPipeInterfaceClass{
    0x6B2F4E1A, 0x3C57, 0x4D2B, {0x9A, 0x61, 0x4B, 0x56, 0x50, 0x49, 0x50, 0x45}};
inline constexpr InterfaceClass kSecondPipeInterfaceClass{
    0x6B2F4E1B, 0x3C57, 0x4D2B, {0x9A, 0x61, 0x4B, 0x56, 0x50, 0x49, 0x50, 0x32}};
// The system's own classes: HID devices, and smart-card readers.
inline constexpr InterfaceClass kHidInterfaceClass{
    0x4D1E55B2, 0xF16F, 0x11CF, {0x88, 0xCB, 0x00, 0x11, 0x11, 0x00, 0x00, 0x30}};
inline constexpr InterfaceClass kReaderInterfaceClass{
    0x50DD5230, 0xBA8A, 0x11D1, {0xBF, 0x5D, 0x00, 0x00, 0xF8, 0x05, 0xF5, 0x30}};

// The USB ids of the maker's devices, as four upper-case hex digits: the vendor, the token, and
// the tokens that are reached through the pipes of the first and the second vendor driver.
inline constexpr const char* kVendorId = "2F1E";
inline constexpr const char* kTokenProductId = "0401";
inline constexpr const char* kPipeProductId = "0801";
inline constexpr const char* kSecondPipeProductId = "0802";

}  // namespace skf::settings
