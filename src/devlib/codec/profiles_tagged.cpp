// The tagged-frame profiles: requests with a 16-byte header that begins with the request tag.
// Each command table lists its rows in ascending id order, checked where the table is defined.
#include <array>

#include "devlib/codec/profile.hpp"

namespace skf::codec {
namespace {

using enum Command;

// The product's profile. Its rows carry CLA 0x80, which its CLA rule does not use; id 73 has two
// identical rows, so a search may land on either.
// clang-format off
constexpr auto kType400 = std::to_array<CommandEntry>({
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
    {EraseAll,         0x80, 0x93, KV_PX_Identity,      KV_PX_Identity},            // 10
    {Select,           0x80, 0x91, KV_PX_Identity,      KV_PX_Identity},            // 11
    {CreateFile,       0x80, 0x90, KV_PX_Identity,      KV_PX_Identity},            // 12
    {DeleteFile,       0x80, 0x92, KV_PX_Bit0,          KV_PX_Bit8Plus2},           // 13
    {WriteKeyRecord,   0x80, 0x98, KV_PX_Identity,      KV_PX_IsZero},              // 14
    {SetLabel,         0x80, 0x94, KV_PX_Identity,      KV_PX_Identity},            // 15
    {ListFids,         0x80, 0x95, KV_PX_Identity,      KV_PX_Identity},            // 16
    {ListEntries,      0x80, 0x95, KV_PX_Identity,      KV_PX_Identity},            // 17
    {QueryByte,        0x80, 0xA6, KV_PX_Identity,      KV_PX_Identity},            // 18
    {ResetSecurity,    0x80, 0xA7, KV_PX_Bit16To80,     KV_PX_Identity},            // 19
    {DeviceAuth,       0x80, 0xA3, KV_PX_Identity,      KV_PX_Identity},            // 20
    {InternalAuth,     0x80, 0xA4, KV_PX_Identity,      KV_PX_Identity},            // 21
    {PinInfo,          0x80, 0xA5, KV_PX_Identity,      KV_PX_Identity},            // 22
    {VerifyPin,        0x80, 0xA0, KV_PX_Identity,      KV_PX_OddToOne},            // 23
    {ChangePin,        0x80, 0xA1, KV_PX_Identity,      KV_PX_Identity},            // 24
    {UnblockPin,       0x80, 0xA2, KV_PX_Identity,      KV_PX_Identity},            // 25
    {GenKeyPair,       0x80, 0xC0, KV_PX_FamilyPair,    KV_PX_GenKeyAttr},          // 26
    {ImportKeyPair,    0x80, 0xC2, KV_PX_FamilyPair,    KV_PX_Bits16},              // 27
    {ReadKeyPair,      0x80, 0xC3, KV_PX_FamilyPair,    KV_PX_Bits16},              // 28
    {PrivateKeyOp,     0x80, 0xC1, KV_PX_FamilyFlag10,  KV_PX_ModePlusOne},         // 29
    {UnwrapSessionKey, 0x80, 0xE1, KV_PX_CipherKind,    KV_PX_Family},              // 30
    {ImportKeyObject,  0x80, 0xE2, KV_PX_CipherKind,    KV_PX_FamilyKeyLen},        // 31
    {EccAgree,         0x80, 0xE3, KV_PX_ModeMinusOne,  KV_PX_CipherKind},          // 32
    {ReadFile,         0x80, 0x97, KV_PX_Identity,      KV_PX_Identity},            // 33
    {WriteFile,        0x80, 0x96, KV_PX_Identity,      KV_PX_Identity},            // 34
    {Manage,           0x80, 0xF1, KV_PX_Identity,      KV_PX_Identity},            // 42
    {Reserved43,       0x80, 0xF1, KV_PX_Identity,      KV_PX_Identity},            // 43
    {FpRegister,       0x80, 0x70, KV_PX_Identity,      KV_PX_Identity},            // 44
    {FpMatch,          0x80, 0x71, KV_PX_Identity,      KV_PX_LowBit16},            // 45
    {FpUnregister,     0x80, 0x72, KV_PX_Identity,      KV_PX_Identity},            // 46
    {FpGetInfo,        0x80, 0x73, KV_PX_Identity,      KV_PX_Identity},            // 47
    {FpList,           0x80, 0x74, KV_PX_Identity,      KV_PX_Identity},            // 48
    {FpGetStatus,      0x80, 0x75, KV_PX_Identity,      KV_PX_Identity},            // 49
    {FpCancel,         0x80, 0x76, KV_PX_Identity,      KV_PX_Identity},            // 50
    {Reserved51,       0x80, 0x77, KV_PX_Identity,      KV_PX_Identity},            // 51
    {ReadAppData,      0x80, 0x7B, KV_PX_Identity,      KV_PX_Identity},            // 52
    {WriteAppData,     0x80, 0x7C, KV_PX_Identity,      KV_PX_Identity},            // 53
    {SetDigits,        0x80, 0xA8, KV_PX_Identity,      KV_PX_Identity},            // 54
    {SetText,          0x80, 0xA9, KV_PX_Identity,      KV_PX_Identity},            // 55
    {CipherDigest,     0x80, 0xB5, KV_PX_CipherControl, KV_PX_CipherKindFeedback},  // 56
    {GenKeyPairEx,     0x80, 0xC4, KV_PX_FamilyPair,    KV_PX_Identity},            // 69
    {ContainerKey,     0x80, 0xE4, KV_PX_Family,        KV_PX_Identity},            // 70
    {EccAgreementData, 0x80, 0xE6, KV_PX_CipherControl, KV_PX_CipherKindFeedback},  // 71
    {EccGenerateKey,   0x80, 0xE5, KV_PX_CipherControl, KV_PX_CipherKindFeedback},  // 72
    {CipherUpdateEx,   0x80, 0xB7, KV_PX_CipherControl, KV_PX_CipherKindFeedback},  // 73
    {CipherUpdateEx,   0x80, 0xB7, KV_PX_CipherControl, KV_PX_CipherKindFeedback},  // 73
    {FpSensor,         0x80, 0x7D, KV_PX_Identity,      KV_PX_Identity},            // 74
    {Reserved75,       0x80, 0x7E, KV_PX_Identity,      KV_PX_Identity},            // 75
    {DeviceParam,      0x80, 0xF3, KV_PX_Identity,      KV_PX_Identity},            // 76
    {FpConfigure,      0x80, 0x7E, KV_PX_Identity,      KV_PX_Identity},            // 77
    {PutObject,        0x80, 0xF9, KV_PX_Identity,      KV_PX_Identity},            // 78
    {GetObject,        0x80, 0xF8, KV_PX_Identity,      KV_PX_Identity},            // 79
    {ModifyObject,     0x80, 0xFB, KV_PX_Identity,      KV_PX_Identity},            // 80
    {Reserved81,       0x80, 0xFA, KV_PX_Identity,      KV_PX_Identity},            // 81
    {FpStopRegister,   0x80, 0x79, KV_PX_Identity,      KV_PX_Identity},            // 82
    {ObjectState,      0x80, 0xAA, KV_PX_Identity,      KV_PX_Identity},            // 83
    {Ext84,            0x80, 0xE7, KV_PX_Identity,      KV_PX_Identity},            // 84
    {Ext85,            0x80, 0xE8, KV_PX_Identity,      KV_PX_Identity},            // 85
    {ExtDigest86,      0x80, 0xB4, KV_PX_Bits20,        KV_PX_Identity},            // 86
    {ExtDeriveKey87,   0x80, 0xE9, KV_PX_CipherControl, KV_PX_CipherKindFeedback},  // 87
    {ExtDeriveKey88,   0x80, 0xEA, KV_PX_CipherControl, KV_PX_CipherKindFeedback},  // 88
    {Ext89,            0x80, 0xE4, KV_PX_Identity,      KV_PX_Identity},            // 89
    {Ext90,            0x80, 0xE5, KV_PX_Identity,      KV_PX_Identity},            // 90
    {Ext91,            0x80, 0xE6, KV_PX_Identity,      KV_PX_Identity},            // 91
    {Ext92,            0x80, 0xE7, KV_PX_Identity,      KV_PX_Identity},            // 92
    {Ext93,            0x80, 0xE8, KV_PX_Identity,      KV_PX_Identity},            // 93
    {Ext94,            0x80, 0x93, KV_PX_Identity,      KV_PX_Identity},            // 94
    {DeviceTlv,        0x80, 0xF4, KV_PX_Identity,      KV_PX_Identity},            // 96
    {FpBind,           0x80, 0x50, KV_PX_Identity,      KV_PX_Identity},            // 97
    {FpUnbind,         0x80, 0x52, KV_PX_Identity,      KV_PX_Identity},            // 98
    {FpMatchExt,       0x80, 0x51, KV_PX_Identity,      KV_PX_Identity},            // 99
    {ExportWrapped,    0x80, 0xEC, KV_PX_CipherControl, KV_PX_CipherKindFeedback},  // 100
    {ImportWrapped,    0x80, 0xEB, KV_PX_CipherControl, KV_PX_CipherKindFeedback},  // 101
    {ExtKey102,        0x80, 0xEC, KV_PX_CipherControl, KV_PX_CipherKindFeedback},  // 102
    {Ext103,           0x80, 0xEB, KV_PX_Identity,      KV_PX_Identity},            // 103
});
// clang-format on
static_assert(kType400.size() == 85 && well_ordered(kType400, Lookup::ById));

// Translators as the 0x400 profile, but P1 and P2 of ids 19 and 23 are taken as they are.
// clang-format off
constexpr auto kType100 = std::to_array<CommandEntry>({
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
    {EraseAll,         0x80, 0x93, KV_PX_Identity,      KV_PX_Identity},            // 10
    {Select,           0x80, 0x91, KV_PX_Identity,      KV_PX_Identity},            // 11
    {CreateFile,       0x80, 0x90, KV_PX_Identity,      KV_PX_Identity},            // 12
    {DeleteFile,       0x80, 0x92, KV_PX_Bit0,          KV_PX_Bit8Plus2},           // 13
    {WriteKeyRecord,   0x80, 0x98, KV_PX_Identity,      KV_PX_IsZero},              // 14
    {SetLabel,         0x80, 0x94, KV_PX_Identity,      KV_PX_Identity},            // 15
    {ListFids,         0x80, 0x95, KV_PX_Identity,      KV_PX_Identity},            // 16
    {ListEntries,      0x80, 0x95, KV_PX_Identity,      KV_PX_Identity},            // 17
    {QueryByte,        0x80, 0xA6, KV_PX_Identity,      KV_PX_Identity},            // 18
    {ResetSecurity,    0x80, 0xA7, KV_PX_Identity,      KV_PX_Identity},            // 19
    {DeviceAuth,       0x80, 0xA3, KV_PX_Identity,      KV_PX_Identity},            // 20
    {InternalAuth,     0x80, 0xA4, KV_PX_Identity,      KV_PX_Identity},            // 21
    {PinInfo,          0x80, 0xA5, KV_PX_Identity,      KV_PX_Identity},            // 22
    {VerifyPin,        0x80, 0xA0, KV_PX_Identity,      KV_PX_Identity},            // 23
    {ChangePin,        0x80, 0xA1, KV_PX_Identity,      KV_PX_Identity},            // 24
    {UnblockPin,       0x80, 0xA2, KV_PX_Identity,      KV_PX_Identity},            // 25
    {GenKeyPair,       0x80, 0xC0, KV_PX_FamilyPair,    KV_PX_GenKeyAttr},          // 26
    {ImportKeyPair,    0x80, 0xC2, KV_PX_FamilyPair,    KV_PX_Bits16},              // 27
    {ReadKeyPair,      0x80, 0xC3, KV_PX_FamilyPair,    KV_PX_Bits16},              // 28
    {PrivateKeyOp,     0x80, 0xC1, KV_PX_FamilyFlag10,  KV_PX_ModePlusOne},         // 29
    {UnwrapSessionKey, 0x80, 0xE1, KV_PX_CipherKind,    KV_PX_Family},              // 30
    {ImportKeyObject,  0x80, 0xE2, KV_PX_CipherKind,    KV_PX_FamilyKeyLen},        // 31
    {EccAgree,         0x80, 0xE3, KV_PX_ModeMinusOne,  KV_PX_CipherKind},          // 32
    {ReadFile,         0x80, 0x97, KV_PX_Identity,      KV_PX_Identity},            // 33
    {WriteFile,        0x80, 0x96, KV_PX_Identity,      KV_PX_Identity},            // 34
    {Manage,           0x80, 0xF1, KV_PX_Identity,      KV_PX_Identity},            // 42
    {Reserved43,       0x80, 0xF1, KV_PX_Identity,      KV_PX_Identity},            // 43
    {ContainerKey,     0x80, 0xE4, KV_PX_Family,        KV_PX_Identity},            // 70
    {EccAgreementData, 0x80, 0xE6, KV_PX_CipherControl, KV_PX_CipherKindFeedback},  // 71
    {EccGenerateKey,   0x80, 0xE5, KV_PX_CipherControl, KV_PX_CipherKindFeedback},  // 72
    {CipherUpdateEx,   0x80, 0xB7, KV_PX_CipherControl, KV_PX_CipherKindFeedback},  // 73
    {ObjectState,      0x80, 0xAA, KV_PX_Identity,      KV_PX_Identity},            // 83
    {Ext84,            0x80, 0xE7, KV_PX_Identity,      KV_PX_Identity},            // 84
    {Ext85,            0x80, 0xE8, KV_PX_Identity,      KV_PX_Identity},            // 85
    {ExtDigest86,      0x80, 0xB4, KV_PX_Bits20,        KV_PX_Identity},            // 86
    {ExtDeriveKey87,   0x80, 0xE9, KV_PX_CipherControl, KV_PX_CipherKindFeedback},  // 87
    {ExtDeriveKey88,   0x80, 0xEA, KV_PX_CipherControl, KV_PX_CipherKindFeedback},  // 88
    {Ext89,            0x80, 0xE4, KV_PX_Identity,      KV_PX_Identity},            // 89
    {Ext90,            0x80, 0xE5, KV_PX_Identity,      KV_PX_Identity},            // 90
    {Ext91,            0x80, 0xE6, KV_PX_Identity,      KV_PX_Identity},            // 91
    {Ext92,            0x80, 0xE7, KV_PX_Identity,      KV_PX_Identity},            // 92
    {Ext93,            0x80, 0xE8, KV_PX_Identity,      KV_PX_Identity},            // 93
    {Ext94,            0x80, 0x93, KV_PX_Identity,      KV_PX_Identity},            // 94
    {Ext95,            0x80, 0xE9, KV_PX_Identity,      KV_PX_Identity},            // 95
    {DeviceTlv,        0x80, 0xF4, KV_PX_Identity,      KV_PX_Identity},            // 96
});
// clang-format on
static_assert(kType100.size() == 55 && well_ordered(kType100, Lookup::ById));

// Row i holds id i; only this profile has the HD-wallet commands (35-41).
// clang-format off
constexpr auto kType102 = std::to_array<CommandEntry>({
    {DeviceInfo,         0x80, 0x82, KV_PX_Zero,          KV_PX_Zero},                // 0
    {Challenge,          0x80, 0x80, KV_PX_Identity,      KV_PX_Zero},                // 1
    {EnumKeyIds,         0x80, 0xB3, KV_PX_Identity,      KV_PX_Zero},                // 2
    {ImportSessionKey,   0x80, 0xB0, KV_PX_Identity,      KV_PX_Zero},                // 3
    {Cipher,             0x80, 0xB2, KV_PX_CipherControl, KV_PX_CipherKindFeedback},  // 4
    {DestroyKey,         0x80, 0xB1, KV_PX_Zero,          KV_PX_Zero},                // 5
    {DigestInit,         0x80, 0xB4, KV_PX_Bits20,        KV_PX_DigestFlag},          // 6
    {DigestUpdate,       0x80, 0xB4, KV_PX_Bits20,        KV_PX_Const2},              // 7
    {DigestFinal,        0x80, 0xB4, KV_PX_Bits20,        KV_PX_Const3},              // 8
    {DigestZ,            0x80, 0xB4, KV_PX_Zero,          KV_PX_Const4},              // 9
    {EraseAll,           0x80, 0x93, KV_PX_Identity,      KV_PX_Identity},            // 10
    {Select,             0x80, 0x91, KV_PX_Identity,      KV_PX_Identity},            // 11
    {CreateFile,         0x80, 0x90, KV_PX_Identity,      KV_PX_Identity},            // 12
    {DeleteFile,         0x80, 0x92, KV_PX_Bit0,          KV_PX_Bit8Plus2},           // 13
    {WriteKeyRecord,     0x80, 0x98, KV_PX_Identity,      KV_PX_IsZero},              // 14
    {SetLabel,           0x80, 0x94, KV_PX_Identity,      KV_PX_Identity},            // 15
    {ListFids,           0x80, 0x95, KV_PX_Identity,      KV_PX_Identity},            // 16
    {ListEntries,        0x80, 0x95, KV_PX_Identity,      KV_PX_Identity},            // 17
    {QueryByte,          0x80, 0xA6, KV_PX_Identity,      KV_PX_Identity},            // 18
    {ResetSecurity,      0x80, 0xA7, KV_PX_Identity,      KV_PX_Identity},            // 19
    {DeviceAuth,         0x80, 0xA3, KV_PX_Identity,      KV_PX_Identity},            // 20
    {InternalAuth,       0x80, 0xA4, KV_PX_Identity,      KV_PX_Identity},            // 21
    {PinInfo,            0x80, 0xA5, KV_PX_Identity,      KV_PX_Identity},            // 22
    {VerifyPin,          0x80, 0xA0, KV_PX_Identity,      KV_PX_Bit0},                // 23
    {ChangePin,          0x80, 0xA1, KV_PX_Identity,      KV_PX_Identity},            // 24
    {UnblockPin,         0x80, 0xA2, KV_PX_Identity,      KV_PX_Identity},            // 25
    {GenKeyPair,         0x80, 0xC0, KV_PX_FamilyPair,    KV_PX_GenKeyAttr},          // 26
    {ImportKeyPair,      0x80, 0xC2, KV_PX_FamilyPair,    KV_PX_Bits16},              // 27
    {ReadKeyPair,        0x80, 0xC3, KV_PX_FamilyPair,    KV_PX_Bits16},              // 28
    {PrivateKeyOp,       0x80, 0xC1, KV_PX_FamilyFlag10,  KV_PX_ModePlusOne},         // 29
    {UnwrapSessionKey,   0x80, 0xE1, KV_PX_CipherKind,    KV_PX_Family},              // 30
    {ImportKeyObject,    0x80, 0xE2, KV_PX_CipherKind,    KV_PX_FamilyKeyLen},        // 31
    {EccAgree,           0x80, 0xE3, KV_PX_ModeMinusOne,  KV_PX_CipherKind},          // 32
    {ReadFile,           0x80, 0x97, KV_PX_Identity,      KV_PX_Identity},            // 33
    {WriteFile,          0x80, 0x96, KV_PX_Identity,      KV_PX_Identity},            // 34
    {WalletSeed,         0x80, 0xB7, KV_PX_Low2Code,      KV_PX_Bit4},                // 35
    {WalletData,         0x80, 0xB8, KV_PX_Low2Pick,      KV_PX_Bit4},                // 36
    {WalletSwitch,       0x80, 0xB9, KV_PX_Bit0,          KV_PX_Identity},            // 37
    {WalletModeOp,       0x80, 0xBA, KV_PX_Low3Group,     KV_PX_Bits0or2},            // 38
    {WalletPathData,     0x80, 0xBC, KV_PX_Low3Code,      KV_PX_Identity},            // 39
    {WalletPathPair,     0x80, 0xBD, KV_PX_Bits45Code,    KV_PX_Bit4},                // 40
    {WalletExportByPath, 0x80, 0xBB, KV_PX_Low3Minus1,    KV_PX_Identity},            // 41
    {Manage,             0x80, 0xF1, KV_PX_Identity,      KV_PX_Identity},            // 42
    {Reserved43,         0x80, 0xF1, KV_PX_Identity,      KV_PX_Identity},            // 43
});
// clang-format on
static_assert(kType102.size() == 44 && well_ordered(kType102, Lookup::ByPosition));

// Only this profile has the data-area command (68).
// clang-format off
constexpr auto kType600 = std::to_array<CommandEntry>({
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
    {EraseAll,         0x80, 0x93, KV_PX_Identity,      KV_PX_Identity},            // 10
    {Select,           0x80, 0x91, KV_PX_Identity,      KV_PX_Identity},            // 11
    {CreateFile,       0x80, 0x90, KV_PX_Identity,      KV_PX_Identity},            // 12
    {DeleteFile,       0x80, 0x92, KV_PX_Bit0,          KV_PX_Bit8Plus2},           // 13
    {WriteKeyRecord,   0x80, 0x98, KV_PX_Identity,      KV_PX_IsZero},              // 14
    {SetLabel,         0x80, 0x94, KV_PX_Identity,      KV_PX_Identity},            // 15
    {ListFids,         0x80, 0x95, KV_PX_Identity,      KV_PX_Identity},            // 16
    {ListEntries,      0x80, 0x95, KV_PX_Identity,      KV_PX_Identity},            // 17
    {QueryByte,        0x80, 0xA6, KV_PX_Identity,      KV_PX_Identity},            // 18
    {ResetSecurity,    0x80, 0xA7, KV_PX_Identity,      KV_PX_Identity},            // 19
    {DeviceAuth,       0x80, 0xA3, KV_PX_Identity,      KV_PX_Identity},            // 20
    {InternalAuth,     0x80, 0xA4, KV_PX_Identity,      KV_PX_Identity},            // 21
    {PinInfo,          0x80, 0xA5, KV_PX_Identity,      KV_PX_Identity},            // 22
    {VerifyPin,        0x80, 0xA0, KV_PX_Identity,      KV_PX_Identity},            // 23
    {ChangePin,        0x80, 0xA1, KV_PX_Identity,      KV_PX_Identity},            // 24
    {UnblockPin,       0x80, 0xA2, KV_PX_Identity,      KV_PX_Identity},            // 25
    {GenKeyPair,       0x80, 0xC0, KV_PX_FamilyPair,    KV_PX_GenKeyAttr},          // 26
    {ImportKeyPair,    0x80, 0xC2, KV_PX_Family,        KV_PX_Bits16},              // 27
    {ReadKeyPair,      0x80, 0xC3, KV_PX_FamilyPair,    KV_PX_Bits16},              // 28
    {PrivateKeyOp,     0x80, 0xC1, KV_PX_FamilyFlag10,  KV_PX_ModePlusOne},         // 29
    {UnwrapSessionKey, 0x80, 0xE1, KV_PX_CipherKind,    KV_PX_Family},              // 30
    {ImportKeyObject,  0x80, 0xE2, KV_PX_CipherKind,    KV_PX_FamilyKeyLen},        // 31
    {EccAgree,         0x80, 0xE3, KV_PX_ModeMinusOne,  KV_PX_CipherKind},          // 32
    {ReadFile,         0x80, 0x97, KV_PX_Identity,      KV_PX_Identity},            // 33
    {WriteFile,        0x80, 0x96, KV_PX_Identity,      KV_PX_Identity},            // 34
    {Manage,           0x80, 0xF1, KV_PX_Identity,      KV_PX_Identity},            // 42
    {DataArea,         0x80, 0xF2, KV_PX_Identity,      KV_PX_Identity},            // 68
    {ContainerKey,     0x80, 0xE4, KV_PX_Family,        KV_PX_Identity},            // 70
    {EccAgreementData, 0x80, 0xE6, KV_PX_CipherControl, KV_PX_CipherKindFeedback},  // 71
    {EccGenerateKey,   0x80, 0xE5, KV_PX_CipherControl, KV_PX_CipherKindFeedback},  // 72
    {CipherUpdateEx,   0x80, 0xB7, KV_PX_CipherControl, KV_PX_CipherKindFeedback},  // 73
    {ObjectState,      0x80, 0xAA, KV_PX_Identity,      KV_PX_Identity},            // 83
    {Ext84,            0x80, 0xE7, KV_PX_Identity,      KV_PX_Identity},            // 84
    {Ext85,            0x80, 0xE8, KV_PX_Identity,      KV_PX_Identity},            // 85
    {ExtDigest86,      0x80, 0xB4, KV_PX_Bits20,        KV_PX_Identity},            // 86
    {DeviceTlv,        0x80, 0xF4, KV_PX_Identity,      KV_PX_Identity},            // 96
});
// clang-format on
static_assert(kType600.size() == 46 && well_ordered(kType600, Lookup::ById));

// Only this profile has the application-level session-key commands (57-67). Its rows carry CLA 0x00.
// clang-format off
constexpr auto kType700 = std::to_array<CommandEntry>({
    {DeviceInfo,          0x00, 0x86, KV_PX_Zero,          KV_PX_Zero},         // 0
    {Challenge,           0x00, 0x84, KV_PX_Identity,      KV_PX_Zero},         // 1
    {EnumKeyIds,          0x00, 0xED, KV_PX_Identity,      KV_PX_Zero},         // 2
    {ImportSessionKey,    0x00, 0xE9, KV_PX_Identity,      KV_PX_Bit11FF},      // 3
    {Cipher,              0x00, 0xEA, KV_PX_CipherMode700, KV_PX_KindOrFF},     // 4
    {DestroyKey,          0x00, 0xEB, KV_PX_Zero,          KV_PX_Identity},     // 5
    {DigestInit,          0x00, 0xC1, KV_PX_Bits20,        KV_PX_DigestFlag},   // 6
    {DigestUpdate,        0x00, 0xC1, KV_PX_Bits20,        KV_PX_Const2},       // 7
    {DigestFinal,         0x00, 0xC1, KV_PX_Bits20,        KV_PX_Const3},       // 8
    {DigestZ,             0x00, 0xC1, KV_PX_Bits20,        KV_PX_Const4},       // 9
    {EraseAll,            0x00, 0xFA, KV_PX_Identity,      KV_PX_Identity},     // 10
    {Select,              0x00, 0xE1, KV_PX_Identity,      KV_PX_Identity},     // 11
    {CreateFile,          0x00, 0xE0, KV_PX_Identity,      KV_PX_Identity},     // 12
    {DeleteFile,          0x00, 0xE2, KV_PX_Identity,      KV_PX_Identity},     // 13
    {WriteKeyRecord,      0x00, 0xE8, KV_PX_Identity,      KV_PX_IsZero},       // 14
    {SetLabel,            0x00, 0xE3, KV_PX_Identity,      KV_PX_Identity},     // 15
    {ListFids,            0x00, 0xE4, KV_PX_Identity,      KV_PX_Identity},     // 16
    {ListEntries,         0x00, 0xE4, KV_PX_Identity,      KV_PX_Identity},     // 17
    {QueryByte,           0x00, 0x9F, KV_PX_Identity,      KV_PX_Identity},     // 18
    {ResetSecurity,       0x00, 0x9E, KV_PX_Identity,      KV_PX_Identity},     // 19
    {DeviceAuth,          0x00, 0x33, KV_PX_Identity,      KV_PX_Identity},     // 20
    {InternalAuth,        0x00, 0x34, KV_PX_Identity,      KV_PX_Identity},     // 21
    {PinInfo,             0x00, 0x35, KV_PX_Identity,      KV_PX_Identity},     // 22
    {VerifyPin,           0x00, 0x30, KV_PX_Identity,      KV_PX_Identity},     // 23
    {ChangePin,           0x00, 0x36, KV_PX_Identity,      KV_PX_Identity},     // 24
    {UnblockPin,          0x00, 0x37, KV_PX_Identity,      KV_PX_Identity},     // 25
    {GenKeyPair,          0x00, 0xEC, KV_PX_Bits24Pair,    KV_PX_GenKeyAttr},   // 26
    {ImportKeyPair,       0x00, 0xF0, KV_PX_Bits24Pair,    KV_PX_Bits16},       // 27
    {ReadKeyPair,         0x00, 0xF1, KV_PX_Bits24Pair,    KV_PX_Bits16},       // 28
    {PrivateKeyOp,        0x00, 0xED, KV_PX_Bits24Flag10,  KV_PX_ModePlusOne},  // 29
    {UnwrapSessionKey,    0x00, 0xF2, KV_PX_CipherKind,    KV_PX_Bits24},       // 30
    {ImportKeyObject,     0x00, 0xF3, KV_PX_CipherKind,    KV_PX_Bits24},       // 31
    {EccAgree,            0x00, 0xF4, KV_PX_ModeMinusOne,  KV_PX_CipherKind},   // 32
    {ReadFile,            0x00, 0xE6, KV_PX_Identity,      KV_PX_Identity},     // 33
    {WriteFile,           0x00, 0xE5, KV_PX_Identity,      KV_PX_Identity},     // 34
    {RsaGenWrap,          0x00, 0xD0, KV_PX_Identity,      KV_PX_Identity},     // 57
    {RsaGenWrapExt,       0x00, 0xD1, KV_PX_Identity,      KV_PX_Identity},     // 58
    {RsaUnwrap,           0x00, 0xD2, KV_PX_Identity,      KV_PX_Identity},     // 59
    {EccGenWrap,          0x00, 0xD4, KV_PX_Identity,      KV_PX_Identity},     // 60
    {EccGenWrapExt,       0x00, 0xD5, KV_PX_Identity,      KV_PX_Identity},     // 61
    {EccUnwrap,           0x00, 0xD6, KV_PX_Identity,      KV_PX_Identity},     // 62
    {SessionKeyGenerate,  0x00, 0xD7, KV_PX_Identity,      KV_PX_Identity},     // 63
    {SessionKeyImport,    0x00, 0xD8, KV_PX_Identity,      KV_PX_Identity},     // 64
    {Reserved65,          0x00, 0xD9, KV_PX_Identity,      KV_PX_Identity},     // 65
    {SessionKeyExportRsa, 0x00, 0xB0, KV_PX_Identity,      KV_PX_Identity},     // 66
    {SessionKeyExportEcc, 0x00, 0xB1, KV_PX_Identity,      KV_PX_Identity},     // 67
});
// clang-format on
static_assert(kType700.size() == 46 && well_ordered(kType700, Lookup::ById));

}  // namespace

constexpr Profile KV_PROFILE_Type400{.name = "KV_PROFILE_Type400",
                                     .request_tag = 0x48200153,
                                     .response_tag = 0x48200152,
                                     .header_length = 16,
                                     .minimum_buffer = 3096,
                                     .header_word = 0,
                                     .cla_rule = ClaRule::Modifier,
                                     .lookup = Lookup::ById,
                                     .commands = kType400};

constexpr Profile KV_PROFILE_Type100{.name = "KV_PROFILE_Type100",
                                     .request_tag = 0x48200153,
                                     .response_tag = 0x48200152,
                                     .header_length = 16,
                                     .minimum_buffer = 3096,
                                     .header_word = 0,
                                     .cla_rule = ClaRule::ModifierOrEntry,
                                     .lookup = Lookup::ById,
                                     .commands = kType100};

// Its CLA is the modifier value of the flags alone: 00 20 40 60 for flags 0-3, and bits 2-4 add
// 0x08, 0x04 and 0x10 as on every other profile.
constexpr Profile KV_PROFILE_Type102{.name = "KV_PROFILE_Type102",
                                     .request_tag = 0x48200153,
                                     .response_tag = 0x48200152,
                                     .header_length = 16,
                                     .minimum_buffer = 3096,
                                     .header_word = 0x55555555,
                                     .cla_rule = ClaRule::Modifier,
                                     .lookup = Lookup::ByPosition,
                                     .commands = kType102};

constexpr Profile KV_PROFILE_Type600{.name = "KV_PROFILE_Type600",
                                     .request_tag = 0x48200253,
                                     .response_tag = 0x48200252,
                                     .header_length = 16,
                                     .minimum_buffer = 3096,
                                     .header_word = 0,
                                     .cla_rule = ClaRule::ModifierOrEntry,
                                     .lookup = Lookup::ById,
                                     .commands = kType600};

// CLA as for the 0x102 profile. Its rows past id 34 are found by their ids (57-67), like those of
// the searched profiles, so the operations that send those ids reach them.
constexpr Profile KV_PROFILE_Type700{.name = "KV_PROFILE_Type700",
                                     .request_tag = 0x34A50153,
                                     .response_tag = 0x34A50152,
                                     .header_length = 16,
                                     .minimum_buffer = 3096,
                                     .header_word = 0,
                                     .cla_rule = ClaRule::Modifier,
                                     .lookup = Lookup::ById,
                                     .commands = kType700};

}  // namespace skf::codec
