// The random-number export and the RSA exports. The token holds the container keys and runs every
// RSA primitive; the layer formats the PKCS#1 v1.5 blocks (RFC 8017) through the key objects and
// converts the GM/T 0016 blobs. Nothing is hashed here: what is signed goes to the token as given.
#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <optional>
#include <utility>

#include "skf/blob.hpp"
#include "skf/container.hpp"
#include "skf/crypto_object.hpp"
#include "skf/der.hpp"
#include "skf/device.hpp"

namespace skf::api {

namespace {

// Modulus bytes of a 2048-bit key, 2048 / 8. unwrap_session_key offers this much room for the
// recovered key, which cannot be longer than one modulus block.
constexpr std::uint32_t kMaxModulus = 256;
constexpr std::uint32_t kWorkMargin = 256;  // the room a decryption's buffers get over their input

// The attribute word of a caller's exchange pair imported into a container: RSA, both parts,
// container key; the size bits follow.
constexpr std::uint32_t kImportedPair = family::kRsa | key_flag::kBothParts | key_flag::kContainerKey;

// A key blob or record on the stack, wiped when it goes.
template <typename T>
struct Wiped {
  Wiped() = default;
  // Copying is deleted because a copy would be one more place holding the private numbers; users
  // work on `value` in place or through bytes().
  Wiped(const Wiped&) = delete;
  Wiped& operator=(const Wiped&) = delete;
  // The body runs before `value` is destroyed, so the storage is still there to overwrite, and it
  // runs on every return path, including those after a failed token call. T has to be a flat
  // record: the wipe covers its own bytes and follows no pointer.
  ~Wiped() { secure_wipe(bytes()); }

  // Starts zeroed, which the right-aligned fields rely on: a 1024-bit modulus fills the last 128
  // bytes of its 256-byte field, and the first 128 must read as zero.
  T value{};

