// V_Control against the simulated token: formatting a blank and a used token and using the new
// application's PINs, the key requests judged by OpenSSL, the identity texts, deletions, rights,
// the Z value; and the management commands that only the token knows against a scripted peer.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <string>
#include <vector>

#include "devlib/core/library.hpp"
#include "devlib/core/registry.hpp"
#include "devlib/token_support.hpp"
#include "skf/blob.hpp"
#include "skf/skf_vendor.h"
#include "skf/token_exports.hpp"

namespace skf::api {
namespace {

using namespace testing;

// PIN type 0 selects the administrator's PIN in `SKF_GetPINInfo` and `SKF_VerifyPIN`; the user's
// PIN goes by `kUserType`.
constexpr ULONG kAdminType = 0;
constexpr const char* kDefaultPin = "594286";  // the build's default PIN

// Bytes that count up from `first` and wrap at 256: `counting(16, 0x40)` is 0x40 to 0x4F, and in
// `counting(256, 0x01)` the last byte is 1 + 255 = 256, stored as 0x00. Neighbouring bytes differ,
// so a shifted or shortened copy does not compare equal.
Buffer counting(std::size_t size, std::uint8_t first) {
  Buffer out(size);
  for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<std::uint8_t>(first + i);
  return out;
}

// The record borrows its pointers: `key` and the strings must outlive it, so don't pass a
// temporary. A null PIN stands for the default one, and `szLabel` stays null unless the caller
// sets it. The retry counts 4 and 9 differ so that `expect_application` notices if the two were
// swapped; change them there as well.
VFORMATPARAM format_record(const Buffer& key, const char* app, const char* admin, const char* user) {
  VFORMATPARAM record{};
  record.pbDevAuthKey = key.data();
  record.szAppName = app;
  record.szAdminPin = admin;
  record.szUserPin = user;
  record.ulAdminPinRetry = 4;
  record.ulUserPinRetry = 9;
  return record;
}

// `strnlen` bounds the read to the field, so a label that fills it without a NUL is still read
// within the array.
std::string label_of(DEVHANDLE device) {
  DEVINFO info{};
  EXPECT_EQ(SKF_GetDevInfo(device, &info), SAR_OK);
  return {info.Label, strnlen(info.Label, sizeof info.Label)};
}

// The result ends at the first NUL of the list, so it is the first name, or an empty string when
// the token has no application. The zeroed array supplies a NUL even if the call writes nothing.
std::string application_names(DEVHANDLE device) {
  std::array<char, 512> names{};
  auto size = static_cast<ULONG>(names.size());
  EXPECT_EQ(SKF_EnumApplication(device, names.data(), &size), SAR_OK);
  return names.data();
}

// The application that a format made: only it, its retry counts, and both of its PINs verify.
void expect_application(DEVHANDLE device, const std::string& name, const char* admin_pin, const char* user_pin) {
  EXPECT_EQ(application_names(device), name);
  HAPPLICATION app = nullptr;
  ASSERT_EQ(SKF_OpenApplication(device, name.c_str(), &app), SAR_OK);
  ULONG most = 0;
  ULONG left = 0;
  BOOL is_default = 0;
  // The counts are read before any PIN is tried, and `most` is the maximum that the format record
  // asked for, 4 here and 9 for the user below.
  EXPECT_EQ(SKF_GetPINInfo(app, kAdminType, &most, &left, &is_default), SAR_OK);
  EXPECT_EQ(most, 4u);
  EXPECT_EQ(SKF_GetPINInfo(app, kUserType, &most, &left, &is_default), SAR_OK);
  EXPECT_EQ(most, 9u);
  ULONG tries = 0;
  // The wrong PIN shows that verification really compares. It costs one of the user's nine tries,
  // so the right PIN below still has tries left.
  EXPECT_EQ(SKF_VerifyPIN(app, kUserType, "wrong-pin", &tries), SAR_PIN_INCORRECT);
  EXPECT_EQ(SKF_VerifyPIN(app, kAdminType, admin_pin, &tries), SAR_OK);
  EXPECT_EQ(SKF_VerifyPIN(app, kUserType, user_pin, &tries), SAR_OK);
  EXPECT_EQ(SKF_CloseApplication(app), SAR_OK);
}

// The device key authenticates the token, with the token's algorithm.
void expect_device_key(DEVHANDLE device, const Buffer& key, const EVP_CIPHER* cipher = EVP_sm4_ecb()) {
  // The raw handle is turned into the layer's own object, because the challenge is asked from the
  // device library directly, through its function table.
  const auto object = g_layer.lists->table<Device>().lookup(handle_number(device));
  ASSERT_TRUE(object);
  Buffer challenge(16, 0);
  // The token supplies 8 random bytes, and the other 8 of the challenge stay zero. Together they
  // fill one 16-byte cipher block, which ECB under the device key turns into the proof. The
  // challenge has to be drawn before `SKF_DevAuth`, which is checked against it.
  ASSERT_EQ(object->fun->KV_DEV_GenRandom(object->device, challenge.data(), 8), 0u);
  const Buffer proof = ecb(cipher, key, challenge);
  EXPECT_EQ(SKF_DevAuth(device, proof.data(), static_cast<ULONG>(proof.size())), SAR_OK);
}

// Starts the layer with no token plugged in; each test adds its own. The machine is a member, so
// it is built before `SetUp` and destroyed after `TearDown`, and `SKF_Uninit` still finds it in
// place.
class BlankToken : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(SKF_Init(), 0u); }
  void TearDown() override { SKF_Uninit(); }
  sim::Token& add(char drive) {
    sim::Personality blank;
    blank.blank = true;
    return machine->add_token(drive, blank);
  }
  skf::testing::InstalledSimMachine machine;
};

