// The application and access-control exports against the simulated token, through the layer's
// start-up. The token judges PINs, counts tries and refuses an application to an unauthenticated
// host with its own cryptography; OpenSSL computes the device authentication.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "base/kvr.hpp"
#include "devlib/core/application.hpp"
#include "devlib/core/registry.hpp"
#include "skf/application.hpp"
#include "skf/layer.hpp"
#include "skf/skf_vendor.h"
#include "support/sim_machine.hpp"

namespace skf::api {
namespace {

using testing::InstalledSimMachine;
using Octets = std::vector<std::uint8_t>;

// Both PINs have a length that the create export accepts, and they differ, so a check against the
// wrong PIN cannot pass unnoticed.
constexpr const char* kAdminPin = "admin-pin";
constexpr const char* kUserPin = "12345678";
// The first four codes are, in this order, what one PIN verification sends. The last is the record
// write that carries a new device authentication key.
constexpr std::uint8_t kInsSelect = 0x91;
constexpr std::uint8_t kInsChallenge = 0x80;
constexpr std::uint8_t kInsVerify = 0xA0;
constexpr std::uint8_t kInsReset = 0xA7;
constexpr std::uint8_t kInsRecord = 0x98;

// Padding is switched off, so the data must be a whole number of 16-byte blocks, as the padded
// challenge is. For 16 bytes, written is 16 and tail is 0, and the spare block at the end is cut
// off again. The context is freed before the result is judged, on the failing path too.
Octets sm4_ecb_encrypt(const Octets& key, const Octets& data) {
  Octets out(data.size() + 16);
  EVP_CIPHER_CTX* context = EVP_CIPHER_CTX_new();
  int written = 0;
  int tail = 0;
  const bool ok = context && EVP_EncryptInit_ex(context, EVP_sm4_ecb(), nullptr, key.data(), nullptr) == 1 &&
                  EVP_CIPHER_CTX_set_padding(context, 0) == 1 &&
                  EVP_EncryptUpdate(context, out.data(), &written, data.data(), static_cast<int>(data.size())) == 1 &&
                  EVP_EncryptFinal_ex(context, out.data() + written, &tail) == 1;
  EVP_CIPHER_CTX_free(context);
  EXPECT_TRUE(ok);
  out.resize(static_cast<std::size_t>(written + tail));
  return out;
}

// Leaves out the entries marked as identity, so that a test can demand an exact list of codes. A
// test that allows no traffic whatsoever looks at the trace itself instead.
std::vector<std::uint8_t> command_codes(const sim::Trace& trace) {
  std::vector<std::uint8_t> codes;
  for (const sim::TraceEntry& entry : trace) {
    if (!entry.identity) codes.push_back(entry.ins);
  }
  return codes;
}

// Each test gets its own simulated machine with a first token 'E' and a freshly initialised layer.
// The machine is a member and so exists before SetUp calls SKF_Init, and it is still there when
// TearDown calls SKF_Uninit.
class ApplicationExports : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(SKF_Init(), 0u);
    device = connect('E');
  }
  void TearDown() override { SKF_Uninit(); }

  // The token must be added before it can be connected, and its letter is the device name.
  // `tokens` grows in the order of the calls, so the token of SetUp is number 0 and a second one
  // number 1.
  DEVHANDLE connect(char letter) {
    tokens.push_back(&machine->add_token(letter));
    DEVHANDLE handle = nullptr;
    EXPECT_EQ(SKF_ConnectDev(std::string(1, letter).c_str(), &handle), SAR_OK);
    return handle;
  }
  sim::Token& token(std::size_t at = 0) const { return *tokens[at]; }

  // The token's challenge, zero-padded and encrypted under `key` with SM4.
  ULONG authenticate(DEVHANDLE handle, const Octets& key) {
    // Fetches the challenge through the function list, directly with the library's device handle
    // that the layer keeps in its object, and answers through the export under test.
    const auto object = g_layer.lists->table<Device>().lookup(handle_number(handle));
    Octets challenge(8);
    EXPECT_EQ(g_layer.fun->KV_DEV_GenRandom(object->device, challenge.data(), 8), 0u);
    // Eight random bytes and eight zeros make the one SM4 block that is encrypted as the proof.
    challenge.resize(16, 0);
    const Octets proof = sm4_ecb_encrypt(key, challenge);
    return SKF_DevAuth(handle, proof.data(), static_cast<ULONG>(proof.size()));
  }
  // Takes the key of the first token whichever handle is given, so further tokens in a test must
  // share that key.
  ULONG authenticate(DEVHANDLE handle) { return authenticate(handle, token().personality().device_key); }

  // Authenticates (the token's state of it ends when a directory is entered) and creates.
  HAPPLICATION create(DEVHANDLE on, const char* name, ULONG rights = 0xFF, ULONG user_tries = 3) {
    EXPECT_EQ(authenticate(on), SAR_OK);
    HAPPLICATION app = nullptr;
    EXPECT_EQ(SKF_CreateApplication(on, name, kAdminPin, 5, kUserPin, user_tries, rights, &app), SAR_OK) << name;
    return app;
  }

  // Calls twice, first for the size and then for the list. The 'x' filling shows bytes that the
  // export failed to write, and the string keeps its inner NULs, so tests compare the exact bytes.
  std::string names(DEVHANDLE on) {
    ULONG size = 0;
    EXPECT_EQ(SKF_EnumApplication(on, nullptr, &size), SAR_OK);
    std::string list(size, 'x');
    EXPECT_EQ(SKF_EnumApplication(on, list.data(), &size), SAR_OK);
    return list;
  }

