// The token commands and heap allocations of one call of each common export, counted from the
// simulated token's trace on a token of the default personality, untimed. The host's road: connect,
// read the device, open the application, verify the PIN, sign, encrypt a block, digest, read a file.
#include <array>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "allocations.hpp"
#include "connected.hpp"
#include "skf/skf.h"
#include "summary.hpp"

namespace skf::bench {
namespace {

constexpr const char* kUserPin = "12345678";

// SM3 of "abc", the digest that is signed.
constexpr std::array<std::uint8_t, 32> kDigest = {0x66, 0xC7, 0xF0, 0xF4, 0x62, 0xEE, 0xED, 0xD9, 0xD1, 0xF2, 0xD4,
                                                  0x6B, 0xDC, 0x10, 0xE4, 0xE2, 0x41, 0x67, 0xC4, 0x87, 0x5C, 0xF2,
                                                  0xF7, 0xA2, 0x29, 0x7D, 0xA0, 0x2B, 0x8F, 0x4B, 0xA8, 0xE0};

// Runs `call` once with a clear trace and reads what it cost: the token's commands, and the
// library's allocations (the simulated machine's left out).
template <typename Call>
ExportCost measured(const Connected& connected, std::string name, std::optional<std::size_t> expected, Call call) {
  ExportCost cost{.call = std::move(name), .expected = expected};
  connected.token().clear_trace();
  const std::uint64_t before = allocations_so_far() - connected.peer().machine_allocations();
  cost.succeeded = call() == SAR_OK;
  cost.allocations = allocations_so_far() - connected.peer().machine_allocations() - before;
  const sim::Trace trace = connected.token().trace();
  cost.commands = trace.size();
  for (const sim::TraceEntry& entry : trace) {
    char code[4];
    std::snprintf(code, sizeof code, "%02X", entry.ins);
    cost.codes += cost.codes.empty() ? "" : " ";
    cost.codes += entry.identity ? "id" : code;
  }
  return cost;
}

std::vector<ExportCost> export_costs() {
  Connected connected;
  std::vector<ExportCost> costs;
  if (!connected.started()) return {ExportCost{.call = "SKF_ConnectDev(\"E\")"}};

  connected.disconnect();
  costs.push_back(measured(connected, "SKF_ConnectDev(\"E\")", std::nullopt, [&] { return connected.connect(); }));
  const DEVHANDLE device = connected.device();
  DEVINFO info{};
  costs.push_back(measured(connected, "SKF_GetDevInfo", std::nullopt, [&] { return SKF_GetDevInfo(device, &info); }));

  // An application with a user PIN, a container with an SM2 signing pair and a file, as a host
  // would have them; then opened again as a host starts its work.
  HAPPLICATION app = nullptr;
  HCONTAINER container = nullptr;
  ECCPUBLICKEYBLOB blob{};
  ULONG tries = 0;
  const std::array<std::uint8_t, 64> content{1, 2, 3, 4, 5, 6, 7, 8};
  if (!connected.authenticate() ||
      SKF_CreateApplication(device, "BENCH", "admin-pin", 3, kUserPin, 5, 0xFF, &app) != SAR_OK ||
      SKF_VerifyPIN(app, 1, kUserPin, &tries) != SAR_OK || SKF_CreateContainer(app, "SIGNER", &container) != SAR_OK ||
      SKF_GenECCKeyPair(container, SGD_SM2_1, &blob) != SAR_OK ||
      SKF_CreateFile(app, "DATA", content.size(), 0xFF, 0xFF) != SAR_OK ||
      SKF_WriteFile(app, "DATA", 0, content.data(), content.size()) != SAR_OK ||
      SKF_CloseContainer(container) != SAR_OK || SKF_CloseApplication(app) != SAR_OK) {
    costs.push_back({.call = "setting up an application"});
    return costs;
  }
  costs.push_back(measured(connected, "SKF_OpenApplication", std::nullopt,
                           [&] { return SKF_OpenApplication(device, "BENCH", &app); }));
  // Select, challenge, verify, reset.
  costs.push_back(measured(connected, "SKF_VerifyPIN", 4, [&] { return SKF_VerifyPIN(app, 1, kUserPin, &tries); }));
  if (SKF_OpenContainer(app, "SIGNER", &container) != SAR_OK) {
    costs.push_back({.call = "SKF_OpenContainer"});
    return costs;
  }
  // Two selects, the challenge of the PIN's proof, the signature.
  ECCSIGNATUREBLOB signature{};
  costs.push_back(measured(connected, "SKF_ECCSignData, 32 bytes", 4,
                           [&] { return SKF_ECCSignData(container, kDigest.data(), kDigest.size(), &signature); }));

  const std::uint8_t key_bytes[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  HANDLE key = nullptr;
  BLOCKCIPHERPARAM param{};
  param.IVLen = 16;
  std::array<std::uint8_t, 16> block{};
  std::array<std::uint8_t, 16> encrypted{};
  if (SKF_SetSymmKey(device, key_bytes, SGD_SM4_CBC, &key) == SAR_OK && SKF_EncryptInit(key, param) == SAR_OK) {
    costs.push_back(measured(connected, "SKF_Encrypt, one SM4-CBC block", std::nullopt, [&] {
      ULONG length = encrypted.size();
      return SKF_Encrypt(key, block.data(), block.size(), encrypted.data(), &length);
    }));
  } else {
    costs.push_back({.call = "SKF_SetSymmKey, SKF_EncryptInit"});
  }
  SKF_CloseHandle(key);

  HANDLE hash = nullptr;
  std::array<std::uint8_t, 32> digest{};
  costs.push_back(measured(connected, "SKF_DigestInit, SM3", std::nullopt,
                           [&] { return SKF_DigestInit(device, SGD_SM3, nullptr, nullptr, 0, &hash); }));
  costs.push_back(measured(connected, "SKF_Digest, SM3 of 3 bytes", std::nullopt, [&] {
    ULONG length = digest.size();
    return SKF_Digest(hash, reinterpret_cast<const BYTE*>("abc"), 3, digest.data(), &length);
  }));
  SKF_CloseHandle(hash);

  std::array<std::uint8_t, 64> read{};
  costs.push_back(measured(connected, "SKF_ReadFile, 64 bytes", std::nullopt, [&] {
    ULONG length = read.size();
    return SKF_ReadFile(app, "DATA", 0, read.size(), read.data(), &length);
  }));
  SKF_CloseContainer(container);
  SKF_CloseApplication(app);
  return costs;
}

const bool registered = costs_at_end(export_costs);

}  // namespace
}  // namespace skf::bench
