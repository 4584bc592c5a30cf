/*
 * The layout and values of the public headers, checked by the compiler. Included once by a C and once by a C++
 * source, so that both languages see the same interface. The numbers are those of the interface: record sizes
 * and offsets, the function list's order, result codes, algorithm identifiers and V_Control requests.
 */
#ifndef SKF_TESTS_HEADERS_CHECKS_H
#define SKF_TESTS_HEADERS_CHECKS_H

#include <stddef.h>

#ifdef __cplusplus
#include <type_traits>
#define CHECK(condition) static_assert(condition, #condition)
#define IS_UNSIGNED(type) std::is_unsigned<type>::value
#define FIELD_SIZE(record, field) sizeof(record::field)
#else
#define CHECK(condition) _Static_assert(condition, #condition)
#define IS_UNSIGNED(type) ((type)-1 > 0)
#define FIELD_SIZE(record, field) sizeof(((record*)0)->field)
#endif
#define CHECK_AT(record, field, offset) CHECK(offsetof(record, field) == (offset))

/* ---- Types: both builds are 64-bit, and the scalar types keep their widths there ---- */
CHECK(sizeof(void*) == 8);
CHECK(sizeof(BYTE) == 1 && IS_UNSIGNED(BYTE));
CHECK(sizeof(CHAR) == 1);
CHECK(sizeof(SHORT) == 2 && !IS_UNSIGNED(SHORT));
CHECK(sizeof(USHORT) == 2 && IS_UNSIGNED(USHORT));
CHECK(sizeof(LONG) == 4 && !IS_UNSIGNED(LONG));
CHECK(sizeof(ULONG) == 4 && IS_UNSIGNED(ULONG));
CHECK(sizeof(UINT) == 4 && IS_UNSIGNED(UINT));
CHECK(sizeof(WORD) == 2 && IS_UNSIGNED(WORD));
CHECK(sizeof(DWORD) == 4 && IS_UNSIGNED(DWORD));
CHECK(sizeof(FLAGS) == 4 && IS_UNSIGNED(FLAGS));
CHECK(sizeof(BOOL) == 4 && !IS_UNSIGNED(BOOL));
CHECK(sizeof(LPSTR) == sizeof(void*));
CHECK(sizeof(HANDLE) == sizeof(void*) && sizeof(DEVHANDLE) == sizeof(void*));
CHECK(sizeof(HAPPLICATION) == sizeof(void*) && sizeof(HCONTAINER) == sizeof(void*));
CHECK(sizeof(VERSION) == 2);
CHECK(TRUE == 1 && FALSE == 0);

/* ---- DEVINFO: declared with 64 reserved bytes; the library writes 286 of the 294 ---- */
CHECK_AT(DEVINFO, Version, 0);
CHECK_AT(DEVINFO, Manufacturer, 2);
CHECK_AT(DEVINFO, Issuer, 66);
CHECK_AT(DEVINFO, Label, 130);
CHECK_AT(DEVINFO, SerialNumber, 162);
CHECK_AT(DEVINFO, HWVersion, 194);
CHECK_AT(DEVINFO, FirmwareVersion, 196);
CHECK_AT(DEVINFO, AlgSymCap, 198);
CHECK_AT(DEVINFO, AlgAsymCap, 202);
CHECK_AT(DEVINFO, AlgHashCap, 206);
CHECK_AT(DEVINFO, DevAuthAlgId, 210);
CHECK_AT(DEVINFO, TotalSpace, 214);
CHECK_AT(DEVINFO, FreeSpace, 218);
CHECK_AT(DEVINFO, MaxECCBufferSize, 222);
CHECK_AT(DEVINFO, MaxBufferSize, 226);
CHECK_AT(DEVINFO, Reserved, 230);
CHECK(FIELD_SIZE(DEVINFO, Reserved) == 64 && offsetof(DEVINFO, Reserved) + 56 == 286);
CHECK(sizeof(DEVINFO) == 294);

/* ---- FILEATTRIBUTE ---- */
CHECK_AT(FILEATTRIBUTE, FileName, 0);
CHECK_AT(FILEATTRIBUTE, FileSize, 32);
CHECK_AT(FILEATTRIBUTE, ReadRights, 36);
CHECK_AT(FILEATTRIBUTE, WriteRights, 40);
CHECK(sizeof(FILEATTRIBUTE) == 44);

