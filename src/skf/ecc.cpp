// The SM2 key-pair and signature exports. All SM2 arithmetic runs on the token; the layer only
// converts the blobs and never hashes: what is signed or verified goes to the token as given.
#include <algorithm>
#include <array>
#include <optional>

#include "skf/blob.hpp"
#include "skf/container.hpp"
#include "skf/crypto_object.hpp"

namespace skf::api {

namespace {

// An SM2 container refuses an RSA container's handle.
std::uint32_t sm2_container(const Container& container) {
  return (container.key_kind & key_kind::kRsa) != 0 ? SAR_INVALIDPARAMERR : SAR_OK;
}

// SKF_ECCSignData and SKF_ECCSignDataEx: a signature with one of the container's pairs, `id`
// naming the pair and `extra` the sign flags.
std::uint32_t sign_export(const char* function, HCONTAINER hContainer, const BYTE* pbData, ULONG ulDataLen,
                          ECCSIGNATUREBLOB* pSignature, std::uint32_t id, std::uint32_t extra) {
  const ExportCall call{function,
                        "\r\n\thContainer = %d\r\n\tpbData = %p\r\n\tulDataLen = %d\r\n\tpSignature = %p\r\n",
                        shown(hContainer),
                        static_cast<const void*>(pbData),
                        static_cast<int>(ulDataLen),
                        static_cast<void*>(pSignature)};
  if (!pbData || !pSignature) return call.error(SAR_INVALIDPARAMERR);
  const Bytes data(pbData, ulDataLen);
  return on_container(call, hContainer, [&](const Container& container) -> std::uint32_t {
    Key key;
    if (const std::uint32_t made = skf_key_new(key, id, container.container)) return made;
    std::array<std::uint8_t, 2 * blob::kSm2Field> rs{};
    auto length = static_cast<std::uint32_t>(rs.size());
    if (const std::uint32_t failed = skf_key_sign(key, extra, data, rs.data(), &length)) return failed;
    return sm2_signature_from_token(Bytes(rs).first(length), *pSignature);
  });
}

// SKF_ECCVerify and SKF_ExtECCVerify: a verification with a caller's public key on the token, with
// a key object of `id`.
std::uint32_t verify_export(const char* function, DEVHANDLE hDev, const ECCPUBLICKEYBLOB* pECCPubKeyBlob,
                            const BYTE* pbData, ULONG ulDataLen, const ECCSIGNATUREBLOB* pSignature, std::uint32_t id) {
  const ExportCall call{function,
                        "\r\n\thDev = %d\r\n\tpECCPubKeyBlob = %p\r\n\tpbData = %p\r\n\tulDataLen = %d\r\n\tpSignature "
                        "= %p\r\n",
                        shown(hDev),
                        static_cast<const void*>(pECCPubKeyBlob),
                        static_cast<const void*>(pbData),
                        static_cast<int>(ulDataLen),
                        static_cast<const void*>(pSignature)};
  if (!pbData || !pECCPubKeyBlob || !pSignature) return call.error(SAR_INVALIDPARAMERR);
  if (pECCPubKeyBlob->BitLen != blob::kSm2Bits) return call.error(SAR_NOTSUPPORTYETERR);
  const Bytes data(pbData, ulDataLen);
  return on_device(call, hDev, [&](const Device& device) -> std::uint32_t {
    Key key;
    if (const std::uint32_t made = skf_key_new(key, id, device.device)) return made;
    sm2_public_to_key(*pECCPubKeyBlob, key);
    const auto rs = sm2_signature_to_token(*pSignature);
    return skf_key_verify(key, key_flag::kPublicPart, rs, data);
  });
}

// Makes `key` a temporary exchange key of the device holding the caller's private key D.
std::uint32_t import_private(Key& key, const Device& device, const ECCPRIVATEKEYBLOB& private_key) {
  if (const std::uint32_t made = skf_key_new(key, key_id::kSm2Exchange, device.device)) return made;
  key.flags &= ~key_flag::kContainerKey;
  const Bytes d = sm2_private_source(private_key);
  std::ranges::copy(d, key.key.span().begin());
  SecretArray<blob::kCipherWork> source;
  std::ranges::copy(d, source.span().begin());
  return skf_key_import(key, family::kSm2 | key_flag::kPrivatePart, source.span());
}

// Unwraps an envelope's private key D into `d` with the container's signing pair: it decrypts the
// session key, which is then loaded on the token and deciphers the encrypted D. The session key is
// deleted on the token when `session` goes.
std::uint32_t unwrap_private(const Container& container, Key& session, const Envelope& envelope, MutableBytes d) {
  {
    Key signing;
    if (const std::uint32_t made = skf_key_new(signing, key_id::kSm2Signing, container.container)) return made;
    session.key_length = static_cast<std::uint32_t>(blob::kSm2Bits);  // the room of the key buffer it gets
    if (const std::uint32_t failed =
            skf_key_pri_decrypt(signing, key_flag::kSigningPair | key_flag::kContainerKey, envelope.session_key.view(),
                                session.key.data(), &session.key_length, false)) {
      return failed;
    }
  }
  if (session.key_length < skf_session_key_bytes(session)) return SAR_INDATALENERR;
  if (const std::uint32_t failed = skf_key_set(session, key_flag::kContainerKey)) return failed;
  if (const std::uint32_t failed = skf_key_init(session, 0)) return failed;
  // Room for the whole input and a block more.
  SecretArray<blob::kCipherWork> work;
  std::uint32_t length = 0;
  if (const std::uint32_t failed = skf_key_crypt(session, envelope.encrypted_private, work.data(), length)) {
    return failed;
  }
  if (length != d.size()) return SAR_INDATALENERR;
  std::ranges::copy(Bytes(work.span()).first(length), d.begin());
  return SAR_OK;
}

}  // namespace

}  // namespace skf::api

