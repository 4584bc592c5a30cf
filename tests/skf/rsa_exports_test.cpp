// The random and RSA exports against the simulated token, judged by OpenSSL: it verifies what the
// token signs and decrypts what the layer wraps, its keys are imported and used, and its raw RSA
// is what the raw exports must equal.
#include <gtest/gtest.h>
#include <openssl/param_build.h>
#include <openssl/rsa.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <vector>

#include "skf/blob.hpp"
#include "skf/crypto_object.hpp"
#include "skf/token_exports.hpp"

namespace skf::api {
namespace {

using namespace testing;

// BN_free accepts null, so an empty Bn needs no special case. The alias lets key_of keep several
// numbers alive in a vector without freeing them by hand.
struct BnFree {
  void operator()(BIGNUM* bn) const { BN_free(bn); }
};
using Bn = std::unique_ptr<BIGNUM, BnFree>;

// An OpenSSL RSA key with the public exponent `e`.
Pkey rsa_key_e(unsigned bits, unsigned long e) {
  // EXPECT_TRUE does not stop the function, so a failed key generation still frees the context and
  // returns an empty Pkey. The set1 call copies the exponent, which therefore stays owned by
  // `exponent` and is freed on return.
  EVP_PKEY_CTX* context = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr);
  const Bn exponent(BN_new());
  BN_set_word(exponent.get(), e);
  EVP_PKEY* key = nullptr;
  EXPECT_TRUE(context && EVP_PKEY_keygen_init(context) == 1 &&
              EVP_PKEY_CTX_set_rsa_keygen_bits(context, static_cast<int>(bits)) == 1 &&
              EVP_PKEY_CTX_set1_rsa_keygen_pubexp(context, exponent.get()) == 1 && EVP_PKEY_keygen(context, &key) == 1);
  EVP_PKEY_CTX_free(context);
  return Pkey(key);
}

// Whole bytes of the modulus: 1024 bits give 128 and 2048 give 256. The division drops a
// remainder, so the helper suits key sizes that are multiples of 8.
std::size_t modulus_bytes(const EVP_PKEY* key) { return static_cast<std::size_t>(EVP_PKEY_get_bits(key) / 8); }

// Fills the blob with numbers right-aligned in their fields. The blob starts zeroed because
// put_number writes just the last `width` bytes: a 1024-bit modulus takes the last 128 of the 256
// bytes, and the 128 in front must stay zero.
RSAPUBLICKEYBLOB public_blob(const EVP_PKEY* key) {
  RSAPUBLICKEYBLOB blob{};
  blob.AlgID = 0x00010000;
  blob.BitLen = static_cast<ULONG>(EVP_PKEY_get_bits(key));
  put_number(key, OSSL_PKEY_PARAM_RSA_N, blob.Modulus, modulus_bytes(key));
  // The exponent has four big-endian bytes, so 65537 becomes 00 01 00 01 and 3 becomes 00 00 00
  // 03. A larger exponent than that would fail the width check inside put_number.
  put_number(key, OSSL_PKEY_PARAM_RSA_E, blob.PublicExponent, 4);
  return blob;
}

// The private counterpart of public_blob, with the same right alignment. The modulus and D take k
// bytes, while the primes, their exponents and the coefficient take k / 2: for 1024 bits that is
// 128 and 64.
RSAPRIVATEKEYBLOB private_blob(const EVP_PKEY* key) {
  RSAPRIVATEKEYBLOB blob{};
  const std::size_t k = modulus_bytes(key);
  blob.AlgID = 0x00010000;
  blob.BitLen = static_cast<ULONG>(8 * k);
  put_number(key, OSSL_PKEY_PARAM_RSA_N, blob.Modulus, k);
  put_number(key, OSSL_PKEY_PARAM_RSA_E, blob.PublicExponent, 4);
  put_number(key, OSSL_PKEY_PARAM_RSA_D, blob.PrivateExponent, k);
  put_number(key, OSSL_PKEY_PARAM_RSA_FACTOR1, blob.Prime1, k / 2);
  put_number(key, OSSL_PKEY_PARAM_RSA_FACTOR2, blob.Prime2, k / 2);
  put_number(key, OSSL_PKEY_PARAM_RSA_EXPONENT1, blob.Prime1Exponent, k / 2);
  put_number(key, OSSL_PKEY_PARAM_RSA_EXPONENT2, blob.Prime2Exponent, k / 2);
  put_number(key, OSSL_PKEY_PARAM_RSA_COEFFICIENT1, blob.Coefficient, k / 2);
  return blob;
}

// With no target given, BN_bin2bn allocates the number and the caller owns it. Leading zero bytes
// do not change the value, so a whole right-aligned field can be passed whatever the key size.
BIGNUM* number(const BYTE* field, std::size_t size) { return BN_bin2bn(field, static_cast<int>(size), nullptr); }

// An OpenSSL key of a blob's numbers: the public part, or with a private blob the whole pair.
Pkey key_of(const RSAPUBLICKEYBLOB& blob, const RSAPRIVATEKEYBLOB* pair = nullptr) {
  // Turns blob fields into an OpenSSL key in three steps: push the numbers into a builder, flatten
  // them into parameters, import those. N and E come from `blob` even when `pair` is given, so
  // both must describe the same key, as public_of arranges.
  OSSL_PARAM_BLD* build = OSSL_PARAM_BLD_new();
  // The builder keeps pointers to the pushed numbers until OSSL_PARAM_BLD_to_param runs, so this
  // vector must outlive that call. When it grows, just the owning pointers move; the BIGNUMs stay
  // where they are.
  std::vector<Bn> numbers;
  const auto push = [&](const char* name, const BYTE* field, std::size_t size) {
    numbers.emplace_back(number(field, size));
    OSSL_PARAM_BLD_push_BN(build, name, numbers.back().get());
  };
  push(OSSL_PKEY_PARAM_RSA_N, blob.Modulus, sizeof blob.Modulus);
  push(OSSL_PKEY_PARAM_RSA_E, blob.PublicExponent, sizeof blob.PublicExponent);
  // The numbers pushed here have to match the selection given to EVP_PKEY_fromdata below:
  // EVP_PKEY_KEYPAIR when the private numbers are present, EVP_PKEY_PUBLIC_KEY when they are not.
  if (pair) {
    push(OSSL_PKEY_PARAM_RSA_D, pair->PrivateExponent, sizeof pair->PrivateExponent);
    push(OSSL_PKEY_PARAM_RSA_FACTOR1, pair->Prime1, sizeof pair->Prime1);
    push(OSSL_PKEY_PARAM_RSA_FACTOR2, pair->Prime2, sizeof pair->Prime2);
    push(OSSL_PKEY_PARAM_RSA_EXPONENT1, pair->Prime1Exponent, sizeof pair->Prime1Exponent);
    push(OSSL_PKEY_PARAM_RSA_EXPONENT2, pair->Prime2Exponent, sizeof pair->Prime2Exponent);
    push(OSSL_PKEY_PARAM_RSA_COEFFICIENT1, pair->Coefficient, sizeof pair->Coefficient);
  }
  // The parameters hold their own copy of the values, separate from the builder, which is why both
  // are freed at the end.
  OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(build);
  EVP_PKEY_CTX* context = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr);
  EVP_PKEY* key = nullptr;
  EXPECT_TRUE(context && EVP_PKEY_fromdata_init(context) == 1 &&
              EVP_PKEY_fromdata(context, &key, pair ? EVP_PKEY_KEYPAIR : EVP_PKEY_PUBLIC_KEY, params) == 1);
  EVP_PKEY_CTX_free(context);
  OSSL_PARAM_free(params);
  OSSL_PARAM_BLD_free(build);
  return Pkey(key);
}