  [[nodiscard]] MutableBytes bytes() { return {reinterpret_cast<std::uint8_t*>(&value), sizeof value}; }
};

// The modulus length of a caller's blob: 128 or 256 bytes, else none.
template <typename Blob>
std::optional<std::uint32_t> modulus_length(const Blob& blob) {
  // rsa_size_bits decides which lengths exist, so the division below is exact: BitLen 1024 gives
  // 128, 2048 gives 256, and 0 gives none. Public and private blobs both fit, as nothing but
  // BitLen is read.
  if (!rsa_size_bits(blob.BitLen)) return std::nullopt;
  return static_cast<std::uint32_t>(blob.BitLen / 8);
}

// `value` right-aligned at the end of `field`.
void put_right(Bytes value, MutableBytes field) { std::ranges::copy(value, field.last(value.size()).begin()); }

// An SM2 container refuses RSA key pairs.
std::uint32_t rsa_container(const Container& container) {
  return (container.key_kind & key_kind::kSm2) != 0 ? SAR_INVALIDPARAMERR : SAR_OK;
}

// A key object of `id` on the device holding a caller's public key, ready for a public operation.
std::uint32_t caller_public_key(Key& key, std::uint32_t id, std::uint32_t device, const RSAPUBLICKEYBLOB& blob) {
  if (const std::uint32_t made = skf_key_new(key, id, device)) return made;
  if (const std::uint32_t refused = rsa_public_to_key(blob, key)) return refused;
  // The blob supplies a modulus and an exponent and nothing private, so the part bits are set to
  // say exactly that, whatever skf_key_new chose for the id.
  key.flags = (key.flags & ~key_flag::kPrivatePart) | key_flag::kPublicPart;
  return SAR_OK;
}

// The session key of an envelope: unwrapped with the container's signing key (PKCS#1 type 2) and
// loaded on the token with the algorithm's word, from the algorithm table.
std::uint32_t unwrap_session_key(const Container& container, Key& session, std::uint32_t word, Bytes wrapped) {
  Key signing;
  if (const std::uint32_t made = skf_key_new(signing, key_id::kRsaSigning, container.container)) return made;
  // An assignment, not an OR: the algorithm's word replaces whatever flags skf_key_new set. It
  // comes before the length test below, which asks skf_session_key_bytes about this session.
  session.flags = word;
  // In and out: the room at session.key going in, the length of the recovered key coming out. The
  // final `true` asks for the padding to be removed, so a 16-byte key in a 128-byte block comes
  // back with length 16.
  std::uint32_t length = kMaxModulus;
  if (const std::uint32_t failed =
          skf_key_pri_decrypt(signing, key_flag::kSigningPair | family::kRsa | key_flag::kContainerKey, wrapped,
                              session.key.data(), &length, true)) {
    return failed;
  }
  if (length < skf_session_key_bytes(session)) return SAR_INDATALENERR;
  session.key_length = length;
  return skf_key_set(session, 0);
}

// The exchange pair of a PKCS#1 RSAPrivateKey: n, e, d (k bytes each), p, q, dp, dq, qinv (k/2
// each) as the DER reader gives them, into a record for slot 56.
std::uint32_t import_der_pair(const Container& container, Bytes numbers) {
  // The eight numbers take 3k + 5k/2 = 11k/2 bytes, so k is twice an eleventh of the total: 704
  // bytes give 2 * 64 = 128, and 1408 give 256.
  const auto k = static_cast<std::uint32_t>(2 * (numbers.size() / 11));
  const std::uint32_t half = k / 2;
  const std::optional<std::uint32_t> size = rsa_size_bits(8 * k);
  // The division rounds down, so the exact total is checked again: 705 bytes also give k = 128,
  // but 3 * 128 + 5 * 64 is 704 and the pair is refused. Past this line the subspans below stay
  // inside `numbers`.
  if (!size || numbers.size() != 3 * k + 5 * half) return SAR_INVALIDPARAMERR;
  KeyRecord work;
  KV_RSAKEY& rsa = work.record.rsa;
  work.record.attributes = kImportedPair | *size;
  std::size_t at = 0;
  // Takes the next `width` bytes of the input and moves on, so the calls below must keep the order
  // in which the DER reader writes. The position is shared: leaving out one call shifts the
  // numbers after it.
  const auto next = [&](MutableBytes field, std::uint32_t width) {
    put_right(numbers.subspan(at, width), field);
    at += width;
  };
  next(rsa.n, k);
  next(rsa.e, k);
  next(rsa.d, k);
  next(rsa.p, half);
  next(rsa.q, half);
  next(rsa.dp, half);
  next(rsa.dq, half);
  next(rsa.qinv, half);
  // Goes straight to the device library with the container's handle instead of through a key
  // object, so its KVR_* result is mapped here, once, to an export code.
  return skf_kvr_to_sar(container.fun->KV_KEY_ImportKeyPair(container.container, &work.record));
}

// The exchange pair in the raw layout: n (k bytes), p, q, dp, dq, qinv (k/2 each), d (k bytes).
std::uint32_t import_raw_pair(Key& exchange, Bytes plain) {
  // The numbers take 9k/2 bytes, so k is twice a ninth of the length, rounded down to a multiple
  // of 128. The rounding tolerates trailing bytes: 576 bytes give exactly 128, and 592 give 2 * 65
  // = 130, which becomes 128. Fewer than 576 give 0, which the size test refuses.
  const auto k = static_cast<std::uint32_t>(2 * (plain.size() / 9) / 128 * 128);
  const std::optional<std::uint32_t> size = rsa_size_bits(8 * k);
  if (!size) return SAR_INVALIDPARAMERR;
  exchange.key_length = k;
  exchange.flags |= family::kRsa | key_flag::kBothParts | *size;
  Wiped<RSAPRIVATEKEYBLOB> pair;
  RSAPRIVATEKEYBLOB& blob = pair.value;
  blob.AlgID = blob::kRsaAlgId;
  blob.BitLen = 8 * k;
  const std::uint32_t half = k / 2;
  std::size_t at = 0;
  const auto next = [&](MutableBytes field, std::uint32_t width) {
    // Cannot run past the input: k was rounded down, so 9k/2 is at most plain.size(), and bytes
    // after that are ignored. As in the DER import, the order of the calls is the layout; here d
    // comes last.
    put_right(plain.subspan(at, width), field);
    at += width;
  };
  next(blob.Modulus, k);
  next(blob.Prime1, half);
  next(blob.Prime2, half);
  next(blob.Prime1Exponent, half);
  next(blob.Prime2Exponent, half);
  next(blob.Coefficient, half);
  next(blob.PrivateExponent, k);
  return skf_key_import(exchange, key_flag::kContainerKey, pair.bytes());
}

// What SKF_ImportRSAKeyPair does under the lock, once the container is selected.
std::uint32_t import_pair(Container& container, std::uint32_t algorithm, Bytes wrapped, Bytes encrypted) {
  Key session;
  if (const std::uint32_t made = skf_key_new(session, algorithm, container.device)) return made;
  const std::optional<SessionAlgorithm> table = skf_session_algorithm(algorithm);
  if (!table) return SAR_NOTSUPPORTYETERR;
  // The order is fixed: the session key has to be unwrapped and loaded on the token before
  // skf_key_init can start a cipher run with it.
  if (const std::uint32_t failed = unwrap_session_key(container, session, table->word, wrapped)) return failed;

  SecretBytes plain(encrypted.size() + kWorkMargin);
  auto plain_length = static_cast<std::uint32_t>(plain.size());
  if (const std::uint32_t failed = skf_key_init(session, 0)) return failed;
  if (const std::uint32_t failed = skf_key_crypt(session, encrypted, plain.data(), plain_length)) return failed;
  skf_key_free(session);  // the session key leaves the token
  const Bytes pair = Bytes(plain).first(plain_length);

  SecretBytes numbers(pair.size() + kWorkMargin);
  auto numbers_length = static_cast<std::uint32_t>(numbers.size());
  Key exchange;
  if (const std::uint32_t made = skf_key_new(exchange, key_id::kRsaExchange, container.container)) return made;
  // The layout is found by trying: a result of 1 means the plaintext parsed as a DER private key
  // and `numbers` holds its numbers; with another result the same plaintext goes to the raw
  // import. `numbers_length` is the room going in and the used length coming out.
  const bool der = der_rsa_prikey_to_blob(pair.data(), static_cast<std::uint32_t>(pair.size()), numbers.data(),
                                          &numbers_length) == 1;
  const std::uint32_t imported =
      der ? import_der_pair(container, Bytes(numbers).first(numbers_length)) : import_raw_pair(exchange, pair);
  // Recorded after the token has accepted the pair, because other exports read key_kind to refuse
  // the other family; a failed import must not change the container's kind.
  if (imported == SAR_OK) container.key_kind |= key_kind::kRsa;
  return imported;
}

}  // namespace

}  // namespace skf::api

