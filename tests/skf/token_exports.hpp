// A simulated token for the key exports' tests: the device authenticated, the application "APP"
// made through the exports with its user PIN verified, and the OpenSSL helpers that judge what the
// token made. Keys that reach a container from outside go in through the device library's
// key-pair import, so that a test compares with a key that did not come from the code under test.
#pragma once

#include <gtest/gtest.h>
#include <openssl/asn1.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <span>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "devlib/core/library.hpp"
#include "devlib/core/registry.hpp"
#include "devlib/keys/key_files.hpp"
#include "devlib/token_support.hpp"
#include "sim/token.hpp"
#include "skf/container.hpp"
#include "skf/layer.hpp"
#include "support/sim_machine.hpp"

namespace skf::api::testing {

using Buffer = std::vector<std::uint8_t>;

inline constexpr ULONG kUserType = 1;
inline constexpr const char* kUserPin = "12345678";

struct PkeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

inline Pkey sm2_key() { return Pkey(EVP_PKEY_Q_keygen(nullptr, nullptr, "SM2")); }
inline Pkey rsa_key(unsigned bits) {
  return Pkey(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(bits)));
}

// Blocks encrypted by OpenSSL, ECB without padding.
inline Buffer ecb(const EVP_CIPHER* cipher, const Buffer& key, const Buffer& block) {
  Buffer out(block.size() + 16);
  EVP_CIPHER_CTX* context = EVP_CIPHER_CTX_new();
  int written = 0;
  const bool ok = context && EVP_EncryptInit_ex(context, cipher, nullptr, key.data(), nullptr) == 1 &&
                  EVP_CIPHER_CTX_set_padding(context, 0) == 1 &&
                  EVP_EncryptUpdate(context, out.data(), &written, block.data(), static_cast<int>(block.size())) == 1;
  EVP_CIPHER_CTX_free(context);
  EXPECT_TRUE(ok);
  out.resize(static_cast<std::size_t>(written));
  return out;
}
inline Buffer sm4_ecb(const Buffer& key, const Buffer& block) { return ecb(EVP_sm4_ecb(), key, block); }

// The number `name` of `key`, big-endian, right-aligned at the end of `field`.
inline void put_number(const EVP_PKEY* key, const char* name, std::span<std::uint8_t> field, std::size_t width) {
  BIGNUM* bn = nullptr;
  ASSERT_EQ(EVP_PKEY_get_bn_param(key, name, &bn), 1) << name;
  EXPECT_EQ(BN_bn2binpad(bn, field.data() + field.size() - width, static_cast<int>(width)), static_cast<int>(width));
  BN_free(bn);
}

// The key as the device library's key record of a container pair, with both parts.
inline KV_ASYMKEY record_of(const EVP_PKEY* key, bool signing) {
  namespace k = devlib::key;
  KV_ASYMKEY record{};
  record.attributes = k::kParts | k::kInContainer | (signing ? k::kSigningPair : 0);
  if (EVP_PKEY_is_a(key, "RSA")) {
    const auto n = static_cast<std::size_t>(EVP_PKEY_get_bits(key) / 8);
    record.attributes |= k::kRsa | (static_cast<std::uint32_t>(n) * 8);
    KV_RSAKEY& rsa = record.rsa;
    put_number(key, OSSL_PKEY_PARAM_RSA_N, rsa.n, n);
    put_number(key, OSSL_PKEY_PARAM_RSA_E, rsa.e, n);
    put_number(key, OSSL_PKEY_PARAM_RSA_D, rsa.d, n);
    put_number(key, OSSL_PKEY_PARAM_RSA_FACTOR1, rsa.p, n / 2);
    put_number(key, OSSL_PKEY_PARAM_RSA_FACTOR2, rsa.q, n / 2);
    put_number(key, OSSL_PKEY_PARAM_RSA_EXPONENT1, rsa.dp, n / 2);
    put_number(key, OSSL_PKEY_PARAM_RSA_EXPONENT2, rsa.dq, n / 2);
    put_number(key, OSSL_PKEY_PARAM_RSA_COEFFICIENT1, rsa.qinv, n / 2);
  } else {
    record.attributes |= k::kSm2 | 0x100;
    put_number(key, OSSL_PKEY_PARAM_EC_PUB_X, record.sm2.x, 32);
    put_number(key, OSSL_PKEY_PARAM_EC_PUB_Y, record.sm2.y, 32);
    put_number(key, OSSL_PKEY_PARAM_PRIV_KEY, record.sm2.d, 32);
  }
  return record;
}

