/*
 * The GM/T 0016 smart-token interface of skf.dll: types, algorithm identifiers, result codes, records and the
 * exported functions, with the function list returned by SKF_GetFuncList. The vendor extensions are declared in
 * skf_vendor.h.
 *
 * Conventions of every function: the result is a SAR_* code (SAR_OK on success); a null output buffer asks for
 * the size, which is stored through the length pointer; handles are pointer-sized, and the library hands out
 * 32-bit numbers, zero-extended. Records are packed, their ULONG fields little-endian, and every number in a key
 * record is big-endian and right-aligned in its field (leading bytes zero).
 */
#ifndef SKF_SKF_H
#define SKF_SKF_H

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Calling convention ---------------------------------------------------------------------------------- */

/* __stdcall for hosts used to 32-bit builds; the x64 compilers ignore it. */
#if defined(_WIN32)
#define DEVAPI __stdcall
#else
#define DEVAPI
#endif

/* ---- Types ----------------------------------------------------------------------------------------------- */

/* Under _WIN32 these are the very types of the Windows headers, so that both may be included in either order;
 * elsewhere LONG, ULONG and DWORD keep their 32 bits. */
typedef unsigned char BYTE;
typedef char CHAR;
typedef short SHORT;
typedef unsigned short USHORT;
#if defined(_WIN32)
typedef long LONG;
typedef unsigned long ULONG;
typedef unsigned long DWORD;
#else
typedef int LONG;
typedef unsigned int ULONG;
typedef unsigned int DWORD;
#endif
typedef unsigned int UINT;
typedef unsigned short WORD;
typedef unsigned int FLAGS;
typedef CHAR* LPSTR;
typedef void* HANDLE;
typedef int BOOL;
typedef HANDLE DEVHANDLE;
typedef HANDLE HAPPLICATION;
typedef HANDLE HCONTAINER;

#ifndef TRUE
#define TRUE 0x00000001
#endif
#ifndef FALSE
#define FALSE 0x00000000
#endif

/* ---- Algorithm identifiers ------------------------------------------------------------------------------- */

/* Block ciphers: the family in bits 8-15, the mode in bits 0-4 (ECB 0x01, CBC 0x02, CFB 0x04, OFB 0x08,
 * MAC 0x10). DES, AES and SM6 are in skf_vendor.h. */
#define SGD_SM1_ECB 0x00000101
#define SGD_SM1_CBC 0x00000102
#define SGD_SM1_CFB 0x00000104
#define SGD_SM1_OFB 0x00000108
#define SGD_SM1_MAC 0x00000110
#define SGD_SSF33_ECB 0x00000201
#define SGD_SSF33_CBC 0x00000202
#define SGD_SSF33_CFB 0x00000204
#define SGD_SSF33_OFB 0x00000208
#define SGD_SSF33_MAC 0x00000210
#define SGD_SM4_ECB 0x00000401
#define SGD_SM4_CBC 0x00000402
#define SGD_SM4_CFB 0x00000404
#define SGD_SM4_OFB 0x00000408
#define SGD_SM4_MAC 0x00000410
/* SM4 under its earlier name SMS4. */
#define SGD_SMS4_ECB SGD_SM4_ECB
#define SGD_SMS4_CBC SGD_SM4_CBC
#define SGD_SMS4_CFB SGD_SM4_CFB
#define SGD_SMS4_OFB SGD_SM4_OFB
#define SGD_SMS4_MAC SGD_SM4_MAC

/* Asymmetric algorithms. */
#define SGD_RSA 0x00010000
#define SGD_SM2_1 0x00020100 /* SM2 signature */
#define SGD_SM2_2 0x00020200 /* SM2 key exchange */
#define SGD_SM2_3 0x00020400 /* SM2 encryption */

/* Digests. */
#define SGD_SM3 0x00000001
#define SGD_SHA1 0x00000002
#define SGD_SHA256 0x00000004

/* ---- Result codes ---------------------------------------------------------------------------------------- */

/* The names are kept exactly as the interface has always spelled them. The vendor codes VR_* are in
 * skf_vendor.h. */
#define SAR_OK 0x00000000
#define SAR_FAIL 0x0A000001
#define SAR_UNKOWNERR 0x0A000002
#define SAR_NOTSUPPORTYETERR 0x0A000003
#define SAR_FILEERR 0x0A000004
#define SAR_INVALIDHANDLEERR 0x0A000005
#define SAR_INVALIDPARAMERR 0x0A000006
#define SAR_READFILEERR 0x0A000007
#define SAR_WRITEFILEERR 0x0A000008
#define SAR_NAMELENERR 0x0A000009
#define SAR_KEYUSAGEERR 0x0A00000A
#define SAR_MODULUSLENERR 0x0A00000B
#define SAR_NOTINITIALIZEERR 0x0A00000C
#define SAR_OBJERR 0x0A00000D
#define SAR_MEMORYERR 0x0A00000E
#define SAR_TIMEOUTERR 0x0A00000F
#define SAR_INDATALENERR 0x0A000010
#define SAR_INDATAERR 0x0A000011
#define SAR_GENRANDERR 0x0A000012
#define SAR_HASHOBJERR 0x0A000013
#define SAR_HASHERR 0x0A000014
#define SAR_GENRSAKEYERR 0x0A000015
#define SAR_RSAMODULUSLENERR 0x0A000016
#define SAR_CSPIMPRTPUBKEYERR 0x0A000017
#define SAR_RSAENCERR 0x0A000018
#define SAR_RSADECERR 0x0A000019
#define SAR_HASHNOTEQUALERR 0x0A00001A
#define SAR_KEYNOTFOUNTERR 0x0A00001B
#define SAR_CERTNOTFOUNTERR 0x0A00001C
#define SAR_NOTEXPORTERR 0x0A00001D
#define SAR_DECRYPTPADERR 0x0A00001E
#define SAR_MACLENERR 0x0A00001F
#define SAR_BUFFER_TOO_SMALL 0x0A000020
#define SAR_KEYINFOTYPEERR 0x0A000021
#define SAR_NOT_EVENTERR 0x0A000022
#define SAR_DEVICE_REMOVED 0x0A000023
#define SAR_PIN_INCORRECT 0x0A000024
#define SAR_PIN_LOCKED 0x0A000025
#define SAR_PIN_INVALID 0x0A000026
#define SAR_PIN_LEN_RANGE 0x0A000027
#define SAR_USER_ALREADY_LOGGED_IN 0x0A000028
#define SAR_USER_PIN_NOT_INITIALIZED 0x0A000029
#define SAR_USER_TYPE_INVALID 0x0A00002A
#define SAR_APPLICATION_NAME_INVALID 0x0A00002B
#define SAR_APPLICATION_EXISTS 0x0A00002C
#define SAR_USER_NOT_LOGGED_IN 0x0A00002D
#define SAR_APPLICATION_NOT_EXISTS 0x0A00002E
#define SAR_FILE_ALREADY_EXIST 0x0A00002F
#define SAR_NO_ROOM 0x0A000030
#define SAR_FILE_NOT_EXIST 0x0A000031
#define SAR_REACH_MAX_CONTAINER_COUNT 0x0A000032