// The order of the cases matters, as the tokens stay plugged in from one round to the next. The
// round with neither handle nor name must run while E is alone; the second then has to reach F by
// its name although the formatted E is there too.
TEST_F(BlankToken, FormatsByNameAndWithNeitherHandleNorName) {
  const Buffer key = counting(16, 0x40);
  // A 32-character name and a 16-character PIN are used whole; a null user PIN is the default.
  const std::string name(32, 'N');
  const char* admin = "0123456789abcdef";
  struct Case {
    const char* what;
    const char* drive;  // the token, and the name passed unless `by_name` is false
    bool by_name;
    const char* label;
    std::string expected_label;
  };
  // The token that is alone first is the first token.
  const std::array cases{Case{"the first token, with the default label", "E", false, nullptr, "Tolmar Sys"},
                         Case{"by name", "F", true, "New label", "New label"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    sim::Token& token = add(c.drive[0]);
    DEVHANDLE device = nullptr;
    // A blank token refuses the connection with this code, and the same call succeeds after the
    // format. That is why the format is requested with a null handle.
    ASSERT_EQ(SKF_ConnectDev(c.drive, &device), SAR_NOTINITIALIZEERR);
    VFORMATPARAM record = format_record(key, name.c_str(), admin, nullptr);
    record.szLabel = c.label;
    ASSERT_EQ(V_Control(nullptr, V_CTRL_FORMAT_DEV, &record, c.by_name ? c.drive : nullptr), SAR_OK);
    EXPECT_EQ(token.label(), c.expected_label);

    ASSERT_EQ(SKF_ConnectDev(c.drive, &device), SAR_OK);
    EXPECT_EQ(label_of(device), c.expected_label);
    expect_application(device, name, admin, kDefaultPin);
    expect_device_key(device, key);
    EXPECT_EQ(SKF_DisConnectDev(device), SAR_OK);
  }
  // The test's own connections were closed in the loop, so a handle still open here would come
  // from `V_Control` or from the refused connection.
  EXPECT_EQ(machine->open_handles(), 0u) << "the request's own connections are closed";
}

// An empty application name ends the work after the format: the label is set, but no device
// authentication takes place and no application is made. The null PINs are accepted here.
TEST_F(BlankToken, WithoutAnApplicationOnlyFormats) {
  const Buffer key = counting(16, 0x40);
  sim::Token& token = add('F');
  const VFORMATPARAM record = format_record(key, "", nullptr, nullptr);
  ASSERT_EQ(V_Control(nullptr, V_CTRL_FORMAT_DEV, &record, "F"), SAR_OK);
  EXPECT_EQ(token.label(), "Tolmar Sys");
  EXPECT_FALSE(token.device_authenticated());
  DEVHANDLE device = nullptr;
  ASSERT_EQ(SKF_ConnectDev("F", &device), SAR_OK);
  EXPECT_EQ(application_names(device), "");
  // The name is looked up even though another token is present and connected, so an unknown one
  // does not fall back to F.
  EXPECT_NE(V_Control(nullptr, V_CTRL_FORMAT_DEV, &record, "Q"), SAR_OK) << "no such token";
  EXPECT_EQ(SKF_DisConnectDev(device), SAR_OK);
}

// With algorithm 3 in the personality the token expects the proof under AES-128 instead of SM4.
// The format must follow the token's algorithm to create the application, and `expect_device_key`
// is given the same cipher.
TEST_F(BlankToken, ProvesTheDeviceKeyWithAnAesToken) {
  sim::Personality personality;
  personality.blank = true;
  personality.device_auth_algorithm = 3;
  machine->add_token('E', personality);
  const Buffer key = counting(16, 0x50);
  const VFORMATPARAM record = format_record(key, "APP", nullptr, nullptr);
  ASSERT_EQ(V_Control(nullptr, V_CTRL_FORMAT_DEV, &record, "E"), SAR_OK);
  DEVHANDLE device = nullptr;
  ASSERT_EQ(SKF_ConnectDev("E", &device), SAR_OK);
  expect_application(device, "APP", kDefaultPin, kDefaultPin);
  expect_device_key(device, key, EVP_aes_128_ecb());
  EXPECT_EQ(SKF_DisConnectDev(device), SAR_OK);
}

TEST_F(BlankToken, AFailedDeviceAuthenticationLeavesTheFormatAndNoApplication) {
  // A token whose device authentication is SM1 gets its proof from the token's own cipher, which
  // the simulated token does not offer: no proof reaches the token.
  sim::Personality personality;
  personality.blank = true;
  personality.device_auth_algorithm = 0;
  sim::Token& token = machine->add_token('E', personality);
  const Buffer key = counting(16, 0x40);
  const VFORMATPARAM record = format_record(key, "APP", nullptr, nullptr);
  // Clears what the trace holds so far, so that the counts below cover the format request alone.
  token.clear_trace();
  EXPECT_NE(V_Control(nullptr, V_CTRL_FORMAT_DEV, &record, "E"), SAR_OK);
  // Counts the traced commands with a given instruction byte.
  const auto sent = [&](std::uint8_t ins) { return std::ranges::count(token.trace(), ins, &sim::TraceEntry::ins); };
  EXPECT_EQ(sent(0xB2), 1) << "the token's own cipher";
  EXPECT_EQ(sent(0xA3), 0) << "no device authentication";
  // The label is already there although the request failed: the format comes before the
  // authentication and is not undone. The token can therefore be connected below, but has no
  // application.
  EXPECT_EQ(token.label(), "Tolmar Sys");
  EXPECT_FALSE(token.device_authenticated());
  DEVHANDLE device = nullptr;
  ASSERT_EQ(SKF_ConnectDev("E", &device), SAR_OK);
  EXPECT_EQ(application_names(device), "");
  EXPECT_EQ(SKF_DisConnectDev(device), SAR_OK);
}

using Control = TokenExports;

// The fixture's token already holds an application and is formatted through its open handle, which
// stays usable for the checks afterwards. The user PIN has 16 characters, the longest length
// accepted, and the null administrator PIN becomes the default.
TEST_F(Control, FormatsAUsedTokenByHandle) {
  const Buffer key = counting(16, 0x70);
  const VFORMATPARAM record = format_record(key, "FRESH", nullptr, "user-pin-16chars");
  ASSERT_EQ(V_Control(device, V_CTRL_FORMAT_DEV, &record, nullptr), SAR_OK);
  // APP and whatever it held are gone.
  expect_application(device, "FRESH", kDefaultPin, "user-pin-16chars");
  expect_device_key(device, key);
}

// A format erases the token, so a record that could not lead to an application has to be refused
// before the first command is sent. The values sit just outside the limits: 33 characters for a
// name of at most 32, 17 for a PIN of at most 16, and 0 or 16 tries.
TEST_F(Control, RefusesWhatCreatingTheApplicationWouldBeforeErasing) {
  const Buffer key = counting(16, 0x70);
  const std::string long_name(33, 'L');
  struct Case {
    const char* what;
    VFORMATPARAM record;
    ULONG result;
  };
  // Starts from an acceptable record and changes one field, so the result belongs to that field
  // alone. The copy keeps pointers to `key` and `long_name`, which live as long as the cases.
  const auto with = [&](auto change) {
    VFORMATPARAM record = format_record(key, "FRESH", "admin-pin", "user-pin");
    change(record);
    return record;
  };
  const std::array cases{
      Case{"no device key", with([](VFORMATPARAM& r) { r.pbDevAuthKey = nullptr; }), SAR_INVALIDPARAMERR},
      Case{"a 33-character name", with([&](VFORMATPARAM& r) { r.szAppName = long_name.c_str(); }), SAR_NAMELENERR},
      Case{"a 17-character PIN", with([](VFORMATPARAM& r) { r.szAdminPin = "0123456789abcdefg"; }), SAR_PIN_LEN_RANGE},
      Case{"a 5-character PIN", with([](VFORMATPARAM& r) { r.szUserPin = "12345"; }), SAR_PIN_LEN_RANGE},
      Case{"no tries", with([](VFORMATPARAM& r) { r.ulUserPinRetry = 0; }), SAR_INVALIDPARAMERR},
      Case{"16 tries", with([](VFORMATPARAM& r) { r.ulAdminPinRetry = 16; }), SAR_INVALIDPARAMERR},
  };
  // Discards the commands sent while the fixture was set up; otherwise the first `empty()` check
  // would see them.
  static_cast<void>(commands());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(V_Control(device, V_CTRL_FORMAT_DEV, &c.record, nullptr), c.result);
    EXPECT_TRUE(commands().empty());
  }
  EXPECT_EQ(V_Control(device, V_CTRL_FORMAT_DEV, nullptr, nullptr), SAR_INVALIDPARAMERR);
  EXPECT_TRUE(commands().empty());
  // Comes last because listing the applications sends commands itself. APP is still there, so
  // nothing was erased.
  EXPECT_EQ(application_names(device), "APP");
}

