/*
 * The vendor extensions of skf.dll beside the GM/T 0016 interface of skf.h: more algorithm identifiers, the
 * vendor result codes, key and cipher functions, fingerprint functions and the management call V_Control.
 * The conventions of skf.h hold here too.
 */
#ifndef SKF_SKF_VENDOR_H
#define SKF_SKF_VENDOR_H

#include "skf.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Algorithm identifiers ------------------------------------------------------------------------------- */

/* Block ciphers numbered by this library beside those of skf.h (bit 31 set), with the same mode bits. */
#define SGD_DES_ECB 0x80000101
#define SGD_DES_CBC 0x80000102
#define SGD_DES_CFB 0x80000104
#define SGD_DES_OFB 0x80000108
#define SGD_DES_MAC 0x80000110
#define SGD_AES_ECB 0x80000201
#define SGD_AES_CBC 0x80000202
#define SGD_AES_CFB 0x80000204
#define SGD_AES_OFB 0x80000208
#define SGD_AES_MAC 0x80000210
#define SGD_SM6_ECB 0x80000301
#define SGD_SM6_CBC 0x80000302
#define SGD_SM6_CFB 0x80000304
#define SGD_SM6_OFB 0x80000308
#define SGD_SM6_MAC 0x80000310

/* ---- Result codes ---------------------------------------------------------------------------------------- */

/* Fingerprint results, and the result of an operation the token does not know. The names are kept exactly as
 * the interface has always spelled them. */
#define VR_FP_ID_INVALIED 0x0B000001
#define VR_FP_IMAGE_ERROR 0x0B000002
#define VR_FP_MATCH_ERROR 0x0B000003
#define VR_FP_NOT_LEAVE 0x0B000004
#define VR_FP_NOT_TOUCH 0x0B000005
#define VR_FP_NOT_FOUND 0x0B000006
#define VR_FP_MAX_ID_ERROR 0x0B000007
#define VR_FP_ALREADY_REGISTER 0x0B000008
#define VR_FP_REGISTER_ERROR 0x0B000009
#define VR_FP_NOT_REGISTER_IN_APP 0x0B00000A
#define VR_FP_NAME_LENGTH_ERROR 0x0B00000B
#define VR_FP_ONLY_RECORD_UPDATE 0x0B00000C
#define VR_FP_APP_RECORD_EMPTY 0x0B00000D
#define VR_FP_RECORD_EMPTY 0x0B00000E
#define VR_FP_REMOVE_FAIL 0x0B00000F
#define VR_FP_FIG_TOUCH_ERR 0x0B000010
#define VR_FP_ID_EROLL_POST_ERR 0x0B000011
#define VR_FP_ALG_LIB_ERR 0x0B000012
#define VR_FP_ALG_TMP_UP_ERR 0x0B000013
#define VR_FP_INIT_ERR 0x0B000014
#define VR_FP_ENRCNT_SET_ERR 0x0B000015
#define VR_FP_CANCEL_ENROLL_ERR 0x0B000016
#define VR_FP_RANDOM_ERR 0x0B000017
#define VR_FP_NO_TMP_PIN 0x0B000018
#define VR_FP_TMP_PIN_NOT_FOUND 0x0B000019
#define VR_FP_TMP_PIN_ERR 0x0B00001A
#define VR_FP_ID_APP_NO_CONFIG 0x0B00001B
#define VR_OP_NOT_FOUND 0x0C000001

/* ---- Records --------------------------------------------------------------------------------------------- */

#pragma pack(push, 1)

/* Parameters of V_Cipher, 96 bytes. uAlgo is an SGD_* block-cipher id; uFlags: bit 0 PKCS#7 padding, bit 4
 * decrypt (clear: encrypt), bits 8-15 the CFB/OFB feedback size in bits. cbKey bytes of pbKey are used. */
typedef struct Struct_VCIPHERPARAM {
  ULONG uAlgo;
  ULONG uFlags;
  ULONG cbIV;
  BYTE pbIV[32];
  ULONG cbKey;
  BYTE pbKey[48];
} VCIPHERPARAM, *PVCIPHERPARAM;