using namespace skf;
using namespace skf::api;

ULONG DEVAPI SKF_GenECCKeyPair(HCONTAINER hContainer, ULONG ulAlgId, ECCPUBLICKEYBLOB* pBlob) {
  const ExportCall call{__func__, "\r\n\thContainer = %d\r\n\tulAlgId = 0x%x\r\n\tpBlob = %p\r\n", shown(hContainer),
                        static_cast<unsigned>(ulAlgId), static_cast<void*>(pBlob)};
  if (ulAlgId != SGD_SM2_1 || !pBlob) return call.error(SAR_INVALIDPARAMERR);
  return on_container(call, hContainer, sm2_container, [&](Container& container) -> std::uint32_t {
    Key key;
    if (const std::uint32_t made = skf_key_new(key, key_id::kSm2Signing, container.container)) return made;
    key.flags |= key_flag::kContainerKey;
    key.key_length = blob::kSm2Bits;
    std::array<std::uint8_t, 2 * blob::kSm2Field> public_fields{};
    if (const std::uint32_t failed = skf_key_generate(key, public_fields)) return failed;
    const Bytes fields(public_fields);
    sm2_public_from_fields(fields.first(blob::kSm2Field), fields.last(blob::kSm2Field), *pBlob);
    container.key_kind |= key_kind::kSm2;
    return SAR_OK;
  });
}

ULONG DEVAPI SKF_ECCSignData(HCONTAINER hContainer, const BYTE* pbData, ULONG ulDataLen, ECCSIGNATUREBLOB* pSignature) {
  return sign_export(__func__, hContainer, pbData, ulDataLen, pSignature, key_id::kSm2Signing,
                     key_flag::kSigningPair | key_flag::kContainerKey);
}

ULONG DEVAPI SKF_ECCVerify(DEVHANDLE hDev, const ECCPUBLICKEYBLOB* pECCPubKeyBlob, const BYTE* pbData, ULONG ulDataLen,
                           const ECCSIGNATUREBLOB* pSignature) {
  return verify_export(__func__, hDev, pECCPubKeyBlob, pbData, ulDataLen, pSignature, key_id::kSm2Signing);
}

ULONG DEVAPI SKF_ImportECCKeyPair(HCONTAINER hContainer, const ENVELOPEDKEYBLOB* pEnvelopedKeyBlob) {
  const ExportCall call{__func__, "\r\n\thContainer = %d\r\n\tblob = %p\r\n", shown(hContainer),
                        static_cast<const void*>(pEnvelopedKeyBlob)};
  if (!pEnvelopedKeyBlob) return call.error(SAR_INVALIDPARAMERR);
  return on_container(call, hContainer, sm2_container, [&](Container& container) -> std::uint32_t {
    // The import source: the X and Y fields, then the D field (D right-aligned in it).
    SecretArray<3 * blob::kSm2Field> source;
    const MutableBytes fields = source.span();
    {
      Key session;
      if (const std::uint32_t made = skf_key_new(session, pEnvelopedKeyBlob->ulSymmAlgID, container.device)) {
        return made;
      }
      Envelope envelope;
      if (const std::uint32_t refused = read_envelope(*pEnvelopedKeyBlob, std::nullopt, envelope)) return refused;
      std::ranges::copy(envelope.public_key->XCoordinate, fields.begin());
      std::ranges::copy(envelope.public_key->YCoordinate, fields.begin() + blob::kSm2Field);
      if (const std::uint32_t failed = unwrap_private(container, session, envelope, fields.last(blob::kSm2Value))) {
        return failed;
      }
    }
    Key exchange;
    if (const std::uint32_t made = skf_key_new(exchange, key_id::kSm2Exchange, container.container)) return made;
    exchange.flags |= key_size::kSm2;
    if (const std::uint32_t failed = skf_key_import(exchange, key_flag::kBothParts | key_flag::kContainerKey, fields)) {
      return failed;
    }
    container.key_kind |= key_kind::kSm2;
    return SAR_OK;
  });
}