using namespace skf;
using namespace skf::api;

ULONG DEVAPI SKF_GenRandom(DEVHANDLE hDev, BYTE* pbRandom, ULONG ulRandom) {
  const ExportCall call{__func__, "\r\n\thDev = %d\r\n\tpbRandom = %p\r\n\tulRandom = %d\r\n", shown(hDev),
                        static_cast<void*>(pbRandom), static_cast<int>(ulRandom)};
  if (!pbRandom) return call.error(SAR_INVALIDPARAMERR);
  if (ulRandom == 0) return call.error(SAR_INDATALENERR);
  return on_device(call, hDev, [&](Device& device) {
    return skf_dev_gen_random(device, pbRandom, static_cast<std::uint32_t>(ulRandom));
  });
}

ULONG DEVAPI SKF_GenExtRSAKey(DEVHANDLE hDev, ULONG ulBitLen, RSAPRIVATEKEYBLOB* pBlob) {
  const ExportCall call{__func__, "\r\n\thDev = %d\r\n\tulBitLen = %d\r\n\tpBlob = %p\r\n", shown(hDev),
                        static_cast<int>(ulBitLen), static_cast<void*>(pBlob)};
  // Looked up ahead of the other arguments, so that a bad handle wins over a bad blob or size.
  // Without the lists there is nothing to look in, and the handle counts as invalid.
  const auto device = g_layer.lists ? g_layer.lists->table<Device>().lookup(handle_number(hDev)) : nullptr;
  if (!device) return call.error(SAR_INVALIDHANDLEERR);
  if (!pBlob || !rsa_size_bits(static_cast<std::uint32_t>(ulBitLen))) return call.error(SAR_INVALIDPARAMERR);
  return on_device(call, hDev, [&](const Device& owner) -> std::uint32_t {
    Key key;
    if (const std::uint32_t made = skf_key_new(key, key_id::kRsaSigning, owner.device)) return made;
    key.flags &= ~key_flag::kContainerKey;  // a temporary pair of the device
    key.key_length = static_cast<std::uint32_t>(ulBitLen / 8);
    Wiped<RSAPRIVATEKEYBLOB> pair;
    RSAPRIVATEKEYBLOB& blob = pair.value;
    if (const std::uint32_t failed = skf_key_generate(key, blob.Modulus)) return failed;
    // The key buffer holds the record's numbers, each right-aligned in its field.
    KV_RSAKEY numbers;
    // Copied, not cast: the key buffer is plain bytes with no promise of alignment for KV_RSAKEY.
    // The copy holds private numbers, hence the wipe guard right after it.
    std::memcpy(&numbers, key.key.data(), sizeof numbers);
    const WipeOnExit<KV_RSAKEY> wipe(numbers);
    blob.AlgID = blob::kRsaAlgId;
    blob.BitLen = ulBitLen;
    // The record's exponent field is wider than the blob's, so its tail is taken: 65537 ends in 00
    // 01 00 01, and these four bytes fill the blob's field.
    std::ranges::copy(Bytes(numbers.e).last(sizeof blob.PublicExponent), std::begin(blob.PublicExponent));
    std::ranges::copy(numbers.d, std::begin(blob.PrivateExponent));
    std::ranges::copy(numbers.p, std::begin(blob.Prime1));
    std::ranges::copy(numbers.q, std::begin(blob.Prime2));
    std::ranges::copy(numbers.dp, std::begin(blob.Prime1Exponent));
    std::ranges::copy(numbers.dq, std::begin(blob.Prime2Exponent));
    std::ranges::copy(numbers.qinv, std::begin(blob.Coefficient));
    *pBlob = blob;
    // pBlob is written as the last step, so a failed call leaves the caller's blob untouched.
    return SAR_OK;
  });
}