/* A fingerprint to enrol, 36 bytes: the low byte of id and up to 32 characters of name. */
typedef struct Struct_VFPIDNAME {
  ULONG id;
  CHAR name[32];
} VFPIDNAME, *PVFPIDNAME;

/* An enrolled fingerprint as V_FP_GetInfo lists it, 40 bytes; value is 0 for tokens that keep none. */
typedef struct Struct_VFPENTRY {
  ULONG id;
  CHAR name[32];
  ULONG value;
} VFPENTRY, *PVFPENTRY;

/* The fingerprint module's information, 24 bytes: its 6 information bytes as three numbers (bytes 0-1, 4-5 and
 * 2-3, in this order), and the enrolled fingerprints, written to pEntries (room for 20) unless it is null. */
typedef struct Struct_VFPINFO {
  ULONG ulInfo0;
  ULONG ulInfo2;
  ULONG ulInfo1;
  VFPENTRY* pEntries;
  ULONG ulCount;
} VFPINFO, *PVFPINFO;

#pragma pack(pop)

/* What V_CTRL_FORMAT_DEV formats with, 48 bytes in natural layout. szLabel, szAdminPin and szUserPin may be null
 * for the library's defaults; a null or empty szAppName creates no application. pbDevAuthKey (16 bytes) is
 * required. */
typedef struct Struct_VFORMATPARAM {
  const CHAR* szLabel;
  const BYTE* pbDevAuthKey;
  const CHAR* szAppName;  /* at most 32 characters; a longer name is refused before anything is erased */
  const CHAR* szAdminPin; /* 6 to 16 characters, as SKF_CreateApplication takes them */
  const CHAR* szUserPin;  /* 6 to 16 characters */
  ULONG ulAdminPinRetry;
  ULONG ulUserPinRetry;
} VFORMATPARAM, *PVFORMATPARAM;

/* ---- V_Control requests ---------------------------------------------------------------------------------- */

/* The request numbers of V_Control, with the handle each takes and its further arguments (each in one
 * pointer-sized slot; a ULONG is read from the low 32 bits). "Device or container" means either handle; a
 * container handle marks the request for the container's keys. Other numbers give SAR_NOTSUPPORTYETERR. */
#define V_CTRL_FORMAT_DEV 0          /* device or 0; VFORMATPARAM*, device name or null (0 and null: the first token) */
#define V_CTRL_IMPORT_PUBKEY 1       /* device or container; ULONG flags, RSAPUBLICKEYBLOB* or ECCPUBLICKEYBLOB* */
#define V_CTRL_ASYM_SIGN 2           /* device or container; ULONG flags, input, ULONG length, output, ULONG* length */
#define V_CTRL_ASYM_VERIFY 3         /* as V_CTRL_ASYM_SIGN */
#define V_CTRL_ASYM_ENCRYPT 4        /* as V_CTRL_ASYM_SIGN */
#define V_CTRL_ASYM_DECRYPT 5        /* as V_CTRL_ASYM_SIGN */
#define V_CTRL_GET_DEV_RECORD 7      /* device; three CHAR[32] outputs for identity texts, each may be null */
#define V_CTRL_DELETE_ASYMKEY 8      /* container; BOOL bSignFlag, ULONG parts (bit 0 public, bit 1 private) */
#define V_CTRL_DELETE_CERT 9         /* container; BOOL bSignFlag */
#define V_CTRL_GET_APPINFO 10        /* application; ULONG* create rights, ULONG* delete rights */
#define V_CTRL_DEV_RECORD_REF 15     /* device; void** receives the device's cached 304-byte device record */
#define V_CTRL_REMOVE_FP 17          /* application; ULONG flags (0 or 1), ULONG fingerprint id */
#define V_CTRL_DELETE_FS 18          /* device or 0; device name (when the handle is 0) */
#define V_CTRL_GET_TLV 19            /* device; BYTE* information, ULONG* its length */
#define V_CTRL_CLOSE_JTAG_PRIVATE 20 /* device; none */
#define V_CTRL_ZVALUE 21             /* device; ECCPUBLICKEYBLOB*, BYTE* id, ULONG id length, BYTE* Z (32 bytes) */

