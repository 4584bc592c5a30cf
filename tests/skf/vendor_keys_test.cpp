// The vendor key and cipher exports against the simulated token, judged by OpenSSL: the one-shot
// cipher equals OpenSSL's, handed-out pairs are keys OpenSSL finds consistent, imported OpenSSL
// pairs do OpenSSL's private operations, and wrapped session keys are what OpenSSL unwraps.
#include <gtest/gtest.h>
#include <openssl/asn1.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/rsa.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "devlib/codec/translators.hpp"
#include "devlib/core/library.hpp"
#include "devlib/core/registry.hpp"
#include "devlib/token_support.hpp"
#include "skf/crypto_object.hpp"
#include "skf/device.hpp"
#include "skf/skf_vendor.h"
#include "skf/token_exports.hpp"

namespace skf::api {
namespace {

using namespace testing;

// Lets a unique_ptr release a context on every way out, which matters in openssl(), where several
// early returns follow the context's creation.
struct ContextFree {
  void operator()(EVP_PKEY_CTX* context) const { EVP_PKEY_CTX_free(context); }
};
using Context = std::unique_ptr<EVP_PKEY_CTX, ContextFree>;

// Byte i is from + 7 * i modulo 256. Since 7 and 256 have no common factor, the first 256 bytes
// are all different, so a shifted, swapped or truncated block cannot compare equal by chance. With
// from = 3 the bytes run 0x03, 0x0A, 0x11.
Buffer counting(std::size_t length, std::uint8_t from = 0) {
  Buffer out(length);
  for (std::size_t i = 0; i < length; ++i) out[i] = static_cast<std::uint8_t>(from + i * 7);
  return out;
}

// ---- OpenSSL's side -------------------------------------------------------------------------------

Buffer number(const EVP_PKEY* key, const char* name, std::size_t width) {
  // The width is fixed by the caller, because the plain layouts find their parts by offset. A
  // number that happens to be short must still fill its field, or the parts behind it would move.
  Buffer out(width);
  put_number(key, name, out, width);
  return out;
}

// Joins the parts in the order given. Empty parts are allowed and add nothing, which the cipher
// cases use for modes without an IV.
Buffer cat(std::initializer_list<Buffer> parts) {
  Buffer out;
  for (const Buffer& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

// The plain layouts: RSA n, p, q, dp, dq, qinv, d; SM2 X, Y, D.
Buffer plain_rsa(const EVP_PKEY* key) {
  // With k the modulus length in bytes, the layout takes k + 5 * k/2 + k bytes. RSA-1024 gives 128
  // + 320 + 128 = 576, and RSA-2048 gives 256 + 640 + 256 = 1152.
  const auto k = static_cast<std::size_t>(EVP_PKEY_get_bits(key) / 8);
  return cat({number(key, OSSL_PKEY_PARAM_RSA_N, k), number(key, OSSL_PKEY_PARAM_RSA_FACTOR1, k / 2),
              number(key, OSSL_PKEY_PARAM_RSA_FACTOR2, k / 2), number(key, OSSL_PKEY_PARAM_RSA_EXPONENT1, k / 2),
              number(key, OSSL_PKEY_PARAM_RSA_EXPONENT2, k / 2), number(key, OSSL_PKEY_PARAM_RSA_COEFFICIENT1, k / 2),
              number(key, OSSL_PKEY_PARAM_RSA_D, k)});
}
Buffer plain_sm2(const EVP_PKEY* key) {
  return cat({number(key, OSSL_PKEY_PARAM_EC_PUB_X, 32), number(key, OSSL_PKEY_PARAM_EC_PUB_Y, 32),
              number(key, OSSL_PKEY_PARAM_PRIV_KEY, 32)});
}

// A key pair from its plain layout (RSA with e = 65537), or null when OpenSSL refuses it.
Pkey pair_from_plain(const Buffer& plain, bool rsa) {
  // The builder keeps pointers to the numbers and strings pushed into it and reads them when the
  // parameters are made. The BIGNUMs in `numbers` and the bytes of `point` must therefore live
  // until OSSL_PARAM_BLD_to_param has run.
  OSSL_PARAM_BLD* build = OSSL_PARAM_BLD_new();
  std::vector<BIGNUM*> numbers;
  const auto push = [&](const char* name, std::size_t at, std::size_t length) {
    numbers.push_back(BN_bin2bn(plain.data() + at, static_cast<int>(length), nullptr));
    OSSL_PARAM_BLD_push_BN(build, name, numbers.back());
  };
  // The leading 0x04 marks an uncompressed point. The buffer is declared outside the SM2 branch so
  // that it still exists when the builder reads it.
  Buffer point{0x04};
  if (rsa) {
    // Inverts the 9k/2 total of plain_rsa: 576 * 2 / 9 = 128 for k and 64 for h. The size must be
    // an exact 1024- or 2048-bit layout, which is why the tests cut off their guard bytes first.
    const std::size_t k = plain.size() * 2 / 9;
    const std::size_t h = k / 2;
    push(OSSL_PKEY_PARAM_RSA_N, 0, k);
    // The plain layout carries no public exponent, yet OpenSSL needs one to build the key, so it
    // is supplied here. A pair made with another exponent would not pass the consistency check.
    numbers.push_back(BN_new());
    BN_set_word(numbers.back(), 65537);
    OSSL_PARAM_BLD_push_BN(build, OSSL_PKEY_PARAM_RSA_E, numbers.back());
    push(OSSL_PKEY_PARAM_RSA_FACTOR1, k, h);
    push(OSSL_PKEY_PARAM_RSA_FACTOR2, k + h, h);
    push(OSSL_PKEY_PARAM_RSA_EXPONENT1, k + 2 * h, h);
    push(OSSL_PKEY_PARAM_RSA_EXPONENT2, k + 3 * h, h);
    push(OSSL_PKEY_PARAM_RSA_COEFFICIENT1, k + 4 * h, h);
    // The private exponent is last and has full width: for RSA-1024 it starts at 128 + 5 * 64 =
    // 448 and ends at 576.
    push(OSSL_PKEY_PARAM_RSA_D, k + 5 * h, k);
  } else {
    // The first 64 bytes, X and Y, become a 65-byte public point, and the private number is taken
    // from bytes 64 to 95.
    point.insert(point.end(), plain.begin(), plain.begin() + 64);
    OSSL_PARAM_BLD_push_utf8_string(build, OSSL_PKEY_PARAM_GROUP_NAME, "SM2", 0);
    OSSL_PARAM_BLD_push_octet_string(build, OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size());
    push(OSSL_PKEY_PARAM_PRIV_KEY, 64, 32);
  }
  OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(build);
  const Context context(EVP_PKEY_CTX_new_from_name(nullptr, rsa ? "RSA" : "SM2", nullptr));
  EVP_PKEY* key = nullptr;
  if (!context || EVP_PKEY_fromdata_init(context.get()) != 1 ||
      EVP_PKEY_fromdata(context.get(), &key, EVP_PKEY_KEYPAIR, params) != 1) {
    // The output pointer is reset so that a failed import comes back as a null Pkey, which callers
    // test with ASSERT_TRUE.
    key = nullptr;
  }
  // The parameters are a finished copy, and the key has taken what it needs from them, so
  // parameters, builder and numbers can all go now, whether or not the import worked.
  OSSL_PARAM_free(params);
  OSSL_PARAM_BLD_free(build);
  for (BIGNUM* each : numbers) BN_free(each);
  return Pkey(key);
}

// True when the private and public halves belong together.
bool consistent(EVP_PKEY* key) {
  // The pairwise check compares the private with the public half. It catches a pair whose fields
  // were each read properly but come from different keys, which the import by itself need not
  // notice.
  const Context context(EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr));
  return context && EVP_PKEY_pairwise_check(context.get()) == 1;
}

enum class Op { Encrypt, Decrypt };

// OpenSSL's encryption or decryption: RSA with `padding`, SM2 (DER ciphertexts) as it comes.
std::optional<Buffer> openssl(EVP_PKEY* key, Op op, const Buffer& input, int padding = RSA_PKCS1_PADDING) {
  const Context context(EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr));
  const bool rsa = EVP_PKEY_is_a(key, "RSA") == 1;
  const int ready = op == Op::Encrypt ? EVP_PKEY_encrypt_init(context.get()) : EVP_PKEY_decrypt_init(context.get());
  // The padding is an RSA setting and has to follow the init call, which puts the context into its
  // encrypt or decrypt state. SM2 keys skip it.
  if (ready != 1 || (rsa && EVP_PKEY_CTX_set_rsa_padding(context.get(), padding) != 1)) return std::nullopt;
  const auto run = [&](std::uint8_t* out, std::size_t* length) {
    return op == Op::Encrypt ? EVP_PKEY_encrypt(context.get(), out, length, input.data(), input.size())
                             : EVP_PKEY_decrypt(context.get(), out, length, input.data(), input.size());
  };
  std::size_t length = 0;
  // The first run, without an output buffer, only asks for an upper bound on the length. The
  // second run does the work and reports the true length, which is shorter when RSA padding comes
  // off, so the buffer is cut down to it.
  if (run(nullptr, &length) != 1) return std::nullopt;
  Buffer out(length);
  if (run(out.data(), &length) != 1) return std::nullopt;
  out.resize(length);
  return out;
}

// An RSA key with the public exponent `e`.
Pkey rsa_key_with(unsigned bits, unsigned e) {
  const Context context(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
  // The context takes its own copy of the exponent (set1), so this BIGNUM remains owned here and
  // is freed below whether or not key generation succeeded.
  BIGNUM* exponent = BN_new();
  BN_set_word(exponent, e);
  EVP_PKEY* key = nullptr;
  const bool ok = context && EVP_PKEY_keygen_init(context.get()) == 1 &&
                  EVP_PKEY_CTX_set_rsa_keygen_bits(context.get(), static_cast<int>(bits)) == 1 &&
                  EVP_PKEY_CTX_set1_rsa_keygen_pubexp(context.get(), exponent) == 1 &&
                  EVP_PKEY_generate(context.get(), &key) == 1;
  BN_free(exponent);
  EXPECT_TRUE(ok);
  return Pkey(key);
}

// BitLen is the true key size, and the modulus is written BitLen / 8 bytes long from the start of
// its field. The rest of the blob stays zero from the value initialisation.
RSAPUBLICKEYBLOB rsa_blob(const EVP_PKEY* key) {
  RSAPUBLICKEYBLOB blob{};
  blob.AlgID = 0x00010000;
  blob.BitLen = static_cast<ULONG>(EVP_PKEY_get_bits(key));
  put_number(key, OSSL_PKEY_PARAM_RSA_N, blob.Modulus, blob.BitLen / 8);
  put_number(key, OSSL_PKEY_PARAM_RSA_E, blob.PublicExponent, 4);
  return blob;
}

// An SM2 ciphertext: OpenSSL's DER, SEQUENCE { x, y, C3, C2 }, and the GM/T 0016 blob.
Buffer cipher_blob_of_der(const Buffer& der) {
  const std::uint8_t* at = der.data();
  ASN1_SEQUENCE_ANY* items = d2i_ASN1_SEQUENCE_ANY(nullptr, &at, static_cast<long>(der.size()));
  EXPECT_TRUE(items && sk_ASN1_TYPE_num(items) == 4);
  // These 164 bytes are the fixed head: X in 0 to 63, Y in 64 to 127, C3 in 128 to 159 and the
  // length of C2 in 160 to 163. C2 itself is appended, so a 40-byte message gives a blob of 204
  // bytes.
  Buffer blob(164, 0);
  // If the DER did not parse, `items` is null and the loop is skipped. The caller then gets the
  // all-zero head, after the failed expectation above has been recorded.
  for (int i = 0; items && i < sk_ASN1_TYPE_num(items); ++i) {
    const ASN1_TYPE* item = sk_ASN1_TYPE_value(items, i);
    if (i < 2) {
      BIGNUM* value = ASN1_INTEGER_to_BN(item->value.integer, nullptr);
      // Coordinates have 32 bytes but their fields have 64, so they go into the rear half: X at
      // offset 32, Y at offset 96. The padded write keeps leading zeros, which a DER integer
      // drops.
      BN_bn2binpad(value, blob.data() + 64 * i + 32, 32);
      BN_free(value);
    } else {
      const ASN1_OCTET_STRING* octets = item->value.octet_string;
      if (i == 2) {
        std::copy_n(octets->data, 32, blob.begin() + 128);
      } else {
        const auto length = static_cast<std::uint32_t>(octets->length);
        std::memcpy(blob.data() + 160, &length, 4);
        blob.insert(blob.end(), octets->data, octets->data + octets->length);
      }
    }
  }
  sk_ASN1_TYPE_pop_free(items, ASN1_TYPE_free);
  return blob;
}

// Reads CipherLen bytes starting at blob.Cipher, so the blob has to lie at the front of a buffer
// that really holds that many bytes, as `wrapped` does in the SM2 export test.
Buffer der_of_cipher_blob(const ECCCIPHERBLOB& blob) {
  ASN1_SEQUENCE_ANY* items = sk_ASN1_TYPE_new_null();
  for (int i = 0; i < 4; ++i) {
    ASN1_TYPE* item = ASN1_TYPE_new();
    if (i < 2) {
      // Skips the 32 zero bytes at the front of the 64-byte field. Going through a BIGNUM gives
      // the minimal DER form, with a zero byte added when the top bit is set.
      BIGNUM* value = BN_bin2bn((i == 0 ? blob.XCoordinate : blob.YCoordinate) + 32, 32, nullptr);
      // ASN1_TYPE_set takes over the object it is given, so the integer and the octet strings are
      // freed along with `items`. Only the BIGNUM in between has to be freed separately.
      ASN1_TYPE_set(item, V_ASN1_INTEGER, BN_to_ASN1_INTEGER(value, nullptr));
      BN_free(value);
    } else {
      ASN1_OCTET_STRING* value = ASN1_OCTET_STRING_new();
      // C3 goes before C2, matching the order in which cipher_blob_of_der reads them.
      ASN1_OCTET_STRING_set(value, i == 2 ? blob.HASH : blob.Cipher, i == 2 ? 32 : static_cast<int>(blob.CipherLen));
      ASN1_TYPE_set(item, V_ASN1_OCTET_STRING, value);
    }
    sk_ASN1_TYPE_push(items, item);
  }
  unsigned char* der = nullptr;
  // Because `der` starts as null, the encoder allocates the output, and OPENSSL_free must release
  // it. A negative length means failure and is turned into an empty buffer.
  const int length = i2d_ASN1_SEQUENCE_ANY(items, &der);
  sk_ASN1_TYPE_pop_free(items, ASN1_TYPE_free);
  Buffer out(der, der + std::max(length, 0));
  OPENSSL_free(der);
  return out;
}

// OpenSSL's symmetric cipher with its own PKCS#7 padding when `padding` is set.
Buffer evp(const EVP_CIPHER* cipher, const Buffer& key, const Buffer& iv, const Buffer& data, bool encrypt,
           bool padding) {
  // Leaves room for the additional block that padding can produce: 32 bytes of SM4 input become
  // 48.
  Buffer out(data.size() + 32);
  int written = 0;
  int tail = 0;
  EVP_CIPHER_CTX* context = EVP_CIPHER_CTX_new();
  // With padding off, the final call fails when a block mode was not given whole blocks. Such a
  // mistake in a test's own data therefore shows up as a failed expectation here and not as a
  // short result.
  const bool ok =
      context &&
      EVP_CipherInit_ex(context, cipher, nullptr, key.data(), iv.empty() ? nullptr : iv.data(), encrypt ? 1 : 0) == 1 &&
      EVP_CIPHER_CTX_set_padding(context, padding ? 1 : 0) == 1 &&
      EVP_CipherUpdate(context, out.data(), &written, data.data(), static_cast<int>(data.size())) == 1 &&
      EVP_CipherFinal_ex(context, out.data() + written, &tail) == 1;
  EVP_CIPHER_CTX_free(context);
  EXPECT_TRUE(ok);
  out.resize(static_cast<std::size_t>(written + tail));
  return out;
}

// ---- The fixture ----------------------------------------------------------------------------------

class VendorKeys : public TokenExports {
 protected:
  // The reference points into the object held by the layer's table, so it is to be used only while
  // the handle is open. std::get throws if the handle belongs to something other than a session
  // key.
  [[nodiscard]] static Key& key_of(HANDLE handle) {
    const auto object = g_layer.lists->table<CryptoObject>().lookup(handle_number(handle));
    EXPECT_TRUE(object);
    return std::get<Key>(object->object);
  }

  // A session key of the token whose bytes the host never had: the responder's key of an SM2
  // agreement between two containers.
  [[nodiscard]] HANDLE agreed_key() {
    const Pkey sponsor_pair = sm2_key();
    const Pkey responder_pair = sm2_key();
    // Flag word 0x21 puts an SM2 pair in the container's exchange position. Both sides import
    // theirs, so the host knows the static pairs but not the key agreed from them.
    const HCONTAINER sponsor = imported("sponsor", 0x21, plain_sm2(sponsor_pair.get()));
    const HCONTAINER responder = imported("responder", 0x21, plain_sm2(responder_pair.get()));
    const ECCPUBLICKEYBLOB sponsor_public = sm2_blob(sponsor_pair.get());
    const std::string id = "1234567812345678";
    const auto* id_bytes = reinterpret_cast<const BYTE*>(id.data());
    const auto id_length = static_cast<ULONG>(id.size());
    ECCPUBLICKEYBLOB sponsor_temporary{};
    ECCPUBLICKEYBLOB responder_temporary{};
    HANDLE agreement = nullptr;
    HANDLE key = nullptr;
    // The sponsor's step must come first, since its temporary public key is an input of the
    // responder's step.
    EXPECT_EQ(
        SKF_GenerateAgreementDataWithECC(sponsor, SGD_SM4_ECB, &sponsor_temporary, id_bytes, id_length, &agreement),
        SAR_OK);
    // The responder finishes in this one call and gets the key at once. Its own temporary key
    // would let the sponsor derive the same key, but nothing here needs that, so the sponsor's
    // agreement handle is simply closed.
    EXPECT_EQ(
        SKF_GenerateAgreementDataAndKeyWithECC(responder, SGD_SM4_ECB, &sponsor_public, &sponsor_temporary,
                                               &responder_temporary, id_bytes, id_length, id_bytes, id_length, &key),
        SAR_OK);
    EXPECT_EQ(SKF_CloseHandle(agreement), SAR_OK);
    // The caller owns the returned handle and closes it.
    return key;
  }

  // A plain pair imported into a new container.
  HCONTAINER imported(const char* name, ULONG flags, const Buffer& plain) {
    const HCONTAINER container = create(app, name);
    EXPECT_EQ(V_ImportKeyPair(container, flags, plain.data(), static_cast<ULONG>(plain.size())), SAR_OK) << name;
    return container;
  }
};

// ---- V_GenerateKey --------------------------------------------------------------------------------

// SM1 keys, which this token lacks, are made against the scripted peer below.
TEST_F(VendorKeys, SessionKeysOfEachFlagWord) {
  struct Case {
    ULONG flags;
    ULONG result;
    std::uint32_t family;
    std::uint32_t mode;
    std::uint32_t key_length;
  };
  // The upper hex digit selects the cipher and the lower one the mode: 0x41 is SM4 in ECB, 0x12 is
  // DES in CBC. An unlisted digit in either place is a parameter error, whereas 0x61 gets a
  // different answer, not supported.
  const std::array cases{
      Case{0x41, SAR_OK, family::kSm4, key_flag::kEcb, 16},
      Case{0x12, SAR_OK, family::kDes, key_flag::kCbc, 8},
      Case{0x24, SAR_OK, family::kAes, key_flag::kOfb, 16},
      Case{0x45, SAR_OK, family::kSm4, key_flag::kMac, 16},
      Case{0x71, SAR_INVALIDPARAMERR, 0, 0, 0},
      Case{0x01, SAR_INVALIDPARAMERR, 0, 0, 0},
      Case{0x46, SAR_INVALIDPARAMERR, 0, 0, 0},
      Case{0x40, SAR_INVALIDPARAMERR, 0, 0, 0},
      Case{0x61, SAR_NOTSUPPORTYETERR, 0, 0, 0},
  };
  for (const Case& each : cases) {
    SCOPED_TRACE(each.flags);
    HANDLE key = nullptr;
    ASSERT_EQ(V_GenerateKey(device, each.flags, &key), each.result);
    if (each.result != SAR_OK) {
      // A refused call must leave the caller's handle as it was, so that nobody closes a key that
      // was never made.
      EXPECT_EQ(key, nullptr);
      continue;
    }
    const Key& object = key_of(key);
    EXPECT_EQ(object.method->family, each.family);
    EXPECT_EQ(object.mode(), each.mode);
    EXPECT_EQ(object.key_length, each.key_length);
    // A nonzero token handle shows that the key was also loaded into the token and does not exist
    // on the host alone.
    EXPECT_NE(object.token_handle(), 0u);
    EXPECT_EQ(SKF_CloseHandle(key), SAR_OK);
  }
}

TEST_F(VendorKeys, GeneratedSessionKeyCiphersWithItsOwnBytes) {
  HANDLE key = nullptr;
  ASSERT_EQ(V_GenerateKey(device, 0x41, &key), SAR_OK);
  const Key& object = key_of(key);
  // The bytes are copied out before the handle is used further. This also depends on the host
  // keeping a copy of keys it generated, unlike an agreed key.
  const Buffer bytes(object.key.data(), object.key.data() + 16);
  EXPECT_NE(bytes, Buffer(16, 0));
  BLOCKCIPHERPARAM param{};
  ASSERT_EQ(SKF_EncryptInit(key, param), SAR_OK);
  const Buffer data = counting(32);
  Buffer out(32);
  ULONG length = 32;
  ASSERT_EQ(SKF_Encrypt(key, data.data(), 32, out.data(), &length), SAR_OK);
  // The 32 bytes are two whole blocks and no padding is asked for, so the output has the length of
  // the input. Agreement with OpenSSL shows that the token holds the same bytes as the host's
  // object.
  EXPECT_EQ(out, sm4_ecb(bytes, data));
  EXPECT_EQ(SKF_CloseHandle(key), SAR_OK);

  // Without a place for the handle the key is made and let go again.
  (void)commands();
  EXPECT_EQ(V_GenerateKey(device, 0x41, nullptr), SAR_OK);
  // commands() returns what was sent since its previous call, so the earlier traffic was dropped
  // just above and this list covers the call with the null pointer alone.
  const std::vector<std::uint8_t> sent = commands();
  EXPECT_EQ(sent.back(), 0xB1);  // the token key is deleted
}

TEST_F(VendorKeys, HandedOutPairsAreConsistentKeys) {
  // RSA-1024: 576 bytes, and nothing beyond them.
  Buffer rsa(600, 0xEE);
  // The upper 16 bits of the flag word are the modulus size, 0x0400 = 1024 bits. The 0x10000 bit
  // accompanies the pairs handed to the caller, and it is missing from the words used for
  // containers below.
  ASSERT_EQ(V_GenerateKey(device, 0x04010100, rsa.data()), SAR_OK);
  EXPECT_EQ(Buffer(rsa.begin() + 576, rsa.end()), Buffer(24, 0xEE));
  rsa.resize(576);
  // Import and pairwise check together show that the seven fields are in the documented order. Two
  // swapped fields would give numbers that do not fit each other.
  const Pkey rsa_pair = pair_from_plain(rsa, true);
  ASSERT_TRUE(rsa_pair);
  EXPECT_EQ(EVP_PKEY_get_bits(rsa_pair.get()), 1024);
  EXPECT_TRUE(consistent(rsa_pair.get()));

  // SM2: X, Y, D, 96 bytes.
  Buffer sm2(100, 0xEE);
  // SM2 has one size, so the upper 16 bits hold no bit count here, only the 0x10000 bit. The four
  // guard bytes show that exactly 96 bytes are written.
  ASSERT_EQ(V_GenerateKey(device, 0x11200, sm2.data()), SAR_OK);
  EXPECT_EQ(Buffer(sm2.begin() + 96, sm2.end()), Buffer(4, 0xEE));
  sm2.resize(96);
  const Pkey sm2_pair = pair_from_plain(sm2, false);
  ASSERT_TRUE(sm2_pair);
  EXPECT_TRUE(consistent(sm2_pair.get()));

  // Sizes other than 1024 and 2048 bits go nowhere near the token.
  (void)commands();
  // 0x0300 is 768 bits, and the next word has no size at all. Both are refused with no command
  // sent, as the empty list below confirms.
  EXPECT_EQ(V_GenerateKey(device, 0x03010100, rsa.data()), SAR_INVALIDPARAMERR);
  EXPECT_EQ(V_GenerateKey(device, 0x00010100, rsa.data()), SAR_INVALIDPARAMERR);
  EXPECT_TRUE(commands().empty());
}

TEST_F(VendorKeys, PairsIntoContainersKeepToOneFamily) {
  const HCONTAINER sm2 = create(app, "sm2");
  // 0x200 asks for an SM2 pair and 0x100 for an RSA pair. On a container handle the pair stays in
  // the token, so no output pointer is needed.
  ASSERT_EQ(V_GenerateKey(sm2, 0x200, nullptr), SAR_OK);
  EXPECT_EQ(type_of(sm2), 2u);
  EXPECT_EQ(V_GenerateKey(sm2, 0x1200, nullptr), SAR_OK);  // its signing pair too

  const HCONTAINER rsa = create(app, "rsa");
  ASSERT_EQ(V_GenerateKey(rsa, 0x04000100, nullptr), SAR_OK);
  EXPECT_EQ(type_of(rsa), 1u);

  (void)commands();
  // Each container already has a type, 1 for RSA and 2 for SM2, and a request for the other family
  // is refused without a command that could change the container.
  EXPECT_EQ(V_GenerateKey(rsa, 0x200, nullptr), SAR_INVALIDPARAMERR);
  EXPECT_EQ(V_GenerateKey(sm2, 0x04000100, nullptr), SAR_INVALIDPARAMERR);
  EXPECT_TRUE(commands().empty());
  // A word without the hand-out bit needs a container to put the pair in, so a device handle is
  // the wrong kind of handle.
  EXPECT_EQ(V_GenerateKey(device, 0x200, nullptr), SAR_INVALIDHANDLEERR);
}

// ---- V_ImportKeyPair and the private-key operations -----------------------------------------------

TEST_F(VendorKeys, ImportedRsaPairDoesOpenSslsPrivateOperations) {
  const Pkey pair = rsa_key(1024);
  const Buffer plain = plain_rsa(pair.get());
  ASSERT_EQ(plain.size(), 576u);
  const HCONTAINER short_one = create(app, "short");
  (void)commands();
  // Three ways to disagree with the data: one byte too few for RSA-1024, a size digit of 4
  // (RSA-2048, which needs 1152 bytes), and 0x33, where the RSA and SM2 bits are both set.
  EXPECT_EQ(V_ImportKeyPair(short_one, 0x13, plain.data(), 575), SAR_INVALIDPARAMERR);
  EXPECT_EQ(V_ImportKeyPair(short_one, 0x14, plain.data(), 576), SAR_INVALIDPARAMERR);
  EXPECT_EQ(V_ImportKeyPair(short_one, 0x33, plain.data(), 576), SAR_INVALIDPARAMERR);
  EXPECT_EQ(commands(), (std::vector<std::uint8_t>(6, 0x91)));  // the container's selects, no key command
  // Type 0 is a container without keys: the refused imports left it empty.
  EXPECT_EQ(type_of(short_one), 0u);
  const HCONTAINER container = imported("rsa", 0x13, plain);
  EXPECT_EQ(type_of(container), 1u);

  // The raw operation: OpenSSL's own raw private operation on the same block.
  Buffer block = counting(128, 3);
  // A leading zero byte makes the block smaller than any 1024-bit modulus. Without it the raw
  // operation could be refused, depending on the key that was generated.
  block[0] = 0x00;
  const auto expected = openssl(pair.get(), Op::Decrypt, block, RSA_NO_PADDING);
  ASSERT_TRUE(expected);
  Buffer out(128);
  ULONG length = 128;
  ASSERT_EQ(V_IntRSAPriKeyOperation(container, 1, block.data(), 128, out.data(), &length), SAR_OK);
  EXPECT_EQ(length, 128u);
  EXPECT_EQ(out, *expected);

  // A PKCS#1 v1.5 encryption by OpenSSL comes back as its message.
  const Buffer message = counting(24, 9);
  const auto wrapped = openssl(pair.get(), Op::Encrypt, message);
  ASSERT_TRUE(wrapped);
  length = 128;
  ASSERT_EQ(V_RSAPrvKeyDecrypt(container, wrapped->data(), 128, out.data(), &length), SAR_OK);
  // The unpadded message has 24 bytes, so the returned length and not the size of `out` says how
  // much is valid.
  EXPECT_EQ(Buffer(out.begin(), out.begin() + length), message);

  // A short output, a short input, a block that is no type-2 block.
  length = 127;
  EXPECT_EQ(V_RSAPrvKeyDecrypt(container, wrapped->data(), 128, out.data(), &length), SAR_BUFFER_TOO_SMALL);
  EXPECT_EQ(length, 128u);
  EXPECT_EQ(V_IntRSAPriKeyOperation(container, 1, block.data(), 127, out.data(), &length), SAR_INDATALENERR);
  // The block starts 0x00 0x0A, since counting from 3 gives 10 as its second byte, while type-2
  // padding requires 0x00 0x02. Encrypting it raw makes the private operation succeed and the
  // padding check fail.
  const auto not_padded = openssl(pair.get(), Op::Encrypt, block, RSA_NO_PADDING);
  ASSERT_TRUE(not_padded);
  length = 128;
  EXPECT_EQ(V_RSAPrvKeyDecrypt(container, not_padded->data(), 128, out.data(), &length), SAR_DECRYPTPADERR);
  EXPECT_EQ(V_RSAPrvKeyDecrypt(container, nullptr, 128, out.data(), &length), SAR_INVALIDPARAMERR);
  // No output: nothing to write the block to.
  EXPECT_EQ(V_RSAPrvKeyDecrypt(container, wrapped->data(), 128, nullptr, &length), SAR_INVALIDPARAMERR);
  EXPECT_EQ(V_IntRSAPriKeyOperation(container, 1, block.data(), 128, nullptr, &length), SAR_INVALIDPARAMERR);
  EXPECT_EQ(V_IntRSAPriKeyOperation(container, 1, block.data(), 128, out.data(), nullptr), SAR_INVALIDPARAMERR);

  // RSA-2048, 1152 bytes, as the signing pair: the raw operation with ulKeySpec 2 is OpenSSL's.
  const Pkey large = rsa_key(2048);
  const Buffer large_plain = plain_rsa(large.get());
  ASSERT_EQ(large_plain.size(), 1152u);
  // 0x54 differs from 0x13 in its size digit, 4 for 2048 bits, and in the 0x40 bit, which selects
  // the signing position. The two pairs in one container may have different sizes.
  ASSERT_EQ(V_ImportKeyPair(container, 0x54, large_plain.data(), 1152), SAR_OK);
  Buffer large_block = counting(256, 5);
  large_block[0] = 0x00;
  const auto large_expected = openssl(large.get(), Op::Decrypt, large_block, RSA_NO_PADDING);
  ASSERT_TRUE(large_expected);
  Buffer large_out(256);
  length = 256;
  ASSERT_EQ(V_IntRSAPriKeyOperation(container, 2, large_block.data(), 256, large_out.data(), &length), SAR_OK);
  EXPECT_EQ(large_out, *large_expected);
  // The exchange pair is still the 1024-bit one.
  length = 128;
  // Repeats the first operation after the second import, to show that a signing pair does not
  // replace the exchange pair.
  ASSERT_EQ(V_IntRSAPriKeyOperation(container, 1, block.data(), 128, out.data(), &length), SAR_OK);
  EXPECT_EQ(out, *expected);
}

TEST_F(VendorKeys, ImportedSm2PairsDecryptWhatOpenSslEncrypts) {
  const Pkey exchange = sm2_key();
  const Pkey signing = sm2_key();
  const HCONTAINER container = imported("sm2", 0x21, plain_sm2(exchange.get()));
  // The temporary buffer behind data() lives until the end of the full expression, so the pointer
  // is valid throughout the call.
  ASSERT_EQ(V_ImportKeyPair(container, 0x61, plain_sm2(signing.get()).data(), 96), SAR_OK);
  EXPECT_EQ(type_of(container), 2u);
  // The right 96 bytes with a size digit that SM2 does not have, then the right flags with one
  // byte missing.
  EXPECT_EQ(V_ImportKeyPair(container, 0x22, plain_sm2(signing.get()).data(), 96), SAR_INVALIDPARAMERR);
  EXPECT_EQ(V_ImportKeyPair(container, 0x21, plain_sm2(signing.get()).data(), 95), SAR_INVALIDPARAMERR);

  const Buffer message = counting(40, 1);
  // Key spec 1 is the exchange pair and 2 the signing pair. As each message is encrypted for one
  // key alone, using the wrong pair would not give back the plaintext.
  for (const auto& [key_spec, key] : {std::pair{ULONG{1}, exchange.get()}, std::pair{ULONG{2}, signing.get()}}) {
    SCOPED_TRACE(key_spec);
    const auto der = openssl(key, Op::Encrypt, message);
    ASSERT_TRUE(der);
    const Buffer blob = cipher_blob_of_der(*der);
    const auto* cipher = reinterpret_cast<const ECCCIPHERBLOB*>(blob.data());
    ULONG length = 0;
    // Without an output buffer the call only reports the length of the plaintext, which for SM2
    // equals that of C2.
    ASSERT_EQ(V_ECCPrvKeyDecrypt(container, key_spec, cipher, nullptr, &length), SAR_OK);
    EXPECT_EQ(length, 40u);
    Buffer out(40);
    // One byte short: the refusal corrects `length` to 40, so the following call can use it
    // without a reset.
    length = 39;
    EXPECT_EQ(V_ECCPrvKeyDecrypt(container, key_spec, cipher, out.data(), &length), SAR_BUFFER_TOO_SMALL);
    EXPECT_EQ(length, 40u);
    ASSERT_EQ(V_ECCPrvKeyDecrypt(container, key_spec, cipher, out.data(), &length), SAR_OK);
    EXPECT_EQ(out, message);
  }

  // A C2 beyond the working buffer.
  Buffer large(164 + 929, 0);
  const std::uint32_t too_long = 929;
  std::memcpy(large.data() + 160, &too_long, 4);
  Buffer out(929);
  ULONG length = 929;
  EXPECT_EQ(V_ECCPrvKeyDecrypt(container, 1, reinterpret_cast<const ECCCIPHERBLOB*>(large.data()), out.data(), &length),
            SAR_MEMORYERR);
  EXPECT_EQ(V_ECCPrvKeyDecrypt(container, 1, nullptr, out.data(), &length), SAR_INVALIDPARAMERR);
}

// ---- Session keys exported by handle --------------------------------------------------------------

TEST_F(VendorKeys, SessionKeyWrappedForRsaIsWhatOpenSslUnwraps) {
  const Buffer secret = counting(16, 0x40);
  HANDLE session = nullptr;
  // A key set by the caller has bytes the test knows, so the unwrapped result can be compared with
  // them directly.
  ASSERT_EQ(SKF_SetSymmKey(device, secret.data(), SGD_SM4_CBC, &session), SAR_OK);
  // The caller's exponent is the one used: 65537 and 3.
  for (const unsigned e : {65537u, 3u}) {
    SCOPED_TRACE(e);
    const Pkey key = rsa_key_with(1024, e);
    const RSAPUBLICKEYBLOB blob = rsa_blob(key.get());
    ULONG length = 0;
    // The length query needs only the public key blob: a 1024-bit modulus always wraps to 128
    // bytes, whatever the length of the session key.
    ASSERT_EQ(V_RSAExportSessionKeyByHandle(session, &blob, nullptr, &length), SAR_OK);
    EXPECT_EQ(length, 128u);
    Buffer wrapped(128);
    length = 127;
    EXPECT_EQ(V_RSAExportSessionKeyByHandle(session, &blob, wrapped.data(), &length), SAR_BUFFER_TOO_SMALL);
    EXPECT_EQ(length, 128u);
    ASSERT_EQ(V_RSAExportSessionKeyByHandle(session, &blob, wrapped.data(), &length), SAR_OK);
    EXPECT_EQ(length, 128u);
    // Compares an optional with a buffer, so a failed decryption counts as unequal and needs no
    // check of its own.
    EXPECT_EQ(openssl(key.get(), Op::Decrypt, wrapped), secret);
  }

  RSAPUBLICKEYBLOB blob{};
  // This blob has a size but a zero modulus, which shows that the length query is answered from
  // BitLen alone: 2048 / 8 = 256. A size of 1000 bits is refused even in a query.
  blob.BitLen = 2048;
  ULONG length = 0;
  EXPECT_EQ(V_RSAExportSessionKeyByHandle(session, &blob, nullptr, &length), SAR_OK);
  EXPECT_EQ(length, 256u);
  blob.BitLen = 1000;
  EXPECT_EQ(V_RSAExportSessionKeyByHandle(session, &blob, nullptr, &length), SAR_INVALIDPARAMERR);
  EXPECT_EQ(V_RSAExportSessionKeyByHandle(session, &blob, nullptr, nullptr), SAR_INVALIDPARAMERR);
  EXPECT_EQ(V_RSAExportSessionKeyByHandle(session, nullptr, nullptr, &length), SAR_INVALIDPARAMERR);
  // An open handle of another kind gives a handle error, not a parameter error.
  EXPECT_EQ(V_RSAExportSessionKeyByHandle(device, &blob, nullptr, &length), SAR_INVALIDHANDLEERR);
}

TEST_F(VendorKeys, SessionKeyWrappedForSm2IsWhatOpenSslUnwraps) {
  const Buffer secret = counting(16, 0x80);
  HANDLE session = nullptr;
  ASSERT_EQ(SKF_SetSymmKey(device, secret.data(), SGD_SM4_ECB, &session), SAR_OK);
  const Pkey key = sm2_key();
  ECCPUBLICKEYBLOB blob = sm2_blob(key.get());
  // Head, 16 bytes of wrapped key and 8 guard bytes. The 0xEE fill also shows that the upper half
  // of the X field is really written with zeros and not left as the caller had it.
  Buffer wrapped(164 + 16 + 8, 0xEE);
  auto* cipher = reinterpret_cast<ECCCIPHERBLOB*>(wrapped.data());
  ASSERT_EQ(V_ECCExportSessionKeyByHandle(session, &blob, cipher), SAR_OK);
  EXPECT_EQ(cipher->CipherLen, 16u);
  EXPECT_EQ(Buffer(wrapped.begin() + 180, wrapped.end()), Buffer(8, 0xEE));
  EXPECT_EQ(Buffer(wrapped.begin(), wrapped.begin() + 32), Buffer(32, 0));
  EXPECT_EQ(openssl(key.get(), Op::Decrypt, der_of_cipher_blob(*cipher)), secret);

  // Only the size in the blob changes. The point is still valid, so the refusal is due to BitLen.
  blob.BitLen = 512;
  EXPECT_EQ(V_ECCExportSessionKeyByHandle(session, &blob, cipher), SAR_NOTSUPPORTYETERR);
  EXPECT_EQ(V_ECCExportSessionKeyByHandle(session, nullptr, cipher), SAR_INVALIDPARAMERR);
}

TEST_F(VendorKeys, AgreedKeyIsNotExported) {
  const HANDLE agreed = agreed_key();
  const Pkey rsa = rsa_key(1024);
  const RSAPUBLICKEYBLOB rsa_public = rsa_blob(rsa.get());
  const Pkey sm2 = sm2_key();
  const ECCPUBLICKEYBLOB sm2_public = sm2_blob(sm2.get());
  (void)commands();
  Buffer out(256);
  ULONG length = 256;
  // The refusal holds for the RSA export, for its bare length query and for the SM2 export, and is
  // decided on the host: the empty command list below shows that the token was not asked.
  EXPECT_EQ(V_RSAExportSessionKeyByHandle(agreed, &rsa_public, out.data(), &length), SAR_NOTEXPORTERR);
  EXPECT_EQ(V_RSAExportSessionKeyByHandle(agreed, &rsa_public, nullptr, &length), SAR_NOTEXPORTERR);
  EXPECT_EQ(V_ECCExportSessionKeyByHandle(agreed, &sm2_public, reinterpret_cast<ECCCIPHERBLOB*>(out.data())),
            SAR_NOTEXPORTERR);
  EXPECT_TRUE(commands().empty());
  EXPECT_EQ(SKF_CloseHandle(agreed), SAR_OK);
}

// ---- The lines ------------------------------------------------------------------------------------

// The argument lines, including the short forms for a missing length or argument, and which
// refusals end with "return: %s" and which with "error code: %s".
TEST(LoggedVendorExports, WriteTheirArgumentAndResultLines) {
  namespace fs = std::filesystem;
  const fs::path root =
      fs::temp_directory_path() / ("skf-vendor-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()));
  // Clears what an earlier run may have left under the same name. Otherwise old log lines could
  // satisfy the expectations below.
  fs::remove_all(root);
  fs::create_directories(root / "C" / "log");
  // skf.txt holds the path of the log, whose Windows form stands for C/log/vendor.txt under the
  // test's root. The temporary stream closes at the end of the statement, so the file is complete
  // before SKF_Init.
  std::ofstream(root / "C" / "log" / "skf.txt") << "C:\\log\\vendor.txt";
  const auto machine = std::make_shared<sim::Machine>();
  // The machine is installed before the layer starts and removed after SKF_Uninit, so the layer
  // never runs without it in this test.
  platform::install_machine(std::make_shared<skf::testing::SimMachine>(machine, root));
  machine->add_token('E');
  ASSERT_EQ(SKF_Init(), 0u);
  DEVHANDLE device = nullptr;
  ASSERT_EQ(SKF_ConnectDev("E", &device), SAR_OK);
  const std::string dev = std::to_string(handle_number(device));

  HANDLE key = nullptr;
  EXPECT_EQ(V_GenerateKey(device, 0x71, &key), SAR_INVALIDPARAMERR);
  const Buffer data(576, 0x11);
  EXPECT_EQ(V_ImportKeyPair(nullptr, 0x13, data.data(), 576), SAR_INVALIDHANDLEERR);
  const RSAPUBLICKEYBLOB rsa{};
  // Both the handle and the length pointer are null, and the parameter error wins. The call after
  // it supplies a length and gets the handle error, so the log shows both kinds of ending for this
  // export.
  EXPECT_EQ(V_RSAExportSessionKeyByHandle(nullptr, &rsa, nullptr, nullptr), SAR_INVALIDPARAMERR);
  ULONG length = 7;
  EXPECT_EQ(V_RSAExportSessionKeyByHandle(nullptr, &rsa, nullptr, &length), SAR_INVALIDHANDLEERR);
  EXPECT_EQ(V_ECCPrvKeyDecrypt(nullptr, 1, nullptr, nullptr, nullptr), SAR_INVALIDPARAMERR);
  Buffer out(128);
  length = 128;
  EXPECT_EQ(V_RSAPrvKeyDecrypt(nullptr, data.data(), 128, out.data(), &length), SAR_INVALIDHANDLEERR);
  EXPECT_EQ(V_IntRSAPriKeyOperation(nullptr, 2, data.data(), 128, out.data(), &length), SAR_INVALIDHANDLEERR);
  VCIPHERPARAM param{};
  param.uAlgo = SGD_SM4_ECB;
  param.cbKey = 16;
  // One byte above the 3072 that encryption accepts. The buffer is large enough at 3100, so its
  // size is not the reason for the refusal.
  length = 3073;
  Buffer buffer(3100);
  EXPECT_EQ(V_Cipher(device, &param, buffer.data(), &length, 3100), SAR_INDATALENERR);
  EXPECT_EQ(V_Cipher(device, nullptr, buffer.data(), &length, 3100), SAR_INVALIDPARAMERR);
  SKF_Uninit();
  platform::install_machine(nullptr);

  std::ifstream in(root / "C" / "log" / "vendor.txt", std::ios::binary);
  std::stringstream read;
  read << in.rdbuf();
  std::string text = read.str();
  // The text-mode file turns each CR LF into CR CR LF.
  for (std::size_t at = 0; (at = text.find("\r\r\n", at)) != std::string::npos;) text.erase(at, 1);
  fs::remove_all(root);
  // Where a line ends in "= " a pointer or data follows, and that part is left unchecked. The
  // numeric fields are compared in full.
  const std::vector<std::string> expected{
      "FUNC: V_GenerateKey \r\n\thContainer = " + dev + "\r\n\tuFlags = 0x71\r\n\tphSessionKey = ",
      "FUNC: V_GenerateKey error code: SAR_INVALIDPARAMERR",
      "FUNC: V_ImportKeyPair \r\n\thContainer = 0\r\n\tulFlags = 0x13\r\n\t\r\n\tpbKeyData = ",
      "\r\n\tulKeyData = 576\r\n",
      "FUNC: V_ImportKeyPair error code: SAR_INVALIDHANDLEERR",
      "FUNC: V_RSAExportSessionKeyByHandle \r\n\thSessionKey = 0\r\n\tpPubKey = ",
      "\r\n\tpulDataLen = NULL\r\n",
      "FUNC: V_RSAExportSessionKeyByHandle return: SAR_INVALIDPARAMERR",
      "\r\n\t*pulDataLen = 7\r\n",
      "FUNC: V_RSAExportSessionKeyByHandle error code: SAR_INVALIDHANDLEERR",
      "FUNC: V_ECCPrvKeyDecrypt \r\n\thContainer = 0\r\n\tulKeySpec = 1\r\n\tpCipherText = ",
      "FUNC: V_ECCPrvKeyDecrypt error code: SAR_INVALIDPARAMERR",
      "FUNC: V_RSAPrvKeyDecrypt \r\n\thContainer = 0\r\n\tpbCipherData = ",
      "\r\n\tulCipherDataLen = 128\r\n\tpbData = ",
      "FUNC: V_RSAPrvKeyDecrypt error code: SAR_INVALIDHANDLEERR",
      "FUNC: V_IntRSAPriKeyOperation \r\n\thContainer = 0\r\n\tulKeySpec = 2\r\n\tpbCipherData = ",
      "FUNC: V_IntRSAPriKeyOperation error code: SAR_INVALIDHANDLEERR",
      "FUNC: V_Cipher \r\n\thDev = " + dev +
          "\r\n\tpParam->uAlgo = 0x401\r\n\tpParam->uFlags = 0x0\r\n\tpParam->cbIV = 0\r\n\tpParam->pbIV = ",
      "\r\n\tpParam->cbKey = 16\r\n\tpParam->pbKey = ",
      "\r\n\t*pcbData = 3073\r\n\tcbBuf = 3100\r\n",
      "FUNC: V_Cipher error code: SAR_INDATALENERR",
      "FUNC: V_Cipher \r\n\thDev = " + dev + "\r\n\tpParam = ",
      "\r\n\t\r\n\tpbData = ",
      "\r\n\tcbBuf = 3100\r\n",
      "FUNC: V_Cipher error code: SAR_INVALIDPARAMERR",
  };
  // Checks that each piece occurs somewhere, not how often or in which order. That is why the
  // repeated null line is counted separately below.
  for (const std::string& line : expected) EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
  // Both RSA private operations show "pulDataLen = NULL" whatever the pointer.
  std::size_t nulls = 0;
  // Stepping one character on is enough to pass the match just counted. The leading tab keeps the
  // "*pulDataLen = 7" form out of the count.
  for (std::size_t at = 0; (at = text.find("\tpulDataLen = NULL\r\n", at)) != std::string::npos; ++at) ++nulls;
  EXPECT_EQ(nulls, 4u);  // the two null lengths and the two RSA private operations
}

// ---- V_Cipher -------------------------------------------------------------------------------------
//
// The simulated token does not run the one-shot cipher with a protected key, so these tests talk
// to a scripted peer: what reaches it (the caller's key under R, the IV, the data and its padding,
// the algorithm word) is read back from the frame, and its answers are OpenSSL's.

using devlib::testing::DeviceSetup;
using devlib::testing::SentFrame;
using devlib::testing::slice;

constexpr ULONG kPad = 0x1;
constexpr ULONG kDecrypt = 0x10;
// The feedback width in bits sits above the low byte of the flags, so 128 becomes 0x8000.
constexpr ULONG kFeed128 = 128 << 8;
constexpr std::size_t kKeyBlock = 64;  // the protected key block with a host R in bytes 32-63

// The lengths are the buffers' true sizes, so a test gets a wrong length just by passing a buffer
// of that size. Key and IV must fit the arrays of the struct, and the longest key used here has 48
// bytes.
VCIPHERPARAM cipher_param(ULONG algorithm, ULONG flags, const Buffer& key, const Buffer& iv = {}) {
  VCIPHERPARAM param{};
  param.uAlgo = algorithm;
  param.uFlags = flags;
  param.cbIV = static_cast<ULONG>(iv.size());
  std::copy(iv.begin(), iv.end(), param.pbIV);
  param.cbKey = static_cast<ULONG>(key.size());
  std::copy(key.begin(), key.end(), param.pbKey);
  return param;
}

// The scripted peer with a host R (no challenge) and room for 2048 bytes a command.
class ScriptedCipher : public ScriptedLayerDevice {
 protected:
  ScriptedCipher() : ScriptedLayerDevice(DeviceSetup{.features = 0x2}) {}
  void SetUp() override {
    // The command size goes into the device information before the base SetUp runs, so the base
    // works with the changed value from the start.
    store<u32>(MutableBytes(peer_.device.info).subspan(devlib::devinfo::kMaxCommandData, 4), 2048, Endian::Little);
    ScriptedLayerDevice::SetUp();
  }

  // The key the frame carries: the protected block decrypted under its R.
  static Buffer sent_key(const SentFrame& frame, std::size_t length) {
    // R is bytes 32 to 63 of the frame, in clear: its first half is the SM4 key and its second
    // half the IV. The protected key lies in front of it, so `length` is 16 or 32 and the
    // decryption runs without padding.
    const Buffer r = slice(frame.data, 32, 32);
    return evp(EVP_sm4_cbc(), slice(r, 0, 16), slice(r, 16, 16), slice(frame.data, 0, length), false, false);
  }
};

TEST_F(ScriptedCipher, SendsTheCallersKeyIvAndDataAndGivesBackTheAnswer) {
  const Buffer key = counting(16, 0x11);
  const Buffer iv = counting(16, 0x22);
  struct Case {
    const char* name;
    ULONG algorithm;
    ULONG flags;
    const EVP_CIPHER* cipher;  // null: SM1, which OpenSSL lacks
    Buffer key;
    Buffer sent_key;  // the key as the token gets it
    Buffer iv;
    std::size_t length;
    std::size_t sent_extra;  // bytes that follow the data in the frame: padding, OFB's extension
    std::uint32_t word;      // the algorithm word of the token's command
  };
  const std::array cases{
      Case{"SM4 ECB padded", SGD_SM4_ECB, kPad, EVP_sm4_ecb(), key, key, {}, 32, 16, 0x40281},
      Case{"SM4 ECB padded, partial", SGD_SM4_ECB, kPad, EVP_sm4_ecb(), key, key, {}, 21, 11, 0x40281},
      Case{"SM4 CBC", SGD_SM4_CBC, 0, EVP_sm4_cbc(), key, key, iv, 48, 0, 0x40082},
      Case{"SM4 OFB, 20 bytes", SGD_SM4_OFB, kFeed128, EVP_sm4_ofb(), key, key, iv, 20, 12, 0x40084},
      Case{"AES-256 CBC", SGD_AES_CBC, 0, EVP_aes_256_cbc(), counting(32, 5), counting(32, 5), iv, 32, 0, 0x920082},
      Case{"SM1 ECB",
           SGD_SM1_ECB,
           0,
           nullptr,
           counting(48, 9),
           cat({counting(16, 9), Buffer(16, 0)}),
           {},
           32,
           0,
           0x830081},
  };
  for (const Case& each : cases) {
    SCOPED_TRACE(each.name);
    const Buffer data = counting(each.length, 0x33);
    const bool padding = (each.flags & kPad) != 0;
    // Builds what the token should receive. With padding, 21 bytes get 11 bytes of value 11, and
    // 32 bytes get a whole block of value 16. In OFB, 20 bytes are filled up with 12 zeros.
    const Buffer sent = cat({data, Buffer(each.sent_extra, padding ? static_cast<std::uint8_t>(each.sent_extra) : 0)});
    // A correct token's answer: the key block and the IV repeated, then the cipher of what was sent.
    const Buffer output = each.cipher ? evp(each.cipher, each.key, each.iv, sent, true, false) : counting(32, 0xC0);
    // The 64 bytes of the key block and the IV come back as zeros in front of the result. If they
    // were not skipped, the caller would see zeros instead of ciphertext.
    peer_.answer(cat({Buffer(kKeyBlock + each.iv.size(), 0), output}));
    // OFB gives the caller as many bytes as were passed in, 20 here, although 32 went to the
    // token. The block modes return the padded length.
    const std::size_t expected_length = each.cipher == EVP_sm4_ofb() ? each.length : sent.size();
    if (each.cipher && each.cipher != EVP_sm4_ofb()) {
      // Checks the test's own padding: data padded by hand and encrypted raw must equal OpenSSL's
      // padded encryption of the original data.
      EXPECT_EQ(slice(output, 0, expected_length), evp(each.cipher, each.key, each.iv, data, true, padding));
    }

    const VCIPHERPARAM param = cipher_param(each.algorithm, each.flags, each.key, each.iv);
    Buffer buffer = data;
    // Makes room for the padding plus eight guard bytes, which must be unchanged after the call.
    buffer.resize(sent.size() + 8, 0xEE);
    auto length = static_cast<ULONG>(each.length);
    if (padding) {
      // The capacity is one byte below the padded size, for example 47 when 32 bytes grow to 48.
      // The call must notice before sending, leaving the length as it was and the scripted answer
      // unused for the call below.
      EXPECT_EQ(V_Cipher(device, &param, buffer.data(), &length, static_cast<ULONG>(sent.size() - 1)),
                SAR_BUFFER_TOO_SMALL);
      EXPECT_EQ(length, each.length);
      EXPECT_EQ(peer_.frames(), 0u);
    }
    ASSERT_EQ(V_Cipher(device, &param, buffer.data(), &length, static_cast<ULONG>(buffer.size())), SAR_OK);
    ASSERT_EQ(length, expected_length);
    EXPECT_EQ(slice(buffer, 0, length), slice(output, 0, length));
    EXPECT_EQ(slice(buffer, sent.size(), 8), Buffer(8, 0xEE));

    ASSERT_EQ(peer_.frames(), 1u);
    const SentFrame frame = peer_.frame(0);
    // Empties the list of sent frames, so that frame 0 and the count of one belong to the next
    // case.
    peer_.driver.sent.clear();
    EXPECT_EQ(sent_key(frame, each.sent_key.size()), each.sent_key);
    EXPECT_EQ(slice(frame.data, kKeyBlock, frame.data.size() - kKeyBlock), cat({each.iv, sent}));
    EXPECT_EQ(frame.p1, codec::KV_PX_CipherControl(each.word));
    const std::uint32_t feedback = each.cipher == EVP_sm4_ofb() ? 0x6000000 : 0;  // 128 bits
    // The second parameter drops bits 20 to 23 of the algorithm word, so 0x920082 becomes
    // 0x020082, and adds the feedback for OFB. The words starting with 4 do not have those bits
    // and stay as they are.
    EXPECT_EQ(frame.p2, codec::KV_PX_CipherKindFeedback((each.word & ~0xF00000u) | feedback));
  }
}

// SM1, which the simulated token lacks: the token's 16 random bytes, then 16 zero bytes.
TEST_F(ScriptedCipher, Sm1SessionKeyIsItsRandomAndSixteenZeros) {
  const Buffer random = counting(16, 0x61);
  const Buffer challenge = counting(32, 0x90);
  // Answers are used in the order they are queued, so they follow the three commands: draw random
  // bytes, get a challenge, import the key.
  peer_.answer(random);
  peer_.answer(challenge);
  peer_.answer({0x05});  // the new key's id
  HANDLE handle = nullptr;
  ASSERT_EQ(V_GenerateKey(device, 0x31, &handle), SAR_OK);
  const auto object = g_layer.lists->table<CryptoObject>().lookup(handle_number(handle));
  ASSERT_TRUE(object);
  const Key& key = std::get<Key>(object->object);
  // Only 16 of the 32 bytes are random, but the key counts as 32 long, the same form in which
  // V_Cipher sends an SM1 key in the case above.
  EXPECT_EQ(key.key_length, 32u);
  EXPECT_EQ(Buffer(key.key.data(), key.key.data() + 32), cat({random, Buffer(16, 0)}));
  // The token got those 32 bytes, under the key transfer's encryption with the challenge.
  ASSERT_EQ(peer_.frames(), 3u);
  const SentFrame import = peer_.frame(2);
  // The challenge is split into an SM4 key and an IV, 16 bytes each, to open the record the host
  // sent.
  const Buffer record =
      evp(EVP_sm4_cbc(), slice(challenge, 0, 16), slice(challenge, 16, 16), import.data, false, false);
  const Buffer sent = cat({random, Buffer(16, 0)});
  // Looks for the 32 bytes anywhere in the record, so the test does not depend on what surrounds
  // the key there.
  EXPECT_NE(std::search(record.begin(), record.end(), sent.begin(), sent.end()), record.end());
}

TEST_F(ScriptedCipher, DecryptsWithPaddingRemoved) {
  const Buffer key = counting(16, 0x11);
  const Buffer message = counting(20, 0x44);
  // 20 bytes need 12 more for a full block, each of value 12.
  const Buffer padded = cat({message, Buffer(12, 12)});
  const Buffer cipher = evp(EVP_sm4_ecb(), key, {}, padded, true, false);
  // The token answers with the padding still in place, and removing it is the host's work: 32
  // bytes arrive and 20 are reported.
  peer_.answer(cat({Buffer(kKeyBlock, 0), padded}));
  const VCIPHERPARAM param = cipher_param(SGD_SM4_ECB, kDecrypt | kPad, key);
  Buffer buffer = cipher;
  auto length = static_cast<ULONG>(buffer.size());
  ASSERT_EQ(V_Cipher(device, &param, buffer.data(), &length, static_cast<ULONG>(buffer.size())), SAR_OK);
  EXPECT_EQ(slice(buffer, 0, length), message);
  const SentFrame frame = peer_.frame(0);
  EXPECT_EQ(slice(frame.data, kKeyBlock, 32), cipher);
  // The word differs from the 0x40281 of padded SM4 ECB encryption only in the 0x80 bit, which is
  // set for encryption.
  EXPECT_EQ(frame.p1, codec::KV_PX_CipherControl(0x40201));
}

TEST_F(ScriptedCipher, RefusesBeforeTheToken) {
  const Buffer key = counting(16, 0x11);
  const Buffer iv = counting(16, 0x22);
  Buffer data(3100, 0x5A);
  struct Case {
    const char* name;
    VCIPHERPARAM param;
    ULONG length;
    ULONG result;
  };
  // The two oversize cases use OFB, which takes any length. In ECB or CBC, 3073 and 3089 bytes
  // would also break the whole-block rule, which gives the same result code, and the size limit
  // would go untested.
  const std::array cases{
      Case{"3073 to encrypt", cipher_param(SGD_SM4_OFB, kFeed128, key, iv), 3073, SAR_INDATALENERR},
      Case{"3089 to decrypt", cipher_param(SGD_SM4_OFB, kDecrypt | kFeed128, key, iv), 3089, SAR_INDATALENERR},
      Case{"a partial block to decrypt", cipher_param(SGD_SM4_ECB, kDecrypt | kPad, key), 40, SAR_INDATALENERR},
      Case{"a partial block unpadded", cipher_param(SGD_SM4_CBC, 0, key, iv), 20, SAR_INDATALENERR},
      Case{"an 8-byte IV in SM4 CBC", cipher_param(SGD_SM4_CBC, 0, key, Buffer(8, 1)), 32, SAR_INVALIDPARAMERR},
      Case{"a 24-byte SM4 key", cipher_param(SGD_SM4_ECB, 0, Buffer(24, 1)), 32, SAR_INVALIDPARAMERR},
      Case{"an 8-byte AES key", cipher_param(SGD_AES_ECB, 0, Buffer(8, 1)), 32, SAR_INVALIDPARAMERR},
      Case{"a MAC", cipher_param(SGD_SM4_MAC, 0, key, iv), 32, SAR_INVALIDPARAMERR},
      Case{"an unlisted feedback", cipher_param(SGD_SM4_OFB, 12 << 8, key, iv), 32, SAR_INVALIDPARAMERR},
      Case{"an unknown mode", cipher_param(0x403, 0, key), 32, SAR_INVALIDPARAMERR},
      Case{"an asymmetric id", cipher_param(0x10100, 0, key), 32, SAR_INVALIDPARAMERR},
  };
  for (const Case& each : cases) {
    SCOPED_TRACE(each.name);
    ULONG length = each.length;
    EXPECT_EQ(V_Cipher(device, &each.param, data.data(), &length, 3100), each.result);
    // A refusal leaves the length as the caller set it, unlike the private-key operations, which
    // write back the size they need.
    EXPECT_EQ(length, each.length);
  }
  ULONG some = 16;
  const VCIPHERPARAM param = cipher_param(SGD_SM4_ECB, 0, key);
  EXPECT_EQ(V_Cipher(device, nullptr, data.data(), &some, 16), SAR_INVALIDPARAMERR);
  EXPECT_EQ(V_Cipher(device, &param, nullptr, &some, 16), SAR_INVALIDPARAMERR);
  // A null device is a parameter error, while a handle that is not null but unknown is a handle
  // error.
  EXPECT_EQ(V_Cipher(nullptr, &param, data.data(), &some, 16), SAR_INVALIDPARAMERR);
  EXPECT_EQ(V_Cipher(skf_handle(0x7777), &param, data.data(), &some, 16), SAR_INVALIDHANDLEERR);
  EXPECT_EQ(peer_.frames(), 0u);
  // `data` was passed as the buffer in all the refused calls, so this one comparison shows that
  // none of them wrote to it.
  EXPECT_EQ(data, Buffer(3100, 0x5A));

  // The longest inputs reach the token: 3072 bytes to encrypt, 3088 to decrypt.
  for (const auto& [flags, length] : {std::pair{ULONG{0}, ULONG{3072}}, std::pair{kDecrypt, ULONG{3088}}}) {
    SCOPED_TRACE(length);
    peer_.fail(0x6A80);
    const VCIPHERPARAM longest = cipher_param(SGD_SM4_ECB, flags, key);
    ULONG given = length;
    // The scripted refusal makes the call fail in any case. What counts is that the error is not
    // the length error and that a frame was sent, so the length check let the input pass.
    EXPECT_NE(V_Cipher(device, &longest, data.data(), &given, 3100), SAR_INDATALENERR);
    EXPECT_EQ(peer_.frames(), 1u);  // the first piece, which the token refuses
    peer_.driver.sent.clear();
  }
}

}  // namespace
}  // namespace skf::api
