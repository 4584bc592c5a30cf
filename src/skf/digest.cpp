// Digest exports, the digest clone of the vendor extensions, and SKF_CloseHandle, which releases
// every object of the key list. The token computes the digests; an SM3 digest for an SM2
// signature may start with the signer's Z value (GB/T 32918), which the token computes too.
#include <algorithm>
#include <cstddef>
#include <cstring>
#include <memory>
#include <type_traits>
#include <variant>

#include "devlib/keys/digest.hpp"
#include "skf/crypto_object.hpp"
#include "skf/device.hpp"

static_assert(sizeof(ECCPUBLICKEYBLOB) == 132 && offsetof(ECCPUBLICKEYBLOB, XCoordinate) == 4 &&
              offsetof(ECCPUBLICKEYBLOB, YCoordinate) == 68);

namespace skf::api {

namespace {

constexpr ULONG kSm3 = 1;
// An SM2 public key of 256 bits, as the device library's key record names it.
constexpr std::uint32_t kSm2PublicRecord = devlib::key::kSm2 | devlib::key::kPublic | 0x100;

// The GM/T 0016 id of a hash object's method.
std::uint32_t hash_id(const HashMethod* method) {
  if (method == &skf_hash_method_sm3()) return 1;
  if (method == &skf_hash_method_sha1()) return 2;
  if (method == &skf_hash_method_sha256()) return 4;
  return 0;
}

// The signer's Z value of `id` and the public key of `blob`, computed on the token (slot 54).
std::uint32_t signer_z(const Device& device, const ECCPUBLICKEYBLOB& blob, const BYTE* id, ULONG id_length,
                       std::array<std::uint8_t, devlib::kZSize>& z) {
  KV_ASYMKEY record{};
  record.attributes = kSm2PublicRecord;
  std::memcpy(record.sm2.x, blob.XCoordinate, sizeof(blob.XCoordinate));
  std::memcpy(record.sm2.y, blob.YCoordinate, sizeof(blob.YCoordinate));
  return skf_kvr_to_sar(
      device.fun->KV_HASH_GetZ(device.device, id, static_cast<std::uint32_t>(id_length), &record, z.data()));
}

// Puts a new object in the key list and hands its handle out, logged as "*phHash = %d".
std::uint32_t hand_out(const ExportCall& call, const std::shared_ptr<CryptoObject>& object, HANDLE* out) {
  std::uint32_t handle = 0;
  if (const std::uint32_t added = g_layer.lists->table<CryptoObject>().add(object, &handle)) {
    return skf_kvr_to_sar(added);
  }
  *out = reinterpret_cast<HANDLE>(static_cast<std::uintptr_t>(handle));
  call.line("\r\n\t*phHash = %d\r\n", static_cast<int>(handle));
  return SAR_OK;
}

}  // namespace

}  // namespace skf::api

using namespace skf;
using namespace skf::api;

ULONG DEVAPI SKF_DigestInit(DEVHANDLE hDev, ULONG ulAlgID, const ECCPUBLICKEYBLOB* pPubKey, const BYTE* pucID,
                            ULONG ulIDLen, HANDLE* phHash) {
  const ExportCall call{__func__,
                        "\r\n\thDev = %d\r\n\tulAlgID = 0x%x\r\n\tpPubKey = %p\r\n\tpucID = %p\r\n\tulIDLen = "
                        "%d\r\n\tphHash = %p\r\n",
                        shown(hDev),
                        static_cast<unsigned>(ulAlgID),
                        static_cast<const void*>(pPubKey),
                        static_cast<const void*>(pucID),
                        static_cast<int>(ulIDLen),
                        static_cast<void*>(phHash)};
  if (!phHash) return call.returned(SAR_INVALIDPARAMERR);
  return on_device(call, hDev, [&](Device& device) -> std::uint32_t {
    const auto entry = std::make_shared<CryptoObject>(std::in_place_type<Hash>);
    Hash& hash = std::get<Hash>(entry->object);
    // A failure from here on lets go of the object, and with it of its token hash.
    if (const std::uint32_t made = skf_hash_new(hash, static_cast<std::uint32_t>(ulAlgID), device.device)) return made;
    // With a signer id the SM3 digest starts with the signer's Z; SHA-1 and SHA-256 ignore both.
    const bool with_z = ulAlgID == kSm3 && ulIDLen != 0;
    std::array<std::uint8_t, devlib::kZSize> z{};
    if (with_z) {
      if (!pPubKey || !pucID) return SAR_INVALIDPARAMERR;
      if (const std::uint32_t failed = signer_z(device, *pPubKey, pucID, ulIDLen, z)) return failed;
    }
    if (const std::uint32_t started = skf_hash_init(hash)) return started;
    if (with_z) {
      if (const std::uint32_t fed = skf_hash_update(hash, z)) return fed;
    }
    return hand_out(call, entry, phHash);
  });
}

ULONG DEVAPI SKF_DigestUpdate(HANDLE hHash, const BYTE* pbData, ULONG ulDataLen) {
  const ExportCall call{__func__, "\r\n\thHash = %d\r\n\tpbData = %p\r\n\tulDataLen = %d\r\n", shown(hHash),
                        static_cast<const void*>(pbData), static_cast<int>(ulDataLen)};
  if (!pbData && ulDataLen != 0) return call.returned(SAR_INVALIDPARAMERR);
  return with_crypto<Hash>(call, hHash, [&](Hash& hash) {
    const DeviceHold hold(hash.fun, hash.device);
    return skf_hash_update(hash, Bytes(pbData, ulDataLen));
  });
}