// Copies the fields whole, so the numbers keep their right alignment and their leading zeros.
// key_of needs this public half beside the private blob.
RSAPUBLICKEYBLOB public_of(const RSAPRIVATEKEYBLOB& pair) {
  RSAPUBLICKEYBLOB blob{};
  blob.AlgID = pair.AlgID;
  blob.BitLen = pair.BitLen;
  std::memcpy(blob.Modulus, pair.Modulus, sizeof blob.Modulus);
  std::memcpy(blob.PublicExponent, pair.PublicExponent, sizeof blob.PublicExponent);
  return blob;
}

enum class Op { Encrypt, Decrypt, Sign, Recover };

// OpenSSL's RSA with `padding`, no digest: encryption, decryption, signature, or the data a
// signature carries.
Buffer openssl_rsa(EVP_PKEY* key, Op op, const Buffer& in, int padding) {
  // The order is fixed: the operation is initialised, then the padding is set, then the operation
  // runs. OpenSSL refuses a padding on a context that has no operation yet, hence the two switches
  // over the same `op`.
  EVP_PKEY_CTX* context = EVP_PKEY_CTX_new(key, nullptr);
  int ready = 0;
  switch (op) {
    case Op::Encrypt: ready = EVP_PKEY_encrypt_init(context); break;
    case Op::Decrypt: ready = EVP_PKEY_decrypt_init(context); break;
    case Op::Sign: ready = EVP_PKEY_sign_init(context); break;
    case Op::Recover: ready = EVP_PKEY_verify_recover_init(context); break;
  }
  // Room for a result of up to 4096 bits. `length` goes in as this capacity and comes back as the
  // size written.
  Buffer out(512);
  size_t length = out.size();
  int done = 0;
  if (ready == 1 && EVP_PKEY_CTX_set_rsa_padding(context, padding) == 1) {
    switch (op) {
      case Op::Encrypt: done = EVP_PKEY_encrypt(context, out.data(), &length, in.data(), in.size()); break;
      case Op::Decrypt: done = EVP_PKEY_decrypt(context, out.data(), &length, in.data(), in.size()); break;
      case Op::Sign: done = EVP_PKEY_sign(context, out.data(), &length, in.data(), in.size()); break;
      case Op::Recover: done = EVP_PKEY_verify_recover(context, out.data(), &length, in.data(), in.size()); break;
    }
  }
  EVP_PKEY_CTX_free(context);
  // A failure at any step gives an empty buffer. Callers notice it by size: a comparison with k
  // output bytes, or an expected size of 16, cannot succeed against an empty result.
  out.resize(done == 1 ? length : 0);
  return out;
}

// With no digest set, OpenSSL compares the padded data itself, without a DigestInfo in front. That
// matches what openssl_rsa signs and what the tests hand to the token. A mismatch and an error
// both give false.
bool openssl_verifies(EVP_PKEY* key, const Buffer& data, const Buffer& signature) {
  EVP_PKEY_CTX* context = EVP_PKEY_CTX_new(key, nullptr);
  const bool ok = context && EVP_PKEY_verify_init(context) == 1 &&
                  EVP_PKEY_CTX_set_rsa_padding(context, RSA_PKCS1_PADDING) == 1 &&
                  EVP_PKEY_verify(context, signature.data(), signature.size(), data.data(), data.size()) == 1;
  EVP_PKEY_CTX_free(context);
  return ok;
}

// Predictable bytes that step by 7 modulo 256: seed 1 gives 1, 8, 15 and so on. As 7 is odd, the
// sequence repeats after 256 bytes and not before, so shifted data shows up; buffers with
// different seeds differ in every byte.
Buffer pattern(std::size_t size, std::uint8_t seed) {
  Buffer bytes(size);
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(seed + 7 * i);
  return bytes;
}

// A raw RSA input below every modulus of its length: a zero byte in front.
Buffer raw_block(std::size_t k) {
  // With seed 0x31 the block begins 00 38 once its first byte is cleared. The modulus has its top
  // byte in use, so the number is smaller than it, which a raw RSA operation requires.
  Buffer block = pattern(k, 0x31);
  block[0] = 0;
  return block;
}

