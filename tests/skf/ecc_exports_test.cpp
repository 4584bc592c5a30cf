// The SM2 key-pair and signature exports against the simulated token, judged by OpenSSL: it
// verifies what the token signs, and the token verifies what it signs.
#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/obj_mac.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "skf/token_exports.hpp"

namespace skf::api {
namespace {

using namespace testing;

// A 32-byte value to sign, as the SM2 digest a caller passes.
const Buffer kDigest = [] {
  // The bytes run from 0xA0 to 0xBF, so no two are equal, and a dropped, moved or swapped byte
  // gives a different digest.
  Buffer digest(32);
  for (std::size_t i = 0; i < digest.size(); ++i) digest[i] = static_cast<std::uint8_t>(0xA0 + i);
  return digest;
}();

using EccExports = TokenExports;

// The zeroed start matters: the fields are 64 bytes wide, while a 256-bit D takes 32 of them. The
// width and BitLen go together, since the exports refuse a blob whose BitLen is 512.
ECCPRIVATEKEYBLOB private_blob(const EVP_PKEY* key) {
  ECCPRIVATEKEYBLOB blob{};
  blob.BitLen = 256;
  put_number(key, OSSL_PKEY_PARAM_PRIV_KEY, blob.PrivateKey, 32);
  return blob;
}

// X || Y of the point that OpenSSL derives from a private blob's D.
Buffer point_of(const ECCPRIVATEKEYBLOB& blob) {
  // Computes D times the curve's generator with OpenSSL alone, so the result does not depend on
  // anything the token reported about its public key.
  EC_GROUP* group = EC_GROUP_new_by_curve_name(NID_sm2);
  EC_POINT* point = EC_POINT_new(group);
  // D is big-endian and right-aligned in the 64-byte field, so the number starts at offset 32.
  BIGNUM* d = BN_bin2bn(blob.PrivateKey + 32, 32, nullptr);
  BIGNUM* x = BN_new();
  BIGNUM* y = BN_new();
  Buffer out(64);
  // An ASSERT macro returns void and cannot be used in a function that returns a Buffer. Carrying
  // on after a failure also lets the frees below run.
  EXPECT_TRUE(EC_POINT_mul(group, point, d, nullptr, nullptr, nullptr) == 1 &&
              EC_POINT_get_affine_coordinates(group, point, x, y, nullptr) == 1);
  // The padded form keeps each coordinate at exactly 32 bytes. An X that fits in 31 bytes is
  // written as one zero byte and then its 31, so Y still begins at offset 32.
  BN_bn2binpad(x, out.data(), 32);
  BN_bn2binpad(y, out.data() + 32, 32);
  BN_free(y);
  BN_free(x);
  // Unlike the coordinates, D is secret, so its memory is wiped before it is released.
  BN_clear_free(d);
  EC_POINT_free(point);
  EC_GROUP_free(group);
  return out;
}

// A view, not a copy: writes through the pointer change the buffer, and the pointer is good only
// while the buffer lives and is not reallocated.
ENVELOPEDKEYBLOB* as_envelope(Buffer& bytes) { return reinterpret_cast<ENVELOPEDKEYBLOB*>(bytes.data()); }

TEST_F(EccExports, GeneratedPairSignsWhatOpenSslVerifies) {
  const HCONTAINER container = create(app, "sm2");
  ECCPUBLICKEYBLOB blob{};
  EXPECT_EQ(SKF_GenECCKeyPair(container, SGD_SM2_3, &blob), SAR_INVALIDPARAMERR);
  EXPECT_EQ(SKF_GenECCKeyPair(container, SGD_SM2_1, nullptr), SAR_INVALIDPARAMERR);
  ASSERT_EQ(SKF_GenECCKeyPair(container, SGD_SM2_1, &blob), SAR_OK);
  EXPECT_EQ(blob.BitLen, 256u);
  // The container reports type 2 once it holds an SM2 pair; the tests that import an RSA pair
  // expect 1.
  EXPECT_EQ(type_of(container), 2u);

  (void)commands();
  // Reading commands() also empties the record, so the list compared below starts with the signing
  // call and holds nothing from creating the container or generating the pair.
  ECCSIGNATUREBLOB signature{};
  ASSERT_EQ(SKF_ECCSignData(container, kDigest.data(), static_cast<ULONG>(kDigest.size()), &signature), SAR_OK);
  // Two selects, the challenge for the PIN proof, the signature.
  EXPECT_EQ(commands(), (std::vector<std::uint8_t>{0x91, 0x91, 0x80, 0xC1}));
  const Pkey key = sm2_public(blob);
  EXPECT_TRUE(sm2_verifies(key.get(), kDigest, signature));
  // Only the lowest bit of the last byte differs, 0xBF becoming 0xBE, so the refusals below rest
  // on a single bit of the digest.
  Buffer other = kDigest;
  other[31] ^= 1;
  EXPECT_FALSE(sm2_verifies(key.get(), other, signature));
  // Data of another length is not refused: the token signs it left-padded to 32 bytes.
  ECCSIGNATUREBLOB of_short{};
  ASSERT_EQ(SKF_ECCSignData(container, kDigest.data(), 20, &of_short), SAR_OK);
  // 12 zero bytes and the 20 bytes passed make the 32 that were really signed, so OpenSSL has to
  // be given this padded value, not the short one.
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
  // This is the last byte of the big-endian s, so the number changes by one while the blob keeps
  // its form. The answer is therefore a failed verification, not a refused argument.
  changed.s[63] ^= 1;
  EXPECT_EQ(SKF_ECCVerify(device, &blob, kDigest.data(), 32, &changed), SAR_HASHNOTEQUALERR);
  // The bit length has an error code of its own, so a caller can tell an unsupported key from a
  // signature that does not match.
  blob.BitLen = 512;
  EXPECT_EQ(SKF_ECCVerify(device, &blob, kDigest.data(), 32, &signature), SAR_NOTSUPPORTYETERR);
  // Both the handle and the signature are null here, and the missing signature decides the result.
  EXPECT_EQ(SKF_ECCVerify(nullptr, &blob, kDigest.data(), 32, nullptr), SAR_INVALIDPARAMERR);
}

TEST_F(EccExports, RsaContainerRefusesAnSm2PairBeforeTheToken) {
  const HCONTAINER container = create(app, "rsa");
  const Pkey rsa = rsa_key(1024);
  // The imported RSA pair fixes the container's type, which is what the refusal below depends on.
  // The import itself talks to the token, so the record is emptied before the call under test.
  import_pair(container, rsa.get(), true);
  ASSERT_EQ(type_of(container), 1u);
  (void)commands();
  ECCPUBLICKEYBLOB blob{};
  EXPECT_EQ(SKF_GenECCKeyPair(container, SGD_SM2_1, &blob), SAR_INVALIDPARAMERR);
  EXPECT_TRUE(commands().empty());
}

// The container ends up with two SM2 pairs: SKF_ECCSignData uses the signing pair and
// SKF_ECCSignDataEx the imported exchange pair. Each signature is checked against both public
// keys, so a mix-up of the pairs fails in either direction.
TEST_F(EccExports, ImportedExchangePairSignsWithItsOwnKey) {
  const HCONTAINER container = create(app, "envelope");
  const Pkey signing = sm2_key();
  const Pkey exchange = sm2_key();
  import_pair(container, signing.get(), true);
  // The session key is wrapped for the signing pair, and the exchange pair's D is enciphered under
  // that session key. The signing pair must therefore be in the container before the envelope can
  // be opened. The 16 random bytes are the length of an SM4 key.
  Buffer envelope = sm2_envelope(signing.get(), exchange.get(), random_bytes(16));
  EXPECT_EQ(SKF_ImportECCKeyPair(container, nullptr), SAR_INVALIDPARAMERR);
  (void)commands();
  ASSERT_EQ(SKF_ImportECCKeyPair(container, as_envelope(envelope)), SAR_OK);
  // Leaving out the selects, challenges and key-file creation: the signing pair unwraps the session
  // key, which is loaded, deciphers D and is deleted before the pair is imported and read back.
  std::vector<std::uint8_t> steps = commands();
  // What is filtered out may vary in number without mattering here; the codes that remain keep
  // their order, and that order is what the test checks.
  std::erase_if(steps, [](std::uint8_t code) { return code == 0x80 || code == 0x90 || code == 0x91; });
  // 0xC1 is also the code seen for a signature in the first test; here it stands for the
  // unwrapping, the signing pair's other private-key operation. 0xB1, the deletion, comes before
  // 0xC2, so the session key is gone from the token by the time the pair is imported.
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
  Buffer short_key = sm2_envelope(signing.get(), exchange.get(), random_bytes(16), 8);
  EXPECT_EQ(SKF_ImportECCKeyPair(container, as_envelope(short_key)), SAR_INDATALENERR);
  // An envelope for another container's signing key does not unwrap here.
  const Pkey stranger = sm2_key();
  Buffer foreign = sm2_envelope(stranger.get(), exchange.get(), random_bytes(16));
  // Only failure is required; the exact code is left open.
  EXPECT_NE(SKF_ImportECCKeyPair(container, as_envelope(foreign)), SAR_OK);
}

TEST_F(EccExports, RefusedEnvelopeLeavesTheContainerAsItWas) {
  const HCONTAINER container = create(app, "refused");
  const Pkey signing = sm2_key();
  const Pkey exchange = sm2_key();
  import_pair(container, signing.get(), true);
  const Buffer good = sm2_envelope(signing.get(), exchange.get(), random_bytes(16));
  // Each case damages one field of a valid envelope, so the expected code can come only from that
  // field. The lambdas capture nothing, which is what lets them convert to a plain function
  // pointer.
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
    // A fresh copy for each case keeps one case's damage out of the next.
    Buffer envelope = good;
    each.spoil(*as_envelope(envelope));
    (void)commands();
    EXPECT_EQ(SKF_ImportECCKeyPair(container, as_envelope(envelope)), each.expected) << each.what;
    // Nothing but the selects reached the token.
    for (const std::uint8_t code : commands()) EXPECT_EQ(code, 0x91) << each.what;
  }
  // The container still has no exchange pair.
  ECCSIGNATUREBLOB signature{};
  // SAR_OBJERR is the answer for a container without an exchange pair, so none of the refused
  // imports left a partial one behind.
  EXPECT_EQ(SKF_ECCSignDataEx(container, kDigest.data(), 32, &signature), SAR_OBJERR);