/* ---- RSA blobs ---- */
CHECK_AT(RSAPUBLICKEYBLOB, AlgID, 0);
CHECK_AT(RSAPUBLICKEYBLOB, BitLen, 4);
CHECK_AT(RSAPUBLICKEYBLOB, Modulus, 8);
CHECK_AT(RSAPUBLICKEYBLOB, PublicExponent, 264);
CHECK(sizeof(RSAPUBLICKEYBLOB) == 268);

CHECK_AT(RSAPRIVATEKEYBLOB, AlgID, 0);
CHECK_AT(RSAPRIVATEKEYBLOB, BitLen, 4);
CHECK_AT(RSAPRIVATEKEYBLOB, Modulus, 8);
CHECK_AT(RSAPRIVATEKEYBLOB, PublicExponent, 264);
CHECK_AT(RSAPRIVATEKEYBLOB, PrivateExponent, 268);
CHECK_AT(RSAPRIVATEKEYBLOB, Prime1, 524);
CHECK_AT(RSAPRIVATEKEYBLOB, Prime2, 652);
CHECK_AT(RSAPRIVATEKEYBLOB, Prime1Exponent, 780);
CHECK_AT(RSAPRIVATEKEYBLOB, Prime2Exponent, 908);
CHECK_AT(RSAPRIVATEKEYBLOB, Coefficient, 1036);
CHECK(sizeof(RSAPRIVATEKEYBLOB) == 1164);

/* ---- SM2 blobs ---- */
CHECK_AT(ECCPUBLICKEYBLOB, BitLen, 0);
CHECK_AT(ECCPUBLICKEYBLOB, XCoordinate, 4);
CHECK_AT(ECCPUBLICKEYBLOB, YCoordinate, 68);
CHECK(sizeof(ECCPUBLICKEYBLOB) == 132);

CHECK_AT(ECCPRIVATEKEYBLOB, BitLen, 0);
CHECK_AT(ECCPRIVATEKEYBLOB, PrivateKey, 4);
CHECK(sizeof(ECCPRIVATEKEYBLOB) == 68);

CHECK_AT(ECCSIGNATUREBLOB, r, 0);
CHECK_AT(ECCSIGNATUREBLOB, s, 64);
CHECK(sizeof(ECCSIGNATUREBLOB) == 128);

/* 164 + CipherLen bytes; the declared one-byte tail makes 165. */
CHECK_AT(ECCCIPHERBLOB, XCoordinate, 0);
CHECK_AT(ECCCIPHERBLOB, YCoordinate, 64);
CHECK_AT(ECCCIPHERBLOB, HASH, 128);
CHECK_AT(ECCCIPHERBLOB, CipherLen, 160);
CHECK_AT(ECCCIPHERBLOB, Cipher, 164);
CHECK(sizeof(ECCCIPHERBLOB) == 165);

/* 208 + its cipher blob. */
CHECK_AT(ENVELOPEDKEYBLOB, Version, 0);
CHECK_AT(ENVELOPEDKEYBLOB, ulSymmAlgID, 4);
CHECK_AT(ENVELOPEDKEYBLOB, ulBits, 8);
CHECK_AT(ENVELOPEDKEYBLOB, cbEncryptedPriKey, 12);
CHECK_AT(ENVELOPEDKEYBLOB, PubKey, 76);
CHECK_AT(ENVELOPEDKEYBLOB, PubKey.XCoordinate, 80);
CHECK_AT(ENVELOPEDKEYBLOB, PubKey.YCoordinate, 144);
CHECK_AT(ENVELOPEDKEYBLOB, ECCCipherBlob, 208);
CHECK_AT(ENVELOPEDKEYBLOB, ECCCipherBlob.YCoordinate, 272);
CHECK_AT(ENVELOPEDKEYBLOB, ECCCipherBlob.HASH, 336);
CHECK_AT(ENVELOPEDKEYBLOB, ECCCipherBlob.CipherLen, 368);
CHECK_AT(ENVELOPEDKEYBLOB, ECCCipherBlob.Cipher, 372);
CHECK(sizeof(ENVELOPEDKEYBLOB) == 208 + sizeof(ECCCIPHERBLOB));

