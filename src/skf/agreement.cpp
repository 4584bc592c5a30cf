// Session keys in and out of a container, and SM2 key agreement (GB/T 32918.3). A new session key
// leaves wrapped for a caller's SM2 public key; a wrapped one enters unwrapped by the container's
// exchange key on the token; two containers agree on a key in three steps (the sponsor's first,
// the responder's single, the sponsor's final), all computed on the token. An agreed key is a key
// of the token whose bytes the host never has. The container's public keys are read out here too.
#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <optional>

#include "skf/blob.hpp"
#include "skf/container.hpp"
#include "skf/crypto_object.hpp"

namespace skf::api {

namespace {

constexpr ULONG kMaxIdLength = 32;
constexpr std::uint32_t kSm2KeyBits = 256;

// A caller's SM2 public key as the device library's record, and the container's exchange public key.
constexpr std::uint32_t kPublicRecord = family::kSm2 | key_flag::kPublicPart | key_size::kSm2;
constexpr std::uint32_t kContainerPublicRecord = kPublicRecord | key_flag::kContainerKey;
// The encryption of a session key under a caller's SM2 public key.
constexpr std::uint32_t kWrapFlags =
    key_flag::kSigningPair | family::kSm2 | key_flag::kPublicPart | key_size::kSm2 | key_flag::kPublicEncrypt;

// The agreement steps of slot 59: the mode, the container bit, and for the two steps that make a
// session key 0x800 with the key's family.
constexpr std::uint32_t kSponsorFirst = 1;
constexpr std::uint32_t kResponder = 0x800 | key_flag::kContainerKey | 2;
constexpr std::uint32_t kSponsorFinal = 0x800 | key_flag::kContainerKey | 3;

// What the steps exchange with the token (SM2 values of 32 bytes).
constexpr std::size_t kValue = blob::kSm2Value;
constexpr std::size_t kPoint = 2 * kValue;
constexpr std::size_t kKeyMaterial = 3 * kValue;  // the temporary public key, and what step 3 needs of step 1
constexpr std::size_t kResponderData = 192;
constexpr std::size_t kResponderAnswer = 129;  // 64 zeros, the temporary public key, the key's id
constexpr std::size_t kSponsorData = 320;
constexpr std::size_t kSponsorAnswer = 33;  // 32 zeros, the key's id

// The X and Y values of a public key blob, as the token takes a point.
void put_point(const ECCPUBLICKEYBLOB& blob, std::uint8_t* to) {
  to = std::ranges::copy(Bytes(blob.XCoordinate).last(kValue), to).out;
  std::ranges::copy(Bytes(blob.YCoordinate).last(kValue), to);
}

// A caller's public key as a record: the X and Y fields whole.
KV_ASYMKEY public_record(const ECCPUBLICKEYBLOB& blob) {
  KV_ASYMKEY record{};
  record.attributes = kPublicRecord;
  std::ranges::copy(blob.XCoordinate, std::begin(record.sm2.x));
  std::ranges::copy(blob.YCoordinate, std::begin(record.sm2.y));
  return record;
}

// The Z value of an id and a public key record, computed on the token (slot 54).
std::uint32_t z_value(const KV_FUNCLIST& fun, std::uint32_t device, const BYTE* id, ULONG id_length,
                      const KV_ASYMKEY& record, std::uint8_t* z) {
  return skf_kvr_to_sar(fun.KV_HASH_GetZ(device, id, static_cast<std::uint32_t>(id_length), &record, z));
}

// The container's own Z: its exchange public key read from the token (slot 57), then slot 54.
std::uint32_t own_z(const KV_FUNCLIST& fun, std::uint32_t container, std::uint32_t device, const BYTE* id,
                    ULONG id_length, std::uint8_t* z) {
  KV_ASYMKEY record{};
  record.attributes = kContainerPublicRecord;
  if (const std::uint32_t failed = fun.KV_KEY_ExportPublic(container, &record)) return skf_kvr_to_sar(failed);
  return z_value(fun, device, id, id_length, record, z);
}

// The key handle an agreement step made: the device library writes it, a u32 in host order, in
// place of the answer's last byte. An answer of another length than the step's gives SAR_FAIL, and
// the key that came with it is destroyed.
std::optional<std::uint32_t> agreed_handle(const KV_FUNCLIST& fun, Bytes output, std::uint32_t answered,
                                           std::size_t expected) {
  const auto handle_at = [&](std::size_t at) {
    std::uint32_t handle = 0;
    std::memcpy(&handle, output.subspan(at, sizeof handle).data(), sizeof handle);
    return handle;
  };
  if (answered == expected) return handle_at(expected - 1);
  if (answered != 0 && answered + 3 <= output.size()) fun.KV_KEY_Destroy(handle_at(answered - 1));
  return std::nullopt;
}

// Gives a session key object the key an agreement step made on the token: the key is the
// device's, of the object's family.
std::uint32_t take_agreed_key(Key& key, std::uint32_t handle) {
  try {
    key.token_key = std::make_shared<TokenKey>(key.fun, handle, key.serial);
  } catch (const std::bad_alloc&) {
    key.fun->KV_KEY_Destroy(handle);
    return SAR_MEMORYERR;
  }
  key.flags = (key.flags & ~key_flag::kApplicationKey) | key.method->family;
  return SAR_OK;
}

// A caller's cipher blob of `given` bytes as the token takes it, read through an aligned copy of
// the bytes that can matter. CipherLen bytes that `given` does not cover give SAR_INDATALENERR.
std::uint32_t wrapped_by_sm2(Bytes given, TokenCipher& out) {
  struct alignas(ECCCIPHERBLOB) Copy {
    std::array<std::uint8_t, blob::kEccCipherHeader + blob::kMaxCipherLen> bytes{};
  };
  Copy copy;
  std::ranges::copy(given.first(std::min(given.size(), copy.bytes.size())), copy.bytes.begin());
  return ecc_cipher_to_token(*reinterpret_cast<const ECCCIPHERBLOB*>(copy.bytes.data()), given.size(), out);
}

// A key object that a session key can become: an asymmetric id makes a key object of its own kind,
// from which no session key is loaded and no agreement makes one.
bool session_capable(const Key& key) { return key.cipher.has_value(); }

// Puts a new key object in the key list and hands its handle out.
std::uint32_t hand_out(std::shared_ptr<CryptoObject> object, HANDLE* out, std::uint32_t& handle) {
  if (const std::uint32_t added = skf_register(std::move(object), handle)) return added;
  *out = skf_handle(handle);
  return SAR_OK;
}

}  // namespace

}  // namespace skf::api