  const HCONTAINER rsa = create(app, "rsa-envelope");
  const Pkey rsa_pair = rsa_key(1024);
  import_pair(rsa, rsa_pair.get(), true);
  Buffer envelope = good;
  (void)commands();
  // The envelope is the undamaged one, so the refusal is due to the container holding an RSA pair,
  // and it comes without even a select.
  EXPECT_EQ(SKF_ImportECCKeyPair(rsa, as_envelope(envelope)), SAR_INVALIDPARAMERR);
  EXPECT_TRUE(commands().empty());
}

TEST_F(EccExports, ExternalEncryptionMeetsOpenSsl) {
  const Pkey key = sm2_key();
  const ECCPUBLICKEYBLOB public_key = sm2_blob(key.get());
  const ECCPRIVATEKEYBLOB private_key = private_blob(key.get());

  // What the token encrypts, OpenSSL decrypts: 928 bytes are the most.
  const Buffer longest = random_bytes(928);
  // The fixed fields take 164 bytes: 64 for X, 64 for Y, 32 for the hash and 4 for CipherLen. The
  // cipher bytes follow them and are as many as the plaintext, with room here for one over the
  // limit.
  Buffer cipher(164 + 929);
  auto* blob = reinterpret_cast<ECCCIPHERBLOB*>(cipher.data());
  ASSERT_EQ(SKF_ExtECCEncrypt(device, &public_key, longest.data(), 928, blob), SAR_OK);
  EXPECT_EQ(blob->CipherLen, 928u);
  // OpenSSL takes SM2 ciphertext as a DER structure, so the blob's fields are converted first.
  EXPECT_EQ(sm2_decrypt(key.get(), der_of(*blob)), longest);
  EXPECT_EQ(SKF_ExtECCEncrypt(device, &public_key, longest.data(), 929, blob), SAR_MEMORYERR);

  // What OpenSSL encrypts, the token decrypts with the caller's private blob.
  const Buffer plain = random_bytes(100);
  Buffer theirs = cipher_blob_of(public_encrypt(key.get(), plain));
  // This points into theirs, so the later changes to that buffer are seen through their_blob
  // without building it again.
  const auto* their_blob = reinterpret_cast<const ECCCIPHERBLOB*>(theirs.data());
  Buffer out(200, 0xEE);
  // On entry the length is the buffer's capacity, on return the plaintext's size: 200 goes in and
  // 100 comes out.
  ULONG length = static_cast<ULONG>(out.size());
  ASSERT_EQ(SKF_ExtECCDecrypt(device, &private_key, their_blob, out.data(), &length), SAR_OK);
  ASSERT_EQ(length, 100u);
  EXPECT_EQ(Buffer(out.begin(), out.begin() + 100), plain);
  // And its own ciphertext back.
  Buffer back(928);
  length = 928;
  // blob still holds the 928-byte ciphertext, so this also shows that the refused call with 929
  // bytes did not overwrite it.
  ASSERT_EQ(SKF_ExtECCDecrypt(device, &private_key, blob, back.data(), &length), SAR_OK);
  EXPECT_EQ(back, longest);

  // A null buffer asks for the size without a device; a short one gets the size and stays untouched.
  length = 0;
  EXPECT_EQ(SKF_ExtECCDecrypt(nullptr, &private_key, their_blob, nullptr, &length), SAR_OK);
  EXPECT_EQ(length, 100u);
  // The earlier decryption wrote 100 bytes here, so the fill is renewed; otherwise the count of
  // 200 could not show that the short call wrote nothing.
  std::fill(out.begin(), out.end(), 0xEE);
  // One byte less than the 100 needed, the closest case that must still be refused.
  length = 99;
  EXPECT_EQ(SKF_ExtECCDecrypt(device, &private_key, their_blob, out.data(), &length), SAR_BUFFER_TOO_SMALL);
  EXPECT_EQ(length, 100u);
  EXPECT_EQ(std::count(out.begin(), out.end(), 0xEE), 200);
  // A changed C3 is refused by the token.
  theirs[140] ^= 1;
  // Offset 140 lies in the hash, which takes bytes 128 to 159 after the two coordinates. The full
  // capacity is restored so that the refusal cannot come from a short buffer.
  length = static_cast<ULONG>(out.size());
  EXPECT_NE(SKF_ExtECCDecrypt(device, &private_key, their_blob, out.data(), &length), SAR_OK);

  // Sizes and bit lengths.
  reinterpret_cast<ECCCIPHERBLOB*>(theirs.data())->CipherLen = 929;
  // The limit applies to the size query too: a CipherLen over 928 is refused even when no
  // plaintext is asked for.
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
  // One byte below and one above the only length accepted. This differs from SKF_ECCSignData,
  // which takes 20 bytes and pads them.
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
  // Each coordinate is right-aligned in its 64-byte field, so the value is in bytes 32 to 63; the
  // counts below check that the first 32 are zero.
  EXPECT_EQ(Buffer(public_key.XCoordinate + 32, public_key.XCoordinate + 64),
            Buffer(point.begin(), point.begin() + 32));
  EXPECT_EQ(Buffer(public_key.YCoordinate + 32, public_key.YCoordinate + 64), Buffer(point.begin() + 32, point.end()));
  EXPECT_EQ(std::count(public_key.XCoordinate, public_key.XCoordinate + 32, 0), 32);
  EXPECT_EQ(std::count(private_key.PrivateKey, private_key.PrivateKey + 32, 0), 32);

  // A signature made with D verifies with OpenSSL and on the token with X, Y.
  ECCSIGNATUREBLOB signature{};
  ASSERT_EQ(SKF_ExtECCSign(device, &private_key, kDigest.data(), 32, &signature), SAR_OK);
  // The temporary key lives until the end of the full expression, so the raw pointer taken from it
  // stays valid during the verification.
  EXPECT_TRUE(sm2_verifies(sm2_public(public_key).get(), kDigest, signature));
  EXPECT_EQ(SKF_ExtECCVerify(device, &public_key, kDigest.data(), 32, &signature), SAR_OK);
}

// The lines of the exports on a caller's key: the result line is "return: %s" whatever the token
// answered, and an argument refusal is an "error code: %s".
TEST(LoggedEccExports, NameTokenFailuresWithReturn) {
  namespace fs = std::filesystem;
  const fs::path root =
      fs::temp_directory_path() / ("skf-ecc-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()));
  // Clears whatever an earlier run that stopped halfway may have left, so old log lines cannot
  // satisfy the checks below.
  fs::remove_all(root);
  fs::create_directories(root / "C" / "log");
  // The temporary stream closes at the end of this statement, so the file is complete before
  // SKF_Init runs. The path in it is the log that the lambda below reads, with drive C mapped to
  // the folder C under root.
  std::ofstream(root / "C" / "log" / "skf.txt") << "C:\\log\\ecc.txt";
  const auto machine = std::make_shared<sim::Machine>();
  platform::install_machine(std::make_shared<skf::testing::SimMachine>(machine, root));
  machine->add_token('E');
  ASSERT_EQ(SKF_Init(), 0u);
  const auto log = [&] {
    // Binary mode keeps the line ends as they are in the file, since the checks below compare them
    // exactly.
    std::ifstream in(root / "C" / "log" / "ecc.txt", std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    std::string all = text.str();
    // Takes one CR from each line end: CR CR LF matches at its second CR, which is erased, leaving
    // CR LF. The search then goes on past that point, so the remaining CR is kept.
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
  Buffer cipher = cipher_blob_of(public_encrypt(key.get(), random_bytes(20)));
  cipher[130] ^= 1;  // C3 no longer matches
  auto* blob = reinterpret_cast<ECCCIPHERBLOB*>(cipher.data());
  // The buffer has exactly the size of the plaintext, so the failure below comes from the changed
  // hash and not from the length.
  Buffer plain(20);
  ULONG length = 20;
  const ULONG failed = SKF_ExtECCDecrypt(device, &private_key, blob, plain.data(), &length);
  EXPECT_NE(failed, SAR_OK);
  // The size query succeeds on the same damaged ciphertext, because it does not decipher anything.
  // It provides the SAR_OK line to set beside the failed call's line.
  EXPECT_EQ(SKF_ExtECCDecrypt(device, &private_key, blob, nullptr, &length), SAR_OK);
  ECCSIGNATUREBLOB signature{};
  EXPECT_EQ(SKF_ExtECCSign(device, &private_key, kDigest.data(), 31, &signature), SAR_NOTSUPPORTYETERR);
  ECCPUBLICKEYBLOB public_key{};
  ECCPRIVATEKEYBLOB made{};
  EXPECT_EQ(SKFE_GenExtECCKey(device, &made, &public_key), SAR_OK);
  EXPECT_EQ(SKFE_GenExtECCKey(nullptr, &made, &public_key), SAR_INVALIDHANDLEERR);

  // Read once all the calls are made and before SKF_Uninit, so the lines must already be in the
  // file without the library being shut down.
  const std::string text = log();
  EXPECT_TRUE(has(text, "FUNC: SKF_ExtECCDecrypt \r\n\thDev = " + dev + "\r\n\tpECCPriKeyBlob = ")) << text;
  EXPECT_TRUE(has(text, "\r\n\t*pulPlainTextLen = 20\r\n")) << text;
  // The token's failure code is not fixed in advance; the log has to name the same code that the
  // caller received.
  EXPECT_TRUE(has(text, std::string("FUNC: SKF_ExtECCDecrypt return: ") + skf_err_name(failed))) << text;
  EXPECT_TRUE(has(text, "FUNC: SKF_ExtECCDecrypt return: SAR_OK")) << text;
  EXPECT_TRUE(has(text, "FUNC: SKF_ExtECCSign error code: SAR_NOTSUPPORTYETERR")) << text;
  EXPECT_TRUE(has(text, "FUNC: SKFE_GenExtECCKey \r\n\thDev = " + dev + "\r\n\tpPriBlob = ")) << text;
  EXPECT_TRUE(has(text, "FUNC: SKFE_GenExtECCKey return: SAR_OK")) << text;
  EXPECT_TRUE(has(text, "FUNC: SKFE_GenExtECCKey error code: SAR_INVALIDHANDLEERR")) << text;
  // The library is shut down while its machine and log folder still exist. The machine is then
  // uninstalled so that later tests do not inherit it, and the folder goes last.
  SKF_Uninit();
  platform::install_machine(nullptr);
  fs::remove_all(root);
}

}  // namespace
}  // namespace skf::api