/* ---- Records --------------------------------------------------------------------------------------------- */

#pragma pack(push, 1)

typedef struct Struct_Version {
  BYTE major;
  BYTE minor;
} VERSION;

/* Device information, 294 bytes as declared. SKF_GetDevInfo writes its first 286 bytes: Reserved receives 56
 * bytes (0xFF, with the firmware text over its start), and its last 8 bytes keep what the caller left there. */
typedef struct Struct_DEVINFO {
  VERSION Version;
  CHAR Manufacturer[64];
  CHAR Issuer[64];
  CHAR Label[32];
  CHAR SerialNumber[32];
  VERSION HWVersion;
  VERSION FirmwareVersion;
  ULONG AlgSymCap;
  ULONG AlgAsymCap;
  ULONG AlgHashCap;
  ULONG DevAuthAlgId;
  ULONG TotalSpace;
  ULONG FreeSpace;
  ULONG MaxECCBufferSize;
  ULONG MaxBufferSize;
  BYTE Reserved[64];
} DEVINFO, *PDEVINFO;

/* A file's name, size and access rights (0x00 nobody, 0x01 administrator, 0x10 user, 0xFF anyone), 44 bytes. */
typedef struct Struct_FILEATTRIBUTE {
  CHAR FileName[32];
  ULONG FileSize;
  ULONG ReadRights;
  ULONG WriteRights;
} FILEATTRIBUTE, *PFILEATTRIBUTE;

/* RSA public key of 1024 or 2048 bits, 268 bytes; a 1024-bit modulus fills the last 128 bytes of Modulus. */
typedef struct Struct_RSAPUBLICKEYBLOB {
  ULONG AlgID;
  ULONG BitLen;
  BYTE Modulus[256];
  BYTE PublicExponent[4];
} RSAPUBLICKEYBLOB, *PRSAPUBLICKEYBLOB;

/* RSA key pair, 1164 bytes. */
typedef struct Struct_RSAPRIVATEKEYBLOB {
  ULONG AlgID;
  ULONG BitLen;
  BYTE Modulus[256];
  BYTE PublicExponent[4];
  BYTE PrivateExponent[256];
  BYTE Prime1[128];
  BYTE Prime2[128];
  BYTE Prime1Exponent[128];
  BYTE Prime2Exponent[128];
  BYTE Coefficient[128];
} RSAPRIVATEKEYBLOB, *PRSAPRIVATEKEYBLOB;

/* SM2 public key, 132 bytes: BitLen 256, the 32-byte coordinates in the last halves of their fields. */
typedef struct Struct_ECCPUBLICKEYBLOB {
  ULONG BitLen;
  BYTE XCoordinate[64];
  BYTE YCoordinate[64];
} ECCPUBLICKEYBLOB, *PECCPUBLICKEYBLOB;

/* SM2 private key, 68 bytes: BitLen 256, the 32-byte value in the last half of PrivateKey. */
typedef struct Struct_ECCPRIVATEKEYBLOB {
  ULONG BitLen;
  BYTE PrivateKey[64];
} ECCPRIVATEKEYBLOB, *PECCPRIVATEKEYBLOB;

/* SM2 ciphertext: C1 (X, Y), C3 (HASH) and C2 (CipherLen bytes from offset 164), so 164 + CipherLen bytes; the
 * one-byte Cipher array stands for the variable tail, which the caller's buffer must hold. */
typedef struct Struct_ECCCIPHERBLOB {
  BYTE XCoordinate[64];
  BYTE YCoordinate[64];
  BYTE HASH[32];
  ULONG CipherLen;
  BYTE Cipher[1];
} ECCCIPHERBLOB, *PECCCIPHERBLOB;

/* SM2 signature, 128 bytes: r and s in the last halves of their fields. */
typedef struct Struct_ECCSIGNATUREBLOB {
  BYTE r[64];
  BYTE s[64];
} ECCSIGNATUREBLOB, *PECCSIGNATUREBLOB;

/* An SM2 key pair for SKF_ImportECCKeyPair, 208 + the size of its cipher blob: the private key under a session
 * key of algorithm ulSymmAlgID, and that session key under the container's signing public key. */
typedef struct Struct_ENVELOPEDKEYBLOB {
  ULONG Version;
  ULONG ulSymmAlgID;
  ULONG ulBits;
  BYTE cbEncryptedPriKey[64];
  ECCPUBLICKEYBLOB PubKey;
  ECCCIPHERBLOB ECCCipherBlob;
} ENVELOPEDKEYBLOB, *PENVELOPEDKEYBLOB;

/* Block-cipher parameters, 44 bytes: the first IVLen bytes of IV, PaddingType 1 for PKCS#7 padding (any other
 * value: none) and the CFB/OFB feedback size in bits (1, 8, 16, 32, 64 or 128). */
typedef struct Struct_BLOCKCIPHERPARAM {
  BYTE IV[32];
  ULONG IVLen;
  ULONG PaddingType;
  ULONG FeedBitLen;
} BLOCKCIPHERPARAM, *PBLOCKCIPHERPARAM;

#pragma pack(pop)

/* ---- Device management ----------------------------------------------------------------------------------- */

/* Waits until a token is inserted (*pulEvent 1) or removed (2); writes its name and NUL (at most 264 bytes) to
 * szDevName and their length to *pulDevNameLen. SAR_NOT_EVENTERR when the wait was cancelled. */
ULONG DEVAPI SKF_WaitForDevEvent(LPSTR szDevName, ULONG* pulDevNameLen, ULONG* pulEvent);

/* Ends a pending SKF_WaitForDevEvent from another thread; the waiter returns within about 20 ms. */
ULONG DEVAPI SKF_CancelWaitForDevEvent(void);

/* Lists the attached tokens as NUL-terminated names and one more NUL (bPresent FALSE lists none); *pulSize gives
 * the buffer's size. A null szNameList asks for the size; a short buffer gives SAR_NAMELENERR and the size. */
ULONG DEVAPI SKF_EnumDev(BOOL bPresent, LPSTR szNameList, ULONG* pulSize);

/* Connects to the named token; every connection has its own handle and needs its own disconnect.
 * SAR_NAMELENERR for an empty name, SAR_NOTINITIALIZEERR for a token without a file system. */
ULONG DEVAPI SKF_ConnectDev(const CHAR* szName, DEVHANDLE* phDev);

/* Closes a device handle. Applications, containers and keys opened on it stay open; their later calls fail. */
ULONG DEVAPI SKF_DisconnectDev(DEVHANDLE hDev);

/* The same as SKF_DisconnectDev, under its other spelling. */
ULONG DEVAPI SKF_DisConnectDev(DEVHANDLE hDev);

/* Sets *pulDevState to 1 when the named token can be opened and to 0 otherwise, and returns the result of the
 * attempt (SAR_NOTINITIALIZEERR for a token without a file system). */
