// Faults at every step of a full flow through the exports. A first run counts the token's
// commands and the library's allocations; then, for every n, the token is unplugged at the nth
// command (before the token takes it, or after it ran but before its answer is read) or the nth
// allocation fails. Each run must end with no crash or leak, no export reporting success for what
// the token did not do, the device lock free, the handle tables empty, and the keys and files
// that the token held before the run still working once it is plugged back in.
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "devlib/core/registry.hpp"
#include "faults/allocations.hpp"
#include "skf/token_exports.hpp"

namespace skf::api::testing {
namespace {

using faults::allocations;
using faults::Counted;
using faults::reset_allocations;

enum class Fault { None, UnplugBefore, UnplugAfter, FailAllocation };

constexpr char kDrive = 'E';
constexpr const char* kDeviceMutex = "Global\\KORVEL_DEVICE_MS_E";
constexpr std::size_t kCdb = 36;  // the command block in a pass-through request
constexpr std::uint8_t kWriteCommand = 0xC0;

const Buffer kDigest = [] {
  Buffer digest(32);
  for (std::size_t i = 0; i < digest.size(); ++i) digest[i] = static_cast<std::uint8_t>(0xA0 + i);
  return digest;
}();
const Buffer kOldContent(48, 0x5C);
const Buffer kNewContent = [] {
  Buffer content(64);
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<std::uint8_t>(i * 7 + 1);
  return content;
}();
const Buffer kSessionKey(16, 0x3A);
const Buffer kPlain(32, 0x71);

// The simulated machine, with a drive that goes away at the nth command of the token.
class FaultyMachine final : public platform::Machine {
 public:
  FaultyMachine(std::shared_ptr<sim::Machine> machine, sim::Token& token)
      : machine_(std::move(machine)), inner_(machine_), token_(token) {}

  void arm(Fault fault, std::size_t n) {
    fault_ = fault;
    at_ = n;
    unplugged_ = false;
  }
  [[nodiscard]] bool unplugged() const { return unplugged_; }
  void plug_back() {
    if (unplugged_) machine_->plug(kDrive);
    fault_ = Fault::None;
  }

  [[nodiscard]] std::string drive_roots() const override { return inner_.drive_roots(); }
  [[nodiscard]] std::uint32_t drive_type(char letter) const override { return inner_.drive_type(letter); }
  std::uint32_t open(const std::string& path, std::uint64_t& id) override { return inner_.open(path, id); }
  void close(std::uint64_t id) override { inner_.close(id); }
  std::uint32_t control(std::uint64_t id, std::uint32_t code, std::span<const std::uint8_t> in,
                        std::span<std::uint8_t> out, std::uint32_t& returned) override {
    const bool command = code == sim::kScsiPassThrough && in.size() > kCdb && in[kCdb] == kWriteCommand;
    if (command && fault_ == Fault::UnplugBefore && token_.trace().size() + 1 == at_) unplug();
    const std::uint32_t result = inner_.control(id, code, in, out, returned);
    if (command && fault_ == Fault::UnplugAfter && token_.trace().size() == at_) unplug();
    return result;
  }

 private:
  void unplug() {
    if (unplugged_) return;
    machine_->unplug(kDrive);
    unplugged_ = true;
  }

