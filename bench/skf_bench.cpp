// 1 MiB through SKF_Encrypt (SM4-CBC, no padding) and through SKF_DigestUpdate (SM3) on a token of
// 4 KiB commands that answers at once, against a memcpy of 1 MiB in the same run: what the
// library costs on the host for long input. Each run also counts the commands the peer answered,
// which must be one per full piece, and the heap allocations of the timed calls, which must not
// grow with the number of commands. And SKF_ECCSignData with a container's SM2 pair, the signature
// answered at once, against one OpenSSL SM2 signature: what the library adds to a signature.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "allocations.hpp"
#include "connected.hpp"
#include "skf/skf.h"
#include "summary.hpp"

namespace skf::bench {
namespace {

constexpr std::size_t kSize = std::size_t{1024} * 1024;
constexpr std::uint32_t kCommandSize = 4096;
constexpr std::uint32_t kFrameHeader = 16;
// A cipher command carries the key reference and the IV besides its piece, with 19 bytes kept
// free; a digest update carries the two counters and the 32-byte SM3 state. Both pieces come out
// at 4032 bytes: 252 SM4 blocks, 63 SM3 blocks.
constexpr std::uint32_t kCipherPiece = (kCommandSize - 19 - 16 - kFrameHeader) / 16 * 16;
constexpr std::uint32_t kDigestChunk = (kCommandSize - kFrameHeader - 32 - 8) / 64 * 64;

std::vector<std::uint8_t> message() {
  std::vector<std::uint8_t> bytes(kSize);
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 131 + 7);
  return bytes;
}

// Heap allocations of the timed calls, the first call's apart: a digest's first update makes the
// buffer its tail waits in, once per hash handle. Later calls must allocate nothing per command.
struct Allocations {
  std::uint64_t first = 0;
  std::uint64_t later = 0;
  bool counted_one = false;

  void add(std::uint64_t count) {
    (counted_one ? later : first) += count;
    counted_one = true;
  }
};

// What the timed calls cost besides time: commands per call, allocations per call and, after the
// first call, per command.
void report(benchmark::State& state, std::uint64_t commands, const Allocations& allocations) {
  const auto calls = static_cast<double>(state.iterations());
  state.counters["commands/call"] = static_cast<double>(commands) / calls;
  state.counters["allocs/call"] = static_cast<double>(allocations.first + allocations.later) / calls;
  state.counters["allocs/command"] =
      commands ? static_cast<double>(allocations.later) / static_cast<double>(commands) : 0;
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(kSize));
}

void Memcpy_1MiB(benchmark::State& state) {
  const auto data = message();
  std::vector<std::uint8_t> out(kSize);
  for (auto _ : state) {
    std::memcpy(out.data(), data.data(), kSize);
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(kSize));
}