// The first test maps this id to an 8-byte key, which makes it a check that the wrapped length
// follows the algorithm and is not fixed at 16.
constexpr ULONG kDesEcb = 0x80000101;

// Adds two views of a container's exchange key that go past the exports and ask the device library
// directly. An import is thus judged by what the token holds and does, not by what the export
// reported.
class RsaExports : public TokenExports {
 protected:
  // The container's exchange public key, read back through the device library (slot 57).
  static KV_ASYMKEY exchange_public(HCONTAINER container) {
    namespace k = devlib::key;
    const auto object = g_layer.lists->table<Container>().lookup(handle_number(container));
    KV_ASYMKEY record{};
    // The attributes are input here: they choose which key is read. The signing-pair flag that
    // record_of sets for a signing key is left out, so this names the exchange pair.
    record.attributes = k::kRsa | k::kPublic | k::kInContainer;
    // The lock spans the select and the export, because the export works on the container selected
    // before it. The checks in between are EXPECTs, so a failure still reaches the unlock.
    object->fun->KV_DEV_Lock(object->device, platform::kWaitForever);
    EXPECT_EQ(object->fun->KV_CTN_Select(object->container), 0u);
    EXPECT_EQ(object->fun->KV_KEY_ExportPublic(object->container, &record), 0u);
    object->fun->KV_DEV_Unlock(object->device);
    return record;
  }

  // The raw private operation of the container's exchange key on the token (slot 58).
  static Buffer exchange_decrypt(HCONTAINER container, const Buffer& block) {
    const auto object = g_layer.lists->table<Container>().lookup(handle_number(container));
    Buffer out(256);
    // Passed in as the capacity of `out` and returned as the number of bytes written; the buffer
    // is cut to it below. 256 bytes hold the result of a 2048-bit key.
    auto length = static_cast<std::uint32_t>(out.size());
    object->fun->KV_DEV_Lock(object->device, platform::kWaitForever);
    EXPECT_EQ(object->fun->KV_CTN_Select(object->container), 0u);
    EXPECT_EQ(object->fun->KV_KEY_AsymOperation(object->container, devlib::key::kRsa | 0x8 | 3, nullptr, block.data(),
                                                static_cast<std::uint32_t>(block.size()), out.data(), &length),
              0u);
    object->fun->KV_DEV_Unlock(object->device);
    out.resize(length);
    return out;
  }
};

// The session-key algorithms of the wrapping exports: each id's flag word (family, mode; a MAC
// ciphers in CBC) and the key length that is wrapped.
TEST(SessionAlgorithms, AreTheFourFamiliesOnly) {
  struct Case {
    std::uint32_t id;
    std::uint32_t word;
    std::uint32_t key_length;
  };
  // The low digit of the word follows the mode bit of the id: 1, 2, 4 and 8 give 1, 2, 3 and 4,
  // and 0x10 gives 2 again. So 0x101 becomes 0x30001, while 0x102 and 0x110 both become 0x30002.
  const std::vector<Case> known{{0x101, 0x30001, 32},      {0x102, 0x30002, 32},      {0x104, 0x30003, 32},
                                {0x108, 0x30004, 32},      {0x110, 0x30002, 32},      {0x401, 0x40001, 16},
                                {0x402, 0x40002, 16},      {0x404, 0x40003, 16},      {0x408, 0x40004, 16},
                                {0x410, 0x40002, 16},      {0x80000101, 0x10001, 8},  {0x80000102, 0x10002, 8},
                                {0x80000110, 0x10002, 8},  {0x80000201, 0x20001, 16}, {0x80000202, 0x20002, 16},
                                {0x80000204, 0x20003, 16}, {0x80000208, 0x20004, 16}, {0x80000210, 0x20002, 16}};
  for (const Case& each : known) {
    const std::optional<SessionAlgorithm> found = skf_session_algorithm(each.id);
    // An ASSERT, because the next lines dereference the optional.
    ASSERT_TRUE(found) << std::hex << each.id;
    EXPECT_EQ(found->word, each.word) << std::hex << each.id;
    EXPECT_EQ(found->key_length, each.key_length) << std::hex << each.id;
  }
  // SSF33, SM6, DES in CFB and OFB, modes that are no mode, and the asymmetric ids.
  for (const std::uint32_t id :
       {0x201u, 0x210u, 0x80000301u, 0x80000104u, 0x80000108u, 0x103u, 0x100u, 0x120u, 0x80000200u, 0x10100u, 0u}) {
    // Among the refused ids, 0x103 sets two mode bits at once, 0x100 sets none, and 0x120 sets a
    // bit outside the known ones. A lookup that tested single bits instead of the whole id would
    // let some of these through.
    EXPECT_FALSE(skf_session_algorithm(id)) << std::hex << id;
  }
}

TEST_F(RsaExports, AsymmetricKeyObjectsByTheirIds) {
  struct Case {
    std::uint32_t id;
    std::uint32_t result;
    const CipherMethod* method;
    std::uint32_t flags;
  };
  // The two signing ids carry the flag 0x20000000 and the two exchange ids carry none. Methods are
  // compared by address, so each accessor has to return the same object on every call.
  const std::vector<Case> cases{{0x10100, SAR_OK, &skf_method_rsa_sign(), 0x20000000},
                                {0x10400, SAR_OK, &skf_method_rsa_keyx(), 0},
                                {0x20100, SAR_OK, &skf_method_sm2_sign(), 0x20000000},
                                {0x20400, SAR_OK, &skf_method_sm2_keyx(), 0},
                                {0x10101, SAR_OK, &skf_method_rsa_sign(), 0x20000000},  // the low byte is not read
                                {0x10200, SAR_MEMORYERR, nullptr, 0},                   // neither pair
                                {0x20000, SAR_MEMORYERR, nullptr, 0},
                                {0x30100, SAR_NOTSUPPORTYETERR, nullptr, 0}};  // no such family
  for (const Case& each : cases) {
    Key key;
    // The 7 is a marker for the device value: it must come back unchanged in key.device. After a
    // refused id the loop goes on without looking at the key.
    ASSERT_EQ(skf_key_new(key, each.id, 7), each.result) << std::hex << each.id;
    if (each.result != SAR_OK) continue;
    EXPECT_EQ(key.method, each.method) << std::hex << each.id;
    EXPECT_EQ(key.flags, each.flags) << std::hex << each.id;
    EXPECT_EQ(key.device, 7u);
    // Creating the key object selects a method but makes no cipher yet.
    EXPECT_FALSE(key.cipher);
  }
}