ULONG DEVAPI SKF_GetDevState(const CHAR* szDevName, ULONG* pulDevState);

/* Sets the token's label, 1 to 31 characters (else SAR_INDATALENERR). */
ULONG DEVAPI SKF_SetLabel(DEVHANDLE hDev, const CHAR* szLabel);

/* Reads the token's device information into the first 286 bytes of *pDevInfo (see DEVINFO). */
ULONG DEVAPI SKF_GetDevInfo(DEVHANDLE hDev, DEVINFO* pDevInfo);

/* Takes the token's lock shared by all processes, waiting at most ulTimeOut ms (0xFFFFFFFF: without limit). It
 * stays taken after the call until SKF_UnlockDev. */
ULONG DEVAPI SKF_LockDev(DEVHANDLE hDev, ULONG ulTimeOut);

/* Releases the lock that SKF_LockDev took. */
ULONG DEVAPI SKF_UnlockDev(DEVHANDLE hDev);

/* Sends a raw command to the token; *pulDataLen gives the size of pbData and receives the answer's length. */
ULONG DEVAPI SKF_Transmit(DEVHANDLE hDev, const BYTE* pbCommand, ULONG ulCommandLen, BYTE* pbData, ULONG* pulDataLen);

/* ---- Access control -------------------------------------------------------------------------------------- */

/* Replaces the device authentication key; ulKeyLen must be 16 (else SAR_INDATALENERR). */
ULONG DEVAPI SKF_ChangeDevAuthKey(DEVHANDLE hDev, const BYTE* pbKeyValue, ULONG ulKeyLen);

/* Authenticates the host to the token with data that the caller computed from the token's challenge. */
ULONG DEVAPI SKF_DevAuth(DEVHANDLE hDev, const BYTE* pbAuthData, ULONG ulLen);

/* Changes the administrator (ulPinType 0) or user (1) PIN. PINs have 6 to 16 characters below 0x80
 * (SAR_PIN_LEN_RANGE, SAR_PIN_INVALID); a wrong old PIN stores the tries left in *pulRetry. */
ULONG DEVAPI SKF_ChangePIN(HAPPLICATION hApplication, ULONG ulPinType, const CHAR* szOldPin, const CHAR* szNewPin,
                           ULONG* pulRetry);

/* Reports a PIN's maximum and remaining tries and whether it is still the default; any output may be null, but
 * not all three. SAR_USER_TYPE_INVALID for a type other than 0 and 1. */
ULONG DEVAPI SKF_GetPINInfo(HAPPLICATION hApplication, ULONG ulPINType, ULONG* pulMaxRetryCount,
                            ULONG* pulRemainRetryCount, BOOL* pbDefaultPin);

/* Verifies the administrator (0) or user (1) PIN. SAR_PIN_INCORRECT with the tries left in *pulRetry,
 * SAR_PIN_LOCKED when none are left. */
ULONG DEVAPI SKF_VerifyPIN(HAPPLICATION hApplication, ULONG ulPinType, const CHAR* szPin, ULONG* pulRetry);

/* Sets a new user PIN with the administrator PIN, unblocking it; *pulRetry receives the administrator PIN's
 * tries left. */
ULONG DEVAPI SKF_UnblockPIN(HAPPLICATION hApplication, const CHAR* szAdminPin, const CHAR* szNewUserPin,
                            ULONG* pulRetry);

/* Ends the application's verified state, for every handle of it and every process. */
ULONG DEVAPI SKF_ClearSecureState(HAPPLICATION hApplication);

/* ---- Applications ---------------------------------------------------------------------------------------- */

/* Creates an application (name of 1 to 32 characters, retry counts 1 to 15, create-file rights 0x00, 0x01, 0x10
 * or 0xFF) and opens it; with a null phApplication it is only created. */
ULONG DEVAPI SKF_CreateApplication(DEVHANDLE hDev, const CHAR* szAppName, const CHAR* szAdminPin, ULONG ulAdminPinRetry,
                                   const CHAR* szUserPin, ULONG ulUserPinRetry, ULONG ulCreateFileRights,
                                   HAPPLICATION* phApplication);

/* Lists the token's applications as NUL-terminated names and one more NUL. A null szAppName asks for the size;
 * a short buffer gives SAR_NAMELENERR and the size. */
ULONG DEVAPI SKF_EnumApplication(DEVHANDLE hDev, LPSTR szAppName, ULONG* pulSize);

/* Deletes an application; a handle that created it in this process is closed first. */
ULONG DEVAPI SKF_DeleteApplication(DEVHANDLE hDev, const CHAR* szAppName);

/* Opens an application; every open gives a new handle. SAR_APPLICATION_NOT_EXISTS when there is none of that
 * name, SAR_INDATALENERR for a name of more than 32 characters. */
ULONG DEVAPI SKF_OpenApplication(DEVHANDLE hDev, const CHAR* szAppName, HAPPLICATION* phApplication);

/* Closes an application handle; containers opened in it stay open. */
ULONG DEVAPI SKF_CloseApplication(HAPPLICATION hApplication);

/* ---- Files ----------------------------------------------------------------------------------------------- */

/* Creates a file of ulFileSize bytes (at most the free space), with rights as in FILEATTRIBUTE; names have 1 to
 * 32 characters (SAR_NAMELENERR). */
ULONG DEVAPI SKF_CreateFile(HAPPLICATION hApplication, const CHAR* szFileName, ULONG ulFileSize, ULONG ulReadRights,
                            ULONG ulWriteRights);

/* Deletes a file of the application. */
ULONG DEVAPI SKF_DeleteFile(HAPPLICATION hApplication, const CHAR* szFileName);

/* Lists the application's files as NUL-terminated names and one more NUL. A null szFileList asks for the size; a
 * short buffer gives SAR_NAMELENERR and the size. */
ULONG DEVAPI SKF_EnumFiles(HAPPLICATION hApplication, LPSTR szFileList, ULONG* pulSize);

/* Reads a file's name, size and rights. */
ULONG DEVAPI SKF_GetFileInfo(HAPPLICATION hApplication, const CHAR* szFileName, FILEATTRIBUTE* pFileInfo);

/* Reads up to ulSize bytes from ulOffset, never past the end; a null pbOutData asks for the count. An offset at
 * or past the end gives SAR_INDATALENERR, a *pulOutLen below the count SAR_BUFFER_TOO_SMALL. */
ULONG DEVAPI SKF_ReadFile(HAPPLICATION hApplication, const CHAR* szFileName, ULONG ulOffset, ULONG ulSize,
                          BYTE* pbOutData, ULONG* pulOutLen);

/* Writes ulSize bytes at ulOffset; a write never grows the file (SAR_INDATALENERR). */
ULONG DEVAPI SKF_WriteFile(HAPPLICATION hApplication, const CHAR* szFileName, ULONG ulOffset, const BYTE* pbData,
                           ULONG ulSize);

/* ---- Containers and certificates ------------------------------------------------------------------------- */

