// MAC exports: a CBC-MAC with a session key, the last cipher block of a CBC encryption of the data
// under the key, from the caller's IV and without padding. A MAC object is a clone of its session
// key on the same token key, with its own parameters and chaining value: whichever of the two
// ciphers next gives the token key its own parameters again, so using the key between MAC updates
// leaves the MAC intact, and the token key lives until both handles are closed.
//
// Only SKF_MacInit takes the device lock; the token calls of the others lock the device inside
// the device library.
#include <algorithm>
#include <cstddef>
#include <memory>
#include <new>
#include <vector>

#include "skf/crypto_object.hpp"

static_assert(sizeof(BLOCKCIPHERPARAM) == 44 && offsetof(BLOCKCIPHERPARAM, IVLen) == 32 &&
              offsetof(BLOCKCIPHERPARAM, PaddingType) == 36);

namespace skf::api {

namespace {

constexpr std::size_t kMaxIv = sizeof(BLOCKCIPHERPARAM::IV);
constexpr std::size_t kOneShotMargin = 32;  // SKF_Mac's temporary: the data and this much more

// What a MAC export ends with: "return: %s" whatever the code, except where the export logs a
// failure as "error code: %s".
struct MacResult {
  std::uint32_t code = SAR_OK;
  bool error_line = false;

  MacResult(std::uint32_t result) : code(result) {}  // NOLINT(google-explicit-constructor)
  [[nodiscard]] static MacResult failed(std::uint32_t result) {
    MacResult outcome{result};
    outcome.error_line = true;
    return outcome;
  }
};

// Runs body(key) on the key object of a MAC handle and finishes the export with its result. A
// handle not in the key list, or of a hash or agreement, is SAR_INVALIDHANDLEERR ("error code");
// an object without a function list gives it without a line.
template <typename Body>
std::uint32_t on_mac(const ExportCall& call, HANDLE handle, Body&& body) {
  const FoundCrypto<Key> found = skf_find_kind<Key>(call, handle);
  Key* key = found.object;
  if (!key) return found.failure;
  if (!key->cipher || key->block_size() == 0) return call.returned(SAR_KEYNOTFOUNTERR);
  MacResult result = SAR_OK;
  try {
    result = body(*key);
  } catch (const std::bad_alloc&) {
    result = SAR_MEMORYERR;
  }
  return result.error_line ? call.error(result.code) : call.returned(result.code);
}

// Runs one CBC step of whole blocks through the token in the encrypt direction, into `out`.
std::uint32_t mac_step(Key& mac, Bytes data, std::vector<std::uint8_t>& out, std::uint32_t& written) {
  mac.flags |= key_flag::kEncrypt;
  const std::uint32_t result = skf_key_update(mac, data, out.data(), written);
  mac.flags &= ~key_flag::kEncrypt;
  return result;
}

}  // namespace

}  // namespace skf::api

using namespace skf;
using namespace skf::api;

ULONG DEVAPI SKF_MacInit(HANDLE hKey, const BLOCKCIPHERPARAM* pMacParam, HANDLE* phMac) {
  const ExportCall call{__func__, "\r\n\thKey = %d\r\n\tpMacParam = %p\r\n\tphMac = %p\r\n", shown(hKey),
                        static_cast<const void*>(pMacParam), static_cast<void*>(phMac)};
  if (!pMacParam || !phMac || pMacParam->PaddingType != 0 || pMacParam->IVLen > kMaxIv) {
    return call.error(SAR_INVALIDPARAMERR);
  }
  return with_crypto<Key>(call, hKey, [&](Key& key) -> std::uint32_t {
    const DeviceHold hold(key.fun, key.device);
    const auto entry = std::make_shared<CryptoObject>(std::in_place_type<Key>);
    Key& mac = std::get<Key>(entry->object);
    if (const std::uint32_t cloned = skf_key_clone(mac, key)) return cloned;
    if (!mac.cipher) return SAR_KEYNOTFOUNTERR;
    // The MAC starts from the caller's IV alone: a shorter IV is followed by zeros, never by what
    // the session key's chain held.
    CipherState& state = *mac.cipher;
    state.iv = {};
    std::copy_n(pMacParam->IV, std::min<std::size_t>(pMacParam->IVLen, state.iv.size()), state.iv.begin());
    state.iv_length = pMacParam->IVLen;
    // A CBC encryption without padding or feedback, whatever the key's last mode was; a key made
    // for CBC-MAC keeps its own mode word, which the token ciphers as CBC.
    const std::uint32_t mode = mac.mode() == key_flag::kMac ? key_flag::kMac : key_flag::kCbc;
    mac.flags = (mac.flags & ~(key_flag::kModeMask | key_flag::kFeedbackMask | key_flag::kPadding)) | mode;
    key.flags &= ~key_flag::kApplicationKey;
    if (const std::uint32_t started = skf_key_init(mac, key_flag::kEncrypt)) return started;
    std::uint32_t handle = 0;
    if (const std::uint32_t added = g_layer.lists->table<CryptoObject>().add(entry, &handle)) {
      return skf_kvr_to_sar(added);
    }
    *phMac = reinterpret_cast<HANDLE>(static_cast<std::uintptr_t>(handle));
    call.line("\r\n\t*phMac = %d\r\n\t", static_cast<int>(handle));
    return SAR_OK;
  });
}