ULONG DEVAPI SKF_ECCSignDataEx(HCONTAINER hContainer, const BYTE* pbData, ULONG ulDataLen,
                               ECCSIGNATUREBLOB* pSignature) {
  return sign_export(__func__, hContainer, pbData, ulDataLen, pSignature, key_id::kSm2Exchange,
                     key_flag::kContainerKey);
}

ULONG DEVAPI SKF_ExtECCVerify(DEVHANDLE hDev, const ECCPUBLICKEYBLOB* pECCPubKeyBlob, const BYTE* pbData,
                              ULONG ulDataLen, const ECCSIGNATUREBLOB* pSignature) {
  return verify_export(__func__, hDev, pECCPubKeyBlob, pbData, ulDataLen, pSignature, key_id::kSm2Exchange);
}

ULONG DEVAPI SKF_ExtECCEncrypt(DEVHANDLE hDev, const ECCPUBLICKEYBLOB* pECCPubKeyBlob, const BYTE* pbPlainText,
                               ULONG ulPlainTextLen, ECCCIPHERBLOB* pCipherText) {
  const ExportCall call{__func__,
                        "\r\n\thDev = %d\r\n\tpECCPubKeyBlob = %p\r\n\tpbPlainText = %p\r\n\tulPlainTextLen = "
                        "%d\r\n\tpCipherText = %p\r\n",
                        shown(hDev),
                        static_cast<const void*>(pECCPubKeyBlob),
                        static_cast<const void*>(pbPlainText),
                        static_cast<int>(ulPlainTextLen),
                        static_cast<void*>(pCipherText)};
  if (!pbPlainText || !pECCPubKeyBlob || !pCipherText) return call.error(SAR_INVALIDPARAMERR);
  if (pECCPubKeyBlob->BitLen != blob::kSm2Bits) return call.error(SAR_NOTSUPPORTYETERR);
  if (ulPlainTextLen > blob::kMaxCipherLen) return call.error(SAR_MEMORYERR);
  return on_device(call, hDev, [&](const Device& device) -> std::uint32_t {
    Key key;
    if (const std::uint32_t made = skf_key_new(key, key_id::kSm2Exchange, device.device)) return made;
    sm2_public_to_key(*pECCPubKeyBlob, key);
    TokenCipher cipher;
    cipher.length = static_cast<std::uint32_t>(cipher.bytes.size());
    if (const std::uint32_t failed = skf_key_pub_encrypt(key, key_flag::kPublicPart, Bytes(pbPlainText, ulPlainTextLen),
                                                         cipher.bytes.data(), &cipher.length)) {
      return failed;
    }
    if (cipher.length > cipher.bytes.size()) return SAR_INDATALENERR;
    // The caller's blob holds a C2 as long as the plaintext.
    const MutableBytes out(reinterpret_cast<std::uint8_t*>(pCipherText), ecc_cipher_blob_size(ulPlainTextLen));
    return ecc_cipher_from_token(cipher.view(), out);
  });
}