  std::shared_ptr<sim::Machine> machine_;
  skf::testing::SimMachine inner_;
  sim::Token& token_;
  Fault fault_ = Fault::None;
  std::size_t at_ = 0;
  bool unplugged_ = false;
};

// What the flow holds between its steps.
struct Flow {
  DEVHANDLE device = nullptr;
  HAPPLICATION app = nullptr;
  HCONTAINER container = nullptr;
  HANDLE key = nullptr;
  Buffer challenge = Buffer(16, 0);
  ECCPUBLICKEYBLOB public_key{};
  ECCSIGNATUREBLOB signature{};
  Buffer read_back = Buffer(kNewContent.size());
  Buffer cipher = Buffer(kPlain.size() + 32);
  ULONG cipher_length = 0;
};

// An export called with its allocations counted.
template <typename Call>
ULONG counted(Call&& call) {
  const Counted scope;
  return call();
}

enum Step : std::size_t {
  kConnect,
  kRandom,
  kDevAuth,
  kOpenApp,
  kVerifyPin,
  kCreateContainer,
  kGenerate,
  kSign,
  kCreateFile,
  kWrite,
  kRead,
  kSetKey,
  kEncryptInit,
  kEncrypt,
  kCloseKey,
  kCloseContainer,
  kCloseApp,
  kDisconnect,
  kSteps
};

struct StepRow {
  const char* name;
  bool closes;  // releases a handle, so it is retried once after a failed allocation
  // The call, or nullopt when a handle it needs is missing.
  std::function<std::optional<ULONG>(Flow&)> run;
};

const std::array<StepRow, kSteps>& steps() {
  static const std::array<StepRow, kSteps> rows{{
      {"ConnectDev", false,
       [](Flow& f) -> std::optional<ULONG> { return counted([&] { return SKF_ConnectDev("E", &f.device); }); }},
      {"GenRandom", false,
       [](Flow& f) -> std::optional<ULONG> {
         if (!f.device) return std::nullopt;
         return counted([&] { return SKF_GenRandom(f.device, f.challenge.data(), 8); });
       }},
      {"DevAuth", false,
       [](Flow& f) -> std::optional<ULONG> {
         if (!f.device) return std::nullopt;
         const Buffer proof = sm4_ecb(sim::Personality{}.device_key, f.challenge);
         return counted([&] { return SKF_DevAuth(f.device, proof.data(), static_cast<ULONG>(proof.size())); });
       }},
      {"OpenApplication", false,
       [](Flow& f) -> std::optional<ULONG> {
         if (!f.device) return std::nullopt;
         return counted([&] { return SKF_OpenApplication(f.device, "APP", &f.app); });
       }},
      {"VerifyPIN", false,
       [](Flow& f) -> std::optional<ULONG> {
         if (!f.app) return std::nullopt;
         ULONG tries = 0;
         return counted([&] { return SKF_VerifyPIN(f.app, kUserType, kUserPin, &tries); });
       }},
      {"CreateContainer", false,
       [](Flow& f) -> std::optional<ULONG> {
         if (!f.app) return std::nullopt;
         return counted([&] { return SKF_CreateContainer(f.app, "NEW", &f.container); });
       }},
      {"GenECCKeyPair", false,
       [](Flow& f) -> std::optional<ULONG> {
         if (!f.container) return std::nullopt;
         return counted([&] { return SKF_GenECCKeyPair(f.container, SGD_SM2_1, &f.public_key); });
       }},
      {"ECCSignData", false,
       [](Flow& f) -> std::optional<ULONG> {
         if (!f.container) return std::nullopt;
         return counted([&] { return SKF_ECCSignData(f.container, kDigest.data(), 32, &f.signature); });
       }},
      {"CreateFile", false,
       [](Flow& f) -> std::optional<ULONG> {
         if (!f.app) return std::nullopt;
         return counted([&] { return SKF_CreateFile(f.app, "new", 64, 0xFF, 0x10); });
       }},
      {"WriteFile", false,
       [](Flow& f) -> std::optional<ULONG> {
         if (!f.app) return std::nullopt;
         return counted([&] { return SKF_WriteFile(f.app, "new", 0, kNewContent.data(), 64); });
       }},
      {"ReadFile", false,
       [](Flow& f) -> std::optional<ULONG> {
         if (!f.app) return std::nullopt;
         ULONG length = 64;
         const ULONG result = counted([&] { return SKF_ReadFile(f.app, "new", 0, 64, f.read_back.data(), &length); });
         if (result == SAR_OK) f.read_back.resize(length);
         return result;
       }},
      {"SetSymmKey", false,
       [](Flow& f) -> std::optional<ULONG> {
         if (!f.device) return std::nullopt;
         return counted([&] { return SKF_SetSymmKey(f.device, kSessionKey.data(), SGD_SM4_ECB, &f.key); });
       }},
      {"EncryptInit", false,
       [](Flow& f) -> std::optional<ULONG> {
         if (!f.key) return std::nullopt;
         return counted([&] { return SKF_EncryptInit(f.key, BLOCKCIPHERPARAM{}); });
       }},
      {"Encrypt", false,
       [](Flow& f) -> std::optional<ULONG> {
         if (!f.key) return std::nullopt;
         f.cipher_length = static_cast<ULONG>(f.cipher.size());
         return counted([&] { return SKF_Encrypt(f.key, kPlain.data(), 32, f.cipher.data(), &f.cipher_length); });
       }},
      {"CloseHandle", true,
       [](Flow& f) -> std::optional<ULONG> {
         if (!f.key) return std::nullopt;
         return counted([&] { return SKF_CloseHandle(f.key); });
       }},
      {"CloseContainer", true,
       [](Flow& f) -> std::optional<ULONG> {
         if (!f.container) return std::nullopt;
         return counted([&] { return SKF_CloseContainer(f.container); });
       }},
      {"CloseApplication", true,
       [](Flow& f) -> std::optional<ULONG> {
         if (!f.app) return std::nullopt;
         return counted([&] { return SKF_CloseApplication(f.app); });
       }},
      {"DisconnectDev", true,
       [](Flow& f) -> std::optional<ULONG> {
         if (!f.device) return std::nullopt;
         return counted([&] { return SKF_DisconnectDev(f.device); });
       }},
  }};
  return rows;
}

// What one step did: its result (nullopt: not called) and the commands the token took meanwhile.
struct Outcome {
  std::optional<ULONG> result;
  sim::Trace sent;
  bool after_unplug = false;  // the token was gone before the step began
  bool unplugged_in = false;  // it went away during the step, perhaps after its last command ran
  [[nodiscard]] bool ok() const { return result == SAR_OK; }
};

// Whether another thread can take the device mutex at once.
bool device_lock_free() {
  bool free = false;
  std::thread([&] {
    platform::Mutex mutex;
    if (mutex.create(kDeviceMutex) != 0) return;
    free = mutex.wait(0) == 0;
    if (free) mutex.release();
  }).join();
  return free;
}

// Both layers' handle tables are empty: the SKF layer's numbers are all free, and the device
// library let go of its last library object.
void expect_drained(const char* when) {
  EXPECT_EQ(g_layer.lists->pool().in_use(), 0u) << "SKF handles left " << when;
  EXPECT_EQ(devlib::current_registry(), nullptr) << "device-library objects left " << when;
}

const char* name_of(Fault fault) {
  switch (fault) {
    case Fault::None: return "none";
    case Fault::UnplugBefore: return "unplugged before command";
    case Fault::UnplugAfter: return "unplugged after command";
    case Fault::FailAllocation: return "failed allocation";
  }
  return "?";
}

// "ConnectDev 0, GenRandom 0xA000002, ...": how a failing run shows its steps.
std::string summary(const std::vector<Outcome>& outcomes) {
  std::string text;
  for (std::size_t i = 0; i < outcomes.size(); ++i) {
    char result[16] = "-";
    if (outcomes[i].result) std::snprintf(result, sizeof result, "%#x", static_cast<unsigned>(*outcomes[i].result));
    text += std::string(i ? ", " : "") + steps()[i].name + " " + result;
  }
  return text;
}

// The fault a crash happened in, for the message of std::terminate.
std::string g_current_run;

class Faults : public ::testing::TestWithParam<Fault> {
 protected:
  void SetUp() override {
    std::set_terminate([] {
      std::fprintf(stderr, "terminated during %s\n", g_current_run.c_str());
      std::abort();
    });
  }