TEST_F(Control, UnknownRequestsAndHandles) {
  for (const ULONG request : {6u, 11u, 16u, 22u, 30u}) {
    EXPECT_EQ(V_Control(device, request), SAR_NOTSUPPORTYETERR) << request;
  }
  // A made-up value that no export handed out. The two lines after the signing request use real
  // handles of the wrong kind: an application where a device is wanted, and a device where a
  // container is wanted.
  const auto stranger = reinterpret_cast<HANDLE>(std::uintptr_t{0x7777});
  Buffer out(64);
  ULONG length = 64;
  EXPECT_EQ(V_Control(stranger, V_CTRL_ASYM_SIGN, 0ul, out.data(), 32ul, out.data(), &length), SAR_INVALIDHANDLEERR);
  EXPECT_EQ(V_Control(app, V_CTRL_GET_DEV_RECORD, nullptr, nullptr, nullptr), SAR_INVALIDHANDLEERR);
  EXPECT_EQ(V_Control(device, V_CTRL_DELETE_CERT, 1), SAR_INVALIDHANDLEERR);
}

// A 32-byte value to sign.
const Buffer kDigest = counting(32, 0xA0);

TEST_F(Control, SignsVerifiesAndCiphersWithAContainersSm2Pairs) {
  const HCONTAINER container = create(app, "C");
  const Pkey signing = sm2_key();
  const Pkey exchange = sm2_key();
  import_pair(container, signing.get(), true);
  import_pair(container, exchange.get(), false);

  Buffer rs(64);
  auto length = static_cast<ULONG>(rs.size());
  ASSERT_EQ(V_Control(container, V_CTRL_ASYM_SIGN, 0x100ul, kDigest.data(), 32ul, rs.data(), &length), SAR_OK);
  ASSERT_EQ(length, 64u);
  // The token gives r and s as 64 raw bytes; they are converted to the signature blob so that
  // OpenSSL can judge them against the signing key.
  ECCSIGNATUREBLOB signature{};
  ASSERT_EQ(sm2_signature_from_token(rs, signature), SAR_OK);
  EXPECT_TRUE(sm2_verifies(signing.get(), kDigest, signature));

  // The token verifies OpenSSL's signature with the container's signing key, and refuses another.
  const auto token_rs = sm2_signature_to_token(sm2_sign(signing.get(), kDigest));
  // `length` is both the room given and the size returned, so it is set again before each call.
  Buffer given(token_rs.begin(), token_rs.end());
  length = static_cast<ULONG>(given.size());
  EXPECT_EQ(V_Control(container, V_CTRL_ASYM_VERIFY, 0x100ul, kDigest.data(), 32ul, given.data(), &length), SAR_OK);
  // The same digest signed with the exchange key is a well-formed signature, so the refusal can
  // only come from the key.
  const auto other_rs = sm2_signature_to_token(sm2_sign(exchange.get(), kDigest));
  given.assign(other_rs.begin(), other_rs.end());
  length = static_cast<ULONG>(given.size());
  EXPECT_NE(V_Control(container, V_CTRL_ASYM_VERIFY, 0x100ul, kDigest.data(), 32ul, given.data(), &length), SAR_OK);

  // Public-key encryption and private-key decryption with the exchange pair.
  const Buffer plain = counting(40, 0x11);
  // An SM2 ciphertext is longer than its plaintext by a 64-byte point and a 32-byte hash, so 40
  // bytes become 40 + 96 = 136.
  Buffer cipher(plain.size() + 96);
  length = static_cast<ULONG>(cipher.size());
  ASSERT_EQ(V_Control(container, V_CTRL_ASYM_ENCRYPT, 0ul, plain.data(), static_cast<ULONG>(plain.size()),
                      cipher.data(), &length),
            SAR_OK);
  cipher.resize(length);
  EXPECT_NE(Buffer(cipher.begin(), cipher.begin() + 40), plain);
  Buffer back(cipher.size());
  length = static_cast<ULONG>(back.size());
  ASSERT_EQ(V_Control(container, V_CTRL_ASYM_DECRYPT, 0ul, cipher.data(), static_cast<ULONG>(cipher.size()),
                      back.data(), &length),
            SAR_OK);
  back.resize(length);
  EXPECT_EQ(back, plain);
}