ULONG DEVAPI SKF_ExtECCDecrypt(DEVHANDLE hDev, const ECCPRIVATEKEYBLOB* pECCPriKeyBlob,
                               const ECCCIPHERBLOB* pCipherText, BYTE* pbPlainText, ULONG* pulPlainTextLen) {
  const ExportCall call{__func__,
                        "\r\n\thDev = %d\r\n\tpECCPriKeyBlob = %p\r\n\tpCipherText = %p\r\n\tpbPlainText = "
                        "%p\r\n\t*pulPlainTextLen = %d\r\n",
                        shown(hDev),
                        static_cast<const void*>(pECCPriKeyBlob),
                        static_cast<const void*>(pCipherText),
                        static_cast<void*>(pbPlainText),
                        shown_length(pulPlainTextLen)};
  if (!pECCPriKeyBlob || !pCipherText || !pulPlainTextLen) return call.error(SAR_INVALIDPARAMERR);
  if (pECCPriKeyBlob->BitLen != blob::kSm2Bits) return call.error(SAR_NOTSUPPORTYETERR);
  const std::uint32_t needed = pCipherText->CipherLen;
  if (needed > blob::kMaxCipherLen) return call.error(SAR_MEMORYERR);
  // A null buffer asks for the size, and a short one gets it too, before the device is touched.
  if (!pbPlainText) {
    *pulPlainTextLen = needed;
    return call.returned(SAR_OK);
  }
  if (*pulPlainTextLen < needed) {
    *pulPlainTextLen = needed;
    return call.error(SAR_BUFFER_TOO_SMALL);
  }
  return on_device_outcome(call, hDev, [&](const Device& device) -> Outcome {
    Key key;
    if (const std::uint32_t failed = import_private(key, device, *pECCPriKeyBlob)) return failed;
    TokenCipher cipher;
    if (const std::uint32_t refused = ecc_cipher_to_token(*pCipherText, std::nullopt, cipher)) return refused;
    auto length = static_cast<std::uint32_t>(*pulPlainTextLen);
    const std::uint32_t decrypted =
        skf_key_pri_decrypt(key, key_flag::kPrivateDecrypt, cipher.view(), pbPlainText, &length, false);
    if (decrypted == SAR_OK) *pulPlainTextLen = length;
    return Outcome::refused(decrypted);
  });
}

ULONG DEVAPI SKF_ExtECCSign(DEVHANDLE hDev, const ECCPRIVATEKEYBLOB* pECCPriKeyBlob, const BYTE* pbData,
                            ULONG ulDataLen, ECCSIGNATUREBLOB* pSignature) {
  const ExportCall call{__func__,
                        "\r\n\thDev = %d\r\n\tpECCPriKeyBlob = %p\r\n\tpbData = %p\r\n\tulDataLen = %d\r\n\tpSignature "
                        "= %p\r\n",
                        shown(hDev),
                        static_cast<const void*>(pECCPriKeyBlob),
                        static_cast<const void*>(pbData),
                        static_cast<int>(ulDataLen),
                        static_cast<void*>(pSignature)};
  if (!pECCPriKeyBlob || !pSignature || !pbData) return call.error(SAR_INVALIDPARAMERR);
  if (pECCPriKeyBlob->BitLen != blob::kSm2Bits || ulDataLen != blob::kSm2Value) {
    return call.error(SAR_NOTSUPPORTYETERR);
  }
  return on_device_outcome(call, hDev, [&](const Device& device) -> Outcome {
    Key key;
    if (const std::uint32_t failed = import_private(key, device, *pECCPriKeyBlob)) return failed;
    std::array<std::uint8_t, 2 * blob::kSm2Value> rs{};
    auto length = static_cast<std::uint32_t>(rs.size());
    std::uint32_t signed_result =
        skf_key_sign(key, key_flag::kPrivatePart, Bytes(pbData, ulDataLen), rs.data(), &length);
    if (signed_result == SAR_OK) signed_result = sm2_signature_from_token(Bytes(rs).first(length), *pSignature);
    return Outcome::refused(signed_result);
  });
}

ULONG DEVAPI SKFE_GenExtECCKey(DEVHANDLE hDev, ECCPRIVATEKEYBLOB* pPriBlob, ECCPUBLICKEYBLOB* pPubKey) {
  const ExportCall call{__func__, "\r\n\thDev = %d\r\n\tpPriBlob = %p\r\n\tpPubKey = %p\r\n", shown(hDev),
                        static_cast<void*>(pPriBlob), static_cast<void*>(pPubKey)};
  if (!pPriBlob || !pPubKey) return call.error(SAR_INVALIDPARAMERR);
  return on_device_outcome(call, hDev, [&](const Device& device) -> Outcome {
    // A temporary pair of the device, both parts handed out.
    KeyRecord work;
    KV_ASYMKEY& record = work.record;
    record.attributes = family::kSm2 | key_flag::kBothParts | key_size::kSm2;
    const std::uint32_t made = skf_kvr_to_sar(device.fun->KV_KEY_GenKeyPair(device.device, &record));
    if (made == SAR_OK) {
      sm2_public_from_fields(Bytes(record.sm2.x), Bytes(record.sm2.y), *pPubKey);
      pPriBlob->BitLen = blob::kSm2Bits;
      std::ranges::copy(record.sm2.d, std::begin(pPriBlob->PrivateKey));
    }
    return Outcome::refused(made);
  });
}
