// The container and certificate exports against the simulated token. Keys and certificates are
// made with OpenSSL; a key reaches a container through the device library's key-pair import, so
// that the certificate check compares with a key that came from outside the code under test.
#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "devlib/core/container.hpp"
#include "devlib/core/registry.hpp"
#include "devlib/keys/key_files.hpp"
#include "skf/container.hpp"
#include "skf/layer.hpp"
#include "skf/token_exports.hpp"

namespace skf::api {
namespace {

using namespace testing;

// A self-signed certificate of `key`.
Buffer certificate_of(EVP_PKEY* key) {
  X509* cert = X509_new();
  X509_set_version(cert, X509_VERSION_3);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 7);
  X509_gmtime_adj(X509_getm_notBefore(cert), 0);
  X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("holder"), -1, -1, 0);
  X509_set_issuer_name(cert, name);
  EXPECT_EQ(X509_set_pubkey(cert, key), 1);
  EXPECT_GT(X509_sign(cert, key, EVP_PKEY_is_a(key, "RSA") ? EVP_sha256() : EVP_sm3()), 0);
  unsigned char* raw = nullptr;
  const int size = i2d_X509(cert, &raw);
  EXPECT_GT(size, 0);
  Buffer out(raw, raw + std::max(size, 0));
  OPENSSL_free(raw);
  X509_free(cert);
  return out;
}

// A name list as the enumeration gives it: each name with its NUL, then one more NUL.
std::string names(std::initializer_list<std::string> each) {
  std::string out;
  for (const std::string& name : each) out += name + '\0';
  return out + '\0';
}

// The token with the application "APP".
class ContainerExports : public testing::TokenExports {
 protected:
  [[nodiscard]] static std::string list(HAPPLICATION in) {
    ULONG size = 0;
    EXPECT_EQ(SKF_EnumContainer(in, nullptr, &size), SAR_OK);
    std::string names(size, 'x');
    EXPECT_EQ(SKF_EnumContainer(in, names.data(), &size), SAR_OK);
    return names.substr(0, size);
  }

  [[nodiscard]] static Buffer exported(HCONTAINER container, BOOL sign, ULONG expected = SAR_OK) {
    ULONG length = 0;
    EXPECT_EQ(SKF_ExportCertificate(container, sign, nullptr, &length), expected);
    Buffer out(length);
    EXPECT_EQ(SKF_ExportCertificate(container, sign, out.data(), &length), expected);
    out.resize(expected == SAR_OK ? length : 0);
    return out;
  }
};

TEST_F(ContainerExports, CreateOpenListAndDelete) {
  // Every application starts with its "DEFAULT" container.
  EXPECT_EQ(list(app), names({"DEFAULT"}));
  const std::string longest(64, 'L');
  const HCONTAINER first = create(app, "first");
  const HCONTAINER wide = create(app, longest);
  (void)create(app, longest + "L", SAR_NAMELENERR);
  // An existing name is refused, and the handle the device library hands over with it is closed.
  const std::size_t held = devlib::current_registry()->table<devlib::ContainerObject>().size();
  (void)create(app, "first", SAR_FILE_ALREADY_EXIST);
  EXPECT_EQ(devlib::current_registry()->table<devlib::ContainerObject>().size(), held);
  EXPECT_EQ(list(app), names({"DEFAULT", "first", longest}));
  // A short buffer gives the size needed.
  std::array<char, 8> small{};
  ULONG size = small.size();
  EXPECT_EQ(SKF_EnumContainer(app, small.data(), &size), SAR_NAMELENERR);
  EXPECT_EQ(size, 8u + 6u + 65u + 1u);

  // A new container holds no keys, seen from its creating handle and from an opened one.
  EXPECT_EQ(type_of(first), 0u);
  HCONTAINER opened = nullptr;
  ASSERT_EQ(SKF_OpenContainer(app, "first", &opened), SAR_OK);
  EXPECT_NE(opened, first);
  EXPECT_EQ(type_of(opened), 0u);
  EXPECT_EQ(SKF_OpenContainer(app, "none", &opened), SAR_FILE_NOT_EXIST);

  EXPECT_EQ(SKF_CloseContainer(wide), SAR_OK);
  EXPECT_EQ(SKF_CloseContainer(wide), SAR_INVALIDHANDLEERR);
  EXPECT_EQ(SKF_DeleteContainer(app, longest.c_str()), SAR_OK);
  EXPECT_EQ(SKF_DeleteContainer(app, longest.c_str()), SAR_FILE_NOT_EXIST);
  EXPECT_EQ(list(app), names({"DEFAULT", "first"}));

  // The argument checks.
  EXPECT_EQ(SKF_CreateContainer(app, nullptr, &opened), SAR_INVALIDPARAMERR);
  EXPECT_EQ(SKF_CreateContainer(app, "x", nullptr), SAR_INVALIDPARAMERR);
  EXPECT_EQ(SKF_DeleteContainer(app, nullptr), SAR_INVALIDPARAMERR);
  EXPECT_EQ(SKF_EnumContainer(app, nullptr, nullptr), SAR_INVALIDPARAMERR);
  EXPECT_EQ(SKF_GetContainerType(first, nullptr), SAR_INVALIDPARAMERR);
  EXPECT_EQ(SKF_CreateContainer(first, "x", &opened), SAR_INVALIDHANDLEERR);  // not an application
  EXPECT_EQ(SKF_GetContainerType(app, &size), SAR_INVALIDHANDLEERR);          // not a container
}