ULONG DEVAPI SKF_GenRSAKeyPair(HCONTAINER hContainer, ULONG ulBitLen, RSAPUBLICKEYBLOB* pBlob) {
  const ExportCall call{__func__, "\r\n\thContainer = %d\r\n\tulBitLen = %d\r\n\tpBlob = %p\r\n", shown(hContainer),
                        static_cast<int>(ulBitLen), static_cast<void*>(pBlob)};
  const auto check = [&](const Container& container) -> std::uint32_t {
    // The argument tests sit in the container check and need a container to run on, so a bad
    // handle is answered before a null blob or a bad size. An SM2 container gives the same code as
    // a bad argument.
    if (rsa_container(container) != SAR_OK || !pBlob || !rsa_size_bits(static_cast<std::uint32_t>(ulBitLen))) {
      return SAR_INVALIDPARAMERR;
    }
    return SAR_OK;
  };
  return on_container(call, hContainer, check, [&](Container& container) -> std::uint32_t {
    Key key;
    if (const std::uint32_t made = skf_key_new(key, key_id::kRsaSigning, container.container)) return made;
    key.flags |= key_flag::kContainerKey;
    key.key_length = static_cast<std::uint32_t>(ulBitLen / 8);
    RSAPUBLICKEYBLOB blob{};
    if (const std::uint32_t failed = skf_key_generate(key, blob.Modulus)) return failed;
    blob.AlgID = blob::kRsaAlgId;
    blob.BitLen = ulBitLen;
    constexpr std::array<std::uint8_t, 4> kExponent{0x00, 0x01, 0x00, 0x01};  // 65537, big-endian
    std::ranges::copy(kExponent, std::begin(blob.PublicExponent));
    *pBlob = blob;
    container.key_kind |= key_kind::kRsa;
    return SAR_OK;
  });
}