  // A fresh machine and token holding the application "APP", the container "OLD" with its SM2
  // signing pair and the file "old", made by the library with nothing failing.
  void prepare() {
    auto shared = std::make_shared<sim::Machine>();
    token_ = &shared->add_token(kDrive, sim::Personality{});
    machine_ = std::make_shared<FaultyMachine>(shared, *token_);
    platform::install_machine(machine_);
    ASSERT_EQ(SKF_Init(), 0u);
    DEVHANDLE device = nullptr;
    ASSERT_EQ(SKF_ConnectDev("E", &device), SAR_OK);
    Buffer challenge(16, 0);
    ASSERT_EQ(SKF_GenRandom(device, challenge.data(), 8), SAR_OK);
    const Buffer proof = sm4_ecb(sim::Personality{}.device_key, challenge);
    ASSERT_EQ(SKF_DevAuth(device, proof.data(), 16), SAR_OK);
    HAPPLICATION app = nullptr;
    ASSERT_EQ(SKF_CreateApplication(device, "APP", "admin-pin", 3, kUserPin, 5, 0xFF, &app), SAR_OK);
    ULONG tries = 0;
    ASSERT_EQ(SKF_VerifyPIN(app, kUserType, kUserPin, &tries), SAR_OK);
    HCONTAINER old = nullptr;
    ASSERT_EQ(SKF_CreateContainer(app, "OLD", &old), SAR_OK);
    ASSERT_EQ(SKF_GenECCKeyPair(old, SGD_SM2_1, &old_key_), SAR_OK);
    ASSERT_EQ(SKF_CreateFile(app, "old", static_cast<ULONG>(kOldContent.size()), 0xFF, 0x10), SAR_OK);
    ASSERT_EQ(SKF_WriteFile(app, "old", 0, kOldContent.data(), static_cast<ULONG>(kOldContent.size())), SAR_OK);
    ASSERT_EQ(SKF_CloseContainer(old), SAR_OK);
    ASSERT_EQ(SKF_CloseApplication(app), SAR_OK);
    ASSERT_EQ(SKF_DisconnectDev(device), SAR_OK);
    token_->clear_trace();
  }

