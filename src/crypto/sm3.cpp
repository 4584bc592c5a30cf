#include "crypto/sm3.hpp"

#include <array>
#include <bit>
#include <cstddef>
#include <cstring>
#include <utility>

#include "base/secret.hpp"
#include "crypto/words.hpp"

namespace skf::crypto {
namespace {

using std::rotl;

constexpr std::array<std::uint32_t, 8> kInitialValue = {0x7380166F, 0x4914B2B9, 0x172442D7, 0xDA8A0600,
                                                        0xA96F30BC, 0x163138AA, 0xE38DEE4D, 0xB0FB0E4E};

// The round constant of round j, already rotated left by j mod 32 as every round uses it.
constexpr std::array<std::uint32_t, 64> kRoundConstants = [] {
  std::array<std::uint32_t, 64> t{};
  for (int j = 0; j < 64; ++j) t[static_cast<std::size_t>(j)] = rotl(j < 16 ? 0x79CC4519u : 0x7A879D8Au, j % 32);
  return t;
}();

constexpr std::uint32_t p0(std::uint32_t x) { return x ^ rotl(x, 9) ^ rotl(x, 17); }
constexpr std::uint32_t p1(std::uint32_t x) { return x ^ rotl(x, 15) ^ rotl(x, 23); }

template <int J>
constexpr std::uint32_t ff(std::uint32_t x, std::uint32_t y, std::uint32_t z) {
  if constexpr (J < 16) {
    return x ^ y ^ z;
  } else {
    return (x & y) | (x & z) | (y & z);
  }
}

template <int J>
constexpr std::uint32_t gg(std::uint32_t x, std::uint32_t y, std::uint32_t z) {
  if constexpr (J < 16) {
    return x ^ y ^ z;
  } else {
    return (x & y) | (~x & z);
  }
}

// Message expansion, one word at a time as the rounds come to need it.
template <int J>
[[gnu::always_inline]] inline void expand(std::array<std::uint32_t, 68>& w) {
  w[J] = p1(w[J - 16] ^ w[J - 9] ^ rotl(w[J - 3], 15)) ^ rotl(w[J - 13], 7) ^ w[J - 6];
}

// One round, with the register shift left to the caller: the new A lands in D's place and the new
// E in H's, so the next round takes its registers in the order (D, A, B, C, H, E, F, G).
template <int J>
[[gnu::always_inline]] inline void round(std::uint32_t a, std::uint32_t& b, std::uint32_t c, std::uint32_t& d,
                                         std::uint32_t e, std::uint32_t& f, std::uint32_t g, std::uint32_t& h,
                                         std::array<std::uint32_t, 68>& w) {
  if constexpr (J + 4 >= 16) expand<J + 4>(w);
  const std::uint32_t a12 = rotl(a, 12);
  const std::uint32_t ss1 = rotl(a12 + e + kRoundConstants[J], 7);
  const std::uint32_t ss2 = ss1 ^ a12;
  d = ff<J>(a, b, c) + d + ss2 + (w[J] ^ w[J + 4]);
  h = p0(gg<J>(e, f, g) + h + ss1 + w[J]);
  b = rotl(b, 9);
  f = rotl(f, 19);
}

template <int J>
[[gnu::always_inline]] inline void four_rounds(std::array<std::uint32_t, 8>& v, std::array<std::uint32_t, 68>& w) {
  auto& [a, b, c, d, e, f, g, h] = v;
  round<J>(a, b, c, d, e, f, g, h, w);
  round<J + 1>(d, a, b, c, h, e, f, g, w);
  round<J + 2>(c, d, a, b, g, h, e, f, w);
  round<J + 3>(b, c, d, a, f, g, h, e, w);
}

// All 64 rounds unrolled, so that each has its constants and boolean functions fixed.
template <std::size_t... I>
[[gnu::always_inline]] inline void all_rounds(std::array<std::uint32_t, 8>& v, std::array<std::uint32_t, 68>& w,
                                              std::index_sequence<I...>) {
  (four_rounds<4 * static_cast<int>(I)>(v, w), ...);
}

void compress(std::uint32_t* state, const std::uint8_t* block) {
  std::array<std::uint32_t, 68> w;
  for (std::size_t j = 0; j < 16; ++j) w[j] = load_be32(block + 4 * j);
  std::array<std::uint32_t, 8> v;
  std::memcpy(v.data(), state, sizeof v);
  all_rounds(v, w, std::make_index_sequence<16>{});
  for (std::size_t i = 0; i < 8; ++i) state[i] ^= v[i];
}

}  // namespace
}  // namespace skf::crypto

void KV_SM3_Compress(KV_SM3_CTX* context, const std::uint8_t block[64]) {
  skf::crypto::compress(context->state, block);
}

void KV_SM3_Final(KV_SM3_CTX* context, std::uint8_t digest[32]) {
  using skf::crypto::store_be32;
  const std::uint32_t high_bits = context->count_high << 3 | context->count_low >> 29;
  const std::uint32_t low_bits = context->count_low << 3;
  std::uint8_t* buffer = context->buffer;
  const std::size_t fill = context->count_low % 64;

  buffer[fill] = 0x80;
  if (fill < 56) {
    std::memset(buffer + fill + 1, 0, 56 - fill - 1);
  } else {
    std::memset(buffer + fill + 1, 0, 64 - fill - 1);
    KV_SM3_Compress(context, buffer);
    std::memset(buffer, 0, 56);
  }
  store_be32(buffer + 56, high_bits);
  store_be32(buffer + 60, low_bits);
  KV_SM3_Compress(context, buffer);

  for (std::size_t i = 0; i < 8; ++i) store_be32(digest + 4 * i, context->state[i]);
}

void KV_SM3_Digest(const std::uint8_t* data, std::int32_t length, std::uint8_t digest[32]) {
  KV_SM3_CTX context{};
  const skf::WipeOnExit wipe(context);  // the message may be a PIN
  const std::size_t size = length > 0 ? static_cast<std::size_t>(length) : 0;
  context.count_low = static_cast<std::uint32_t>(size);
  std::memcpy(context.state, skf::crypto::kInitialValue.data(), sizeof context.state);

  // Whole blocks straight from the caller's buffer; only the tail is copied.
  const std::size_t whole = size - size % 64;
  for (std::size_t offset = 0; offset < whole; offset += 64) KV_SM3_Compress(&context, data + offset);
  if (size > whole) std::memcpy(context.buffer, data + whole, size - whole);
  KV_SM3_Final(&context, digest);
}