ULONG DEVAPI SKF_ImportRSAKeyPair(HCONTAINER hContainer, ULONG ulSymAlgId, const BYTE* pbWrappedKey,
                                  ULONG ulWrappedKeyLen, const BYTE* pbEncryptedData, ULONG ulEncryptedDataLen) {
  const ExportCall call{__func__,
                        "\r\n\thContainer = %d\r\n\tulSymAlgId = 0x%x\r\n\tpbWrappedKey = %p\r\n\tulWrappedKeyLen = "
                        "%d\r\n\tpbEncryptedData = %p\r\n\tulEncryptedDataLen = %d\r\n",
                        shown(hContainer),
                        static_cast<unsigned>(ulSymAlgId),
                        static_cast<const void*>(pbWrappedKey),
                        static_cast<int>(ulWrappedKeyLen),
                        static_cast<const void*>(pbEncryptedData),
                        static_cast<int>(ulEncryptedDataLen)};
  if (!pbWrappedKey || !pbEncryptedData) return call.error(SAR_INVALIDPARAMERR);
  return on_container(call, hContainer, rsa_container, [&](Container& container) {
    return import_pair(container, static_cast<std::uint32_t>(ulSymAlgId), Bytes(pbWrappedKey, ulWrappedKeyLen),
                       Bytes(pbEncryptedData, ulEncryptedDataLen));
  });
}

ULONG DEVAPI SKF_RSASignData(HCONTAINER hContainer, const BYTE* pbData, ULONG ulDataLen, BYTE* pbSignature,
                             ULONG* pulSignLen) {
  const ExportCall call{__func__,
                        "\r\n\thContainer = %d\r\n\tpbData = %p\r\n\tulDataLen = %d\r\n\tpbSignature = "
                        "%p\r\n\t*pulSignLen = %d\r\n",
                        shown(hContainer),
                        static_cast<const void*>(pbData),
                        static_cast<int>(ulDataLen),
                        static_cast<void*>(pbSignature),
                        shown_length(pulSignLen)};
  if (!pulSignLen) return call.error(SAR_INVALIDPARAMERR);
  return on_container(call, hContainer, [&](const Container& container) -> Outcome {
    Key key;
    if (const std::uint32_t made = skf_key_new(key, key_id::kRsaSigning, container.container)) return made;
    // First pass, with the public half: exporting it is how the modulus length of the container's
    // pair gets into key.key_length, which the arguments do not tell.
    key.flags = (key.flags & ~key_flag::kPrivatePart) | key_flag::kContainerKey | key_flag::kPublicPart;
    if (const std::uint32_t failed = skf_key_export_pub(key)) return failed;
    const std::uint32_t k = key.key_length;
    // A size query is answered before pbData is looked at, so a host may ask for the length with
    // no data in hand: a 2048-bit pair reports 256.
    if (!pbSignature) {
      *pulSignLen = k;
      return SAR_OK;
    }
    if (!pbData) return SAR_INVALIDPARAMERR;
    if (*pulSignLen < k) return SAR_BUFFER_TOO_SMALL;
    // Second pass, with the private half. The two part bits are swapped on the same object, so
    // key_length from the export stays valid for the signature.
    key.flags = (key.flags & ~key_flag::kPublicPart) | key_flag::kPrivatePart;
    auto length = static_cast<std::uint32_t>(*pulSignLen);
    const std::uint32_t signed_ = skf_key_sign(key, key_flag::kSigningPair | key_flag::kContainerKey,
                                               Bytes(pbData, ulDataLen), pbSignature, &length);
    if (signed_ == SAR_OK) *pulSignLen = length;
    return Outcome::refused(signed_);
  });
}