TEST_F(RsaExports, RandomChecksItsArgumentsFirst) {
  Buffer random(40);
  // Two arguments are wrong here, the null device and the zero length. The length error wins,
  // which fixes the order of the checks.
  EXPECT_EQ(SKF_GenRandom(nullptr, random.data(), 0), SAR_INDATALENERR);
  EXPECT_EQ(SKF_GenRandom(device, nullptr, 8), SAR_INVALIDPARAMERR);
  EXPECT_EQ(SKF_GenRandom(nullptr, random.data(), 8), SAR_INVALIDHANDLEERR);
  ASSERT_EQ(SKF_GenRandom(device, random.data(), 40), SAR_OK);
  Buffer again(40);
  ASSERT_EQ(SKF_GenRandom(device, again.data(), 40), SAR_OK);
  // Two draws of 40 random bytes are equal with negligible probability. The comparison with zeros
  // catches a call that reports success without filling the buffer.
  EXPECT_NE(random, again);
  EXPECT_NE(random, Buffer(40, 0));
}

TEST_F(RsaExports, GeneratedPairSignsWhatOpenSslVerifies) {
  const HCONTAINER container = create(app, "rsa");
  RSAPUBLICKEYBLOB blob{};
  (void)commands();
  // The trace was emptied just before, so the empty list below proves that a wrong size and a null
  // blob are both refused without a command to the token.
  EXPECT_EQ(SKF_GenRSAKeyPair(container, 1536, &blob), SAR_INVALIDPARAMERR);
  EXPECT_EQ(SKF_GenRSAKeyPair(container, 1024, nullptr), SAR_INVALIDPARAMERR);
  EXPECT_TRUE(commands().empty());
  ASSERT_EQ(SKF_GenRSAKeyPair(container, 1024, &blob), SAR_OK);
  EXPECT_EQ(blob.AlgID, 0x00010000u);
  EXPECT_EQ(blob.BitLen, 1024u);
  EXPECT_EQ(Buffer(blob.PublicExponent, blob.PublicExponent + 4), (Buffer{0x00, 0x01, 0x00, 0x01}));
  // A 1024-bit modulus fills the last 128 bytes of the field, so the first 128 must be zero.
  // key_of relies on this alignment when it reads the whole field as one number.
  EXPECT_EQ(Buffer(blob.Modulus, blob.Modulus + 128), Buffer(128, 0));
  EXPECT_EQ(type_of(container), 1u);
  const Pkey key = key_of(blob);

  ULONG length = 0;
  // PKCS#1 v1.5 signature padding takes at least 11 bytes, so 117 is the most that a 128-byte
  // modulus can sign. The 118 bytes tried further down are the first length refused.
  const Buffer data = pattern(117, 1);
  ASSERT_EQ(SKF_RSASignData(container, data.data(), 117, nullptr, &length), SAR_OK);
  EXPECT_EQ(length, 128u);
  Buffer signature(128);
  length = 127;
  EXPECT_EQ(SKF_RSASignData(container, data.data(), 117, signature.data(), &length), SAR_BUFFER_TOO_SMALL);
  // A buffer one byte short leaves the caller's length as it was. The raw private operation and
  // the session-key export differ: they write the needed 128 back.
  EXPECT_EQ(length, 127u);
  length = 128;
  EXPECT_EQ(SKF_RSASignData(container, pattern(118, 1).data(), 118, signature.data(), &length), SAR_INDATALENERR);
  EXPECT_EQ(SKF_RSASignData(container, nullptr, 117, signature.data(), &length), SAR_INVALIDPARAMERR);
  EXPECT_EQ(SKF_RSASignData(container, data.data(), 117, signature.data(), nullptr), SAR_INVALIDPARAMERR);

  (void)commands();
  // The trace is drained first, so the list below holds this one signature and none of the calls
  // above. `length` is still 128 from before the refused calls.
  ASSERT_EQ(SKF_RSASignData(container, data.data(), 117, signature.data(), &length), SAR_OK);
  // The container's select (two commands), the public key read (slot 57), then the signature
  // (slot 58: the challenge for the PIN proof, the signature).
  EXPECT_EQ(commands(), (std::vector<std::uint8_t>{0x91, 0x91, 0xC3, 0x80, 0xC1}));
  EXPECT_EQ(length, 128u);
  EXPECT_TRUE(openssl_verifies(key.get(), data, signature));
  EXPECT_FALSE(openssl_verifies(key.get(), pattern(117, 2), signature));

  // The token verifies it with the public blob, and refuses a changed signature or other data.
  EXPECT_EQ(SKF_RSAVerify(device, &blob, data.data(), 117, signature.data(), 128), SAR_OK);
  Buffer changed = signature;
  // One flipped bit is enough: the recovered block no longer matches, and the result must be the
  // mismatch code and not a general failure.
  changed[100] ^= 1;
  EXPECT_EQ(SKF_RSAVerify(device, &blob, data.data(), 117, changed.data(), 128), SAR_HASHNOTEQUALERR);
  EXPECT_EQ(SKF_RSAVerify(device, &blob, pattern(117, 2).data(), 117, signature.data(), 128), SAR_HASHNOTEQUALERR);
}