// An OpenSSL SM2 public key of a blob's X and Y.
inline Pkey sm2_public(const ECCPUBLICKEYBLOB& blob) {
  Buffer point{0x04};
  point.insert(point.end(), blob.XCoordinate + 32, blob.XCoordinate + 64);
  point.insert(point.end(), blob.YCoordinate + 32, blob.YCoordinate + 64);
  EVP_PKEY_CTX* context = EVP_PKEY_CTX_new_from_name(nullptr, "SM2", nullptr);
  OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, const_cast<char*>("SM2"), 0),
                         OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size()),
                         OSSL_PARAM_END};
  EVP_PKEY* key = nullptr;
  EXPECT_TRUE(context && EVP_PKEY_fromdata_init(context) == 1 &&
              EVP_PKEY_fromdata(context, &key, EVP_PKEY_PUBLIC_KEY, params) == 1);
  EVP_PKEY_CTX_free(context);
  return Pkey(key);
}

// The public blob of an OpenSSL SM2 key.
inline ECCPUBLICKEYBLOB sm2_blob(const EVP_PKEY* key) {
  ECCPUBLICKEYBLOB blob{};
  blob.BitLen = 256;
  put_number(key, OSSL_PKEY_PARAM_EC_PUB_X, blob.XCoordinate, 32);
  put_number(key, OSSL_PKEY_PARAM_EC_PUB_Y, blob.YCoordinate, 32);
  return blob;
}

// Verifies an SM2 signature blob of a 32-byte digest (signed as given, not hashed again).
inline bool sm2_verifies(EVP_PKEY* key, const Buffer& digest, const ECCSIGNATUREBLOB& signature) {
  ECDSA_SIG* sig = ECDSA_SIG_new();
  ECDSA_SIG_set0(sig, BN_bin2bn(signature.r + 32, 32, nullptr), BN_bin2bn(signature.s + 32, 32, nullptr));
  unsigned char* der = nullptr;
  const int der_length = i2d_ECDSA_SIG(sig, &der);
  ECDSA_SIG_free(sig);
  EVP_PKEY_CTX* context = EVP_PKEY_CTX_new(key, nullptr);
  const bool ok = context && EVP_PKEY_verify_init(context) == 1 &&
                  EVP_PKEY_verify(context, der, static_cast<size_t>(der_length), digest.data(), digest.size()) == 1;
  EVP_PKEY_CTX_free(context);
  OPENSSL_free(der);
  return ok;
}

// OpenSSL's SM2 signature of a 32-byte digest, as a blob.
inline ECCSIGNATUREBLOB sm2_sign(EVP_PKEY* key, const Buffer& digest) {
  Buffer der(128);
  size_t der_length = der.size();
  EVP_PKEY_CTX* context = EVP_PKEY_CTX_new(key, nullptr);
  EXPECT_TRUE(context && EVP_PKEY_sign_init(context) == 1 &&
              EVP_PKEY_sign(context, der.data(), &der_length, digest.data(), digest.size()) == 1);
  EVP_PKEY_CTX_free(context);
  const unsigned char* at = der.data();
  ECDSA_SIG* sig = d2i_ECDSA_SIG(nullptr, &at, static_cast<long>(der_length));
  ECCSIGNATUREBLOB blob{};
  EXPECT_TRUE(sig);
  if (sig) {
    BN_bn2binpad(ECDSA_SIG_get0_r(sig), blob.r + 32, 32);
    BN_bn2binpad(ECDSA_SIG_get0_s(sig), blob.s + 32, 32);
  }
  ECDSA_SIG_free(sig);
  return blob;
}

inline Buffer random_bytes(std::size_t size) {
  Buffer bytes(size);
  EXPECT_EQ(RAND_bytes(bytes.data(), static_cast<int>(size)), 1);
  return bytes;
}

inline Buffer sm3(const Buffer& in) {
  Buffer out(32);
  unsigned int length = 0;
  EXPECT_EQ(EVP_Digest(in.data(), in.size(), out.data(), &length, EVP_sm3(), nullptr), 1);
  return out;
}