ULONG DEVAPI SKF_RSAVerify(DEVHANDLE hDev, const RSAPUBLICKEYBLOB* pRSAPubKeyBlob, const BYTE* pbData, ULONG ulDataLen,
                           const BYTE* pbSignature, ULONG ulSignLen) {
  const ExportCall call{
      __func__,
      "\r\n\thDev = %d\r\n\tpRSAPubKeyBlob = %p\r\n\tpbData = %p\r\n\tulDataLen = %d\r\n\tpbSignature "
      "= %p\r\n\tulSignLen = %d\r\n",
      shown(hDev),
      static_cast<const void*>(pRSAPubKeyBlob),
      static_cast<const void*>(pbData),
      static_cast<int>(ulDataLen),
      static_cast<const void*>(pbSignature),
      static_cast<int>(ulSignLen)};
  if (!pbData || !pRSAPubKeyBlob || !pbSignature) return call.error(SAR_INVALIDPARAMERR);
  return on_device(call, hDev, [&](const Device& device) -> std::uint32_t {
    Key key;
    if (const std::uint32_t made = caller_public_key(key, key_id::kRsaSigning, device.device, *pRSAPubKeyBlob))
      return made;
    // The signature goes first and the data second, the reverse of the export's argument order;
    // both are Bytes, so the compiler would not notice a swap.
    return skf_key_verify(key, key_flag::kPublicPart, Bytes(pbSignature, ulSignLen), Bytes(pbData, ulDataLen));
  });
}