using namespace skf;
using namespace skf::api;

ULONG DEVAPI SKF_ECCExportSessionKey(HCONTAINER hContainer, ULONG ulAlgId, const ECCPUBLICKEYBLOB* pPubKey,
                                     ECCCIPHERBLOB* pData, HANDLE* phSessionKey) {
  const ExportCall call{__func__,
                        "\r\n\thContainer = %d\r\n\tulAlgId = %d\r\n\tpPubKey = %p\r\n\tpData = %p\r\n\tphSessionKey "
                        "= %p\r\n",
                        shown(hContainer),
                        static_cast<int>(ulAlgId),
                        static_cast<const void*>(pPubKey),
                        static_cast<void*>(pData),
                        static_cast<void*>(phSessionKey)};
  if (!pData || !pPubKey || !phSessionKey) return call.error(SAR_INVALIDPARAMERR);
  if (pPubKey->BitLen != blob::kSm2Bits) return call.error(SAR_NOTSUPPORTYETERR);
  return on_container(call, hContainer, [&](const Container& container) -> std::uint32_t {
    auto entry = std::make_shared<CryptoObject>(std::in_place_type<Key>);
    Key& session = std::get<Key>(entry->object);
    const auto algorithm = static_cast<std::uint32_t>(ulAlgId);
    if (const std::uint32_t made = skf_key_new(session, algorithm, container.device)) return made;
    if (!session_capable(session)) return SAR_NOTSUPPORTYETERR;
    if (const std::uint32_t failed = skf_key_gen_session(session)) return failed;
    Key wrapping;
    if (const std::uint32_t made = skf_key_new(wrapping, key_id::kSm2Exchange, container.device)) return made;
    sm2_public_to_key(*pPubKey, wrapping);
    const std::optional<SessionAlgorithm> known = skf_session_algorithm(algorithm);
    if (!known) return SAR_NOTSUPPORTYETERR;
    // An SM1 key is wrapped as its 16 bytes and 16 zero bytes.
    session.key_length = known->key_length;
    session.flags |= known->word;
    TokenCipher wrapped;
    wrapped.length = static_cast<std::uint32_t>(wrapped.bytes.size());
    if (const std::uint32_t failed =
            skf_key_pub_encrypt(wrapping, kWrapFlags, Bytes(session.key.span()).first(session.key_length),
                                wrapped.bytes.data(), &wrapped.length)) {
      return failed;
    }
    const std::size_t token_length = blob::kTokenCipherHead + session.key_length;
    if (wrapped.length < token_length) return SAR_INDATALENERR;
    if (const std::uint32_t failed = skf_key_set(session, session.flags)) return failed;
    const MutableBytes out(reinterpret_cast<std::uint8_t*>(pData), ecc_cipher_blob_size(session.key_length));
    if (const std::uint32_t failed = ecc_cipher_from_token(wrapped.view().first(token_length), out)) return failed;
    std::uint32_t handle = 0;
    if (const std::uint32_t added = hand_out(std::move(entry), phSessionKey, handle)) return added;
    call.line("\r\n\t*phSessionKey = %d\r\n\t", static_cast<int>(handle));
    return SAR_OK;
  });
}

