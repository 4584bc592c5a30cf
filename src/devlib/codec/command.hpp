// Device-neutral command ids. Every token command is named by one of these; each device type's
// command profile turns the id into its own class and instruction bytes. The names say what sends
// the command; ids that no operation sends keep a name so that every value 0-103 has one.
#pragma once

#include "base/types.hpp"

namespace skf::codec {

enum class Command : u32 {
  DeviceInfo = 0,  // P1 1 asks for the extended information
  Challenge = 1,   // device random bytes
  EnumKeyIds = 2,
  ImportSessionKey = 3,
  Cipher = 4,
  DestroyKey = 5,
  DigestInit = 6,
  DigestUpdate = 7,
  DigestFinal = 8,
  DigestZ = 9,  // the SM2 signer's Z value
  EraseAll = 10,
  Select = 11,
  CreateFile = 12,
  DeleteFile = 13,
  WriteKeyRecord = 14,  // key records and PINs, under secure messaging
  SetLabel = 15,
  ListFids = 16,
  ListEntries = 17,
  QueryByte = 18,
  ResetSecurity = 19,
  DeviceAuth = 20,
  InternalAuth = 21,
  PinInfo = 22,
  VerifyPin = 23,
  ChangePin = 24,
  UnblockPin = 25,
  GenKeyPair = 26,
  ImportKeyPair = 27,
  ReadKeyPair = 28,
  PrivateKeyOp = 29,
  UnwrapSessionKey = 30,
  ImportKeyObject = 31,
  EccAgree = 32,
  ReadFile = 33,
  WriteFile = 34,
  WalletSeed = 35,  // HD wallet: 35-41
  WalletData = 36,
  WalletSwitch = 37,
  WalletModeOp = 38,
  WalletPathData = 39,
  WalletPathPair = 40,
  WalletExportByPath = 41,
  Manage = 42,
  Reserved43 = 43,
  FpRegister = 44,  // fingerprint module: 44-50
  FpMatch = 45,
  FpUnregister = 46,
  FpGetInfo = 47,
  FpList = 48,
  FpGetStatus = 49,
  FpCancel = 50,
  Reserved51 = 51,
  ReadAppData = 52,
  WriteAppData = 53,
  SetDigits = 54,
  SetText = 55,
  CipherDigest = 56,
  RsaGenWrap = 57,  // application-level session keys: 57-67
  RsaGenWrapExt = 58,
  RsaUnwrap = 59,
  EccGenWrap = 60,
  EccGenWrapExt = 61,
  EccUnwrap = 62,
  SessionKeyGenerate = 63,
  SessionKeyImport = 64,
  Reserved65 = 65,
  SessionKeyExportRsa = 66,
  SessionKeyExportEcc = 67,
  DataArea = 68,
  GenKeyPairEx = 69,
  ContainerKey = 70,
  EccAgreementData = 71,
  EccGenerateKey = 72,
  CipherUpdateEx = 73,
  FpSensor = 74,
  Reserved75 = 75,
  DeviceParam = 76,
  FpConfigure = 77,
  PutObject = 78,
  GetObject = 79,
  ModifyObject = 80,  // update or delete
  Reserved81 = 81,
  FpStopRegister = 82,
  ObjectState = 83,
  Ext84 = 84,  // extension commands: 84-95, 102, 103
  Ext85 = 85,
  ExtDigest86 = 86,
  ExtDeriveKey87 = 87,
  ExtDeriveKey88 = 88,
  Ext89 = 89,
  Ext90 = 90,
  Ext91 = 91,
  Ext92 = 92,
  Ext93 = 93,
  Ext94 = 94,
  Ext95 = 95,
  DeviceTlv = 96,  // P1 0 reads the information block, P1 1 closes the debug port
  FpBind = 97,
  FpUnbind = 98,
  FpMatchExt = 99,
  ExportWrapped = 100,
  ImportWrapped = 101,
  ExtKey102 = 102,
  Ext103 = 103,
};

inline constexpr u32 kCommandCount = 104;

[[nodiscard]] constexpr u32 to_u32(Command id) { return static_cast<u32>(id); }

}  // namespace skf::codec