TEST_F(RsaExports, Sm2ContainerRefusesRsaPairsBeforeTheToken) {
  const HCONTAINER container = create(app, "sm2");
  const Pkey sm2 = sm2_key();
  // The pair goes in through the device library, so the container becomes type 2 without using an
  // RSA export.
  import_pair(container, sm2.get(), true);
  ASSERT_EQ(type_of(container), 2u);
  (void)commands();
  RSAPUBLICKEYBLOB blob{};
  EXPECT_EQ(SKF_GenRSAKeyPair(container, 1024, &blob), SAR_INVALIDPARAMERR);
  // The contents do not matter, since the container's type must be refused before the wrapped key
  // or the encrypted pair is used.
  const Buffer bytes(16);
  EXPECT_EQ(SKF_ImportRSAKeyPair(container, SGD_SM4_ECB, bytes.data(), 16, bytes.data(), 16), SAR_INVALIDPARAMERR);
  EXPECT_TRUE(commands().empty());
}

TEST_F(RsaExports, VerifiesOpenSslSignaturesWithTheCallersExponent) {
  // Exponents other than 65537 show that the blob's exponent reaches the token: a signature made
  // for e = 3 would not verify under a fixed 65537. The first key has 2048 bits and the others
  // 1024, so both sizes are covered.
  for (const unsigned long e : {65537ul, 3ul, 17ul}) {
    const Pkey key = rsa_key_e(e == 65537 ? 2048 : 1024, e);
    const std::size_t k = modulus_bytes(key.get());
    // The longest data the padding allows: 245 bytes for the 2048-bit key and 117 for the 1024-bit
    // ones.
    const Buffer data = pattern(k - 11, 5);
    const Buffer signature = openssl_rsa(key.get(), Op::Sign, data, RSA_PKCS1_PADDING);
    ASSERT_EQ(signature.size(), k);
    RSAPUBLICKEYBLOB blob = public_blob(key.get());
    const auto data_length = static_cast<ULONG>(data.size());
    EXPECT_EQ(SKF_RSAVerify(device, &blob, data.data(), data_length, signature.data(), static_cast<ULONG>(k)), SAR_OK)
        << e;
    Buffer changed = signature;
    changed[k / 2] ^= 0x10;
    EXPECT_EQ(SKF_RSAVerify(device, &blob, data.data(), data_length, changed.data(), static_cast<ULONG>(k)),
              SAR_HASHNOTEQUALERR)
        << e;
    // A signature shorter than the modulus is refused, not read past.
    EXPECT_EQ(SKF_RSAVerify(device, &blob, data.data(), data_length, signature.data(), static_cast<ULONG>(k - 1)),
              SAR_INDATALENERR);
    // Just the stated size changes; the modulus and the signature stay valid. The refusal
    // therefore comes from BitLen.
    blob.BitLen = 1536;
    EXPECT_EQ(SKF_RSAVerify(device, &blob, data.data(), data_length, signature.data(), static_cast<ULONG>(k)),
              SAR_INVALIDPARAMERR);
  }
  const Buffer bytes(8);
  EXPECT_EQ(SKF_RSAVerify(device, nullptr, bytes.data(), 8, bytes.data(), 8), SAR_INVALIDPARAMERR);
}

TEST_F(RsaExports, RawPublicOperationIsOpenSslsRaw) {
  struct Case {
    unsigned bits;
    unsigned long e;
    std::array<BYTE, 4> field;  // the PublicExponent field the caller gives
  };
  // `e` is the exponent OpenSSL computes with, and `field` is what the blob claims. They differ in
  // the last two rows: 01 00 01 00 would be 16777472 if read big-endian, but must act as 65537,
  // and so must four zeros.
  const std::vector<Case> cases{{1024, 3, {0, 0, 0, 3}},
                                {1024, 17, {0, 0, 0, 17}},
                                {2048, 65537, {0, 1, 0, 1}},
                                {1024, 65537, {1, 0, 1, 0}},   // 65537 least significant byte first
                                {1024, 65537, {0, 0, 0, 0}}};  // none given: 65537
  for (const Case& each : cases) {
    const Pkey key = rsa_key_e(each.bits, each.e);
    const std::size_t k = each.bits / 8;
    RSAPUBLICKEYBLOB blob = public_blob(key.get());
    // Replaces the big-endian exponent that public_blob wrote, so the operation sees exactly the
    // bytes of the case.
    std::ranges::copy(each.field, std::begin(blob.PublicExponent));
    const Buffer input = raw_block(k);
    Buffer output(k);
    auto length = static_cast<ULONG>(k);
    ASSERT_EQ(SKF_ExtRSAPubKeyOperation(device, &blob, input.data(), static_cast<ULONG>(k), output.data(), &length),
              SAR_OK);
    EXPECT_EQ(length, k);
    // OpenSSL's encryption without padding is the bare public operation, input^e mod n. An OpenSSL
    // failure would give an empty buffer and so fail the comparison too.
    EXPECT_EQ(output, openssl_rsa(key.get(), Op::Encrypt, input, RSA_NO_PADDING)) << each.e;
  }

  const Pkey key = rsa_key(1024);
  RSAPUBLICKEYBLOB blob = public_blob(key.get());
  const Buffer input = raw_block(128);
  Buffer output(128);
  ULONG length = 0;
  // The length asked for is known without the device.
  EXPECT_EQ(SKF_ExtRSAPubKeyOperation(nullptr, &blob, nullptr, 0, nullptr, &length), SAR_OK);
  EXPECT_EQ(length, 128u);
  // One byte below the modulus length. `length` is set again before the next calls, so that they
  // fail for their own reason and not for this one.
  length = 127;
  EXPECT_EQ(SKF_ExtRSAPubKeyOperation(device, &blob, input.data(), 128, output.data(), &length), SAR_BUFFER_TOO_SMALL);
  length = 128;
  EXPECT_EQ(SKF_ExtRSAPubKeyOperation(device, &blob, input.data(), 127, output.data(), &length), SAR_INDATALENERR);
  EXPECT_EQ(SKF_ExtRSAPubKeyOperation(device, &blob, nullptr, 128, output.data(), &length), SAR_INVALIDPARAMERR);
  EXPECT_EQ(SKF_ExtRSAPubKeyOperation(nullptr, &blob, input.data(), 128, output.data(), &length), SAR_INVALIDHANDLEERR);
  // 1032 bits are a whole number of bytes, 129, and are still refused. The output is null here, so
  // a size query checks BitLen as well.
  blob.BitLen = 1032;
  EXPECT_EQ(SKF_ExtRSAPubKeyOperation(device, &blob, input.data(), 128, nullptr, &length), SAR_INVALIDPARAMERR);
}

