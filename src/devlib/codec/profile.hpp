// Command profiles: the per-device-type part of the command codec. A profile turns a command id,
// its build flags and its two parameter words into the header bytes CLA, INS, P1 and P2, and gives
// the frame encoder and response exchanger the frame tags, header length and buffer size.
//
// The profiles are constant data, one description each, served by one piece of code:
//
//   const Profile* profile = profile_for(device_type);     // none for a type without one
//   Header header = profile->header(flags, Command::VerifyPin, p1_word, p2_word);
//   writer.write(profile->request_tag); ... header.cla, header.ins, header.p1, header.p2
#pragma once

#include <cstddef>
#include <span>
#include <string_view>

#include "base/types.hpp"
#include "devlib/codec/command.hpp"
#include "devlib/codec/translators.hpp"

namespace skf::codec {

// One row of a command table.
struct CommandEntry {
  Command id;
  u8 cla;
  u8 ins;
  Translator p1;
  Translator p2;
};

// How the build flags and the entry's CLA byte make the CLA. The modifier value of the flags is
// 0x20 for bit 0, 0x40 for bit 1, 0x08 for bit 2, 0x04 for bit 3 and 0x10 for bit 4, ORed.
enum class ClaRule : u8 {
  Modifier,         // the modifier value alone; the entry's CLA byte is not used
  ModifierOrEntry,  // the modifier value ORed with the entry's CLA
  EntryOrLow4,      // the entry's CLA ORed with the modifier value of bits 0-3 (bit 4 adds nothing)
};

enum class Lookup : u8 {
  ById,        // binary search of a table in ascending id order
  ByPosition,  // the row at position = id; row i holds id i
};

// What a command id is sent as. A missing command still goes out: INS, P1 and P2 0xFF, and a CLA
// with the modifier bits, so that the token's answer decides the result.
struct Header {
  u8 cla;
  u8 ins;
  u8 p1;
  u8 p2;

  // CLA in the lowest byte, then INS, P1, P2.
  [[nodiscard]] constexpr u32 packed() const { return u32{cla} | (u32{ins} << 8) | (u32{p1} << 16) | (u32{p2} << 24); }
  friend constexpr bool operator==(const Header&, const Header&) = default;
};

inline constexpr u8 kMissing = 0xFF;  // INS, P1 and P2 of a command id the profile lacks

[[nodiscard]] constexpr u8 cla_modifier(u32 flags) {
  u32 value = 0;
  if ((flags & 0x01u) != 0) value |= 0x20u;
  if ((flags & 0x02u) != 0) value |= 0x40u;
  if ((flags & 0x04u) != 0) value |= 0x08u;
  if ((flags & 0x08u) != 0) value |= 0x04u;
  if ((flags & 0x10u) != 0) value |= 0x10u;
  return static_cast<u8>(value);
}

struct Profile {
  std::string_view name;
  u32 request_tag;     // first word of a tagged request frame; 0 for ISO APDUs, which carry none
  u32 response_tag;    // first word of a tagged response frame; 0 for ISO APDUs
  u32 header_length;   // 16 for tagged frames, 5 for ISO APDUs
  u32 minimum_buffer;  // the least frame buffer of the encoder and the exchanger
  u32 header_word;     // bytes 12-15 of a tagged frame, when the encoder takes the profile's word
  ClaRule cla_rule;
  Lookup lookup;
  std::span<const CommandEntry> commands;

  // The row of a command id, or none when the table lacks it.
  [[nodiscard]] const CommandEntry* find(Command id) const;

  [[nodiscard]] u8 cla(u32 flags, Command id) const;
  [[nodiscard]] u8 ins(Command id) const;
  [[nodiscard]] u8 p1(Command id, u32 word) const;
  [[nodiscard]] u8 p2(Command id, u32 word) const;
  [[nodiscard]] Header header(u32 flags, Command id, u32 p1_word, u32 p2_word) const;
};

extern const Profile KV_PROFILE_Type400;  // 0x400, 0x800, 0x801, 0x900, 0xA00
extern const Profile KV_PROFILE_Type100;  // 0x100, 0x101, 0x300, 0x500
extern const Profile KV_PROFILE_Type102;  // 0x102
extern const Profile KV_PROFILE_Type200;  // 0x200, 0x201, 0x202
extern const Profile KV_PROFILE_Type600;  // 0x600
extern const Profile KV_PROFILE_Type700;  // 0x700
extern const Profile KV_PROFILE_Type203;  // 0x203

// What a table's lookup relies on, checked where each table is defined: ascending ids for a search
// (an id may repeat, with identical rows), row i holding id i for positions.
[[nodiscard]] constexpr bool well_ordered(std::span<const CommandEntry> rows, Lookup lookup) {
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const u32 id = to_u32(rows[i].id);
    if (lookup == Lookup::ByPosition && id != i) return false;
    if (lookup == Lookup::ById && i > 0 && id < to_u32(rows[i - 1].id)) return false;
  }
  return true;
}

// The profile of a device type, chosen by its low 16 bits; none for a type without one.
[[nodiscard]] const Profile* profile_for(u32 device_type);

}  // namespace skf::codec