/* ---- BLOCKCIPHERPARAM ---- */
CHECK_AT(BLOCKCIPHERPARAM, IV, 0);
CHECK_AT(BLOCKCIPHERPARAM, IVLen, 32);
CHECK_AT(BLOCKCIPHERPARAM, PaddingType, 36);
CHECK_AT(BLOCKCIPHERPARAM, FeedBitLen, 40);
CHECK(sizeof(BLOCKCIPHERPARAM) == 44);

/* ---- Vendor records ---- */
CHECK_AT(VCIPHERPARAM, uAlgo, 0);
CHECK_AT(VCIPHERPARAM, uFlags, 4);
CHECK_AT(VCIPHERPARAM, cbIV, 8);
CHECK_AT(VCIPHERPARAM, pbIV, 12);
CHECK_AT(VCIPHERPARAM, cbKey, 44);
CHECK_AT(VCIPHERPARAM, pbKey, 48);
CHECK(sizeof(VCIPHERPARAM) == 48 + 48); /* room for the 48 key bytes that are read at most */

CHECK_AT(VFORMATPARAM, szLabel, 0);
CHECK_AT(VFORMATPARAM, pbDevAuthKey, 8);
CHECK_AT(VFORMATPARAM, szAppName, 16);
CHECK_AT(VFORMATPARAM, szAdminPin, 24);
CHECK_AT(VFORMATPARAM, szUserPin, 32);
CHECK_AT(VFORMATPARAM, ulAdminPinRetry, 40);
CHECK_AT(VFORMATPARAM, ulUserPinRetry, 44);
CHECK(sizeof(VFORMATPARAM) == 48);

CHECK_AT(VFPIDNAME, id, 0);
CHECK_AT(VFPIDNAME, name, 4);
CHECK(sizeof(VFPIDNAME) == 36);

CHECK_AT(VFPINFO, ulInfo0, 0);
CHECK_AT(VFPINFO, ulInfo2, 4);
CHECK_AT(VFPINFO, ulInfo1, 8);
CHECK_AT(VFPINFO, pEntries, 12);
CHECK_AT(VFPINFO, ulCount, 20);
CHECK(sizeof(VFPINFO) == 24);

CHECK_AT(VFPENTRY, id, 0);
CHECK_AT(VFPENTRY, name, 4);
CHECK_AT(VFPENTRY, value, 36);
CHECK(sizeof(VFPENTRY) == 40);