TEST_F(RsaExports, RawPrivateOperationIsOpenSslsRaw) {
  for (const unsigned bits : {1024u, 2048u}) {
    const Pkey key = rsa_key_e(bits, bits == 1024 ? 3 : 65537);
    const std::size_t k = bits / 8;
    const RSAPRIVATEKEYBLOB blob = private_blob(key.get());
    const Buffer input = raw_block(k);
    ULONG length = 0;
    // A null output asks for the size even though the device and the input are given. The length
    // it writes, k, is then the capacity for the real call.
    ASSERT_EQ(SKF_ExtRSAPriKeyOperation(device, &blob, input.data(), static_cast<ULONG>(k), nullptr, &length), SAR_OK);
    EXPECT_EQ(length, k);
    Buffer output(k);
    ASSERT_EQ(SKF_ExtRSAPriKeyOperation(device, &blob, input.data(), static_cast<ULONG>(k), output.data(), &length),
              SAR_OK);
    EXPECT_EQ(length, k);
    // Decryption without padding is the bare private operation, input^d mod n, so the token must
    // produce the same k bytes from the blob's numbers.
    EXPECT_EQ(output, openssl_rsa(key.get(), Op::Decrypt, input, RSA_NO_PADDING)) << bits;
  }

  const Pkey key = rsa_key(1024);
  RSAPRIVATEKEYBLOB blob = private_blob(key.get());
  const Buffer input = raw_block(128);
  Buffer output(128);
  ULONG length = 100;
  EXPECT_EQ(SKF_ExtRSAPriKeyOperation(device, &blob, input.data(), 128, output.data(), &length), SAR_BUFFER_TOO_SMALL);
  // The refused call writes the size it needs. The following calls depend on it: with the old 100
  // they would be refused for the buffer instead of for the fault each one tests.
  EXPECT_EQ(length, 128u);
  EXPECT_EQ(SKF_ExtRSAPriKeyOperation(device, &blob, input.data(), 127, output.data(), &length), SAR_INDATALENERR);
  EXPECT_EQ(SKF_ExtRSAPriKeyOperation(nullptr, &blob, input.data(), 128, output.data(), &length), SAR_INVALIDHANDLEERR);
  blob.BitLen = 1536;
  EXPECT_EQ(SKF_ExtRSAPriKeyOperation(device, &blob, input.data(), 128, output.data(), &length), SAR_INVALIDPARAMERR);
}

TEST_F(RsaExports, GeneratedDevicePairIsAConsistentKey) {
  RSAPRIVATEKEYBLOB blob{};
  EXPECT_EQ(SKF_GenExtRSAKey(device, 1536, &blob), SAR_INVALIDPARAMERR);
  EXPECT_EQ(SKF_GenExtRSAKey(device, 1024, nullptr), SAR_INVALIDPARAMERR);
  EXPECT_EQ(SKF_GenExtRSAKey(nullptr, 1024, &blob), SAR_INVALIDHANDLEERR);
  for (const ULONG bits : {ULONG{1024}, ULONG{2048}}) {
    ASSERT_EQ(SKF_GenExtRSAKey(device, bits, &blob), SAR_OK);
    EXPECT_EQ(blob.AlgID, 0x00010000u);
    EXPECT_EQ(blob.BitLen, bits);
    const std::size_t k = bits / 8;
    // Numbers right-aligned: zeros in front of a modulus whose top bit is set, and of the primes.
    EXPECT_EQ(Buffer(blob.Modulus, blob.Modulus + 256 - k), Buffer(256 - k, 0));
    // The top bit of the first used byte must be set, otherwise the modulus would be shorter than
    // the size asked for.
    EXPECT_GE(blob.Modulus[256 - k], 0x80);
    EXPECT_EQ(Buffer(blob.Prime1, blob.Prime1 + 128 - k / 2), Buffer(128 - k / 2, 0));
    EXPECT_NE(blob.Prime1[128 - k / 2], 0);
    // The import puts the numbers together; EVP_PKEY_check below is what proves that the primes,
    // exponents and coefficient belong to one key. Without a key there is nothing to check, hence
    // the ASSERT.
    const Pkey key = key_of(public_of(blob), &blob);
    ASSERT_TRUE(key);
    EVP_PKEY_CTX* context = EVP_PKEY_CTX_new(key.get(), nullptr);
    EXPECT_EQ(EVP_PKEY_check(context), 1) << bits;
    EVP_PKEY_CTX_free(context);
  }
}