ULONG DEVAPI SKF_RSAExportSessionKey(HCONTAINER hContainer, ULONG ulAlgId, const RSAPUBLICKEYBLOB* pPubKey,
                                     BYTE* pbData, ULONG* pulDataLen, HANDLE* phSessionKey) {
  const ExportCall call{__func__,
                        "\r\n\thContainer = %d\r\n\tulAlgId = %d\r\n\tpPubKey = %p\r\n\tpbData = %p\r\n\t*pulDataLen = "
                        "%d\r\n\tphSessionKey = %p\r\n",
                        shown(hContainer),
                        static_cast<int>(ulAlgId),
                        static_cast<const void*>(pPubKey),
                        static_cast<void*>(pbData),
                        shown_length(pulDataLen),
                        static_cast<void*>(phSessionKey)};
  if (!pPubKey || !pulDataLen || !phSessionKey) return call.error(SAR_INVALIDPARAMERR);
  // Checked here because the size query below returns before on_container would look at the
  // handle; without this, a size query on a bad handle would succeed.
  if (!g_layer.lists || !g_layer.lists->table<Container>().lookup(handle_number(hContainer))) {
    return call.error(SAR_INVALIDHANDLEERR);
  }
  const std::optional<std::uint32_t> k = modulus_length(*pPubKey);
  if (!k) return call.error(SAR_INVALIDPARAMERR);
  // A size query, or a buffer too small for the wrapped key: no key is made.
  if (!pbData || *pulDataLen < *k) {
    *pulDataLen = *k;
    return pbData ? call.error(SAR_BUFFER_TOO_SMALL) : call.finish(SAR_OK);
  }
  return on_container(call, hContainer, [&](const Container& container) -> std::uint32_t {
    // Shared from the start because a finished session is handed to the handle table. On an early
    // return the last reference goes, and the object with it.
    auto object = std::make_shared<CryptoObject>(std::in_place_type<Key>);
    Key& session = std::get<Key>(object->object);
    if (const std::uint32_t made = skf_key_new(session, static_cast<std::uint32_t>(ulAlgId), container.device)) {
      return made;
    }
    if (const std::uint32_t failed = skf_key_gen_session(session)) return failed;
    Key wrapping;
    if (const std::uint32_t made = caller_public_key(wrapping, key_id::kRsaExchange, container.device, *pPubKey))
      return made;
    // An id the session-key table lacks (SSF33, SM6, DES CFB/OFB) is refused after the random.
    const std::optional<SessionAlgorithm> table = skf_session_algorithm(static_cast<std::uint32_t>(ulAlgId));
    if (!table) return SAR_NOTSUPPORTYETERR;
    session.key_length = table->key_length;
    session.flags |= table->word;
    // An SM1 key is 16 real bytes with 16 zero bytes behind them, so the upper half of the random
    // is cleared before the key is wrapped: both ends must hold the same bytes.
    if (session.method->family == family::kSm1) secure_wipe(session.key.span().subspan(16, 16));
    auto length = static_cast<std::uint32_t>(*pulDataLen);
    if (const std::uint32_t failed =
            skf_key_pub_encrypt(wrapping, key_flag::kSigningPair | family::kRsa | key_flag::kPublicPart,
                                Bytes(session.key.span()).first(session.key_length), pbData, &length)) {
      return failed;
    }
    *pulDataLen = length;
    if (const std::uint32_t failed = skf_key_set(session, 0)) return failed;
    std::uint32_t handle = 0;
    // Registered last, when the key is wrapped and loaded, so that a handle given to the host
    // stands for a usable session.
    if (const std::uint32_t added = skf_register(std::move(object), handle)) return added;
    *phSessionKey = skf_handle(handle);
    call.line("\r\n\t*phSessionKey = %d\r\n\t", static_cast<int>(handle));
    return SAR_OK;
  });
}

ULONG DEVAPI SKF_ExtRSAPubKeyOperation(DEVHANDLE hDev, const RSAPUBLICKEYBLOB* pRSAPubKeyBlob, const BYTE* pbInput,
                                       ULONG ulInputLen, BYTE* pbOutput, ULONG* pulOutputLen) {
  const ExportCall call{__func__,
                        "\r\n\thDev = %d\r\n\tpRSAPubKeyBlob = %p\r\n\tpbInput = %p\r\n\tulInputLen = %d\r\n\tpbOutput "
                        "= %p\r\n\tpulOutputLen = %d\r\n",
                        shown(hDev),
                        static_cast<const void*>(pRSAPubKeyBlob),
                        static_cast<const void*>(pbInput),
                        static_cast<int>(ulInputLen),
                        static_cast<void*>(pbOutput),
                        shown_length(pulOutputLen)};
  if (!pRSAPubKeyBlob || !pulOutputLen) return call.error(SAR_INVALIDPARAMERR);
  const std::optional<std::uint32_t> k = modulus_length(*pRSAPubKeyBlob);
  if (!k) return call.error(SAR_INVALIDPARAMERR);
  if (!pbOutput) {
    *pulOutputLen = *k;
    return call.finish(SAR_OK);
  }
  if (!pbInput) return call.error(SAR_INVALIDPARAMERR);
  if (*pulOutputLen < *k) return call.error(SAR_BUFFER_TOO_SMALL);
  // More than k bytes are accepted, but the token gets the first k: with a 1024-bit key, 200 input
  // bytes are cut to 128. Fewer than k are refused, as the operation needs a full block.
  if (ulInputLen < *k) return call.error(SAR_INDATALENERR);
  return on_device(call, hDev, [&](const Device& device) -> std::uint32_t {
    Key key;
    if (const std::uint32_t made = caller_public_key(key, key_id::kRsaSigning, device.device, *pRSAPubKeyBlob))
      return made;
    auto length = static_cast<std::uint32_t>(*pulOutputLen);
    const SecretBytes input(pbInput, pbInput + *k);  // the block the token gets
    const std::uint32_t done = skf_key_pub_raw(key, key_flag::kPublicPart, input, pbOutput, &length);
    if (done == SAR_OK) *pulOutputLen = length;
    return done;
  });
}