ULONG DEVAPI SKF_GenerateAgreementDataWithECC(HCONTAINER hContainer, ULONG ulAlgId,
                                              ECCPUBLICKEYBLOB* pTempECCPubKeyBlob, const BYTE* pbID, ULONG ulIDLen,
                                              HANDLE* phAgreementHandle) {
  const ExportCall call{__func__,
                        "\r\n\thContainer = %d\r\n\tulAlgId = 0x%x\r\n\tpTempECCPubKeyBlob = %p\r\n\tpbID = "
                        "%p\r\n\tulIDLen = %d\r\n\tphAgreementHandle = %p\r\n",
                        shown(hContainer),
                        static_cast<unsigned>(ulAlgId),
                        static_cast<void*>(pTempECCPubKeyBlob),
                        static_cast<const void*>(pbID),
                        static_cast<int>(ulIDLen),
                        static_cast<void*>(phAgreementHandle)};
  if (!pbID || !pTempECCPubKeyBlob || !phAgreementHandle || ulIDLen > kMaxIdLength) {
    return call.error(SAR_INVALIDPARAMERR);
  }
  return on_container(call, hContainer, [&](const Container& container) -> std::uint32_t {
    auto entry = std::make_shared<CryptoObject>(std::in_place_type<Agreement>);
    Agreement& agreement = std::get<Agreement>(entry->object);
    if (const std::uint32_t made =
            skf_agree_new(agreement, static_cast<std::uint32_t>(ulAlgId), kSm2KeyBits, container.device)) {
      return made;
    }
    // The agreement ends in a session key: without a session algorithm the last step makes none.
    if (!agreement.session_key || !session_capable(*agreement.session_key)) return SAR_INVALIDPARAMERR;
    agreement.container = container.container;
    if (const std::uint32_t failed =
            own_z(*container.fun, container.container, container.device, pbID, ulIDLen, agreement.z.data())) {
      return failed;
    }
    // The token makes the temporary pair: its public key, and what the final step needs.
    auto length = static_cast<std::uint32_t>(agreement.key_material.size());
    if (const std::uint32_t failed =
            skf_sm2_agree(agreement, kSponsorFirst, {}, agreement.key_material.data(), &length)) {
      return skf_kvr_to_sar(failed);
    }
    if (length != kKeyMaterial) return SAR_FAIL;
    if (const std::uint32_t failed =
            sm2_public_from_token(Bytes(agreement.key_material).first(kPoint), *pTempECCPubKeyBlob)) {
      return failed;
    }
    std::uint32_t handle = 0;
    return hand_out(std::move(entry), phAgreementHandle, handle);
  });
}