  void finish() {
    SKF_Uninit();
    platform::install_machine(nullptr);
    machine_.reset();
  }

  // The flow, with the fault armed; every step whose handles exist is called.
  std::vector<Outcome> run_flow(Fault fault, std::size_t n) {
    machine_->arm(fault, fault == Fault::FailAllocation ? 0 : n);
    reset_allocations(fault == Fault::FailAllocation ? n : 0);
    std::vector<Outcome> outcomes(kSteps);
    for (std::size_t i = 0; i < kSteps; ++i) {
      const StepRow& step = steps()[i];
      const std::size_t before = token_->trace().size();
      outcomes[i].after_unplug = machine_->unplugged();
      outcomes[i].result = step.run(flow_);
      if (step.closes && outcomes[i].result && !outcomes[i].ok() && fault == Fault::FailAllocation) {
        // One allocation failed; the handle must still be there to close.
        outcomes[i].result = step.run(flow_);
      }
      outcomes[i].unplugged_in = !outcomes[i].after_unplug && machine_->unplugged();
      const sim::Trace trace = token_->trace();
      outcomes[i].sent.assign(trace.begin() + static_cast<std::ptrdiff_t>(before), trace.end());
      EXPECT_TRUE(device_lock_free()) << "the device lock is held after " << step.name;
      if (i == kDevAuth && outcomes[i].ok()) {
        EXPECT_TRUE(token_->device_authenticated()) << step.name;
      }
    }
    return outcomes;
  }

  // What the faulted run's steps claimed, against the reference run and the token's state.
  void judge(const std::vector<Outcome>& outcomes) {
    for (std::size_t i = 0; i < kSteps; ++i) {
      const Outcome& o = outcomes[i];
      // A closing step succeeds by letting go of its handle, token or not (the drained tables
      // show that). Any other success needs the command that does the step's work, answered as
      // without a fault; a select before it may be skipped (device authentication goes on
      // after a failed select, as it must on a token without a file system).
      if (!o.ok() || steps()[i].closes || reference_[i].sent.empty()) continue;
      // Its data may differ: without a verified PIN a protected command goes without its code.
      const sim::TraceEntry& work = reference_[i].sent.back();
      EXPECT_TRUE(!o.sent.empty() && o.sent.back().ins == work.ins && o.sent.back().p1 == work.p1 &&
                  o.sent.back().p2 == work.p2 && o.sent.back().status == work.status)
          << steps()[i].name << " succeeded without its commands";
      EXPECT_FALSE(o.unplugged_in) << steps()[i].name << " succeeded though the token went away";
      EXPECT_FALSE(o.after_unplug && !reference_[i].sent.empty())
          << steps()[i].name << " succeeded with the token gone";
    }
    if (outcomes[kEncrypt].ok()) {
      EXPECT_EQ(Buffer(flow_.cipher.begin(), flow_.cipher.begin() + flow_.cipher_length), sm4_ecb(kSessionKey, kPlain));
    }
  }