TEST_F(ContainerExports, DeleteClosesOnlyTheExactNameOfTheSameApplication) {
  const HAPPLICATION other = application("OTHER");
  // Made before the handle of "AB", so that a looser match would find them first.
  const HCONTAINER ab_elsewhere = create(other, "AB");
  const HCONTAINER abc = create(app, "ABC");
  const HCONTAINER ab = create(app, "AB");
  HCONTAINER ab_opened = nullptr;
  ASSERT_EQ(SKF_OpenContainer(app, "AB", &ab_opened), SAR_OK);

  // A failed delete closes nothing.
  EXPECT_EQ(SKF_DeleteContainer(app, "A"), SAR_FILE_NOT_EXIST);
  EXPECT_EQ(type_of(ab), 0u);

  ASSERT_EQ(SKF_DeleteContainer(app, "AB"), SAR_OK);
  EXPECT_EQ(type_of(ab), SAR_INVALIDHANDLEERR);
  EXPECT_EQ(type_of(abc), 0u);
  EXPECT_EQ(type_of(ab_elsewhere), 0u);
  // An opened handle stays listed; the container behind it is gone, so the device library refuses
  // its handle.
  EXPECT_TRUE(g_layer.lists->table<Container>().lookup(handle_number(ab_opened)));
  EXPECT_EQ(type_of(ab_opened), SAR_INVALIDHANDLEERR);
  EXPECT_EQ(SKF_CloseContainer(ab_opened), SAR_OK);
  EXPECT_EQ(list(app), names({"DEFAULT", "ABC"}));
  EXPECT_EQ(list(other), names({"DEFAULT", "AB"}));
}

TEST_F(ContainerExports, ContainerOutlivesItsApplicationAndDevice) {
  const HCONTAINER container = create(app, "kept");
  import_pair(container, sm2_key().get(), true);
  ASSERT_EQ(SKF_CloseApplication(app), SAR_OK);
  // The device library's container keeps its own hold on the application.
  EXPECT_EQ(type_of(container), 2u);
  EXPECT_EQ(exported(container, TRUE, SAR_CERTNOTFOUNTERR), Buffer{});
  // Once the device is gone the container's operations fail; none touches what was freed.
  ASSERT_EQ(SKF_DisConnectDev(device), SAR_OK);
  EXPECT_NE(type_of(container), 2u);
  EXPECT_NE(SKF_ImportCertificate(container, TRUE, reinterpret_cast<const BYTE*>("x"), 1), SAR_OK);
  // The device library's handle went with the device; the layer's handle goes all the same.
  EXPECT_NE(SKF_CloseContainer(container), SAR_OK);
  EXPECT_EQ(SKF_CloseContainer(container), SAR_INVALIDHANDLEERR);
}

