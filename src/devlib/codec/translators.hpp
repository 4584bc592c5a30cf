// Parameter translators: each turns a u32 parameter word of a command (a plain value, or a key,
// cipher or digest attribute word) into the P1 or P2 byte one device type expects. Every row of a
// command table names two of them. All are pure; a result wider than eight bits keeps its low byte.
#pragma once

#include "base/types.hpp"

namespace skf::codec {

using Translator = u8 (*)(u32 word);

namespace px {

// Fields of the words the translators read.
[[nodiscard]] constexpr u32 mode(u32 word) { return word & 0x7u; }          // cipher mode, bits 0-2
[[nodiscard]] constexpr u32 kind(u32 word) { return (word >> 16) & 0xFu; }  // 1 DES, 2 AES, 3 SM1, 4 SM4
[[nodiscard]] constexpr u32 sub_kind(u32 word) { return (word >> 20) & 0xFu; }
[[nodiscard]] constexpr u32 feedback(u32 word) { return (word >> 24) & 0xFu; }
[[nodiscard]] constexpr bool encrypting(u32 word) { return (word & 0x80u) != 0; }
[[nodiscard]] constexpr bool flag11(u32 word) { return (word & 0x800u) != 0; }
[[nodiscard]] constexpr bool second_pair(u32 word) { return (word & 0x20000000u) != 0; }

[[nodiscard]] constexpr u8 low8(u32 value) { return static_cast<u8>(value & 0xFFu); }
[[nodiscard]] constexpr u8 low8(i32 value) { return low8(static_cast<u32>(value)); }

// Algorithm kind 1-4 as 0x81-0x84; any other kind as 0.
[[nodiscard]] constexpr u8 kind_byte(u32 word) {
  const u32 k = kind(word);
  return k >= 1 && k <= 4 ? low8(0x80u | k) : u8{0};
}

// Key family of bits 24-26: SM2 1, the third family 2, RSA and anything else 0.
[[nodiscard]] constexpr u8 family_code(u32 word) {
  switch (word & 0x7000000u) {
    case 0x2000000u: return 1;
    case 0x4000000u: return 2;
    default: return 0;
  }
}

}  // namespace px

constexpr u8 KV_PX_Identity(u32 word) { return px::low8(word); }
constexpr u8 KV_PX_Zero(u32 /*word*/) { return 0; }
constexpr u8 KV_PX_Const2(u32 /*word*/) { return 2; }
constexpr u8 KV_PX_Const3(u32 /*word*/) { return 3; }
constexpr u8 KV_PX_Const4(u32 /*word*/) { return 4; }

// Digest family, bits 20-23.
constexpr u8 KV_PX_Bits20(u32 word) { return px::low8(px::sub_kind(word)); }
constexpr u8 KV_PX_DigestFlag(u32 word) { return (word & 0x1000000u) != 0 ? 0x81 : 0x01; }

// Cipher control byte: direction, key sub-kind, flag, mode. The sub-kind subtraction wraps for
// values below 5 (DES) or 6 (AES), and mode 0 puts 0xF into the high nibble.
constexpr u8 KV_PX_CipherControl(u32 word) {
  u32 out = px::encrypting(word) ? 0u : 0x01u;
  if (px::kind(word) == 1) out |= (px::sub_kind(word) - 5u) & 6u;
  if (px::kind(word) == 2) out |= (px::sub_kind(word) - 6u) & 6u;
  if (px::flag11(word)) out |= 0x08u;
  out |= (px::mode(word) - 1u) << 4;
  if (px::kind(word) == 3 && px::sub_kind(word) == 8) out |= 0x80u;
  return px::low8(out);
}

// Kind byte, with the feedback code in bits 4-6 for modes 3 and 4.
constexpr u8 KV_PX_CipherKindFeedback(u32 word) {
  if (word == 0) return 0;
  u32 out = px::kind_byte(word);
  const u32 mode = px::mode(word);
  const u32 f = px::feedback(word);
  if ((mode == 3 || mode == 4) && f != 0) out |= ((f - 1u) & 7u) << 4;
  return px::low8(out);
}

constexpr u8 KV_PX_CipherKind(u32 word) { return px::kind_byte(word); }
constexpr u8 KV_PX_ModeMinusOne(u32 word) { return px::low8(px::mode(word) - 1u); }
constexpr u8 KV_PX_ModePlusOne(u32 word) {
  return px::low8((px::mode(word) + 1u) | ((word & 0x20u) != 0 ? 0x10u : 0u));
}

constexpr u8 KV_PX_Family(u32 word) { return px::family_code(word); }
constexpr u8 KV_PX_FamilyPair(u32 word) {
  return px::low8(px::family_code(word) | (px::second_pair(word) ? 0u : 0x10u));
}
constexpr u8 KV_PX_FamilyFlag10(u32 word) { return px::low8(px::family_code(word) | (word & 0x10u)); }

// Family code, key-length code from the low byte L by algorithm kind, and the bit-11 flag. The
// length arithmetic is signed and divides toward zero, so short lengths give negative codes.
constexpr u8 KV_PX_FamilyKeyLen(u32 word) {
  const auto length = static_cast<i32>(word & 0xFFu);
  i32 code = 0;
  switch (px::kind(word)) {
    case 1: code = (length - 16) / 8 * 16 + 16; break;
    case 2: code = (length - 8) / 8 * 16 + 16; break;
    case 3: code = (length - 32) / 16 * 16; break;
    default: break;
  }
  return px::low8(px::family_code(word) | px::low8(code) | (px::flag11(word) ? 0x08u : 0u));
}

// Bit-length code (bits 8-11) in the low nibble, with flags 0x10 and 0x20 kept in place.
constexpr u8 KV_PX_GenKeyAttr(u32 word) { return px::low8(((word >> 8) & 0xFu) | (word & 0x30u)); }
constexpr u8 KV_PX_Bits16(u32 word) { return px::low8((word >> 16) & 0x3u); }
constexpr u8 KV_PX_Bit16To80(u32 word) { return (word & 0x10000u) != 0 ? u8{0x80} : u8{0}; }
constexpr u8 KV_PX_LowBit16(u32 word) { return px::low8((word & 0xFFu) | ((word & 0x10000u) != 0 ? 0x80u : 0u)); }
constexpr u8 KV_PX_OddToOne(u32 word) { return (word & 1u) != 0 ? u8{1} : px::low8(word); }
constexpr u8 KV_PX_IsZero(u32 word) { return word == 0 ? 1 : 0; }
constexpr u8 KV_PX_Bit8Plus2(u32 word) { return (word & 0x100u) != 0 ? 3 : 2; }
constexpr u8 KV_PX_Bit0(u32 word) { return px::low8(word & 1u); }

constexpr u8 KV_PX_Bits24(u32 word) { return px::low8((word >> 24) & 0x7u); }
constexpr u8 KV_PX_Bits24Pair(u32 word) { return px::low8(KV_PX_Bits24(word) | (px::second_pair(word) ? 0u : 0x10u)); }
constexpr u8 KV_PX_Bits24Flag10(u32 word) { return px::low8(KV_PX_Bits24(word) | (word & 0x10u)); }

constexpr u8 KV_PX_CipherMode700(u32 word) {
  u32 out = px::encrypting(word) ? 0u : 0x01u;
  out |= (px::mode(word) - 1u) << 4;
  if (px::kind(word) == 3) out |= 0x20u;
  return px::low8(out);
}

constexpr u8 KV_PX_KindOrFF(u32 word) {
  if (word == 0) return 0;
  return px::flag11(word) ? u8{0xFF} : px::kind_byte(word);
}

constexpr u8 KV_PX_Bit11FF(u32 word) { return px::flag11(word) ? 0xFF : 0x00; }

// Small codes of the wallet commands.
constexpr u8 KV_PX_Low2Code(u32 word) {
  const u32 v = word & 0x3u;
  return v == 1 || v == 2 ? px::low8(v) : u8{0};
}
constexpr u8 KV_PX_Low2Pick(u32 word) {
  if ((word & 0x2u) != 0) return 2;
  return (word & 0x1u) != 0 ? 1 : 0;
}
constexpr u8 KV_PX_Low3Minus1(u32 word) {
  const u32 v = word & 0x7u;
  return v >= 1 && v <= 6 ? px::low8(v - 1u) : u8{0};
}
constexpr u8 KV_PX_Low3Group(u32 word) {
  switch (word & 0x7u) {
    case 2: return 1;
    case 3: return 2;
    case 4:
    case 5: return 3;
    default: return 0;
  }
}
constexpr u8 KV_PX_Low3Code(u32 word) {
  const u32 v = word & 0x7u;
  return v >= 1 && v <= 3 ? px::low8(v - 1u) : u8{0};
}
constexpr u8 KV_PX_Bits45Code(u32 word) {
  const u32 v = (word >> 4) & 0x3u;
  return v != 0 ? px::low8(v - 1u) : u8{0};
}
constexpr u8 KV_PX_Bit4(u32 word) { return px::low8((word >> 4) & 1u); }
constexpr u8 KV_PX_Bits0or2(u32 word) { return (word & 0x5u) != 0 ? 1 : 0; }

}  // namespace skf::codec
