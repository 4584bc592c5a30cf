// Symmetric key and block-cipher exports: a session key from plaintext key bytes, and block-cipher
// operations through it with the IV, padding and feedback of a BLOCKCIPHERPARAM. The cipher runs
// on the token; the buffering, padding and held-back block are the key object's. The direction
// bit that the last init export set decides what the update, final and one-shot exports do,
// whatever their names say.
#include <algorithm>
#include <cstddef>
#include <limits>
#include <memory>

#include "skf/crypto_object.hpp"
#include "skf/device.hpp"

static_assert(sizeof(BLOCKCIPHERPARAM) == 44 && offsetof(BLOCKCIPHERPARAM, IVLen) == 32 &&
              offsetof(BLOCKCIPHERPARAM, PaddingType) == 36 && offsetof(BLOCKCIPHERPARAM, FeedBitLen) == 40);

namespace skf::api {

namespace {

constexpr std::uint32_t kKeyBytesGiven = 16;  // what SKF_SetSymmKey reads of pbKey
constexpr std::uint32_t kPkcs7 = 1;
constexpr std::uint32_t kMaxIvLength = sizeof(BLOCKCIPHERPARAM::IV);
constexpr std::uint32_t kDecryptMargin = 32;  // the size query's bound over the input

// The start of an operation: the IV and feedback of the mode, the padding, and the token's start.
std::uint32_t start(Key& key, const BLOCKCIPHERPARAM& param, std::uint32_t direction) {
  if (param.IVLen > kMaxIvLength) return SAR_INVALIDPARAMERR;
  CipherState& state = *key.cipher;
  const auto take_iv = [&] {
    // Bytes the caller did not give are zero, not what the last operation left.
    state.iv.fill(0);
    std::copy_n(param.IV, std::min<std::size_t>(param.IVLen, state.iv.size()), state.iv.begin());
    state.iv_length = param.IVLen;
  };
  switch (key.mode() & 0x7u) {  // a MAC-mode key counts as CBC
    case key_flag::kEcb: state.iv_length = 0; break;
    case key_flag::kCbc: take_iv(); break;
    case key_flag::kCfb:
    case key_flag::kOfb: {
      const auto feedback = skf_feed_bits_to_mode(param.FeedBitLen);
      if (!feedback) return SAR_INVALIDPARAMERR;
      take_iv();
      key.flags = (key.flags & ~key_flag::kFeedbackMask) | *feedback;
      break;
    }
    default: return SAR_INVALIDPARAMERR;
  }
  key.flags &= ~(key_flag::kPadding | key_flag::kApplicationKey);
  if (param.PaddingType == kPkcs7) key.flags |= key_flag::kPadding;
  if (direction == 0) key.flags &= ~key_flag::kEncrypt;
  const DeviceHold hold(key.fun, key.device);
  return skf_key_init(key, direction);
}

// The init exports. A key without a cipher state gives SAR_KEYNOTFOUNTERR, logged only when
// encrypting.
std::uint32_t init_export(const ExportCall& call, HANDLE hKey, const BLOCKCIPHERPARAM& param, std::uint32_t direction) {
  const FoundCrypto<Key> found = skf_find_kind<Key>(call, hKey);
  Key* key = found.object;
  if (!key) return found.failure;
  if (!key->cipher || !key->method) {
    return direction != 0 ? call.error(SAR_KEYNOTFOUNTERR) : SAR_KEYNOTFOUNTERR;
  }
  return call.finish(guarded([&] { return start(*key, param, direction); }));
}

// The key of a one-shot export, held for the call, or no key with the failure to return: none
// behind the handle, or one without a cipher state (SAR_KEYNOTFOUNTERR, logged).
FoundCrypto<Key> cipher_key(const ExportCall& call, HANDLE hKey) {
  FoundCrypto<Key> found = skf_find_kind<Key>(call, hKey);
  if (found.object && (!found.object->cipher || !found.object->method)) {
    found = {.holder = nullptr, .object = nullptr, .failure = call.error(SAR_KEYNOTFOUNTERR)};
  }
  return found;
}

// The bytes of a caller's input; null only when empty.
Bytes input(const BYTE* data, ULONG length) { return {data, data ? length : 0}; }

// One update or final under the key's device lock.
template <typename Step>
std::uint32_t locked(const ExportCall& call, HANDLE hKey, Step&& step) {
  return with_crypto<Key>(call, hKey, [&](Key& key) {
    const DeviceHold hold(key.fun, key.device);
    return step(key);
  });
}

std::uint32_t update_export(const ExportCall& call, HANDLE hKey, const BYTE* in, ULONG in_length, BYTE* out,
                            ULONG* out_length) {
  if ((!in && in_length != 0) || !out_length) return call.returned(SAR_INVALIDPARAMERR);
  return locked(call, hKey, [&](Key& key) {
    Length length(out_length);
    return skf_key_update(key, input(in, in_length), out, *length);
  });
}

}  // namespace

std::optional<std::uint32_t> skf_feed_bits_to_mode(std::uint32_t bits) {
  switch (bits) {
    case 1: return 0x1000000;
    case 8: return 0x2000000;
    case 16: return 0x3000000;
    case 32: return 0x4000000;
    case 64: return 0x5000000;
    case 128: return 0x6000000;
    default: return std::nullopt;
  }
}

std::uint32_t skf_load_symm_key(Key& key) {
  std::uint32_t loaded = SAR_NOTSUPPORTYETERR;
  if (key.method) {
    switch (key.method->family) {
      case family::kDes:
      case family::kAes:
      case family::kSm1:
      case family::kSm4: loaded = skf_key_set(key, key.flags); break;
      default: break;
    }
  }
  if (loaded != SAR_OK) skf_key_free(key);
  return loaded;
}

}  // namespace skf::api

