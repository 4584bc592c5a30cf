// Eight threads share two simulated tokens through the exports: each connects, signs in its own
// container, encrypts with a session key, enumerates devices, applications and containers, and
// disconnects, in a loop. Every signature is checked by OpenSSL and every cipher text against
// OpenSSL's SM4. `make test-tsan` runs this under ThreadSanitizer.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "skf/token_exports.hpp"

namespace skf::api::testing {
namespace {

constexpr std::array<char, 2> kLetters{'E', 'F'};
constexpr int kThreads = 8;
constexpr int kRounds = 20;
constexpr int kLoggedRounds = 2;  // the log writes some 30 kB a round

std::string container_name(int thread) { return "SIGNER" + std::to_string(thread); }

// The names of a list of zero-ended names that ends with an empty one (a zeroed buffer).
std::set<std::string> names_of(const std::vector<char>& list) {
  std::set<std::string> names;
  for (const char* at = list.data(); *at; at += std::strlen(at) + 1) names.insert(at);
  return names;
}

template <typename Enumerate>
std::set<std::string> listed(Enumerate enumerate) {
  std::vector<char> list(256, '\0');
  auto size = static_cast<ULONG>(list.size());
  EXPECT_EQ(enumerate(list.data(), &size), SAR_OK);
  return names_of(list);
}

// What one thread checks each round, on the token of `letter`, in the container of `thread`. The
// session key goes through `shared`, a connection that all the token's threads use at once.
void one_round(char letter, int thread, const std::set<std::string>& containers, DEVHANDLE shared) {
  const char name[] = {letter, '\0'};
  DEVHANDLE device = nullptr;
  ASSERT_EQ(SKF_ConnectDev(name, &device), SAR_OK);
  EXPECT_EQ(listed([](LPSTR list, ULONG* size) { return SKF_EnumDev(TRUE, list, size); }),
            (std::set<std::string>{"E", "F"}));
  EXPECT_EQ(listed([&](LPSTR list, ULONG* size) { return SKF_EnumApplication(device, list, size); }),
            std::set<std::string>{"APP"});

  HAPPLICATION app = nullptr;
  ASSERT_EQ(SKF_OpenApplication(device, "APP", &app), SAR_OK);
  ULONG tries = 0;
  EXPECT_EQ(SKF_VerifyPIN(app, kUserType, kUserPin, &tries), SAR_OK);
  EXPECT_EQ(listed([&](LPSTR list, ULONG* size) { return SKF_EnumContainer(app, list, size); }), containers);

  HCONTAINER container = nullptr;
  EXPECT_EQ(SKF_OpenContainer(app, container_name(thread).c_str(), &container), SAR_OK);
  ECCPUBLICKEYBLOB public_key{};
  ULONG length = sizeof public_key;
  EXPECT_EQ(SKF_ExportPublicKey(container, TRUE, reinterpret_cast<BYTE*>(&public_key), &length), SAR_OK);
  const Pkey verifier = sm2_public(public_key);
  const Buffer digest = random_bytes(32);
  ECCSIGNATUREBLOB signature{};
  EXPECT_EQ(SKF_ECCSignData(container, digest.data(), static_cast<ULONG>(digest.size()), &signature), SAR_OK);
  EXPECT_TRUE(verifier && sm2_verifies(verifier.get(), digest, signature)) << letter << " thread " << thread;

  const Buffer key = random_bytes(16);
  const Buffer plain = random_bytes(48);
  HANDLE session = nullptr;
  EXPECT_EQ(SKF_SetSymmKey(shared, key.data(), SGD_SM4_ECB, &session), SAR_OK);
  EXPECT_EQ(SKF_EncryptInit(session, BLOCKCIPHERPARAM{}), SAR_OK);
  Buffer cipher(64);
  auto cipher_length = static_cast<ULONG>(cipher.size());
  EXPECT_EQ(SKF_Encrypt(session, plain.data(), static_cast<ULONG>(plain.size()), cipher.data(), &cipher_length),
            SAR_OK);
  cipher.resize(cipher_length);
  EXPECT_EQ(cipher, sm4_ecb(key, plain));

  EXPECT_EQ(SKF_CloseHandle(session), SAR_OK);
  EXPECT_EQ(SKF_CloseContainer(container), SAR_OK);
  EXPECT_EQ(SKF_CloseApplication(app), SAR_OK);
  EXPECT_EQ(SKF_DisconnectDev(device), SAR_OK);
}

class Sharing : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(SKF_Init(), 0u);
    for (const char letter : kLetters) machine->add_token(letter, personality_);
    for (int thread = 0; thread < kThreads; ++thread) containers_[token_of(thread)].insert(container_name(thread));
    for (std::size_t token = 0; token < kLetters.size(); ++token) prepare(token);
  }
  void TearDown() override {
    for (const DEVHANDLE device : shared_) EXPECT_EQ(SKF_DisconnectDev(device), SAR_OK);
    SKF_Uninit();
  }