// One SM4-CBC operation per call; SKF_Encrypt ends it, and the next call goes on with the key's
// parameters and the IV where the last one left it.
void Encrypt_1MiB_Instant(benchmark::State& state) {
  const Connected connected(kCommandSize);
  if (!connected.started()) {
    state.SkipWithError("no connection to the simulated token");
    return;
  }
  const std::uint8_t key_bytes[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  HANDLE key = nullptr;
  BLOCKCIPHERPARAM param{};
  param.IVLen = 16;
  param.PaddingType = 0;
  if (SKF_SetSymmKey(connected.device(), key_bytes, SGD_SM4_CBC, &key) != SAR_OK ||
      SKF_EncryptInit(key, param) != SAR_OK) {
    state.SkipWithError("no SM4-CBC session key");
    return;
  }
  const auto data = message();
  std::vector<std::uint8_t> out(kSize);
  InstantPeer& peer = connected.peer();
  peer.reset_count();
  peer.set_instant(true);
  Allocations allocations;
  for (auto _ : state) {
    ULONG length = static_cast<ULONG>(out.size());
    const std::uint64_t before = allocations_so_far();
    const ULONG result = SKF_Encrypt(key, data.data(), static_cast<ULONG>(kSize), out.data(), &length);
    allocations.add(allocations_so_far() - before);
    if (result != SAR_OK || length != kSize) {
      state.SkipWithError("SKF_Encrypt failed");
      break;
    }
    benchmark::DoNotOptimize(out.data());
  }
  peer.set_instant(false);
  const std::uint64_t commands = peer.answered();
  SKF_CloseHandle(key);
  // Every piece full but the last.
  const std::uint64_t expected =
      static_cast<std::uint64_t>(state.iterations()) * ((kSize + kCipherPiece - 1) / kCipherPiece);
  if (!state.error_occurred() && commands != expected) state.SkipWithError("not one command per full piece");
  report(state, commands, allocations);
}

// One SM3 digest fed 1 MiB per call; a chunk goes out as soon as it fills, the rest waits.
void DigestUpdate_1MiB_Instant(benchmark::State& state) {
  const Connected connected(kCommandSize);
  if (!connected.started()) {
    state.SkipWithError("no connection to the simulated token");
    return;
  }
  HANDLE hash = nullptr;
  if (SKF_DigestInit(connected.device(), SGD_SM3, nullptr, nullptr, 0, &hash) != SAR_OK) {
    state.SkipWithError("no SM3 digest");
    return;
  }
  const auto data = message();
  InstantPeer& peer = connected.peer();
  peer.reset_count();
  peer.set_instant(true);
  Allocations allocations;
  for (auto _ : state) {
    const std::uint64_t before = allocations_so_far();
    const ULONG result = SKF_DigestUpdate(hash, data.data(), static_cast<ULONG>(kSize));
    allocations.add(allocations_so_far() - before);
    if (result != SAR_OK) {
      state.SkipWithError("SKF_DigestUpdate failed");
      break;
    }
  }
  peer.set_instant(false);
  const std::uint64_t commands = peer.answered();
  SKF_CloseHandle(hash);
  // Only full chunks: the input since the init, in whole chunks.
  const std::uint64_t expected = static_cast<std::uint64_t>(state.iterations()) * kSize / kDigestChunk;
  if (!state.error_occurred() && commands != expected) state.SkipWithError("not one command per full chunk");
  report(state, commands, allocations);
}

struct PkeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct PkeyContextFree {
  void operator()(EVP_PKEY_CTX* context) const { EVP_PKEY_CTX_free(context); }
};

// What is signed: SM3 of "abc".
constexpr std::array<std::uint8_t, 32> kDigest = {0x66, 0xC7, 0xF0, 0xF4, 0x62, 0xEE, 0xED, 0xD9, 0xD1, 0xF2, 0xD4,
                                                  0x6B, 0xDC, 0x10, 0xE4, 0xE2, 0x41, 0x67, 0xC4, 0x87, 0x5C, 0xF2,
                                                  0xF7, 0xA2, 0x29, 0x7D, 0xA0, 0x2B, 0x8F, 0x4B, 0xA8, 0xE0};

// One SKF_ECCSignData per call with the SM2 signing pair made on the token in a container of an
// application whose user PIN is verified. Two selects and the challenge of the PIN's proof go to
// the simulated token, whose time counts as the library's here; the signature is the peer's, at
// once.
void EccSignData_Instant(benchmark::State& state) {
  const Connected connected(kCommandSize);
  if (!connected.started() || !connected.authenticate()) {
    state.SkipWithError("no authenticated connection to the simulated token");
    return;
  }
  HAPPLICATION app = nullptr;
  HCONTAINER container = nullptr;
  ULONG tries = 0;
  ECCPUBLICKEYBLOB blob{};
  if (SKF_CreateApplication(connected.device(), "BENCH", "admin-pin", 3, "12345678", 5, 0xFF, &app) != SAR_OK ||
      SKF_VerifyPIN(app, 1, "12345678", &tries) != SAR_OK || SKF_CreateContainer(app, "SIGNER", &container) != SAR_OK ||
      SKF_GenECCKeyPair(container, SGD_SM2_1, &blob) != SAR_OK) {
    state.SkipWithError("no SM2 signing pair in a container");
    return;
  }
  InstantPeer& peer = connected.peer();
  sim::Token& token = connected.token();
  token.clear_trace();
  peer.reset_count();
  peer.set_instant(true);
  std::uint64_t allocations = 0;
  for (auto _ : state) {
    ECCSIGNATUREBLOB signature;
    const std::uint64_t before = allocations_so_far() - peer.machine_allocations();
    const ULONG result = SKF_ECCSignData(container, kDigest.data(), static_cast<ULONG>(kDigest.size()), &signature);
    allocations += allocations_so_far() - peer.machine_allocations() - before;
    if (result != SAR_OK) {
      state.SkipWithError("SKF_ECCSignData failed");
      break;
    }
    benchmark::DoNotOptimize(signature);
  }
  peer.set_instant(false);
  const std::uint64_t signed_at_once = peer.answered();
  const std::uint64_t commands = signed_at_once + token.trace().size();
  SKF_CloseContainer(container);
  SKF_CloseApplication(app);
  // Two selects, the challenge and the signature.
  const auto calls = static_cast<std::uint64_t>(state.iterations());
  if (!state.error_occurred() && (signed_at_once != calls || commands != 4 * calls)) {
    state.SkipWithError("not two selects, a challenge and a signature per call");
  }
  state.counters["commands/call"] = static_cast<double>(commands) / static_cast<double>(calls);
  state.counters["allocs/call"] = static_cast<double>(allocations) / static_cast<double>(calls);
}

// One SM2 signature of the same digest, as given, with OpenSSL.
void Sm2Sign_OpenSSL(benchmark::State& state) {
  const std::unique_ptr<EVP_PKEY, PkeyFree> key(EVP_PKEY_Q_keygen(nullptr, nullptr, "SM2"));
  const std::unique_ptr<EVP_PKEY_CTX, PkeyContextFree> context(key ? EVP_PKEY_CTX_new(key.get(), nullptr) : nullptr);
  if (!context || EVP_PKEY_sign_init(context.get()) != 1) {
    state.SkipWithError("no OpenSSL SM2 key");
    return;
  }
  std::array<std::uint8_t, 80> der{};
  for (auto _ : state) {
    size_t length = der.size();
    if (EVP_PKEY_sign(context.get(), der.data(), &length, kDigest.data(), kDigest.size()) != 1) {
      state.SkipWithError("EVP SM2 signature failed");
      break;
    }
    benchmark::DoNotOptimize(der.data());
  }
}

BENCHMARK(Memcpy_1MiB)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(Encrypt_1MiB_Instant)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(DigestUpdate_1MiB_Instant)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(Sm2Sign_OpenSSL)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(EccSignData_Instant)->Repetitions(5)->ReportAggregatesOnly(true);

const bool registered = compare_at_end({"SKF_Encrypt, 1 MiB, 4 KiB commands vs memcpy", "Encrypt_1MiB_Instant",
                                        "Memcpy_1MiB", false, 8.0}) &&
                        compare_at_end({"SKF_DigestUpdate, 1 MiB, 4 KiB commands vs memcpy",
                                        "DigestUpdate_1MiB_Instant", "Memcpy_1MiB", false, 8.0}) &&
                        compare_at_end({"SKF_ECCSignData vs an OpenSSL SM2 signature", "EccSignData_Instant",
                                        "Sm2Sign_OpenSSL", false, 0.05}) &&
                        limit_at_end({"SKF_Encrypt, 1 MiB, allocations per command after the first call",
                                      "Encrypt_1MiB_Instant", "allocs/command", 0}) &&
                        limit_at_end({"SKF_DigestUpdate, 1 MiB, allocations per command after the first call",
                                      "DigestUpdate_1MiB_Instant", "allocs/command", 0});

}  // namespace
}  // namespace skf::bench