ULONG DEVAPI SKF_GenerateAgreementDataAndKeyWithECC(HCONTAINER hContainer, ULONG ulAlgId,
                                                    const ECCPUBLICKEYBLOB* pSponsorECCPubKeyBlob,
                                                    const ECCPUBLICKEYBLOB* pSponsorTempECCPubKeyBlob,
                                                    ECCPUBLICKEYBLOB* pTempECCPubKeyBlob, const BYTE* pbID,
                                                    ULONG ulIDLen, const BYTE* pbSponsorID, ULONG ulSponsorIDLen,
                                                    HANDLE* phKeyHandle) {
  const ExportCall call{__func__,
                        "\r\n\thContainer = %d\r\n\tulAlgId = 0x%x\r\n\tpSponsorECCPubKeyBlob = "
                        "%p\r\n\tpSponsorTempECCPubKeyBlob = %p\r\n\tpTempECCPubKeyBlob = %p\r\n\tpbID = "
                        "%p\r\n\tulIDLen = %d\r\n\tulSponsorIDLen = %d\r\n\tphKeyHandle = %p\r\n",
                        shown(hContainer),
                        static_cast<unsigned>(ulAlgId),
                        static_cast<const void*>(pSponsorECCPubKeyBlob),
                        static_cast<const void*>(pSponsorTempECCPubKeyBlob),
                        static_cast<void*>(pTempECCPubKeyBlob),
                        static_cast<const void*>(pbID),
                        static_cast<int>(ulIDLen),
                        static_cast<int>(ulSponsorIDLen),
                        static_cast<void*>(phKeyHandle)};
  if (!pbID || !pSponsorECCPubKeyBlob || !pSponsorTempECCPubKeyBlob || !pTempECCPubKeyBlob || !pbSponsorID ||
      !phKeyHandle || ulIDLen > kMaxIdLength || ulSponsorIDLen > kMaxIdLength) {
    return call.error(SAR_INVALIDPARAMERR);
  }
  return on_container(call, hContainer, [&](const Container& container) -> std::uint32_t {
    const auto algorithm = static_cast<std::uint32_t>(ulAlgId);
    auto entry = std::make_shared<CryptoObject>(std::in_place_type<Key>);
    Key& session = std::get<Key>(entry->object);
    if (skf_key_new(session, algorithm, container.device) != SAR_OK || !session_capable(session)) {
      return SAR_INVALIDPARAMERR;
    }
    const KV_FUNCLIST& fun = *container.fun;

    // The sponsor's public key and Z, the own Z, the sponsor's temporary public key.
    std::array<std::uint8_t, kResponderData> data{};
    put_point(*pSponsorECCPubKeyBlob, data.data());
    if (const std::uint32_t failed = z_value(fun, container.device, pbSponsorID, ulSponsorIDLen,
                                             public_record(*pSponsorECCPubKeyBlob), data.data() + kPoint)) {
      return failed;
    }
    if (const std::uint32_t failed =
            own_z(fun, container.container, container.device, pbID, ulIDLen, data.data() + kPoint + kValue)) {
      return failed;
    }
    put_point(*pSponsorTempECCPubKeyBlob, data.data() + 2 * kPoint);

    Agreement agreement;
    if (const std::uint32_t made = skf_agree_new(agreement, algorithm, kSm2KeyBits, container.device)) return made;
    agreement.container = container.container;
    auto length = static_cast<std::uint32_t>(data.size());
    const std::uint32_t agreed =
        skf_sm2_agree(agreement, agreement.session_key->method->family | kResponder, data, data.data(), &length);
    skf_agree_free(agreement);
    if (agreed != 0) return skf_kvr_to_sar(agreed);
    const std::optional<std::uint32_t> handle = agreed_handle(fun, data, length, kResponderAnswer);
    if (!handle) return SAR_FAIL;
    if (const std::uint32_t failed = take_agreed_key(session, *handle)) return failed;
    if (const std::uint32_t failed = sm2_public_from_token(Bytes(data).subspan(kPoint, kPoint), *pTempECCPubKeyBlob)) {
      return failed;
    }
    std::uint32_t number = 0;
    return hand_out(std::move(entry), phKeyHandle, number);
  });
}

