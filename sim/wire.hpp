// Byte helpers and status words shared by the token's command handlers (internal to sim/).
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "sim/personality.hpp"

namespace sim {

using Bytes = std::vector<std::uint8_t>;
using View = std::span<const std::uint8_t>;

// Status words the token answers with.
namespace sw {
inline constexpr std::uint16_t kOk = 0x9000;
inline constexpr std::uint16_t kBusy = 0x5A5A;
inline constexpr std::uint16_t kTriesLeft = 0x63C0;  // | remaining tries; 0x63C0 alone: blocked
inline constexpr std::uint16_t kWrongLength = 0x6700;
inline constexpr std::uint16_t kIncompatible = 0x6981;  // not a file of this kind
inline constexpr std::uint16_t kSecurity = 0x6982;
inline constexpr std::uint16_t kConditions = 0x6985;
inline constexpr std::uint16_t kBadData = 0x6A80;
inline constexpr std::uint16_t kNotFound = 0x6A82;
inline constexpr std::uint16_t kFileFull = 0x6A84;  // beyond the end of the file
inline constexpr std::uint16_t kBadP1P2 = 0x6A86;
inline constexpr std::uint16_t kNoSpace = 0x6A88;
inline constexpr std::uint16_t kExists = 0x6A89;
inline constexpr std::uint16_t kUnknownIns = 0x6D00;
inline constexpr std::uint16_t kUnknownCla = 0x6E00;
inline constexpr std::uint16_t kBadFrame = 0x6F00;
// An SM2 signature that does not verify: the one status word the host reads as a bad signature.
inline constexpr std::uint16_t kBadSignature = 0x6F11;
}  // namespace sw

inline std::uint32_t get_u32(View bytes, std::size_t at, ByteOrder order) {
  std::uint32_t value = 0;
  for (std::size_t i = 0; i < 4; ++i) {
    const std::size_t index = order == ByteOrder::Little ? 3 - i : i;
    value = (value << 8) | bytes[at + index];
  }
  return value;
}

inline std::uint16_t get_u16(View bytes, std::size_t at, ByteOrder order) {
  return order == ByteOrder::Little ? static_cast<std::uint16_t>(bytes[at] | (bytes[at + 1] << 8))
                                    : static_cast<std::uint16_t>((bytes[at] << 8) | bytes[at + 1]);
}

inline void put_u32(std::span<std::uint8_t> bytes, std::size_t at, std::uint32_t value, ByteOrder order) {
  for (std::size_t i = 0; i < 4; ++i) {
    const auto byte = static_cast<std::uint8_t>(value >> (8 * i));
    bytes[at + (order == ByteOrder::Little ? i : 3 - i)] = byte;
  }
}

inline void put_u16(std::span<std::uint8_t> bytes, std::size_t at, std::uint16_t value, ByteOrder order) {
  const auto low = static_cast<std::uint8_t>(value);
  const auto high = static_cast<std::uint8_t>(value >> 8);
  bytes[at] = order == ByteOrder::Little ? low : high;
  bytes[at + 1] = order == ByteOrder::Little ? high : low;
}

inline void append_u32(Bytes& out, std::uint32_t value, ByteOrder order) {
  out.resize(out.size() + 4);
  put_u32(out, out.size() - 4, value, order);
}

inline void append_u16(Bytes& out, std::uint16_t value, ByteOrder order) {
  out.resize(out.size() + 2);
  put_u16(out, out.size() - 2, value, order);
}

}  // namespace sim
