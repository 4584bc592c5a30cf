/*
 * What a host does with a token, one line per step: connects to the first token, authenticates to
 * the device and creates an application, verifies the user PIN, creates a container with an SM2
 * signing pair, hashes a message with the signer's Z, signs the digest on the token and verifies
 * the signature, then encrypts the message with an SM4 session key. Build it against skf.dll's
 * import library and the headers in include/; run it where skf.dll can be found, with a token
 * that has a file system and no application named DEMO.
 */
#include <stdio.h>
#include <string.h>

#include "skf/skf.h"

/* The device-authentication key of the simulated token (scripts/with-token); a real token has its own. */
static const BYTE kDeviceKey[16] = {'1', '2', '3', '4', '5', '6', '7', '8', '1', '2', '3', '4', '5', '6', '7', '8'};
/* The signer's id when none is agreed (GM/T 0009). */
static const char kSignerId[] = "1234567812345678";
static const char kMessage[] = "The quick brown fox jumps over the lazy dog";
static const ULONG kUserPin = 1;          /* the PIN type; 0 is the administrator's */
static const ULONG kAnyoneCreates = 0xFF; /* who may create files in the application */

static int failed(const char* call, ULONG result) {
  if (result == SAR_OK) return 0;
  fprintf(stderr, "%s failed: 0x%08lX\n", call, (unsigned long)result);
  return 1;
}

static void print_hex(const char* label, const BYTE* bytes, ULONG size) {
  ULONG i;
  printf("%s", label);
  for (i = 0; i < size; ++i) printf("%02X", bytes[i]);
  printf("\n");
}

/* The device authentication: the token's challenge, zero-padded to a block, encrypted with the device key
 * under SM4-ECB (the algorithm SKF_GetDevInfo reports as DevAuthAlgId). */
static ULONG authenticate(DEVHANDLE device) {
  BYTE challenge[16] = {0};
  BYTE proof[16];
  ULONG length = sizeof proof;
  HANDLE key = NULL;
  BLOCKCIPHERPARAM param;
  ULONG result = SKF_GenRandom(device, challenge, 8);
  if (result == SAR_OK) result = SKF_SetSymmKey(device, kDeviceKey, SGD_SM4_ECB, &key);
  memset(&param, 0, sizeof param);
  if (result == SAR_OK) result = SKF_EncryptInit(key, param);
  if (result == SAR_OK) result = SKF_Encrypt(key, challenge, sizeof challenge, proof, &length);
  if (key) SKF_CloseHandle(key);
  return result == SAR_OK ? SKF_DevAuth(device, proof, length) : result;
}

/* Makes the container's SM2 signing pair, hashes the message with the signer's Z, signs the digest in the
 * container and verifies the signature with the public key, then once more with a digest one bit off. */
static int sign_and_verify(DEVHANDLE device, HCONTAINER container) {
  ECCPUBLICKEYBLOB public_key;
  ECCSIGNATUREBLOB signature;
  HANDLE hash = NULL;
  BYTE digest[32];
  ULONG length = sizeof digest;
  ULONG result;
  if (failed("SKF_GenECCKeyPair", SKF_GenECCKeyPair(container, SGD_SM2_1, &public_key))) return 1;
  print_hex("SM2 public key   04", public_key.XCoordinate + 32, 32);
  print_hex("                 ", public_key.YCoordinate + 32, 32);
  if (failed("SKF_DigestInit",
             SKF_DigestInit(device, SGD_SM3, &public_key, (const BYTE*)kSignerId, (ULONG)strlen(kSignerId), &hash))) {
    return 1;
  }
  result = SKF_Digest(hash, (const BYTE*)kMessage, (ULONG)strlen(kMessage), digest, &length);
  SKF_CloseHandle(hash);
  if (failed("SKF_Digest", result)) return 1;
  print_hex("SM3 with Z       ", digest, length);
  if (failed("SKF_ECCSignData", SKF_ECCSignData(container, digest, length, &signature))) return 1;
  print_hex("signature r      ", signature.r + 32, 32);
  print_hex("          s      ", signature.s + 32, 32);
  if (failed("SKF_ECCVerify", SKF_ECCVerify(device, &public_key, digest, length, &signature))) return 1;
  digest[0] ^= 1;
  result = SKF_ECCVerify(device, &public_key, digest, length, &signature);
  if (result != SAR_HASHNOTEQUALERR) {
    fprintf(stderr, "SKF_ECCVerify took a digest one bit off: 0x%08lX\n", (unsigned long)result);
    return 1;
  }
  printf("verified         good, and refused for a digest one bit off\n");
  return 0;
}

/* Encrypts the message with a session key of random bytes from the token: SM4-CBC, PKCS#7 padding, a zero IV. */
static int encrypt(DEVHANDLE device) {
  BYTE session_key[16], cipher[64];
  ULONG length = sizeof cipher, i;
  HANDLE key = NULL;
  BLOCKCIPHERPARAM param;
  ULONG result;
  memset(&param, 0, sizeof param);
  param.IVLen = 16;
  param.PaddingType = 1;
  if (failed("SKF_GenRandom", SKF_GenRandom(device, session_key, sizeof session_key)) ||
      failed("SKF_SetSymmKey", SKF_SetSymmKey(device, session_key, SGD_SM4_CBC, &key))) {
    return 1;
  }
  result = SKF_EncryptInit(key, param);
  if (result == SAR_OK) result = SKF_Encrypt(key, (const BYTE*)kMessage, (ULONG)strlen(kMessage), cipher, &length);
  SKF_CloseHandle(key);
  if (failed("SKF_EncryptInit, SKF_Encrypt", result)) return 1;
  printf("SM4-CBC          %lu bytes to %lu:\n", (unsigned long)strlen(kMessage), (unsigned long)length);
  for (i = 0; i < length; i += 32) print_hex("                 ", cipher + i, length - i < 32 ? length - i : 32);
  return 0;
}

static int run(DEVHANDLE device) {
  HAPPLICATION app = NULL;
  HCONTAINER container = NULL;
  ULONG tries = 0;
  int failures;
  if (failed("device authentication", authenticate(device)) ||
      failed("SKF_CreateApplication",
             SKF_CreateApplication(device, "DEMO", "admin-pin", 3, "12345678", 5, kAnyoneCreates, &app))) {
    return 1;
  }
  printf("application      DEMO created after the device authentication\n");
  failures = failed("SKF_VerifyPIN", SKF_VerifyPIN(app, kUserPin, "12345678", &tries));
  if (!failures) {
    printf("user PIN         verified\n");
    failures = failed("SKF_CreateContainer", SKF_CreateContainer(app, "SIGNER", &container));
  }
  if (!failures) {
    printf("container        SIGNER created\n");
    failures = sign_and_verify(device, container) || encrypt(device);
    SKF_CloseContainer(container);
  }
  SKF_CloseApplication(app);
  return failures;
}

int main(void) {
  char names[1024];
  ULONG size = sizeof names;
  DEVHANDLE device = NULL;
  int failures;
  if (failed("SKF_EnumDev", SKF_EnumDev(TRUE, names, &size))) return 1;
  if (names[0] == '\0') {
    fprintf(stderr, "no token\n");
    return 1;
  }
  if (failed("SKF_ConnectDev", SKF_ConnectDev(names, &device))) return 1;
  printf("connected        %s\n", names);
  failures = run(device);
  SKF_DisConnectDev(device);
  return failures;
}
