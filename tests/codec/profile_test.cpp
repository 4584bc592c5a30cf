#include "devlib/codec/profile.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <string>
#include <string_view>

namespace skf::codec {
namespace {

constexpr Command id(u32 value) { return static_cast<Command>(value); }

// The command table by profile column: one token per id 0-103, "--" where the profile has no row.
// A token of four digits is the row's CLA then its INS; two digits are the INS of a row with CLA
// 0x80 (0x00 for every row of the 0x700 profile).
struct Column {
  const Profile* profile;
  std::string_view tokens;
  u8 usual_cla;
};

// clang-format off
const std::array kColumns{
  Column{&KV_PROFILE_Type400,
    "82 80 B3 B0 B2 B1 B4 B4 B4 B4 "  // 0-9
    "93 91 90 92 98 94 95 95 A6 A7 "  // 10-19
    "A3 A4 A5 A0 A1 A2 C0 C2 C3 C1 "  // 20-29
    "E1 E2 E3 97 96 -- -- -- -- -- "  // 30-39
    "-- -- F1 F1 70 71 72 73 74 75 "  // 40-49
    "76 77 7B 7C A8 A9 B5 -- -- -- "  // 50-59
    "-- -- -- -- -- -- -- -- -- C4 "  // 60-69
    "E4 E6 E5 B7 7D 7E F3 7E F9 F8 "  // 70-79
    "FB FA 79 AA E7 E8 B4 E9 EA E4 "  // 80-89
    "E5 E6 E7 E8 93 -- F4 50 52 51 "  // 90-99
    "EC EB EC EB",                    // 100-103
    0x80},
  Column{&KV_PROFILE_Type100,
    "82 80 B3 B0 B2 B1 B4 B4 B4 B4 "  // 0-9
    "93 91 90 92 98 94 95 95 A6 A7 "  // 10-19
    "A3 A4 A5 A0 A1 A2 C0 C2 C3 C1 "  // 20-29
    "E1 E2 E3 97 96 -- -- -- -- -- "  // 30-39
    "-- -- F1 F1 -- -- -- -- -- -- "  // 40-49
    "-- -- -- -- -- -- -- -- -- -- "  // 50-59
    "-- -- -- -- -- -- -- -- -- -- "  // 60-69
    "E4 E6 E5 B7 -- -- -- -- -- -- "  // 70-79
    "-- -- -- AA E7 E8 B4 E9 EA E4 "  // 80-89
    "E5 E6 E7 E8 93 E9 F4 -- -- -- "  // 90-99
    "-- -- -- --",                    // 100-103
    0x80},
  Column{&KV_PROFILE_Type102,
    "82 80 B3 B0 B2 B1 B4 B4 B4 B4 "  // 0-9
    "93 91 90 92 98 94 95 95 A6 A7 "  // 10-19
    "A3 A4 A5 A0 A1 A2 C0 C2 C3 C1 "  // 20-29
    "E1 E2 E3 97 96 B7 B8 B9 BA BC "  // 30-39
    "BD BB F1 F1 -- -- -- -- -- -- "  // 40-49
    "-- -- -- -- -- -- -- -- -- -- "  // 50-59
    "-- -- -- -- -- -- -- -- -- -- "  // 60-69
    "-- -- -- -- -- -- -- -- -- -- "  // 70-79
    "-- -- -- -- -- -- -- -- -- -- "  // 80-89
    "-- -- -- -- -- -- -- -- -- -- "  // 90-99
    "-- -- -- --",                    // 100-103
    0x80},
  Column{&KV_PROFILE_Type200,
    "AA 0080 B3 B0 B2 B1 B4 B4 B4 B4 "            // 0-9
    "EA 00A4 E0 E4 98 94 95 95 A6 A7 "            // 10-19
    "A3 88 BC 0020 A1 A2 CF C2 C3 C1 "            // 20-29
    "E1 E2 E3 CE 00D6 -- -- -- -- -- "            // 30-39
    "-- -- F1 F1 0070 0071 0072 0073 0074 0075 "  // 40-49
    "0076 0077 7B 7C A8 -- B5 -- -- -- "          // 50-59
    "-- -- -- -- -- -- -- -- -- C4 "              // 60-69
    "E4 E6 E5 B7 7D 7E -- 7E F9 F8 "              // 70-79
    "FB FA 0079 -- -- -- -- -- -- -- "            // 80-89
    "-- -- -- -- -- -- F4 -- -- -- "              // 90-99
    "-- -- -- --",                                // 100-103
    0x80},
  Column{&KV_PROFILE_Type600,
    "82 80 B3 B0 B2 B1 B4 B4 B4 B4 "  // 0-9
    "93 91 90 92 98 94 95 95 A6 A7 "  // 10-19
    "A3 A4 A5 A0 A1 A2 C0 C2 C3 C1 "  // 20-29
    "E1 E2 E3 97 96 -- -- -- -- -- "  // 30-39
    "-- -- F1 -- -- -- -- -- -- -- "  // 40-49
    "-- -- -- -- -- -- -- -- -- -- "  // 50-59
    "-- -- -- -- -- -- -- -- F2 -- "  // 60-69
    "E4 E6 E5 B7 -- -- -- -- -- -- "  // 70-79
    "-- -- -- AA E7 E8 B4 -- -- -- "  // 80-89
    "-- -- -- -- -- -- F4 -- -- -- "  // 90-99
    "-- -- -- --",                    // 100-103
    0x80},
  Column{&KV_PROFILE_Type700,
    "86 84 ED E9 EA EB C1 C1 C1 C1 "  // 0-9
    "FA E1 E0 E2 E8 E3 E4 E4 9F 9E "  // 10-19
    "33 34 35 30 36 37 EC F0 F1 ED "  // 20-29
    "F2 F3 F4 E6 E5 -- -- -- -- -- "  // 30-39
    "-- -- -- -- -- -- -- -- -- -- "  // 40-49
    "-- -- -- -- -- -- -- D0 D1 D2 "  // 50-59
    "D4 D5 D6 D7 D8 D9 B0 B1 -- -- "  // 60-69
    "-- -- -- -- -- -- -- -- -- -- "  // 70-79
    "-- -- -- -- -- -- -- -- -- -- "  // 80-89
    "-- -- -- -- -- -- -- -- -- -- "  // 90-99
    "-- -- -- --",                    // 100-103
    0x00},
  Column{&KV_PROFILE_Type203,
    "82 80 B3 B0 B2 B1 B4 B4 B4 B4 "  // 0-9
    "EA A4 E0 E4 98 94 95 95 A6 A7 "  // 10-19
    "A3 88 BC 20 A1 A2 CF C2 C3 C1 "  // 20-29
    "E1 E2 E3 CE D6 -- -- -- -- -- "  // 30-39
    "-- -- F1 F1 70 71 72 73 74 75 "  // 40-49
    "76 77 7B 7C A8 -- B5 -- -- -- "  // 50-59
    "-- -- -- -- -- -- -- -- -- -- "  // 60-69
    "-- -- -- -- -- -- -- -- -- -- "  // 70-79
    "-- -- -- -- -- -- -- -- -- -- "  // 80-89
    "-- -- -- -- -- -- -- -- -- -- "  // 90-99
    "-- -- -- --",                    // 100-103
    0x80},
};
// clang-format on

u8 hex_byte(std::string_view two) { return static_cast<u8>(std::stoul(std::string(two), nullptr, 16)); }

TEST(CommandTable, EveryProfileGivesTheInsAndClaOfItsColumn) {
  for (const Column& column : kColumns) {
    const Profile& profile = *column.profile;
    std::string_view rest = column.tokens;
    for (u32 i = 0; i < kCommandCount; ++i) {
      const std::size_t end = std::min(rest.find(' '), rest.size());
      const std::string_view token = rest.substr(0, end);
      rest.remove_prefix(std::min(end + 1, rest.size()));
      SCOPED_TRACE(std::string(profile.name) + ", id " + std::to_string(i));
      const CommandEntry* entry = profile.find(id(i));
      if (token == "--") {
        EXPECT_EQ(entry, nullptr);
        EXPECT_EQ(profile.ins(id(i)), 0xFF);
        continue;
      }
      ASSERT_NE(entry, nullptr);
      ASSERT_TRUE(token.size() == 2 || token.size() == 4) << token;
      EXPECT_EQ(entry->id, id(i));
      EXPECT_EQ(profile.ins(id(i)), hex_byte(token.substr(token.size() - 2)));
      EXPECT_EQ(entry->cla, token.size() == 4 ? hex_byte(token.substr(0, 2)) : column.usual_cla);
    }
    EXPECT_TRUE(rest.empty()) << profile.name;
  }
}

// Rows per profile, with the second row of id 73 in the 0x400 table.
TEST(CommandTable, ProfilesHoldTheirEntryCounts) {
  EXPECT_EQ(KV_PROFILE_Type400.commands.size(), 85u);
  EXPECT_EQ(KV_PROFILE_Type100.commands.size(), 55u);
  EXPECT_EQ(KV_PROFILE_Type102.commands.size(), 44u);
  EXPECT_EQ(KV_PROFILE_Type200.commands.size(), 63u);
  EXPECT_EQ(KV_PROFILE_Type600.commands.size(), 46u);
  EXPECT_EQ(KV_PROFILE_Type700.commands.size(), 46u);
  EXPECT_EQ(KV_PROFILE_Type203.commands.size(), 49u);

  const auto& rows = KV_PROFILE_Type400.commands;
  EXPECT_EQ(std::ranges::count(rows, Command::CipherUpdateEx, &CommandEntry::id), 2);
  const CommandEntry* found = KV_PROFILE_Type400.find(Command::CipherUpdateEx);
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found->ins, 0xB7);
}

// The translators of the 0x400 column; its other rows take both words as they are.
struct Translators {
  u32 id;
  Translator p1;
  Translator p2;
};

constexpr std::array kColumn400{
    Translators{1, KV_PX_Identity, KV_PX_Zero},
    Translators{2, KV_PX_Identity, KV_PX_Zero},
    Translators{3, KV_PX_Identity, KV_PX_Zero},
    Translators{4, KV_PX_CipherControl, KV_PX_CipherKindFeedback},
    Translators{5, KV_PX_Zero, KV_PX_Zero},
    Translators{6, KV_PX_Bits20, KV_PX_DigestFlag},
    Translators{7, KV_PX_Bits20, KV_PX_Const2},
    Translators{8, KV_PX_Bits20, KV_PX_Const3},
    Translators{9, KV_PX_Zero, KV_PX_Const4},
    Translators{13, KV_PX_Bit0, KV_PX_Bit8Plus2},
    Translators{14, KV_PX_Identity, KV_PX_IsZero},
    Translators{19, KV_PX_Bit16To80, KV_PX_Identity},
    Translators{23, KV_PX_Identity, KV_PX_OddToOne},
    Translators{26, KV_PX_FamilyPair, KV_PX_GenKeyAttr},
    Translators{27, KV_PX_FamilyPair, KV_PX_Bits16},
    Translators{28, KV_PX_FamilyPair, KV_PX_Bits16},
    Translators{29, KV_PX_FamilyFlag10, KV_PX_ModePlusOne},
    Translators{30, KV_PX_CipherKind, KV_PX_Family},
    Translators{31, KV_PX_CipherKind, KV_PX_FamilyKeyLen},
    Translators{32, KV_PX_ModeMinusOne, KV_PX_CipherKind},
    Translators{45, KV_PX_Identity, KV_PX_LowBit16},
    Translators{56, KV_PX_CipherControl, KV_PX_CipherKindFeedback},
    Translators{69, KV_PX_FamilyPair, KV_PX_Identity},
    Translators{70, KV_PX_Family, KV_PX_Identity},
    Translators{71, KV_PX_CipherControl, KV_PX_CipherKindFeedback},
    Translators{72, KV_PX_CipherControl, KV_PX_CipherKindFeedback},
    Translators{73, KV_PX_CipherControl, KV_PX_CipherKindFeedback},
    Translators{86, KV_PX_Bits20, KV_PX_Identity},
    Translators{87, KV_PX_CipherControl, KV_PX_CipherKindFeedback},
    Translators{88, KV_PX_CipherControl, KV_PX_CipherKindFeedback},
    Translators{100, KV_PX_CipherControl, KV_PX_CipherKindFeedback},
    Translators{101, KV_PX_CipherControl, KV_PX_CipherKindFeedback},
    Translators{102, KV_PX_CipherControl, KV_PX_CipherKindFeedback},
};

// Where another profile departs from the 0x400 column.
struct Departure {
  std::array<const Profile*, 6> profiles;  // unused places stay null
  u32 first;
  u32 last;
  Translator p1;
  Translator p2;
};

const Profile* const k100 = &KV_PROFILE_Type100;
const Profile* const k102 = &KV_PROFILE_Type102;
const Profile* const k200 = &KV_PROFILE_Type200;
const Profile* const k600 = &KV_PROFILE_Type600;
const Profile* const k700 = &KV_PROFILE_Type700;
const Profile* const k203 = &KV_PROFILE_Type203;

const std::array kDepartures{
    Departure{{k102, k700}, 0, 0, KV_PX_Zero, KV_PX_Zero},
    Departure{{k700}, 3, 3, KV_PX_Identity, KV_PX_Bit11FF},
    Departure{{k700}, 4, 4, KV_PX_CipherMode700, KV_PX_KindOrFF},
    Departure{{k700}, 5, 5, KV_PX_Zero, KV_PX_Identity},
    Departure{{k700}, 9, 9, KV_PX_Bits20, KV_PX_Const4},
    Departure{{k700}, 13, 13, KV_PX_Identity, KV_PX_Identity},
    Departure{{k100, k102, k200, k600, k700, k203}, 19, 19, KV_PX_Identity, KV_PX_Identity},
    Departure{{k102}, 23, 23, KV_PX_Identity, KV_PX_Bit0},
    Departure{{k100, k200, k600, k700, k203}, 23, 23, KV_PX_Identity, KV_PX_Identity},
    Departure{{k700}, 26, 26, KV_PX_Bits24Pair, KV_PX_GenKeyAttr},
    Departure{{k600}, 27, 27, KV_PX_Family, KV_PX_Bits16},
    Departure{{k700}, 27, 28, KV_PX_Bits24Pair, KV_PX_Bits16},
    Departure{{k700}, 29, 29, KV_PX_Bits24Flag10, KV_PX_ModePlusOne},
    Departure{{k700}, 30, 31, KV_PX_CipherKind, KV_PX_Bits24},
    Departure{{k102}, 35, 35, KV_PX_Low2Code, KV_PX_Bit4},
    Departure{{k102}, 36, 36, KV_PX_Low2Pick, KV_PX_Bit4},
    Departure{{k102}, 37, 37, KV_PX_Bit0, KV_PX_Identity},
    Departure{{k102}, 38, 38, KV_PX_Low3Group, KV_PX_Bits0or2},
    Departure{{k102}, 39, 39, KV_PX_Low3Code, KV_PX_Identity},
    Departure{{k102}, 40, 40, KV_PX_Bits45Code, KV_PX_Bit4},
    Departure{{k102}, 41, 41, KV_PX_Low3Minus1, KV_PX_Identity},
    Departure{{k200, k203}, 45, 45, KV_PX_Identity, KV_PX_Identity},
    Departure{{k700}, 57, 67, KV_PX_Identity, KV_PX_Identity},
};

Translators expected_translators(const Profile& profile, u32 i) {
  for (const Departure& d : kDepartures) {
    if (i >= d.first && i <= d.last && std::ranges::find(d.profiles, &profile) != d.profiles.end()) {
      return {i, d.p1, d.p2};
    }
  }
  for (const Translators& t : kColumn400) {
    if (t.id == i) return t;
  }
  return {i, KV_PX_Identity, KV_PX_Identity};  // also ids 68 (0x600) and 95 (0x100), which 0x400 lacks
}

TEST(CommandTable, EveryRowNamesTheTranslatorsOfItsProfile) {
  for (const Column& column : kColumns) {
    for (const CommandEntry& row : column.profile->commands) {
      const Translators expected = expected_translators(*column.profile, to_u32(row.id));
      EXPECT_EQ(row.p1, expected.p1) << column.profile->name << ", id " << to_u32(row.id);
      EXPECT_EQ(row.p2, expected.p2) << column.profile->name << ", id " << to_u32(row.id);
    }
  }
}

TEST(Profile, FrameConstantsOfEachProfile) {
  struct Expected {
    const Profile* profile;
    u32 request_tag, response_tag, header_length, minimum_buffer, header_word;
  };
  for (const Expected& e : {
           Expected{&KV_PROFILE_Type400, 0x48200153, 0x48200152, 16, 3096, 0},
           Expected{&KV_PROFILE_Type100, 0x48200153, 0x48200152, 16, 3096, 0},
           Expected{&KV_PROFILE_Type102, 0x48200153, 0x48200152, 16, 3096, 0x55555555},
           Expected{&KV_PROFILE_Type200, 0, 0, 5, 65536, 0},
           Expected{&KV_PROFILE_Type600, 0x48200253, 0x48200252, 16, 3096, 0},
           Expected{&KV_PROFILE_Type700, 0x34A50153, 0x34A50152, 16, 3096, 0},
           Expected{&KV_PROFILE_Type203, 0, 0, 5, 65536, 0},
       }) {
    SCOPED_TRACE(std::string(e.profile->name));
    EXPECT_EQ(e.profile->request_tag, e.request_tag);
    EXPECT_EQ(e.profile->response_tag, e.response_tag);
    EXPECT_EQ(e.profile->header_length, e.header_length);
    EXPECT_EQ(e.profile->minimum_buffer, e.minimum_buffer);
    EXPECT_EQ(e.profile->header_word, e.header_word);
  }
}

TEST(Profile, HeadersOfTheProductProfile) {
  const Profile& p = KV_PROFILE_Type400;
  // An odd P2 word goes out as 1.
  EXPECT_EQ(p.header(0, Command::VerifyPin, 1, 5), (Header{0x00, 0xA0, 0x01, 0x01}));
  EXPECT_EQ(p.header(0, Command::VerifyPin, 0, 4), (Header{0x00, 0xA0, 0x00, 0x04}));
  // Bit 16 of the P1 word becomes 0x80 here, while the 0x100 profile takes the low byte.
  EXPECT_EQ(p.p1(Command::ResetSecurity, 0x10000), 0x80);
  EXPECT_EQ(KV_PROFILE_Type100.p1(Command::ResetSecurity, 0x10000), 0x00);
  // Secure messaging: flags 2 give CLA 0x40; P2 word 0 gives 1, any other 0.
  EXPECT_EQ(p.header(2, Command::WriteKeyRecord, 2, 0), (Header{0x40, 0x98, 0x02, 0x01}));
  EXPECT_EQ(p.header(2, Command::WriteKeyRecord, 1, 9), (Header{0x40, 0x98, 0x01, 0x00}));
  // The entry's CLA 0x80 is never sent.
  EXPECT_EQ(p.cla(0, Command::DeviceInfo), 0x00);
  EXPECT_EQ(p.header(0x1F, Command::Cipher, 0x10082, 0x04040003), (Header{0x7C, 0xB2, 0x12, 0xB4}));
}

TEST(Profile, ModifierBitsOfTheFlags) {
  EXPECT_EQ(cla_modifier(0x01), 0x20);
  EXPECT_EQ(cla_modifier(0x02), 0x40);
  EXPECT_EQ(cla_modifier(0x04), 0x08);
  EXPECT_EQ(cla_modifier(0x08), 0x04);
  EXPECT_EQ(cla_modifier(0x10), 0x10);
  EXPECT_EQ(cla_modifier(3), 0x60);
  EXPECT_EQ(cla_modifier(12), 0x0C);
  EXPECT_EQ(cla_modifier(0xFFFFFFE0), 0x00);  // bits above 4 carry nothing
}

TEST(Profile, ClaRulesOfTheOtherProfiles) {
  // Modifier value ORed with the entry's CLA, or alone for a missing id.
  EXPECT_EQ(KV_PROFILE_Type100.cla(0x1F, Command::DeviceInfo), 0xFC);
  EXPECT_EQ(KV_PROFILE_Type100.cla(2, Command::FpRegister), 0x40);
  EXPECT_EQ(KV_PROFILE_Type200.cla(0, Command::Select), 0x00);
  EXPECT_EQ(KV_PROFILE_Type200.cla(1, Command::Select), 0x20);
  EXPECT_EQ(KV_PROFILE_Type200.cla(4, Command::DeviceInfo), 0x88);
  EXPECT_EQ(KV_PROFILE_Type600.cla(0x10, Command::DeviceInfo), 0x90);
  // Entry CLA ORed with bits 0-3 only.
  EXPECT_EQ(KV_PROFILE_Type203.cla(0x1F, Command::DeviceInfo), 0xEC);
  EXPECT_EQ(KV_PROFILE_Type203.cla(0x10, Command::DeviceInfo), 0x80);
  EXPECT_EQ(KV_PROFILE_Type203.cla(0x1F, Command::SetText), 0x6C);
  // 00 20 40 60 for flags 0-3; the higher bits as on the other profiles.
  for (const Profile* p : {&KV_PROFILE_Type102, &KV_PROFILE_Type700}) {
    SCOPED_TRACE(std::string(p->name));
    EXPECT_EQ(p->cla(0, Command::DeviceInfo), 0x00);
    EXPECT_EQ(p->cla(1, Command::DeviceInfo), 0x20);
    EXPECT_EQ(p->cla(2, Command::DeviceInfo), 0x40);
    EXPECT_EQ(p->cla(3, Command::DeviceInfo), 0x60);
    EXPECT_EQ(p->cla(8, Command::DeviceInfo), 0x04);
    EXPECT_EQ(p->cla(0x1F, Command::DeviceInfo), 0x7C);
  }
}

TEST(Profile, AMissingIdGoesOutWithFFAndTheModifierBits) {
  // Searched and position profiles alike, ids they lack and ids far beyond every table; an id
  // that differs by more than 2^31 from a row's id must not confuse the search.
  const std::array<const Profile*, 7> all{&KV_PROFILE_Type400, &KV_PROFILE_Type100, &KV_PROFILE_Type102,
                                          &KV_PROFILE_Type200, &KV_PROFILE_Type600, &KV_PROFILE_Type700,
                                          &KV_PROFILE_Type203};
  for (const Profile* p : all) {
    for (const u32 missing : {104u, 0x80000000u, 0x80000017u, 0xFFFFFFFFu}) {
      SCOPED_TRACE(std::string(p->name) + ", id " + std::to_string(missing));
      EXPECT_EQ(p->find(id(missing)), nullptr);
      const Header h = p->header(2, id(missing), 1, 1);
      EXPECT_EQ(h, (Header{0x40, 0xFF, 0xFF, 0xFF}));
      EXPECT_EQ(p->p1(id(missing), 1), 0xFF);
      EXPECT_EQ(p->p2(id(missing), 1), 0xFF);
    }
  }
  // The wallet commands on the product's profile.
  EXPECT_EQ(KV_PROFILE_Type400.header(0, Command::WalletSeed, 1, 1).packed(), 0xFFFFFF00u);
  EXPECT_EQ(KV_PROFILE_Type400.header(3, Command::RsaGenWrap, 0, 0).packed(), 0xFFFFFF60u);
  // Position profiles end at their entry count.
  EXPECT_EQ(KV_PROFILE_Type102.ins(id(43)), 0xF1);
  EXPECT_EQ(KV_PROFILE_Type102.ins(id(44)), 0xFF);
}

TEST(Profile, HigherRowsOfThe700And203ProfilesAreFoundByTheirIds) {
  EXPECT_EQ(KV_PROFILE_Type700.ins(Command::RsaGenWrap), 0xD0);
  EXPECT_EQ(KV_PROFILE_Type700.ins(Command::SessionKeyExportEcc), 0xB1);
  EXPECT_EQ(KV_PROFILE_Type700.ins(Command::WalletSeed), 0xFF);
  EXPECT_EQ(KV_PROFILE_Type203.ins(Command::CipherDigest), 0xB5);
  EXPECT_EQ(KV_PROFILE_Type203.ins(Command::SetText), 0xFF);
}

TEST(Profile, WalletParametersOfThe102Profile) {
  const Profile& p = KV_PROFILE_Type102;
  EXPECT_EQ(p.header(0, Command::WalletSeed, 2, 0x10), (Header{0x00, 0xB7, 0x02, 0x01}));
  EXPECT_EQ(p.header(0, Command::WalletModeOp, 5, 4), (Header{0x00, 0xBA, 0x03, 0x01}));
  EXPECT_EQ(p.header(0, Command::VerifyPin, 1, 3), (Header{0x00, 0xA0, 0x01, 0x01}));
  EXPECT_EQ(p.header(0, Command::DeviceInfo, 1, 1), (Header{0x00, 0x82, 0x00, 0x00}));
}

TEST(Profile, HeaderPacksClaIntoTheLowestByte) { EXPECT_EQ((Header{0x12, 0x34, 0x56, 0x78}).packed(), 0x78563412u); }

TEST(ProfileSelection, ByTheLow16BitsOfTheDeviceType) {
  struct Case {
    u32 device_type;
    const Profile* expected;
  };
  for (const Case& c : {
           Case{0x100, &KV_PROFILE_Type100},
           Case{0x101, &KV_PROFILE_Type100},
           Case{0x102, &KV_PROFILE_Type102},
           Case{0x200, &KV_PROFILE_Type200},
           Case{0x201, &KV_PROFILE_Type200},
           Case{0x202, &KV_PROFILE_Type200},
           Case{0x203, &KV_PROFILE_Type203},
           Case{0x300, &KV_PROFILE_Type100},
           Case{0x400, &KV_PROFILE_Type400},
           Case{0x500, &KV_PROFILE_Type100},
           Case{0x600, &KV_PROFILE_Type600},
           Case{0x700, &KV_PROFILE_Type700},
           Case{0x800, &KV_PROFILE_Type400},
           Case{0x801, &KV_PROFILE_Type400},
           Case{0x900, &KV_PROFILE_Type400},
           Case{0xA00, &KV_PROFILE_Type400},
           Case{0x12340400, &KV_PROFILE_Type400},
           Case{0x10102, &KV_PROFILE_Type102},
           // Types without a profile.
           Case{0, nullptr},
           Case{0x103, nullptr},
           Case{0x204, nullptr},
           Case{0x301, nullptr},
           Case{0x401, nullptr},
           Case{0x802, nullptr},
           Case{0xB00, nullptr},
           Case{0xFFFFFFFF, nullptr},
       }) {
    EXPECT_EQ(profile_for(c.device_type), c.expected) << std::hex << c.device_type;
  }
}

}  // namespace
}  // namespace skf::codec