  // Plugged back and reconnected: what was there before still works, and what the flow reported
  // made is on the token.
  void check_token(const std::vector<Outcome>& outcomes) {
    DEVHANDLE device = nullptr;
    ASSERT_EQ(SKF_ConnectDev("E", &device), SAR_OK);
    HAPPLICATION app = nullptr;
    ASSERT_EQ(SKF_OpenApplication(device, "APP", &app), SAR_OK);
    ULONG tries = 0;
    ASSERT_EQ(SKF_VerifyPIN(app, kUserType, kUserPin, &tries), SAR_OK);
    HCONTAINER old = nullptr;
    ASSERT_EQ(SKF_OpenContainer(app, "OLD", &old), SAR_OK);
    ECCSIGNATUREBLOB signature{};
    ASSERT_EQ(SKF_ECCSignData(old, kDigest.data(), 32, &signature), SAR_OK);
    EXPECT_TRUE(sm2_verifies(sm2_public(old_key_).get(), kDigest, signature)) << "the old key no longer signs";
    Buffer content(kOldContent.size());
    ULONG length = static_cast<ULONG>(content.size());
    EXPECT_EQ(SKF_ReadFile(app, "old", 0, length, content.data(), &length), SAR_OK);
    EXPECT_EQ(content, kOldContent);
    EXPECT_EQ(SKF_CloseContainer(old), SAR_OK);

    HCONTAINER made = nullptr;
    const ULONG opened = SKF_OpenContainer(app, "NEW", &made);
    if (outcomes[kCreateContainer].ok()) {
      EXPECT_EQ(opened, SAR_OK) << "the container reported made is missing";
    }
    if (opened == SAR_OK) {
      Buffer blob(sizeof(ECCPUBLICKEYBLOB));
      ULONG size = static_cast<ULONG>(blob.size());
      const ULONG exported = SKF_ExportPublicKey(made, TRUE, blob.data(), &size);
      ECCPUBLICKEYBLOB held{};
      std::memcpy(&held, blob.data(), sizeof held);
      if (outcomes[kGenerate].ok()) {
        EXPECT_EQ(exported, SAR_OK);
        EXPECT_EQ(0, std::memcmp(&held, &flow_.public_key, sizeof held)) << "the generated key is not the token's";
      }
      if (outcomes[kSign].ok()) {
        ASSERT_EQ(exported, SAR_OK) << "a signature without a key";
        EXPECT_TRUE(sm2_verifies(sm2_public(held).get(), kDigest, flow_.signature)) << "the signature does not verify";
      }
      EXPECT_EQ(SKF_CloseContainer(made), SAR_OK);
    } else {
      EXPECT_FALSE(outcomes[kSign].ok()) << "a signature without a container";
    }

    Buffer held(kNewContent.size());
    length = static_cast<ULONG>(held.size());
    const ULONG read = SKF_ReadFile(app, "new", 0, length, held.data(), &length);
    if (outcomes[kCreateFile].ok()) {
      EXPECT_EQ(read, SAR_OK) << "the file reported made is missing";
    }
    if (outcomes[kWrite].ok()) {
      EXPECT_EQ(held, kNewContent) << "the file does not hold what was written";
    }
    if (outcomes[kRead].ok()) {
      EXPECT_EQ(read, SAR_OK);
      EXPECT_EQ(flow_.read_back, held) << "the file read is not the token's";
    }
    EXPECT_EQ(SKF_CloseApplication(app), SAR_OK);
    EXPECT_EQ(SKF_DisconnectDev(device), SAR_OK);
    expect_drained("after reconnecting");
  }

  // One run: prepare, the flow with its fault, and the checks. Returns the outcomes.
  std::vector<Outcome> run(Fault fault, std::size_t n) {
    g_current_run = std::string(name_of(fault)) + " " + std::to_string(n);
    SCOPED_TRACE(g_current_run);
    flow_ = Flow{};
    prepare();
    std::vector<Outcome> outcomes;
    if (!HasFatalFailure()) {
      outcomes = run_flow(fault, n);
      SCOPED_TRACE(summary(outcomes));
      counted_ = allocations().counted;
      expect_drained("after the flow");
      if (fault == Fault::FailAllocation) {
        EXPECT_TRUE(allocations().failed) << "fewer allocations than counted";
      }
      if (fault != Fault::None) {
        EXPECT_TRUE(machine_->unplugged() || fault == Fault::FailAllocation);
      }
      machine_->plug_back();
      reset_allocations();
      if (fault != Fault::None) judge(outcomes);
      check_token(outcomes);
    }
    finish();
    return outcomes;
  }

  Flow flow_;
  std::shared_ptr<FaultyMachine> machine_;
  sim::Token* token_ = nullptr;
  ECCPUBLICKEYBLOB old_key_{};
  std::vector<Outcome> reference_;
  std::size_t counted_ = 0;  // allocations of the last flow
};

TEST_P(Faults, EveryStepFailsCleanly) {
  const Fault fault = GetParam();
  reference_ = run(Fault::None, 0);
  ASSERT_EQ(reference_.size(), std::size_t{kSteps});
  std::size_t commands = 0;
  for (std::size_t i = 0; i < kSteps; ++i) {
    ASSERT_TRUE(reference_[i].ok()) << steps()[i].name;
    commands += reference_[i].sent.size();
  }
  const std::size_t count = fault == Fault::FailAllocation ? counted_ : commands;
  ASSERT_GT(count, 0u);
  std::printf("%s: %zu runs\n", name_of(fault), count);
  for (std::size_t n = 1; n <= count && !HasFailure(); ++n) run(fault, n);
}

INSTANTIATE_TEST_SUITE_P(Flow, Faults,
                         ::testing::Values(Fault::UnplugBefore, Fault::UnplugAfter, Fault::FailAllocation),
                         [](const ::testing::TestParamInfo<Fault>& row) {
                           switch (row.param) {
                             case Fault::UnplugBefore: return std::string("UnplugBeforeCommand");
                             case Fault::UnplugAfter: return std::string("UnplugAfterCommand");
                             default: return std::string("FailAllocation");
                           }
                         });

}  // namespace
}  // namespace skf::api::testing