  static std::size_t token_of(int thread) { return static_cast<std::size_t>(thread) % kLetters.size(); }

  // The application "APP" on the token, with a container holding an SM2 signing pair for each of
  // the token's threads, made through the exports after the device authentication.
  void prepare(std::size_t token) {
    const char name[] = {kLetters[token], '\0'};
    DEVHANDLE device = nullptr;
    ASSERT_EQ(SKF_ConnectDev(name, &device), SAR_OK);
    Buffer challenge(16, 0);
    ASSERT_EQ(SKF_GenRandom(device, challenge.data(), 8), SAR_OK);
    const Buffer proof = sm4_ecb(personality_.device_key, challenge);
    ASSERT_EQ(SKF_DevAuth(device, proof.data(), static_cast<ULONG>(proof.size())), SAR_OK);
    HAPPLICATION app = nullptr;
    ASSERT_EQ(SKF_CreateApplication(device, "APP", "admin-pin", 3, kUserPin, 5, 0xFF, &app), SAR_OK);
    ULONG tries = 0;
    ASSERT_EQ(SKF_VerifyPIN(app, kUserType, kUserPin, &tries), SAR_OK);
    for (const std::string& container_name : containers_[token]) {
      HCONTAINER container = nullptr;
      ASSERT_EQ(SKF_CreateContainer(app, container_name.c_str(), &container), SAR_OK);
      ECCPUBLICKEYBLOB made{};
      ASSERT_EQ(SKF_GenECCKeyPair(container, SGD_SM2_1, &made), SAR_OK);
      EXPECT_EQ(SKF_CloseContainer(container), SAR_OK);
    }
    // The application may hold containers of its own beside ours; the threads see this listing.
    const auto listing = listed([&](LPSTR list, ULONG* size) { return SKF_EnumContainer(app, list, size); });
    for (const std::string& container_name : containers_[token]) EXPECT_TRUE(listing.contains(container_name));
    containers_[token] = listing;
    EXPECT_EQ(SKF_CloseApplication(app), SAR_OK);
    shared_[token] = device;  // kept for the threads' session keys
  }

  // Every thread's rounds at once; each thread's connections are gone afterwards.
  void run_threads(int rounds) {
    std::vector<std::thread> threads;
    for (int thread = 0; thread < kThreads; ++thread) {
      threads.emplace_back([&, thread] {
        const std::size_t token = token_of(thread);
        for (int round = 0; round < rounds && !::testing::Test::HasFatalFailure(); ++round) {
          one_round(kLetters[token], thread, containers_[token], shared_[token]);
        }
      });
    }
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(machine->open_handles(), kLetters.size()) << "every thread's connection let its token go";
  }

  const sim::Personality personality_{};
  skf::testing::InstalledSimMachine machine;
  std::array<std::set<std::string>, kLetters.size()> containers_;
  std::array<DEVHANDLE, kLetters.size()> shared_{};
};

TEST_F(Sharing, EightThreadsOnTwoTokens) { run_threads(kRounds); }

class LoggedSharing : public WithLog<Sharing> {
 protected:
  LoggedSharing() : WithLog("sharing") {}
};

// The log file is written by every thread at once: each call's lines stay whole and none is lost.
TEST_F(LoggedSharing, EightThreadsWriteOneLog) {
  run_threads(kLoggedRounds);
  const std::string log = this->log();
  const std::regex whole(R"(0x[0-9a-f]+ \d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} (FILE: )?\[SKF [0-9.]+\] )");
  const std::string signed_line = "FUNC: SKF_ECCSignData return: SAR_OK\r\n";
  std::size_t signed_count = 0;
  for (std::size_t at = 0; (at = log.find(signed_line, at)) != std::string::npos; at += signed_line.size()) {
    ++signed_count;
    const std::size_t start = log.rfind('\n', at) + 1;  // npos + 1 is the log's start
    EXPECT_TRUE(std::regex_match(log.substr(start, at - start), whole)) << log.substr(start, at - start);
  }
  EXPECT_EQ(signed_count, static_cast<std::size_t>(kThreads * kLoggedRounds));
}

}  // namespace
}  // namespace skf::api::testing