/* The flags of V_CTRL_IMPORT_PUBKEY and V_CTRL_ASYM_*: 0x10000 RSA (clear: SM2), 0x100 the signing pair; for
 * V_CTRL_IMPORT_PUBKEY, 0x10 stores the key in the container (clear: a temporary key of the device). */

/* ---- Keys and ciphers ------------------------------------------------------------------------------------ */

/* uFlags of V_GenerateKey: bits 8-9 0x100 an RSA pair, 0x200 an SM2 pair, otherwise a session key of mode bits 0-2
 * (1 ECB, 2 CBC, 3 CFB, 4 OFB, 5 MAC) and algorithm bits 4-6 (1 DES, 2 AES, 3 SM1, 4 SM4, 5 SM6, 6 SSF33). For a
 * pair: 0x1000 the signing pair, 0x10000 hand the pair out instead of storing it in the container, bits 20-27 the
 * RSA modulus bits / 16. */

/* Generates a session key on a device handle (its handle to *(HANDLE*)phSessionKey; null discards it), or a key pair
 * into a container, or handed out through phSessionKey as X, Y, D (96 bytes) or n, p, q, dp, dq, qinv, d. */
ULONG DEVAPI V_GenerateKey(HANDLE hContainer, ULONG uFlags, void* phSessionKey);

/* Returns an open session key SM2-encrypted under pPubKey; pData must hold 164 + the key's length bytes. */
ULONG DEVAPI V_ECCExportSessionKeyByHandle(HANDLE hSessionKey, const ECCPUBLICKEYBLOB* pPubKey, ECCCIPHERBLOB* pData);

/* Returns an open session key PKCS#1-encrypted under pPubKey; a null pData asks for the length (BitLen / 8). */
ULONG DEVAPI V_RSAExportSessionKeyByHandle(HANDLE hSessionKey, const RSAPUBLICKEYBLOB* pPubKey, BYTE* pData,
                                           ULONG* pulDataLen);

/* SM2-decrypts with the container's exchange (ulKeySpec 1) or signing (2) key; a null pbData asks for the length.
 * SAR_BUFFER_TOO_SMALL with the length when *pulDataLen is short. */
ULONG DEVAPI V_ECCPrvKeyDecrypt(HCONTAINER hContainer, ULONG ulKeySpec, const ECCCIPHERBLOB* pCipherText, BYTE* pbData,
                                ULONG* pulDataLen);

/* Decrypts a PKCS#1 v1.5 block with the container's RSA exchange key (SAR_DECRYPTPADERR when it is malformed);
 * pbData must hold the modulus length. */
ULONG DEVAPI V_RSAPrvKeyDecrypt(HCONTAINER hContainer, const BYTE* pbCipherData, ULONG ulCipherDataLen, BYTE* pbData,
                                ULONG* pulDataLen);

/* The raw RSA private-key operation with the container's signing (ulKeySpec 2) or exchange key; pbData must hold
 * the modulus length. */
ULONG DEVAPI V_IntRSAPriKeyOperation(HCONTAINER hContainer, ULONG ulKeySpec, const BYTE* pbCipherData,
                                     ULONG ulCipherDataLen, BYTE* pbData, ULONG* pulDataLen);

/* Imports a plain key pair into the container: RSA n, p, q, dp, dq, qinv, d (576 or 1152 bytes) or SM2 X, Y, D (96).
 * ulFlags: bits 0-3 size (1 SM2 256, 3 RSA 1024, 4 RSA 2048), 0x10 RSA or 0x20 SM2, 0x40 the signing pair. */
ULONG DEVAPI V_ImportKeyPair(HCONTAINER hContainer, ULONG ulFlags, const BYTE* pbKeyData, ULONG ulKeyData);

/* Ciphers *pcbData bytes in place with the key of *pParam (at most 3072 to encrypt, 3088 to decrypt) in a buffer of
 * cbBuf bytes; *pcbData receives the output length. SAR_BUFFER_TOO_SMALL when the padded output does not fit. */
