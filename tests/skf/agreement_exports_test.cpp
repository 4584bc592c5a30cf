// Session-key wrapping, SM2 key agreement and public-key export against the simulated token,
// judged by OpenSSL: it unwraps what the token wraps, the token unwraps what it wraps, and each
// side of an agreement agrees with a partner that OpenSSL computes (GB/T 32918.3).
#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>

#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "skf/crypto_object.hpp"
#include "skf/token_exports.hpp"

namespace skf::api {
namespace {

using namespace testing;

// Two cipher blocks of 16 bytes. Byte i is 0x30 + 7 * i cut to eight bits, so the run goes from
// 0x30 up and wraps near the end: i = 30 gives 258, stored as 0x02, and i = 31 gives 0x09. No
// value repeats, so a swapped or shifted byte shows. The first 16 bytes also serve as a known
// session key in the import test.
const Buffer kBlock = [] {
  Buffer block(32);
  for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<std::uint8_t>(0x30 + 7 * i);
  return block;
}();

// The key's ECB encryption of kBlock, through the exports.
Buffer encrypt_block(HANDLE key) {
  // Zero-initialised, so neither an IV nor padding is asked for. The output buffer has exactly the
  // 32 bytes of the input and no room for a padding block. Every call starts with its own
  // SKF_EncryptInit, which is why one key handle can be passed here again and again.
  BLOCKCIPHERPARAM param{};
  EXPECT_EQ(SKF_EncryptInit(key, param), SAR_OK);
  Buffer out(kBlock.size());
  // Goes in as the capacity of the buffer and comes back as the number of bytes written, to which
  // the result is then cut.
  ULONG length = static_cast<ULONG>(out.size());
  EXPECT_EQ(SKF_Encrypt(key, kBlock.data(), static_cast<ULONG>(kBlock.size()), out.data(), &length), SAR_OK);
  out.resize(length);
  return out;
}

// ---- GB/T 32918.3 on the host: the partner of an agreement ---------------------------------------

class Curve {
 public:
  // Curve owns both OpenSSL objects and frees them in its destructor, hence the deleted copies: a
  // copy would free them a second time. The one BN_CTX is scratch space for all the const methods,
  // so a Curve must not be used from two threads at once.
  Curve() : group_(EC_GROUP_new_by_curve_name(NID_sm2)), context_(BN_CTX_new()) {}
  ~Curve() {
    EC_GROUP_free(group_);
    BN_CTX_free(context_);
  }
  Curve(const Curve&) = delete;
  Curve& operator=(const Curve&) = delete;