TEST_F(Control, ImportsAPublicKeyIntoTheContainerOnlyWithItsFlag) {
  const HCONTAINER container = create(app, "C");
  const Pkey key = sm2_key();
  const ECCPUBLICKEYBLOB blob = sm2_blob(key.get());
  const auto rs = sm2_signature_to_token(sm2_sign(key.get(), kDigest));
  // Tries the same signature through whichever handle is given, so the result tells whether that
  // handle's key is the imported one. The signature is copied for each call because the request
  // takes a writable buffer.
  const auto verify = [&](HANDLE handle) {
    Buffer signature(rs.begin(), rs.end());
    auto length = static_cast<ULONG>(signature.size());
    return V_Control(handle, V_CTRL_ASYM_VERIFY, 0x100ul, kDigest.data(), 32ul, signature.data(), &length);
  };
  // Without 0x10 the key is the device's, also on a container's handle.
  ASSERT_EQ(V_Control(container, V_CTRL_IMPORT_PUBKEY, 0x100ul, &blob), SAR_OK);
  EXPECT_EQ(verify(device), SAR_OK);
  EXPECT_NE(verify(container), SAR_OK);
  // 0x110 is the earlier 0x100 with 0x10 added. The same key now belongs to the container, whose
  // check failed just before.
  ASSERT_EQ(V_Control(container, V_CTRL_IMPORT_PUBKEY, 0x110ul, &blob), SAR_OK);
  EXPECT_EQ(verify(container), SAR_OK);
  EXPECT_EQ(V_Control(container, V_CTRL_IMPORT_PUBKEY, 0x110ul, nullptr), SAR_INVALIDPARAMERR);
}

