// The SM2 key-pair and signature exports against the simulated token, judged by OpenSSL: it
// verifies what the token signs, and the token verifies what it signs.
#include <gtest/gtest.h>
#include <openssl/asn1.h>
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/obj_mac.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "skf/token_exports.hpp"

namespace skf::api {
namespace {

using namespace testing;

// A 32-byte value to sign, as the SM2 digest a caller passes.
const Buffer kDigest = [] {
  Buffer digest(32);
  for (std::size_t i = 0; i < digest.size(); ++i) digest[i] = static_cast<std::uint8_t>(0xA0 + i);
  return digest;
}();

using EccExports = TokenExports;

Buffer random_bytes(std::size_t size) {
  Buffer bytes(size);
  EXPECT_EQ(RAND_bytes(bytes.data(), static_cast<int>(size)), 1);
  return bytes;
}

// OpenSSL's SM2 encryption: DER SEQUENCE {INTEGER x, INTEGER y, OCTET STRING C3, OCTET STRING C2}.
Buffer sm2_encrypt(EVP_PKEY* key, const Buffer& plain) {
  Buffer der(plain.size() + 200);
  size_t length = der.size();
  EVP_PKEY_CTX* context = EVP_PKEY_CTX_new(key, nullptr);
  EXPECT_TRUE(context && EVP_PKEY_encrypt_init(context) == 1 &&
              EVP_PKEY_encrypt(context, der.data(), &length, plain.data(), plain.size()) == 1);
  EVP_PKEY_CTX_free(context);
  der.resize(length);
  return der;
}

std::optional<Buffer> sm2_decrypt(EVP_PKEY* key, const Buffer& der) {
  Buffer plain(der.size());
  size_t length = plain.size();
  EVP_PKEY_CTX* context = EVP_PKEY_CTX_new(key, nullptr);
  const bool ok = context && EVP_PKEY_decrypt_init(context) == 1 &&
                  EVP_PKEY_decrypt(context, plain.data(), &length, der.data(), der.size()) == 1;
  EVP_PKEY_CTX_free(context);
  if (!ok) return std::nullopt;
  plain.resize(length);
  return plain;
}

// The ECCCIPHERBLOB (164 + CipherLen bytes) of OpenSSL's DER ciphertext.
Buffer cipher_blob_of(const Buffer& der) {
  const unsigned char* at = der.data();
  ASN1_SEQUENCE_ANY* fields = d2i_ASN1_SEQUENCE_ANY(nullptr, &at, static_cast<long>(der.size()));
  EXPECT_TRUE(fields && sk_ASN1_TYPE_num(fields) == 4);
  if (!fields || sk_ASN1_TYPE_num(fields) != 4) {
    sk_ASN1_TYPE_pop_free(fields, ASN1_TYPE_free);
    return {};
  }
  const ASN1_OCTET_STRING* hash = sk_ASN1_TYPE_value(fields, 2)->value.octet_string;
  const ASN1_OCTET_STRING* c2 = sk_ASN1_TYPE_value(fields, 3)->value.octet_string;
  Buffer out(164 + static_cast<std::size_t>(c2->length));
  for (int i = 0; i < 2; ++i) {
    BIGNUM* value = ASN1_INTEGER_to_BN(sk_ASN1_TYPE_value(fields, i)->value.integer, nullptr);
    BN_bn2binpad(value, out.data() + 32 + 64 * i, 32);
    BN_free(value);
  }
  std::memcpy(out.data() + 128, hash->data, 32);
  reinterpret_cast<ECCCIPHERBLOB*>(out.data())->CipherLen = static_cast<ULONG>(c2->length);
  std::memcpy(out.data() + 164, c2->data, static_cast<std::size_t>(c2->length));
  sk_ASN1_TYPE_pop_free(fields, ASN1_TYPE_free);
  return out;
}

// OpenSSL's DER ciphertext of an ECCCIPHERBLOB.
Buffer der_of(const ECCCIPHERBLOB& blob) {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(&blob);
  ASN1_SEQUENCE_ANY* fields = sk_ASN1_TYPE_new_null();
  const auto push = [&](int type, void* value) {
    ASN1_TYPE* field = ASN1_TYPE_new();
    ASN1_TYPE_set(field, type, value);
    sk_ASN1_TYPE_push(fields, field);
  };
  for (const BYTE* coordinate : {blob.XCoordinate, blob.YCoordinate}) {
    BIGNUM* value = BN_bin2bn(coordinate + 32, 32, nullptr);
    push(V_ASN1_INTEGER, BN_to_ASN1_INTEGER(value, nullptr));
    BN_free(value);
  }
  for (const auto& [data, size] :
       {std::pair{bytes + 128, std::size_t{32}}, std::pair{bytes + 164, std::size_t{blob.CipherLen}}}) {
    ASN1_OCTET_STRING* octets = ASN1_OCTET_STRING_new();
    ASN1_OCTET_STRING_set(octets, data, static_cast<int>(size));
    push(V_ASN1_OCTET_STRING, octets);
  }
  unsigned char* der = nullptr;
  const int length = i2d_ASN1_SEQUENCE_ANY(fields, &der);
  Buffer out(der, der + std::max(length, 0));
  OPENSSL_free(der);
  sk_ASN1_TYPE_pop_free(fields, ASN1_TYPE_free);
  return out;
}

ECCPRIVATEKEYBLOB private_blob(const EVP_PKEY* key) {
  ECCPRIVATEKEYBLOB blob{};
  blob.BitLen = 256;
  put_number(key, OSSL_PKEY_PARAM_PRIV_KEY, blob.PrivateKey, 32);
  return blob;
}

// X || Y of the point that OpenSSL derives from a private blob's D.
Buffer point_of(const ECCPRIVATEKEYBLOB& blob) {
  EC_GROUP* group = EC_GROUP_new_by_curve_name(NID_sm2);
  EC_POINT* point = EC_POINT_new(group);
  BIGNUM* d = BN_bin2bn(blob.PrivateKey + 32, 32, nullptr);
  BIGNUM* x = BN_new();
  BIGNUM* y = BN_new();
  Buffer out(64);
  EXPECT_TRUE(EC_POINT_mul(group, point, d, nullptr, nullptr, nullptr) == 1 &&
              EC_POINT_get_affine_coordinates(group, point, x, y, nullptr) == 1);
  BN_bn2binpad(x, out.data(), 32);
  BN_bn2binpad(y, out.data() + 32, 32);
  BN_free(y);
  BN_free(x);
  BN_clear_free(d);
  EC_POINT_free(point);
  EC_GROUP_free(group);
  return out;
}

// An enveloped key blob of `pair` for a container whose signing key is `signing`, made by OpenSSL:
// a fresh SM4 key SM2-encrypted under the signing key, and D SM4-ECB-encrypted under it.
// `wrapped` bytes of the session key go in the envelope.
Buffer envelope_of(EVP_PKEY* signing, const EVP_PKEY* pair, std::size_t wrapped_length = 16) {
  const Buffer session = random_bytes(16);
  const Buffer wrapped = cipher_blob_of(
      sm2_encrypt(signing, Buffer(session.begin(), session.begin() + static_cast<std::ptrdiff_t>(wrapped_length))));
  Buffer out(208 + wrapped.size());
  auto* blob = reinterpret_cast<ENVELOPEDKEYBLOB*>(out.data());
  blob->Version = 1;
  blob->ulSymmAlgID = SGD_SM4_ECB;
  blob->ulBits = 256;
  Buffer d(32);
  put_number(pair, OSSL_PKEY_PARAM_PRIV_KEY, d, 32);
  const Buffer encrypted = sm4_ecb(session, d);
  std::copy(encrypted.begin(), encrypted.end(), blob->cbEncryptedPriKey + 32);
  blob->PubKey = sm2_blob(pair);
  std::copy(wrapped.begin(), wrapped.end(), out.begin() + 208);
  return out;
}

ENVELOPEDKEYBLOB* as_envelope(Buffer& bytes) { return reinterpret_cast<ENVELOPEDKEYBLOB*>(bytes.data()); }

TEST_F(EccExports, GeneratedPairSignsWhatOpenSslVerifies) {
  const HCONTAINER container = create(app, "sm2");
  ECCPUBLICKEYBLOB blob{};
  EXPECT_EQ(SKF_GenECCKeyPair(container, SGD_SM2_3, &blob), SAR_INVALIDPARAMERR);
  EXPECT_EQ(SKF_GenECCKeyPair(container, SGD_SM2_1, nullptr), SAR_INVALIDPARAMERR);
  ASSERT_EQ(SKF_GenECCKeyPair(container, SGD_SM2_1, &blob), SAR_OK);
  EXPECT_EQ(blob.BitLen, 256u);
  EXPECT_EQ(type_of(container), 2u);

  (void)commands();
  ECCSIGNATUREBLOB signature{};
  ASSERT_EQ(SKF_ECCSignData(container, kDigest.data(), static_cast<ULONG>(kDigest.size()), &signature), SAR_OK);
  // Two selects, the challenge for the PIN proof, the signature.
  EXPECT_EQ(commands(), (std::vector<std::uint8_t>{0x91, 0x91, 0x80, 0xC1}));
  const Pkey key = sm2_public(blob);
  EXPECT_TRUE(sm2_verifies(key.get(), kDigest, signature));
  Buffer other = kDigest;
  other[31] ^= 1;
  EXPECT_FALSE(sm2_verifies(key.get(), other, signature));
  // Data of another length is not refused: the token signs it left-padded to 32 bytes.
  ECCSIGNATUREBLOB of_short{};
  ASSERT_EQ(SKF_ECCSignData(container, kDigest.data(), 20, &of_short), SAR_OK);
  Buffer padded(12, 0);
  padded.insert(padded.end(), kDigest.begin(), kDigest.begin() + 20);
  EXPECT_TRUE(sm2_verifies(key.get(), padded, of_short));

  // The token verifies its own signature with the public blob, and refuses it for other data.
  EXPECT_EQ(SKF_ECCVerify(device, &blob, kDigest.data(), 32, &signature), SAR_OK);
  EXPECT_EQ(SKF_ECCVerify(device, &blob, other.data(), 32, &signature), SAR_HASHNOTEQUALERR);
  EXPECT_EQ(SKF_ECCSignData(container, nullptr, 32, &signature), SAR_INVALIDPARAMERR);
}

TEST_F(EccExports, VerifiesOpenSslSignatures) {
  const Pkey key = sm2_key();
  const ECCSIGNATUREBLOB signature = sm2_sign(key.get(), kDigest);
  ECCPUBLICKEYBLOB blob = sm2_blob(key.get());
  EXPECT_EQ(SKF_ECCVerify(device, &blob, kDigest.data(), 32, &signature), SAR_OK);
  ECCSIGNATUREBLOB changed = signature;
  changed.s[63] ^= 1;
  EXPECT_EQ(SKF_ECCVerify(device, &blob, kDigest.data(), 32, &changed), SAR_HASHNOTEQUALERR);
  blob.BitLen = 512;
  EXPECT_EQ(SKF_ECCVerify(device, &blob, kDigest.data(), 32, &signature), SAR_NOTSUPPORTYETERR);
  EXPECT_EQ(SKF_ECCVerify(nullptr, &blob, kDigest.data(), 32, nullptr), SAR_INVALIDPARAMERR);
}

TEST_F(EccExports, RsaContainerRefusesAnSm2PairBeforeTheToken) {
  const HCONTAINER container = create(app, "rsa");
  const Pkey rsa = rsa_key(1024);
  import_pair(container, rsa.get(), true);
  ASSERT_EQ(type_of(container), 1u);
  (void)commands();
  ECCPUBLICKEYBLOB blob{};
  EXPECT_EQ(SKF_GenECCKeyPair(container, SGD_SM2_1, &blob), SAR_INVALIDPARAMERR);
  EXPECT_TRUE(commands().empty());
}

TEST_F(EccExports, ImportedExchangePairSignsWithItsOwnKey) {
  const HCONTAINER container = create(app, "envelope");
  const Pkey signing = sm2_key();
  const Pkey exchange = sm2_key();
  import_pair(container, signing.get(), true);
  Buffer envelope = envelope_of(signing.get(), exchange.get());
  EXPECT_EQ(SKF_ImportECCKeyPair(container, nullptr), SAR_INVALIDPARAMERR);
  (void)commands();
  ASSERT_EQ(SKF_ImportECCKeyPair(container, as_envelope(envelope)), SAR_OK);
  // Leaving out the selects, challenges and key-file creation: the signing pair unwraps the session
  // key, which is loaded, deciphers D and is deleted before the pair is imported and read back.
  std::vector<std::uint8_t> steps = commands();
  std::erase_if(steps, [](std::uint8_t code) { return code == 0x80 || code == 0x90 || code == 0x91; });
  EXPECT_EQ(steps, (std::vector<std::uint8_t>{0xC1, 0xB0, 0xB2, 0xB1, 0xC2, 0xC3}));
  EXPECT_EQ(type_of(container), 2u);

  ECCSIGNATUREBLOB signature{};
  ASSERT_EQ(SKF_ECCSignDataEx(container, kDigest.data(), 32, &signature), SAR_OK);
  EXPECT_TRUE(sm2_verifies(exchange.get(), kDigest, signature));
  EXPECT_FALSE(sm2_verifies(signing.get(), kDigest, signature));
  // The signing pair is still the one the container had.
  ASSERT_EQ(SKF_ECCSignData(container, kDigest.data(), 32, &signature), SAR_OK);
  EXPECT_TRUE(sm2_verifies(signing.get(), kDigest, signature));
  EXPECT_FALSE(sm2_verifies(exchange.get(), kDigest, signature));
  EXPECT_EQ(SKF_ECCSignDataEx(container, nullptr, 32, &signature), SAR_INVALIDPARAMERR);

  // A wrapped session key shorter than an SM4 key is refused.
  Buffer short_key = envelope_of(signing.get(), exchange.get(), 8);
  EXPECT_EQ(SKF_ImportECCKeyPair(container, as_envelope(short_key)), SAR_INDATALENERR);
  // An envelope for another container's signing key does not unwrap here.
  const Pkey stranger = sm2_key();
  Buffer foreign = envelope_of(stranger.get(), exchange.get());
  EXPECT_NE(SKF_ImportECCKeyPair(container, as_envelope(foreign)), SAR_OK);
}

TEST_F(EccExports, RefusedEnvelopeLeavesTheContainerAsItWas) {
  const HCONTAINER container = create(app, "refused");
  const Pkey signing = sm2_key();
  const Pkey exchange = sm2_key();
  import_pair(container, signing.get(), true);
  const Buffer good = envelope_of(signing.get(), exchange.get());
  struct Case {
    const char* what;
    void (*spoil)(ENVELOPEDKEYBLOB&);
    ULONG expected;
  };
  const Case cases[] = {
      {"CipherLen 929", [](ENVELOPEDKEYBLOB& blob) { blob.ECCCipherBlob.CipherLen = 929; }, SAR_MEMORYERR},
      {"ulBits 512", [](ENVELOPEDKEYBLOB& blob) { blob.ulBits = 512; }, SAR_INVALIDPARAMERR},
      {"unknown algorithm", [](ENVELOPEDKEYBLOB& blob) { blob.ulSymmAlgID = 0x7701; }, SAR_NOTSUPPORTYETERR},
  };
  for (const Case& each : cases) {
    Buffer envelope = good;
    each.spoil(*as_envelope(envelope));
    (void)commands();
    EXPECT_EQ(SKF_ImportECCKeyPair(container, as_envelope(envelope)), each.expected) << each.what;
    // Nothing but the selects reached the token.
    for (const std::uint8_t code : commands()) EXPECT_EQ(code, 0x91) << each.what;
  }
  // The container still has no exchange pair.
  ECCSIGNATUREBLOB signature{};
  EXPECT_EQ(SKF_ECCSignDataEx(container, kDigest.data(), 32, &signature), SAR_OBJERR);

  const HCONTAINER rsa = create(app, "rsa-envelope");
  const Pkey rsa_pair = rsa_key(1024);
  import_pair(rsa, rsa_pair.get(), true);
  Buffer envelope = good;
  (void)commands();
  EXPECT_EQ(SKF_ImportECCKeyPair(rsa, as_envelope(envelope)), SAR_INVALIDPARAMERR);
  EXPECT_TRUE(commands().empty());
}

TEST_F(EccExports, ExternalEncryptionMeetsOpenSsl) {
  const Pkey key = sm2_key();
  const ECCPUBLICKEYBLOB public_key = sm2_blob(key.get());
  const ECCPRIVATEKEYBLOB private_key = private_blob(key.get());

  // What the token encrypts, OpenSSL decrypts: 928 bytes are the most.
  const Buffer longest = random_bytes(928);
  Buffer cipher(164 + 929);
  auto* blob = reinterpret_cast<ECCCIPHERBLOB*>(cipher.data());
  ASSERT_EQ(SKF_ExtECCEncrypt(device, &public_key, longest.data(), 928, blob), SAR_OK);
  EXPECT_EQ(blob->CipherLen, 928u);
  EXPECT_EQ(sm2_decrypt(key.get(), der_of(*blob)), longest);
  EXPECT_EQ(SKF_ExtECCEncrypt(device, &public_key, longest.data(), 929, blob), SAR_MEMORYERR);

  // What OpenSSL encrypts, the token decrypts with the caller's private blob.
  const Buffer plain = random_bytes(100);
  Buffer theirs = cipher_blob_of(sm2_encrypt(key.get(), plain));
  const auto* their_blob = reinterpret_cast<const ECCCIPHERBLOB*>(theirs.data());
  Buffer out(200, 0xEE);
  ULONG length = static_cast<ULONG>(out.size());
  ASSERT_EQ(SKF_ExtECCDecrypt(device, &private_key, their_blob, out.data(), &length), SAR_OK);
  ASSERT_EQ(length, 100u);
  EXPECT_EQ(Buffer(out.begin(), out.begin() + 100), plain);
  // And its own ciphertext back.
  Buffer back(928);
  length = 928;
  ASSERT_EQ(SKF_ExtECCDecrypt(device, &private_key, blob, back.data(), &length), SAR_OK);
  EXPECT_EQ(back, longest);

  // A null buffer asks for the size without a device; a short one gets the size and stays untouched.
  length = 0;
  EXPECT_EQ(SKF_ExtECCDecrypt(nullptr, &private_key, their_blob, nullptr, &length), SAR_OK);
  EXPECT_EQ(length, 100u);
  std::fill(out.begin(), out.end(), 0xEE);
  length = 99;
  EXPECT_EQ(SKF_ExtECCDecrypt(device, &private_key, their_blob, out.data(), &length), SAR_BUFFER_TOO_SMALL);
  EXPECT_EQ(length, 100u);
  EXPECT_EQ(std::count(out.begin(), out.end(), 0xEE), 200);
  // A changed C3 is refused by the token.
  theirs[140] ^= 1;
  length = static_cast<ULONG>(out.size());
  EXPECT_NE(SKF_ExtECCDecrypt(device, &private_key, their_blob, out.data(), &length), SAR_OK);

  // Sizes and bit lengths.
  reinterpret_cast<ECCCIPHERBLOB*>(theirs.data())->CipherLen = 929;
  EXPECT_EQ(SKF_ExtECCDecrypt(device, &private_key, their_blob, nullptr, &length), SAR_MEMORYERR);
  ECCPUBLICKEYBLOB wide_public = public_key;
  wide_public.BitLen = 512;
  EXPECT_EQ(SKF_ExtECCEncrypt(device, &wide_public, plain.data(), 100, blob), SAR_NOTSUPPORTYETERR);
  ECCPRIVATEKEYBLOB wide_private = private_key;
  wide_private.BitLen = 512;
  EXPECT_EQ(SKF_ExtECCDecrypt(device, &wide_private, blob, back.data(), &length), SAR_NOTSUPPORTYETERR);
  EXPECT_EQ(SKF_ExtECCEncrypt(device, &public_key, nullptr, 100, blob), SAR_INVALIDPARAMERR);
  EXPECT_EQ(SKF_ExtECCDecrypt(device, &private_key, blob, back.data(), nullptr), SAR_INVALIDPARAMERR);
}

TEST_F(EccExports, ExternalSignaturesMeetOpenSsl) {
  const Pkey key = sm2_key();
  ECCPUBLICKEYBLOB public_key = sm2_blob(key.get());
  const ECCPRIVATEKEYBLOB private_key = private_blob(key.get());

  ECCSIGNATUREBLOB signature{};
  ASSERT_EQ(SKF_ExtECCSign(device, &private_key, kDigest.data(), 32, &signature), SAR_OK);
  EXPECT_TRUE(sm2_verifies(key.get(), kDigest, signature));
  for (const ULONG length : {31u, 33u}) {
    EXPECT_EQ(SKF_ExtECCSign(device, &private_key, kDigest.data(), length, &signature), SAR_NOTSUPPORTYETERR);
  }
  EXPECT_EQ(SKF_ExtECCSign(device, nullptr, kDigest.data(), 32, &signature), SAR_INVALIDPARAMERR);

  const ECCSIGNATUREBLOB theirs = sm2_sign(key.get(), kDigest);
  EXPECT_EQ(SKF_ExtECCVerify(device, &public_key, kDigest.data(), 32, &theirs), SAR_OK);
  ECCSIGNATUREBLOB changed = theirs;
  changed.r[63] ^= 1;
  EXPECT_EQ(SKF_ExtECCVerify(device, &public_key, kDigest.data(), 32, &changed), SAR_HASHNOTEQUALERR);
  public_key.BitLen = 512;
  EXPECT_EQ(SKF_ExtECCVerify(device, &public_key, kDigest.data(), 32, &theirs), SAR_NOTSUPPORTYETERR);
}

TEST_F(EccExports, GeneratedExternalPairIsWhole) {
  ECCPRIVATEKEYBLOB private_key{};
  ECCPUBLICKEYBLOB public_key{};
  EXPECT_EQ(SKFE_GenExtECCKey(device, nullptr, &public_key), SAR_INVALIDPARAMERR);
  ASSERT_EQ(SKFE_GenExtECCKey(device, &private_key, &public_key), SAR_OK);
  EXPECT_EQ(private_key.BitLen, 256u);
  EXPECT_EQ(public_key.BitLen, 256u);
  // OpenSSL derives the same point from D.
  const Buffer point = point_of(private_key);
  EXPECT_EQ(Buffer(public_key.XCoordinate + 32, public_key.XCoordinate + 64),
            Buffer(point.begin(), point.begin() + 32));
  EXPECT_EQ(Buffer(public_key.YCoordinate + 32, public_key.YCoordinate + 64), Buffer(point.begin() + 32, point.end()));
  EXPECT_EQ(std::count(public_key.XCoordinate, public_key.XCoordinate + 32, 0), 32);
  EXPECT_EQ(std::count(private_key.PrivateKey, private_key.PrivateKey + 32, 0), 32);

  // A signature made with D verifies with OpenSSL and on the token with X, Y.
  ECCSIGNATUREBLOB signature{};
  ASSERT_EQ(SKF_ExtECCSign(device, &private_key, kDigest.data(), 32, &signature), SAR_OK);
  EXPECT_TRUE(sm2_verifies(sm2_public(public_key).get(), kDigest, signature));
  EXPECT_EQ(SKF_ExtECCVerify(device, &public_key, kDigest.data(), 32, &signature), SAR_OK);
}

// The lines of the exports on a caller's key: the result line is "return: %s" whatever the token
// answered, and an argument refusal is an "error code: %s".
TEST(LoggedEccExports, NameTokenFailuresWithReturn) {
  namespace fs = std::filesystem;
  const fs::path root =
      fs::temp_directory_path() / ("skf-ecc-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()));
  fs::remove_all(root);
  fs::create_directories(root / "C" / "log");
  std::ofstream(root / "C" / "log" / "skf.txt") << "C:\\log\\ecc.txt";
  const auto machine = std::make_shared<sim::Machine>();
  platform::install_machine(std::make_shared<skf::testing::SimMachine>(machine, root));
  machine->add_token('E');
  ASSERT_EQ(SKF_Init(), 0u);
  const auto log = [&] {
    std::ifstream in(root / "C" / "log" / "ecc.txt", std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    std::string all = text.str();
    for (std::size_t at = 0; (at = all.find("\r\n", at)) != std::string::npos;) all.erase(at++, 1);
    return all;
  };
  const auto has = [](const std::string& text, const std::string& line) {
    return text.find(line) != std::string::npos;
  };

  DEVHANDLE device = nullptr;
  ASSERT_EQ(SKF_ConnectDev("E", &device), SAR_OK);
  const std::string dev = std::to_string(handle_number(device));
  const Pkey key = sm2_key();
  const ECCPRIVATEKEYBLOB private_key = private_blob(key.get());
  Buffer cipher = cipher_blob_of(sm2_encrypt(key.get(), random_bytes(20)));
  cipher[130] ^= 1;  // C3 no longer matches
  auto* blob = reinterpret_cast<ECCCIPHERBLOB*>(cipher.data());
  Buffer plain(20);
  ULONG length = 20;
  const ULONG failed = SKF_ExtECCDecrypt(device, &private_key, blob, plain.data(), &length);
  EXPECT_NE(failed, SAR_OK);
  EXPECT_EQ(SKF_ExtECCDecrypt(device, &private_key, blob, nullptr, &length), SAR_OK);
  ECCSIGNATUREBLOB signature{};
  EXPECT_EQ(SKF_ExtECCSign(device, &private_key, kDigest.data(), 31, &signature), SAR_NOTSUPPORTYETERR);
  ECCPUBLICKEYBLOB public_key{};
  ECCPRIVATEKEYBLOB made{};
  EXPECT_EQ(SKFE_GenExtECCKey(device, &made, &public_key), SAR_OK);
  EXPECT_EQ(SKFE_GenExtECCKey(nullptr, &made, &public_key), SAR_INVALIDHANDLEERR);

  const std::string text = log();
  EXPECT_TRUE(has(text, "FUNC: SKF_ExtECCDecrypt \r\n\thDev = " + dev + "\r\n\tpECCPriKeyBlob = ")) << text;
  EXPECT_TRUE(has(text, "\r\n\t*pulPlainTextLen = 20\r\n")) << text;
  EXPECT_TRUE(has(text, std::string("FUNC: SKF_ExtECCDecrypt return: ") + skf_err_name(failed))) << text;
  EXPECT_TRUE(has(text, "FUNC: SKF_ExtECCDecrypt return: SAR_OK")) << text;
  EXPECT_TRUE(has(text, "FUNC: SKF_ExtECCSign error code: SAR_NOTSUPPORTYETERR")) << text;
  EXPECT_TRUE(has(text, "FUNC: SKFE_GenExtECCKey \r\n\thDev = " + dev + "\r\n\tpPriBlob = ")) << text;
  EXPECT_TRUE(has(text, "FUNC: SKFE_GenExtECCKey return: SAR_OK")) << text;
  EXPECT_TRUE(has(text, "FUNC: SKFE_GenExtECCKey error code: SAR_INVALIDHANDLEERR")) << text;
  SKF_Uninit();
  platform::install_machine(nullptr);
  fs::remove_all(root);
}

}  // namespace
}  // namespace skf::api