TEST_F(RsaExports, ExportedSessionKeyDecryptsWithOpenSslAndEncryptsAsItDoes) {
  const HCONTAINER container = create(app, "rsa");
  const Pkey key = rsa_key_e(1024, 17);  // the caller's exponent is used
  const RSAPUBLICKEYBLOB blob = public_blob(key.get());

  HANDLE session = nullptr;
  ULONG length = 0;
  (void)commands();
  // A size query and a short buffer make no key: nothing reaches the token.
  ASSERT_EQ(SKF_RSAExportSessionKey(container, SGD_SM4_ECB, &blob, nullptr, &length, &session), SAR_OK);
  EXPECT_EQ(length, 128u);
  Buffer wrapped(128);
  length = 127;
  EXPECT_EQ(SKF_RSAExportSessionKey(container, SGD_SM4_ECB, &blob, wrapped.data(), &length, &session),
            SAR_BUFFER_TOO_SMALL);
  EXPECT_EQ(length, 128u);
  EXPECT_TRUE(commands().empty());
  // The handle starts as null and must stay so through every refused call, so a caller never finds
  // a session key that was not made.
  EXPECT_EQ(session, nullptr);
  EXPECT_EQ(SKF_RSAExportSessionKey(container, 0x201, &blob, wrapped.data(), &length, &session), SAR_NOTSUPPORTYETERR);
  // SSF33 makes a key object but has no entry in the session-key table: the select and the random
  // reach the token before the refusal.
  EXPECT_EQ(commands(), (std::vector<std::uint8_t>{0x91, 0x91, 0x80}));
  RSAPUBLICKEYBLOB odd = blob;
  odd.BitLen = 1536;
  EXPECT_EQ(SKF_RSAExportSessionKey(container, SGD_SM4_ECB, &odd, wrapped.data(), &length, &session),
            SAR_INVALIDPARAMERR);
  EXPECT_EQ(session, nullptr);

  (void)commands();
  // `length` is 128 again, written back by the short-buffer call above, and serves here as the
  // capacity.
  ASSERT_EQ(SKF_RSAExportSessionKey(container, SGD_SM4_ECB, &blob, wrapped.data(), &length, &session), SAR_OK);
  // The select, the random (slot 9), the wrapping (slot 58), the key's load (slot 45: challenge, key).
  EXPECT_EQ(commands(), (std::vector<std::uint8_t>{0x91, 0x91, 0x80, 0xC1, 0x80, 0xB0}));
  ASSERT_EQ(length, 128u);
  ASSERT_NE(session, nullptr);
  // OpenSSL holds the private key, so it recovers the session key that the layer wrapped. For SM4
  // it must have 16 bytes.
  const Buffer session_key = openssl_rsa(key.get(), Op::Decrypt, wrapped, RSA_PKCS1_PADDING);
  ASSERT_EQ(session_key.size(), 16u);
  BLOCKCIPHERPARAM param{};
  ASSERT_EQ(SKF_EncryptInit(session, param), SAR_OK);
  const Buffer plain = pattern(32, 9);
  Buffer cipher(32);
  ULONG cipher_length = 32;
  ASSERT_EQ(SKF_Encrypt(session, plain.data(), 32, cipher.data(), &cipher_length), SAR_OK);
  // Links the two results of the export: the key behind the session handle must be the key inside
  // the wrapped block. If they differed, the receiver could not read what this session encrypts.
  EXPECT_EQ(cipher, sm4_ecb(session_key, plain));
  EXPECT_EQ(SKF_CloseHandle(session), SAR_OK);

  // A DES key is wrapped as its 8 bytes.
  length = 128;
  ASSERT_EQ(SKF_RSAExportSessionKey(container, kDesEcb, &blob, wrapped.data(), &length, &session), SAR_OK);
  EXPECT_EQ(openssl_rsa(key.get(), Op::Decrypt, wrapped, RSA_PKCS1_PADDING).size(), 8u);
  EXPECT_EQ(SKF_CloseHandle(session), SAR_OK);
}

// An exchange pair enveloped by OpenSSL: the numbers (DER, or the raw layout) under an SM4 key that
// is wrapped under the container's signing key.
struct Envelope {
  // The 16-byte session key under RSA with PKCS#1 v1.5 padding, as long as the signing modulus:
  // 256 bytes for the 2048-bit key used below.
  Buffer wrapped;
  // The key's numbers under SM4 in ECB mode, a multiple of 16 bytes.
  Buffer encrypted;
};

// With a null pointer given, i2d_PrivateKey allocates the encoding, which is freed here after the
// copy. It returns a negative length on failure; the clamp to 0 turns that into an empty buffer.
Buffer der_of(EVP_PKEY* key) {
  unsigned char* der = nullptr;
  const int length = i2d_PrivateKey(key, &der);
  Buffer bytes(der, der + std::max(length, 0));
  OPENSSL_free(der);
  return bytes;
}

Buffer raw_layout_of(const EVP_PKEY* key) {
  const std::size_t k = modulus_bytes(key);
  // N and D take k bytes each and the five other numbers k / 2 each, 4.5 k together: 576 bytes for
  // a 1024-bit key. The public exponent has no place in this layout.
  Buffer bytes(k * 9 / 2);
  std::size_t at = 0;
  struct Number {
    const char* name;
    std::size_t width;
  };
  for (const Number each : {Number{OSSL_PKEY_PARAM_RSA_N, k}, Number{OSSL_PKEY_PARAM_RSA_FACTOR1, k / 2},
                            Number{OSSL_PKEY_PARAM_RSA_FACTOR2, k / 2}, Number{OSSL_PKEY_PARAM_RSA_EXPONENT1, k / 2},
                            Number{OSSL_PKEY_PARAM_RSA_EXPONENT2, k / 2},
                            Number{OSSL_PKEY_PARAM_RSA_COEFFICIENT1, k / 2}, Number{OSSL_PKEY_PARAM_RSA_D, k}}) {
    // The window is exactly as wide as the number, so a value with leading zeros is padded to its
    // full width and the next number starts where it should.
    put_number(key, each.name, std::span(bytes).subspan(at, each.width), each.width);
    at += each.width;
  }
  return bytes;
}

Envelope envelope(EVP_PKEY* signing, Buffer numbers) {
  const Buffer session_key = pattern(16, 0x5A);
  // Rounds up to whole SM4 blocks because sm4_ecb adds no padding: 609 bytes would become 624,
  // while the 576 of the raw layout stay as they are. A DER key may thus be followed by up to 15
  // zero bytes.
  numbers.resize((numbers.size() + 15) / 16 * 16, 0);
  return {openssl_rsa(signing, Op::Encrypt, session_key, RSA_PKCS1_PADDING), sm4_ecb(session_key, numbers)};
}

