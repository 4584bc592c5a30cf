// Digests (INS B4). The token compresses, the host keeps the running state: every command brings
// the state and every answer takes the new one back, and the token keeps nothing in between. P2
// says what a command does, P1 names the family (0 SM3, 2 SHA-1, 4 SHA-256; the token knows no
// other):
//
//   P2  command  data                                            answer
//   1   init     none                                            u32 block size (64), counters, state
//   2   update   counters, state, whole 64-byte blocks           counters, state
//   3   final    counters, state, the rest of the message        the digest
//   4   Z        X, Y (32 bytes each), u32 id length, the id     SM3(ENTL || ID || a || b || xG || yG
//                (P1 0)                                          || X || Y) of GB/T 32918
//
// The counters are the number of message bytes compressed so far, a multiple of 64: the low word,
// then the high word, each a u32 in the token's order. The state is the chaining value of the
// family, its words big-endian. The compression functions are OpenSSL's for SHA-1 and SHA-256 and
// the library's own for SM3 (OpenSSL keeps its SM3 state to itself); the Z value is OpenSSL's
// SM3 over the bytes, with the curve's parameters from OpenSSL.
//
// A token that announces the alternative transfer length (feature 0x100) takes SM3 updates and
// finals of that length in place of its command size.
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/obj_mac.h>
#include <openssl/sha.h>

#include <algorithm>
#include <array>
#include <memory>
#include <optional>
#include <stdexcept>

#include "crypto/sm3.hpp"
#include "sim/core.hpp"
#include "sim/crypto.hpp"
#include "sim/owned.hpp"

namespace sim {

namespace {

constexpr std::uint8_t kInit = 1;
constexpr std::uint8_t kUpdate = 2;
constexpr std::uint8_t kFinal = 3;
constexpr std::uint8_t kZ = 4;
constexpr std::uint8_t kSm3 = 0;
constexpr std::uint32_t kFeatureAltTransfer = 0x100;
constexpr std::size_t kBlock = 64;
constexpr std::size_t kCounters = 8;
constexpr std::size_t kCoordinate = 32;  // SM2-256
constexpr std::size_t kIdLength = 4;
constexpr std::size_t kMaxIdBytes = 0xFFFF / 8;                // ENTL, the id's length in bits, is two bytes
constexpr std::uint64_t kMaxMessage = std::uint64_t{1} << 61;  // bytes whose bit count fits 64 bits

using Words = std::array<std::uint32_t, 8>;
using Compress = void (*)(Words& state, const std::uint8_t* block);

void sm3_block(Words& state, const std::uint8_t* block) {
  KV_SM3_CTX context{};
  std::copy(state.begin(), state.end(), context.state);
  KV_SM3_Compress(&context, block);
  std::copy(context.state, context.state + state.size(), state.begin());
}

void sha1_block(Words& state, const std::uint8_t* block) {
  SHA_CTX context{};
  context.h0 = state[0];
  context.h1 = state[1];
  context.h2 = state[2];
  context.h3 = state[3];
  context.h4 = state[4];
  SHA1_Transform(&context, block);
  state = {context.h0, context.h1, context.h2, context.h3, context.h4};
}

void sha256_block(Words& state, const std::uint8_t* block) {
  SHA256_CTX context{};
  std::copy(state.begin(), state.end(), context.h);
  SHA256_Transform(&context, block);
  std::copy(context.h, context.h + state.size(), state.begin());
}

struct Family {
  std::uint8_t code;
  std::size_t words;  // of the state, and of the digest
  Words initial;
  Compress compress;