  // Big-endian and left-padded to a fixed 32 bytes: the number 1 becomes 31 zero bytes and 0x01.
  // Without the padding a coordinate with a leading zero byte would come out short, shifting every
  // later field of a hash input and the split at offset 32 in point().
  Buffer bytes(const BIGNUM* n) const {
    Buffer out(32);
    BN_bn2binpad(n, out.data(), 32);
    return out;
  }
  // X || Y of a point.
  Buffer xy(const EC_POINT* point) const {
    BIGNUM* x = BN_new();
    BIGNUM* y = BN_new();
    EC_POINT_get_affine_coordinates(group_, point, x, y, context_);
    Buffer out = bytes(x);
    const Buffer y_bytes = bytes(y);
    out.insert(out.end(), y_bytes.begin(), y_bytes.end());
    BN_free(x);
    BN_free(y);
    return out;
  }
  // Takes the 64 bytes that xy() gives and returns a point that the caller must free. OpenSSL
  // refuses coordinates that are not on the curve, so the expectation also catches a key cut from
  // the wrong offset of a blob.
  EC_POINT* point(const Buffer& xy) const {
    BIGNUM* x = BN_bin2bn(xy.data(), 32, nullptr);
    BIGNUM* y = BN_bin2bn(xy.data() + 32, 32, nullptr);
    EC_POINT* p = EC_POINT_new(group_);
    EXPECT_EQ(EC_POINT_set_affine_coordinates(group_, p, x, y, context_), 1);
    BN_free(x);
    BN_free(y);
    return p;
  }
  // Z = SM3(ENTL || ID || a || b || xG || yG || xA || yA).
  Buffer z(const std::string& id, const Buffer& public_xy) const {
    BIGNUM* a = BN_new();
    BIGNUM* b = BN_new();
    EC_GROUP_get_curve(group_, nullptr, a, b, context_);
    // ENTL counts bits, not bytes, in two big-endian bytes. The 15 characters of kSponsorId are
    // 120 bits, stored as 0x00 0x78; the 17 of kResponderId are 136 bits, stored as 0x00 0x88.
    const auto bits = static_cast<unsigned>(id.size() * 8);
    Buffer data{static_cast<std::uint8_t>(bits >> 8), static_cast<std::uint8_t>(bits)};
    data.insert(data.end(), id.begin(), id.end());
    // The order is part of the hash and must stay. After ENTL and the id come 64 bytes of a and b,
    // 64 of the generator and 64 of the public key, so the input for kSponsorId is 2 + 15 + 192 =
    // 209 bytes.
    for (const Buffer& part : {bytes(a), bytes(b), xy(EC_GROUP_get0_generator(group_)), public_xy}) {
      data.insert(data.end(), part.begin(), part.end());
    }
    BN_free(a);
    BN_free(b);
    return sm3(data);
  }
  // A temporary pair: r and R = [r]G.
  std::pair<Buffer, Buffer> temporary() const {
    // The private number is the first of the pair and the point the second. The tests hand the
    // token only the point, as a blob, and keep the number for agreed().
    BIGNUM* r = BN_new();
    BN_rand_range(r, EC_GROUP_get0_order(group_));
    EC_POINT* big_r = EC_POINT_new(group_);
    // With no second point and no second factor, EC_POINT_mul computes just the multiple r of the
    // generator.
    EC_POINT_mul(group_, big_r, r, nullptr, nullptr, context_);
    std::pair<Buffer, Buffer> pair{bytes(r), xy(big_r)};
    BN_free(r);
    EC_POINT_free(big_r);
    return pair;
  }
  // The 16-byte key KDF(x || y || ZA || ZB) of [t](P + [x̄peer]Rpeer), t = d + x̄own * r mod n.
  Buffer agreed(const Buffer& d, const Buffer& r, const Buffer& own_r, const Buffer& peer, const Buffer& peer_r,
                const Buffer& za, const Buffer& zb) const {
    // Gives 2^127 + (x mod 2^127): the mask keeps bits 0 to 126 of the x coordinate, and bit 127
    // is then set whatever it was before. An x of 5 becomes 2^127 + 5. Only the first 32 bytes of
    // the pair are read, and the caller frees the result.
    const auto bar = [](const Buffer& xy) {
      BIGNUM* x = BN_bin2bn(xy.data(), 32, nullptr);
      BN_mask_bits(x, 127);
      BN_set_bit(x, 127);
      return x;
    };
    BIGNUM* t = BN_new();
    BIGNUM* own_bar = bar(own_r);
    BIGNUM* peer_bar = bar(peer_r);
    BIGNUM* d_n = BN_bin2bn(d.data(), 32, nullptr);
    BIGNUM* r_n = BN_bin2bn(r.data(), 32, nullptr);
    const BIGNUM* n = EC_GROUP_get0_order(group_);
    // The product has to come first, because t is the target of both steps. Reducing modulo the
    // group order changes nothing in the later point multiplication, since the points of this
    // curve have that order.
    BN_mod_mul(t, own_bar, r_n, n, context_);
    BN_mod_add(t, t, d_n, n, context_);
    EC_POINT* p = point(peer);
    EC_POINT* rp = point(peer_r);
    EC_POINT* sum = EC_POINT_new(group_);
    // Three steps build the shared point in `sum`: the peer's temporary point times its shortened
    // x, plus the peer's long-term point, and the whole times t. The curve's cofactor is 1, so no
    // further factor appears. The other side reaches the same point from its own private numbers.
    EC_POINT_mul(group_, sum, nullptr, rp, peer_bar, context_);
    EC_POINT_add(group_, sum, sum, p, context_);
    EC_POINT_mul(group_, sum, nullptr, sum, t, context_);
    Buffer input = xy(sum);
    // The sponsor's Z goes first whichever side is being computed, so za and zb do not follow the
    // own/peer order of the other parameters. Passing them swapped would give a different key.
    input.insert(input.end(), za.begin(), za.end());
    input.insert(input.end(), zb.begin(), zb.end());
    // The counter of the key derivation, a 32-bit big-endian 1. One round is enough: SM3 over
    // these 64 + 32 + 32 + 4 = 132 bytes gives 32 bytes, of which the first 16 are the key. A key
    // longer than 32 bytes would need further rounds with the counter raised.
    input.insert(input.end(), {0, 0, 0, 1});
    Buffer key = sm3(input);
    key.resize(16);
    // The list includes own_bar and peer_bar, which the lambda allocated.
    for (BIGNUM* each : {t, own_bar, peer_bar, d_n, r_n}) BN_free(each);
    for (EC_POINT* each : {p, rp, sum}) EC_POINT_free(each);
    return key;
  }

 private:
  EC_GROUP* group_;
  BN_CTX* context_;
};

// The blob's coordinate fields have 64 bytes each and a 256-bit number sits right-aligned in them,
// so bytes 32 to 63 are the value and the first half is padding.
Buffer xy_of(const ECCPUBLICKEYBLOB& blob) {
  Buffer out(blob.XCoordinate + 32, blob.XCoordinate + 64);
  out.insert(out.end(), blob.YCoordinate + 32, blob.YCoordinate + 64);
  return out;
}

// The reverse of xy_of: the coordinates go into the second half of each field, and the
// zero-initialised blob supplies the leading zeros. Expects 64 bytes.
ECCPUBLICKEYBLOB blob_of(const Buffer& xy) {
  ECCPUBLICKEYBLOB blob{};
  blob.BitLen = 256;
  std::copy(xy.begin(), xy.begin() + 32, blob.XCoordinate + 32);
  std::copy(xy.begin() + 32, xy.end(), blob.YCoordinate + 32);
  return blob;
}

// A fixed 32 bytes, since Curve::agreed reads exactly that many from the private key.
Buffer private_of(const EVP_PKEY* key) {
  Buffer d(32);
  put_number(key, OSSL_PKEY_PARAM_PRIV_KEY, d, 32);
  return d;
}

// The two ids differ in length as well as in text, 15 and 17 bytes, so an exchanged id or length
// changes Z and shows in the log. Both stay under the 32 bytes that the exports accept.
const std::string kSponsorId = "sponsor@example";
const std::string kResponderId = "responder@example";

// Borrows the string's bytes, so the string must outlive the call. The length travels separately
// in id_length and leaves out the terminating NUL.
const BYTE* id_bytes(const std::string& id) { return reinterpret_cast<const BYTE*>(id.data()); }
ULONG id_length(const std::string& id) { return static_cast<ULONG>(id.size()); }

// Adds to the token fixture what an agreement needs: a container that holds a known SM2 key, and
// the host-side arithmetic in `curve` that plays the other partner.
class AgreementExports : public TokenExports {
 protected:
  // A container with an OpenSSL SM2 exchange pair.
  HCONTAINER with_exchange_pair(const std::string& name, const Pkey& key) {
    // The pair is made by OpenSSL and imported, so the test knows both halves and can compute what
    // the token should. The false picks the exchange pair, not the signing pair. The type check
    // proves that the import took effect before any agreement relies on it.
    const HCONTAINER container = create(app, name);
    import_pair(container, key.get(), false);
    EXPECT_EQ(type_of(container), 2u);
    return container;
  }