ULONG DEVAPI SKF_ExtRSAPriKeyOperation(DEVHANDLE hDev, const RSAPRIVATEKEYBLOB* pRSAPriKeyBlob, const BYTE* pbInput,
                                       ULONG ulInputLen, BYTE* pbOutput, ULONG* pulOutputLen) {
  const ExportCall call{__func__,
                        "\r\n\thDev = %d\r\n\tpRSAPubKeyBlob = %p\r\n\tpbInput = %p\r\n\tulInputLen = %d\r\n\tpbOutput "
                        "= %p\r\n\t*pulOutputLen = %d\r\n",
                        shown(hDev),
                        static_cast<const void*>(pRSAPriKeyBlob),
                        static_cast<const void*>(pbInput),
                        static_cast<int>(ulInputLen),
                        static_cast<void*>(pbOutput),
                        shown_length(pulOutputLen)};
  if (!pRSAPriKeyBlob || !pulOutputLen) return call.error(SAR_INVALIDPARAMERR);
  if (!g_layer.lists || !g_layer.lists->table<Device>().lookup(handle_number(hDev))) {
    return call.error(SAR_INVALIDHANDLEERR);
  }
  const std::optional<std::uint32_t> size = rsa_size_bits(static_cast<std::uint32_t>(pRSAPriKeyBlob->BitLen));
  if (!size) return call.error(SAR_INVALIDPARAMERR);
  // `size` has already accepted the same BitLen, so `k` holds a value and is read without a
  // further test. `size` is the attribute bits for the flags, `k` the length in bytes.
  const std::optional<std::uint32_t> k = modulus_length(*pRSAPriKeyBlob);
  if (!pbOutput) {
    *pulOutputLen = *k;
    return call.finish(SAR_OK);
  }
  if (!pbInput) return call.error(SAR_INVALIDPARAMERR);
  if (*pulOutputLen < ulInputLen) {
    *pulOutputLen = ulInputLen;
    return SAR_BUFFER_TOO_SMALL;
  }
  // The token reads one modulus-length block and writes one.
  if (ulInputLen != *k) return call.error(SAR_INDATALENERR);
  return on_device_outcome(call, hDev, [&](const Device& device) -> Outcome {
    Key key;
    if (const std::uint32_t made = skf_key_new(key, key_id::kRsaExchange, device.device)) {
      return Outcome::refused(made);
    }
    key.key_length = *k;
    key.flags |= family::kRsa | key_flag::kPrivatePart | *size;
    std::ranges::copy(pRSAPriKeyBlob->Modulus, key.key.span().begin());
    const Bytes source(reinterpret_cast<const std::uint8_t*>(pRSAPriKeyBlob), sizeof *pRSAPriKeyBlob);
    if (const std::uint32_t failed = skf_rsa_import(key, source)) return Outcome::refused(failed);
    // The token reads this copy, so a host may pass the same buffer as input and output.
    const SecretBytes input(pbInput, pbInput + ulInputLen);
    auto length = static_cast<std::uint32_t>(*pulOutputLen);
    // With `false` the padding stays: the host gets the full block, 128 bytes for a 1024-bit key,
    // and removes any formatting itself.
    const std::uint32_t done =
        skf_key_pri_decrypt(key, family::kRsa | key_flag::kPrivatePart, input, pbOutput, &length, false);
    if (done == SAR_OK) *pulOutputLen = length;
    return Outcome::refused(done);
  });
}