/* Creates a container (name of at most 64 characters, else SAR_NAMELENERR) and opens it.
 * SAR_REACH_MAX_CONTAINER_COUNT when the token holds no more. */
ULONG DEVAPI SKF_CreateContainer(HAPPLICATION hApplication, const CHAR* szContainerName, HCONTAINER* phContainer);

/* Deletes a container; a handle that created it in this process is closed first. */
ULONG DEVAPI SKF_DeleteContainer(HAPPLICATION hApplication, const CHAR* szContainerName);

/* Opens a container; every open gives a new handle. */
ULONG DEVAPI SKF_OpenContainer(HAPPLICATION hApplication, const CHAR* szContainerName, HCONTAINER* phContainer);

/* Closes a container handle. */
ULONG DEVAPI SKF_CloseContainer(HCONTAINER hContainer);

/* Lists the application's containers as NUL-terminated names and one more NUL. A null szContainerName asks for
 * the size; a short buffer gives SAR_NAMELENERR and the size. */
ULONG DEVAPI SKF_EnumContainer(HAPPLICATION hApplication, LPSTR szContainerName, ULONG* pulSize);

/* Reports the container's keys: 0 none, 1 RSA, 2 SM2. */
ULONG DEVAPI SKF_GetContainerType(HCONTAINER hContainer, ULONG* pulContainerType);

/* Writes the signing (bSignFlag TRUE) or exchange (FALSE) certificate, after checking that it carries the
 * container's public key of that kind; a certificate for another key is refused and not written. */
ULONG DEVAPI SKF_ImportCertificate(HCONTAINER hContainer, BOOL bSignFlag, const BYTE* pbCert, ULONG ulCertLen);

/* Reads the signing (TRUE) or exchange (FALSE) certificate; a null pbCert asks for the length.
 * SAR_CERTNOTFOUNTERR when there is none, SAR_BUFFER_TOO_SMALL when *pulCertLen is short. */
ULONG DEVAPI SKF_ExportCertificate(HCONTAINER hContainer, BOOL bSignFlag, BYTE* pbCert, ULONG* pulCertLen);

/* ---- Random numbers and RSA ------------------------------------------------------------------------------ */

/* Fills pbRandom with ulRandom random bytes from the token. */
ULONG DEVAPI SKF_GenRandom(DEVHANDLE hDev, BYTE* pbRandom, ULONG ulRandom);

/* Generates an RSA key pair of 1024 or 2048 bits on the token and hands it out whole. */
ULONG DEVAPI SKF_GenExtRSAKey(DEVHANDLE hDev, ULONG ulBitLen, RSAPRIVATEKEYBLOB* pBlob);

/* Generates the container's RSA signing pair of 1024 or 2048 bits and returns its public key (exponent 65537).
 * SAR_INVALIDPARAMERR in an SM2 container. */
ULONG DEVAPI SKF_GenRSAKeyPair(HCONTAINER hContainer, ULONG ulBitLen, RSAPUBLICKEYBLOB* pBlob);

/* Imports the container's RSA exchange pair (PKCS#1 DER or raw numbers), encrypted under a session key of
 * ulSymAlgId that is wrapped under the container's signing public key. */
ULONG DEVAPI SKF_ImportRSAKeyPair(HCONTAINER hContainer, ULONG ulSymAlgId, const BYTE* pbWrappedKey,
                                  ULONG ulWrappedKeyLen, const BYTE* pbEncryptedData, ULONG ulEncryptedDataLen);

/* Signs pbData as given (PKCS#1 v1.5, at most modulus length - 11 bytes) with the container's signing key; a
 * null pbSignature asks for the length. */
ULONG DEVAPI SKF_RSASignData(HCONTAINER hContainer, const BYTE* pbData, ULONG ulDataLen, BYTE* pbSignature,
                             ULONG* pulSignLen);

/* Verifies a PKCS#1 v1.5 signature over pbData with a caller's public key. SAR_HASHNOTEQUALERR on a mismatch. */
ULONG DEVAPI SKF_RSAVerify(DEVHANDLE hDev, const RSAPUBLICKEYBLOB* pRSAPubKeyBlob, const BYTE* pbData, ULONG ulDataLen,
                           const BYTE* pbSignature, ULONG ulSignLen);

/* Makes a session key of ulAlgId, returns it PKCS#1-encrypted under pPubKey in pbData and opens it as
 * *phSessionKey. */
ULONG DEVAPI SKF_RSAExportSessionKey(HCONTAINER hContainer, ULONG ulAlgId, const RSAPUBLICKEYBLOB* pPubKey,
                                     BYTE* pbData, ULONG* pulDataLen, HANDLE* phSessionKey);

/* Raw RSA public-key operation on one modulus-length block; a null pbOutput asks for the length. */
ULONG DEVAPI SKF_ExtRSAPubKeyOperation(DEVHANDLE hDev, const RSAPUBLICKEYBLOB* pRSAPubKeyBlob, const BYTE* pbInput,
                                       ULONG ulInputLen, BYTE* pbOutput, ULONG* pulOutputLen);

/* Raw RSA private-key operation with a caller's 1024- or 2048-bit key pair; a null pbOutput asks for the length. */
ULONG DEVAPI SKF_ExtRSAPriKeyOperation(DEVHANDLE hDev, const RSAPRIVATEKEYBLOB* pRSAPriKeyBlob, const BYTE* pbInput,
                                       ULONG ulInputLen, BYTE* pbOutput, ULONG* pulOutputLen);

/* ---- SM2 ------------------------------------------------------------------------------------------------- */

/* Generates the container's SM2 signing pair (ulAlgId SGD_SM2_1 only) and returns its public key.
 * SAR_INVALIDPARAMERR in an RSA container. */
ULONG DEVAPI SKF_GenECCKeyPair(HCONTAINER hContainer, ULONG ulAlgId, ECCPUBLICKEYBLOB* pBlob);

/* Imports the container's SM2 exchange pair from an enveloped key. SAR_MEMORYERR for a CipherLen above 928. */
ULONG DEVAPI SKF_ImportECCKeyPair(HCONTAINER hContainer, const ENVELOPEDKEYBLOB* pEnvelopedKeyBlob);

/* Signs pbData as given (normally the 32-byte SM3 digest with Z) with the container's signing pair. */
ULONG DEVAPI SKF_ECCSignData(HCONTAINER hContainer, const BYTE* pbData, ULONG ulDataLen, ECCSIGNATUREBLOB* pSignature);

/* Verifies an SM2 signature over pbData with a caller's public key (BitLen 256, else SAR_NOTSUPPORTYETERR).
 * SAR_HASHNOTEQUALERR on a mismatch. */
ULONG DEVAPI SKF_ECCVerify(DEVHANDLE hDev, const ECCPUBLICKEYBLOB* pECCPubKeyBlob, const BYTE* pbData, ULONG ulDataLen,
                           const ECCSIGNATUREBLOB* pSignature);

