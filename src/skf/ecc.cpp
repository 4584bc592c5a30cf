// The SM2 key-pair and signature exports. All SM2 arithmetic runs on the token; the layer only
// converts the blobs and never hashes: what is signed or verified goes to the token as given.
#include <array>

#include "skf/blob.hpp"
#include "skf/container.hpp"
#include "skf/crypto_object.hpp"

namespace skf::api {

namespace {

constexpr std::uint32_t kSm2Signing = 0x20100;  // the key-object id of the signing pair

// An SM2 container refuses an RSA container's handle.
std::uint32_t sm2_container(const Container& container) {
  return (container.key_kind & key_kind::kRsa) != 0 ? SAR_INVALIDPARAMERR : SAR_OK;
}

// Signs with one of the container's pairs: `id` names the pair, `extra` the sign flags.
std::uint32_t sign_in_container(const ExportCall& call, HCONTAINER hContainer, std::uint32_t id, std::uint32_t extra,
                                Bytes data, ECCSIGNATUREBLOB& signature) {
  return on_container(call, hContainer, [&](const Container& container) -> std::uint32_t {
    Key key;
    if (const std::uint32_t made = skf_key_new(key, id, container.container)) return made;
    std::array<std::uint8_t, 2 * blob::kSm2Field> rs{};
    auto length = static_cast<std::uint32_t>(rs.size());
    if (const std::uint32_t failed = skf_key_sign(key, extra, data, rs.data(), &length)) return failed;
    return sm2_signature_from_token(Bytes(rs).first(length), signature);
  });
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
    if (const std::uint32_t made = skf_key_new(key, kSm2Signing, container.container)) return made;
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
  const ExportCall call{__func__,
                        "\r\n\thContainer = %d\r\n\tpbData = %p\r\n\tulDataLen = %d\r\n\tpSignature = %p\r\n",
                        shown(hContainer),
                        static_cast<const void*>(pbData),
                        static_cast<int>(ulDataLen),
                        static_cast<void*>(pSignature)};
  if (!pbData || !pSignature) return call.error(SAR_INVALIDPARAMERR);
  return sign_in_container(call, hContainer, kSm2Signing, key_flag::kSigningPair | key_flag::kContainerKey,
                           Bytes(pbData, ulDataLen), *pSignature);
}

ULONG DEVAPI SKF_ECCVerify(DEVHANDLE hDev, const ECCPUBLICKEYBLOB* pECCPubKeyBlob, const BYTE* pbData, ULONG ulDataLen,
                           const ECCSIGNATUREBLOB* pSignature) {
  const ExportCall call{__func__,
                        "\r\n\thDev = %d\r\n\tpECCPubKeyBlob = %p\r\n\tpbData = %p\r\n\tulDataLen = %d\r\n\tpSignature "
                        "= %p\r\n",
                        shown(hDev),
                        static_cast<const void*>(pECCPubKeyBlob),
                        static_cast<const void*>(pbData),
                        static_cast<int>(ulDataLen),
                        static_cast<const void*>(pSignature)};
  if (!pbData || !pECCPubKeyBlob || !pSignature) return call.error(SAR_INVALIDPARAMERR);
  if (pECCPubKeyBlob->BitLen != blob::kSm2Bits) return call.error(SAR_NOTSUPPORTYETERR);
  return on_device(call, hDev, [&](const Device& device) -> std::uint32_t {
    Key key;
    if (const std::uint32_t made = skf_key_new(key, kSm2Signing, device.device)) return made;
    sm2_public_to_key(*pECCPubKeyBlob, key);
    const auto rs = sm2_signature_to_token(*pSignature);
    return skf_key_verify(key, key_flag::kPublicPart, rs, Bytes(pbData, ulDataLen));
  });
}