using namespace skf;
using namespace skf::api;

ULONG DEVAPI SKF_SetSymmKey(DEVHANDLE hDev, const BYTE* pbKey, ULONG ulAlgID, HANDLE* phKey) {
  const ExportCall call{__func__,
                        "\r\n\thDev = %d\r\n\tulAlgId = 0x%x\r\n\tpbKey = %p\r\n\tphKey = %p\r\n",
                        shown(hDev),
                        static_cast<unsigned>(ulAlgID),
                        static_cast<const void*>(pbKey),
                        static_cast<void*>(phKey)};
  if (!pbKey || !phKey) return call.returned(SAR_INVALIDPARAMERR);
  return on_device(call, hDev, [&](const Device& device) -> std::uint32_t {
    auto object = std::make_shared<CryptoObject>(std::in_place_type<Key>);
    Key& key = std::get<Key>(object->object);
    if (const std::uint32_t refused = skf_key_new(key, static_cast<std::uint32_t>(ulAlgID), device.device)) {
      return refused;
    }
    std::copy_n(pbKey, kKeyBytesGiven, key.key.data());
    if (const std::uint32_t failed = skf_load_symm_key(key)) return failed;
    std::uint32_t handle = 0;
    if (const std::uint32_t added = skf_register(std::move(object), handle)) return added;
    *phKey = skf_handle(handle);
    call.line("\r\n\t*phKey = %d\r\n\t", static_cast<int>(handle));
    return SAR_OK;
  });
}

ULONG DEVAPI SKF_EncryptInit(HANDLE hKey, BLOCKCIPHERPARAM EncryptParam) {
  const ExportCall call{__func__,
                        "\r\n\thKey = %d\r\n\tParam IV = %p\r\n\tParam IVLen = %d\r\n\tParam PaddingType = "
                        "%d\r\n\tParam FeedBitLen = %d\r\n",
                        shown(hKey),
                        static_cast<void*>(EncryptParam.IV),
                        static_cast<int>(EncryptParam.IVLen),
                        static_cast<int>(EncryptParam.PaddingType),
                        static_cast<int>(EncryptParam.FeedBitLen)};
  return init_export(call, hKey, EncryptParam, key_flag::kEncrypt);
}