/* Makes a session key of ulAlgId, returns it SM2-encrypted under pPubKey in pData (164 + key length bytes) and
 * opens it as *phSessionKey. */
ULONG DEVAPI SKF_ECCExportSessionKey(HCONTAINER hContainer, ULONG ulAlgId, const ECCPUBLICKEYBLOB* pPubKey,
                                     ECCCIPHERBLOB* pData, HANDLE* phSessionKey);

/* SM2-encrypts up to 928 bytes (else SAR_MEMORYERR) under a caller's public key; pCipherText must hold 164 +
 * ulPlainTextLen bytes. */
ULONG DEVAPI SKF_ExtECCEncrypt(DEVHANDLE hDev, const ECCPUBLICKEYBLOB* pECCPubKeyBlob, const BYTE* pbPlainText,
                               ULONG ulPlainTextLen, ECCCIPHERBLOB* pCipherText);

/* SM2-decrypts with a caller's private key; a null pbPlainText asks for the length (CipherLen). */
ULONG DEVAPI SKF_ExtECCDecrypt(DEVHANDLE hDev, const ECCPRIVATEKEYBLOB* pECCPriKeyBlob,
                               const ECCCIPHERBLOB* pCipherText, BYTE* pbPlainText, ULONG* pulPlainTextLen);

/* Signs a 32-byte digest (other lengths: SAR_NOTSUPPORTYETERR) with a caller's private key. */
ULONG DEVAPI SKF_ExtECCSign(DEVHANDLE hDev, const ECCPRIVATEKEYBLOB* pECCPriKeyBlob, const BYTE* pbData,
                            ULONG ulDataLen, ECCSIGNATUREBLOB* pSignature);

/* Verifies an SM2 signature with a caller's public key, as SKF_ECCVerify. */
ULONG DEVAPI SKF_ExtECCVerify(DEVHANDLE hDev, const ECCPUBLICKEYBLOB* pECCPubKeyBlob, const BYTE* pbData,
                              ULONG ulDataLen, const ECCSIGNATUREBLOB* pSignature);

/* Sponsor's first step of SM2 key agreement: returns the temporary public key and an agreement handle for
 * SKF_GenerateKeyWithECC. IDs have at most 32 bytes. */
ULONG DEVAPI SKF_GenerateAgreementDataWithECC(HCONTAINER hContainer, ULONG ulAlgId,
                                              ECCPUBLICKEYBLOB* pTempECCPubKeyBlob, const BYTE* pbID, ULONG ulIDLen,
                                              HANDLE* phAgreementHandle);

/* Responder's single step of SM2 key agreement: returns its temporary public key and the agreed session key of
 * ulAlgId. IDs have at most 32 bytes. */
ULONG DEVAPI SKF_GenerateAgreementDataAndKeyWithECC(HCONTAINER hContainer, ULONG ulAlgId,
                                                    const ECCPUBLICKEYBLOB* pSponsorECCPubKeyBlob,
                                                    const ECCPUBLICKEYBLOB* pSponsorTempECCPubKeyBlob,
                                                    ECCPUBLICKEYBLOB* pTempECCPubKeyBlob, const BYTE* pbID,
                                                    ULONG ulIDLen, const BYTE* pbSponsorID, ULONG ulSponsorIDLen,
                                                    HANDLE* phKeyHandle);

/* Sponsor's final step: returns the agreed session key. A success uses the agreement handle up; after a failure
 * it stays valid. */
ULONG DEVAPI SKF_GenerateKeyWithECC(HANDLE hAgreementHandle, const ECCPUBLICKEYBLOB* pECCPubKeyBlob,
                                    const ECCPUBLICKEYBLOB* pTempECCPubKeyBlob, const BYTE* pbID, ULONG ulIDLen,
                                    HANDLE* phKeyHandle);

/* Reads the container's signing (TRUE) or exchange (FALSE) public key as an RSAPUBLICKEYBLOB or ECCPUBLICKEYBLOB;
 * a null pbBlob asks for the size. SAR_KEYNOTFOUNTERR without keys, SAR_INDATALENERR for a short buffer. */
ULONG DEVAPI SKF_ExportPublicKey(HCONTAINER hContainer, BOOL bSignFlag, BYTE* pbBlob, ULONG* pulBlobLen);

/* Unwraps a session key of ulAlgId with the container's exchange key (PKCS#1 block, or an ECCCIPHERBLOB in an
 * SM2 container) and opens it as *phKey. */
ULONG DEVAPI SKF_ImportSessionKey(HCONTAINER hContainer, ULONG ulAlgId, const BYTE* pbWrapedData, ULONG ulWrapedLen,
                                  HANDLE* phKey);

/* ---- Symmetric ciphers ----------------------------------------------------------------------------------- */

/* Loads 16 plaintext key bytes (DES uses the first 8) as a session key of ulAlgID. SAR_NOTSUPPORTYETERR for an
 * algorithm or mode the token cannot load. */
ULONG DEVAPI SKF_SetSymmKey(DEVHANDLE hDev, const BYTE* pbKey, ULONG ulAlgID, HANDLE* phKey);

/* Starts encryption with the IV, padding and feedback size of EncryptParam. */
ULONG DEVAPI SKF_EncryptInit(HANDLE hKey, BLOCKCIPHERPARAM EncryptParam);

/* Encrypts the whole blocks available and keeps the rest; a null pbEncryptedData asks for a bound (ulDataLen +
 * 32), which is also the size the output buffer must have. */
ULONG DEVAPI SKF_EncryptUpdate(HANDLE hKey, const BYTE* pbData, ULONG ulDataLen, BYTE* pbEncryptedData,
                               ULONG* pulEncryptedLen);

/* Ends the encryption: the padded last block, or the CFB/OFB tail; a null pbEncryptedData asks for the length. */
ULONG DEVAPI SKF_EncryptFinal(HANDLE hKey, BYTE* pbEncryptedData, ULONG* pulEncryptedDataLen);

/* Encrypts ulDataLen bytes in one call and ends the operation; a null pbEncryptedData asks for the length.
 * SAR_BUFFER_TOO_SMALL with the length when *pulEncryptedLen is short. */
ULONG DEVAPI SKF_Encrypt(HANDLE hKey, const BYTE* pbData, ULONG ulDataLen, BYTE* pbEncryptedData,
                         ULONG* pulEncryptedLen);

/* Starts decryption with the IV, padding and feedback size of DecryptParam. */
ULONG DEVAPI SKF_DecryptInit(HANDLE hKey, BLOCKCIPHERPARAM DecryptParam);

/* Decrypts the whole blocks available; with padding the last block is held back for the final step. A null
 * pbData asks for a bound (ulEncryptedLen + 32), which is also the size the output buffer must have. */
ULONG DEVAPI SKF_DecryptUpdate(HANDLE hKey, const BYTE* pbEncryptedData, ULONG ulEncryptedLen, BYTE* pbData,
                               ULONG* pulDataLen);

/* Ends the decryption, removing the padding (SAR_DECRYPTPADERR when it is malformed); a null pbDecryptedData
 * asks for the length. */