// OpenSSL's public-key encryption: SM2 gives its DER ciphertext, RSA PKCS#1 v1.5 padding.
inline Buffer public_encrypt(EVP_PKEY* key, const Buffer& plain) {
  Buffer out(plain.size() + 512);
  size_t length = out.size();
  EVP_PKEY_CTX* context = EVP_PKEY_CTX_new(key, nullptr);
  EXPECT_TRUE(context && EVP_PKEY_encrypt_init(context) == 1 &&
              (!EVP_PKEY_is_a(key, "RSA") || EVP_PKEY_CTX_set_rsa_padding(context, RSA_PKCS1_PADDING) == 1) &&
              EVP_PKEY_encrypt(context, out.data(), &length, plain.data(), plain.size()) == 1);
  EVP_PKEY_CTX_free(context);
  out.resize(length);
  return out;
}

// OpenSSL's SM2 decryption of its DER ciphertext; nothing where it refuses.
inline std::optional<Buffer> sm2_decrypt(EVP_PKEY* key, const Buffer& der) {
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

// Between OpenSSL's DER SM2 ciphertext {x, y, C3, C2} and the ECCCIPHERBLOB (164 + CipherLen).
inline Buffer cipher_blob_of(const Buffer& der) {
  const unsigned char* at = der.data();
  ASN1_SEQUENCE_ANY* fields = d2i_ASN1_SEQUENCE_ANY(nullptr, &at, static_cast<long>(der.size()));
  if (!fields || sk_ASN1_TYPE_num(fields) != 4) {
    ADD_FAILURE() << "not an SM2 ciphertext";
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

// The blob must be followed by its CipherLen bytes of C2.
inline Buffer der_of(const ECCCIPHERBLOB& blob) {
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
inline Buffer der_of(const Buffer& blob) { return der_of(*reinterpret_cast<const ECCCIPHERBLOB*>(blob.data())); }

// An enveloped key blob of `pair` for a container whose signing key is `signing`, made by OpenSSL:
// the first `wrapped_length` bytes of the SM4 key `session` SM2-encrypted under the signing key,
// and D SM4-ECB-encrypted under the whole `session`.
inline Buffer sm2_envelope(EVP_PKEY* signing, const EVP_PKEY* pair, const Buffer& session,
                           std::size_t wrapped_length = 16) {
  const Buffer wrapped = cipher_blob_of(
      public_encrypt(signing, Buffer(session.begin(), session.begin() + static_cast<std::ptrdiff_t>(wrapped_length))));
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

// The token in drive E: with the application "APP" (user PIN verified), made through the exports
// after the device authentication.
class TokenExports : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(SKF_Init(), 0u);
    const sim::Personality personality{};
    token_ = &machine->add_token('E', personality);
    ASSERT_EQ(SKF_ConnectDev("E", &device), SAR_OK);
    const auto object = g_layer.lists->table<Device>().lookup(handle_number(device));
    Buffer challenge(16, 0);
    ASSERT_EQ(object->fun->KV_DEV_GenRandom(object->device, challenge.data(), 8), 0u);
    const Buffer proof = sm4_ecb(personality.device_key, challenge);
    ASSERT_EQ(SKF_DevAuth(device, proof.data(), static_cast<ULONG>(proof.size())), SAR_OK);
    app = application("APP");
  }
  void TearDown() override { SKF_Uninit(); }

  [[nodiscard]] HAPPLICATION application(const char* name) const {
    HAPPLICATION made = nullptr;
    EXPECT_EQ(SKF_CreateApplication(device, name, "admin-pin", 3, kUserPin, 5, 0xFF, &made), SAR_OK);
    ULONG tries = 0;
    EXPECT_EQ(SKF_VerifyPIN(made, kUserType, kUserPin, &tries), SAR_OK);
    return made;
  }

  [[nodiscard]] static HCONTAINER create(HAPPLICATION in, const std::string& name, ULONG expected = SAR_OK) {
    HCONTAINER made = nullptr;
    EXPECT_EQ(SKF_CreateContainer(in, name.c_str(), &made), expected) << name;
    return made;
  }

  [[nodiscard]] static ULONG type_of(HCONTAINER container) {
    ULONG type = 99;
    const ULONG result = SKF_GetContainerType(container, &type);
    return result == SAR_OK ? type : result;
  }

  // Puts a key pair into the container through the device library (slot 56); the container's
  // type is read again afterwards, as an opened container's would be.
  static void import_pair(HCONTAINER container, const EVP_PKEY* key, bool signing) {
    const auto object = g_layer.lists->table<Container>().lookup(handle_number(container));
    ASSERT_TRUE(object);
    const KV_FUNCLIST& fun = *object->fun;
    const KV_ASYMKEY record = record_of(key, signing);
    fun.KV_DEV_Lock(object->device, platform::kWaitForever);
    EXPECT_EQ(fun.KV_CTN_Select(object->container), 0u);
    EXPECT_EQ(fun.KV_KEY_ImportKeyPair(object->container, &record), 0u);
    fun.KV_DEV_Unlock(object->device);
    (void)type_of(container);
  }

  // The command codes the token answered since the last call.
  [[nodiscard]] std::vector<std::uint8_t> commands() const {
    std::vector<std::uint8_t> codes;
    for (const sim::TraceEntry& entry : token_->trace()) {
      if (!entry.identity) codes.push_back(entry.ins);
    }
    token_->clear_trace();
    return codes;
  }

  [[nodiscard]] sim::Token& token() const { return *token_; }

  skf::testing::InstalledSimMachine machine;
  DEVHANDLE device = nullptr;
  HAPPLICATION app = nullptr;

 private:
  sim::Token* token_ = nullptr;
};

// A device handle of the layer whose token is a scripted peer, for the commands whose token side
// is known only by its bytes. The device object lives in the fixture: the registry holds it
// without owning it.
class ScriptedLayerDevice : public ::testing::Test {
 protected:
  explicit ScriptedLayerDevice(const devlib::testing::DeviceSetup& setup = {}) : peer_(setup) {}

  void SetUp() override {
    ASSERT_EQ(SKF_Init(), 0u);
    std::uint32_t library = 0;
    ASSERT_EQ(devlib::add_library(std::make_shared<devlib::LibraryObject>(), &library), 0u);
    const auto object = std::shared_ptr<devlib::DeviceObject>(std::shared_ptr<void>{}, &peer_.device);
    std::uint32_t device_handle = 0;
    ASSERT_EQ(devlib::current_registry()->table<devlib::DeviceObject>().add(object, &device_handle), 0u);
    device_ = std::make_shared<Device>();
    device_->device = device_handle;
    device_->fun = g_layer.fun;
    std::uint32_t handle = 0;
    ASSERT_EQ(g_layer.lists->table<Device>().add(device_, &handle), 0u);
    device = reinterpret_cast<DEVHANDLE>(static_cast<std::uintptr_t>(handle));
  }
  void TearDown() override {
    if (device_) device_->fun = nullptr;  // the scripted device is closed with the registry
    device_.reset();
    SKF_Uninit();
    devlib::destroy_registry();
  }

  devlib::testing::ScriptedDevice peer_;
  std::shared_ptr<Device> device_;
  DEVHANDLE device = nullptr;
};

// A token fixture with the log on: C:\log\skf.txt names C:\log\<name>.txt in a drive folder of
// the fixture's own machine, and log() reads what the library wrote there.
template <typename Fixture>
class WithLog : public Fixture {
 protected:
  explicit WithLog(std::string name) : name_(std::move(name)) {}

  void SetUp() override {
    std::filesystem::remove_all(root_);
    std::filesystem::create_directories(root_ / "C" / "log");
    std::ofstream(root_ / "C" / "log" / "skf.txt") << "C:\\log\\" << name_ << ".txt";
    platform::install_machine(std::make_shared<skf::testing::SimMachine>(
        std::shared_ptr<sim::Machine>(std::shared_ptr<void>{}, &*this->machine), root_));
    Fixture::SetUp();
  }
  void TearDown() override {
    Fixture::TearDown();
    std::filesystem::remove_all(root_);
  }

  // The log, its CR CR LF line ends read as CR LF.
  [[nodiscard]] std::string log() const {
    std::ifstream in(root_ / "C" / "log" / (name_ + ".txt"), std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    std::string all = text.str();
    for (std::size_t at = 0; (at = all.find("\r\r\n", at)) != std::string::npos;) all.erase(at++, 1);
    return all;
  }

 private:
  std::string name_;
  std::filesystem::path root_ =
      std::filesystem::temp_directory_path() /
      ("skf-" + name_ + "-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()));
};

}  // namespace skf::api::testing