TEST_F(Control, VerifiesAnRsaSignatureBlockOfEitherSize) {
  for (const unsigned bits : {1024u, 2048u}) {
    SCOPED_TRACE(bits);
    // Both sizes share one application, so the container's name carries the size to stay unique.
    const HCONTAINER container = create(app, "R" + std::to_string(bits));
    const Pkey key = rsa_key(bits);
    import_pair(container, key.get(), true);
    // OpenSSL's raw private-key operation over a block; the token gives the block back.
    const std::size_t n = bits / 8;
    // The leading zero keeps the block, read as a number, below the modulus, which RSA without
    // padding requires.
    Buffer block = counting(n, 0x01);
    block[0] = 0;
    Buffer signature(n);
    size_t written = n;
    EVP_PKEY_CTX* context = EVP_PKEY_CTX_new(key.get(), nullptr);
    ASSERT_TRUE(context && EVP_PKEY_sign_init(context) == 1 &&
                EVP_PKEY_CTX_set_rsa_padding(context, RSA_NO_PADDING) == 1 &&
                EVP_PKEY_sign(context, signature.data(), &written, block.data(), block.size()) == 1);
    EVP_PKEY_CTX_free(context);
    // The block is written over the signature.
    Buffer unused(n);
    // The signature goes in as the data and the recovered block comes back in that same buffer, so
    // `signature` is compared with `block` below. The contents of `unused` are not checked.
    auto length = static_cast<ULONG>(n);
    ASSERT_EQ(V_Control(container, V_CTRL_ASYM_VERIFY, 0x10100ul, signature.data(), static_cast<ULONG>(n),
                        unused.data(), &length),
              SAR_OK);
    ASSERT_EQ(length, n);
    EXPECT_EQ(signature, block);
  }
}