/* ---- SKF_FUNCLIST: 2 version bytes, 6 alignment bytes, 86 entries in this order, a null pointer ---- */
#define SKF_FUNCLIST_ENTRIES(X)                 \
  X(0, SKF_WaitForDevEvent)                     \
  X(1, SKF_CancelWaitForDevEvent)               \
  X(2, SKF_EnumDev)                             \
  X(3, SKF_ConnectDev)                          \
  X(4, SKF_DisconnectDev)                       \
  X(5, SKF_GetDevState)                         \
  X(6, SKF_SetLabel)                            \
  X(7, SKF_GetDevInfo)                          \
  X(8, SKF_LockDev)                             \
  X(9, SKF_UnlockDev)                           \
  X(10, SKF_Transmit)                           \
  X(11, SKF_ChangeDevAuthKey)                   \
  X(12, SKF_DevAuth)                            \
  X(13, SKF_ChangePIN)                          \
  X(14, SKF_GetPINInfo)                         \
  X(15, SKF_VerifyPIN)                          \
  X(16, SKF_UnblockPIN)                         \
  X(17, SKF_ClearSecureState)                   \
  X(18, SKF_CreateApplication)                  \
  X(19, SKF_EnumApplication)                    \
  X(20, SKF_DeleteApplication)                  \
  X(21, SKF_OpenApplication)                    \
  X(22, SKF_CloseApplication)                   \
  X(23, SKF_CreateFile)                         \
  X(24, SKF_DeleteFile)                         \
  X(25, SKF_EnumFiles)                          \
  X(26, SKF_GetFileInfo)                        \
  X(27, SKF_ReadFile)                           \
  X(28, SKF_WriteFile)                          \
  X(29, SKF_CreateContainer)                    \
  X(30, SKF_DeleteContainer)                    \
  X(31, SKF_OpenContainer)                      \
  X(32, SKF_CloseContainer)                     \
  X(33, SKF_EnumContainer)                      \
  X(34, SKF_GetContainerType)                   \
  X(35, SKF_ImportCertificate)                  \
  X(36, SKF_ExportCertificate)                  \
  X(37, SKF_GenRandom)                          \
  X(38, SKF_GenExtRSAKey)                       \
  X(39, SKF_GenRSAKeyPair)                      \
  X(40, SKF_ImportRSAKeyPair)                   \
  X(41, SKF_RSASignData)                        \
  X(42, SKF_RSAVerify)                          \
  X(43, SKF_RSAExportSessionKey)                \
  X(44, SKF_ExtRSAPubKeyOperation)              \
  X(45, SKF_ExtRSAPriKeyOperation)              \
  X(46, SKF_GenECCKeyPair)                      \
  X(47, SKF_ImportECCKeyPair)                   \
  X(48, SKF_ECCSignData)                        \
  X(49, SKF_ECCVerify)                          \
  X(50, SKF_ECCExportSessionKey)                \
  X(51, SKF_ExtECCEncrypt)                      \
  X(52, SKF_ExtECCDecrypt)                      \
  X(53, SKF_ExtECCSign)                         \
  X(54, SKF_ExtECCVerify)                       \
  X(55, SKF_GenerateAgreementDataWithECC)       \
  X(56, SKF_GenerateAgreementDataAndKeyWithECC) \
  X(57, SKF_GenerateKeyWithECC)                 \
  X(58, SKF_ExportPublicKey)                    \
  X(59, SKF_ImportSessionKey)                   \
  X(60, SKF_SetSymmKey)                         \
  X(61, SKF_EncryptInit)                        \
  X(62, SKF_EncryptUpdate)                      \
  X(63, SKF_EncryptFinal)                       \
  X(64, SKF_Encrypt)                            \
  X(65, SKF_DecryptInit)                        \
  X(66, SKF_DecryptUpdate)                      \
  X(67, SKF_DecryptFinal)                       \
  X(68, SKF_Decrypt)                            \
  X(69, SKF_DigestInit)                         \
  X(70, SKF_DigestUpdate)                       \
  X(71, SKF_DigestFinal)                        \
  X(72, SKF_Digest)                             \
  X(73, SKF_MacInit)                            \
  X(74, SKF_MacUpdate)                          \
  X(75, SKF_MacFinal)                           \
  X(76, SKF_Mac)                                \
  X(77, SKF_CloseHandle)                        \
  X(78, V_GenerateKey)                          \
  X(79, V_ECCExportSessionKeyByHandle)          \
  X(80, V_RSAExportSessionKeyByHandle)          \
  X(81, V_ECCPrvKeyDecrypt)                     \
  X(82, V_RSAPrvKeyDecrypt)                     \
  X(83, V_ImportKeyPair)                        \
  X(84, V_Cipher)                               \
  X(85, V_Control)

#define CHECK_ENTRY(index, name) CHECK_AT(SKF_FUNCLIST, name, 8 + 8 * (index));
SKF_FUNCLIST_ENTRIES(CHECK_ENTRY)
CHECK_AT(SKF_FUNCLIST, version, 0);
CHECK_AT(SKF_FUNCLIST, Alignment, 2);
CHECK(FIELD_SIZE(SKF_FUNCLIST, Alignment) == 6);
CHECK_AT(SKF_FUNCLIST, EndMark, 8 + 8 * 86);
CHECK(sizeof(SKF_FUNCLIST) == 8 + 8 * 87);