  // The application handles that the device library holds.
  static std::size_t library_applications() {
    // There may be no registry at all, which counts as no handles.
    const auto registry = devlib::current_registry();
    return registry ? registry->table<devlib::ApplicationObject>().size() : 0;
  }
  // The layer and the device library each keep a table of their own. Tests compare both counts,
  // since a handle closed in one and forgotten in the other would be a leak that the return codes
  // do not show.
  static std::size_t layer_applications() { return g_layer.lists->table<Application>().size(); }

  InstalledSimMachine machine;
  // Pointers to tokens that the machine owns; nothing here frees them.
  std::vector<sim::Token*> tokens;
  DEVHANDLE device = nullptr;
};

TEST_F(ApplicationExports, CreatesOnlyForAnAuthenticatedHost) {
  EXPECT_EQ(names(device), std::string(2, '\0')) << "no application: two NULs";
  HAPPLICATION app = nullptr;
  // The arguments are all good and only the authentication is missing, so this refusal comes from
  // the token.
  EXPECT_EQ(SKF_CreateApplication(device, "APP", kAdminPin, 5, kUserPin, 3, 0xFF, &app), SAR_USER_NOT_LOGGED_IN);
  EXPECT_EQ(layer_applications(), 0u);

  const Octets wrong(16, 0x55);
  EXPECT_EQ(authenticate(device, wrong), SAR_PIN_INCORRECT);
  ASSERT_EQ(authenticate(device), SAR_OK);
  app = create(device, "APP");
  EXPECT_NE(app, nullptr);
  create(device, "SECOND");
  // The length is given because the literal contains NULs, at which a plain conversion would stop:
  // 3 + 1 + 6 + 1 and the closing NUL make 12.
  EXPECT_EQ(names(device), std::string("APP\0SECOND\0\0", 12));
  std::array<char, 11> short_list{};
  // One byte less than the list needs. As with a size query, the needed size comes back in `size`.
  ULONG size = short_list.size();
  EXPECT_EQ(SKF_EnumApplication(device, short_list.data(), &size), SAR_NAMELENERR);
  EXPECT_EQ(size, 12u);
  EXPECT_EQ(SKF_EnumApplication(device, nullptr, nullptr), SAR_INVALIDPARAMERR);
  EXPECT_EQ(SKF_EnumApplication(reinterpret_cast<DEVHANDLE>(99), nullptr, &size), SAR_INVALIDHANDLEERR);

  // Whatever directory an earlier call left current, a new application goes into the master file.
  ASSERT_EQ(authenticate(device), SAR_OK);
  ULONG remaining = 0;
  // A call on the first application puts the token into that application's directory before the
  // next create.
  ASSERT_EQ(SKF_GetPINInfo(app, 1, nullptr, &remaining, nullptr), SAR_OK);
  HAPPLICATION third = nullptr;
  EXPECT_EQ(SKF_CreateApplication(device, "THIRD", kAdminPin, 5, kUserPin, 3, 0xFF, &third), SAR_OK);
  // The third name must stand beside the other two at the top level: 4 + 7 + 6 bytes with their
  // NULs and the closing one make 18.
  EXPECT_EQ(names(device), std::string("APP\0SECOND\0THIRD\0\0", 18));
  EXPECT_EQ(layer_applications(), 3u);
}

TEST_F(ApplicationExports, ChecksTheCreateArguments) {
  // One authentication covers the whole table, so no row can fail merely for want of it.
  ASSERT_EQ(authenticate(device), SAR_OK);
  struct Case {
    const char* what;
    const char* name;
    const char* admin_pin;
    ULONG admin_tries;
    const char* user_pin;
    ULONG user_tries;
    ULONG rights;
    ULONG result;
  };
  const std::string long_name(33, 'N');
  // Each row spoils a single argument and leaves the others good, so the result names the check
  // that caught it. The literal with 0xB0 is split in two because a hex escape takes in every hex
  // digit after it and would swallow the "678".
  const Case cases[] = {
      {"no name", nullptr, kAdminPin, 5, kUserPin, 3, 0xFF, SAR_NAMELENERR},
      {"empty name", "", kAdminPin, 5, kUserPin, 3, 0xFF, SAR_NAMELENERR},
      {"33 characters", long_name.c_str(), kAdminPin, 5, kUserPin, 3, 0xFF, SAR_NAMELENERR},
      {"no administrator tries", "A1", kAdminPin, 0, kUserPin, 3, 0xFF, SAR_INVALIDPARAMERR},
      {"16 administrator tries", "A1", kAdminPin, 16, kUserPin, 3, 0xFF, SAR_INVALIDPARAMERR},
      {"no user tries", "A1", kAdminPin, 5, kUserPin, 0, 0xFF, SAR_INVALIDPARAMERR},
      {"16 user tries", "A1", kAdminPin, 5, kUserPin, 16, 0xFF, SAR_INVALIDPARAMERR},
      {"rights of no kind", "A1", kAdminPin, 5, kUserPin, 3, 0x02, SAR_INVALIDPARAMERR},
      {"short administrator PIN", "A1", "12345", 5, kUserPin, 3, 0xFF, SAR_PIN_LEN_RANGE},
      {"no user PIN", "A1", kAdminPin, 5, nullptr, 3, 0xFF, SAR_PIN_INVALID},
      {"user PIN of 17", "A1", kAdminPin, 5, "12345678901234567", 3, 0xFF, SAR_PIN_LEN_RANGE},
      {"user PIN with 0xB0", "A1", kAdminPin, 5,
       "1234\xB0"
       "678",
       3, 0xFF, SAR_PIN_INVALID},
      {"no device", "A1", kAdminPin, 5, kUserPin, 3, 0xFF, SAR_INVALIDHANDLEERR},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    HAPPLICATION app = nullptr;
    // The row that expects an invalid handle gets the number 99, which was never handed out; the
    // others use the real device.
    const DEVHANDLE on = c.result == SAR_INVALIDHANDLEERR ? reinterpret_cast<DEVHANDLE>(99) : device;
    EXPECT_EQ(SKF_CreateApplication(on, c.name, c.admin_pin, c.admin_tries, c.user_pin, c.user_tries, c.rights, &app),
              c.result);
    EXPECT_EQ(app, nullptr);
  }
  // None of the refused calls may leave anything behind: not on the token, not in the layer and
  // not in the device library.
  EXPECT_EQ(names(device), std::string(2, '\0'));
  EXPECT_EQ(layer_applications(), 0u);
  EXPECT_EQ(library_applications(), 0u);

  // The bounds themselves, 32 characters of name and 16-byte PINs all pass.
  HAPPLICATION app = nullptr;
  const std::string name32(32, 'M');
  // The accepted edges in one call: the longest name, the longest PINs, 1 and 15 tries, and rights
  // of 0, which are valid although 0x02 is not.
  EXPECT_EQ(SKF_CreateApplication(device, name32.c_str(), "0123456789abcdef", 1, "fedcba9876543210", 15, 0, &app),
            SAR_OK);
  EXPECT_EQ(names(device), name32 + std::string(2, '\0'));
  ULONG remaining = 0;
  ULONG maximum = 0;
  // Reading the maxima back shows that 1 and 15 went to the right PINs and were not exchanged.
  EXPECT_EQ(SKF_GetPINInfo(app, 0, &maximum, &remaining, nullptr), SAR_OK);
  EXPECT_EQ(maximum, 1u);
  EXPECT_EQ(SKF_GetPINInfo(app, 1, &maximum, &remaining, nullptr), SAR_OK);
  EXPECT_EQ(maximum, 15u);
  ULONG retry = 0;
  EXPECT_EQ(SKF_VerifyPIN(app, 0, "0123456789abcdef", &retry), SAR_OK) << "all 16 bytes of the PIN reach the token";
}

