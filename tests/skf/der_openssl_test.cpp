// The DER readers over keys and certificates that OpenSSL makes, checked against OpenSSL's own
// numbers. Native build only: the Windows build reaches no more of OpenSSL than the ciphers.
#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "der_test_util.hpp"
#include "skf/der.hpp"

namespace skf {
namespace {

using test::Buffer;

// unique_ptr deleters for what OpenSSL hands over, so a fatal assertion that leaves a test early
// still frees its keys, numbers and certificates.
struct PkeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct BnFree {
  void operator()(BIGNUM* bn) const { BN_free(bn); }
};
struct X509Free {
  void operator()(X509* cert) const { X509_free(cert); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using Bn = std::unique_ptr<BIGNUM, BnFree>;

// A failed generation gives an empty Pkey rather than an error here, so callers assert the key
// before using it.
Pkey rsa_key(unsigned bits) { return Pkey(EVP_RSA_gen(bits)); }
Pkey ec_key(const char* type, const char* curve) {
  // EVP_PKEY_Q_keygen is variadic and reads a curve name only for types that need one, such as
  // "EC". "SM2" fixes its own curve, so a null `curve` selects the call without that argument.
  return Pkey(curve ? EVP_PKEY_Q_keygen(nullptr, nullptr, type, curve) : EVP_PKEY_Q_keygen(nullptr, nullptr, type));
}

// The number `name` of `key`, big-endian and right-aligned in `width` bytes.
Buffer number(const EVP_PKEY* key, const char* name, std::size_t width) {
  // Starting from null makes OpenSSL allocate the BIGNUM; `bn` below then owns it.
  BIGNUM* raw = nullptr;
  EXPECT_EQ(EVP_PKEY_get_bn_param(key, name, &raw), 1) << name;
  const Bn bn(raw);
  Buffer out(width);
  // BN_bn2binpad returns the width it filled, or -1 if the number doesn't fit, so the comparison
  // also catches a width chosen too small. With width 128, the exponent 65537 becomes 125 zero
  // bytes followed by 01 00 01.
  EXPECT_EQ(BN_bn2binpad(bn.get(), out.data(), static_cast<int>(width)), static_cast<int>(width)) << name;
  return out;
}

Buffer reversed(Buffer bytes) {
  std::reverse(bytes.begin(), bytes.end());
  return bytes;
}

Buffer private_key_der(const EVP_PKEY* key) {
  // With a null pointer i2d_PrivateKey allocates the buffer itself and leaves `raw` at its start;
  // given a buffer, it would move the pointer past the end. The bytes are copied out before
  // OPENSSL_free.
  unsigned char* raw = nullptr;
  const int size = i2d_PrivateKey(key, &raw);  // PKCS#1 RSAPrivateKey for an RSA key
  EXPECT_GT(size, 0);
  Buffer out(raw, raw + size);
  OPENSSL_free(raw);
  return out;
}

// A self-signed certificate of `key`; version 1 certificates carry no version field.
Buffer certificate_der(EVP_PKEY* key, long version, const EVP_MD* digest) {
  const std::unique_ptr<X509, X509Free> cert(X509_new());
  EXPECT_EQ(X509_set_version(cert.get(), version), 1);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 0x1234);
  // Valid from now for one hour.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), 0);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 3600);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("token test"), -1, -1, 0);
  // Issuer and subject are the same name, as befits a self-signed certificate.
  X509_set_issuer_name(cert.get(), name);
  EXPECT_EQ(X509_set_pubkey(cert.get(), key), 1);
  // Signing comes last because the signature covers the fields set above. X509_sign returns the
  // signature's size, hence the test for more than zero.
  EXPECT_GT(X509_sign(cert.get(), key, digest), 0);
  unsigned char* raw = nullptr;
  const int size = i2d_X509(cert.get(), &raw);
  EXPECT_GT(size, 0);
  Buffer out(raw, raw + size);
  OPENSSL_free(raw);
  return out;
}

// The identifier of the to-be-signed certificate's first field: 0xA0 for the explicit version.
u8 first_tbs_field(const Buffer& cert) {
  // Size of the header at `at`: identifier and length byte, plus the further length bytes that the
  // low seven bits of a long form count. 0x82 gives 2 + 2 = 4.
  auto header = [&](std::size_t at) { return cert.at(at + 1) < 0x80 ? 2u : 2u + (cert.at(at + 1) & 0x7Fu); };
  const std::size_t tbs = header(0);
  // Skipping the outer header reaches the to-be-signed part, and skipping that one's header
  // reaches its first field. With two length bytes in both, this is index 4 + 4 = 8.
  return cert.at(tbs + header(tbs));
}

// Two keys of each size, made once.
const std::vector<Pkey>& rsa_keys() {
  // Built on first use and shared by the tests, since RSA generation is slow. The tests rely on
  // the order: index 1 is a 2048-bit key, and 0 and 2 are different keys of 1024 bits.
  static const std::vector<Pkey> keys = [] {
    std::vector<Pkey> made;
    for (unsigned bits : {1024u, 2048u, 1024u, 2048u}) made.push_back(rsa_key(bits));
    return made;
  }();
  return keys;
}

TEST(RsaKeys, PrivateKeyFieldsAreOpenSslsNumbers) {
  for (const Pkey& key : rsa_keys()) {
    ASSERT_TRUE(key);
    // For RSA this is the modulus length in bytes: 128 or 256 here.
    const auto k = static_cast<std::size_t>(EVP_PKEY_get_size(key.get()));
    const std::size_t half = k / 2;
    const Buffer input = private_key_der(key.get());
    u32 length = 0;
    ASSERT_EQ(der_rsa_prikey_to_blob(input.data(), static_cast<u32>(input.size()), nullptr, &length), 1u);
    // Three fields of k bytes and five of k/2 make 11k/2: 704 for k = 128, 1408 for k = 256.
    EXPECT_EQ(length, k == 128 ? 704u : 1408u);

    Buffer out(length);
    ASSERT_EQ(der_rsa_prikey_to_blob(input.data(), static_cast<u32>(input.size()), out.data(), &length), 1u);
    ASSERT_EQ(length, out.size());
    // The blob has no headers or lengths, so the order and the fixed widths are all that tell its
    // fields apart.
    const Buffer expected = test::cat({
        number(key.get(), OSSL_PKEY_PARAM_RSA_N, k),
        number(key.get(), OSSL_PKEY_PARAM_RSA_E, k),
        number(key.get(), OSSL_PKEY_PARAM_RSA_D, k),
        number(key.get(), OSSL_PKEY_PARAM_RSA_FACTOR1, half),
        number(key.get(), OSSL_PKEY_PARAM_RSA_FACTOR2, half),
        number(key.get(), OSSL_PKEY_PARAM_RSA_EXPONENT1, half),
        number(key.get(), OSSL_PKEY_PARAM_RSA_EXPONENT2, half),
        number(key.get(), OSSL_PKEY_PARAM_RSA_COEFFICIENT1, half),
    });
    EXPECT_EQ(out, expected) << k;
  }
}

TEST(RsaKeys, EveryPrefixOfARealKeyIsRefused) {
  const Buffer good = private_key_der(rsa_keys().at(1).get());
  for (std::size_t size = 0; size < good.size(); ++size) {
    const Buffer prefix(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(size));
    // Room for the whole 2048-bit blob, so a refusal can't be put down to capacity.
    Buffer out(1408);
    u32 length = 1408;
    EXPECT_EQ(der_rsa_prikey_to_blob(prefix.data(), static_cast<u32>(size), out.data(), &length), 0u) << size;
  }
}

TEST(RsaKeys, CertificateKeyIsTheModulusReversedAndTheExponent) {
  for (long version : {long{X509_VERSION_3}, long{X509_VERSION_1}}) {
    for (const Pkey& key : rsa_keys()) {
      const Buffer cert = certificate_der(key.get(), version, EVP_sha256());
      // Proves that the two versions really differ in layout: without the version field the serial
      // number, an INTEGER, comes first.
      ASSERT_EQ(first_tbs_field(cert), version == X509_VERSION_3 ? 0xA0 : 0x02);
      const auto k = static_cast<std::size_t>(EVP_PKEY_get_size(key.get()));
      Buffer out(1024);
      // A filler that shows any exponent byte left unwritten.
      Buffer exponent(4, 0xEE);
      auto length = static_cast<u32>(out.size());
      ASSERT_EQ(der_cert_get_pubkey(cert.data(), static_cast<u32>(cert.size()), out.data(), &length, exponent.data()),
                1u);
      out.resize(length);
      const Buffer modulus = reversed(number(key.get(), OSSL_PKEY_PARAM_RSA_N, k));
      EXPECT_EQ(out, modulus) << k << " v" << version + 1;
      EXPECT_EQ(exponent, (Buffer{0x01, 0x00, 0x01, 0x00}));  // 65537 as OpenSSL chooses it

      // The comparison takes the key in the byte order that der_cert_get_pubkey writes, so the
      // reversed modulus goes in as it is.
      EXPECT_EQ(skf_cert_pubkey_cmp(cert.data(), static_cast<u32>(cert.size()), modulus.data(),
                                    static_cast<i32>(modulus.size())),
                0);
    }
  }
  // Another key of the same size does not match.
  const Buffer cert = certificate_der(rsa_keys().at(0).get(), X509_VERSION_3, EVP_sha256());
  // Both keys are 128 bytes long, so the mismatch must come from the bytes and not from the
  // length.
  const Buffer other = reversed(number(rsa_keys().at(2).get(), OSSL_PKEY_PARAM_RSA_N, 128));
  EXPECT_NE(skf_cert_pubkey_cmp(cert.data(), static_cast<u32>(cert.size()), other.data(), 128), 0);
}

TEST(EllipticCurveCertificate, KeyIsThePointsHalvesReversed) {
  struct Case {
    const char* type;
    const char* curve;
    const EVP_MD* digest;
  };
  // Both curves have 32-byte coordinates, so one expected layout serves both cases.
  const Case cases[] = {{"SM2", nullptr, EVP_sm3()}, {"EC", "prime256v1", EVP_sha256()}};
  for (const Case& c : cases) {
    const Pkey key = ec_key(c.type, c.curve);
    ASSERT_TRUE(key) << c.type;
    // X and Y are reversed separately and X stays in front; reversing all 64 bytes at once would
    // swap them.
    const Buffer expected = test::cat({reversed(number(key.get(), OSSL_PKEY_PARAM_EC_PUB_X, 32)),
                                       reversed(number(key.get(), OSSL_PKEY_PARAM_EC_PUB_Y, 32))});
    for (long version : {long{X509_VERSION_3}, long{X509_VERSION_1}}) {
      const Buffer cert = certificate_der(key.get(), version, c.digest);
      ASSERT_EQ(first_tbs_field(cert), version == X509_VERSION_3 ? 0xA0 : 0x02);
      Buffer out(64);
      Buffer exponent(4, 0xEE);
      u32 length = 64;
      ASSERT_EQ(der_cert_get_pubkey(cert.data(), static_cast<u32>(cert.size()), out.data(), &length, exponent.data()),
                1u)
          << c.type << " v" << version + 1;
      EXPECT_EQ(length, 64u);
      EXPECT_EQ(out, expected) << c.type << " v" << version + 1;
      EXPECT_EQ(skf_cert_pubkey_cmp(cert.data(), static_cast<u32>(cert.size()), expected.data(), 64), 0);

      // One byte less than the key needs must be refused. The null exponent shows that a caller
      // may leave it out.
      length = 63;
      EXPECT_EQ(der_cert_get_pubkey(cert.data(), static_cast<u32>(cert.size()), out.data(), &length, nullptr), 0u);
    }
  }
}

TEST(RealCertificate, EveryPrefixAndEveryMutationStaysInside) {
  const Pkey sm2 = ec_key("SM2", nullptr);
  const Pkey rsa = rsa_key(1024);
  ASSERT_TRUE(sm2);
  ASSERT_TRUE(rsa);
  // The pair covers both key kinds and both layouts: SM2 with a version field, RSA without.
  for (const Buffer& good : {certificate_der(sm2.get(), X509_VERSION_3, EVP_sm3()),
                             certificate_der(rsa.get(), X509_VERSION_1, EVP_sha256())}) {
    for (std::size_t size = 0; size < good.size(); ++size) {
      const Buffer prefix(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(size));
      // 128 bytes hold either key, 64 for SM2 or 128 for RSA, so the prefixes are refused for
      // being cut and not for lack of room.
      Buffer out(128);
      u32 length = 128;
      EXPECT_EQ(der_cert_get_pubkey(prefix.data(), static_cast<u32>(size), out.data(), &length, nullptr), 0u) << size;
    }
    for (std::size_t at = 0; at < good.size(); ++at) {
      for (u8 value : test::kMutations) {
        Buffer input = good;
        input[at] = value;
        Buffer out(128);
        u32 length = 128;
        Buffer exponent(4);
        // A changed byte may still leave a readable certificate, so neither result is demanded.
        // What must hold is that a reported length never exceeds the capacity passed in.
        if (der_cert_get_pubkey(input.data(), static_cast<u32>(input.size()), out.data(), &length, exponent.data()) ==
            1) {
          EXPECT_LE(length, 128u);
        }
      }
    }
  }
}

}  // namespace
}  // namespace skf
