// The key blobs and the key-record conversions, judged by OpenSSL: keys that it makes go through
// the blobs and the device library's records, and what comes out is compared with its numbers or
// handed back to it. A fake device library stands in for slots 55 to 57.
#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/rsa.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <vector>

#include "base/kvr.hpp"
#include "skf/blob.hpp"

namespace skf::api {
namespace {

using Buffer = std::vector<u8>;

struct PkeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct BnFree {
  void operator()(BIGNUM* bn) const { BN_free(bn); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using Bn = std::unique_ptr<BIGNUM, BnFree>;

Buffer cat_buffers(const Buffer& a, const Buffer& b) {
  Buffer out(a);
  out.insert(out.end(), b.begin(), b.end());
  return out;
}

// A value followed by the four zero bytes that close the key buffer.
Buffer cat_zeros(Bytes value) {
  Buffer out(value.begin(), value.end());
  out.resize(out.size() + 4);
  return out;
}

// ---- OpenSSL's side ---------------------------------------------------------------------------

Pkey rsa_key(unsigned bits, unsigned exponent) {
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr);
  const Bn e(BN_new());
  BN_set_word(e.get(), exponent);
  EVP_PKEY* key = nullptr;
  const bool made = EVP_PKEY_keygen_init(ctx) == 1 &&
                    EVP_PKEY_CTX_set_rsa_keygen_bits(ctx, static_cast<int>(bits)) == 1 &&
                    EVP_PKEY_CTX_set1_rsa_keygen_pubexp(ctx, e.get()) == 1 && EVP_PKEY_generate(ctx, &key) == 1;
  EVP_PKEY_CTX_free(ctx);
  EXPECT_TRUE(made);
  return Pkey(key);
}

// One key per size and exponent for the whole run: generation is the slow part.
const EVP_PKEY* cached_rsa(unsigned bits, unsigned exponent) {
  static std::map<std::pair<unsigned, unsigned>, Pkey> keys;
  Pkey& key = keys[{bits, exponent}];
  if (!key) key = rsa_key(bits, exponent);
  return key.get();
}

// The number `name` of `key`, big-endian and right-aligned in `width` bytes.
Buffer number(const EVP_PKEY* key, const char* name, std::size_t width) {
  BIGNUM* raw = nullptr;
  EXPECT_EQ(EVP_PKEY_get_bn_param(key, name, &raw), 1) << name;
  const Bn bn(raw);
  Buffer out(width);
  EXPECT_EQ(BN_bn2binpad(bn.get(), out.data(), static_cast<int>(width)), static_cast<int>(width)) << name;
  return out;
}

template <std::size_t N>
void put(std::uint8_t (&field)[N], const Buffer& value) {
  ASSERT_EQ(value.size(), N);
  std::memcpy(field, value.data(), N);
}

template <std::size_t N>
Buffer field(const std::uint8_t (&bytes)[N]) {
  return {bytes, bytes + N};
}

// An RSAPRIVATEKEYBLOB of an OpenSSL key, built field by field from its numbers.
RSAPRIVATEKEYBLOB private_blob(const EVP_PKEY* key, unsigned bits) {
  RSAPRIVATEKEYBLOB blob{};
  blob.AlgID = 0x00010000;
  blob.BitLen = bits;
  put(blob.Modulus, number(key, OSSL_PKEY_PARAM_RSA_N, 256));
  put(blob.PublicExponent, number(key, OSSL_PKEY_PARAM_RSA_E, 4));
  put(blob.PrivateExponent, number(key, OSSL_PKEY_PARAM_RSA_D, 256));
  put(blob.Prime1, number(key, OSSL_PKEY_PARAM_RSA_FACTOR1, 128));
  put(blob.Prime2, number(key, OSSL_PKEY_PARAM_RSA_FACTOR2, 128));
  put(blob.Prime1Exponent, number(key, OSSL_PKEY_PARAM_RSA_EXPONENT1, 128));
  put(blob.Prime2Exponent, number(key, OSSL_PKEY_PARAM_RSA_EXPONENT2, 128));
  put(blob.Coefficient, number(key, OSSL_PKEY_PARAM_RSA_COEFFICIENT1, 128));
  return blob;
}

// An OpenSSL public key made from a blob's numbers; null when OpenSSL refuses them.
Pkey from_data(const char* type, OSSL_PARAM_BLD* build) {
  OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(build);
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, type, nullptr);
  EVP_PKEY* key = nullptr;
  EVP_PKEY_fromdata_init(ctx);
  EVP_PKEY_fromdata(ctx, &key, EVP_PKEY_PUBLIC_KEY, params);
  EVP_PKEY_CTX_free(ctx);
  OSSL_PARAM_free(params);
  OSSL_PARAM_BLD_free(build);
  return Pkey(key);
}

Pkey rsa_public(const RSAPUBLICKEYBLOB& blob) {
  const Bn n(BN_bin2bn(blob.Modulus, sizeof blob.Modulus, nullptr));
  const Bn e(BN_bin2bn(blob.PublicExponent, sizeof blob.PublicExponent, nullptr));
  OSSL_PARAM_BLD* build = OSSL_PARAM_BLD_new();
  OSSL_PARAM_BLD_push_BN(build, OSSL_PKEY_PARAM_RSA_N, n.get());
  OSSL_PARAM_BLD_push_BN(build, OSSL_PKEY_PARAM_RSA_E, e.get());
  return from_data("RSA", build);
}

Pkey sm2_public(const ECCPUBLICKEYBLOB& blob) {
  Buffer point{0x04};
  point.insert(point.end(), blob.XCoordinate + 32, blob.XCoordinate + 64);
  point.insert(point.end(), blob.YCoordinate + 32, blob.YCoordinate + 64);
  OSSL_PARAM_BLD* build = OSSL_PARAM_BLD_new();
  OSSL_PARAM_BLD_push_utf8_string(build, OSSL_PKEY_PARAM_GROUP_NAME, "SM2", 0);
  OSSL_PARAM_BLD_push_octet_string(build, OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size());
  return from_data("SM2", build);
}

const EVP_PKEY* cached_sm2() {
  static const Pkey key(EVP_PKEY_Q_keygen(nullptr, nullptr, "SM2"));
  return key.get();
}

// ---- The fake device library --------------------------------------------------------------------

struct FakeToken {
  std::uint32_t code = KVR_SUCCESS;
  std::uint32_t handle = 0;
  int calls = 0;
  KV_ASYMKEY seen{};         // the record as the layer passed it
  KV_ASYMKEY answer{};       // the numbers given back, and (when not 0) the attribute word
  std::uint32_t word = 0;    // slots 58 and 59: the operation word or the agreement flags
  bool with_record = false;  // slot 58: whether a record came
  Buffer input;              // slots 58 and 59
};
FakeToken g_token;

std::uint32_t answer(std::uint32_t handle, KV_ASYMKEY* record) {
  ++g_token.calls;
  g_token.handle = handle;
  g_token.seen = *record;
  if (g_token.code != KVR_SUCCESS) return g_token.code;
  const std::uint32_t attributes = g_token.answer.attributes ? g_token.answer.attributes : record->attributes;
  *record = g_token.answer;
  record->attributes = attributes;
  return KVR_SUCCESS;
}
std::uint32_t fake_generate(std::uint32_t handle, KV_ASYMKEY* record) { return answer(handle, record); }
std::uint32_t fake_export(std::uint32_t handle, KV_ASYMKEY* record) { return answer(handle, record); }
std::uint32_t fake_import(std::uint32_t handle, const KV_ASYMKEY* record) {
  ++g_token.calls;
  g_token.handle = handle;
  g_token.seen = *record;
  return g_token.code;
}

std::uint32_t fake_operation(std::uint32_t handle, std::uint32_t word, const KV_ASYMKEY* record, const u8* in,
                             std::uint32_t in_length, u8* /*out*/, std::uint32_t* /*out_length*/) {
  ++g_token.calls;
  g_token.handle = handle;
  g_token.word = word;
  g_token.with_record = record != nullptr;
  g_token.seen = record ? *record : KV_ASYMKEY{};
  g_token.input.assign(in, in + in_length);
  return g_token.code;
}
std::uint32_t fake_agree(std::uint32_t handle, std::uint32_t flags, const u8* in, std::uint32_t in_length, u8* /*out*/,
                         std::uint32_t* /*out_length*/) {
  ++g_token.calls;
  g_token.handle = handle;
  g_token.word = flags;
  g_token.input.assign(in, in + in_length);
  return g_token.code;
}

const KV_FUNCLIST* fake_functions() {
  static const KV_FUNCLIST fun = [] {
    KV_FUNCLIST list{};
    list.KV_KEY_GenKeyPair = fake_generate;
    list.KV_KEY_ImportKeyPair = fake_import;
    list.KV_KEY_ExportPublic = fake_export;
    list.KV_KEY_AsymOperation = fake_operation;
    list.KV_KEY_EccAgree = fake_agree;
    return list;
  }();
  return &fun;
}

class BlobTest : public ::testing::Test {
 protected:
  void SetUp() override { g_token = FakeToken{}; }