TEST_F(ContainerExports, CertificatesOfTheContainersKeysRoundTripByteExact) {
  const Pkey sm2 = sm2_key();
  const Pkey rsa(EVP_RSA_gen(1024));
  const Pkey rsa_signing(EVP_RSA_gen(2048));
  ASSERT_TRUE(sm2 && rsa && rsa_signing);
  const HCONTAINER ecc = create(app, "ecc");
  import_pair(ecc, sm2.get(), true);
  EXPECT_EQ(type_of(ecc), 2u);
  // An RSA container as it is found on the token: opened, so its key kind comes from there. Its
  // pairs have both sizes, each certificate is checked against its own pair.
  const HCONTAINER made = create(app, "rsa");
  import_pair(made, rsa.get(), false);
  import_pair(made, rsa_signing.get(), true);
  HCONTAINER rsa_container = nullptr;
  ASSERT_EQ(SKF_OpenContainer(app, "rsa", &rsa_container), SAR_OK);
  EXPECT_EQ(type_of(rsa_container), 1u);

  const Buffer sm2_cert = certificate_of(sm2.get());
  const Buffer rsa_cert = certificate_of(rsa.get());
  const Buffer rsa_signing_cert = certificate_of(rsa_signing.get());
  EXPECT_EQ(exported(ecc, TRUE, SAR_CERTNOTFOUNTERR), Buffer{});
  ASSERT_EQ(SKF_ImportCertificate(ecc, TRUE, sm2_cert.data(), static_cast<ULONG>(sm2_cert.size())), SAR_OK);
  EXPECT_EQ(SKF_ImportCertificate(rsa_container, TRUE, rsa_cert.data(), static_cast<ULONG>(rsa_cert.size())),
            SAR_INDATAERR);
  ASSERT_EQ(SKF_ImportCertificate(rsa_container, FALSE, rsa_cert.data(), static_cast<ULONG>(rsa_cert.size())), SAR_OK);
  ASSERT_EQ(
      SKF_ImportCertificate(rsa_container, TRUE, rsa_signing_cert.data(), static_cast<ULONG>(rsa_signing_cert.size())),
      SAR_OK);
  EXPECT_EQ(exported(ecc, TRUE), sm2_cert);
  EXPECT_EQ(exported(rsa_container, FALSE), rsa_cert);
  EXPECT_EQ(exported(rsa_container, TRUE), rsa_signing_cert);
  EXPECT_EQ(exported(ecc, FALSE, SAR_CERTNOTFOUNTERR), Buffer{});

  // A buffer one byte short is refused and the length left as it was.
  Buffer out(sm2_cert.size());
  ULONG length = static_cast<ULONG>(out.size() - 1);
  EXPECT_EQ(SKF_ExportCertificate(ecc, TRUE, out.data(), &length), SAR_BUFFER_TOO_SMALL);
  EXPECT_EQ(length, sm2_cert.size() - 1);
  EXPECT_EQ(SKF_ExportCertificate(ecc, TRUE, out.data(), nullptr), SAR_INVALIDPARAMERR);
}

TEST_F(ContainerExports, CertificatesThatDoNotCarryThePairsKeyAreRefused) {
  const Pkey sm2 = sm2_key();
  const HCONTAINER ecc = create(app, "ecc");
  import_pair(ecc, sm2.get(), true);
  const Buffer own = certificate_of(sm2.get());
  const Buffer stranger = certificate_of(sm2_key().get());
  const Buffer rsa = certificate_of(Pkey(EVP_RSA_gen(1024)).get());
  Buffer cut(own.begin(), own.begin() + 100);
  const Buffer garbage(300, 0x5A);

  struct Case {
    const char* what;
    BOOL sign;
    const Buffer* cert;
    ULONG expected;
  };
  const std::array cases{
      Case{"another SM2 key", TRUE, &stranger, SAR_INDATAERR},
      Case{"an RSA key", TRUE, &rsa, SAR_INDATAERR},
      Case{"a cut certificate", TRUE, &cut, SAR_INDATAERR},
      Case{"no certificate", TRUE, &garbage, SAR_INDATAERR},
      Case{"no exchange pair", FALSE, &own, SAR_KEYNOTFOUNTERR},
      // Checked against the signing pair, then no kind of certificate to write.
      Case{"flag 2", 2, &own, SAR_INVALIDPARAMERR},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(SKF_ImportCertificate(ecc, c.sign, c.cert->data(), static_cast<ULONG>(c.cert->size())), c.expected)
        << c.what;
  }
  // Nothing was written.
  EXPECT_EQ(exported(ecc, TRUE, SAR_CERTNOTFOUNTERR), Buffer{});
  EXPECT_EQ(exported(ecc, FALSE, SAR_CERTNOTFOUNTERR), Buffer{});
  EXPECT_EQ(SKF_ImportCertificate(ecc, TRUE, nullptr, 10), SAR_INVALIDPARAMERR);
}