  [[nodiscard]] std::size_t state_size() const { return 4 * words; }
};

constexpr std::array kFamilies{
    Family{kSm3,
           8,
           {0x7380166F, 0x4914B2B9, 0x172442D7, 0xDA8A0600, 0xA96F30BC, 0x163138AA, 0xE38DEE4D, 0xB0FB0E4E},
           sm3_block},
    Family{2, 5, {0x67452301, 0xEFCDAB89, 0x98BADCFE, 0x10325476, 0xC3D2E1F0}, sha1_block},
    Family{4,
           8,
           {0x6A09E667, 0xBB67AE85, 0x3C6EF372, 0xA54FF53A, 0x510E527F, 0x9B05688C, 0x1F83D9AB, 0x5BE0CD19},
           sha256_block},
};

const Family* family_of(std::uint8_t p1) {
  const auto* found = std::find_if(kFamilies.begin(), kFamilies.end(), [&](const Family& f) { return f.code == p1; });
  return found == kFamilies.end() ? nullptr : found;
}

// What a command brings: the byte count, the state, and the message bytes after them.
struct Running {
  std::uint64_t count = 0;
  Words state{};
  View message;
};

std::optional<Running> running_of(const Family& family, View data, ByteOrder order) {
  if (data.size() < kCounters + family.state_size()) return std::nullopt;
  Running out;
  out.count = get_u32(data, 0, order) | std::uint64_t{get_u32(data, 4, order)} << 32;
  for (std::size_t i = 0; i < family.words; ++i) out.state[i] = get_u32(data, kCounters + 4 * i, ByteOrder::Big);
  out.message = data.subspan(kCounters + family.state_size());
  return out;
}

Bytes state_bytes(const Family& family, const Words& state) {
  Bytes out;
  for (std::size_t i = 0; i < family.words; ++i) append_u32(out, state[i], ByteOrder::Big);
  return out;
}

void compress_blocks(const Family& family, Words& state, View blocks) {
  for (std::size_t at = 0; at + kBlock <= blocks.size(); at += kBlock) family.compress(state, blocks.data() + at);
}

// The SM2 curve's a, b, xG and yG, 32 bytes each.
Bytes curve_parameters() {
  const Group group(EC_GROUP_new_by_curve_name(NID_sm2));
  const Bignum p(BN_new());
  const Bignum a(BN_new());
  const Bignum b(BN_new());
  const Bignum x(BN_new());
  const Bignum y(BN_new());
  if (!group || !p || !a || !b || !x || !y ||
      EC_GROUP_get_curve(group.get(), p.get(), a.get(), b.get(), nullptr) != 1 ||
      EC_POINT_get_affine_coordinates(group.get(), EC_GROUP_get0_generator(group.get()), x.get(), y.get(), nullptr) !=
          1) {
    throw std::runtime_error("sim: no SM2 curve");
  }
  Bytes out(4 * kCoordinate);
  std::size_t at = 0;
  for (const BIGNUM* value : {a.get(), b.get(), x.get(), y.get()}) {
    if (BN_bn2binpad(value, out.data() + at, static_cast<int>(kCoordinate)) < 0) throw std::runtime_error("sim: curve");
    at += kCoordinate;
  }
  return out;
}

}  // namespace

Reply Token::Core::digest(Request& r) {
  if (r.p1 == kSm3 && (r.p2 == kUpdate || r.p2 == kFinal) && (p.features & kFeatureAltTransfer) != 0) {
    r.max_data = p.alternative_transfer_limit;
  }
  switch (r.p2) {
    case kInit: return digest_init(r);
    case kUpdate: return digest_update(r);
    case kFinal: return digest_final(r);
    case kZ: return z_value(r);
    default: return status(sw::kBadP1P2);
  }
}

Reply Token::Core::digest_init(Request& r) {
  const Family* family = family_of(r.p1);
  if (!family) return status(sw::kBadP1P2);
  const auto data = r.data();
  if (!data || !data->empty()) return status(sw::kWrongLength);
  Reply reply;
  append_u32(reply.data, kBlock, p.order);
  append_u32(reply.data, 0, p.order);
  append_u32(reply.data, 0, p.order);
  const Bytes state = state_bytes(*family, family->initial);
  reply.data.insert(reply.data.end(), state.begin(), state.end());
  return reply;
}

Reply Token::Core::digest_update(Request& r) {
  const Family* family = family_of(r.p1);
  if (!family) return status(sw::kBadP1P2);
  const auto data = r.data();
  if (!data) return status(sw::kWrongLength);
  auto running = running_of(*family, *data, p.order);
  if (!running || running->message.empty() || running->message.size() % kBlock != 0) return status(sw::kWrongLength);
  const std::uint64_t count = running->count + running->message.size();
  if (running->count % kBlock != 0 || count >= kMaxMessage) return status(sw::kBadData);
  compress_blocks(*family, running->state, running->message);
  Reply reply;
  append_u32(reply.data, static_cast<std::uint32_t>(count), p.order);
  append_u32(reply.data, static_cast<std::uint32_t>(count >> 32), p.order);
  const Bytes state = state_bytes(*family, running->state);
  reply.data.insert(reply.data.end(), state.begin(), state.end());
  return reply;
}

Reply Token::Core::digest_final(Request& r) {
  const Family* family = family_of(r.p1);
  if (!family) return status(sw::kBadP1P2);
  const auto data = r.data();
  if (!data) return status(sw::kWrongLength);
  auto running = running_of(*family, *data, p.order);
  if (!running) return status(sw::kWrongLength);
  const std::uint64_t count = running->count + running->message.size();
  if (running->count % kBlock != 0 || count >= kMaxMessage) return status(sw::kBadData);
  // Whole blocks of the rest, then the last with 0x80, zeros and the bit count (big-endian).
  const std::size_t whole = running->message.size() / kBlock * kBlock;
  compress_blocks(*family, running->state, running->message.first(whole));
  Bytes last(running->message.begin() + static_cast<std::ptrdiff_t>(whole), running->message.end());
  last.push_back(0x80);
  last.resize((last.size() + 8 + kBlock - 1) / kBlock * kBlock, 0);
  put_u32(last, last.size() - 8, static_cast<std::uint32_t>((count * 8) >> 32), ByteOrder::Big);
  put_u32(last, last.size() - 4, static_cast<std::uint32_t>(count * 8), ByteOrder::Big);
  compress_blocks(*family, running->state, last);
  return Reply{sw::kOk, state_bytes(*family, running->state)};
}

Reply Token::Core::z_value(Request& r) {
  if (r.p1 != 0) return status(sw::kBadP1P2);
  const auto data = r.data();
  if (!data || data->size() < 2 * kCoordinate + kIdLength) return status(sw::kWrongLength);
  const std::uint32_t id_length = get_u32(*data, 2 * kCoordinate, p.order);
  if (id_length == 0 || id_length > kMaxIdBytes || data->size() != 2 * kCoordinate + kIdLength + id_length) {
    return status(sw::kWrongLength);
  }
  static const Bytes curve = curve_parameters();
  const View point = data->first(2 * kCoordinate);
  const View id = data->subspan(2 * kCoordinate + kIdLength);
  Bytes message;
  message.push_back(static_cast<std::uint8_t>(id_length * 8 >> 8));
  message.push_back(static_cast<std::uint8_t>(id_length * 8));
  message.insert(message.end(), id.begin(), id.end());
  message.insert(message.end(), curve.begin(), curve.end());
  message.insert(message.end(), point.begin(), point.end());
  const auto z = crypto::sm3(message);
  return Reply{sw::kOk, Bytes(z.begin(), z.end())};
}

}  // namespace sim