  static Key key_of(const CipherMethod& method, std::uint32_t flags = 0) {
    Key key;
    key.fun = fake_functions();
    key.method = &method;
    key.device = 0x55;
    key.flags = flags;
    return key;
  }
};

// ---- RSA --------------------------------------------------------------------------------------

struct RsaCase {
  unsigned bits;
  unsigned exponent;
};
constexpr RsaCase kRsaCases[] = {{1024, 65537}, {2048, 65537}, {1024, 3}, {2048, 17}};

// Import: every number of the record is OpenSSL's, the caller's exponent included.
TEST_F(BlobTest, RsaPrivateBlobBecomesTheRecordOfOpenSslNumbers) {
  for (const RsaCase& c : kRsaCases) {
    SCOPED_TRACE(testing::Message() << c.bits << " bits, e = " << c.exponent);
    const EVP_PKEY* pkey = cached_rsa(c.bits, c.exponent);
    const RSAPRIVATEKEYBLOB blob = private_blob(pkey, c.bits);
    g_token = FakeToken{};
    Key key = key_of(skf_method_rsa_sign(), key_flag::kSigningPair | devlib::key::kInContainer);
    ASSERT_EQ(skf_rsa_import(key, Bytes(reinterpret_cast<const u8*>(&blob), sizeof blob)), SAR_OK);
    ASSERT_EQ(g_token.calls, 1);
    EXPECT_EQ(g_token.handle, 0x55u);
    const KV_RSAKEY& r = g_token.seen.rsa;
    EXPECT_EQ(g_token.seen.attributes, 0x21000008u | (c.bits == 1024 ? 0x400u : 0x800u));
    EXPECT_EQ(field(r.n), number(pkey, OSSL_PKEY_PARAM_RSA_N, 256));
    EXPECT_EQ(field(r.e), number(pkey, OSSL_PKEY_PARAM_RSA_E, 256));
    EXPECT_EQ(field(r.d), number(pkey, OSSL_PKEY_PARAM_RSA_D, 256));
    EXPECT_EQ(field(r.p), number(pkey, OSSL_PKEY_PARAM_RSA_FACTOR1, 128));
    EXPECT_EQ(field(r.q), number(pkey, OSSL_PKEY_PARAM_RSA_FACTOR2, 128));
    EXPECT_EQ(field(r.dp), number(pkey, OSSL_PKEY_PARAM_RSA_EXPONENT1, 128));
    EXPECT_EQ(field(r.dq), number(pkey, OSSL_PKEY_PARAM_RSA_EXPONENT2, 128));
    EXPECT_EQ(field(r.qinv), number(pkey, OSSL_PKEY_PARAM_RSA_COEFFICIENT1, 128));
  }
}

// Generation and export: the token's numbers come back as a blob that OpenSSL takes for the same
// public key, and a caller's blob goes into a key object with its own exponent.
TEST_F(BlobTest, RsaPublicKeyOutAndBackIsOpenSslsKey) {
  for (const RsaCase& c : kRsaCases) {
    SCOPED_TRACE(testing::Message() << c.bits << " bits, e = " << c.exponent);
    const EVP_PKEY* pkey = cached_rsa(c.bits, c.exponent);
    const std::size_t k = c.bits / 8;
    g_token = FakeToken{};
    KV_RSAKEY& a = g_token.answer.rsa;
    put(a.n, number(pkey, OSSL_PKEY_PARAM_RSA_N, 256));
    put(a.e, number(pkey, OSSL_PKEY_PARAM_RSA_E, 256));
    put(a.d, number(pkey, OSSL_PKEY_PARAM_RSA_D, 256));
    put(a.qinv, number(pkey, OSSL_PKEY_PARAM_RSA_COEFFICIENT1, 128));

    // Generation on the device: the n field out, n to qinv in the key buffer.
    Key generated = key_of(skf_method_rsa_keyx());
    generated.key_length = static_cast<std::uint32_t>(k);
    Buffer n_out(256);
    ASSERT_EQ(skf_rsa_generate(generated, n_out), SAR_OK);
    EXPECT_EQ(g_token.seen.attributes, 0x1000030u | (c.bits == 1024 ? 0x400u : 0x800u));
    EXPECT_EQ(n_out, field(a.n));
    EXPECT_EQ(generated.key_length, k);
    const Bytes kept(generated.key.span());
    EXPECT_TRUE(std::ranges::equal(kept.subspan(512, 256), Bytes(a.d)));
    EXPECT_TRUE(std::ranges::equal(kept.subspan(1280, 132), cat_zeros(Bytes(a.qinv))));

    // Export of the public part, then the blob.
    g_token.answer.attributes = 0x1010008u | (c.bits == 1024 ? 0x400u : 0x800u);
    Key exported = key_of(skf_method_rsa_keyx(), devlib::key::kPrivate);
    Buffer ne(2 * k);
    std::uint32_t length = 0;
    ASSERT_EQ(skf_rsa_export(exported, ne.data(), &length), SAR_OK);
    EXPECT_EQ(g_token.seen.attributes, 0x1010008u);
    EXPECT_EQ(length, k);
    RSAPUBLICKEYBLOB blob;
    std::memset(&blob, 0xA5, sizeof blob);
    ASSERT_EQ(rsa_public_from_export(ne, blob), SAR_OK);
    EXPECT_EQ(blob.AlgID, 0x00010000u);
    EXPECT_EQ(blob.BitLen, c.bits);
    EXPECT_TRUE(std::all_of(blob.Modulus, blob.Modulus + 256 - k, [](u8 b) { return b == 0; }));
    EXPECT_EQ(field(blob.PublicExponent), number(pkey, OSSL_PKEY_PARAM_RSA_E, 4));
    const Pkey rebuilt = rsa_public(blob);
    ASSERT_TRUE(rebuilt);
    EXPECT_EQ(EVP_PKEY_eq(rebuilt.get(), pkey), 1);

    // And a caller's blob into a key object.
    Key caller = key_of(skf_method_rsa_keyx(), devlib::key::kPublic);
    ASSERT_EQ(rsa_public_to_key(blob, caller), SAR_OK);
    EXPECT_EQ(caller.key_length, k);
    EXPECT_EQ(caller.flags & 0xF00u, c.bits == 1024 ? 0x400u : 0x800u);
    EXPECT_TRUE(std::ranges::equal(Bytes(caller.key.span()).first(256), Bytes(blob.Modulus)));
    EXPECT_TRUE(std::ranges::equal(Bytes(caller.key.span()).subspan(256, 4), Bytes(blob.PublicExponent)));
  }
}

// Slot 58: a caller's public key travels as a record with its own exponent; a key of the token's
// goes without one. The words are the attribute bits worked out by hand.
TEST_F(BlobTest, TransformsSendTheCallersKeyOrNone) {
  const Buffer data{1, 2, 3};
  struct Case {
    BYTE exponent[4];
    std::array<u8, 4> sent;
  };
  for (const Case& c : {Case{{0, 0, 0, 3}, {0, 0, 0, 3}}, Case{{0, 0, 0, 0}, {0, 1, 0, 1}}}) {
    SCOPED_TRACE(int(c.exponent[3]));
    RSAPUBLICKEYBLOB pub{0x10000, 1024, {}, {}};
    std::memcpy(pub.PublicExponent, c.exponent, 4);
    std::fill(pub.Modulus + 128, pub.Modulus + 256, u8{0xC5});
    g_token = FakeToken{};
    Key caller = key_of(skf_method_rsa_sign(), devlib::key::kPublic | key_flag::kVerify);
    ASSERT_EQ(rsa_public_to_key(pub, caller), SAR_OK);
    std::uint32_t length = 128;
    ASSERT_EQ(skf_rsa_transform(caller, data, nullptr, &length), SAR_OK);
    EXPECT_EQ(g_token.handle, 0x55u);
    EXPECT_EQ(g_token.word, 0x1010421u);
    ASSERT_TRUE(g_token.with_record);
    EXPECT_EQ(g_token.seen.attributes, 0x1010401u);
    EXPECT_EQ(field(g_token.seen.rsa.n), field(pub.Modulus));
    Buffer e(256);
    std::copy(c.sent.begin(), c.sent.end(), e.end() - 4);
    EXPECT_EQ(field(g_token.seen.rsa.e), e);
    EXPECT_EQ(field(g_token.seen.rsa.d), Buffer(256));
    EXPECT_EQ(g_token.input, data);
  }

  // The container's signing pair: no record.
  Key own = key_of(skf_method_rsa_sign(), key_flag::kSigningPair | key_flag::kContainerKey);
  std::uint32_t length = 256;
  ASSERT_EQ(skf_rsa_transform(own, data, nullptr, &length), SAR_OK);
  EXPECT_FALSE(g_token.with_record);
  EXPECT_EQ(g_token.word, 0x21000028u);

  // SM2: a caller's X and Y fields as a record; the token's own pair with the size bits only.
  const EVP_PKEY* pkey = cached_sm2();
  const Buffer x = number(pkey, OSSL_PKEY_PARAM_EC_PUB_X, 64);
  const Buffer y = number(pkey, OSSL_PKEY_PARAM_EC_PUB_Y, 64);
  ECCPUBLICKEYBLOB blob{256, {}, {}};
  put(blob.XCoordinate, x);
  put(blob.YCoordinate, y);
  Key sm2_caller = key_of(skf_method_sm2_sign(), devlib::key::kPublic | key_flag::kVerify);
  sm2_public_to_key(blob, sm2_caller);
  ASSERT_EQ(skf_sm2_transform(sm2_caller, data, nullptr, &length), SAR_OK);
  EXPECT_EQ(g_token.word, 0x2010001u);
  ASSERT_TRUE(g_token.with_record);
  EXPECT_EQ(g_token.seen.attributes, 0x2010101u);
  EXPECT_EQ(field(g_token.seen.sm2.x), x);
  EXPECT_EQ(field(g_token.seen.sm2.y), y);
  EXPECT_EQ(field(g_token.seen.sm2.d), Buffer(64));
  Key sm2_own = key_of(skf_method_sm2_keyx(), key_flag::kContainerKey | key_flag::kPrivateDecrypt);
  ASSERT_EQ(skf_sm2_transform(sm2_own, data, nullptr, &length), SAR_OK);
  EXPECT_FALSE(g_token.with_record);
  EXPECT_EQ(g_token.word, 0x200010Bu);

  // A failure comes back mapped.
  g_token.code = KVR_INVALID_PARAM;
  EXPECT_EQ(skf_sm2_transform(sm2_own, data, nullptr, &length), SAR_INVALIDPARAMERR);
}

// Slot 59 goes to the container with the container bit and to the session key's device without
// it; its code comes back as the device library gave it.
TEST_F(BlobTest, AgreementReachesTheContainerOrTheDevice) {
  Agreement agreement;
  agreement.container = 0x77;
  agreement.session_key.emplace(key_of(skf_method_sm2_keyx()));
  agreement.session_key->device = 0x66;
  const Buffer data(64, 0x12);
  for (const std::uint32_t flags : {0x8u | 2u, 1u}) {
    SCOPED_TRACE(flags);
    std::uint32_t length = 0;
    ASSERT_EQ(skf_sm2_agree(agreement, flags, data, nullptr, &length), KVR_SUCCESS);
    EXPECT_EQ(g_token.handle, (flags & 8u) != 0 ? 0x77u : 0x66u);
    EXPECT_EQ(g_token.word, flags);
    EXPECT_EQ(g_token.input, data);
  }
  g_token.code = KVR_INVALID_PARAM;
  std::uint32_t length = 0;
  EXPECT_EQ(skf_sm2_agree(agreement, 1, data, nullptr, &length), KVR_INVALID_PARAM);
}

// The exponent field: 0 and 65537 in either byte order mean 65537; any other is kept.
TEST(RsaExponent, ZeroAndBothOrdersOf65537Mean65537) {
  struct Case {
    BYTE field[4];
    std::array<u8, 4> expected;
  };
  const Case cases[] = {
      {{0, 0, 0, 0}, {0, 1, 0, 1}}, {{0, 1, 0, 1}, {0, 1, 0, 1}},       {{1, 0, 1, 0}, {0, 1, 0, 1}},
      {{0, 0, 0, 3}, {0, 0, 0, 3}}, {{0, 0, 0, 0x11}, {0, 0, 0, 0x11}}, {{3, 0, 0, 0}, {3, 0, 0, 0}},
      {{0, 1, 0, 0}, {0, 1, 0, 0}},
  };
  for (const Case& c : cases) EXPECT_EQ(rsa_exponent(c.field), c.expected) << int(c.field[0]) << int(c.field[3]);

  // Import of a pair whose field is 0 sends 65537.
  RSAPRIVATEKEYBLOB blob = private_blob(cached_rsa(1024, 65537), 1024);
  std::memset(blob.PublicExponent, 0, 4);
  KV_ASYMKEY record{};
  std::uint32_t size = 0;
  ASSERT_EQ(rsa_private_to_record(blob, record, size), SAR_OK);
  EXPECT_EQ(size, 0x400u);
  EXPECT_EQ(Buffer(record.rsa.e + 252, record.rsa.e + 256), (Buffer{0, 1, 0, 1}));
}

// ---- SM2 --------------------------------------------------------------------------------------

// A generated pair comes out as a public blob of OpenSSL's key; the private blob goes to the
// token as D; a signature of OpenSSL's passes through both blob forms and still verifies.
TEST_F(BlobTest, Sm2KeysAndSignaturesMatchOpenSsl) {
  const EVP_PKEY* pkey = cached_sm2();
  const Buffer x = number(pkey, OSSL_PKEY_PARAM_EC_PUB_X, 64);
  const Buffer y = number(pkey, OSSL_PKEY_PARAM_EC_PUB_Y, 64);
  const Buffer d = number(pkey, OSSL_PKEY_PARAM_PRIV_KEY, 64);
  put(g_token.answer.sm2.x, x);
  put(g_token.answer.sm2.y, y);
  put(g_token.answer.sm2.d, d);

  for (const std::uint32_t flags : {0u, devlib::key::kInContainer}) {
    SCOPED_TRACE(flags);
    Key key = key_of(skf_method_sm2_keyx(), flags);
    key.key_length = 256;
    Buffer out(192, 0xEE);
    ASSERT_EQ(skf_sm2_generate(key, out), SAR_OK);
    EXPECT_EQ(g_token.seen.attributes, 0x2000100u | flags);
    const Buffer xy(out.begin(), out.begin() + 128);
    EXPECT_EQ(xy, cat_buffers(x, y));
    // A device key gives its D; a container key keeps it.
    EXPECT_EQ(Buffer(out.begin() + 128, out.end()), flags ? Buffer(64, 0xEE) : d);
    EXPECT_TRUE(std::ranges::equal(Bytes(key.key.span()).first(128), Bytes(xy)));

    ECCPUBLICKEYBLOB blob;
    std::memset(&blob, 0xA5, sizeof blob);
    sm2_public_from_fields(Bytes(xy).first(64), Bytes(xy).subspan(64), blob);
    EXPECT_EQ(blob.BitLen, 256u);
    const Pkey rebuilt = sm2_public(blob);
    ASSERT_TRUE(rebuilt);
    EXPECT_EQ(EVP_PKEY_eq(rebuilt.get(), pkey), 1);
  }

  // A container key's output holds X and Y only, whatever word the device library gives back.
  g_token.answer.attributes = 0x2030100u;
  Key container_key = key_of(skf_method_sm2_keyx(), devlib::key::kInContainer);
  container_key.key_length = 256;
  Buffer room(192, 0xEE);
  ASSERT_EQ(skf_sm2_generate(container_key, MutableBytes(room).first(128)), SAR_OK);
  EXPECT_EQ(Buffer(room.begin() + 128, room.end()), Buffer(64, 0xEE));
  g_token.answer.attributes = 0;

  // From the token's X || Y: the leading halves are zero whatever the buffer held.
  ECCPUBLICKEYBLOB from_token;
  std::memset(&from_token, 0xA5, sizeof from_token);
  const Buffer token_xy = cat_buffers(Buffer(x.begin() + 32, x.end()), Buffer(y.begin() + 32, y.end()));
  ASSERT_EQ(sm2_public_from_token(token_xy, from_token), SAR_OK);
  EXPECT_EQ(field(from_token.XCoordinate), x);
  EXPECT_EQ(field(from_token.YCoordinate), y);
  Key caller = key_of(skf_method_sm2_sign());
  sm2_public_to_key(from_token, caller);
  EXPECT_EQ(caller.key_length, 64u);
  EXPECT_TRUE(std::ranges::equal(Bytes(caller.key.span()).first(128), Bytes(cat_buffers(x, y))));

  // The private blob as the D source of an import.
  ECCPRIVATEKEYBLOB private_key{256, {}};
  put(private_key.PrivateKey, d);
  Key importing = key_of(skf_method_sm2_keyx(), devlib::key::kPrivate);
  ASSERT_EQ(skf_sm2_import(importing, sm2_private_source(private_key)), SAR_OK);
  EXPECT_EQ(g_token.seen.attributes, 0x2020100u);
  EXPECT_EQ(field(g_token.seen.sm2.d), d);
  EXPECT_EQ(field(g_token.seen.sm2.x), Buffer(64));

  // OpenSSL's signature: r || s through the blob and back, then verified by OpenSSL.
  const Buffer message{'a', 'b', 'c'};
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  ASSERT_EQ(EVP_DigestSignInit(md, nullptr, EVP_sm3(), nullptr, const_cast<EVP_PKEY*>(pkey)), 1);
  std::size_t der_length = 0;
  ASSERT_EQ(EVP_DigestSign(md, nullptr, &der_length, message.data(), message.size()), 1);
  Buffer der(der_length);
  ASSERT_EQ(EVP_DigestSign(md, der.data(), &der_length, message.data(), message.size()), 1);
  EVP_MD_CTX_free(md);
  const u8* p = der.data();
  ECDSA_SIG* sig = d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(der_length));
  ASSERT_NE(sig, nullptr);
  Buffer rs(64);
  BN_bn2binpad(ECDSA_SIG_get0_r(sig), rs.data(), 32);
  BN_bn2binpad(ECDSA_SIG_get0_s(sig), rs.data() + 32, 32);
  ECDSA_SIG_free(sig);