/* ---- Result codes, names spelled as the interface spells them ---- */
CHECK(SAR_OK == 0x00000000);
CHECK(SAR_FAIL == 0x0A000001);
CHECK(SAR_UNKOWNERR == 0x0A000002);
CHECK(SAR_NOTSUPPORTYETERR == 0x0A000003);
CHECK(SAR_FILEERR == 0x0A000004);
CHECK(SAR_INVALIDHANDLEERR == 0x0A000005);
CHECK(SAR_INVALIDPARAMERR == 0x0A000006);
CHECK(SAR_READFILEERR == 0x0A000007);
CHECK(SAR_WRITEFILEERR == 0x0A000008);
CHECK(SAR_NAMELENERR == 0x0A000009);
CHECK(SAR_KEYUSAGEERR == 0x0A00000A);
CHECK(SAR_MODULUSLENERR == 0x0A00000B);
CHECK(SAR_NOTINITIALIZEERR == 0x0A00000C);
CHECK(SAR_OBJERR == 0x0A00000D);
CHECK(SAR_MEMORYERR == 0x0A00000E);
CHECK(SAR_TIMEOUTERR == 0x0A00000F);
CHECK(SAR_INDATALENERR == 0x0A000010);
CHECK(SAR_INDATAERR == 0x0A000011);
CHECK(SAR_GENRANDERR == 0x0A000012);
CHECK(SAR_HASHOBJERR == 0x0A000013);
CHECK(SAR_HASHERR == 0x0A000014);
CHECK(SAR_GENRSAKEYERR == 0x0A000015);
CHECK(SAR_RSAMODULUSLENERR == 0x0A000016);
CHECK(SAR_CSPIMPRTPUBKEYERR == 0x0A000017);
CHECK(SAR_RSAENCERR == 0x0A000018);
CHECK(SAR_RSADECERR == 0x0A000019);
CHECK(SAR_HASHNOTEQUALERR == 0x0A00001A);
CHECK(SAR_KEYNOTFOUNTERR == 0x0A00001B);
CHECK(SAR_CERTNOTFOUNTERR == 0x0A00001C);
CHECK(SAR_NOTEXPORTERR == 0x0A00001D);
CHECK(SAR_DECRYPTPADERR == 0x0A00001E);
CHECK(SAR_MACLENERR == 0x0A00001F);
CHECK(SAR_BUFFER_TOO_SMALL == 0x0A000020);
CHECK(SAR_KEYINFOTYPEERR == 0x0A000021);
CHECK(SAR_NOT_EVENTERR == 0x0A000022);
CHECK(SAR_DEVICE_REMOVED == 0x0A000023);
CHECK(SAR_PIN_INCORRECT == 0x0A000024);
CHECK(SAR_PIN_LOCKED == 0x0A000025);
CHECK(SAR_PIN_INVALID == 0x0A000026);
CHECK(SAR_PIN_LEN_RANGE == 0x0A000027);
CHECK(SAR_USER_ALREADY_LOGGED_IN == 0x0A000028);
CHECK(SAR_USER_PIN_NOT_INITIALIZED == 0x0A000029);
CHECK(SAR_USER_TYPE_INVALID == 0x0A00002A);
CHECK(SAR_APPLICATION_NAME_INVALID == 0x0A00002B);
CHECK(SAR_APPLICATION_EXISTS == 0x0A00002C);
CHECK(SAR_USER_NOT_LOGGED_IN == 0x0A00002D);
CHECK(SAR_APPLICATION_NOT_EXISTS == 0x0A00002E);
CHECK(SAR_FILE_ALREADY_EXIST == 0x0A00002F);
CHECK(SAR_NO_ROOM == 0x0A000030);
CHECK(SAR_FILE_NOT_EXIST == 0x0A000031);
CHECK(SAR_REACH_MAX_CONTAINER_COUNT == 0x0A000032);
CHECK(VR_FP_ID_INVALIED == 0x0B000001);
CHECK(VR_FP_IMAGE_ERROR == 0x0B000002);
CHECK(VR_FP_MATCH_ERROR == 0x0B000003);
CHECK(VR_FP_NOT_LEAVE == 0x0B000004);
CHECK(VR_FP_NOT_TOUCH == 0x0B000005);
CHECK(VR_FP_NOT_FOUND == 0x0B000006);
CHECK(VR_FP_MAX_ID_ERROR == 0x0B000007);
CHECK(VR_FP_ALREADY_REGISTER == 0x0B000008);
CHECK(VR_FP_REGISTER_ERROR == 0x0B000009);
CHECK(VR_FP_NOT_REGISTER_IN_APP == 0x0B00000A);
CHECK(VR_FP_NAME_LENGTH_ERROR == 0x0B00000B);
CHECK(VR_FP_ONLY_RECORD_UPDATE == 0x0B00000C);
CHECK(VR_FP_APP_RECORD_EMPTY == 0x0B00000D);
CHECK(VR_FP_RECORD_EMPTY == 0x0B00000E);
CHECK(VR_FP_REMOVE_FAIL == 0x0B00000F);
CHECK(VR_FP_FIG_TOUCH_ERR == 0x0B000010);
CHECK(VR_FP_ID_EROLL_POST_ERR == 0x0B000011);
CHECK(VR_FP_ALG_LIB_ERR == 0x0B000012);
CHECK(VR_FP_ALG_TMP_UP_ERR == 0x0B000013);
CHECK(VR_FP_INIT_ERR == 0x0B000014);
CHECK(VR_FP_ENRCNT_SET_ERR == 0x0B000015);
CHECK(VR_FP_CANCEL_ENROLL_ERR == 0x0B000016);
CHECK(VR_FP_RANDOM_ERR == 0x0B000017);
CHECK(VR_FP_NO_TMP_PIN == 0x0B000018);
CHECK(VR_FP_TMP_PIN_NOT_FOUND == 0x0B000019);
CHECK(VR_FP_TMP_PIN_ERR == 0x0B00001A);
CHECK(VR_FP_ID_APP_NO_CONFIG == 0x0B00001B);
CHECK(VR_OP_NOT_FOUND == 0x0C000001);

