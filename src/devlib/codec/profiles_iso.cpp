// The ISO 7816 profiles: APDUs with a 5-byte header and no tag.
// Each command table lists its rows in ascending id order, checked where the table is defined.
#include <array>

#include "devlib/codec/profile.hpp"

namespace skf::codec {
namespace {

using enum Command;

// Rows carry CLA 0x80, but those of ids 1, 11, 23, 34, 44-51 and 82 carry 0x00. P1 and P2 of
// ids 19, 23 and 45 are taken as they are.
// clang-format off
constexpr auto kType200 = std::to_array<CommandEntry>({
    {DeviceInfo,       0x80, 0xAA, KV_PX_Identity,      KV_PX_Identity},            // 0
    {Challenge,        0x00, 0x80, KV_PX_Identity,      KV_PX_Zero},                // 1
    {EnumKeyIds,       0x80, 0xB3, KV_PX_Identity,      KV_PX_Zero},                // 2
    {ImportSessionKey, 0x80, 0xB0, KV_PX_Identity,      KV_PX_Zero},                // 3
    {Cipher,           0x80, 0xB2, KV_PX_CipherControl, KV_PX_CipherKindFeedback},  // 4
    {DestroyKey,       0x80, 0xB1, KV_PX_Zero,          KV_PX_Zero},                // 5
    {DigestInit,       0x80, 0xB4, KV_PX_Bits20,        KV_PX_DigestFlag},          // 6
    {DigestUpdate,     0x80, 0xB4, KV_PX_Bits20,        KV_PX_Const2},              // 7
    {DigestFinal,      0x80, 0xB4, KV_PX_Bits20,        KV_PX_Const3},              // 8
    {DigestZ,          0x80, 0xB4, KV_PX_Zero,          KV_PX_Const4},              // 9
    {EraseAll,         0x80, 0xEA, KV_PX_Identity,      KV_PX_Identity},            // 10
    {Select,           0x00, 0xA4, KV_PX_Identity,      KV_PX_Identity},            // 11
    {CreateFile,       0x80, 0xE0, KV_PX_Identity,      KV_PX_Identity},            // 12
    {DeleteFile,       0x80, 0xE4, KV_PX_Bit0,          KV_PX_Bit8Plus2},           // 13
    {WriteKeyRecord,   0x80, 0x98, KV_PX_Identity,      KV_PX_IsZero},              // 14
    {SetLabel,         0x80, 0x94, KV_PX_Identity,      KV_PX_Identity},            // 15
    {ListFids,         0x80, 0x95, KV_PX_Identity,      KV_PX_Identity},            // 16
    {ListEntries,      0x80, 0x95, KV_PX_Identity,      KV_PX_Identity},            // 17
    {QueryByte,        0x80, 0xA6, KV_PX_Identity,      KV_PX_Identity},            // 18
    {ResetSecurity,    0x80, 0xA7, KV_PX_Identity,      KV_PX_Identity},            // 19
    {DeviceAuth,       0x80, 0xA3, KV_PX_Identity,      KV_PX_Identity},            // 20
    {InternalAuth,     0x80, 0x88, KV_PX_Identity,      KV_PX_Identity},            // 21
    {PinInfo,          0x80, 0xBC, KV_PX_Identity,      KV_PX_Identity},            // 22
    {VerifyPin,        0x00, 0x20, KV_PX_Identity,      KV_PX_Identity},            // 23
    {ChangePin,        0x80, 0xA1, KV_PX_Identity,      KV_PX_Identity},            // 24
    {UnblockPin,       0x80, 0xA2, KV_PX_Identity,      KV_PX_Identity},            // 25
    {GenKeyPair,       0x80, 0xCF, KV_PX_FamilyPair,    KV_PX_GenKeyAttr},          // 26
    {ImportKeyPair,    0x80, 0xC2, KV_PX_FamilyPair,    KV_PX_Bits16},              // 27
    {ReadKeyPair,      0x80, 0xC3, KV_PX_FamilyPair,    KV_PX_Bits16},              // 28
    {PrivateKeyOp,     0x80, 0xC1, KV_PX_FamilyFlag10,  KV_PX_ModePlusOne},         // 29
    {UnwrapSessionKey, 0x80, 0xE1, KV_PX_CipherKind,    KV_PX_Family},              // 30
    {ImportKeyObject,  0x80, 0xE2, KV_PX_CipherKind,    KV_PX_FamilyKeyLen},        // 31
    {EccAgree,         0x80, 0xE3, KV_PX_ModeMinusOne,  KV_PX_CipherKind},          // 32
    {ReadFile,         0x80, 0xCE, KV_PX_Identity,      KV_PX_Identity},            // 33
    {WriteFile,        0x00, 0xD6, KV_PX_Identity,      KV_PX_Identity},            // 34
    {Manage,           0x80, 0xF1, KV_PX_Identity,      KV_PX_Identity},            // 42
    {Reserved43,       0x80, 0xF1, KV_PX_Identity,      KV_PX_Identity},            // 43
    {FpRegister,       0x00, 0x70, KV_PX_Identity,      KV_PX_Identity},            // 44
    {FpMatch,          0x00, 0x71, KV_PX_Identity,      KV_PX_Identity},            // 45
    {FpUnregister,     0x00, 0x72, KV_PX_Identity,      KV_PX_Identity},            // 46
    {FpGetInfo,        0x00, 0x73, KV_PX_Identity,      KV_PX_Identity},            // 47
    {FpList,           0x00, 0x74, KV_PX_Identity,      KV_PX_Identity},            // 48
    {FpGetStatus,      0x00, 0x75, KV_PX_Identity,      KV_PX_Identity},            // 49
    {FpCancel,         0x00, 0x76, KV_PX_Identity,      KV_PX_Identity},            // 50
    {Reserved51,       0x00, 0x77, KV_PX_Identity,      KV_PX_Identity},            // 51
    {ReadAppData,      0x80, 0x7B, KV_PX_Identity,      KV_PX_Identity},            // 52
    {WriteAppData,     0x80, 0x7C, KV_PX_Identity,      KV_PX_Identity},            // 53
    {SetDigits,        0x80, 0xA8, KV_PX_Identity,      KV_PX_Identity},            // 54
    {CipherDigest,     0x80, 0xB5, KV_PX_CipherControl, KV_PX_CipherKindFeedback},  // 56
    {GenKeyPairEx,     0x80, 0xC4, KV_PX_FamilyPair,    KV_PX_Identity},            // 69
    {ContainerKey,     0x80, 0xE4, KV_PX_Family,        KV_PX_Identity},            // 70
    {EccAgreementData, 0x80, 0xE6, KV_PX_CipherControl, KV_PX_CipherKindFeedback},  // 71
    {EccGenerateKey,   0x80, 0xE5, KV_PX_CipherControl, KV_PX_CipherKindFeedback},  // 72
    {CipherUpdateEx,   0x80, 0xB7, KV_PX_CipherControl, KV_PX_CipherKindFeedback},  // 73
    {FpSensor,         0x80, 0x7D, KV_PX_Identity,      KV_PX_Identity},            // 74
    {Reserved75,       0x80, 0x7E, KV_PX_Identity,      KV_PX_Identity},            // 75
    {FpConfigure,      0x80, 0x7E, KV_PX_Identity,      KV_PX_Identity},            // 77
    {PutObject,        0x80, 0xF9, KV_PX_Identity,      KV_PX_Identity},            // 78
    {GetObject,        0x80, 0xF8, KV_PX_Identity,      KV_PX_Identity},            // 79
    {ModifyObject,     0x80, 0xFB, KV_PX_Identity,      KV_PX_Identity},            // 80
    {Reserved81,       0x80, 0xFA, KV_PX_Identity,      KV_PX_Identity},            // 81
    {FpStopRegister,   0x00, 0x79, KV_PX_Identity,      KV_PX_Identity},            // 82
    {DeviceTlv,        0x80, 0xF4, KV_PX_Identity,      KV_PX_Identity},            // 96
});
// clang-format on
static_assert(kType200.size() == 63 && well_ordered(kType200, Lookup::ById));

// Translators as the 0x200 profile, CLA 0x80 on every row.
// clang-format off
constexpr auto kType203 = std::to_array<CommandEntry>({
    {DeviceInfo,       0x80, 0x82, KV_PX_Identity,      KV_PX_Identity},            // 0
    {Challenge,        0x80, 0x80, KV_PX_Identity,      KV_PX_Zero},                // 1
    {EnumKeyIds,       0x80, 0xB3, KV_PX_Identity,      KV_PX_Zero},                // 2
    {ImportSessionKey, 0x80, 0xB0, KV_PX_Identity,      KV_PX_Zero},                // 3
    {Cipher,           0x80, 0xB2, KV_PX_CipherControl, KV_PX_CipherKindFeedback},  // 4
    {DestroyKey,       0x80, 0xB1, KV_PX_Zero,          KV_PX_Zero},                // 5
    {DigestInit,       0x80, 0xB4, KV_PX_Bits20,        KV_PX_DigestFlag},          // 6
    {DigestUpdate,     0x80, 0xB4, KV_PX_Bits20,        KV_PX_Const2},              // 7
    {DigestFinal,      0x80, 0xB4, KV_PX_Bits20,        KV_PX_Const3},              // 8
    {DigestZ,          0x80, 0xB4, KV_PX_Zero,          KV_PX_Const4},              // 9
    {EraseAll,         0x80, 0xEA, KV_PX_Identity,      KV_PX_Identity},            // 10
    {Select,           0x80, 0xA4, KV_PX_Identity,      KV_PX_Identity},            // 11
    {CreateFile,       0x80, 0xE0, KV_PX_Identity,      KV_PX_Identity},            // 12
    {DeleteFile,       0x80, 0xE4, KV_PX_Bit0,          KV_PX_Bit8Plus2},           // 13
    {WriteKeyRecord,   0x80, 0x98, KV_PX_Identity,      KV_PX_IsZero},              // 14
    {SetLabel,         0x80, 0x94, KV_PX_Identity,      KV_PX_Identity},            // 15
    {ListFids,         0x80, 0x95, KV_PX_Identity,      KV_PX_Identity},            // 16
    {ListEntries,      0x80, 0x95, KV_PX_Identity,      KV_PX_Identity},            // 17
    {QueryByte,        0x80, 0xA6, KV_PX_Identity,      KV_PX_Identity},            // 18
    {ResetSecurity,    0x80, 0xA7, KV_PX_Identity,      KV_PX_Identity},            // 19
    {DeviceAuth,       0x80, 0xA3, KV_PX_Identity,      KV_PX_Identity},            // 20
    {InternalAuth,     0x80, 0x88, KV_PX_Identity,      KV_PX_Identity},            // 21
    {PinInfo,          0x80, 0xBC, KV_PX_Identity,      KV_PX_Identity},            // 22
    {VerifyPin,        0x80, 0x20, KV_PX_Identity,      KV_PX_Identity},            // 23
    {ChangePin,        0x80, 0xA1, KV_PX_Identity,      KV_PX_Identity},            // 24
    {UnblockPin,       0x80, 0xA2, KV_PX_Identity,      KV_PX_Identity},            // 25
    {GenKeyPair,       0x80, 0xCF, KV_PX_FamilyPair,    KV_PX_GenKeyAttr},          // 26
    {ImportKeyPair,    0x80, 0xC2, KV_PX_FamilyPair,    KV_PX_Bits16},              // 27
    {ReadKeyPair,      0x80, 0xC3, KV_PX_FamilyPair,    KV_PX_Bits16},              // 28
    {PrivateKeyOp,     0x80, 0xC1, KV_PX_FamilyFlag10,  KV_PX_ModePlusOne},         // 29
    {UnwrapSessionKey, 0x80, 0xE1, KV_PX_CipherKind,    KV_PX_Family},              // 30
    {ImportKeyObject,  0x80, 0xE2, KV_PX_CipherKind,    KV_PX_FamilyKeyLen},        // 31
    {EccAgree,         0x80, 0xE3, KV_PX_ModeMinusOne,  KV_PX_CipherKind},          // 32
    {ReadFile,         0x80, 0xCE, KV_PX_Identity,      KV_PX_Identity},            // 33
    {WriteFile,        0x80, 0xD6, KV_PX_Identity,      KV_PX_Identity},            // 34
    {Manage,           0x80, 0xF1, KV_PX_Identity,      KV_PX_Identity},            // 42
    {Reserved43,       0x80, 0xF1, KV_PX_Identity,      KV_PX_Identity},            // 43
    {FpRegister,       0x80, 0x70, KV_PX_Identity,      KV_PX_Identity},            // 44
    {FpMatch,          0x80, 0x71, KV_PX_Identity,      KV_PX_Identity},            // 45
    {FpUnregister,     0x80, 0x72, KV_PX_Identity,      KV_PX_Identity},            // 46
    {FpGetInfo,        0x80, 0x73, KV_PX_Identity,      KV_PX_Identity},            // 47
    {FpList,           0x80, 0x74, KV_PX_Identity,      KV_PX_Identity},            // 48
    {FpGetStatus,      0x80, 0x75, KV_PX_Identity,      KV_PX_Identity},            // 49
    {FpCancel,         0x80, 0x76, KV_PX_Identity,      KV_PX_Identity},            // 50
    {Reserved51,       0x80, 0x77, KV_PX_Identity,      KV_PX_Identity},            // 51
    {ReadAppData,      0x80, 0x7B, KV_PX_Identity,      KV_PX_Identity},            // 52
    {WriteAppData,     0x80, 0x7C, KV_PX_Identity,      KV_PX_Identity},            // 53
    {SetDigits,        0x80, 0xA8, KV_PX_Identity,      KV_PX_Identity},            // 54
    {CipherDigest,     0x80, 0xB5, KV_PX_CipherControl, KV_PX_CipherKindFeedback},  // 56
});
// clang-format on
static_assert(kType203.size() == 49 && well_ordered(kType203, Lookup::ById));

}  // namespace

constexpr Profile KV_PROFILE_Type200{.name = "KV_PROFILE_Type200",
                                     .request_tag = 0,
                                     .response_tag = 0,
                                     .header_length = 5,
                                     .minimum_buffer = 65536,
                                     .header_word = 0,
                                     .cla_rule = ClaRule::ModifierOrEntry,
                                     .lookup = Lookup::ById,
                                     .commands = kType200};

// Its rows past id 34 (42-54 and 56) are found by their ids, like those of the searched profiles.
constexpr Profile KV_PROFILE_Type203{.name = "KV_PROFILE_Type203",
                                     .request_tag = 0,
                                     .response_tag = 0,
                                     .header_length = 5,
                                     .minimum_buffer = 65536,
                                     .header_word = 0,
                                     .cla_rule = ClaRule::EntryOrLow4,
                                     .lookup = Lookup::ById,
                                     .commands = kType203};

}  // namespace skf::codec