ULONG DEVAPI V_Cipher(DEVHANDLE hDev, const VCIPHERPARAM* pParam, BYTE* pbData, ULONG* pcbData, ULONG cbBuf);

/* Opens a new hash handle that continues from the running state of hSrc, which must not be finished. */
ULONG DEVAPI V_DigestClone(HANDLE hSrc, HANDLE* phDst);

/* Kept for hosts that call it: reads nothing, does nothing and returns SAR_OK. */
ULONG DEVAPI V_DigestCtrl(HANDLE hHash, ...);

/* Generates an SM2 key pair on the token and hands out both halves. */
ULONG DEVAPI SKFE_GenExtECCKey(DEVHANDLE hDev, ECCPRIVATEKEYBLOB* pPriBlob, ECCPUBLICKEYBLOB* pPubKey);

/* As SKF_ECCSignData, with the container's exchange pair in place of the signing pair. */
ULONG DEVAPI SKF_ECCSignDataEx(HCONTAINER hContainer, const BYTE* pbData, ULONG ulDataLen,
                               ECCSIGNATUREBLOB* pSignature);

/* ---- Device ---------------------------------------------------------------------------------------------- */

/* Copies the token's serial number (its bytes, no NUL); a null SN asks for the length. SAR_BUFFER_TOO_SMALL when
 * *SNLen is short, leaving it unchanged. */
ULONG DEVAPI V_GetDeviceSN(DEVHANDLE hDev, BYTE* SN, ULONG* SNLen);

/* Runs the management request `request` (V_CTRL_*) with the further arguments listed there. */
ULONG DEVAPI V_Control(HANDLE hHandle, ULONG request, ...);

/* ---- Fingerprints ---------------------------------------------------------------------------------------- */

/* Functions that take hDevOrApp accept a device or an application handle; the token's fingerprint results come
 * back as VR_FP_* codes. */

/* Binds cbData bytes of fingerprint data of type uType to fingerprint uId. */
ULONG DEVAPI V_FP_Bind(HANDLE hDevOrApp, ULONG uId, ULONG uType, const BYTE* pbData, ULONG cbData);

/* Matches fingerprint data of type uType against the enrolled ones; *pulRetry is not written. */
ULONG DEVAPI V_FP_MatchExt(HANDLE hDevOrApp, ULONG uType, const BYTE* pbData, ULONG cbData, ULONG* pulRetry);

/* Removes the binding of type uType from fingerprint uId. */
ULONG DEVAPI V_FP_Unbind(HANDLE hDevOrApp, ULONG uId, ULONG uType);

/* Calibrates the fingerprint sensor. */
ULONG DEVAPI V_FP_AdjustSensor(DEVHANDLE hDev);

/* Starts enrolling a fingerprint under the id and name of *pIdName; V_FP_GetStatus follows it. */
ULONG DEVAPI V_FP_Register(HAPPLICATION hApplication, const VFPIDNAME* pIdName);

/* Deletes the application's fingerprint uId. */
ULONG DEVAPI V_FP_Unregister(HAPPLICATION hApplication, ULONG uId);

/* Matches a finger against any of the application's fingerprints; a match verifies the application.
 * pvReserved is not used. */
ULONG DEVAPI V_FP_Match(HAPPLICATION hApplication, void* pvReserved);

/* Sets *puStatus to 1 while the finger rests on the sensor, else 0; always returns SAR_OK. */
ULONG DEVAPI V_FP_GetStatus(HAPPLICATION hApplication, ULONG* puStatus);

/* Reads the module information and lists the fingerprints of an application (or of the device) into *pInfo. */
ULONG DEVAPI V_FP_GetInfo(HANDLE hHandle, VFPINFO* pInfo);

/* Ends the enrolment of fingerprint uId early. */
ULONG DEVAPI V_FP_StopRegister(HAPPLICATION hApplication, ULONG uId);

#ifdef __cplusplus
}
#endif

#endif /* SKF_SKF_VENDOR_H */
