// Records the seeds of the token-answer fuzzer: the simulated token is given an application, a
// container with an SM2 signing pair and a file, then each flow runs against it while its answers
// are recorded. Writes <folder>/tagged and <folder>/apdu, and says how many answers each holds.
#include <array>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "answer_machine.hpp"
#include "base/kvr.hpp"
#include "devlib/core/app_create.hpp"
#include "devlib/core/file.hpp"
#include "devlib/core/library.hpp"
#include "devlib/core/registry.hpp"
#include "devlib/function_list.hpp"
#include "devlib/keys/key_files.hpp"
#include "sim/machine.hpp"
#include "skf/layer.hpp"
#include "skf/skf.h"
#include "support/sim_machine.hpp"
#include "token_flows.hpp"

namespace {

using namespace skf::fuzz;
using skf::KVR_SUCCESS;
using skf::api::SKF_Init;
using skf::api::SKF_Uninit;

std::span<const std::uint8_t, 16> key_of(const sim::Personality& personality) {
  return std::span<const std::uint8_t, 16>(personality.device_key.data(), 16);
}

bool check(bool ok, const char* what) {
  if (!ok) std::fprintf(stderr, "setup failed: %s\n", what);
  return ok;
}

// Runs the flow against the simulated token; its answers, flow byte first. Replayed, the flow
// must ask for every one of them, or it took another road than the token's.
template <typename Run>
std::vector<std::uint8_t> record(const std::shared_ptr<sim::Machine>& simulated, Flow flow, Run run) {
  auto machine = std::make_shared<AnswerMachine>(std::make_shared<skf::testing::SimMachine>(simulated));
  skf::platform::install_machine(machine);
  run();
  const std::vector<std::uint8_t> answers = machine->recorded();
  auto replay = std::make_shared<AnswerMachine>(split_answers(answers));
  skf::platform::install_machine(replay);
  run();
  skf::platform::install_machine(nullptr);
  std::printf("%zu answers, %zu left over in the replay\n", split_answers(answers).size(), replay->answers_left());
  std::vector<std::uint8_t> seed{static_cast<std::uint8_t>(flow)};
  seed.insert(seed.end(), answers.begin(), answers.end());
  return seed;
}

// The application, container, pair and file, made through the exports.
bool prepare_drive_token(const std::shared_ptr<sim::Machine>& simulated) {
  skf::platform::install_machine(std::make_shared<skf::testing::SimMachine>(simulated));
  bool ok = check(SKF_Init() == SAR_OK, "init");
  DEVHANDLE device = nullptr;
  ok = ok && check(SKF_ConnectDev("E", &device) == SAR_OK, "connect");
  std::array<BYTE, 8> challenge{};
  ok = ok && check(SKF_GenRandom(device, challenge.data(), 8) == SAR_OK, "challenge");
  const auto proof = device_proof(key_of(simulated->token(kDrive)->personality()), challenge);
  ok = ok && check(SKF_DevAuth(device, proof.data(), static_cast<ULONG>(proof.size())) == SAR_OK, "device auth");
  HAPPLICATION app = nullptr;
  HCONTAINER container = nullptr;
  ECCPUBLICKEYBLOB key{};
  const std::array<BYTE, 20> content{'r', 'e', 'c', 'o', 'r', 'd', 'e', 'd'};
  ULONG tries = 0;
  ok = ok &&
       check(SKF_CreateApplication(device, kApplication, kAdminPin, 3, kUserPin, 5, 0xFF, &app) == SAR_OK,
             "application") &&
       check(SKF_VerifyPIN(app, 1, kUserPin, &tries) == SAR_OK, "pin") &&
       check(SKF_CreateContainer(app, kContainer, &container) == SAR_OK, "container") &&
       check(SKF_GenECCKeyPair(container, SGD_SM2_1, &key) == SAR_OK, "pair") &&
       check(SKF_CreateFile(app, kFile, static_cast<ULONG>(content.size()), 0xFF, 0x10) == SAR_OK, "file") &&
       check(SKF_WriteFile(app, kFile, 0, content.data(), static_cast<ULONG>(content.size())) == SAR_OK, "write");
  SKF_Uninit();
  skf::platform::install_machine(nullptr);
  return ok;
}

bool prepare_reader_token(const std::shared_ptr<sim::Machine>& simulated, std::span<const std::uint8_t, 16> key) {
  namespace k = skf::devlib::key;
  skf::platform::install_machine(std::make_shared<skf::testing::SimMachine>(simulated));
  const KV_FUNCLIST* fun = nullptr;
  KV_GetFuncList(&fun);
  const std::array<std::uint8_t, 6> atr_prefix{2, 0, 0, 0, 0x3B, 0x9F};
  const std::uint8_t* atr_at = atr_prefix.data();
  KV_LIB_CONFIG config{};
  config.device_type = 0x200;
  std::memcpy(config.type_parameter, &atr_at, sizeof atr_at);
  std::uint32_t library = 0, device = 0, app = 0, container = 0, file = 0, tries = 0;
  KV_APP_PARAM request{};
  request.create_rights = 7;
  std::strcpy(request.name, kApplication);
  std::strcpy(request.user_pin, kUserPin);
  request.user_pin_length = static_cast<std::uint32_t>(std::strlen(kUserPin));
  request.user_pin_tries = 5;
  std::memcpy(request.admin_pin, kAdminPin, std::strlen(kAdminPin));
  request.admin_pin_length = static_cast<std::uint32_t>(std::strlen(kAdminPin));
  request.admin_pin_tries = 3;
  KV_ASYMKEY pair{};
  pair.attributes = k::kSm2 | 0x100 | k::kSigningPair | k::kInContainer | k::kParts;
  KV_FILE_RECORD record{};
  record.rights = 0xFF10;
  record.size = 20;
  std::strcpy(record.name, kFile);
  std::array<std::uint8_t, 20> content{'r', 'e', 'c', 'o', 'r', 'd', 'e', 'd'};
  auto length = static_cast<std::uint32_t>(content.size());
  std::array<std::uint8_t, 16> challenge{};
  const bool ok =
      check(fun->KV_LIB_Init(&config, &library) == KVR_SUCCESS, "init") &&
      check(fun->KV_DEV_Open(library, kReader, &device) == KVR_SUCCESS, "open") &&
      check(fun->KV_DEV_GenRandom(device, challenge.data(), 8) == KVR_SUCCESS, "challenge") &&
      check(fun->KV_DEV_Auth(device, device_proof(key, std::span(challenge).first(8)).data(), 16) == KVR_SUCCESS,
            "device auth") &&
      check(fun->KV_DEV_SelectMF(device) == KVR_SUCCESS, "select") &&
      check(fun->KV_APP_Create(device, &request, &app) == KVR_SUCCESS, "application") &&
      check(fun->KV_PIN_Verify(app, 1, reinterpret_cast<const std::uint8_t*>(kUserPin), request.user_pin_length,
                               &tries) == KVR_SUCCESS,
            "pin") &&
      check(fun->KV_APP_Select(app) == KVR_SUCCESS, "select application") &&
      check(fun->KV_CTN_Create(app, kContainer, &container) == KVR_SUCCESS, "container") &&
      check(fun->KV_CTN_Select(container) == KVR_SUCCESS, "select container") &&
      check(fun->KV_KEY_GenKeyPair(container, &pair) == KVR_SUCCESS, "pair") &&
      check(fun->KV_FILE_Create(app, &record, &file) == KVR_SUCCESS, "file") &&
      check(fun->KV_FILE_Write(file, 0, content.data(), &length) == KVR_SUCCESS, "write");
  if (library) fun->KV_LIB_Uninit(library);
  skf::devlib::destroy_registry();
  skf::platform::install_machine(nullptr);
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <corpus folder>\n", argv[0]);
    return 2;
  }
  auto simulated = std::make_shared<sim::Machine>();
  sim::Token& drive = simulated->add_token(kDrive);
  sim::Personality reader;
  reader.device_type = 0x200;
  simulated->add_reader(kReader, kReaderSerial, {std::begin(kAtr), std::end(kAtr)}, reader);
  const auto drive_key = key_of(drive.personality());
  const auto reader_key = key_of(reader);
  if (!prepare_drive_token(simulated) || !prepare_reader_token(simulated, reader_key)) return 1;

  const std::filesystem::path folder = argv[1];
  std::filesystem::create_directories(folder);
  const auto write = [&](const char* name, const std::vector<std::uint8_t>& seed) {
    std::ofstream(folder / name, std::ios::binary)
        .write(reinterpret_cast<const char*>(seed.data()), static_cast<std::streamsize>(seed.size()));
    std::printf("%s: %zu bytes\n", name, seed.size());
  };
  write("tagged", record(simulated, Flow::Tagged, [&] { run_tagged_flow(drive_key); }));
  write("apdu", record(simulated, Flow::Apdu, [&] { run_apdu_flow(reader_key); }));
  return 0;
}
