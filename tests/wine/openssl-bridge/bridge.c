/* libcrypto-3-x64.dll for Wine: each export is a Windows-ABI wrapper that forwards to the host's
 * libcrypto.so.3, so that the Windows build's tests run against the real OpenSSL. Test
 * infrastructure only: built with winegcc, never installed with the product. */
#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>

/* The host headers declare the real functions; renamed here so that the wrappers can take the
 * exported names while the function pointers below keep the headers' exact types. */
#define AES_decrypt sysv_AES_decrypt
#define AES_encrypt sysv_AES_encrypt
#define AES_set_decrypt_key sysv_AES_set_decrypt_key
#define AES_set_encrypt_key sysv_AES_set_encrypt_key
#define CRYPTO_cbc128_decrypt sysv_CRYPTO_cbc128_decrypt
#define CRYPTO_cbc128_encrypt sysv_CRYPTO_cbc128_encrypt
#define DES_decrypt3 sysv_DES_decrypt3
#define DES_encrypt1 sysv_DES_encrypt1
#define DES_encrypt3 sysv_DES_encrypt3
#define DES_set_key_unchecked sysv_DES_set_key_unchecked
#define MD5 sysv_MD5
#include <openssl/aes.h>
#include <openssl/des.h>
#include <openssl/md5.h>
#include <openssl/modes.h>
#undef AES_decrypt
#undef AES_encrypt
#undef AES_set_decrypt_key
#undef AES_set_encrypt_key
#undef CRYPTO_cbc128_decrypt
#undef CRYPTO_cbc128_encrypt
#undef DES_decrypt3
#undef DES_encrypt1
#undef DES_encrypt3
#undef DES_set_key_unchecked
#undef MD5

/* clang-format off */
#define BRIDGED(X)                                                                      \
  X(AES_decrypt) X(AES_encrypt) X(AES_set_decrypt_key) X(AES_set_encrypt_key)            \
  X(CRYPTO_cbc128_decrypt) X(CRYPTO_cbc128_encrypt)                                     \
  X(DES_decrypt3) X(DES_encrypt1) X(DES_encrypt3) X(DES_set_key_unchecked) X(MD5)
/* clang-format on */

#define WINAPI_ABI __attribute__((ms_abi))

/* The real functions, resolved when Wine loads the bridge. */
static struct {
#define FIELD(name) __typeof__(sysv_##name)* name;
  BRIDGED(FIELD)
#undef FIELD
} real;

__attribute__((constructor)) static void resolve(void) {
  void* library = dlopen("libcrypto.so.3", RTLD_NOW | RTLD_LOCAL);
  if (!library) {
    fprintf(stderr, "openssl bridge: %s\n", dlerror());
    abort();
  }
#define RESOLVE(name)                                                    \
  if (!(real.name = (__typeof__(real.name))dlsym(library, #name))) {     \
    fprintf(stderr, "openssl bridge: libcrypto.so.3 lacks %s\n", #name); \
    abort();                                                             \
  }
  BRIDGED(RESOLVE)
#undef RESOLVE
}

WINAPI_ABI int AES_set_encrypt_key(const unsigned char* user_key, const int bits, AES_KEY* key) {
  return real.AES_set_encrypt_key(user_key, bits, key);
}

WINAPI_ABI int AES_set_decrypt_key(const unsigned char* user_key, const int bits, AES_KEY* key) {
  return real.AES_set_decrypt_key(user_key, bits, key);
}

WINAPI_ABI void AES_encrypt(const unsigned char* in, unsigned char* out, const AES_KEY* key) {
  real.AES_encrypt(in, out, key);
}

WINAPI_ABI void AES_decrypt(const unsigned char* in, unsigned char* out, const AES_KEY* key) {
  real.AES_decrypt(in, out, key);
}

WINAPI_ABI void DES_set_key_unchecked(const_DES_cblock* key, DES_key_schedule* schedule) {
  real.DES_set_key_unchecked(key, schedule);
}

WINAPI_ABI void DES_encrypt1(DES_LONG* data, DES_key_schedule* ks, int enc) { real.DES_encrypt1(data, ks, enc); }

WINAPI_ABI void DES_encrypt3(DES_LONG* data, DES_key_schedule* ks1, DES_key_schedule* ks2, DES_key_schedule* ks3) {
  real.DES_encrypt3(data, ks1, ks2, ks3);
}

WINAPI_ABI void DES_decrypt3(DES_LONG* data, DES_key_schedule* ks1, DES_key_schedule* ks2, DES_key_schedule* ks3) {
  real.DES_decrypt3(data, ks1, ks2, ks3);
}

WINAPI_ABI unsigned char* MD5(const unsigned char* d, size_t n, unsigned char* md) { return real.MD5(d, n, md); }

/* The CBC functions call back a block function that the Windows caller passes with the Windows
 * ABI. The host library gets a trampoline instead, which calls the caller's function kept for the
 * thread; the previous one is restored afterwards, in case a block function itself uses CBC. */
typedef void(WINAPI_ABI* windows_block128_f)(const unsigned char in[16], unsigned char out[16], const void* key);
static __thread windows_block128_f caller_block;

static void call_caller_block(const unsigned char in[16], unsigned char out[16], const void* key) {
  caller_block(in, out, key);
}

/* The thread-local is touched only from host-ABI functions: GCC loses an argument register when
 * a Windows-ABI function reaches a thread-local through __tls_get_addr. */
__attribute__((noinline)) static void cbc128(__typeof__(sysv_CRYPTO_cbc128_encrypt)* mode, const unsigned char* in,
                                             unsigned char* out, size_t len, const void* key, unsigned char ivec[16],
                                             windows_block128_f block) {
  const windows_block128_f outer = caller_block;
  caller_block = block;
  mode(in, out, len, key, ivec, call_caller_block);
  caller_block = outer;
}

WINAPI_ABI void CRYPTO_cbc128_encrypt(const unsigned char* in, unsigned char* out, size_t len, const void* key,
                                      unsigned char ivec[16], windows_block128_f block) {
  cbc128(real.CRYPTO_cbc128_encrypt, in, out, len, key, ivec, block);
}

WINAPI_ABI void CRYPTO_cbc128_decrypt(const unsigned char* in, unsigned char* out, size_t len, const void* key,
                                      unsigned char ivec[16], windows_block128_f block) {
  cbc128(real.CRYPTO_cbc128_decrypt, in, out, len, key, ivec, block);
}