TEST_F(ApplicationExports, GivesTheCreateRightsTheirAccessCodes) {
  sim::Personality personality;
  personality.features = 0x400;  // the token keeps the rights the host asks for
  // Added by hand, because connect() would make a token with the default personality.
  tokens.push_back(&machine->add_token('F', personality));
  DEVHANDLE rights_device = nullptr;
  ASSERT_EQ(SKF_ConnectDev("F", &rights_device), SAR_OK);
  ASSERT_EQ(authenticate(rights_device), SAR_OK);
  const struct {
    ULONG rights;
    std::uint32_t code;  // what the token then reports
  } cases[] = {{0x00, 0}, {0x01, 4}, {0x10, 2}, {0xFF, 7}};
  // Rights for the administrator (0x01) become 4, for the user (0x10) 2, and for anyone (0xFF) 7.
  // The names are built from the decimal value, R0, R1, R16 and R255, so the four applications can
  // live side by side on the token.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rights);
    const HAPPLICATION app = create(rights_device, ("R" + std::to_string(c.rights)).c_str(), c.rights);
    const auto object = g_layer.lists->table<Application>().lookup(handle_number(app));
    ASSERT_NE(object, nullptr);
    // Starts at a value that no row expects, so an output left unwritten fails the comparison.
    std::uint32_t create_rights = 99;
    ASSERT_EQ(g_layer.fun->KV_APP_GetInfo(object->application, &create_rights, nullptr), 0u);
    EXPECT_EQ(create_rights, c.code);
  }
}

TEST_F(ApplicationExports, CreatesWithoutAHandleWhenNoneIsAskedFor) {
  ASSERT_EQ(authenticate(device), SAR_OK);
  // The application is created all the same, and the handle that the library made on the way must
  // not be left open.
  EXPECT_EQ(SKF_CreateApplication(device, "ONLY", kAdminPin, 5, kUserPin, 3, 0xFF, nullptr), SAR_OK);
  EXPECT_EQ(names(device), std::string("ONLY\0\0", 6));
  EXPECT_EQ(layer_applications(), 0u);
  EXPECT_EQ(library_applications(), 0u);

  // A second create of the name gives no handle, and the one that the device library hands over
  // with "exists" is closed again.
  ASSERT_EQ(authenticate(device), SAR_OK);
  HAPPLICATION again = nullptr;
  // Authenticated again just before, so the refusal is about the name alone.
  EXPECT_EQ(SKF_CreateApplication(device, "ONLY", kAdminPin, 5, kUserPin, 3, 0xFF, &again), SAR_APPLICATION_EXISTS);
  EXPECT_EQ(again, nullptr);
  EXPECT_EQ(layer_applications(), 0u);
  EXPECT_EQ(library_applications(), 0u);
}