TEST_F(RsaExports, ImportsOpenSslEnvelopesInBothForms) {
  // The two pairs differ in size on purpose of contrast: the wrapped key has 256 bytes and the
  // exchange numbers are based on 128, so mixing up the two lengths would show.
  const Pkey signing = rsa_key(2048);
  const Pkey exchange = rsa_key(1024);
  const std::size_t k = 128;
  const Envelope der = envelope(signing.get(), der_of(exchange.get()));
  const Envelope raw = envelope(signing.get(), raw_layout_of(exchange.get()));
  ASSERT_EQ(raw.encrypted.size(), 576u);

  const auto import = [](HCONTAINER container, ULONG algorithm, const Envelope& sealed) {
    return SKF_ImportRSAKeyPair(container, algorithm, sealed.wrapped.data(), static_cast<ULONG>(sealed.wrapped.size()),
                                sealed.encrypted.data(), static_cast<ULONG>(sealed.encrypted.size()));
  };
  Buffer n(k);
  put_number(exchange.get(), OSSL_PKEY_PARAM_RSA_N, n, k);
  const Buffer block = raw_block(k);
  // Encrypted with the public half outside the token. When the token turns it back into `block`,
  // the imported private half is shown to work, not merely to be stored.
  const Buffer encrypted = openssl_rsa(exchange.get(), Op::Encrypt, block, RSA_NO_PADDING);

  for (const Envelope* sealed : {&der, &raw}) {
    const HCONTAINER container = create(app, sealed == &der ? "der" : "raw");
    // The signing pair must be in the container before the import, since its private key unwraps
    // the session key.
    import_pair(container, signing.get(), true);
    EXPECT_EQ(import(container, 0x201, *sealed), SAR_NOTSUPPORTYETERR);
    (void)commands();
    ASSERT_EQ(import(container, SGD_SM4_ECB, *sealed), SAR_OK);
    // The select; the unwrapping (slot 58); the session key's load (45), decryption (47, 48) and
    // deletion (46); the pair's import (56: its key files made, then the import); in the raw form
    // the public key read back (57).
    std::vector<std::uint8_t> expected{0x91, 0x91, 0x80, 0xC1, 0x80, 0xB0, 0xB2, 0xB1,
                                       0x91, 0x90, 0x91, 0x90, 0x80, 0x80, 0xC2};
    if (sealed == &raw) expected.push_back(0xC3);
    EXPECT_EQ(commands(), expected);
    const KV_ASYMKEY record = exchange_public(container);
    EXPECT_EQ(Buffer(record.rsa.n + 256 - k, record.rsa.n + 256), n);
    // The raw layout carries no exponent, so there the 65537 comes from the import itself; in the
    // DER form it comes from the encoded key.
    EXPECT_EQ(Buffer(record.rsa.e + 252, record.rsa.e + 256), (Buffer{0, 1, 0, 1}));
    EXPECT_EQ(exchange_decrypt(container, encrypted), block);
    EXPECT_EQ(type_of(container), 1u);
  }

  // A wrapped key whose block is not of type 2.
  Envelope unpadded = der;
  // The block starts with 00 38, whereas PKCS#1 encryption padding starts with 00 02. The raw
  // encryption keeps those bytes intact, so the unwrapping sees them.
  unpadded.wrapped = openssl_rsa(signing.get(), Op::Encrypt, raw_block(256), RSA_NO_PADDING);
  const HCONTAINER other = create(app, "other");
  import_pair(other, signing.get(), true);
  EXPECT_EQ(import(other, SGD_SM4_ECB, unpadded), SAR_DECRYPTPADERR);
  // A wrapped key shorter than an SM4 key: no byte the caller never gave becomes key.
  Envelope short_key = der;
  // The padding is correct this time and unwraps to 8 bytes, half of what SM4 needs, so it is the
  // length that is refused.
  short_key.wrapped = openssl_rsa(signing.get(), Op::Encrypt, pattern(8, 0x5A), RSA_PKCS1_PADDING);
  EXPECT_EQ(import(other, SGD_SM4_ECB, short_key), SAR_INDATALENERR);
  // A pair of another size, and a plaintext too short for either form.
  const Pkey odd = rsa_key(1536);
  EXPECT_EQ(import(other, SGD_SM4_ECB, envelope(signing.get(), der_of(odd.get()))), SAR_INVALIDPARAMERR);
  // 400 bytes of 07 do not begin with the DER sequence tag 0x30, and the raw layout of a 1024-bit
  // key needs 576 bytes. As 400 is a multiple of 16, no zeros are added.
  EXPECT_EQ(import(other, SGD_SM4_ECB, envelope(signing.get(), Buffer(400, 7))), SAR_INVALIDPARAMERR);
  EXPECT_EQ(type_of(other), 1u);  // the signing pair only
  EXPECT_EQ(SKF_ImportRSAKeyPair(other, SGD_SM4_ECB, nullptr, 0, der.encrypted.data(), 16), SAR_INVALIDPARAMERR);

  // A DER key keeps its own exponent.
  const Pkey small_e = rsa_key_e(1024, 3);
  const HCONTAINER own = create(app, "own");
  import_pair(own, signing.get(), true);
  ASSERT_EQ(import(own, SGD_SM4_ECB, envelope(signing.get(), der_of(small_e.get()))), SAR_OK);
  const KV_ASYMKEY record = exchange_public(own);
  EXPECT_EQ(Buffer(record.rsa.e + 252, record.rsa.e + 256), (Buffer{0, 0, 0, 3}));
  // `block` serves for this second key as well, because its leading zero byte keeps it below any
  // 1024-bit modulus.
  EXPECT_EQ(exchange_decrypt(own, openssl_rsa(small_e.get(), Op::Encrypt, block, RSA_NO_PADDING)), block);
}

}  // namespace
}  // namespace skf::api
