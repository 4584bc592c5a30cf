#include "devlib/codec/translators.hpp"

#include <gtest/gtest.h>

#include <array>
#include <string_view>

namespace skf::codec {
namespace {

struct Case {
  std::string_view name;
  Translator translate;
  u32 word;
  u8 expected;
};

#define CASE(fn, word, expected) \
  Case { #fn, fn, word, expected }

// Worked out by hand from the bit definitions. Words: cipher word = mode 0-2, bit 7 encrypt, bit 11
// flag, kind 16-19, sub-kind 20-23, feedback 24-27; key word = flags 4 and 5, length code 8-11,
// part 16-17, family 24-26, second pair 29; digest word = family 20-23, flag 24.
constexpr std::array kCases{
    CASE(KV_PX_Identity, 0x12345678, 0x78),
    CASE(KV_PX_Identity, 0x100, 0x00),
    CASE(KV_PX_Identity, 0xFF, 0xFF),
    CASE(KV_PX_Zero, 0xFFFFFFFF, 0x00),
    CASE(KV_PX_Const2, 0xFFFFFFFF, 0x02),
    CASE(KV_PX_Const3, 0, 0x03),
    CASE(KV_PX_Const4, 0x12345678, 0x04),

    CASE(KV_PX_Bits20, 0x00500000, 0x05),
    CASE(KV_PX_Bits20, 0xFFF0FFFF, 0x0F),
    CASE(KV_PX_Bits20, 0x0F0FFFFF, 0x00),
    CASE(KV_PX_DigestFlag, 0, 0x01),
    CASE(KV_PX_DigestFlag, 0x01000000, 0x81),
    CASE(KV_PX_DigestFlag, 0xFEFFFFFF, 0x01),

    // DES CBC encrypt, sub-kind 0: (0 - 5) & 6 = 2, (2 - 1) << 4 = 0x10.
    CASE(KV_PX_CipherControl, 0x10082, 0x12),
    CASE(KV_PX_CipherControl, 0x10002, 0x13),
    CASE(KV_PX_CipherControl, 0x20881, 0x0A),   // AES ECB encrypt, flag: (0 - 6) & 6 = 2, | 8
    CASE(KV_PX_CipherControl, 0x510082, 0x10),  // DES sub-kind 5: (5 - 5) & 6 = 0
    CASE(KV_PX_CipherControl, 0x710081, 0x02),  // DES sub-kind 7: 2
    CASE(KV_PX_CipherControl, 0x110081, 0x04),  // DES sub-kind 1: (1 - 5) & 6 = 4
    CASE(KV_PX_CipherControl, 0x820081, 0x02),  // AES sub-kind 8: 2
    CASE(KV_PX_CipherControl, 0x830082, 0x90),  // SM1 sub-kind 8: 0x80; no sub-kind bits
    CASE(KV_PX_CipherControl, 0x730082, 0x10),  // SM1 sub-kind 7: nothing
    CASE(KV_PX_CipherControl, 0x40080, 0xF0),   // mode 0: (0 - 1) << 4 keeps 0xF0
    CASE(KV_PX_CipherControl, 0, 0xF1),
    CASE(KV_PX_CipherControl, 0x40007, 0x61),  // SM4 mode 7 decrypt
    CASE(KV_PX_CipherKindFeedback, 0x04040003, 0xB4),
    CASE(KV_PX_CipherKindFeedback, 0x04040002, 0x84),
    CASE(KV_PX_CipherKindFeedback, 0x0404000B, 0xB4),  // only bits 0-2 are the mode
    CASE(KV_PX_CipherKindFeedback, 0, 0x00),
    CASE(KV_PX_CipherKindFeedback, 0x01010004, 0x81),  // feedback 1: (1 - 1) << 4 = 0
    CASE(KV_PX_CipherKindFeedback, 0x08020003, 0xF2),  // feedback 8: 7 << 4
    CASE(KV_PX_CipherKindFeedback, 0x09020003, 0x82),  // feedback 9: (9 - 1) & 7 = 0
    CASE(KV_PX_CipherKindFeedback, 0x00030003, 0x83),  // no feedback code
    CASE(KV_PX_CipherKindFeedback, 0x02050003, 0x10),  // unknown kind 5: kind byte 0
    CASE(KV_PX_CipherKind, 0, 0x00),
    CASE(KV_PX_CipherKind, 0x10000, 0x81),
    CASE(KV_PX_CipherKind, 0x40000, 0x84),
    CASE(KV_PX_CipherKind, 0x50000, 0x00),
    CASE(KV_PX_CipherKind, 0xFFF3FFFF, 0x83),
    CASE(KV_PX_ModeMinusOne, 0, 0xFF),
    CASE(KV_PX_ModeMinusOne, 1, 0x00),
    CASE(KV_PX_ModeMinusOne, 7, 0x06),
    CASE(KV_PX_ModeMinusOne, 0xF8, 0xFF),
    CASE(KV_PX_ModePlusOne, 0, 0x01),
    CASE(KV_PX_ModePlusOne, 7, 0x08),
    CASE(KV_PX_ModePlusOne, 0x23, 0x14),
    CASE(KV_PX_ModePlusOne, 0xFFFFFFDF, 0x08),

    CASE(KV_PX_Family, 0x1000000, 0x00),
    CASE(KV_PX_Family, 0x2000000, 0x01),
    CASE(KV_PX_Family, 0x4000000, 0x02),
    CASE(KV_PX_Family, 0x3000000, 0x00),  // two family bits: no family
    CASE(KV_PX_Family, 0x6000000, 0x00),
    CASE(KV_PX_Family, 0xFA000000, 0x01),  // bits 27-31 are not the family
    CASE(KV_PX_FamilyPair, 0x1000000, 0x10),
    CASE(KV_PX_FamilyPair, 0x21000000, 0x00),
    CASE(KV_PX_FamilyPair, 0x2000000, 0x11),
    CASE(KV_PX_FamilyPair, 0x24000000, 0x02),
    CASE(KV_PX_FamilyPair, 0, 0x10),
    CASE(KV_PX_FamilyFlag10, 0x2000010, 0x11),
    CASE(KV_PX_FamilyFlag10, 0x4000020, 0x02),
    CASE(KV_PX_FamilyFlag10, 0x10, 0x10),
    CASE(KV_PX_FamilyKeyLen, 0x2010018, 0x21),  // SM2 family, DES, L 24
    CASE(KV_PX_FamilyKeyLen, 0x20010, 0x20),    // AES, L 16
    CASE(KV_PX_FamilyKeyLen, 0x10008, 0x00),
    CASE(KV_PX_FamilyKeyLen, 0x10010, 0x10),
    CASE(KV_PX_FamilyKeyLen, 0x20018, 0x30),
    CASE(KV_PX_FamilyKeyLen, 0x20020, 0x40),
    CASE(KV_PX_FamilyKeyLen, 0x30020, 0x00),    // SM1, L 32
    CASE(KV_PX_FamilyKeyLen, 0x30040, 0x20),    // SM1, L 64
    CASE(KV_PX_FamilyKeyLen, 0x10001, 0x00),    // -15 / 8 truncates to -1: -16 + 16
    CASE(KV_PX_FamilyKeyLen, 0x10000, 0xF0),    // -16 / 8 = -2: -32 + 16 = -16
    CASE(KV_PX_FamilyKeyLen, 0x30014, 0x00),    // -12 / 16 truncates to 0
    CASE(KV_PX_FamilyKeyLen, 0x30000, 0xE0),    // -32 / 16 = -2: -32
    CASE(KV_PX_FamilyKeyLen, 0x200FF, 0xF0),    // 247 / 8 = 30: 496 keeps 0xF0
    CASE(KV_PX_FamilyKeyLen, 0x2010818, 0x29),  // flag bit 11
    CASE(KV_PX_FamilyKeyLen, 0x4040010, 0x02),  // SM4: no length code
    CASE(KV_PX_GenKeyAttr, 0x800, 0x08),
    CASE(KV_PX_GenKeyAttr, 0x30, 0x30),
    CASE(KV_PX_GenKeyAttr, 0xF3F, 0x3F),
    CASE(KV_PX_GenKeyAttr, 0x10C0, 0x00),
    CASE(KV_PX_Bits16, 0x30000, 0x03),
    CASE(KV_PX_Bits16, 0x20000, 0x02),
    CASE(KV_PX_Bits16, 0x40000, 0x00),
    CASE(KV_PX_Bits16, 0xFFFCFFFF, 0x00),

    CASE(KV_PX_Bit16To80, 0x10000, 0x80),
    CASE(KV_PX_Bit16To80, 0xFFFEFFFF, 0x00),
    CASE(KV_PX_LowBit16, 0x10005, 0x85),
    CASE(KV_PX_LowBit16, 0x1FF, 0xFF),
    CASE(KV_PX_LowBit16, 0x2007F, 0x7F),
    CASE(KV_PX_OddToOne, 4, 0x04),
    CASE(KV_PX_OddToOne, 5, 0x01),
    CASE(KV_PX_OddToOne, 0x102, 0x02),
    CASE(KV_PX_OddToOne, 0xFFFFFFFF, 0x01),
    CASE(KV_PX_IsZero, 0, 0x01),
    CASE(KV_PX_IsZero, 0x100, 0x00),
    CASE(KV_PX_Bit8Plus2, 0x100, 0x03),
    CASE(KV_PX_Bit8Plus2, 0xFFFFFEFF, 0x02),
    CASE(KV_PX_Bit0, 3, 0x01),
    CASE(KV_PX_Bit0, 0xFFFFFFFE, 0x00),

    CASE(KV_PX_Bits24, 0x7000000, 0x07),
    CASE(KV_PX_Bits24, 0x8000000, 0x00),
    CASE(KV_PX_Bits24, 0xFFFFFFFF, 0x07),
    CASE(KV_PX_Bits24Pair, 0x1000000, 0x11),
    CASE(KV_PX_Bits24Pair, 0x21000000, 0x01),
    CASE(KV_PX_Bits24Pair, 0, 0x10),
    CASE(KV_PX_Bits24Flag10, 0x2000010, 0x12),
    CASE(KV_PX_Bits24Flag10, 0x2000020, 0x02),
    CASE(KV_PX_CipherMode700, 0x30082, 0x30),   // SM1 CBC encrypt
    CASE(KV_PX_CipherMode700, 0x830082, 0x30),  // no sub-kind bit here
    CASE(KV_PX_CipherMode700, 0x40001, 0x01),
    CASE(KV_PX_CipherMode700, 0, 0xF1),
    CASE(KV_PX_KindOrFF, 0, 0x00),
    CASE(KV_PX_KindOrFF, 0x40800, 0xFF),
    CASE(KV_PX_KindOrFF, 0x800, 0xFF),
    CASE(KV_PX_KindOrFF, 0x40000, 0x84),
    CASE(KV_PX_KindOrFF, 0x70000, 0x00),
    CASE(KV_PX_Bit11FF, 0x800, 0xFF),
    CASE(KV_PX_Bit11FF, 0xFFFFF7FF, 0x00),

    CASE(KV_PX_Low2Code, 1, 0x01),
    CASE(KV_PX_Low2Code, 2, 0x02),
    CASE(KV_PX_Low2Code, 3, 0x00),
    CASE(KV_PX_Low2Code, 0x5, 0x01),
    CASE(KV_PX_Low2Pick, 3, 0x02),
    CASE(KV_PX_Low2Pick, 1, 0x01),
    CASE(KV_PX_Low2Pick, 4, 0x00),
    CASE(KV_PX_Low3Minus1, 1, 0x00),
    CASE(KV_PX_Low3Minus1, 6, 0x05),
    CASE(KV_PX_Low3Minus1, 7, 0x00),
    CASE(KV_PX_Low3Minus1, 0xE, 0x05),
    CASE(KV_PX_Low3Group, 2, 0x01),
    CASE(KV_PX_Low3Group, 3, 0x02),
    CASE(KV_PX_Low3Group, 4, 0x03),
    CASE(KV_PX_Low3Group, 5, 0x03),
    CASE(KV_PX_Low3Group, 6, 0x00),
    CASE(KV_PX_Low3Group, 1, 0x00),
    CASE(KV_PX_Low3Group, 0xA, 0x01),
    CASE(KV_PX_Low3Code, 1, 0x00),
    CASE(KV_PX_Low3Code, 2, 0x01),
    CASE(KV_PX_Low3Code, 3, 0x02),
    CASE(KV_PX_Low3Code, 4, 0x00),
    CASE(KV_PX_Low3Code, 0xB, 0x02),
    CASE(KV_PX_Bits45Code, 0x10, 0x00),
    CASE(KV_PX_Bits45Code, 0x20, 0x01),
    CASE(KV_PX_Bits45Code, 0x30, 0x02),
    CASE(KV_PX_Bits45Code, 0, 0x00),
    CASE(KV_PX_Bits45Code, 0x3F, 0x02),
    CASE(KV_PX_Bits45Code, 0x40, 0x00),
    CASE(KV_PX_Bit4, 0x10, 0x01),
    CASE(KV_PX_Bit4, 0xEF, 0x00),
    CASE(KV_PX_Bits0or2, 1, 0x01),
    CASE(KV_PX_Bits0or2, 4, 0x01),
    CASE(KV_PX_Bits0or2, 0xFA, 0x00),
};

#undef CASE

TEST(Translators, GiveTheWorkedOutBytes) {
  for (const Case& c : kCases) {
    EXPECT_EQ(c.translate(c.word), c.expected) << c.name << "(0x" << std::hex << c.word << ")";
  }
}

// Command tables are constant data: the translators must be usable while they are built.
static_assert(KV_PX_CipherControl(0x10082) == 0x12 && KV_PX_FamilyKeyLen(0x10000) == 0xF0);

}  // namespace
}  // namespace skf::codec