TEST_F(ApplicationExports, OpensAndCloses) {
  ASSERT_EQ(authenticate(device), SAR_OK);
  const HAPPLICATION created = create(device, "APP");
  HAPPLICATION app = nullptr;
  EXPECT_EQ(SKF_OpenApplication(device, "NONE", &app), SAR_APPLICATION_NOT_EXISTS);
  // An over-long or empty name is a data length error here, while SKF_CreateApplication answers
  // the same names with SAR_NAMELENERR.
  EXPECT_EQ(SKF_OpenApplication(device, std::string(33, 'A').c_str(), &app), SAR_INDATALENERR);
  EXPECT_EQ(SKF_OpenApplication(device, "", &app), SAR_INDATALENERR);
  EXPECT_EQ(SKF_OpenApplication(device, nullptr, &app), SAR_INVALIDPARAMERR);
  EXPECT_EQ(SKF_OpenApplication(device, "APP", nullptr), SAR_INVALIDPARAMERR);
  EXPECT_EQ(SKF_OpenApplication(reinterpret_cast<DEVHANDLE>(99), "APP", &app), SAR_INVALIDHANDLEERR);
  EXPECT_EQ(app, nullptr);
  EXPECT_EQ(layer_applications(), 1u) << "a failed open leaves no object";

  // Every open is a handle of its own.
  HAPPLICATION first = nullptr;
  HAPPLICATION second = nullptr;
  ASSERT_EQ(SKF_OpenApplication(device, "APP", &first), SAR_OK);
  ASSERT_EQ(SKF_OpenApplication(device, "APP", &second), SAR_OK);
  // Three handles now stand for one application: the one from the create and two from the opens.
  // Each has to be closed by itself.
  EXPECT_NE(first, second);
  EXPECT_NE(first, created);
  EXPECT_EQ(SKF_CloseApplication(first), SAR_OK);
  EXPECT_EQ(SKF_CloseApplication(first), SAR_INVALIDHANDLEERR);
  ULONG retry = 0;
  EXPECT_EQ(SKF_VerifyPIN(second, 1, kUserPin, &retry), SAR_OK) << "closing one handle leaves the other";
  EXPECT_EQ(SKF_CloseApplication(second), SAR_OK);
  EXPECT_EQ(SKF_CloseApplication(created), SAR_OK);
  // All three are closed, so the device library must hold none either.
  EXPECT_EQ(library_applications(), 0u);
  EXPECT_EQ(SKF_CloseApplication(device), SAR_INVALIDHANDLEERR) << "a device handle is no application's";
}

TEST_F(ApplicationExports, DeletesOnlyTheApplicationOfItsName) {
  ASSERT_EQ(authenticate(device), SAR_OK);
  const HAPPLICATION abc = create(device, "ABC");
  ULONG retry = 0;
  // "AB" is no application; the handle of "ABC" stays.
  EXPECT_EQ(SKF_DeleteApplication(device, "AB"), SAR_APPLICATION_NOT_EXISTS);
  EXPECT_EQ(SKF_VerifyPIN(abc, 1, kUserPin, &retry), SAR_OK);

  // The same name on another token is another application.
  const DEVHANDLE other = connect('F');
  ASSERT_EQ(authenticate(other), SAR_OK);
  create(other, "ABC");
  // The handle of the first token's "ABC" must survive: a handle is matched by its device as well
  // as by its name.
  EXPECT_EQ(SKF_DeleteApplication(other, "ABC"), SAR_OK);
  EXPECT_EQ(SKF_VerifyPIN(abc, 1, kUserPin, &retry), SAR_OK);

  // Deleting "ABC" closes the handle that created it; one from an open stays listed, but reaches
  // nothing: a failed select ends the call before any PIN command.
  HAPPLICATION opened = nullptr;
  ASSERT_EQ(SKF_OpenApplication(device, "ABC", &opened), SAR_OK);
  EXPECT_EQ(SKF_DeleteApplication(device, "ABC"), SAR_OK);
  EXPECT_EQ(SKF_CloseApplication(abc), SAR_INVALIDHANDLEERR);
  EXPECT_EQ(names(device), std::string(2, '\0'));
  // Clears the record so that the check after the next call sees that call alone.
  token().clear_trace();
  EXPECT_EQ(SKF_VerifyPIN(opened, 1, kUserPin, &retry), SAR_INVALIDHANDLEERR);
  EXPECT_EQ(command_codes(token().trace()), std::vector<std::uint8_t>{});

  EXPECT_EQ(SKF_DeleteApplication(device, nullptr), SAR_INVALIDPARAMERR);
  EXPECT_EQ(SKF_DeleteApplication(device, ""), SAR_INDATALENERR);
  EXPECT_EQ(SKF_DeleteApplication(device, std::string(33, 'A').c_str()), SAR_INDATALENERR);
  EXPECT_EQ(SKF_DeleteApplication(reinterpret_cast<DEVHANDLE>(99), "ABC"), SAR_INVALIDHANDLEERR);
}

// An open handle of a deleted application must not reach the application created next, which
// may take the same file id and the same handle number of the device library.
TEST_F(ApplicationExports, AHandleOfADeletedApplicationReachesNoLaterOne) {
  const HAPPLICATION created = create(device, "ABC");
  HAPPLICATION opened = nullptr;
  ASSERT_EQ(SKF_OpenApplication(device, "ABC", &opened), SAR_OK);
  EXPECT_EQ(SKF_DeleteApplication(device, "ABC"), SAR_OK);
  EXPECT_EQ(SKF_CloseApplication(created), SAR_INVALIDHANDLEERR);
  // The new application has the same name as the deleted one, so neither the name nor a reused
  // number can tell the old handle from the new. The layer has to know by itself that the old one
  // is dead.
  const HAPPLICATION renewed = create(device, "ABC");
  ULONG retry = 0;
  token().clear_trace();
  // The empty list of codes matters as much as the result: had the PIN been sent, it would have
  // been judged by the new application and could have cost it a try.
  EXPECT_EQ(SKF_VerifyPIN(opened, 1, kUserPin, &retry), SAR_INVALIDHANDLEERR);
  EXPECT_EQ(command_codes(token().trace()), std::vector<std::uint8_t>{});
  EXPECT_EQ(SKF_VerifyPIN(renewed, 1, kUserPin, &retry), SAR_OK);
  // A dead handle can still be closed, and has to be, since the layer keeps its object until then.
  EXPECT_EQ(SKF_CloseApplication(opened), SAR_OK);
  EXPECT_EQ(SKF_VerifyPIN(renewed, 1, kUserPin, &retry), SAR_OK) << "closing the stale handle leaves the new one";
}

