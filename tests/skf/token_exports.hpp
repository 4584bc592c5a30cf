// A simulated token for the key exports' tests: the device authenticated, the application "APP"
// made through the exports with its user PIN verified, and the OpenSSL helpers that judge what the
// token made. Keys that reach a container from outside go in through the device library's
// key-pair import, so that a test compares with a key that did not come from the code under test.
#pragma once

#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <span>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "devlib/keys/key_files.hpp"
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

inline Buffer sm4_ecb(const Buffer& key, const Buffer& block) {
  Buffer out(block.size() + 16);
  EVP_CIPHER_CTX* context = EVP_CIPHER_CTX_new();
  int written = 0;
  const bool ok = context && EVP_EncryptInit_ex(context, EVP_sm4_ecb(), nullptr, key.data(), nullptr) == 1 &&
                  EVP_CIPHER_CTX_set_padding(context, 0) == 1 &&
                  EVP_EncryptUpdate(context, out.data(), &written, block.data(), static_cast<int>(block.size())) == 1;
  EVP_CIPHER_CTX_free(context);
  EXPECT_TRUE(ok);
  out.resize(static_cast<std::size_t>(written));
  return out;
}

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