ULONG DEVAPI SKF_DecryptInit(HANDLE hKey, BLOCKCIPHERPARAM DecryptParam) {
  const ExportCall call{__func__,
                        "\r\n\thKey = %d\r\n\tParam IV = %p\r\n\tParam IVLen = %d\r\n\tParam PaddingType = "
                        "%d\r\n\tParam FeedBitLen = %d\r\n",
                        shown(hKey),
                        static_cast<void*>(DecryptParam.IV),
                        static_cast<int>(DecryptParam.IVLen),
                        static_cast<int>(DecryptParam.PaddingType),
                        static_cast<int>(DecryptParam.FeedBitLen)};
  return init_export(call, hKey, DecryptParam, 0);
}

ULONG DEVAPI SKF_EncryptUpdate(HANDLE hKey, const BYTE* pbData, ULONG ulDataLen, BYTE* pbEncryptedData,
                               ULONG* pulEncryptedLen) {
  const ExportCall call{__func__,
                        "\r\n\thKey = %d\r\n\tpbData = %p\r\n\tulDataLen = %d\r\n\tpbEncrypt = %p\r\n\t*pulEncryptLen "
                        "= %d\r\n",
                        shown(hKey),
                        static_cast<const void*>(pbData),
                        static_cast<int>(ulDataLen),
                        static_cast<void*>(pbEncryptedData),
                        shown_length(pulEncryptedLen)};
  return update_export(call, hKey, pbData, ulDataLen, pbEncryptedData, pulEncryptedLen);
}

ULONG DEVAPI SKF_DecryptUpdate(HANDLE hKey, const BYTE* pbEncryptedData, ULONG ulEncryptedLen, BYTE* pbData,
                               ULONG* pulDataLen) {
  const ExportCall call{__func__,
                        "\r\n\thKey = %d\r\n\tpbData = %p\r\n\tulDataLen = %d\r\n\tpbDecrypt = %p\r\n\t*pulDecryptLen "
                        "= %d\r\n",
                        shown(hKey),
                        static_cast<const void*>(pbEncryptedData),
                        static_cast<int>(ulEncryptedLen),
                        static_cast<void*>(pbData),
                        shown_length(pulDataLen)};
  return update_export(call, hKey, pbEncryptedData, ulEncryptedLen, pbData, pulDataLen);
}

ULONG DEVAPI SKF_EncryptFinal(HANDLE hKey, BYTE* pbEncryptedData, ULONG* pulEncryptedDataLen) {
  const ExportCall call{__func__, "\r\n\thKey = %d\r\n\tpbEncrypt = %p\r\n\t*pulEncryptLen = %d\r\n", shown(hKey),
                        static_cast<void*>(pbEncryptedData), shown_length(pulEncryptedDataLen)};
  if (!pulEncryptedDataLen) return call.returned(SAR_INVALIDPARAMERR);
  return locked(call, hKey, [&](Key& key) {
    Length length(pulEncryptedDataLen);
    return skf_key_final(key, pbEncryptedData, *length);
  });
}

ULONG DEVAPI SKF_DecryptFinal(HANDLE hKey, BYTE* pbDecryptedData, ULONG* pulDecryptedDataLen) {
  const ExportCall call{__func__, "\r\n\thKey = %d\r\n\tpbDecrypt = %p\r\n\t*pulDecryptLen = %d\r\n", shown(hKey),
                        static_cast<void*>(pbDecryptedData), shown_length(pulDecryptedDataLen)};
  if (!pulDecryptedDataLen) return call.returned(SAR_INVALIDPARAMERR);
  return locked(call, hKey, [&](Key& key) {
    Length length(pulDecryptedDataLen);
    *length = 0;  // the incoming value is not a size limit
    return skf_key_final(key, pbDecryptedData, *length);
  });
}