// A rejected argument is logged as an error, as a failed lookup is.
TEST(LoggedContainerExports, ArgumentRejectionsAreLoggedAsErrors) {
  namespace fs = std::filesystem;
  const auto* test = ::testing::UnitTest::GetInstance();
  const fs::path root = fs::temp_directory_path() / ("skf-containers-" + std::to_string(test->random_seed()));
  fs::remove_all(root);
  fs::create_directories(root / "C" / "log");
  std::ofstream(root / "C" / "log" / "skf.txt") << "C:\\log\\containers.txt";
  platform::install_machine(std::make_shared<skf::testing::SimMachine>(std::make_shared<sim::Machine>(), root));
  ASSERT_EQ(SKF_Init(), 0u);

  HCONTAINER made = nullptr;
  ULONG value = 0;
  const BYTE cert[1] = {0x30};
  EXPECT_EQ(SKF_CreateContainer(nullptr, nullptr, &made), SAR_INVALIDPARAMERR);
  EXPECT_EQ(SKF_OpenContainer(nullptr, "x", nullptr), SAR_INVALIDPARAMERR);
  EXPECT_EQ(SKF_DeleteContainer(nullptr, nullptr), SAR_INVALIDPARAMERR);
  EXPECT_EQ(SKF_EnumContainer(nullptr, nullptr, nullptr), SAR_INVALIDPARAMERR);
  EXPECT_EQ(SKF_GetContainerType(nullptr, nullptr), SAR_INVALIDPARAMERR);
  EXPECT_EQ(SKF_ImportCertificate(nullptr, TRUE, nullptr, 1), SAR_INVALIDPARAMERR);
  EXPECT_EQ(SKF_ExportCertificate(nullptr, TRUE, nullptr, nullptr), SAR_INVALIDPARAMERR);
  EXPECT_EQ(SKF_ImportCertificate(nullptr, TRUE, cert, 1), SAR_INVALIDHANDLEERR);
  EXPECT_EQ(SKF_GetContainerType(nullptr, &value), SAR_INVALIDHANDLEERR);
  SKF_Uninit();
  platform::install_machine(nullptr);

  std::ifstream in(root / "C" / "log" / "containers.txt", std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  const std::string log = text.str();
  for (const char* line :
       {"SKF_CreateContainer error code: SAR_INVALIDPARAMERR", "SKF_OpenContainer error code: SAR_INVALIDPARAMERR",
        "SKF_DeleteContainer error code: SAR_INVALIDPARAMERR", "SKF_EnumContainer error code: SAR_INVALIDPARAMERR",
        "SKF_GetContainerType error code: SAR_INVALIDPARAMERR", "SKF_ImportCertificate error code: SAR_INVALIDPARAMERR",
        "SKF_ExportCertificate error code: SAR_INVALIDPARAMERR",
        "SKF_ImportCertificate error code: SAR_INVALIDHANDLEERR",
        "SKF_GetContainerType error code: SAR_INVALIDHANDLEERR"}) {
    EXPECT_NE(log.find(std::string("FUNC: ") + line), std::string::npos) << line << "\n" << log;
  }
  EXPECT_EQ(log.find("return: SAR_INVALIDPARAMERR"), std::string::npos) << log;
  fs::remove_all(root);
}

}  // namespace
}  // namespace skf::api