TEST_F(Control, DeletesAKeyPairOrACertificate) {
  const HCONTAINER container = create(app, "C");
  EXPECT_EQ(V_Control(container, V_CTRL_DELETE_ASYMKEY, 1, 3ul), SAR_KEYNOTFOUNTERR) << "an empty container";
  const Pkey signing = sm2_key();
  const Pkey exchange = sm2_key();
  import_pair(container, signing.get(), true);
  import_pair(container, exchange.get(), false);
  // Both certificates go in through the device library (1 exchange, 2 signing).
  const Buffer certificate = counting(100, 0x30);
  // These 100 bytes are no real certificate, and `SKF_ImportCertificate` would refuse them because
  // it compares the certificate's key with the pair. The device library is called directly
  // instead.
  const auto object = g_layer.lists->table<Container>().lookup(handle_number(container));
  ASSERT_TRUE(object);
  // The lock is held from selecting the container until both imports are done. The checks in
  // between must remain `EXPECT`: an `ASSERT` would return from the test with the device still
  // locked.
  object->fun->KV_DEV_Lock(object->device, platform::kWaitForever);
  EXPECT_EQ(object->fun->KV_CTN_Select(object->container), 0u);
  for (const std::uint32_t which : {1u, 2u}) {
    EXPECT_EQ(object->fun->KV_CERT_Import(object->container, which, certificate.data(),
                                          static_cast<std::uint32_t>(certificate.size())),
              0u);
  }
  object->fun->KV_DEV_Unlock(object->device);
  // The 1 here means the signing certificate, as the exports below show, whereas in the device
  // library's numbering above 1 is the exchange one.
  ASSERT_EQ(V_Control(container, V_CTRL_DELETE_CERT, 1), SAR_OK);
  Buffer out(200);
  ULONG length = 200;
  EXPECT_NE(SKF_ExportCertificate(container, TRUE, out.data(), &length), SAR_OK);
  // The call before may have changed `length`, so the full room is given again.
  length = 200;
  EXPECT_EQ(SKF_ExportCertificate(container, FALSE, out.data(), &length), SAR_OK) << "the other one stays";

  // Exporting the public key serves as the test for whether a pair exists. It succeeds before the
  // deletion, so the failure afterwards is due to the deletion.
  const auto exported = [&](BOOL sign) {
    ECCPUBLICKEYBLOB blob{};
    auto size = static_cast<ULONG>(sizeof blob);
    return SKF_ExportPublicKey(container, sign, reinterpret_cast<BYTE*>(&blob), &size);
  };
  ASSERT_EQ(exported(TRUE), SAR_OK);
  ASSERT_EQ(V_Control(container, V_CTRL_DELETE_ASYMKEY, 1, 3ul), SAR_OK);
  EXPECT_NE(exported(TRUE), SAR_OK);
  EXPECT_EQ(exported(FALSE), SAR_OK) << "the exchange pair stays";
}

TEST_F(Control, RemovesAFingerprintOfTheApplicationGiven) {
  const Buffer thumb{'t', 'h', 'u', 'm', 'b'};
  VFPIDNAME record{};
  record.id = 3;
  std::strncpy(record.name, "thumb", sizeof record.name);
  // The simulated finger must be on the sensor before the registration and the match, and is
  // lifted after each.
  token().touch_sensor(thumb);
  ASSERT_EQ(V_FP_Register(app, &record), SAR_OK);
  token().lift_finger();
  // Another application is the current one on the token now.
  HAPPLICATION other = application("OTHER");
  ASSERT_TRUE(other);
  // 2 is refused as the first argument; with 0 the request goes through. The second argument, 3,
  // is the `id` registered above.
  EXPECT_EQ(V_Control(app, V_CTRL_REMOVE_FP, 2ul, 3ul), SAR_INVALIDPARAMERR);
  ASSERT_EQ(V_Control(app, V_CTRL_REMOVE_FP, 0ul, 3ul), SAR_OK);
  token().touch_sensor(thumb);
  // The same finger no longer matches, so the removal reached the fingerprint of `app` although
  // OTHER was created after it.
  EXPECT_NE(V_FP_Match(app, nullptr), SAR_OK);
  token().lift_finger();
}

TEST_F(Control, ErasesTheFileSystem) {
  // Without a handle a name is needed, and an empty one counts as none.
  EXPECT_EQ(V_Control(nullptr, V_CTRL_DELETE_FS, ""), SAR_INVALIDPARAMERR);
  EXPECT_EQ(V_Control(nullptr, V_CTRL_DELETE_FS, nullptr), SAR_INVALIDPARAMERR);
  ASSERT_EQ(V_Control(device, V_CTRL_DELETE_FS, nullptr), SAR_OK);
  EXPECT_EQ(token().label(), "");
  machine->add_token('F');
  ASSERT_EQ(V_Control(nullptr, V_CTRL_DELETE_FS, "F"), SAR_OK);
  DEVHANDLE other = nullptr;
  // The erased token answers like a blank one: it refuses the connection until it is formatted.
  EXPECT_EQ(SKF_ConnectDev("F", &other), SAR_NOTINITIALIZEERR);
}

