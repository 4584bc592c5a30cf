// The token's framing: the identity probe, the tagged request frames of each device type that
// speaks them (0x400 and 0x900, the 0x100 family, 0x800), the dispatch by INS, and tagged
// response frames (with the faults that tests ask for).
#include <algorithm>

#include "sim/core.hpp"

namespace sim {

namespace {

constexpr std::uint32_t kRequestTag = 0x48200153;
constexpr std::uint32_t kResponseTag = 0x48200152;
constexpr std::size_t kHeader = 16;
constexpr std::size_t kIdentityBlock = 512;
constexpr std::size_t kSector = 512;
constexpr std::uint8_t kEntryCla = 0x80;  // what the 0x100 profile ORs into every CLA it knows

using Handler = Reply (Token::Core::*)(Request&);

struct Command {
  std::uint8_t ins;
  std::uint8_t cla_allowed;  // CLA modifier bits the command accepts
  Handler handler;
};

// The commands of the 0x400 profile that the token knows, by INS (ids 16 and 17 share 0x95).
constexpr std::array kCommands{
    Command{0x82, 0, &Token::Core::device_info},
    Command{0x80, 0, &Token::Core::challenge},
    Command{0x93, 0, &Token::Core::erase},
    Command{0x91, 0, &Token::Core::select},
    Command{0x90, kClaCodeBits | kClaPlain, &Token::Core::create},
    Command{0x92, kClaCodeBits | kClaPlain, &Token::Core::remove},
    Command{0x98, kClaMac, &Token::Core::write_record},
    Command{0x94, 0, &Token::Core::set_label},
    Command{0x95, 0, &Token::Core::list},
    Command{0xA6, 0, &Token::Core::query_byte},
    Command{0xA7, 0, &Token::Core::reset_security},
    Command{0xA3, 0, &Token::Core::device_auth},
    Command{0xA4, 0, &Token::Core::internal_auth},
    Command{0xF1, 0, &Token::Core::manage},
    Command{0xF3, 0, &Token::Core::device_param},
    Command{0xA5, 0, &Token::Core::pin_info},
    Command{0xA0, 0, &Token::Core::verify_pin},
    Command{0xA1, 0, &Token::Core::change_pin},
    Command{0xA2, 0, &Token::Core::unblock_pin},
    Command{0x97, kClaCodeBits, &Token::Core::read_binary},
    Command{0x96, kClaCodeBits, &Token::Core::write_binary},
    Command{0xC0, kClaCodeBits | kClaPlain, &Token::Core::generate_pair},
    Command{0xC2, kClaCodeBits | kClaPlain | kClaMac, &Token::Core::import_pair},
    Command{0xC3, kClaCodeBits | kClaPlain, &Token::Core::read_key},
    Command{0xC1, kClaCodeBits | kClaPlain, &Token::Core::asymmetric_operation},
    Command{0xE1, kClaCodeBits | kClaPlain, &Token::Core::unwrap_session_key},
    Command{0xE3, kClaCodeBits | kClaPlain, &Token::Core::key_agreement},
    Command{0xB0, kClaMac, &Token::Core::import_session_key},
    Command{0xB2, 0, &Token::Core::session_cipher},
    Command{0xB7, 0, &Token::Core::session_cipher},
    Command{0xB1, 0, &Token::Core::delete_session_key},
    Command{0xB4, 0, &Token::Core::digest},
    Command{0x70, kClaCodeBits, &Token::Core::fp_register},
    Command{0x71, 0, &Token::Core::fp_match},
    Command{0x72, kClaCodeBits, &Token::Core::fp_unregister},
    Command{0x74, 0, &Token::Core::fp_list},
    Command{0x73, 0, &Token::Core::fp_info},
    Command{0x75, 0, &Token::Core::fp_status},
};

// INS bytes of the dispatch above that a profile's hosts never send with that meaning: the
// 0x100 profile has no fingerprint commands and no device parameter; on 0x102 B7 opens the
// wallet commands, which this token does not have.
constexpr std::array<std::uint8_t, 7> kNotIn100{0x70, 0x71, 0x72, 0x73, 0x74, 0x75, 0xF3};
constexpr std::array<std::uint8_t, 8> kNotIn102{0x70, 0x71, 0x72, 0x73, 0x74, 0x75, 0xF3, 0xB7};

enum class HeaderWord { Zero, Fives, Sectors };

// How the firmware of one device type reads and writes a tagged frame.
struct Framing {
  bool tags_in_token_order = true;  // else the tags and the request's length are little-endian
  HeaderWord header_word = HeaderWord::Zero;
  bool data_reversed = false;  // a host of the other byte order reverses the data it sends
  bool cla_has_entry = false;  // every CLA carries 0x80 besides the modifier bits
  std::span<const std::uint8_t> absent;
};

constexpr Framing kFraming400{};
constexpr Framing kFraming100{
    .tags_in_token_order = false, .data_reversed = true, .cla_has_entry = true, .absent = kNotIn100};
constexpr Framing kFraming102{
    .tags_in_token_order = false, .header_word = HeaderWord::Fives, .data_reversed = true, .absent = kNotIn102};
constexpr Framing kFraming800{
    .tags_in_token_order = false, .header_word = HeaderWord::Sectors, .data_reversed = true, .absent = {}};

const Framing& framing_of(std::uint32_t device_type) {
  switch (device_type) {
    case 0x100:
    case 0x101: return kFraming100;
    case 0x102: return kFraming102;
    case 0x800: return kFraming800;
    default: return kFraming400;  // 0x400 and 0x900
  }
}

ByteOrder tag_order(const Framing& framing, const Personality& p) {
  return framing.tags_in_token_order ? p.order : ByteOrder::Little;
}

std::uint32_t sectors(std::size_t bytes) { return static_cast<std::uint32_t>((bytes + kSector - 1) / kSector); }

// Bytes 12-15 as this device type's host writes them. The 0x800 host puts the sectors of its
// frame in bytes 12-13 and the sectors it will read back in bytes 14-15 (both little-endian).
bool header_word_fits(const Framing& framing, View block, const Personality& p, std::uint16_t& answer_sectors) {
  switch (framing.header_word) {
    case HeaderWord::Zero: return get_u32(block, 12, p.order) == 0;
    case HeaderWord::Fives: return get_u32(block, 12, p.order) == 0x55555555;
    case HeaderWord::Sectors: break;
  }
  answer_sectors = get_u16(block, 14, ByteOrder::Little);
  return get_u16(block, 12, ByteOrder::Little) == sectors(block.size()) && answer_sectors != 0;
}

bool is_probe(View block, const Personality& p) {
  return block.size() == kIdentityBlock &&
         std::equal(p.identity_probe.begin(), p.identity_probe.end(), block.begin()) &&
         std::all_of(block.begin() + 16, block.end(), [](std::uint8_t b) { return b == 0; });
}

}  // namespace

void Token::Core::take_block(View block) {
  if (is_probe(block, p)) {
    answer.assign(kIdentityBlock, 0);
    std::copy(p.identity_reply.begin(), p.identity_reply.end(), answer.begin());
    answer_is_identity = true;
    TraceEntry entry;
    entry.identity = true;
    entry.status = sw::kOk;
    trace.push_back(entry);
    return;
  }
  const Framing& framing = framing_of(p.device_type);
  Request request;
  Reply reply;
  Bytes data;
  std::uint16_t answer_sectors = 0;
  if (block.size() < kHeader || get_u32(block, 0, tag_order(framing, p)) != kRequestTag ||
      !header_word_fits(framing, block, p, answer_sectors)) {
    reply = status(sw::kBadFrame);  // not a frame of this device type
  } else {
    request.length = get_u32(block, 4, tag_order(framing, p));
    request.cla = block[8];
    request.ins = block[9];
    request.p1 = block[10];
    request.p2 = block[11];
    request.body = block.subspan(kHeader);
    if (framing.data_reversed && p.order != ByteOrder::Little) {
      // The host reversed each block of its data as a whole: a frame of one block reads back exactly.
      data.assign(request.body.begin(), request.body.end());
      std::reverse(data.begin(),
                   data.begin() + static_cast<std::ptrdiff_t>(std::min<std::size_t>(request.length, data.size())));
      request.body = data;
    }
    request.max_data = p.max_command_data;
    reply = execute(request);
    if (framing.header_word == HeaderWord::Sectors && kHeader + reply.data.size() > answer_sectors * kSector) {
      reply = status(sw::kWrongLength);  // the host would not read the whole answer
    }
  }
  TraceEntry entry;
  entry.cla = request.cla;
  entry.ins = request.ins;
  entry.p1 = request.p1;
  entry.p2 = request.p2;
  entry.data_length = request.data_length;
  entry.expected = request.expected;
  entry.status = reply.status;
  trace.push_back(entry);
  answer = encode(reply);
  answer_is_identity = false;
}

// The tagged device types share the 0x400 dispatch; what differs is which INS bytes their
// profile sends and how it makes the CLA.
Reply Token::Core::execute(Request& request) {
  const Framing& framing = framing_of(p.device_type);
  if (std::find(framing.absent.begin(), framing.absent.end(), request.ins) != framing.absent.end()) {
    return status(sw::kUnknownIns);
  }
  const auto* command =
      std::find_if(kCommands.begin(), kCommands.end(), [&](const Command& c) { return c.ins == request.ins; });
  if (command == kCommands.end()) return status(sw::kUnknownIns);
  std::uint8_t modifiers = request.cla;
  if (framing.cla_has_entry) {
    if ((modifiers & kEntryCla) == 0) return status(sw::kUnknownCla);
    modifiers &= static_cast<std::uint8_t>(~kEntryCla);
  }
  if ((modifiers & ~command->cla_allowed) != 0) return status(sw::kUnknownCla);
  Request stripped = request;
  stripped.cla = modifiers;
  stripped.entry_cla = static_cast<std::uint8_t>(request.entry_cla | (request.cla & ~modifiers));
  Reply reply = (this->*command->handler)(stripped);
  request.data_length = stripped.data_length;
  request.expected = stripped.expected;
  return reply;
}

Bytes Token::Core::frame(const Reply& reply) const {
  Bytes frame(kHeader + reply.data.size(), 0);
  std::copy(reply.data.begin(), reply.data.end(), frame.begin() + kHeader);
  put_u32(frame, 0, kResponseTag, tag_order(framing_of(p.device_type), p));
  put_u32(frame, 4, static_cast<std::uint32_t>(reply.data.size()), p.order);
  put_u32(frame, 8, reply.status, p.order);
  return frame;
}

Bytes Token::Core::encode(const Reply& reply) {
  Bytes frame = this->frame(reply);
  if (corruption) {
    switch (*corruption) {
      case Corruption::WrongTag: put_u32(frame, 0, kRequestTag, tag_order(framing_of(p.device_type), p)); break;
      case Corruption::Short: frame.resize(8); break;  // the header breaks off after its length field
      case Corruption::BadStatus: put_u32(frame, 8, sw::kBadFrame, p.order); break;
    }
    corruption.reset();
  }
  return frame;
}

void Token::Core::give_block(std::span<std::uint8_t> out) {
  std::fill(out.begin(), out.end(), std::uint8_t{0});
  if (busy > 0 && !answer_is_identity) {
    --busy;
    const Bytes frame = this->frame(status(sw::kBusy));
    std::copy_n(frame.begin(), std::min(frame.size(), out.size()), out.begin());
    return;
  }
  std::copy_n(answer.begin(), std::min(answer.size(), out.size()), out.begin());
}

}  // namespace sim
