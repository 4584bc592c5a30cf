// One session through the function list on every served device type: the simulated machine
// offers the kind of device that the type's transport reaches, and the token speaks the frames of
// that type. Each row enumerates, opens, reads the device information, makes an application and
// verifies its PIN, makes an SM2 pair in a container and signs; OpenSSL checks the signature and
// the token's trace shows the commands as that type's profile sends them. The tagged frames are
// also checked one by one against the token, built by hand.
#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "base/build_settings.hpp"
#include "base/kvr.hpp"
#include "devlib/core/registry.hpp"
#include "devlib/function_list.hpp"
#include "platform/system.hpp"
#include "sim/machine.hpp"
#include "support/sim_machine.hpp"
#include "token_support.hpp"

namespace skf::devlib {
namespace {

using skf::testing::InstalledSimMachine;
using testing::Octets;
using testing::Pkey;
using testing::tail;
using testing::text;

constexpr std::uint32_t kSm2 = 0x2000100;  // SM2, 256 bits
constexpr std::uint32_t kInContainer = 0x8;
constexpr std::uint32_t kSigningPair = 0x20000000;
constexpr std::uint32_t kPublic = 0x10000;
constexpr std::uint32_t kBoth = 0x30000;
constexpr std::uint32_t kUserPinFlag = 1;
constexpr const char* kUserPin = "12345678";
constexpr const char* kAdminPin = "admin-pin";
constexpr const char* kMailbox = "KVTOKEN.DAT";

// ---- The machine's devices ----

// The pipe device's interface path, under the class that the build's pipe driver lists.
std::string pipe_path() {
  const auto& c = settings::kPipeInterfaceClass;
  char guid[40];
  std::snprintf(guid, sizeof guid, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", c.data1, c.data2, c.data3,
                c.data4[0], c.data4[1], c.data4[2], c.data4[3], c.data4[4], c.data4[5], c.data4[6], c.data4[7]);
  return std::string("\\\\?\\usb#vid_") + settings::kVendorId + "&pid_" + settings::kPipeProductId + "#flow0001#" +
         guid;
}

// Puts the token into the machine; what the enumeration lists it as.
using Attach = std::string (*)(sim::Machine&, const sim::Personality&, sim::Token*&);

std::string removable(sim::Machine& machine, const sim::Personality& p, sim::Token*& token) {
  token = &machine.add_token('E', p);
  return "E";
}
std::string cd_rom(sim::Machine& machine, const sim::Personality& p, sim::Token*& token) {
  token = &machine.add_token('E', p, sim::DriveKind::CdRom);
  return "E";
}
std::string sd_card(sim::Machine& machine, const sim::Personality& p, sim::Token*& token) {
  token = &machine.add_sd_card('E', kMailbox, p);
  return "E";
}
// The card answers to reset with the bytes that the library is configured to expect first.
constexpr std::array<std::uint8_t, 2> kAtrPrefix{0x3B, 0x9F};
constexpr const char* kReader = "Flow Reader 0";
std::string reader(sim::Machine& machine, const sim::Personality& p, sim::Token*& token) {
  token = &machine.add_reader(kReader, "FLOW0001", {kAtrPrefix[0], kAtrPrefix[1], 0x95, 0x81, 0x31}, p);
  return kReader;
}
std::string pipes(sim::Machine& machine, const sim::Personality& p, sim::Token*& token) {
  token = &machine.add_pipe_device(pipe_path(), p);
  return pipe_path();
}

// The INS bytes that a device type's profile gives the commands the trace is checked for.
struct Ins {
  std::uint8_t info, verify, generate, sign;
};
constexpr Ins kTaggedIns{0x82, 0xA0, 0xC0, 0xC1};
constexpr Ins kIsoIns{0xAA, 0x20, 0xCF, 0xC1};

enum class Parameter { None, Mailbox, AtrPrefix };

struct Row {
  std::uint32_t device_type;
  Attach attach;
  Parameter parameter;
  Ins ins;
};

void PrintTo(const Row& row, std::ostream* out) { *out << "device type 0x" << std::hex << row.device_type; }

// ---- OpenSSL ----

Pkey sm2_public(const KV_ASYMKEY& record) {
  Octets point = testing::cat({{0x04}, tail(record.sm2.x, 32), tail(record.sm2.y, 32)});
  OSSL_PARAM_BLD* build = OSSL_PARAM_BLD_new();
  OSSL_PARAM_BLD_push_utf8_string(build, OSSL_PKEY_PARAM_GROUP_NAME, SN_sm2, 0);
  OSSL_PARAM_BLD_push_octet_string(build, OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size());
  OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(build);
  EVP_PKEY_CTX* context = EVP_PKEY_CTX_new_from_name(nullptr, "SM2", nullptr);
  EVP_PKEY* key = nullptr;
  EXPECT_TRUE(params && context && EVP_PKEY_fromdata_init(context) == 1 &&
              EVP_PKEY_fromdata(context, &key, EVP_PKEY_PUBLIC_KEY, params) == 1);
  EVP_PKEY_CTX_free(context);
  OSSL_PARAM_free(params);
  OSSL_PARAM_BLD_free(build);
  return Pkey(key);
}

// Whether r || s is an SM2 signature of the 32-byte value as given (not hashed again).
bool sm2_verifies(EVP_PKEY* key, const Octets& value, const Octets& signature) {
  ECDSA_SIG* sig = ECDSA_SIG_new();
  ECDSA_SIG_set0(sig, BN_bin2bn(signature.data(), 32, nullptr), BN_bin2bn(signature.data() + 32, 32, nullptr));
  unsigned char* der = nullptr;
  const int der_length = i2d_ECDSA_SIG(sig, &der);
  ECDSA_SIG_free(sig);
  EVP_PKEY_CTX* context = EVP_PKEY_CTX_new(key, nullptr);
  const bool ok = context && der_length > 0 && EVP_PKEY_verify_init(context) == 1 &&
                  EVP_PKEY_verify(context, der, static_cast<size_t>(der_length), value.data(), value.size()) == 1;
  EVP_PKEY_CTX_free(context);
  OPENSSL_free(der);
  return ok;
}

// ---- The flow ----

std::uint32_t info_u32(const std::array<std::uint8_t, 304>& info, std::size_t at) {
  return static_cast<std::uint32_t>(info[at] | info[at + 1] << 8 | info[at + 2] << 16 | info[at + 3] << 24);
}
std::string info_text(const std::array<std::uint8_t, 304>& info, std::size_t at) {
  return {reinterpret_cast<const char*>(info.data() + at)};
}

std::vector<std::string> names_of(const char* list) {
  std::vector<std::string> names;
  for (const char* at = list; at && *at; at += std::strlen(at) + 1) names.emplace_back(at);
  return names;
}

// The token's last commands, for a failure's message.
std::string recent(const sim::Trace& trace) {
  std::ostringstream out;
  for (std::size_t i = trace.size() > 12 ? trace.size() - 12 : 0; i < trace.size(); ++i) out << "\n  " << trace[i];
  return out.str();
}

KV_APP_PARAM application_request() {
  KV_APP_PARAM request{};
  request.create_rights = 7;
  std::strcpy(request.name, "FLOW");
  std::strcpy(request.user_pin, kUserPin);
  request.user_pin_length = static_cast<std::uint32_t>(std::strlen(kUserPin));
  request.user_pin_tries = 5;
  std::memcpy(request.admin_pin, kAdminPin, std::strlen(kAdminPin));
  request.admin_pin_length = static_cast<std::uint32_t>(std::strlen(kAdminPin));
  request.admin_pin_tries = 3;
  return request;
}

class TransportFlow : public ::testing::TestWithParam<Row> {
 protected:
  void TearDown() override { destroy_registry(); }
};

TEST_P(TransportFlow, OpensVerifiesAPinAndSigns) {
  const Row& row = GetParam();
  InstalledSimMachine machine;
  sim::Personality personality;
  personality.device_type = row.device_type;
  personality.printable_serial = "FLOW" + std::to_string(row.device_type);
  sim::Token* token = nullptr;
  const std::string name = row.attach(*machine, personality, token);
  ASSERT_NE(token, nullptr);

  const KV_FUNCLIST* fun = nullptr;
  ASSERT_EQ(KV_GetFuncList(&fun), KVR_SUCCESS);
  KV_LIB_CONFIG config{};
  config.device_type = row.device_type;
  const char* mailbox = kMailbox;
  if (row.parameter == Parameter::Mailbox) std::memcpy(config.type_parameter, &mailbox, sizeof mailbox);
  // A u32 length, then the prefix.
  std::array<std::uint8_t, 4 + kAtrPrefix.size()> atr{
      static_cast<std::uint8_t>(kAtrPrefix.size()), 0, 0, 0, kAtrPrefix[0], kAtrPrefix[1]};
  const std::uint8_t* atr_at = atr.data();
  if (row.parameter == Parameter::AtrPrefix) std::memcpy(config.type_parameter, &atr_at, sizeof atr_at);
  std::uint32_t library = 0;
  ASSERT_EQ(fun->KV_LIB_Init(&config, &library), KVR_SUCCESS);

  char* list = nullptr;
  ASSERT_EQ(fun->KV_DEV_Enum(library, &list), KVR_SUCCESS);
  const std::vector<std::string> names = names_of(list);
  fun->KV_LIB_Free(list);
  ASSERT_EQ(names.size(), 1u);
  std::uint32_t device = 0;
  ASSERT_EQ(fun->KV_DEV_Open(library, names[0].c_str(), &device), KVR_SUCCESS);
  if (row.attach != pipes) {
    EXPECT_EQ(names[0], name);
  }

  // The record as the token keeps it, its words in host order.
  std::array<std::uint8_t, 304> info{};
  ASSERT_EQ(fun->KV_DEV_GetInfo(device, info.data()), KVR_SUCCESS);
  const sim::Personality& p = token->personality();
  EXPECT_EQ(info_u32(info, 0), 0x12345678u);
  EXPECT_EQ(info_text(info, 132), p.chip_model);
  EXPECT_EQ(info_text(info, 164), p.firmware);
  EXPECT_EQ(info_u32(info, 228), p.serial.size());
  EXPECT_TRUE(std::equal(p.serial.begin(), p.serial.end(), info.begin() + 232));
  EXPECT_EQ(info_u32(info, 248), p.printable_serial.size());
  EXPECT_EQ(info_text(info, 252), p.printable_serial);
  const auto os = static_cast<std::uint32_t>(KV_SYS_GetOsVersion());
  const bool small_frames = row.device_type == 0x202 && (os == 10010586 || os == 10015063);
  EXPECT_EQ(info_u32(info, 84), small_frames ? 512u : p.max_command_data);
  EXPECT_EQ(info_u32(info, 88), small_frames ? 256u : p.max_ecc_data);

  // The device authenticated with its SM4 key, an application made and its user PIN verified.
  std::array<std::uint8_t, 16> challenge{};
  ASSERT_EQ(fun->KV_DEV_GenRandom(device, challenge.data(), 8), KVR_SUCCESS);
  const Octets proof = testing::ecb(testing::Algorithm::Sm4, p.device_key, challenge, true);
  ASSERT_EQ(fun->KV_DEV_Auth(device, proof.data(), static_cast<std::uint32_t>(proof.size())), KVR_SUCCESS);
  ASSERT_EQ(fun->KV_DEV_SelectMF(device), KVR_SUCCESS);
  const KV_APP_PARAM request = application_request();
  std::uint32_t application = 0;
  ASSERT_EQ(fun->KV_APP_Create(device, &request, &application), KVR_SUCCESS) << recent(token->trace());
  std::uint32_t tries = 0;
  ASSERT_EQ(fun->KV_PIN_Verify(application, kUserPinFlag, reinterpret_cast<const std::uint8_t*>(kUserPin),
                               static_cast<std::uint32_t>(std::strlen(kUserPin)), &tries),
            KVR_SUCCESS);

  // A pair the token makes in a container, and a signature that OpenSSL verifies.
  ASSERT_EQ(fun->KV_APP_Select(application), KVR_SUCCESS);
  std::uint32_t container = 0;
  ASSERT_EQ(fun->KV_CTN_Create(application, "flow", &container), KVR_SUCCESS);
  ASSERT_EQ(fun->KV_CTN_Select(container), KVR_SUCCESS);
  KV_ASYMKEY pair{};
  pair.attributes = kSm2 | kSigningPair | kInContainer | kBoth;
  ASSERT_EQ(fun->KV_KEY_GenKeyPair(container, &pair), KVR_SUCCESS) << recent(token->trace());
  KV_ASYMKEY back{};
  back.attributes = kSm2 | kSigningPair | kInContainer | kPublic;
  ASSERT_EQ(fun->KV_KEY_ExportPublic(container, &back), KVR_SUCCESS);
  const Octets digest = testing::sm3(text("one flow for every transport"));
  Octets signature(64);
  auto length = static_cast<std::uint32_t>(signature.size());
  ASSERT_EQ(fun->KV_KEY_AsymOperation(container, kSm2 | kSigningPair | kInContainer, nullptr, digest.data(),
                                      static_cast<std::uint32_t>(digest.size()), signature.data(), &length),
            KVR_SUCCESS)
      << recent(token->trace());
  ASSERT_EQ(length, 64u);
  const Pkey key = sm2_public(back);
  ASSERT_TRUE(key);
  EXPECT_TRUE(sm2_verifies(key.get(), digest, signature));

  // The token ran the information read, the verification, the generation and the signature, in
  // that order, with the header bytes of this type's profile.
  const sim::Trace trace = token->trace();
  std::size_t at = 0;
  std::size_t verify_at = 0;
  for (const std::uint8_t ins : {row.ins.info, row.ins.verify, row.ins.generate, row.ins.sign}) {
    const auto found = std::find_if(trace.begin() + static_cast<std::ptrdiff_t>(at), trace.end(),
                                    [&](const sim::TraceEntry& e) { return e.ins == ins && e.status == 0x9000; });
    ASSERT_NE(found, trace.end()) << std::hex << "INS " << int{ins} << " after entry " << at;
    at = static_cast<std::size_t>(found - trace.begin()) + 1;
    if (ins == row.ins.verify) verify_at = at - 1;
  }
  // The 0x102 host asks for the verification that keeps the token's state (P2 1) and resets
  // nothing afterwards; the others verify with P2 0 and reset the state at once.
  const bool keeps_state = row.device_type == 0x102;
  EXPECT_EQ(trace[verify_at].p2, keeps_state ? 1 : 0);
  EXPECT_EQ(trace[verify_at + 1].ins == 0xA7, !keeps_state) << trace[verify_at + 1];
  // Every command of the 0x100 profile carries its entry CLA 0x80.
  if (row.device_type == 0x100 || row.device_type == 0x101) {
    for (const auto& entry : trace) {
      if (!entry.identity) {
        EXPECT_EQ(entry.cla & 0x80, 0x80) << entry;
      }
    }
  }

  EXPECT_EQ(fun->KV_DEV_Close(device), KVR_SUCCESS);
  EXPECT_EQ(fun->KV_LIB_Uninit(library), KVR_SUCCESS);
}

INSTANTIATE_TEST_SUITE_P(EveryDeviceType, TransportFlow,
                         ::testing::Values(Row{0x100, sd_card, Parameter::Mailbox, kTaggedIns},
                                           Row{0x101, removable, Parameter::None, kTaggedIns},
                                           Row{0x102, sd_card, Parameter::Mailbox, kTaggedIns},
                                           Row{0x200, reader, Parameter::AtrPrefix, kIsoIns},
                                           Row{0x201, reader, Parameter::AtrPrefix, kIsoIns},
                                           Row{0x202, reader, Parameter::AtrPrefix, kIsoIns},
                                           Row{0x400, removable, Parameter::None, kTaggedIns},
                                           Row{0x800, pipes, Parameter::None, kTaggedIns},
                                           Row{0x900, cd_rom, Parameter::None, kTaggedIns}),
                         [](const ::testing::TestParamInfo<Row>& param) {
                           char name[16];
                           std::snprintf(name, sizeof name, "Type%03X", param.param.device_type);
                           return std::string(name);
                         });

// ---- The tagged frames, one by one ----

// One frame as a host of the device type writes it (whole sectors), and the first 12 bytes of
// the token's answer: tag, length, status.
struct FrameCase {
  const char* what;
  std::uint32_t device_type;
  sim::ByteOrder order;
  Octets frame;
  Octets answer;
};

// Device information (Le 304) and set label ("ABC"), worked out by hand for each framing.
const FrameCase kFrameCases[] = {
    {"0x400: all in the token's order",
     0x400,
     sim::ByteOrder::Big,
     {0x48, 0x20, 0x01, 0x53, 0x00, 0x00, 0x01, 0x30, 0x00, 0x82, 0x00, 0x00, 0, 0, 0, 0},
     {0x48, 0x20, 0x01, 0x52, 0x00, 0x00, 0x01, 0x30, 0x00, 0x00, 0x90, 0x00}},
    {"0x101: tags and the request's length little-endian",
     0x101,
     sim::ByteOrder::Big,
     {0x53, 0x01, 0x20, 0x48, 0x30, 0x01, 0x00, 0x00, 0x80, 0x82, 0x00, 0x00, 0, 0, 0, 0},
     {0x52, 0x01, 0x20, 0x48, 0x00, 0x00, 0x01, 0x30, 0x00, 0x00, 0x90, 0x00}},
    {"0x101: a tag in the token's order is no frame",
     0x101,
     sim::ByteOrder::Big,
     {0x48, 0x20, 0x01, 0x53, 0x00, 0x00, 0x01, 0x30, 0x80, 0x82, 0x00, 0x00, 0, 0, 0, 0},
     {0x52, 0x01, 0x20, 0x48, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x6F, 0x00}},
    {"0x100: the CLA without the entry's 0x80",
     0x100,
     sim::ByteOrder::Little,
     {0x53, 0x01, 0x20, 0x48, 0x30, 0x01, 0x00, 0x00, 0x00, 0x82, 0x00, 0x00, 0, 0, 0, 0},
     {0x52, 0x01, 0x20, 0x48, 0x00, 0x00, 0x00, 0x00, 0x00, 0x6E, 0x00, 0x00}},
    {"0x100: a modifier the command does not take",
     0x100,
     sim::ByteOrder::Little,
     {0x53, 0x01, 0x20, 0x48, 0x30, 0x01, 0x00, 0x00, 0xC0, 0x82, 0x00, 0x00, 0, 0, 0, 0},
     {0x52, 0x01, 0x20, 0x48, 0x00, 0x00, 0x00, 0x00, 0x00, 0x6E, 0x00, 0x00}},
    {"0x100: no fingerprint commands",
     0x100,
     sim::ByteOrder::Little,
     {0x53, 0x01, 0x20, 0x48, 0x00, 0x00, 0x00, 0x00, 0x80, 0x75, 0x00, 0x00, 0, 0, 0, 0},
     {0x52, 0x01, 0x20, 0x48, 0x00, 0x00, 0x00, 0x00, 0x00, 0x6D, 0x00, 0x00}},
    {"0x102: header word 0x55555555",
     0x102,
     sim::ByteOrder::Little,
     {0x53, 0x01, 0x20, 0x48, 0x30, 0x01, 0x00, 0x00, 0x00, 0x82, 0x00, 0x00, 0x55, 0x55, 0x55, 0x55},
     {0x52, 0x01, 0x20, 0x48, 0x30, 0x01, 0x00, 0x00, 0x00, 0x90, 0x00, 0x00}},
    {"0x102: header word 0",
     0x102,
     sim::ByteOrder::Little,
     {0x53, 0x01, 0x20, 0x48, 0x30, 0x01, 0x00, 0x00, 0x00, 0x82, 0x00, 0x00, 0, 0, 0, 0},
     {0x52, 0x01, 0x20, 0x48, 0x00, 0x00, 0x00, 0x00, 0x00, 0x6F, 0x00, 0x00}},
    {"0x102: its CLA is the modifier value alone",
     0x102,
     sim::ByteOrder::Little,
     {0x53, 0x01, 0x20, 0x48, 0x30, 0x01, 0x00, 0x00, 0x80, 0x82, 0x00, 0x00, 0x55, 0x55, 0x55, 0x55},
     {0x52, 0x01, 0x20, 0x48, 0x00, 0x00, 0x00, 0x00, 0x00, 0x6E, 0x00, 0x00}},
    {"0x102: B7 is no session cipher",
     0x102,
     sim::ByteOrder::Little,
     {0x53, 0x01, 0x20, 0x48, 0x00, 0x00, 0x00, 0x00, 0x00, 0xB7, 0x00, 0x00, 0x55, 0x55, 0x55, 0x55},
     {0x52, 0x01, 0x20, 0x48, 0x00, 0x00, 0x00, 0x00, 0x00, 0x6D, 0x00, 0x00}},
    {"0x800: one sector each way",
     0x800,
     sim::ByteOrder::Big,
     {0x53, 0x01, 0x20, 0x48, 0x30, 0x01, 0x00, 0x00, 0x00, 0x82, 0x00, 0x00, 0x01, 0x00, 0x01, 0x00},
     {0x52, 0x01, 0x20, 0x48, 0x00, 0x00, 0x01, 0x30, 0x00, 0x00, 0x90, 0x00}},
    {"0x800: the answer's sectors not written",
     0x800,
     sim::ByteOrder::Little,
     {0x53, 0x01, 0x20, 0x48, 0x30, 0x01, 0x00, 0x00, 0x00, 0x82, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00},
     {0x52, 0x01, 0x20, 0x48, 0x00, 0x00, 0x00, 0x00, 0x00, 0x6F, 0x00, 0x00}},
    {"0x800: more request sectors than written",
     0x800,
     sim::ByteOrder::Little,
     {0x53, 0x01, 0x20, 0x48, 0x30, 0x01, 0x00, 0x00, 0x00, 0x82, 0x00, 0x00, 0x02, 0x00, 0x01, 0x00},
     {0x52, 0x01, 0x20, 0x48, 0x00, 0x00, 0x00, 0x00, 0x00, 0x6F, 0x00, 0x00}},
    // 498 bytes of extended information need a second sector of answer.
    {"0x800: an answer beyond the host's sectors",
     0x800,
     sim::ByteOrder::Little,
     {0x53, 0x01, 0x20, 0x48, 0x00, 0x02, 0x00, 0x00, 0x00, 0x82, 0x01, 0x00, 0x01, 0x00, 0x01, 0x00},
     {0x52, 0x01, 0x20, 0x48, 0x00, 0x00, 0x00, 0x00, 0x00, 0x67, 0x00, 0x00}},
    {"0x800: the answer within the host's sectors",
     0x800,
     sim::ByteOrder::Little,
     {0x53, 0x01, 0x20, 0x48, 0x00, 0x02, 0x00, 0x00, 0x00, 0x82, 0x01, 0x00, 0x01, 0x00, 0x02, 0x00},
     {0x52, 0x01, 0x20, 0x48, 0xF2, 0x01, 0x00, 0x00, 0x00, 0x90, 0x00, 0x00}},
    // The host of the other byte order reversed the data "ABC".
    {"0x101: data reversed as a whole",
     0x101,
     sim::ByteOrder::Big,
     {0x53, 0x01, 0x20, 0x48, 0x03, 0x00, 0x00, 0x00, 0x80, 0x94, 0x00, 0x00, 0, 0, 0, 0, 'C', 'B', 'A'},
     {0x52, 0x01, 0x20, 0x48, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x90, 0x00}},
    {"0x400: data as it is",
     0x400,
     sim::ByteOrder::Big,
     {0x48, 0x20, 0x01, 0x53, 0x00, 0x00, 0x00, 0x03, 0x00, 0x94, 0x00, 0x00, 0, 0, 0, 0, 'A', 'B', 'C'},
     {0x48, 0x20, 0x01, 0x52, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x90, 0x00}},
};

TEST(TaggedFrames, EachDeviceTypeReadsItsOwnFramesAndRefusesOthers) {
  for (const FrameCase& c : kFrameCases) {
    SCOPED_TRACE(c.what);
    sim::Personality personality;
    personality.device_type = c.device_type;
    personality.order = c.order;
    personality.version = 2;
    personality.extended = {sim::Tlv{.tag = 1, .value = Octets(490, 0x11)}};
    sim::Token token(personality);
    Octets block = c.frame;
    block.resize(512, 0);
    ASSERT_EQ(token.write(block), 0);
    Octets answer(1024, 0);
    ASSERT_EQ(token.read(answer), 0);
    EXPECT_EQ(Octets(answer.begin(), answer.begin() + 12), c.answer);
    if (c.frame[9] == 0x94 && c.answer[10] == 0x90) {
      EXPECT_EQ(token.label(), "ABC");
    }
  }
}

}  // namespace
}  // namespace skf::devlib
