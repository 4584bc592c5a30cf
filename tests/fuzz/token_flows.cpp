#include "token_flows.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <string>
#include <vector>

#include "answer_machine.hpp"
#include "base/kvr.hpp"
#include "devlib/core/file.hpp"
#include "devlib/core/library.hpp"
#include "devlib/core/registry.hpp"
#include "devlib/function_list.hpp"
#include "devlib/keys/key_files.hpp"
#include "skf/layer.hpp"
#include "skf/skf.h"

namespace skf::fuzz {

using skf::KVR_SUCCESS;
using skf::api::SKF_Init;
using skf::api::SKF_Uninit;

namespace {

// Sizes that a token names are used only up to this bound, as a host would cap them.
constexpr ULONG kMaxBuffer = 8192;
constexpr ULONG kUserType = 1;

// A name list export: its size, then the list (within the bound).
template <typename Handle, typename Export>
void list_names(Handle handle, Export list) {
  ULONG size = 0;
  if (list(handle, nullptr, &size) != SAR_OK || size > kMaxBuffer) return;
  std::vector<char> names(size + 1);
  list(handle, names.data(), &size);
}

void close_list(const KV_FUNCLIST& fun, char* list) {
  if (list) fun.KV_LIB_Free(list);
}

}  // namespace

std::array<std::uint8_t, 16> device_proof(std::span<const std::uint8_t, 16> key,
                                          std::span<const std::uint8_t> challenge) {
  std::array<std::uint8_t, 16> block{};
  std::memcpy(block.data(), challenge.data(), std::min(challenge.size(), block.size()));
  std::array<std::uint8_t, 32> out{};
  int written = 0;
  EVP_CIPHER_CTX* context = EVP_CIPHER_CTX_new();
  if (context && EVP_EncryptInit_ex(context, EVP_sm4_ecb(), nullptr, key.data(), nullptr) == 1 &&
      EVP_CIPHER_CTX_set_padding(context, 0) == 1) {
    EVP_EncryptUpdate(context, out.data(), &written, block.data(), static_cast<int>(block.size()));
  }
  EVP_CIPHER_CTX_free(context);
  std::array<std::uint8_t, 16> proof{};
  std::memcpy(proof.data(), out.data(), proof.size());
  return proof;
}

void run_tagged_flow(std::span<const std::uint8_t, 16> device_key) {
  if (SKF_Init() != SAR_OK) return;
  ULONG size = 0;
  if (SKF_EnumDev(TRUE, nullptr, &size) == SAR_OK && size <= kMaxBuffer) {
    std::vector<char> names(size + 1);
    SKF_EnumDev(TRUE, names.data(), &size);
  }
  DEVHANDLE device = nullptr;
  if (SKF_ConnectDev("E", &device) == SAR_OK) {
    DEVINFO info{};
    SKF_GetDevInfo(device, &info);
    std::array<std::uint8_t, 8> challenge{};
    SKF_GenRandom(device, challenge.data(), static_cast<ULONG>(challenge.size()));
    const auto proof = device_proof(device_key, challenge);
    SKF_DevAuth(device, proof.data(), static_cast<ULONG>(proof.size()));
    list_names(device, SKF_EnumApplication);

    HAPPLICATION app = nullptr;
    if (SKF_OpenApplication(device, kApplication, &app) == SAR_OK) {
      ULONG tries = 0;
      SKF_VerifyPIN(app, kUserType, kUserPin, &tries);
      ULONG most = 0;
      BOOL default_pin = FALSE;
      SKF_GetPINInfo(app, kUserType, &most, &tries, &default_pin);
      list_names(app, SKF_EnumContainer);
      list_names(app, SKF_EnumFiles);
      FILEATTRIBUTE attribute{};
      if (SKF_GetFileInfo(app, kFile, &attribute) == SAR_OK) {
        std::vector<BYTE> content(std::min<ULONG>(attribute.FileSize, kMaxBuffer) + 1);
        ULONG length = static_cast<ULONG>(content.size());
        SKF_ReadFile(app, kFile, 0, length, content.data(), &length);
      }

      HCONTAINER container = nullptr;
      if (SKF_OpenContainer(app, kContainer, &container) == SAR_OK) {
        ULONG type = 0;
        SKF_GetContainerType(container, &type);
        ECCPUBLICKEYBLOB key{};
        ULONG key_length = sizeof key;
        SKF_ExportPublicKey(container, TRUE, reinterpret_cast<BYTE*>(&key), &key_length);
        ULONG cert_length = 0;
        if (SKF_ExportCertificate(container, TRUE, nullptr, &cert_length) == SAR_OK && cert_length <= kMaxBuffer) {
          std::vector<BYTE> cert(cert_length + 1);
          SKF_ExportCertificate(container, TRUE, cert.data(), &cert_length);
        }
        const std::array<BYTE, 32> digest{0x5A, 0x01, 0x02, 0x03};
        ECCSIGNATUREBLOB signature{};
        SKF_ECCSignData(container, digest.data(), static_cast<ULONG>(digest.size()), &signature);

        // The token encrypts to the container's own public key, and wraps a session key for it.
        alignas(ECCCIPHERBLOB) std::array<BYTE, sizeof(ECCCIPHERBLOB) + 64> cipher{};
        auto* blob = reinterpret_cast<ECCCIPHERBLOB*>(cipher.data());
        SKF_ExtECCEncrypt(device, &key, digest.data(), static_cast<ULONG>(digest.size()), blob);
        HANDLE wrapped = nullptr;
        if (SKF_ECCExportSessionKey(container, SGD_SM4_ECB, &key, blob, &wrapped) == SAR_OK) SKF_CloseHandle(wrapped);
        SKF_CloseContainer(container);
      }
      SKF_CloseApplication(app);
    }

    // A session key on the token, and one block encrypted under it.
    const std::array<BYTE, 16> session{0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF};
    HANDLE key = nullptr;
    if (SKF_SetSymmKey(device, session.data(), SGD_SM4_ECB, &key) == SAR_OK) {
      BLOCKCIPHERPARAM parameters{};
      if (SKF_EncryptInit(key, parameters) == SAR_OK) {
        const std::array<BYTE, 32> plain{};
        std::array<BYTE, 64> cipher{};
        ULONG length = static_cast<ULONG>(cipher.size());
        SKF_Encrypt(key, plain.data(), static_cast<ULONG>(plain.size()), cipher.data(), &length);
      }
      SKF_CloseHandle(key);
    }
    SKF_DisConnectDev(device);
  }
  SKF_Uninit();
}

void run_apdu_flow(std::span<const std::uint8_t, 16> device_key) {
  // The reader's answer to reset must begin with the configured bytes: a u32 length, then them.
  const std::array<std::uint8_t, 6> atr_prefix{2, 0, 0, 0, 0x3B, 0x9F};
  const std::uint8_t* atr_at = atr_prefix.data();
  KV_LIB_CONFIG config{};
  config.device_type = 0x200;
  std::memcpy(config.type_parameter, &atr_at, sizeof atr_at);
  const KV_FUNCLIST* fun = nullptr;
  if (KV_GetFuncList(&fun) != KVR_SUCCESS || !fun) return;
  std::uint32_t library = 0;
  if (fun->KV_LIB_Init(&config, &library) != KVR_SUCCESS) return;
  char* list = nullptr;
  fun->KV_DEV_Enum(library, &list);
  close_list(*fun, list);
  std::uint32_t device = 0;
  if (fun->KV_DEV_Open(library, kReader, &device) == KVR_SUCCESS) {
    std::array<std::uint8_t, 304> info{};
    fun->KV_DEV_GetInfo(device, info.data());
    std::array<std::uint8_t, 16> challenge{};
    fun->KV_DEV_GenRandom(device, challenge.data(), 8);
    const auto proof = device_proof(device_key, std::span(challenge).first(8));
    fun->KV_DEV_Auth(device, proof.data(), static_cast<std::uint32_t>(proof.size()));
    list = nullptr;
    fun->KV_APP_Enum(device, &list);
    close_list(*fun, list);

    std::uint32_t app = 0;
    fun->KV_DEV_SelectMF(device);
    if (fun->KV_APP_Open(device, kApplication, &app) == KVR_SUCCESS) {
      std::uint32_t tries = 0;
      fun->KV_PIN_Verify(app, 1, reinterpret_cast<const std::uint8_t*>(kUserPin),
                         static_cast<std::uint32_t>(std::strlen(kUserPin)), &tries);
      list = nullptr;
      fun->KV_CTN_Enum(app, &list);
      close_list(*fun, list);
      list = nullptr;
      fun->KV_FILE_Enum(app, &list);
      close_list(*fun, list);
      std::uint32_t file = 0;
      if (fun->KV_FILE_Open(app, kFile, &file) == KVR_SUCCESS) {
        KV_FILE_RECORD record{};
        fun->KV_FILE_GetInfo(file, &record);
        std::array<std::uint8_t, 256> content{};
        std::uint32_t length = std::min<std::uint32_t>(record.size, static_cast<std::uint32_t>(content.size()));
        fun->KV_FILE_Read(file, 0, content.data(), &length);
        fun->KV_LIB_CloseHandle(file);
      }
      std::uint32_t container = 0;
      if (fun->KV_CTN_Open(app, kContainer, &container) == KVR_SUCCESS) {
        namespace k = devlib::key;
        fun->KV_CTN_Select(container);
        KV_ASYMKEY pub{};
        pub.attributes = k::kSm2 | 0x100 | k::kSigningPair | k::kInContainer | k::kPublic;
        fun->KV_KEY_ExportPublic(container, &pub);
        const std::array<std::uint8_t, 32> digest{0x5A, 0x01, 0x02, 0x03};
        std::array<std::uint8_t, 64> signature{};
        auto length = static_cast<std::uint32_t>(signature.size());
        fun->KV_KEY_AsymOperation(container, k::kSm2 | 0x100 | k::kSigningPair | k::kInContainer, nullptr,
                                  digest.data(), static_cast<std::uint32_t>(digest.size()), signature.data(), &length);
        fun->KV_LIB_CloseHandle(container);
      }
      fun->KV_LIB_CloseHandle(app);
    }
    fun->KV_DEV_Close(device);
  }
  fun->KV_LIB_Uninit(library);
  devlib::destroy_registry();
}

}  // namespace skf::fuzz