  Curve curve;
};

// ---- Agreement -----------------------------------------------------------------------------------

TEST_F(AgreementExports, TwoContainersAgreeAndTheAgreementIsUsedUp) {
  const Pkey a = sm2_key();
  const Pkey b = sm2_key();
  const HCONTAINER sponsor = with_exchange_pair("sponsor", a);
  const HCONTAINER responder = with_exchange_pair("responder", b);
  const ECCPUBLICKEYBLOB pa = sm2_blob(a.get());
  const ECCPUBLICKEYBLOB pb = sm2_blob(b.get());

  ECCPUBLICKEYBLOB ra{};
  HANDLE agreement = nullptr;
  // The sponsor's first step yields only a temporary public key and an agreement handle. There is
  // no session key yet, because the responder's temporary key is still to come.
  ASSERT_EQ(SKF_GenerateAgreementDataWithECC(sponsor, SGD_SM4_ECB, &ra, id_bytes(kSponsorId), id_length(kSponsorId),
                                             &agreement),
            SAR_OK);
  EXPECT_EQ(ra.BitLen, 256u);
  ECCPUBLICKEYBLOB rb{};
  HANDLE responder_key = nullptr;
  // The responder finishes in one call, as it already has both of the sponsor's public keys. Its
  // own id comes first in the argument list and the sponsor's second.
  ASSERT_EQ(SKF_GenerateAgreementDataAndKeyWithECC(responder, SGD_SM4_ECB, &pa, &ra, &rb, id_bytes(kResponderId),
                                                   id_length(kResponderId), id_bytes(kSponsorId), id_length(kSponsorId),
                                                   &responder_key),
            SAR_OK);
  // A session key handle is no agreement handle.
  HANDLE sponsor_key = nullptr;
  // The refusal must leave the real agreement alone, for the next call completes it with the same
  // peer keys.
  EXPECT_EQ(
      SKF_GenerateKeyWithECC(responder_key, &pb, &rb, id_bytes(kResponderId), id_length(kResponderId), &sponsor_key),
      SAR_INVALIDHANDLEERR);
  ASSERT_EQ(SKF_GenerateKeyWithECC(agreement, &pb, &rb, id_bytes(kResponderId), id_length(kResponderId), &sponsor_key),
            SAR_OK);
  // Agreed keys are the token's: the host holds no key bytes to wrap.
  for (HANDLE key : {sponsor_key, responder_key}) {
    // The handle is looked up in the layer's own objects, and std::get also proves that the object
    // is a key, since it throws for another kind.
    const auto object = skf_find_crypto(key);
    ASSERT_TRUE(object);
    EXPECT_EQ(std::get<Key>(object->object).key_length, 0u);
  }
  const Buffer sent = encrypt_block(sponsor_key);
  EXPECT_EQ(sent, encrypt_block(responder_key));
  // Equal ciphertexts alone would also come from two keys that passed the data through unchanged.
  EXPECT_NE(sent, kBlock);

  // The agreement is used up; the key it gave lives on.
  HANDLE again = nullptr;
  EXPECT_EQ(SKF_GenerateKeyWithECC(agreement, &pb, &rb, id_bytes(kResponderId), id_length(kResponderId), &again),
            SAR_INVALIDHANDLEERR);
  // Success removed the handle itself, so a caller has nothing left to close after
  // SKF_GenerateKeyWithECC.
  EXPECT_EQ(SKF_CloseHandle(agreement), SAR_INVALIDHANDLEERR);
  EXPECT_EQ(encrypt_block(sponsor_key), sent);
  EXPECT_EQ(SKF_CloseHandle(sponsor_key), SAR_OK);
  EXPECT_EQ(SKF_CloseHandle(responder_key), SAR_OK);
}

TEST_F(AgreementExports, SponsorAgreesWithAnOpenSslResponder) {
  const Pkey a = sm2_key();
  const Pkey b = sm2_key();
  const HCONTAINER sponsor = with_exchange_pair("sponsor", a);
  ECCPUBLICKEYBLOB ra{};
  HANDLE agreement = nullptr;
  ASSERT_EQ(SKF_GenerateAgreementDataWithECC(sponsor, SGD_SM4_ECB, &ra, id_bytes(kSponsorId), id_length(kSponsorId),
                                             &agreement),
            SAR_OK);
  const Buffer pa = xy_of(sm2_blob(a.get()));
  const Buffer pb = xy_of(sm2_blob(b.get()));
  const auto [rb_private, rb] = curve.temporary();
  const Buffer za = curve.z(kSponsorId, pa);
  const Buffer zb = curve.z(kResponderId, pb);
  // Computed from the responder's side: its private numbers and its own temporary point, against
  // the sponsor's long-term and temporary public keys. The token works from the opposite side, so
  // an equal key shows that the two calculations meet.
  const Buffer expected = curve.agreed(private_of(b.get()), rb_private, rb, pa, xy_of(ra), za, zb);

  const ECCPUBLICKEYBLOB pb_blob = blob_of(pb);
  const ECCPUBLICKEYBLOB rb_blob = blob_of(rb);
  // A wrong responder id fails nothing on the token but gives another key; the agreement stays.
  HANDLE wrong = nullptr;
  // The id is the sponsor's where the responder's belongs. It enters the key only through Z, so
  // the token has nothing to compare it with and the mismatch shows only in the ciphertext.
  ASSERT_EQ(SKF_GenerateKeyWithECC(agreement, &pb_blob, &rb_blob, id_bytes(kSponsorId), id_length(kSponsorId), &wrong),
            SAR_OK);
  EXPECT_NE(encrypt_block(wrong), sm4_ecb(expected, kBlock));

  // The call with the wrong id succeeded, and a success uses up its agreement, so the right id
  // needs a new one. This overwrites ra as well, and the key computed from the earlier ra no
  // longer applies.
  ASSERT_EQ(SKF_GenerateAgreementDataWithECC(sponsor, SGD_SM4_ECB, &ra, id_bytes(kSponsorId), id_length(kSponsorId),
                                             &agreement),
            SAR_OK);
  // Only ra has changed. za and zb stay valid because they depend on the ids and the long-term
  // keys, not on the temporary ones, and the responder's temporary pair is simply used again.
  const Buffer expected_again = curve.agreed(private_of(b.get()), rb_private, rb, pa, xy_of(ra), za, zb);
  HANDLE key = nullptr;
  ASSERT_EQ(
      SKF_GenerateKeyWithECC(agreement, &pb_blob, &rb_blob, id_bytes(kResponderId), id_length(kResponderId), &key),
      SAR_OK);
  EXPECT_EQ(encrypt_block(key), sm4_ecb(expected_again, kBlock));
}

TEST_F(AgreementExports, ResponderAgreesWithAnOpenSslSponsor) {
  const Pkey a = sm2_key();
  const Pkey b = sm2_key();
  const HCONTAINER responder = with_exchange_pair("responder", b);
  const Buffer pa = xy_of(sm2_blob(a.get()));
  const Buffer pb = xy_of(sm2_blob(b.get()));
  const auto [ra_private, ra] = curve.temporary();
  const ECCPUBLICKEYBLOB pa_blob = blob_of(pa);
  const ECCPUBLICKEYBLOB ra_blob = blob_of(ra);
  ECCPUBLICKEYBLOB rb{};
  HANDLE key = nullptr;
  // An AES id here, where the other agreement tests use SM4: the agreed 16 bytes are derived in
  // the same way and the id decides only which cipher they key.
  ASSERT_EQ(SKF_GenerateAgreementDataAndKeyWithECC(responder, SGD_AES_ECB, &pa_blob, &ra_blob, &rb,
                                                   id_bytes(kResponderId), id_length(kResponderId),
                                                   id_bytes(kSponsorId), id_length(kSponsorId), &key),
            SAR_OK);
  // Has to follow the call, as it needs the rb that the token has just made. Seen from the
  // sponsor, a is the own key and pb the peer's, while the sponsor's Z still goes first.
  const Buffer expected = curve.agreed(private_of(a.get()), ra_private, ra, pb, xy_of(rb), curve.z(kSponsorId, pa),
                                       curve.z(kResponderId, pb));
  EXPECT_EQ(encrypt_block(key), ecb(EVP_aes_128_ecb(), expected, kBlock));
}

TEST_F(AgreementExports, IdsOfMoreThan32BytesAreRefused) {
  const Pkey a = sm2_key();
  const HCONTAINER sponsor = with_exchange_pair("sponsor", a);
  const ECCPUBLICKEYBLOB pa = sm2_blob(a.get());
  // One buffer serves for both lengths: passing 32 tests the longest id allowed and passing 33 the
  // first one refused.
  const Buffer id(33, 'i');
  ECCPUBLICKEYBLOB temporary{};
  HANDLE handle = nullptr;
  (void)commands();
  EXPECT_EQ(SKF_GenerateAgreementDataWithECC(sponsor, SGD_SM4_ECB, &temporary, id.data(), 33, &handle),
            SAR_INVALIDPARAMERR);
  // The two calls put the excess byte into the responder's id and then into the sponsor's, so each
  // length is checked on its own.
  EXPECT_EQ(SKF_GenerateAgreementDataAndKeyWithECC(sponsor, SGD_SM4_ECB, &pa, &pa, &temporary, id.data(), 33, id.data(),
                                                   32, &handle),
            SAR_INVALIDPARAMERR);
  EXPECT_EQ(SKF_GenerateAgreementDataAndKeyWithECC(sponsor, SGD_SM4_ECB, &pa, &pa, &temporary, id.data(), 32, id.data(),
                                                   33, &handle),
            SAR_INVALIDPARAMERR);
  // The record was emptied before the three calls. That it is still empty shows that the length is
  // judged before the container is even selected.
  EXPECT_TRUE(commands().empty());
  ASSERT_EQ(SKF_GenerateAgreementDataWithECC(sponsor, SGD_SM4_ECB, &temporary, id.data(), 32, &handle), SAR_OK);
  HANDLE key = nullptr;
  EXPECT_EQ(SKF_GenerateKeyWithECC(handle, &pa, &pa, id.data(), 33, &key), SAR_INVALIDPARAMERR);
  // Not used up by a refusal; closed by SKF_CloseHandle.
  EXPECT_EQ(SKF_CloseHandle(handle), SAR_OK);
  EXPECT_EQ(SKF_CloseHandle(handle), SAR_INVALIDHANDLEERR);
}

// ---- Wrapping --------------------------------------------------------------------------------------

// The simulated token has no SM1: a function list whose session-key import records what it is
// given and answers a key handle of its own.
struct LoadRecorder {
  // The function list holds plain function pointers, which can carry no state of their own, so
  // what the import is given goes into static members.
  static inline Buffer loaded;
  static inline std::uint32_t word = 0;
  // Copies the key, since the pointer is the caller's, and returns 0, the library's success.
  static std::uint32_t import(std::uint32_t, std::uint32_t algorithm, const std::uint8_t* key, std::uint32_t length,
                              std::uint64_t, std::uint32_t, std::uint32_t* key_handle) {
    loaded.assign(key, key + length);
    word = algorithm;
    *key_handle = 0x7FFF;
    return 0;
  }
};

// SKF_ECCExportSessionKey into a buffer larger than the blob; the blob's bytes and the handle.
struct Exported {
  // The blob is cut to its real length. The key handle is open and belongs to the caller.
  ULONG result = 0;
  Buffer blob;
  HANDLE key = nullptr;
};

Exported export_session_key(HCONTAINER container, ULONG algorithm, const ECCPUBLICKEYBLOB& recipient,
                            std::size_t cipher_length) {
  Exported out;
  // A blob is 64 + 64 bytes of coordinates, 32 of hash and 4 of CipherLen, together 164, and then
  // the cipher bytes. For 16 cipher bytes that makes 180, in a buffer of 188. The 0xEE filling
  // tells written bytes from untouched ones, also in the 8 spare bytes.
  Buffer wrapped(164 + cipher_length + 8, 0xEE);
  out.result = SKF_ECCExportSessionKey(container, algorithm, &recipient,
                                       reinterpret_cast<ECCCIPHERBLOB*>(wrapped.data()), &out.key);
  EXPECT_EQ(Buffer(wrapped.end() - 8, wrapped.end()), Buffer(8, 0xEE));  // nothing past the blob
  std::uint32_t written = 0;
  // CipherLen follows the coordinates and the hash, at 64 + 64 + 32 = 160.
  std::memcpy(&written, wrapped.data() + 160, 4);
  EXPECT_EQ(written, cipher_length);
  // The leading half of the x field must be written as zeros by the export, because the buffer
  // held 0xEE there before.
  EXPECT_EQ(Buffer(wrapped.begin(), wrapped.begin() + 32), Buffer(32, 0));
  wrapped.resize(164 + cipher_length);
  out.blob = wrapped;
  return out;
}

TEST_F(AgreementExports, WrappedSessionKeyIsWhatOpenSslUnwraps) {
  // Gets no key pair: wrapping needs only the recipient's public key, which the caller passes in.
  const HCONTAINER container = create(app, "any");
  const Pkey recipient = sm2_key();
  const ECCPUBLICKEYBLOB blob = sm2_blob(recipient.get());
  for (const ULONG algorithm : {ULONG{SGD_SM4_ECB}, ULONG{SGD_AES_ECB}}) {
    SCOPED_TRACE(algorithm);
    const Exported exported = export_session_key(container, algorithm, blob, 16);
    ASSERT_EQ(exported.result, SAR_OK);
    // OpenSSL takes SM2 ciphertext as a DER structure while the export gives a flat blob, hence
    // der_of. An empty optional means that the decryption failed.
    const std::optional<Buffer> session = sm2_decrypt(recipient.get(), der_of(exported.blob));
    ASSERT_TRUE(session);
    // Ties the two results of the export together: the key inside the blob must be the one behind
    // the returned handle.
    EXPECT_EQ(encrypt_block(exported.key),
              algorithm == SGD_SM4_ECB ? sm4_ecb(*session, kBlock) : ecb(EVP_aes_128_ecb(), *session, kBlock));
  }

  // SM1: 16 key bytes and 16 zero bytes, wrapped and loaded alike.
  static KV_FUNCLIST recording;
  // A copy of the real list with one entry replaced, so everything else still reaches the
  // simulated token. It is static because objects made while it is installed go on pointing to it.
  recording = *g_layer.fun;
  recording.KV_KEY_ImportSession = LoadRecorder::import;
  const KV_FUNCLIST* real = g_layer.fun;
  g_layer.fun = &recording;
  const Exported sm1 = export_session_key(container, SGD_SM1_ECB, blob, 32);
  EXPECT_EQ(SKF_CloseHandle(sm1.key), SAR_OK);  // the object keeps the function list it was made with
  // Restored ahead of the assertions below: a failing ASSERT leaves the test at once and would
  // otherwise leave the recording list installed for later tests.
  g_layer.fun = real;
  ASSERT_EQ(sm1.result, SAR_OK);
  const std::optional<Buffer> session = sm2_decrypt(recipient.get(), der_of(sm1.blob));
  ASSERT_TRUE(session);
  EXPECT_EQ(Buffer(session->begin() + 16, session->end()), Buffer(16, 0));
  EXPECT_EQ(LoadRecorder::loaded, *session);
  // The mask keeps two hex digits of the algorithm word, the lowest and the one at bits 16 to 19,
  // which must be 1 and 3. The other bits are left open.
  EXPECT_EQ(LoadRecorder::word & 0xF000F, 0x30001u);

  // The coordinates stay valid and only the stated size changes, so the refusal is about BitLen.
  ECCPUBLICKEYBLOB other = blob;
  other.BitLen = 512;
  Buffer wrapped(200);
  HANDLE key = nullptr;
  EXPECT_EQ(
      SKF_ECCExportSessionKey(container, SGD_SM4_ECB, &other, reinterpret_cast<ECCCIPHERBLOB*>(wrapped.data()), &key),
      SAR_NOTSUPPORTYETERR);
  EXPECT_EQ(
      SKF_ECCExportSessionKey(container, SGD_SSF33_ECB, &blob, reinterpret_cast<ECCCIPHERBLOB*>(wrapped.data()), &key),
      SAR_NOTSUPPORTYETERR);
}

TEST_F(AgreementExports, ImportsKeysThatOpenSslWrapped) {
  const Buffer session(kBlock.begin(), kBlock.begin() + 16);
  {
    // The scope keeps the RSA container, key handle and wrapped bytes apart from the SM2 ones of
    // the same names below.
    const Pkey rsa = rsa_key(1024);
    const HCONTAINER container = create(app, "rsa");
    import_pair(container, rsa.get(), false);
    const Buffer wrapped = public_encrypt(rsa.get(), session);
    HANDLE key = nullptr;
    ASSERT_EQ(SKF_ImportSessionKey(container, SGD_SM4_ECB, wrapped.data(), static_cast<ULONG>(wrapped.size()), &key),
              SAR_OK);
    EXPECT_EQ(encrypt_block(key), sm4_ecb(session, kBlock));
  }
  const Pkey sm2 = sm2_key();
  const HCONTAINER container = with_exchange_pair("sm2", sm2);
  // The other direction of the conversion: OpenSSL's DER ciphertext becomes the flat blob that the
  // export reads, 164 + 16 = 180 bytes for a 16-byte key.
  const Buffer wrapped = cipher_blob_of(public_encrypt(sm2.get(), session));
  ASSERT_EQ(wrapped.size(), 180u);
  HANDLE key = nullptr;
  ASSERT_EQ(SKF_ImportSessionKey(container, SGD_SM4_ECB, wrapped.data(), 180, &key), SAR_OK);
  EXPECT_EQ(encrypt_block(key), sm4_ecb(session, kBlock));

  // A CipherLen that the caller's bytes do not cover, and a key shorter than SM4's.
  (void)commands();
  // The blob claims 16 cipher bytes and so needs 180. At 179 the last one is missing; at 100 not
  // even the CipherLen field at offset 160 is covered.
  EXPECT_EQ(SKF_ImportSessionKey(container, SGD_SM4_ECB, wrapped.data(), 179, &key), SAR_INDATALENERR);
  EXPECT_EQ(SKF_ImportSessionKey(container, SGD_SM4_ECB, wrapped.data(), 100, &key), SAR_INDATALENERR);
  // Two refused calls at two selects each. The length is judged after the container is selected
  // but before the token is asked to decrypt.
  EXPECT_EQ(commands(), (std::vector<std::uint8_t>(4, 0x91)));  // the selects only
  // This blob is complete, 164 + 8 = 172 bytes with a matching CipherLen, so here the refusal
  // comes from the size of the key.
  const Buffer short_key = cipher_blob_of(public_encrypt(sm2.get(), Buffer(8, 0x11)));
  EXPECT_EQ(SKF_ImportSessionKey(container, SGD_SM4_ECB, short_key.data(), static_cast<ULONG>(short_key.size()), &key),
            SAR_INDATALENERR);
  EXPECT_EQ(SKF_ImportSessionKey(container, SGD_SM4_ECB, nullptr, 180, &key), SAR_INVALIDPARAMERR);
}

// ---- Public keys -----------------------------------------------------------------------------------

TEST_F(AgreementExports, ExportsTheContainersPublicKeys) {
  const Pkey sm2 = sm2_key();
  const HCONTAINER sm2_container = with_exchange_pair("sm2", sm2);
  ULONG length = 0;
  // A null buffer asks for the size: 4 bytes of BitLen and two coordinates of 64 make 132.
  ASSERT_EQ(SKF_ExportPublicKey(sm2_container, FALSE, nullptr, &length), SAR_OK);
  EXPECT_EQ(length, 132u);
  ECCPUBLICKEYBLOB blob{};
  // One byte short. The refusal also writes the needed size back, so the next full call can use
  // `length` as it stands.
  length = 131;
  EXPECT_EQ(SKF_ExportPublicKey(sm2_container, FALSE, reinterpret_cast<BYTE*>(&blob), &length), SAR_INDATALENERR);
  EXPECT_EQ(length, 132u);
  // Filled with a pattern so that the comparison of the whole structure also proves that the
  // export writes the zeros before each coordinate.
  std::memset(&blob, 0xEE, sizeof blob);
  ASSERT_EQ(SKF_ExportPublicKey(sm2_container, FALSE, reinterpret_cast<BYTE*>(&blob), &length), SAR_OK);
  const ECCPUBLICKEYBLOB expected = sm2_blob(sm2.get());
  EXPECT_EQ(std::memcmp(&blob, &expected, sizeof blob), 0);

  const Pkey rsa = rsa_key(1024);
  const HCONTAINER rsa_container = create(app, "rsa");
  import_pair(rsa_container, rsa.get(), true);
  ASSERT_EQ(SKF_ExportPublicKey(rsa_container, TRUE, nullptr, &length), SAR_OK);
  // Two 4-byte numbers, a modulus field of 256 bytes and a 4-byte exponent: 4 + 4 + 256 + 4 = 268,
  // whatever the size of the key.
  EXPECT_EQ(length, 268u);
  RSAPUBLICKEYBLOB rsa_blob{};
  ASSERT_EQ(SKF_ExportPublicKey(rsa_container, TRUE, reinterpret_cast<BYTE*>(&rsa_blob), &length), SAR_OK);
  EXPECT_EQ(rsa_blob.AlgID, 0x00010000u);
  EXPECT_EQ(rsa_blob.BitLen, 1024u);
  // A 1024-bit modulus fills 128 of the field's 256 bytes, and the rest must be zero.
  Buffer modulus(256, 0);
  put_number(rsa.get(), OSSL_PKEY_PARAM_RSA_N, modulus, 128);
  EXPECT_EQ(Buffer(rsa_blob.Modulus, rsa_blob.Modulus + 256), modulus);
  // The exponent 65537 as four big-endian bytes, 0x00010001.
  EXPECT_EQ(Buffer(rsa_blob.PublicExponent, rsa_blob.PublicExponent + 4), (Buffer{0, 1, 0, 1}));

  const HCONTAINER empty = create(app, "empty");
  EXPECT_EQ(SKF_ExportPublicKey(empty, TRUE, nullptr, &length), SAR_KEYNOTFOUNTERR);
  // The container still has no key, yet the answer differs from the line above: the missing length
  // pointer is noticed before the key is looked for.
  EXPECT_EQ(SKF_ExportPublicKey(empty, TRUE, nullptr, nullptr), SAR_INVALIDPARAMERR);
}

// ---- What the token sees and what the log says ----------------------------------------------------

using Codes = std::vector<std::uint8_t>;
constexpr std::uint8_t kSelect = 0x91;     // two of them select the container
constexpr std::uint8_t kChallenge = 0x80;  // the random, and before a code or a key transfer
constexpr std::uint8_t kReadKey = 0xC3;    // a container's public key
constexpr std::uint8_t kDigest = 0xB4;     // a Z value
// Appears once in every agreement step, both when the sponsor starts and when a side obtains its
// key.
constexpr std::uint8_t kAgree = 0xE3;
// Serves both directions, wrapping under a public key and unwrapping with the container's private
// key.
constexpr std::uint8_t kAsymmetric = 0xC1;
constexpr std::uint8_t kLoadKey = 0xB0;

// The two containers of an agreement, and what each export gave, with the commands that the token
// answered in each.
class AgreementRun : public AgreementExports {
 protected:
  // commands() hands over the codes recorded since its last call, so taking it after every export
  // gives one entry per step and the codes of the set-up are dropped first. An ASSERT in here ends
  // only run() and not the test, so a test that indexes `sent` must check its size first.
  void run() {
    sponsor = with_exchange_pair("sponsor", a);
    responder = with_exchange_pair("responder", b);
    (void)commands();
    ASSERT_EQ(SKF_GenerateAgreementDataWithECC(sponsor, SGD_SM4_ECB, &ra, id_bytes(kSponsorId), id_length(kSponsorId),
                                               &agreement),
              SAR_OK);
    sent.push_back(commands());
    ASSERT_EQ(SKF_GenerateAgreementDataAndKeyWithECC(responder, SGD_SM4_ECB, &pa, &ra, &rb, id_bytes(kResponderId),
                                                     id_length(kResponderId), id_bytes(kSponsorId),
                                                     id_length(kSponsorId), &responder_key),
              SAR_OK);
    sent.push_back(commands());
    ASSERT_EQ(
        SKF_GenerateKeyWithECC(agreement, &pb, &rb, id_bytes(kResponderId), id_length(kResponderId), &sponsor_key),
        SAR_OK);
    sent.push_back(commands());
    // Wraps for pa, the public half of the sponsor container's own pair, so that the next step can
    // unwrap the same blob in that container.
    ASSERT_EQ(
        SKF_ECCExportSessionKey(sponsor, SGD_SM4_ECB, &pa, reinterpret_cast<ECCCIPHERBLOB*>(wrapped.data()), &exported),
        SAR_OK);
    sent.push_back(commands());
    ASSERT_EQ(SKF_ImportSessionKey(sponsor, SGD_SM4_ECB, wrapped.data(), 180, &imported), SAR_OK);
    sent.push_back(commands());
    ULONG length = sizeof public_key;
    ASSERT_EQ(SKF_ExportPublicKey(sponsor, FALSE, reinterpret_cast<BYTE*>(&public_key), &length), SAR_OK);
    sent.push_back(commands());
  }

