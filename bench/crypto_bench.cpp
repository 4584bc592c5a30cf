// SM3 and SM4-CBC on 16 KiB, ours against OpenSSL's EVP in the same run.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <array>
#include <memory>
#include <vector>

#include "crypto/sm3.hpp"
#include "crypto/sm4.hpp"
#include "summary.hpp"

namespace skf::bench {
namespace {

// A multiple of 16, so the message is exactly 1024 SM4 blocks and neither CBC side needs padding
// or a final partial block.
constexpr std::int64_t kSize = 16 * 1024;

// The same bytes for all four benchmarks. The low byte of i * 131 + 7 gives 7, 138, 13 and so on;
// as 131 is odd, the pattern repeats only after 256 bytes.
std::vector<std::uint8_t> message() {
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(kSize));
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 131 + 7);
  return bytes;
}

constexpr std::array<std::uint8_t, 16> kKey = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
constexpr std::array<std::uint8_t, 16> kIv = {16, 15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1};

void Sm3_16KiB_Ours(benchmark::State& state) {
  const auto data = message();
  std::array<std::uint8_t, 32> digest{};
  for (auto _ : state) {
    KV_SM3_Digest(data.data(), static_cast<std::int32_t>(data.size()), digest.data());
    benchmark::DoNotOptimize(digest);
  }
  state.SetBytesProcessed(state.iterations() * kSize);
}

void Sm3_16KiB_OpenSSL(benchmark::State& state) {
  const auto data = message();
  std::array<std::uint8_t, 32> digest{};
  // Fetched once, ahead of the loop, so that neither the algorithm lookup nor the context's
  // allocation is timed.
  const std::unique_ptr<EVP_MD, decltype(&EVP_MD_free)> md(EVP_MD_fetch(nullptr, "SM3", nullptr), EVP_MD_free);
  const std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  for (auto _ : state) {
    unsigned int size = 0;
    // Final ends the digest, so each iteration has to start with an init again.
    if (EVP_DigestInit_ex(ctx.get(), md.get(), nullptr) != 1 ||
        EVP_DigestUpdate(ctx.get(), data.data(), data.size()) != 1 ||
        EVP_DigestFinal_ex(ctx.get(), digest.data(), &size) != 1) {
      // RecordingReporter keeps no time from a run that ended in error, so a failed call cannot
      // pass for a fast one.
      state.SkipWithError("EVP SM3 failed");
      break;
    }
    benchmark::DoNotOptimize(digest);
  }
  state.SetBytesProcessed(state.iterations() * kSize);
}

// Both sides set the key and the IV on every call, as the library's one-shot CBC does.
void Sm4Cbc_16KiB_Ours(benchmark::State& state) {
  const auto data = message();
  std::vector<std::uint8_t> out(data.size());
  for (auto _ : state) {
    KV_SM4_Cbc(kKey.data(), 16, kIv.data(), 16, data.data(), out.data(), static_cast<std::uint32_t>(kSize), 0);
    benchmark::DoNotOptimize(out.data());
    // DoNotOptimize is given only the pointer here; the clobber makes the compiler treat the bytes
    // written behind it as read.
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * kSize);
}

void Sm4Cbc_16KiB_OpenSSL(benchmark::State& state) {
  const auto data = message();
  std::vector<std::uint8_t> out(data.size());
  const std::unique_ptr<EVP_CIPHER, decltype(&EVP_CIPHER_free)> cipher(EVP_CIPHER_fetch(nullptr, "SM4-CBC", nullptr),
                                                                       EVP_CIPHER_free);
  const std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  if (EVP_EncryptInit_ex(ctx.get(), cipher.get(), nullptr, kKey.data(), kIv.data()) != 1 ||
      EVP_CIPHER_CTX_set_padding(ctx.get(), 0) != 1) {
    state.SkipWithError("EVP SM4-CBC failed");
    return;
  }
  for (auto _ : state) {
    int written = 0;
    // A null cipher keeps the one set before the loop. Passing the IV again restarts the chain;
    // otherwise each iteration would go on from the last ciphertext block.
    if (EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, kKey.data(), kIv.data()) != 1 ||
        EVP_EncryptUpdate(ctx.get(), out.data(), &written, data.data(), static_cast<int>(kSize)) != 1) {
      state.SkipWithError("EVP SM4-CBC failed");
      break;
    }
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * kSize);
}

// With aggregates only, the summary's time for each name is the median of the five repetitions.
BENCHMARK(Sm3_16KiB_Ours)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(Sm3_16KiB_OpenSSL)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(Sm4Cbc_16KiB_Ours)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(Sm4Cbc_16KiB_OpenSSL)->Repetitions(5)->ReportAggregatesOnly(true);

// Runs during static initialization, before main prints the table. The names must match the
// registered functions, or the row reads NOT RUN. With speed set, the ratio is OpenSSL's time over
// ours: 19 us against our 20 us gives 0.95 and meets 0.9, against 25 us it gives 0.76 and misses.
const bool registered =
    compare_at_end({"SM3, 16 KiB, ours vs OpenSSL", "Sm3_16KiB_Ours", "Sm3_16KiB_OpenSSL", true, 0.9}) &&
    compare_at_end(
        {"SM4-CBC encrypt, 16 KiB, ours vs OpenSSL", "Sm4Cbc_16KiB_Ours", "Sm4Cbc_16KiB_OpenSSL", true, 0.9});

}  // namespace
}  // namespace skf::bench
