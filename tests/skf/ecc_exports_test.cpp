// The SM2 key-pair and signature exports against the simulated token, judged by OpenSSL: it
// verifies what the token signs, and the token verifies what it signs.
#include <gtest/gtest.h>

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

}  // namespace
}  // namespace skf::api