TEST_F(ApplicationExports, CountsTriesAndUnblocks) {
  ASSERT_EQ(authenticate(device), SAR_OK);
  const HAPPLICATION app = create(device, "APP", 0xFF, 3);
  ULONG maximum = 0;
  ULONG remaining = 0;
  BOOL is_default = FALSE;
  ASSERT_EQ(SKF_GetPINInfo(app, 1, &maximum, &remaining, &is_default), SAR_OK);
  EXPECT_EQ(maximum, 3u);
  EXPECT_EQ(remaining, 3u);

  // An arbitrary value that shows whether a successful verification writes the output.
  ULONG retry = 77;
  ASSERT_EQ(SKF_VerifyPIN(app, 1, kUserPin, &retry), SAR_OK);
  EXPECT_EQ(retry, 77u) << "a good PIN leaves the tries output";
  // The counter goes from 3 to 2 here and to 1 with the next wrong PIN. The third one uses up the
  // last try and is itself answered with SAR_PIN_LOCKED, not with SAR_PIN_INCORRECT.
  EXPECT_EQ(SKF_VerifyPIN(app, 1, "wrong-pin", &retry), SAR_PIN_INCORRECT);
  EXPECT_EQ(retry, 2u);
  EXPECT_EQ(SKF_VerifyPIN(app, 1, "wrong-pin", nullptr), SAR_PIN_INCORRECT) << "also without a tries output";
  ASSERT_EQ(SKF_GetPINInfo(app, 1, nullptr, &remaining, nullptr), SAR_OK);
  EXPECT_EQ(remaining, 1u);
  EXPECT_EQ(SKF_VerifyPIN(app, 1, "wrong-pin", &retry), SAR_PIN_LOCKED);
  EXPECT_EQ(retry, 0u);
  EXPECT_EQ(SKF_VerifyPIN(app, 1, kUserPin, &retry), SAR_PIN_LOCKED) << "the right PIN no longer helps";

  // The administrator PIN unblocks the user PIN with a new one; a wrong one costs its own tries.
  EXPECT_EQ(SKF_UnblockPIN(app, "wrong-admin", "new-user-pin", &retry), SAR_PIN_INCORRECT);
  EXPECT_EQ(retry, 4u);
  EXPECT_EQ(SKF_UnblockPIN(app, kAdminPin, "new-user-pin", &retry), SAR_OK);
  ASSERT_EQ(SKF_GetPINInfo(app, 1, nullptr, &remaining, nullptr), SAR_OK);
  // Unblocking sets the counter back to the full 3. The old PIN is then simply wrong and costs a
  // try like any other.
  EXPECT_EQ(remaining, 3u);
  EXPECT_EQ(SKF_VerifyPIN(app, 1, kUserPin, &retry), SAR_PIN_INCORRECT);
  EXPECT_EQ(SKF_VerifyPIN(app, 1, "new-user-pin", &retry), SAR_OK);
  // Bad formats on either side of the call are refused with the codes of the create export: a
  // length out of range for the 5 characters, an invalid PIN for the null.
  EXPECT_EQ(SKF_UnblockPIN(app, "12345", "new-user-pin", &retry), SAR_PIN_LEN_RANGE);
  EXPECT_EQ(SKF_UnblockPIN(app, kAdminPin, nullptr, &retry), SAR_PIN_INVALID);
}

TEST_F(ApplicationExports, ChangesPinsAndClearsTheSecureState) {
  ASSERT_EQ(authenticate(device), SAR_OK);
  const HAPPLICATION app = create(device, "APP");
  ULONG retry = 0;
  // The old PIN is verified as part of the change, so a wrong one costs a try: 3 becomes 2.
  EXPECT_EQ(SKF_ChangePIN(app, 1, "wrong-pin", "changed-pin", &retry), SAR_PIN_INCORRECT);
  EXPECT_EQ(retry, 2u);
  ASSERT_EQ(SKF_ChangePIN(app, 1, kUserPin, "changed-pin", &retry), SAR_OK);
  EXPECT_EQ(SKF_VerifyPIN(app, 1, kUserPin, &retry), SAR_PIN_INCORRECT);
  EXPECT_EQ(SKF_VerifyPIN(app, 1, "changed-pin", &retry), SAR_OK);
  ASSERT_EQ(SKF_ChangePIN(app, 0, kAdminPin, "changed-admin", &retry), SAR_OK);
  EXPECT_EQ(SKF_VerifyPIN(app, 0, "changed-admin", &retry), SAR_OK);
  // Type 0 is the administrator and type 1 the user; there is no third.
  EXPECT_EQ(SKF_ChangePIN(app, 2, kAdminPin, "changed-admin", &retry), SAR_USER_TYPE_INVALID);

  // The verified state ends for the application.
  const auto object = g_layer.lists->table<Application>().lookup(handle_number(app));
  // Read directly from the device library, since the layer's exports do not report it. The check
  // before the clear proves that there was a verified state to end.
  EXPECT_EQ(g_layer.fun->KV_APP_CheckLogin(object->application, 0), KVR_USER_ALREADY_LOGIN);
  ASSERT_EQ(SKF_ClearSecureState(app), SAR_OK);
  EXPECT_EQ(g_layer.fun->KV_APP_CheckLogin(object->application, 0), KVR_USER_NEED_LOGIN);
  EXPECT_EQ(SKF_ClearSecureState(reinterpret_cast<HAPPLICATION>(99)), SAR_INVALIDHANDLEERR);
}