ULONG DEVAPI SKF_DecryptFinal(HANDLE hKey, BYTE* pbDecryptedData, ULONG* pulDecryptedDataLen);

/* Decrypts ulEncryptedLen bytes in one call and ends the operation; a null pbData asks for a bound
 * (ulEncryptedLen + 32). SAR_BUFFER_TOO_SMALL when *pulDataLen is below ulEncryptedLen. */
ULONG DEVAPI SKF_Decrypt(HANDLE hKey, const BYTE* pbEncryptedData, ULONG ulEncryptedLen, BYTE* pbData,
                         ULONG* pulDataLen);

/* ---- Digests --------------------------------------------------------------------------------------------- */

/* Starts an SM3, SHA-1 or SHA-256 digest on the token (else SAR_HASHNOTEQUALERR). For SM3 with ulIDLen non-zero,
 * the digest starts with the signer's Z from pPubKey and pucID. */
ULONG DEVAPI SKF_DigestInit(DEVHANDLE hDev, ULONG ulAlgID, const ECCPUBLICKEYBLOB* pPubKey, const BYTE* pucID,
                            ULONG ulIDLen, HANDLE* phHash);

/* Adds data to the digest. */
ULONG DEVAPI SKF_DigestUpdate(HANDLE hHash, const BYTE* pbData, ULONG ulDataLen);

/* Returns the digest; a null pbHashData asks for its length. Later calls return the same digest. */
ULONG DEVAPI SKF_DigestFinal(HANDLE hHash, BYTE* pbHashData, ULONG* pulHashLen);

/* Adds the data and returns the digest in one call; a null pbHashData asks for the length. A failure closes
 * the handle. */
ULONG DEVAPI SKF_Digest(HANDLE hHash, const BYTE* pbData, ULONG ulDataLen, BYTE* pbHashData, ULONG* pulHashLen);

/* ---- MACs ------------------------------------------------------------------------------------------------ */

/* Starts a CBC-MAC with the session key and the IV of *pMacParam (PaddingType must be 0) and opens a MAC handle
 * that shares the key. */
ULONG DEVAPI SKF_MacInit(HANDLE hKey, const BLOCKCIPHERPARAM* pMacParam, HANDLE* phMac);

/* Continues the MAC over whole blocks (else SAR_INDATALENERR). */
ULONG DEVAPI SKF_MacUpdate(HANDLE hMac, const BYTE* pbData, ULONG ulDataLen);

/* Returns the MAC so far (8 bytes for DES, 16 otherwise) without ending it; a null pbMacData asks for the length. */
ULONG DEVAPI SKF_MacFinal(HANDLE hMac, BYTE* pbMacData, ULONG* pulMacDataLen);

/* Returns the MAC of whole blocks of data, continuing the chain; a null pbMacData asks for the length. */
ULONG DEVAPI SKF_Mac(HANDLE hMac, const BYTE* pbData, ULONG ulDataLen, BYTE* pbMacData, ULONG* pulMacLen);

/* ---- Handles --------------------------------------------------------------------------------------------- */

/* Closes a session-key, MAC or hash handle, or an agreement handle that was not used up. */
ULONG DEVAPI SKF_CloseHandle(HANDLE hHandle);

/* ---- Function list --------------------------------------------------------------------------------------- */

/* The parameter record of V_Cipher, an entry of the function list; see skf_vendor.h. */
struct Struct_VCIPHERPARAM;

/* The exported function list: version 1.1, then 86 entries in this order and a null pointer. Its layout is part
 * of the interface: 2 version bytes, 6 bytes of alignment, then pointer-sized entries. */