  ECCSIGNATUREBLOB signature;
  std::memset(&signature, 0xA5, sizeof signature);
  ASSERT_EQ(sm2_signature_from_token(rs, signature), SAR_OK);
  EXPECT_TRUE(std::all_of(signature.r, signature.r + 32, [](u8 b) { return b == 0; }));
  EXPECT_TRUE(std::all_of(signature.s, signature.s + 32, [](u8 b) { return b == 0; }));
  const auto back = sm2_signature_to_token(signature);
  ECDSA_SIG* again = ECDSA_SIG_new();
  ECDSA_SIG_set0(again, BN_bin2bn(back.data(), 32, nullptr), BN_bin2bn(back.data() + 32, 32, nullptr));
  u8* encoded = nullptr;
  const int encoded_length = i2d_ECDSA_SIG(again, &encoded);
  ECDSA_SIG_free(again);
  ASSERT_GT(encoded_length, 0);
  md = EVP_MD_CTX_new();
  ASSERT_EQ(EVP_DigestVerifyInit(md, nullptr, EVP_sm3(), nullptr, const_cast<EVP_PKEY*>(pkey)), 1);
  EXPECT_EQ(EVP_DigestVerify(md, encoded, static_cast<std::size_t>(encoded_length), message.data(), message.size()), 1);
  EVP_MD_CTX_free(md);
  OPENSSL_free(encoded);
}

// r = s = 1 by hand: 31 zero bytes and 01 in each value, every other byte zero.
TEST(Sm2Signature, SmallValuesAreRightAligned) {
  Buffer rs(64);
  rs[31] = 1;
  rs[63] = 1;
  ECCSIGNATUREBLOB blob;
  std::memset(&blob, 0xA5, sizeof blob);
  ASSERT_EQ(sm2_signature_from_token(rs, blob), SAR_OK);
  Buffer expected(128);
  expected[63] = 1;
  expected[127] = 1;
  EXPECT_EQ(Buffer(reinterpret_cast<const u8*>(&blob), reinterpret_cast<const u8*>(&blob) + 128), expected);
}

// A token ciphertext of a 16-byte session key: a 180-byte blob, laid out by hand, and back.
TEST(EccCipher, TokenStringAndBlobByHand) {
  Buffer token;
  for (const u8 fill : {u8{0x11}, u8{0x22}, u8{0x33}}) token.insert(token.end(), 32, fill);
  for (u8 i = 0; i < 16; ++i) token.push_back(static_cast<u8>(0x40 + i));
  EXPECT_EQ(ecc_cipher_blob_size(16), 180u);
  Buffer out(180, 0xA5);
  ASSERT_EQ(ecc_cipher_from_token(token, out), SAR_OK);
  Buffer expected(180);
  std::fill_n(expected.begin() + 32, 32, 0x11);
  std::fill_n(expected.begin() + 96, 32, 0x22);
  std::fill_n(expected.begin() + 128, 32, 0x33);
  expected[160] = 16;
  std::copy(token.begin() + 96, token.end(), expected.begin() + 164);
  EXPECT_EQ(out, expected);

  TokenCipher back;
  ASSERT_EQ(ecc_cipher_to_token(*reinterpret_cast<const ECCCIPHERBLOB*>(out.data()), out.size(), back), SAR_OK);
  EXPECT_EQ(Buffer(back.view().begin(), back.view().end()), token);

  // The same blob in an envelope: 32 bytes of the encrypted key from offset 44.
  Buffer envelope(208 + 180);
  envelope[4] = 0x01;  // ulSymmAlgID 0x401
  envelope[5] = 0x04;
  envelope[9] = 0x01;  // ulBits 256
  for (std::size_t i = 12; i < 76; ++i) envelope[i] = static_cast<u8>(i);
  std::copy(out.begin(), out.end(), envelope.begin() + 208);
  Envelope read;
  ASSERT_EQ(read_envelope(*reinterpret_cast<const ENVELOPEDKEYBLOB*>(envelope.data()), envelope.size(), read), SAR_OK);
  EXPECT_EQ(read.symmetric_algorithm, 0x401u);
  EXPECT_EQ(read.encrypted_private.data(), envelope.data() + 44);
  EXPECT_EQ(read.encrypted_private.size(), 32u);
  EXPECT_EQ(reinterpret_cast<const u8*>(read.public_key), envelope.data() + 76);
  EXPECT_EQ(Buffer(read.session_key.view().begin(), read.session_key.view().end()), token);
}

// ---- Malformed sizes ----------------------------------------------------------------------------

TEST_F(BlobTest, MalformedSizesAreRefused) {
  for (const std::uint32_t bits : {0u, 512u, 1023u, 1536u, 4096u, 0x00040000u}) {
    SCOPED_TRACE(bits);
    RSAPUBLICKEYBLOB pub{0x10000, bits, {}, {0, 1, 0, 1}};
    Key key = key_of(skf_method_rsa_keyx());
    key.key_length = 7;
    EXPECT_EQ(rsa_public_to_key(pub, key), SAR_INVALIDPARAMERR);
    EXPECT_EQ(key.key_length, 7u);
    EXPECT_EQ(key.flags, 0u);
    RSAPRIVATEKEYBLOB pair{};
    pair.BitLen = bits;
    EXPECT_EQ(skf_rsa_import(key, Bytes(reinterpret_cast<const u8*>(&pair), sizeof pair)), SAR_INVALIDPARAMERR);
  }
  Key key = key_of(skf_method_rsa_keyx());
  RSAPRIVATEKEYBLOB pair{};
  pair.BitLen = 1024;
  EXPECT_EQ(skf_rsa_import(key, Bytes(reinterpret_cast<const u8*>(&pair), sizeof pair - 1)), SAR_INDATALENERR);
  EXPECT_EQ(g_token.calls, 0);

  RSAPUBLICKEYBLOB pub{};
  for (const std::size_t size : {0u, 2u, 255u, 258u, 384u, 514u}) {
    EXPECT_EQ(rsa_public_from_export(Buffer(size), pub), SAR_INDATALENERR) << size;
  }

  ECCPUBLICKEYBLOB ecc{};
  ECCSIGNATUREBLOB signature{};
  for (const std::size_t size : {0u, 63u, 65u, 128u}) {
    EXPECT_EQ(sm2_public_from_token(Buffer(size), ecc), SAR_INDATALENERR) << size;
    EXPECT_EQ(sm2_signature_from_token(Buffer(size), signature), SAR_INDATALENERR) << size;
  }

  // Cipher blobs: what the buffer lacks, and a C2 beyond the working buffer.
  struct CipherCase {
    std::uint32_t cipher_len;
    std::optional<std::size_t> available;
    std::uint32_t expected;
  };
  const CipherCase ciphers[] = {
      {16, 163, SAR_INDATALENERR},
      {16, 179, SAR_INDATALENERR},
      {16, 180, SAR_OK},
      {0xFFFFFFFF, 180, SAR_INDATALENERR},
      {928, std::nullopt, SAR_OK},
      {929, std::nullopt, SAR_MEMORYERR},
      {0xFFFFFFFF, std::nullopt, SAR_MEMORYERR},
  };
  Buffer cipher_blob(164 + 928);
  for (const CipherCase& c : ciphers) {
    SCOPED_TRACE(c.cipher_len);
    std::memcpy(cipher_blob.data() + 160, &c.cipher_len, 4);
    TokenCipher out;
    EXPECT_EQ(ecc_cipher_to_token(*reinterpret_cast<const ECCCIPHERBLOB*>(cipher_blob.data()), c.available, out),
              c.expected);
  }
  // An empty C2: the blob's first Cipher byte is zeroed too.
  Buffer empty_c2(165, 0xA5);
  ASSERT_EQ(ecc_cipher_from_token(Buffer(96, 0x33), empty_c2), SAR_OK);
  EXPECT_EQ(empty_c2[160], 0u);
  EXPECT_EQ(empty_c2[164], 0u);
  Buffer blob_out(179);
  EXPECT_EQ(ecc_cipher_from_token(Buffer(95), blob_out), SAR_INDATALENERR);
  EXPECT_EQ(ecc_cipher_from_token(Buffer(96 + 16), blob_out), SAR_BUFFER_TOO_SMALL);
  EXPECT_TRUE(std::all_of(blob_out.begin(), blob_out.end(), [](u8 b) { return b == 0; }));

  // Envelopes: a private key of another size, a buffer shorter than the header or its cipher.
  struct EnvelopeCase {
    std::uint32_t bits;
    std::size_t available;
    std::uint32_t cipher_len;
    std::uint32_t expected;
  };
  const EnvelopeCase envelopes[] = {
      {0, 388, 16, SAR_INVALIDPARAMERR}, {128, 388, 16, SAR_INVALIDPARAMERR}, {512, 388, 16, SAR_INVALIDPARAMERR},
      {256, 207, 16, SAR_INDATALENERR},  {256, 387, 16, SAR_INDATALENERR},    {256, 388, 16, SAR_OK},
  };
  Buffer envelope(388);
  for (const EnvelopeCase& c : envelopes) {
    SCOPED_TRACE(testing::Message() << c.bits << " " << c.available);
    std::memcpy(envelope.data() + 8, &c.bits, 4);
    std::memcpy(envelope.data() + 368, &c.cipher_len, 4);
    Envelope read;
    EXPECT_EQ(read_envelope(*reinterpret_cast<const ENVELOPEDKEYBLOB*>(envelope.data()), c.available, read),
              c.expected);
  }

  // SM2 sources and outputs shorter than what they must hold; the token is not reached.
  Key sm2_pair = key_of(skf_method_sm2_keyx(), devlib::key::kPublic | devlib::key::kPrivate);
  EXPECT_EQ(skf_sm2_import(sm2_pair, Buffer(191)), SAR_INDATALENERR);
  Key device_key = key_of(skf_method_sm2_keyx());
  device_key.key_length = 256;
  Buffer short_out(191);
  EXPECT_EQ(skf_sm2_generate(device_key, short_out), SAR_BUFFER_TOO_SMALL);
  // An RSA generation of another size than 1024 or 2048 bits (the key length is in bytes).
  for (const std::uint32_t bytes : {0u, 64u, 192u, 512u, 1024u}) {
    Key rsa = key_of(skf_method_rsa_keyx());
    rsa.key_length = bytes;
    EXPECT_EQ(skf_rsa_generate(rsa, {}), SAR_INVALIDPARAMERR) << bytes;
  }
  EXPECT_EQ(g_token.calls, 0);
}

// A device-library failure comes back mapped and leaves the key object as it was.
TEST_F(BlobTest, TokenFailureCopiesNothing) {
  g_token.code = KVR_INVALID_PARAM;
  std::fill_n(g_token.answer.rsa.n, 256, 0x77);
  Key key = key_of(skf_method_rsa_keyx());
  key.key_length = 128;
  Buffer out(256, 0xEE);
  EXPECT_EQ(skf_rsa_generate(key, out), SAR_INVALIDPARAMERR);
  EXPECT_EQ(out, Buffer(256, 0xEE));
  EXPECT_TRUE(std::ranges::all_of(key.key.span(), [](u8 b) { return b == 0; }));
  Key sm2 = key_of(skf_method_sm2_keyx());
  EXPECT_EQ(skf_sm2_export(sm2, nullptr, nullptr), SAR_INVALIDPARAMERR);
  EXPECT_TRUE(std::ranges::all_of(sm2.key.span(), [](u8 b) { return b == 0; }));
}

// The method records and the blob sizes the exports rely on.
TEST(MethodRecords, NamesFamiliesAndSizes) {
  struct Case {
    const CipherMethod& method;
    const char* name;
    std::uint32_t family;
    std::uint32_t max_bits;
  };
  const Case cases[] = {
      {skf_method_rsa_sign(), "SIGN", 0x1000000, 2048},    {skf_method_rsa_keyx(), "KEYX", 0x1000000, 2048},
      {skf_method_sm2_sign(), "SM2 SIGN", 0x2000000, 256}, {skf_method_sm2_keyx(), "SM2 KEYX", 0x2000000, 256},
      {skf_method_sm2_wrap(), "SM2 WRAP", 0x20200, 256},
  };
  for (const Case& c : cases) {
    EXPECT_STREQ(c.method.name, c.name);
    EXPECT_EQ(c.method.family, c.family);
    EXPECT_EQ(c.method.max_bits, c.max_bits);
  }
  EXPECT_EQ(sizeof(ECCPUBLICKEYBLOB), 132u);
  EXPECT_EQ(sizeof(ECCPRIVATEKEYBLOB), 68u);
  EXPECT_EQ(sizeof(ECCSIGNATUREBLOB), 128u);
  EXPECT_EQ(offsetof(ECCCIPHERBLOB, Cipher), 164u);
  EXPECT_EQ(sizeof(RSAPUBLICKEYBLOB), 268u);
  EXPECT_EQ(sizeof(RSAPRIVATEKEYBLOB), 1164u);
  EXPECT_EQ(offsetof(ENVELOPEDKEYBLOB, ECCCipherBlob), 208u);
}

}  // namespace
}  // namespace skf::api