ULONG DEVAPI SKF_GenerateKeyWithECC(HANDLE hAgreementHandle, const ECCPUBLICKEYBLOB* pECCPubKeyBlob,
                                    const ECCPUBLICKEYBLOB* pTempECCPubKeyBlob, const BYTE* pbID, ULONG ulIDLen,
                                    HANDLE* phKeyHandle) {
  const ExportCall call{__func__,
                        "\r\n\thContainer = %d\r\n\tpECCPubKeyBlob = %p\r\n\tpTempECCPubKeyBlob = %p\r\n\tpbID = "
                        "%p\r\n\tulIDLen = %d\r\n\tphKeyHandle = %p\r\n",
                        shown(hAgreementHandle),
                        static_cast<const void*>(pECCPubKeyBlob),
                        static_cast<const void*>(pTempECCPubKeyBlob),
                        static_cast<const void*>(pbID),
                        static_cast<int>(ulIDLen),
                        static_cast<void*>(phKeyHandle)};
  if (!pbID || !pECCPubKeyBlob || !pTempECCPubKeyBlob || !phKeyHandle || ulIDLen > kMaxIdLength) {
    return call.error(SAR_INVALIDPARAMERR);
  }
  const FoundCrypto<Agreement> found = skf_find_kind<Agreement>(call, hAgreementHandle);
  if (!found.object) return found.failure;
  Agreement& agreement = *found.object;
  if (!agreement.method || !agreement.session_key || !agreement.session_key->method ||
      agreement.key_material.size() != kKeyMaterial) {
    return call.error(SAR_INVALIDHANDLEERR);
  }
  return call.finish(guarded([&]() -> std::uint32_t {
    // The responder's public key, the own Z, the responder's Z, what the first step kept, the own
    // and the responder's temporary public keys. What the first step kept is the token's secret.
    SecretArray<kSponsorData> data;
    put_point(*pECCPubKeyBlob, data.data());
    const Bytes material(agreement.key_material);
    std::uint32_t length = 0;
    std::uint32_t agreed = 0;
    {
      const DeviceHold hold(agreement.fun, agreement.device);
      if (const std::uint32_t failed = agreement.fun->KV_CTN_Select(agreement.container)) {
        return skf_kvr_to_sar(failed);
      }
      std::ranges::copy(agreement.z.span(), data.span().begin() + kPoint);
      if (const std::uint32_t failed = z_value(*agreement.fun, agreement.device, pbID, ulIDLen,
                                               public_record(*pECCPubKeyBlob), data.data() + kPoint + kValue)) {
        return failed;
      }
      std::ranges::copy(material.subspan(kPoint, kValue), data.span().begin() + 2 * kPoint);
      std::ranges::copy(material.first(kPoint), data.span().begin() + 3 * kPoint);
      put_point(*pTempECCPubKeyBlob, data.data() + 4 * kPoint);
      length = static_cast<std::uint32_t>(data.size());
      agreed = skf_sm2_agree(agreement, agreement.session_key->method->family | kSponsorFinal, Bytes(data.span()),
                             data.data(), &length);
    }
    if (agreed != 0) return skf_kvr_to_sar(agreed);
    const std::optional<std::uint32_t> handle =
        agreed_handle(*agreement.fun, Bytes(data.span()), length, kSponsorAnswer);
    if (!handle) return SAR_FAIL;

    // The agreement's session key lives on behind a handle of its own.
    auto entry = std::make_shared<CryptoObject>(std::in_place_type<Key>);
    Key& session = std::get<Key>(entry->object);
    session = std::move(*agreement.session_key);
    if (const std::uint32_t failed = take_agreed_key(session, *handle)) {
      *agreement.session_key = std::move(session);
      return failed;
    }
    std::uint32_t number = 0;
    if (const std::uint32_t added = skf_register(entry, number)) {
      // The agreement stays as it was; the token's new key goes.
      session.token_key.reset();
      *agreement.session_key = std::move(session);
      return added;
    }
    *phKeyHandle = skf_handle(number);
    // The agreement is used up.
    g_layer.lists->table<CryptoObject>().remove_object(found.holder.get());
    agreement.session_key.reset();
    skf_agree_free(agreement);
    return SAR_OK;
  }));
}