  // The keys must be declared before pa and pb, which are computed from them: members are
  // initialised in the order of their declaration.
  const Pkey a = sm2_key();
  const Pkey b = sm2_key();
  const ECCPUBLICKEYBLOB pa = sm2_blob(a.get());
  const ECCPUBLICKEYBLOB pb = sm2_blob(b.get());
  HCONTAINER sponsor = nullptr;
  HCONTAINER responder = nullptr;
  ECCPUBLICKEYBLOB ra{};
  ECCPUBLICKEYBLOB rb{};
  ECCPUBLICKEYBLOB public_key{};
  // Written with Buffer(180) because braces around 180 would make a vector with the single element
  // 180.
  Buffer wrapped = Buffer(180);
  HANDLE agreement = nullptr;
  HANDLE responder_key = nullptr;
  HANDLE sponsor_key = nullptr;
  HANDLE exported = nullptr;
  HANDLE imported = nullptr;
  std::vector<Codes> sent;
};

TEST_F(AgreementRun, EachExportSendsItsCommandsInOrder) {
  run();
  ASSERT_EQ(sent.size(), 6u);
  // The sponsor's own Z needs its public key, so the key is read before the digest. No challenge
  // is sent, as this step gives no session key.
  EXPECT_EQ(sent[0], (Codes{kSelect, kSelect, kReadKey, kDigest, kAgree}));
  // Two digests, one for each side. The first comes before any key is read and so can only use the
  // sponsor key passed in; the second follows the read of the container's own key.
  EXPECT_EQ(sent[1], (Codes{kSelect, kSelect, kDigest, kReadKey, kDigest, kChallenge, kAgree}));
  // Only the responder's Z is still missing, since the sponsor's was computed in the first step.
  EXPECT_EQ(sent[2], (Codes{kSelect, kSelect, kDigest, kChallenge, kAgree}));
  EXPECT_EQ(sent[3], (Codes{kSelect, kSelect, kChallenge, kAsymmetric, kChallenge, kLoadKey}));
  EXPECT_EQ(sent[4], (Codes{kSelect, kSelect, kChallenge, kAsymmetric, kChallenge, kLoadKey}));
  EXPECT_EQ(sent[5], (Codes{kSelect, kSelect, kReadKey}));
  // What the container wrapped for its own key it unwraps as the same key.
  EXPECT_EQ(encrypt_block(imported), encrypt_block(exported));
  (void)commands();

  // An algorithm from which no session key is made is refused once the container is selected:
  // an agreement without one, or with an asymmetric id, would end in no key.
  for (const ULONG algorithm : {ULONG{0}, ULONG{0x20400}, ULONG{0x10100}}) {
    SCOPED_TRACE(algorithm);
    ECCPUBLICKEYBLOB temporary{};
    HANDLE handle = nullptr;
    EXPECT_EQ(SKF_GenerateAgreementDataWithECC(sponsor, algorithm, &temporary, id_bytes(kSponsorId),
                                               id_length(kSponsorId), &handle),
              SAR_INVALIDPARAMERR);
    // Exactly the two selects: the refusal comes before a key is read or a digest made. The
    // commands are taken after each call so that every export is judged by itself.
    EXPECT_EQ(commands(), (Codes{kSelect, kSelect}));
    EXPECT_EQ(SKF_GenerateAgreementDataAndKeyWithECC(responder, algorithm, &pa, &ra, &temporary, id_bytes(kResponderId),
                                                     id_length(kResponderId), id_bytes(kSponsorId),
                                                     id_length(kSponsorId), &handle),
              SAR_INVALIDPARAMERR);
    EXPECT_EQ(commands(), (Codes{kSelect, kSelect}));
    // The wrapping export refuses the same ids at the same point but with a different code, which
    // callers can tell apart.
    EXPECT_EQ(
        SKF_ECCExportSessionKey(sponsor, algorithm, &pb, reinterpret_cast<ECCCIPHERBLOB*>(wrapped.data()), &handle),
        SAR_NOTSUPPORTYETERR);
    EXPECT_EQ(commands(), (Codes{kSelect, kSelect}));
  }
}

// The same run with the log on.
class LoggedAgreementRun : public WithLog<AgreementRun> {
 protected:
  // WithLog is laid over AgreementRun, so the same run() is used with the log on and log() gives
  // the text it left.
  LoggedAgreementRun() : WithLog("agree") {}
};

TEST_F(LoggedAgreementRun, LinesNameTheArgumentsAndTheNewHandles) {
  run();
  HANDLE again = nullptr;
  // The agreement was already used up in run(), yet the answer is about the parameter: the id
  // length is checked before the handle is looked up.
  EXPECT_EQ(SKF_GenerateKeyWithECC(agreement, &pb, &rb, id_bytes(kResponderId), 33, &again), SAR_INVALIDPARAMERR);
  ULONG length = 131;
  EXPECT_EQ(SKF_ExportPublicKey(sponsor, FALSE, reinterpret_cast<BYTE*>(&public_key), &length), SAR_INDATALENERR);
  EXPECT_EQ(SKF_ExportPublicKey(sponsor, TRUE, nullptr, &length), SAR_OK);
  EXPECT_EQ(SKF_ImportSessionKey(sponsor, SGD_SM4_ECB, nullptr, 180, &again), SAR_INVALIDPARAMERR);

  const std::string text = log();
  const auto number = [](auto handle) { return std::to_string(handle_number(handle)); };
  const std::string tab = "\r\n\t";
  // Each entry is searched for by itself, so their order in the log is not tested. Many fragments
  // stop right after "= " where a pointer value would follow, as that changes from run to run. The
  // wrapping export prints its algorithm in decimal, 1025, where the others print the same value
  // as 0x401.
  const std::vector<std::string> lines{
      "FUNC: SKF_GenerateAgreementDataWithECC " + tab + "hContainer = " + number(sponsor) + tab + "ulAlgId = 0x401" +
          tab + "pTempECCPubKeyBlob = ",
      tab + "pbID = ",
      tab + "ulIDLen = 15" + tab + "phAgreementHandle = ",
      "FUNC: SKF_GenerateAgreementDataWithECC return: SAR_OK",
      "FUNC: SKF_GenerateAgreementDataAndKeyWithECC " + tab + "hContainer = " + number(responder) + tab +
          "ulAlgId = 0x401" + tab + "pSponsorECCPubKeyBlob = ",
      tab + "pSponsorTempECCPubKeyBlob = ",
      tab + "ulIDLen = 17" + tab + "ulSponsorIDLen = 15" + tab + "phKeyHandle = ",
      "FUNC: SKF_GenerateAgreementDataAndKeyWithECC return: SAR_OK",
      "FUNC: SKF_GenerateKeyWithECC " + tab + "hContainer = " + number(agreement) + tab + "pECCPubKeyBlob = ",
      "FUNC: SKF_GenerateKeyWithECC return: SAR_OK",
      "FUNC: SKF_GenerateKeyWithECC error code: SAR_INVALIDPARAMERR",
      "FUNC: SKF_ECCExportSessionKey " + tab + "hContainer = " + number(sponsor) + tab + "ulAlgId = 1025" + tab +
          "pPubKey = ",
      tab + "phSessionKey = ",
      tab + "*phSessionKey = " + number(exported) + tab,
      "FUNC: SKF_ECCExportSessionKey return: SAR_OK",
      "FUNC: SKF_ImportSessionKey " + tab + "hContainer = " + number(sponsor) + tab + "ulAlgId = 0x401" + tab +
          "pbWrapedData = ",
      tab + "ulWrapedLen = 180" + tab + "phKey = ",
      tab + "*phKey = " + number(imported) + tab,
      "FUNC: SKF_ImportSessionKey return: SAR_OK",
      "FUNC: SKF_ImportSessionKey error code: SAR_INVALIDPARAMERR",
      "FUNC: SKF_ExportPublicKey " + tab + "hContainer = " + number(sponsor) + tab + "bSignFlag = 0" + tab +
          "pbBlob = ",
      tab + "*pulBlobLen = 132\r\n",
      tab + "*pulBlobLen = 131\r\n",
      "FUNC: SKF_ExportPublicKey return: SAR_OK",
      "FUNC: SKF_ExportPublicKey error code: SAR_INDATALENERR",
  };
  // A failure prints the missing fragment together with the whole log.
  for (const std::string& line : lines) EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
}

}  // namespace
}  // namespace skf::api
