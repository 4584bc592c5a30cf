// The token's framing: the identity probe, tagged request frames of device type 0x400, the
// dispatch by INS, and tagged response frames (with the faults that tests ask for).
#include <algorithm>

#include "sim/core.hpp"

namespace sim {

namespace {

constexpr std::uint32_t kRequestTag = 0x48200153;
constexpr std::uint32_t kResponseTag = 0x48200152;
constexpr std::size_t kHeader = 16;
constexpr std::size_t kIdentityBlock = 512;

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
  Request request;
  Reply reply;
  if (block.size() < kHeader || get_u32(block, 0, p.order) != kRequestTag || get_u32(block, 12, p.order) != 0) {
    reply = status(sw::kBadFrame);  // not a frame of this device type
  } else {
    request.length = get_u32(block, 4, p.order);
    request.cla = block[8];
    request.ins = block[9];
    request.p1 = block[10];
    request.p2 = block[11];
    request.body = block.subspan(kHeader);
    request.max_data = p.max_command_data;
    reply = execute(request);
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

Reply Token::Core::execute(Request& request) {
  const auto* command =
      std::find_if(kCommands.begin(), kCommands.end(), [&](const Command& c) { return c.ins == request.ins; });
  if (command == kCommands.end()) return status(sw::kUnknownIns);
  if ((request.cla & ~command->cla_allowed) != 0) return status(sw::kUnknownCla);
  return (this->*command->handler)(request);
}

Bytes Token::Core::frame(const Reply& reply) const {
  Bytes frame(kHeader + reply.data.size(), 0);
  std::copy(reply.data.begin(), reply.data.end(), frame.begin() + kHeader);
  put_u32(frame, 0, kResponseTag, p.order);
  put_u32(frame, 4, static_cast<std::uint32_t>(reply.data.size()), p.order);
  put_u32(frame, 8, reply.status, p.order);
  return frame;
}

Bytes Token::Core::encode(const Reply& reply) {
  Bytes frame = this->frame(reply);
  if (corruption) {
    switch (*corruption) {
      case Corruption::WrongTag: put_u32(frame, 0, kRequestTag, p.order); break;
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