ULONG DEVAPI SKF_ExportPublicKey(HCONTAINER hContainer, BOOL bSignFlag, BYTE* pbBlob, ULONG* pulBlobLen) {
  const ExportCall call{__func__,
                        "\r\n\thContainer = %d\r\n\tbSignFlag = %d\r\n\tpbBlob = %p\r\n\t*pulBlobLen = %d\r\n",
                        shown(hContainer),
                        static_cast<int>(bSignFlag),
                        static_cast<void*>(pbBlob),
                        shown_length(pulBlobLen)};
  if (!pulBlobLen) return call.error(SAR_INVALIDPARAMERR);
  const auto found = g_layer.lists ? g_layer.lists->table<Container>().lookup(handle_number(hContainer)) : nullptr;
  if (!found) return call.error(SAR_INVALIDHANDLEERR);
  const std::uint32_t kind = found->key_kind;
  if ((kind & (key_kind::kRsa | key_kind::kSm2)) == 0) return call.error(SAR_KEYNOTFOUNTERR);
  const bool rsa = (kind & key_kind::kRsa) != 0;
  const std::uint32_t size = rsa ? sizeof(RSAPUBLICKEYBLOB) : sizeof(ECCPUBLICKEYBLOB);
  if (!pbBlob) {
    *pulBlobLen = size;
    return call.returned(SAR_OK);
  }
  if (*pulBlobLen < size) {
    *pulBlobLen = size;
    return call.error(SAR_INDATALENERR);
  }
  const bool signing = bSignFlag != 0;
  return on_container(call, hContainer, [&](const Container& container) -> std::uint32_t {
    const std::uint32_t id = rsa ? (signing ? key_id::kRsaSigning : key_id::kRsaExchange)
                                 : (signing ? key_id::kSm2Signing : key_id::kSm2Exchange);
    Key key;
    if (const std::uint32_t made = skf_key_new(key, id, container.container)) return made;
    key.flags |= key_flag::kContainerKey;
    if (const std::uint32_t failed = skf_key_export_pub(key)) return failed;
    const Bytes exported(key.key.span());
    if (rsa) {
      RSAPUBLICKEYBLOB blob{};
      if (const std::uint32_t failed = rsa_public_from_export(exported.first(2 * std::size_t{key.key_length}), blob)) {
        return failed;
      }
      std::memcpy(pbBlob, &blob, sizeof blob);
    } else {
      ECCPUBLICKEYBLOB blob{};
      sm2_public_from_fields(exported.first(blob::kSm2Field), exported.subspan(blob::kSm2Field, blob::kSm2Field), blob);
      std::memcpy(pbBlob, &blob, sizeof blob);
    }
    *pulBlobLen = size;
    return SAR_OK;
  });
}

ULONG DEVAPI SKF_ImportSessionKey(HCONTAINER hContainer, ULONG ulAlgId, const BYTE* pbWrapedData, ULONG ulWrapedLen,
                                  HANDLE* phKey) {
  const ExportCall call{__func__,
                        "\r\n\thContainer = %d\r\n\tulAlgId = 0x%x\r\n\tpbWrapedData = %p\r\n\tulWrapedLen = "
                        "%d\r\n\tphKey = %p\r\n",
                        shown(hContainer),
                        static_cast<unsigned>(ulAlgId),
                        static_cast<const void*>(pbWrapedData),
                        static_cast<int>(ulWrapedLen),
                        static_cast<void*>(phKey)};
  if (!pbWrapedData || !phKey) return call.error(SAR_INVALIDPARAMERR);
  return on_container(call, hContainer, [&](const Container& container) -> std::uint32_t {
    auto entry = std::make_shared<CryptoObject>(std::in_place_type<Key>);
    Key& session = std::get<Key>(entry->object);
    if (const std::uint32_t made = skf_key_new(session, static_cast<std::uint32_t>(ulAlgId), container.device)) {
      return made;
    }
    const bool rsa = (container.key_kind & key_kind::kRsa) != 0;
    Key exchange;
    if (const std::uint32_t made =
            skf_key_new(exchange, rsa ? key_id::kRsaExchange : key_id::kSm2Exchange, container.container)) {
      return made;
    }
    session.key_length = 256;  // the room of the unwrapped key
    // In an SM2 container the wrapped key is a cipher blob, else a PKCS#1 v1.5 block (RFC 8017).
    const Bytes given(pbWrapedData, ulWrapedLen);
    Bytes wrapped = given;
    TokenCipher cipher;
    if ((container.key_kind & key_kind::kSm2) != 0) {
      if (const std::uint32_t refused = wrapped_by_sm2(given, cipher)) return refused;
      wrapped = cipher.view();
    }
    exchange.flags = (exchange.flags & ~key_flag::kPublicPart) | key_flag::kPrivatePart;
    std::uint32_t length = session.key_length;
    if (const std::uint32_t failed =
            skf_key_pri_decrypt(exchange, key_flag::kContainerKey, wrapped, session.key.data(), &length, true)) {
      return failed;
    }
    session.key_length = length;
    // A key shorter than what its family loads would load bytes that were never unwrapped.
    if (length < skf_session_key_bytes(session)) return SAR_INDATALENERR;
    if (const std::uint32_t failed = skf_load_symm_key(session)) return failed;
    std::uint32_t handle = 0;
    if (const std::uint32_t added = hand_out(std::move(entry), phKey, handle)) return added;
    call.line("\r\n\t*phKey = %d\r\n\t", static_cast<int>(handle));
    return SAR_OK;
  });
}