/* ---- Algorithm identifiers ---- */
CHECK(SGD_SM1_ECB == 0x101 && SGD_SM1_CBC == 0x102 && SGD_SM1_CFB == 0x104 && SGD_SM1_OFB == 0x108);
CHECK(SGD_SM1_MAC == 0x110);
CHECK(SGD_SSF33_ECB == 0x201);
CHECK(SGD_SM4_ECB == 0x401 && SGD_SM4_CBC == 0x402 && SGD_SM4_CFB == 0x404 && SGD_SM4_OFB == 0x408);
CHECK(SGD_SM4_MAC == 0x410 && SGD_SMS4_ECB == 0x401);
CHECK(SGD_DES_ECB == 0x80000101 && SGD_DES_CBC == 0x80000102 && SGD_DES_MAC == 0x80000110);
CHECK(SGD_AES_ECB == 0x80000201 && SGD_AES_CBC == 0x80000202 && SGD_AES_CFB == 0x80000204);
CHECK(SGD_AES_OFB == 0x80000208 && SGD_AES_MAC == 0x80000210);
CHECK(SGD_SM6_ECB == 0x80000301 && SGD_SM6_MAC == 0x80000310);
CHECK(SGD_RSA == 0x00010000);
CHECK(SGD_SM2_1 == 0x00020100 && (SGD_SM2_1 | SGD_SM2_2 | SGD_SM2_3) == 0x00020700);
CHECK(SGD_SM3 == 1 && SGD_SHA1 == 2 && SGD_SHA256 == 4);

/* ---- V_Control requests ---- */
CHECK(V_CTRL_FORMAT_DEV == 0 && V_CTRL_IMPORT_PUBKEY == 1);
CHECK(V_CTRL_ASYM_SIGN == 2 && V_CTRL_ASYM_VERIFY == 3 && V_CTRL_ASYM_ENCRYPT == 4 && V_CTRL_ASYM_DECRYPT == 5);
CHECK(V_CTRL_GET_DEV_RECORD == 7 && V_CTRL_DELETE_ASYMKEY == 8 && V_CTRL_DELETE_CERT == 9);
CHECK(V_CTRL_GET_APPINFO == 10 && V_CTRL_DEV_RECORD_REF == 15 && V_CTRL_REMOVE_FP == 17);
CHECK(V_CTRL_DELETE_FS == 18 && V_CTRL_GET_TLV == 19 && V_CTRL_CLOSE_JTAG_PRIVATE == 20 && V_CTRL_ZVALUE == 21);

#endif /* SKF_TESTS_HEADERS_CHECKS_H */