ULONG DEVAPI SKF_MacUpdate(HANDLE hMac, const BYTE* pbData, ULONG ulDataLen) {
  const ExportCall call{__func__, "\r\n\thKey = %d\r\n\tpbData = %p\r\n\tulDataLen = %d\r\n", shown(hMac),
                        static_cast<const void*>(pbData), static_cast<int>(ulDataLen)};
  if (!pbData && ulDataLen != 0) return call.returned(SAR_INVALIDPARAMERR);
  return on_mac(call, hMac, [&](Key& mac) -> MacResult {
    const std::uint32_t block = mac.block_size();
    if (ulDataLen % block != 0) return SAR_INDATALENERR;
    std::vector<std::uint8_t> out(std::size_t{block} + ulDataLen);
    std::uint32_t written = 0;
    const std::uint32_t result = mac_step(mac, Bytes(pbData, ulDataLen), out, written);
    // A failed or empty update leaves the last MAC block as it was.
    if (result == SAR_OK && written >= block && !mac.padding()) {
      std::copy_n(out.begin() + (written - block), block, mac.last_mac_block.begin());
    }
    return result;
  });
}

ULONG DEVAPI SKF_MacFinal(HANDLE hMac, BYTE* pbMacData, ULONG* pulMacDataLen) {
  const ExportCall call{__func__, "\r\n\thMac = %d\r\n\tpbMac = %p\r\n\t*pulMacLen = %d\r\n", shown(hMac),
                        static_cast<void*>(pbMacData), shown_length(pulMacDataLen)};
  if (!pulMacDataLen) return call.returned(SAR_INVALIDPARAMERR);
  return on_mac(call, hMac, [&](Key& mac) -> MacResult {
    const std::uint32_t block = mac.block_size();
    if (!pbMacData || *pulMacDataLen < block) {
      *pulMacDataLen = block;
      return pbMacData ? SAR_BUFFER_TOO_SMALL : SAR_OK;
    }
    // The chain is not ended: a later update continues it.
    if (!mac.padding()) {
      std::copy_n(mac.last_mac_block.begin(), block, pbMacData);
      *pulMacDataLen = block;
      return SAR_OK;
    }
    // Only a session key started with padding gets here: its padded last block.
    mac.flags |= key_flag::kEncrypt;
    std::uint32_t written = 0;
    const std::uint32_t result = skf_key_final(mac, pbMacData, written);
    mac.flags &= ~key_flag::kEncrypt;
    if (result == SAR_OK) *pulMacDataLen = written;
    return result;
  });
}

ULONG DEVAPI SKF_Mac(HANDLE hMac, const BYTE* pbData, ULONG ulDataLen, BYTE* pbMacData, ULONG* pulMacLen) {
  const ExportCall call{__func__,
                        "\r\n\thKey = %d\r\n\tpbData = %p\r\n\tulDataLen = %d\r\n\tpbMac = %p\r\n\t*pulMacLen = %d\r\n",
                        shown(hMac),
                        static_cast<const void*>(pbData),
                        static_cast<int>(ulDataLen),
                        static_cast<void*>(pbMacData),
                        shown_length(pulMacLen)};
  if (!pulMacLen || (!pbData && ulDataLen != 0)) return call.returned(SAR_INVALIDPARAMERR);
  return on_mac(call, hMac, [&](Key& mac) -> MacResult {
    const std::uint32_t block = mac.block_size();
    if (!pbMacData) {
      *pulMacLen = block;
      return SAR_OK;
    }
    // No data gives no cipher block, and so no MAC.
    if (ulDataLen == 0 || ulDataLen % block != 0) return SAR_INDATALENERR;
    if (*pulMacLen < block) {
      *pulMacLen = block;
      return SAR_BUFFER_TOO_SMALL;
    }
    std::vector<std::uint8_t> out;
    try {
      out.resize(std::size_t{ulDataLen} + kOneShotMargin);
    } catch (const std::bad_alloc&) {
      return MacResult::failed(SAR_MEMORYERR);
    }
    std::uint32_t written = 0;
    if (const std::uint32_t failed = mac_step(mac, Bytes(pbData, ulDataLen), out, written)) {
      return MacResult::failed(failed);
    }
    // The chain goes on, but the object's last MAC block stays that of the updates.
    if (!mac.padding()) {
      if (written < block) return SAR_INDATALENERR;
      std::copy_n(out.begin() + (written - block), block, pbMacData);
      *pulMacLen = block;
      return SAR_OK;
    }
    mac.flags |= key_flag::kEncrypt;
    std::uint32_t tail = 0;
    const std::uint32_t result = skf_key_final(mac, pbMacData, tail);
    mac.flags &= ~key_flag::kEncrypt;
    if (result == SAR_OK) *pulMacLen = tail;
    return result;
  });
}