typedef struct Struct_SKF_FUNCLIST {
  /* clang-format off */
  VERSION version;
  BYTE Alignment[6];
  ULONG(DEVAPI* SKF_WaitForDevEvent)(LPSTR szDevName, ULONG* pulDevNameLen, ULONG* pulEvent);
  ULONG(DEVAPI* SKF_CancelWaitForDevEvent)(void);
  ULONG(DEVAPI* SKF_EnumDev)(BOOL bPresent, LPSTR szNameList, ULONG* pulSize);
  ULONG(DEVAPI* SKF_ConnectDev)(const CHAR* szName, DEVHANDLE* phDev);
  ULONG(DEVAPI* SKF_DisconnectDev)(DEVHANDLE hDev);
  ULONG(DEVAPI* SKF_GetDevState)(const CHAR* szDevName, ULONG* pulDevState);
  ULONG(DEVAPI* SKF_SetLabel)(DEVHANDLE hDev, const CHAR* szLabel);
  ULONG(DEVAPI* SKF_GetDevInfo)(DEVHANDLE hDev, DEVINFO* pDevInfo);
  ULONG(DEVAPI* SKF_LockDev)(DEVHANDLE hDev, ULONG ulTimeOut);
  ULONG(DEVAPI* SKF_UnlockDev)(DEVHANDLE hDev);
  ULONG(DEVAPI* SKF_Transmit)(DEVHANDLE hDev, const BYTE* pbCommand, ULONG ulCommandLen, BYTE* pbData,
                              ULONG* pulDataLen);
  ULONG(DEVAPI* SKF_ChangeDevAuthKey)(DEVHANDLE hDev, const BYTE* pbKeyValue, ULONG ulKeyLen);
  ULONG(DEVAPI* SKF_DevAuth)(DEVHANDLE hDev, const BYTE* pbAuthData, ULONG ulLen);
  ULONG(DEVAPI* SKF_ChangePIN)(HAPPLICATION hApplication, ULONG ulPinType, const CHAR* szOldPin,
                               const CHAR* szNewPin, ULONG* pulRetry);
  ULONG(DEVAPI* SKF_GetPINInfo)(HAPPLICATION hApplication, ULONG ulPINType, ULONG* pulMaxRetryCount,
                                ULONG* pulRemainRetryCount, BOOL* pbDefaultPin);
  ULONG(DEVAPI* SKF_VerifyPIN)(HAPPLICATION hApplication, ULONG ulPinType, const CHAR* szPin, ULONG* pulRetry);
  ULONG(DEVAPI* SKF_UnblockPIN)(HAPPLICATION hApplication, const CHAR* szAdminPin, const CHAR* szNewUserPin,
                                ULONG* pulRetry);
  ULONG(DEVAPI* SKF_ClearSecureState)(HAPPLICATION hApplication);
  ULONG(DEVAPI* SKF_CreateApplication)(DEVHANDLE hDev, const CHAR* szAppName, const CHAR* szAdminPin,
                                       ULONG ulAdminPinRetry, const CHAR* szUserPin, ULONG ulUserPinRetry,
                                       ULONG ulCreateFileRights, HAPPLICATION* phApplication);
  ULONG(DEVAPI* SKF_EnumApplication)(DEVHANDLE hDev, LPSTR szAppName, ULONG* pulSize);
  ULONG(DEVAPI* SKF_DeleteApplication)(DEVHANDLE hDev, const CHAR* szAppName);
  ULONG(DEVAPI* SKF_OpenApplication)(DEVHANDLE hDev, const CHAR* szAppName, HAPPLICATION* phApplication);
  ULONG(DEVAPI* SKF_CloseApplication)(HAPPLICATION hApplication);
  ULONG(DEVAPI* SKF_CreateFile)(HAPPLICATION hApplication, const CHAR* szFileName, ULONG ulFileSize,
                                ULONG ulReadRights, ULONG ulWriteRights);
  ULONG(DEVAPI* SKF_DeleteFile)(HAPPLICATION hApplication, const CHAR* szFileName);
  ULONG(DEVAPI* SKF_EnumFiles)(HAPPLICATION hApplication, LPSTR szFileList, ULONG* pulSize);
  ULONG(DEVAPI* SKF_GetFileInfo)(HAPPLICATION hApplication, const CHAR* szFileName, FILEATTRIBUTE* pFileInfo);
  ULONG(DEVAPI* SKF_ReadFile)(HAPPLICATION hApplication, const CHAR* szFileName, ULONG ulOffset, ULONG ulSize,
                              BYTE* pbOutData, ULONG* pulOutLen);
  ULONG(DEVAPI* SKF_WriteFile)(HAPPLICATION hApplication, const CHAR* szFileName, ULONG ulOffset,
                               const BYTE* pbData, ULONG ulSize);
  ULONG(DEVAPI* SKF_CreateContainer)(HAPPLICATION hApplication, const CHAR* szContainerName,
                                     HCONTAINER* phContainer);
  ULONG(DEVAPI* SKF_DeleteContainer)(HAPPLICATION hApplication, const CHAR* szContainerName);
  ULONG(DEVAPI* SKF_OpenContainer)(HAPPLICATION hApplication, const CHAR* szContainerName, HCONTAINER* phContainer);
  ULONG(DEVAPI* SKF_CloseContainer)(HCONTAINER hContainer);
  ULONG(DEVAPI* SKF_EnumContainer)(HAPPLICATION hApplication, LPSTR szContainerName, ULONG* pulSize);
  ULONG(DEVAPI* SKF_GetContainerType)(HCONTAINER hContainer, ULONG* pulContainerType);
  ULONG(DEVAPI* SKF_ImportCertificate)(HCONTAINER hContainer, BOOL bSignFlag, const BYTE* pbCert, ULONG ulCertLen);
  ULONG(DEVAPI* SKF_ExportCertificate)(HCONTAINER hContainer, BOOL bSignFlag, BYTE* pbCert, ULONG* pulCertLen);
  ULONG(DEVAPI* SKF_GenRandom)(DEVHANDLE hDev, BYTE* pbRandom, ULONG ulRandom);
  ULONG(DEVAPI* SKF_GenExtRSAKey)(DEVHANDLE hDev, ULONG ulBitLen, RSAPRIVATEKEYBLOB* pBlob);
  ULONG(DEVAPI* SKF_GenRSAKeyPair)(HCONTAINER hContainer, ULONG ulBitLen, RSAPUBLICKEYBLOB* pBlob);
  ULONG(DEVAPI* SKF_ImportRSAKeyPair)(HCONTAINER hContainer, ULONG ulSymAlgId, const BYTE* pbWrappedKey,
                                      ULONG ulWrappedKeyLen, const BYTE* pbEncryptedData, ULONG ulEncryptedDataLen);
  ULONG(DEVAPI* SKF_RSASignData)(HCONTAINER hContainer, const BYTE* pbData, ULONG ulDataLen, BYTE* pbSignature,
                                 ULONG* pulSignLen);
  ULONG(DEVAPI* SKF_RSAVerify)(DEVHANDLE hDev, const RSAPUBLICKEYBLOB* pRSAPubKeyBlob, const BYTE* pbData,
                               ULONG ulDataLen, const BYTE* pbSignature, ULONG ulSignLen);
  ULONG(DEVAPI* SKF_RSAExportSessionKey)(HCONTAINER hContainer, ULONG ulAlgId, const RSAPUBLICKEYBLOB* pPubKey,
                                         BYTE* pbData, ULONG* pulDataLen, HANDLE* phSessionKey);
  ULONG(DEVAPI* SKF_ExtRSAPubKeyOperation)(DEVHANDLE hDev, const RSAPUBLICKEYBLOB* pRSAPubKeyBlob,
                                           const BYTE* pbInput, ULONG ulInputLen, BYTE* pbOutput,
                                           ULONG* pulOutputLen);
  ULONG(DEVAPI* SKF_ExtRSAPriKeyOperation)(DEVHANDLE hDev, const RSAPRIVATEKEYBLOB* pRSAPriKeyBlob,
                                           const BYTE* pbInput, ULONG ulInputLen, BYTE* pbOutput,
                                           ULONG* pulOutputLen);
  ULONG(DEVAPI* SKF_GenECCKeyPair)(HCONTAINER hContainer, ULONG ulAlgId, ECCPUBLICKEYBLOB* pBlob);
  ULONG(DEVAPI* SKF_ImportECCKeyPair)(HCONTAINER hContainer, const ENVELOPEDKEYBLOB* pEnvelopedKeyBlob);
  ULONG(DEVAPI* SKF_ECCSignData)(HCONTAINER hContainer, const BYTE* pbData, ULONG ulDataLen,
                                 ECCSIGNATUREBLOB* pSignature);
  ULONG(DEVAPI* SKF_ECCVerify)(DEVHANDLE hDev, const ECCPUBLICKEYBLOB* pECCPubKeyBlob, const BYTE* pbData,
                               ULONG ulDataLen, const ECCSIGNATUREBLOB* pSignature);
  ULONG(DEVAPI* SKF_ECCExportSessionKey)(HCONTAINER hContainer, ULONG ulAlgId, const ECCPUBLICKEYBLOB* pPubKey,
                                         ECCCIPHERBLOB* pData, HANDLE* phSessionKey);
  ULONG(DEVAPI* SKF_ExtECCEncrypt)(DEVHANDLE hDev, const ECCPUBLICKEYBLOB* pECCPubKeyBlob, const BYTE* pbPlainText,
                                   ULONG ulPlainTextLen, ECCCIPHERBLOB* pCipherText);
  ULONG(DEVAPI* SKF_ExtECCDecrypt)(DEVHANDLE hDev, const ECCPRIVATEKEYBLOB* pECCPriKeyBlob,
                                   const ECCCIPHERBLOB* pCipherText, BYTE* pbPlainText, ULONG* pulPlainTextLen);
  ULONG(DEVAPI* SKF_ExtECCSign)(DEVHANDLE hDev, const ECCPRIVATEKEYBLOB* pECCPriKeyBlob, const BYTE* pbData,
                                ULONG ulDataLen, ECCSIGNATUREBLOB* pSignature);
  ULONG(DEVAPI* SKF_ExtECCVerify)(DEVHANDLE hDev, const ECCPUBLICKEYBLOB* pECCPubKeyBlob, const BYTE* pbData,
                                  ULONG ulDataLen, const ECCSIGNATUREBLOB* pSignature);
  ULONG(DEVAPI* SKF_GenerateAgreementDataWithECC)(HCONTAINER hContainer, ULONG ulAlgId,
                                                  ECCPUBLICKEYBLOB* pTempECCPubKeyBlob, const BYTE* pbID,
                                                  ULONG ulIDLen, HANDLE* phAgreementHandle);
  ULONG(DEVAPI* SKF_GenerateAgreementDataAndKeyWithECC)(HCONTAINER hContainer, ULONG ulAlgId,
                                                        const ECCPUBLICKEYBLOB* pSponsorECCPubKeyBlob,
                                                        const ECCPUBLICKEYBLOB* pSponsorTempECCPubKeyBlob,
                                                        ECCPUBLICKEYBLOB* pTempECCPubKeyBlob, const BYTE* pbID,
                                                        ULONG ulIDLen, const BYTE* pbSponsorID,
                                                        ULONG ulSponsorIDLen, HANDLE* phKeyHandle);
  ULONG(DEVAPI* SKF_GenerateKeyWithECC)(HANDLE hAgreementHandle, const ECCPUBLICKEYBLOB* pECCPubKeyBlob,
                                        const ECCPUBLICKEYBLOB* pTempECCPubKeyBlob, const BYTE* pbID,
                                        ULONG ulIDLen, HANDLE* phKeyHandle);
  ULONG(DEVAPI* SKF_ExportPublicKey)(HCONTAINER hContainer, BOOL bSignFlag, BYTE* pbBlob, ULONG* pulBlobLen);
  ULONG(DEVAPI* SKF_ImportSessionKey)(HCONTAINER hContainer, ULONG ulAlgId, const BYTE* pbWrapedData,
                                      ULONG ulWrapedLen, HANDLE* phKey);
  ULONG(DEVAPI* SKF_SetSymmKey)(DEVHANDLE hDev, const BYTE* pbKey, ULONG ulAlgID, HANDLE* phKey);
  ULONG(DEVAPI* SKF_EncryptInit)(HANDLE hKey, BLOCKCIPHERPARAM EncryptParam);
  ULONG(DEVAPI* SKF_EncryptUpdate)(HANDLE hKey, const BYTE* pbData, ULONG ulDataLen, BYTE* pbEncryptedData,
                                   ULONG* pulEncryptedLen);
  ULONG(DEVAPI* SKF_EncryptFinal)(HANDLE hKey, BYTE* pbEncryptedData, ULONG* pulEncryptedDataLen);
  ULONG(DEVAPI* SKF_Encrypt)(HANDLE hKey, const BYTE* pbData, ULONG ulDataLen, BYTE* pbEncryptedData,
                             ULONG* pulEncryptedLen);
  ULONG(DEVAPI* SKF_DecryptInit)(HANDLE hKey, BLOCKCIPHERPARAM DecryptParam);
  ULONG(DEVAPI* SKF_DecryptUpdate)(HANDLE hKey, const BYTE* pbEncryptedData, ULONG ulEncryptedLen, BYTE* pbData,
                                   ULONG* pulDataLen);
  ULONG(DEVAPI* SKF_DecryptFinal)(HANDLE hKey, BYTE* pbDecryptedData, ULONG* pulDecryptedDataLen);
  ULONG(DEVAPI* SKF_Decrypt)(HANDLE hKey, const BYTE* pbEncryptedData, ULONG ulEncryptedLen, BYTE* pbData,
                             ULONG* pulDataLen);
  ULONG(DEVAPI* SKF_DigestInit)(DEVHANDLE hDev, ULONG ulAlgID, const ECCPUBLICKEYBLOB* pPubKey, const BYTE* pucID,
                                ULONG ulIDLen, HANDLE* phHash);
  ULONG(DEVAPI* SKF_DigestUpdate)(HANDLE hHash, const BYTE* pbData, ULONG ulDataLen);
  ULONG(DEVAPI* SKF_DigestFinal)(HANDLE hHash, BYTE* pbHashData, ULONG* pulHashLen);
  ULONG(DEVAPI* SKF_Digest)(HANDLE hHash, const BYTE* pbData, ULONG ulDataLen, BYTE* pbHashData,
                            ULONG* pulHashLen);
  ULONG(DEVAPI* SKF_MacInit)(HANDLE hKey, const BLOCKCIPHERPARAM* pMacParam, HANDLE* phMac);
  ULONG(DEVAPI* SKF_MacUpdate)(HANDLE hMac, const BYTE* pbData, ULONG ulDataLen);
  ULONG(DEVAPI* SKF_MacFinal)(HANDLE hMac, BYTE* pbMacData, ULONG* pulMacDataLen);
  ULONG(DEVAPI* SKF_Mac)(HANDLE hMac, const BYTE* pbData, ULONG ulDataLen, BYTE* pbMacData, ULONG* pulMacLen);
  ULONG(DEVAPI* SKF_CloseHandle)(HANDLE hHandle);
  ULONG(DEVAPI* V_GenerateKey)(HANDLE hContainer, ULONG uFlags, void* phSessionKey);
  ULONG(DEVAPI* V_ECCExportSessionKeyByHandle)(HANDLE hSessionKey, const ECCPUBLICKEYBLOB* pPubKey,
                                               ECCCIPHERBLOB* pData);
  ULONG(DEVAPI* V_RSAExportSessionKeyByHandle)(HANDLE hSessionKey, const RSAPUBLICKEYBLOB* pPubKey, BYTE* pData,
                                               ULONG* pulDataLen);
  ULONG(DEVAPI* V_ECCPrvKeyDecrypt)(HCONTAINER hContainer, ULONG ulKeySpec, const ECCCIPHERBLOB* pCipherText,
                                    BYTE* pbData, ULONG* pulDataLen);
  ULONG(DEVAPI* V_RSAPrvKeyDecrypt)(HCONTAINER hContainer, const BYTE* pbCipherData, ULONG ulCipherDataLen,
                                    BYTE* pbData, ULONG* pulDataLen);
  ULONG(DEVAPI* V_ImportKeyPair)(HCONTAINER hContainer, ULONG ulFlags, const BYTE* pbKeyData, ULONG ulKeyData);
  ULONG(DEVAPI* V_Cipher)(DEVHANDLE hDev, const struct Struct_VCIPHERPARAM* pParam, BYTE* pbData, ULONG* pcbData,
                          ULONG cbBuf);
  ULONG(DEVAPI* V_Control)(HANDLE hHandle, ULONG request, ...);
  void* EndMark; /* always null */
  /* clang-format on */
} SKF_FUNCLIST, *PSKF_FUNCLIST;

/* Stores the address of the library's static function list in *ppFuncList. */
ULONG DEVAPI SKF_GetFuncList(SKF_FUNCLIST** ppFuncList);

#ifdef __cplusplus
}
#endif

#endif /* SKF_SKF_H */