TEST_F(Control, GivesTheDeviceRecordAndItsReference) {
  const void* record = nullptr;
  ASSERT_EQ(V_Control(device, V_CTRL_DEV_RECORD_REF, &record), SAR_OK);
  ASSERT_TRUE(record);
  // The chip model is read as NUL-terminated text at byte 132 of the record, so this offset has to
  // follow any change of the record's layout.
  EXPECT_EQ(std::string(static_cast<const char*>(record) + 132), token().personality().chip_model);
  EXPECT_EQ(V_Control(app, V_CTRL_DEV_RECORD_REF, &record), SAR_INVALIDHANDLEERR);
}

TEST_F(Control, ComputesTheZValue) {
  const Pkey key = sm2_key();
  const ECCPUBLICKEYBLOB blob = sm2_blob(key.get());
  const std::string id = "1234567812345678";
  Buffer z(32);
  // A null identity with a length of 16 is refused.
  EXPECT_EQ(V_Control(device, V_CTRL_ZVALUE, &blob, nullptr, 16ul, z.data()), SAR_INVALIDPARAMERR);
  ASSERT_EQ(V_Control(device, V_CTRL_ZVALUE, &blob, id.data(), static_cast<ULONG>(id.size()), z.data()), SAR_OK);
  // Z = SM3(ENTL || ID || a || b || xG || yG || xA || yA) with the curve of GB/T 32918.5.
  Buffer message{0x00, 0x80};
  // The two bytes already in the message are the identity's length in bits, high byte first: 16
  // characters are 128 bits, 0x0080. They must change with `id`.
  message.insert(message.end(), id.begin(), id.end());
  const char* curve =
      "FFFFFFFEFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF00000000FFFFFFFFFFFFFFFC"
      "28E9FA9E9D9F5E344D5A9E4BCF6509A7F39789F515AB8F92DDBCBD414D940E93"
      "32C4AE2C1F1981195F9904466A39C9948FE30BBFF2660BE1715A4589334C74C7"
      "BC3736A2F4F6779C59BDCEE36B692153D0A9877CC62A474002DF32E52139F0A0";
  // Two hex digits make one byte, so the four lines of 64 digits add 4 * 32 = 128 bytes: a, b, xG
  // and yG.
  for (std::size_t i = 0; curve[i] != '\0'; i += 2) {
    message.push_back(static_cast<std::uint8_t>(std::stoi(std::string(curve + i, 2), nullptr, 16)));
  }
  // The blob's coordinate fields are 64 bytes wide and a 256-bit value sits at their right end, so
  // the last 32 bytes are taken.
  message.insert(message.end(), blob.XCoordinate + 32, blob.XCoordinate + 64);
  message.insert(message.end(), blob.YCoordinate + 32, blob.YCoordinate + 64);
  Buffer expected(32);
  unsigned int written = 0;
  ASSERT_EQ(EVP_Digest(message.data(), message.size(), expected.data(), &written, EVP_sm3(), nullptr), 1);
  EXPECT_EQ(z, expected);
}

// A token of the test's own personality.
class OwnToken : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(SKF_Init(), 0u); }
  void TearDown() override { SKF_Uninit(); }
  skf::testing::InstalledSimMachine machine;
};