TEST_F(ApplicationExports, ReadsThePinInformationWord) {
  ASSERT_EQ(authenticate(device), SAR_OK);
  // Ten user tries and the five administrator tries of create() differ, so an answer about the
  // wrong PIN would show.
  const HAPPLICATION app = create(device, "APP", 0xFF, 10);
  ULONG maximum = 0;
  ULONG remaining = 0;
  // Neither TRUE nor FALSE, so an output left unwritten is noticed.
  BOOL is_default = 7;
  // With no output at all there is nothing to answer, which is refused; further down a single
  // output is enough.
  EXPECT_EQ(SKF_GetPINInfo(app, 1, nullptr, nullptr, nullptr), SAR_INVALIDPARAMERR);
  EXPECT_EQ(SKF_GetPINInfo(app, 2, &maximum, nullptr, nullptr), SAR_USER_TYPE_INVALID);
  ASSERT_EQ(SKF_GetPINInfo(app, 1, &maximum, &remaining, &is_default), SAR_OK);
  EXPECT_EQ(maximum, 10u);
  EXPECT_EQ(remaining, 10u);
  ASSERT_EQ(SKF_GetPINInfo(app, 0, &maximum, &remaining, nullptr), SAR_OK);
  EXPECT_EQ(maximum, 5u);
  ASSERT_EQ(SKF_GetPINInfo(app, 1, nullptr, nullptr, &is_default), SAR_OK) << "one output is enough";
  EXPECT_EQ(is_default, TRUE) << "the user PIN is still the one it was created with";
  ULONG retry = 0;
  // The flag drops once the PIN has been changed from the one given at creation.
  ASSERT_EQ(SKF_ChangePIN(app, 1, kUserPin, "87654321", &retry), SAR_OK);
  ASSERT_EQ(SKF_GetPINInfo(app, 1, nullptr, nullptr, &is_default), SAR_OK);
  EXPECT_EQ(is_default, FALSE);
  EXPECT_EQ(SKF_GetPINInfo(reinterpret_cast<HAPPLICATION>(99), 1, &maximum, nullptr, nullptr), SAR_INVALIDHANDLEERR);
}

// A verification costs four commands; a rejected PIN type or format costs none.
TEST_F(ApplicationExports, SendsWhatAVerificationNeeds) {
  ASSERT_EQ(authenticate(device), SAR_OK);
  const HAPPLICATION app = create(device, "APP");
  // Drops the commands of the authentication and the create.
  token().clear_trace();
  ULONG retry = 0;
  ASSERT_EQ(SKF_VerifyPIN(app, 1, kUserPin, &retry), SAR_OK);
  EXPECT_EQ(command_codes(token().trace()),
            (std::vector<std::uint8_t>{kInsSelect, kInsChallenge, kInsVerify, kInsReset}));

  const struct {
    const char* what;
    ULONG type;
    const char* pin;
    ULONG result;
  } cases[] = {
      {"type 2", 2, kUserPin, SAR_USER_TYPE_INVALID},
      {"type 0xFFFFFFFF", 0xFFFFFFFF, kUserPin, SAR_USER_TYPE_INVALID},
      {"5 characters", 1, "12345", SAR_PIN_LEN_RANGE},
      {"17 characters", 1, "12345678901234567", SAR_PIN_LEN_RANGE},
      {"a byte 0xB0", 1,
       "1234\xB0"
       "678",
       SAR_PIN_INVALID},
      {"no PIN", 1, nullptr, SAR_PIN_INVALID},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    token().clear_trace();
    EXPECT_EQ(SKF_VerifyPIN(app, c.type, c.pin, &retry), c.result);
    // The bad PIN is now the new one while the old PIN is right, so the format of the new PIN must
    // also be checked before anything is sent.
    EXPECT_EQ(SKF_ChangePIN(app, c.type == 2 || c.type == 0xFFFFFFFF ? c.type : 1, kUserPin, c.pin, &retry), c.result);
    // Looks at the raw trace, so identity entries would count too: these refusals must not touch
    // the token in any way.
    EXPECT_TRUE(token().trace().empty()) << token().trace().size();
  }
  EXPECT_EQ(SKF_VerifyPIN(reinterpret_cast<HAPPLICATION>(99), 1, kUserPin, &retry), SAR_INVALIDHANDLEERR);
}

TEST_F(ApplicationExports, ChangesTheDeviceAuthenticationKey) {
  // The key goes as a value record under a MAC: its length (4 bytes) and the record (4 bytes and
  // the key), padded to the cipher's block, then the MAC's 4 bytes. An SM1 key is the 16 bytes
  // and 16 zeros: 36 bytes for a key of 16, 52 for one of 32.
  sim::Personality sm1;
  sm1.device_auth_algorithm = 2;  // the record's DevAuthAlgId is then 0x101
  tokens.push_back(&machine->add_token('F', sm1));
  DEVHANDLE sm1_device = nullptr;
  ASSERT_EQ(SKF_ConnectDev("F", &sm1_device), SAR_OK);
  // The 16-byte key makes 4 + 4 + 16 = 24 bytes, padded to 32, and the MAC brings it to 36. The
  // doubled SM1 key makes 4 + 4 + 32 = 40, padded to 48, and with the MAC 52. The first element
  // names std::tuple so that the list has a type; the second follows it.
  for (const auto& [on, at, sent] : {std::tuple{device, 0u, 36u}, {sm1_device, 1u, 52u}}) {
    DEVINFO info{};
    ASSERT_EQ(SKF_GetDevInfo(on, &info), SAR_OK);
    const ULONG algorithm = info.DevAuthAlgId;  // a copy: the record is packed
    EXPECT_EQ(algorithm, at == 0 ? 0x401u : 0x101u);
    token(at).clear_trace();
    // The host has not authenticated here, so the result is dropped: only the size of the record
    // that goes out is of interest.
    static_cast<void>(SKF_ChangeDevAuthKey(on, Octets(16, 0x3C).data(), 16));
    // A copy, which the iterator found below points into.
    const sim::Trace trace = token(at).trace();
    const auto record = std::ranges::find(trace, kInsRecord, &sim::TraceEntry::ins);
    ASSERT_NE(record, trace.end());
    EXPECT_EQ(record->data_length, sent);
  }

  const Octets key(16, 0x3C);
  EXPECT_EQ(SKF_ChangeDevAuthKey(device, nullptr, 16), SAR_INVALIDPARAMERR);
  EXPECT_EQ(SKF_ChangeDevAuthKey(device, key.data(), 15), SAR_INDATALENERR);
  EXPECT_EQ(SKF_ChangeDevAuthKey(reinterpret_cast<DEVHANDLE>(99), key.data(), 16), SAR_INVALIDHANDLEERR);
  EXPECT_EQ(SKF_DevAuth(reinterpret_cast<DEVHANDLE>(99), key.data(), 16), SAR_INVALIDHANDLEERR);
  ASSERT_EQ(authenticate(device), SAR_OK);
  ASSERT_EQ(SKF_ChangeDevAuthKey(device, key.data(), 16), SAR_OK);
  // Ends the authentication that allowed the change, so that the two attempts below are judged by
  // the stored key alone.
  token().power_cycle();
  // The personality still holds the key the token started with, so authenticate() without a key
  // now tries the old one.
  EXPECT_EQ(authenticate(device), SAR_PIN_INCORRECT) << "the old key no longer authenticates";
  EXPECT_EQ(authenticate(device, key), SAR_OK);
}