ULONG DEVAPI SKF_DigestFinal(HANDLE hHash, BYTE* pbHashData, ULONG* pulHashLen) {
  const ExportCall call{__func__, "\r\n\thHash = %d\r\n\tpbDigest = %p\r\n\t*pulDigestLen = %d\r\n", shown(hHash),
                        static_cast<void*>(pbHashData), pulHashLen ? static_cast<int>(*pulHashLen) : -1};
  if (!pulHashLen) return call.returned(SAR_INVALIDPARAMERR);
  return with_crypto<Hash>(call, hHash, [&](Hash& hash) -> std::uint32_t {
    const std::uint32_t size = hash.method->digest_size;
    if (!pbHashData || *pulHashLen < size) {
      *pulHashLen = size;
      return pbHashData ? SAR_BUFFER_TOO_SMALL : SAR_OK;
    }
    {
      const DeviceHold hold(hash.fun, hash.device);
      if (const std::uint32_t failed = skf_hash_final(hash)) return failed;
    }
    std::ranges::copy(hash.result(), pbHashData);
    *pulHashLen = size;
    return SAR_OK;
  });
}

ULONG DEVAPI SKF_Digest(HANDLE hHash, const BYTE* pbData, ULONG ulDataLen, BYTE* pbHashData, ULONG* pulHashLen) {
  const ExportCall call{__func__,
                        "\r\n\thHash = %d\r\n\tpbData = %p\r\n\tulDataLen = %d\r\n\tpbDigest = %p\r\n\t*pulDigestLen "
                        "= %d\r\n",
                        shown(hHash),
                        static_cast<const void*>(pbData),
                        static_cast<int>(ulDataLen),
                        static_cast<void*>(pbHashData),
                        pulHashLen ? static_cast<int>(*pulHashLen) : -1};
  if (!pbData && ulDataLen != 0) return call.returned(SAR_INVALIDPARAMERR);
  const auto entry = skf_find_crypto(hHash);
  return with_crypto<Hash>(call, hHash, [&](Hash& hash) -> std::uint32_t {
    const std::uint32_t size = hash.method->digest_size;
    if (!pbHashData || (pulHashLen && *pulHashLen < size)) {
      if (pulHashLen) *pulHashLen = size;
      return pbHashData ? SAR_BUFFER_TOO_SMALL : SAR_OK;
    }
    std::uint32_t result = SAR_OK;
    {
      const DeviceHold hold(hash.fun, hash.device);
      result = skf_hash_update(hash, Bytes(pbData, ulDataLen));
      if (result == SAR_OK) result = skf_hash_final(hash);
    }
    if (result != SAR_OK) {
      // A failed step closes the handle.
      g_layer.lists->table<CryptoObject>().remove_object(entry.get());
      skf_hash_free(hash);
      return result;
    }
    std::ranges::copy(hash.result(), pbHashData);
    if (pulHashLen) *pulHashLen = size;
    return SAR_OK;
  });
}

ULONG DEVAPI SKF_CloseHandle(HANDLE hHandle) {
  const ExportCall call{__func__, "\r\n\thHandle = %d\r\n", shown(hHandle)};
  const auto entry = skf_find_crypto(hHandle);
  if (!entry) return call.returned(SAR_INVALIDHANDLEERR);
  g_layer.lists->table<CryptoObject>().remove_object(entry.get());
  // No device lock: releasing a key or a hash locks its device inside the device library.
  std::visit(
      [](auto& object) {
        using Kind = std::decay_t<decltype(object)>;
        if constexpr (std::is_same_v<Kind, Key>) {
          skf_key_free(object);
        } else if constexpr (std::is_same_v<Kind, Hash>) {
          skf_hash_free(object);
        } else {
          skf_agree_free(object);
        }
      },
      entry->object);
  return call.returned(SAR_OK);
}

ULONG DEVAPI V_DigestClone(HANDLE hSrc, HANDLE* phDst) {
  const ExportCall call{__func__, "\r\n\thSrc = %d\r\n\tphDst = %p\r\n", shown(hSrc), static_cast<void*>(phDst)};
  if (!phDst) return call.returned(SAR_INVALIDPARAMERR);
  return with_crypto<Hash>(call, hSrc, [&](const Hash& source) -> std::uint32_t {
    const auto entry = std::make_shared<CryptoObject>(std::in_place_type<Hash>);
    Hash& copy = std::get<Hash>(entry->object);
    // The lock spans the duplicate and the state copy, so no update of the device runs between.
    const DeviceHold hold(source.fun, source.device);
    if (const std::uint32_t made = skf_hash_new(copy, hash_id(source.method), source.device)) return made;
    if (const std::uint32_t duplicated = KV_HASH_Dup(source.device, &copy.hash)) return skf_kvr_to_sar(duplicated);
    // A finished source has no token hash left to copy from: the copy fails, and the object
    // lets go of its new token hash.
    if (const std::uint32_t copied = KV_HASH_CopyState(copy.hash, source.hash)) return skf_kvr_to_sar(copied);
    return hand_out(call, entry, phDst);
  });
}

// Kept for hosts that call it: it reads nothing and writes no log line.
ULONG DEVAPI V_DigestCtrl(HANDLE /*hHash*/, ...) { return SAR_OK; }