// Version 0 gives chip, token name and firmware text. Versions 1 and 2 put the firmware text
// second, and the third comes from the extended entry 0x1000, or is empty without one. One case
// lists 0x2000 first, so the search has to pass over an entry that does not match.
TEST_F(OwnToken, GivesTheTextsOfTheRecordsFormat) {
  struct Case {
    std::uint32_t version;
    std::vector<sim::Tlv> extended;
    std::array<std::string, 3> texts;
  };
  const Buffer ident{'i', 'd', 'e', 'n', 't'};
  const std::array cases{
      Case{0, {}, {"KV-SIM-CHIP", "simulated token", "KV-SIM V1.2"}},
      Case{1, {}, {"KV-SIM-CHIP", "KV-SIM V1.2", ""}},
      Case{2, {{0x2000, {1, 2}}, {0x1000, ident}}, {"KV-SIM-CHIP", "KV-SIM V1.2", "ident"}},
      Case{2, {{0x2000, {1, 2}}}, {"KV-SIM-CHIP", "KV-SIM V1.2", ""}},
      // A longer value is cut to what the caller's 32 bytes hold with the NUL.
      Case{2, {{0x1000, Buffer(40, 'x')}}, {"KV-SIM-CHIP", "KV-SIM V1.2", std::string(31, 'x')}},
  };
  // The tokens of earlier rounds stay plugged in, so each round takes the next drive letter.
  char drive = 'E';
  for (const Case& c : cases) {
    SCOPED_TRACE(c.texts[2] + " of version " + std::to_string(c.version));
    sim::Personality personality;
    personality.version = c.version;
    personality.extended = c.extended;
    machine->add_token(drive, personality);
    DEVHANDLE device = nullptr;
    ASSERT_EQ(SKF_ConnectDev(std::string(1, drive++).c_str(), &device), SAR_OK);
    std::array<std::array<char, 32>, 3> texts{};
    // The filler leaves no NUL in the buffers, so a text that was not written, or not terminated,
    // cannot pass for the expected one, not even for an empty text.
    for (auto& text : texts) text.fill('#');
    ASSERT_EQ(V_Control(device, V_CTRL_GET_DEV_RECORD, texts[0].data(), texts[1].data(), texts[2].data()), SAR_OK);
    for (std::size_t i = 0; i < texts.size(); ++i) EXPECT_EQ(std::string(texts[i].data()), c.texts[i]) << i;
    // A null pointer skips that text; the others are still given.
    EXPECT_EQ(V_Control(device, V_CTRL_GET_DEV_RECORD, nullptr, texts[1].data(), nullptr), SAR_OK);
  }
}

TEST_F(OwnToken, ReportsAnApplicationsRights) {
  sim::Personality personality;
  personality.features = 0x400;  // the token takes the caller's rights
  machine->add_token('E', personality);
  DEVHANDLE device = nullptr;
  ASSERT_EQ(SKF_ConnectDev("E", &device), SAR_OK);
  // The device is authenticated with the personality's own key before the application is created.
  expect_device_key(device, personality.device_key);
  HAPPLICATION admins = nullptr;
  ASSERT_EQ(SKF_CreateApplication(device, "ADM", "admin-pin", 3, kUserPin, 5, 0x01, &admins), SAR_OK);
  // 99 is a marker, not a right: if it is still there after a call, the call did not write the
  // value. Either pointer may be null, but not both.
  ULONG create_rights = 99;
  ULONG delete_rights = 99;
  EXPECT_EQ(V_Control(admins, V_CTRL_GET_APPINFO, nullptr, nullptr), SAR_INVALIDPARAMERR);
  ASSERT_EQ(V_Control(admins, V_CTRL_GET_APPINFO, &create_rights, nullptr), SAR_OK);
  EXPECT_EQ(create_rights, 0x01u);
  ASSERT_EQ(V_Control(admins, V_CTRL_GET_APPINFO, nullptr, &delete_rights), SAR_OK);
  EXPECT_NE(delete_rights, 99u);
}

// ---- The management commands that only the token knows, against a scripted peer ------------------

using ScriptedControl = ScriptedLayerDevice;

TEST_F(ScriptedControl, ReadsTheInformationBlockAndClosesTheDebugPort) {
  // A block of 12 bytes of head and count, then one record of 4 bytes.
  const Buffer block{1, 1, 1, 1, 1, 1, 1, 1, 1, 0, 0, 0, 7, 0, 0, 0, 4, 0, 0, 0, 0xA, 0xB, 0xC, 0xD};
  // The answer is queued before the request that uses it. After 8 bytes of head, 1, 0, 0, 0 is a
  // little-endian count of one; the record then has 7, its length 4 and 4 bytes of value, 8 + 4 +
  // 8 + 4 = 24 bytes in all.
  peer_.answer(block);
  Buffer out(64, 0xEE);
  ULONG length = 64;
  // The refusal for the missing length must come before anything is sent, or it would use up the
  // one queued answer that the next call needs.
  EXPECT_EQ(V_Control(device, V_CTRL_GET_TLV, out.data(), nullptr), SAR_INVALIDPARAMERR);
  ASSERT_EQ(V_Control(device, V_CTRL_GET_TLV, out.data(), &length), SAR_OK);
  EXPECT_EQ(length, block.size());
  EXPECT_EQ(Buffer(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(length)), block);
  EXPECT_EQ(peer_.frame(0).ins, 0xF4);

  peer_.answer({});
  ASSERT_EQ(V_Control(device, V_CTRL_CLOSE_JTAG_PRIVATE), SAR_OK);
  // Both requests use instruction 0xF4; P1 = 1 is what marks this one as closing the port.
  EXPECT_EQ(peer_.frame(1).ins, 0xF4);
  EXPECT_EQ(peer_.frame(1).p1, 1);
}

}  // namespace
}  // namespace skf::api