// No PIN and no key reaches the log, whatever the path; the PIN checks write no result line.
TEST(LoggedAccessExports, NeverLogAPinOrAKey) {
  namespace fs = std::filesystem;
  const auto* test = ::testing::UnitTest::GetInstance();
  // Clearing the directory first removes what an earlier run that ended in a failed assertion may
  // have left.
  const fs::path root = fs::temp_directory_path() / ("skf-access-" + std::to_string(test->random_seed()));
  fs::remove_all(root);
  fs::create_directories(root / "C" / "log");
  // The file names the log by its Windows path. The simulated machine keeps drive C: under root/C,
  // so the log turns up there as log/access.txt, where new_lines reads it.
  std::ofstream(root / "C" / "log" / "skf.txt") << "C:\\log\\access.txt";
  const auto machine = std::make_shared<sim::Machine>();
  platform::install_machine(std::make_shared<testing::SimMachine>(machine, root));
  sim::Token& token = machine->add_token('E');
  ASSERT_EQ(SKF_Init(), 0u);
  std::size_t seen = 0;
  // Returns only what was added since the last call, by remembering the size of the file. That is
  // what lets later checks say that a line is absent for particular calls.
  const auto new_lines = [&] {
    std::ifstream in(root / "C" / "log" / "access.txt", std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    const std::string all = text.str();
    std::string fresh = all.substr(std::min(seen, all.size()));
    seen = all.size();
    // Takes one CR away before every LF, so "\r\r\n" in the file becomes the "\r\n" that the
    // expected lines contain. Moving `at` on after the erase keeps the remaining pair from being
    // shortened again.
    for (std::size_t at = 0; (at = fresh.find("\r\n", at)) != std::string::npos;) fresh.erase(at++, 1);
    return fresh;
  };

  DEVHANDLE device = nullptr;
  ASSERT_EQ(SKF_ConnectDev("E", &device), SAR_OK);
  const auto object = g_layer.lists->table<Device>().lookup(handle_number(device));
  Octets challenge(8);
  ASSERT_EQ(g_layer.fun->KV_DEV_GenRandom(object->device, challenge.data(), 8), 0u);
  challenge.resize(16, 0);
  const Octets proof = sm4_ecb_encrypt(token.personality().device_key, challenge);
  ASSERT_EQ(SKF_DevAuth(device, proof.data(), 16), SAR_OK);
  // Sixteen printable characters, so a leaked key could be found by a text search. The halves are
  // searched for separately, which also catches a key that is logged only in part.
  const std::string key = "KEYBYTESkeybytes";
  ASSERT_EQ(SKF_ChangeDevAuthKey(device, reinterpret_cast<const BYTE*>(key.data()), 16), SAR_OK);
  std::string log = new_lines();
  EXPECT_NE(log.find("FUNC: SKF_ChangeDevAuthKey \r\n\thDev = 1\r\n\tpbKeyValue = ******\r\n\tulKeyLen = 16\r\n\t"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("FUNC: SKF_ChangeDevAuthKey return: SAR_OK"), std::string::npos);
  EXPECT_EQ(log.find("KEYBYTES"), std::string::npos);
  EXPECT_EQ(log.find("keybytes"), std::string::npos);

  // The vector was enlarged to 16 bytes for the first proof and goes back to 8 for a new
  // challenge, which is answered with the changed key.
  challenge.assign(8, 0);
  ASSERT_EQ(g_layer.fun->KV_DEV_GenRandom(object->device, challenge.data(), 8), 0u);
  challenge.resize(16, 0);
  const Octets new_proof = sm4_ecb_encrypt(Octets(key.begin(), key.end()), challenge);
  ASSERT_EQ(SKF_DevAuth(device, new_proof.data(), 16), SAR_OK);
  HAPPLICATION app = nullptr;
  ASSERT_EQ(SKF_CreateApplication(device, "APP", "ADMINPIN", 5, "USERPIN1", 3, 0xFF, &app), SAR_OK);
  ULONG retry = 0;
  EXPECT_EQ(SKF_VerifyPIN(app, 1, "USERPIN1", &retry), SAR_OK);
  EXPECT_EQ(SKF_VerifyPIN(app, 1, "WRONGPIN", &retry), SAR_PIN_INCORRECT);
  EXPECT_EQ(SKF_ChangePIN(app, 1, "USERPIN1", "USERPIN2", &retry), SAR_OK);
  EXPECT_EQ(SKF_UnblockPIN(app, "ADMINPIN", "USERPIN3", &retry), SAR_OK);
  log = new_lines();
  // The name and the try counts appear in clear while both PINs are replaced by asterisks. The
  // fragment ends before the pointer value, which differs between runs.
  EXPECT_NE(log.find("FUNC: SKF_CreateApplication \r\n\thDev = 1\r\n\tszAppName = APP\r\n\tszAdminPin = "
                     "******\r\n\tulAdminPinRetry = 5\r\n\tszUserPin = ******\r\n\tulUserPinRetry = "
                     "3\r\n\tulCreateFileRights = 255\r\n\tphApplication = "),
            std::string::npos)
      << log;
  // Handles of all kinds share one numbering: the device took 1 and the application gets 2.
  EXPECT_NE(log.find("FUNC: _SKF_CreateApplication \r\n\t*phApplication = 2\r\n\t"), std::string::npos) << log;
  EXPECT_NE(log.find("FUNC: SKF_VerifyPIN \r\n\thApplication = 2\r\n\tulPinType = 1\r\n\tszPin = "
                     "******\r\n\tpulRetry = "),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("FUNC: SKF_VerifyPIN error code: SAR_PIN_INCORRECT"), std::string::npos) << log;
  // "USERPIN" is the common start of all three user PINs used here, so one search covers them.
  for (const char* pin : {"ADMINPIN", "USERPIN", "WRONGPIN"}) EXPECT_EQ(log.find(pin), std::string::npos) << pin;

  // A rejected type has its result line, a rejected PIN none.
  EXPECT_EQ(SKF_VerifyPIN(app, 2, "USERPIN3", &retry), SAR_USER_TYPE_INVALID);
  // Empties what was logged up to here, so the next reading holds only the two calls with rejected
  // PINs.
  log = new_lines();
  EXPECT_NE(log.find("FUNC: SKF_VerifyPIN return: SAR_USER_TYPE_INVALID"), std::string::npos) << log;
  EXPECT_EQ(SKF_VerifyPIN(app, 1, "SHORT", &retry), SAR_PIN_LEN_RANGE);
  EXPECT_EQ(SKF_UnblockPIN(app, "ADMINPIN", "BAD\xB0PIN", &retry), SAR_PIN_INVALID);
  log = new_lines();
  EXPECT_NE(log.find("FUNC: SKF_VerifyPIN \r\n"), std::string::npos) << log;
  EXPECT_NE(log.find("FUNC: SKF_UnblockPIN \r\n"), std::string::npos) << log;
  // Both calls are logged with their arguments, but neither leaves a result line of either form.
  EXPECT_EQ(log.find("return:"), std::string::npos) << log;
  EXPECT_EQ(log.find("error code:"), std::string::npos) << log;
  EXPECT_EQ(log.find("SHORT"), std::string::npos);

  // Inside an application the layer's own range checks keep "return: %s"; the token's answers and
  // a missing handle give "error code: %s".
  ASSERT_EQ(SKF_VerifyPIN(app, 1, "USERPIN3", &retry), SAR_OK);
  // The file has 10 bytes, and the range checks below depend on that size.
  ASSERT_EQ(SKF_CreateFile(app, "f", 10, 0xFF, 0xFF), SAR_OK);
  std::array<BYTE, 10> out{};
  ULONG length = out.size();
  // Offset 10 is the first position behind the file, whose bytes are 0 to 9. The write after it
  // starts inside but would end at 5 + 6 = 11, one byte too far.
  EXPECT_EQ(SKF_ReadFile(app, "f", 10, 1, out.data(), &length), SAR_INDATALENERR);
  EXPECT_EQ(SKF_WriteFile(app, "f", 5, out.data(), 6), SAR_INDATALENERR);
  // 0x10000 is one more than 16 bits can hold.
  EXPECT_EQ(SKF_CreateFile(app, "g", 0x10000, 0xFF, 0xFF), SAR_INVALIDPARAMERR);
  EXPECT_EQ(SKF_DeleteFile(app, "nothing"), SAR_FILE_NOT_EXIST);
  EXPECT_EQ(SKF_ReadFile(device, "f", 0, 1, out.data(), &length), SAR_INVALIDHANDLEERR);
  length = 0;
  // A null buffer makes this a size query, which succeeds even though the length passed in is 0.
  EXPECT_EQ(SKF_ReadFile(app, "f", 0, 4, nullptr, &length), SAR_OK);
  log = new_lines();
  for (const char* line :
       {"FUNC: SKF_CreateFile return: SAR_OK", "FUNC: SKF_ReadFile return: SAR_INDATALENERR",
        "FUNC: SKF_WriteFile return: SAR_INDATALENERR", "FUNC: SKF_CreateFile return: SAR_INVALIDPARAMERR",
        "FUNC: SKF_DeleteFile error code: SAR_FILE_NOT_EXIST", "FUNC: SKF_ReadFile error code: SAR_INVALIDHANDLEERR",
        "FUNC: SKF_ReadFile return: SAR_OK"}) {
    EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
  }
  // The range errors must appear in the "return:" form only, so the other form of the same code
  // has to be absent.
  EXPECT_EQ(log.find("error code: SAR_INDATALENERR"), std::string::npos) << log;

  // The layer is shut down while its machine is still installed, and the directory goes last
  // because the log lies in it.
  SKF_Uninit();
  platform::install_machine(nullptr);
  fs::remove_all(root);
}

}  // namespace
}  // namespace skf::api