ULONG DEVAPI SKF_Encrypt(HANDLE hKey, const BYTE* pbData, ULONG ulDataLen, BYTE* pbEncryptedData,
                         ULONG* pulEncryptedLen) {
  const ExportCall call{__func__,
                        "\r\n\thKey = %d\r\n\tpbData = %p\r\n\tulDataLen = %d\r\n\tpbEncrypt = %p\r\n\t*pulEncryptLen "
                        "= %d\r\n",
                        shown(hKey),
                        static_cast<const void*>(pbData),
                        static_cast<int>(ulDataLen),
                        static_cast<void*>(pbEncryptedData),
                        shown_length(pulEncryptedLen)};
  if ((!pbData && ulDataLen != 0) || !pulEncryptedLen) return call.returned(SAR_INVALIDPARAMERR);
  const FoundCrypto<Key> found = cipher_key(call, hKey);
  Key* key = found.object;
  if (!key) return found.failure;
  const DeviceHold hold(key->fun, key->device);
  // Bytes that an earlier update left waiting are part of the output too.
  const std::uint64_t block = key->block_size();
  const std::uint64_t total = std::uint64_t{key->cipher->buffered} + ulDataLen;
  const std::uint64_t needed = key->padding() ? (block + total) / block * block : total;
  if (needed > std::numeric_limits<std::uint32_t>::max()) return call.error(SAR_INDATALENERR);
  // ECB and CBC need whole blocks when nothing pads them.
  const bool stream = key->mode() == key_flag::kCfb || key->mode() == key_flag::kOfb;
  if (!pbEncryptedData || *pulEncryptedLen < needed) {
    if (!key->padding() && !stream && total % block != 0) return call.error(SAR_INDATALENERR);
    *pulEncryptedLen = static_cast<ULONG>(needed);
    return pbEncryptedData ? SAR_BUFFER_TOO_SMALL : SAR_OK;
  }
  return call.finish(guarded([&] {
    Length length(pulEncryptedLen);
    return skf_key_crypt(*key, input(pbData, ulDataLen), pbEncryptedData, *length);
  }));
}

ULONG DEVAPI SKF_Decrypt(HANDLE hKey, const BYTE* pbEncryptedData, ULONG ulEncryptedLen, BYTE* pbData,
                         ULONG* pulDataLen) {
  const ExportCall call{__func__,
                        "\r\n\thKey = %d\r\n\tpbData = %p\r\n\tulDataLen = %d\r\n\tpbDecrypt = %p\r\n\t*pulDecryptLen "
                        "= %d\r\n",
                        shown(hKey),
                        static_cast<const void*>(pbEncryptedData),
                        static_cast<int>(ulEncryptedLen),
                        static_cast<void*>(pbData),
                        shown_length(pulDataLen)};
  if ((!pbEncryptedData && ulEncryptedLen != 0) || !pulDataLen) return call.returned(SAR_INVALIDPARAMERR);
  const FoundCrypto<Key> found = cipher_key(call, hKey);
  Key* key = found.object;
  if (!key) return found.failure;
  if (!pbData) {
    if (ulEncryptedLen > std::numeric_limits<std::uint32_t>::max() - kDecryptMargin) {
      return call.error(SAR_INDATALENERR);
    }
    *pulDataLen = ulEncryptedLen + kDecryptMargin;
    return call.finish(SAR_OK);
  }
  // The output is the input, with what an earlier update left waiting or held.
  const CipherState& state = *key->cipher;
  const std::uint64_t needed =
      std::uint64_t{ulEncryptedLen} + state.buffered + (state.held ? std::uint64_t{key->block_size()} : 0);
  if (*pulDataLen < needed) {
    *pulDataLen = static_cast<ULONG>(std::min<std::uint64_t>(needed, std::numeric_limits<std::uint32_t>::max()));
    return call.error(SAR_BUFFER_TOO_SMALL);
  }
  const DeviceHold hold(key->fun, key->device);
  return call.finish(guarded([&] {
    Length length(pulDataLen);
    return skf_key_crypt(*key, input(pbEncryptedData, ulEncryptedLen), pbData, *length);
  }));
}
