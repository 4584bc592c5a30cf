// The token's frames through a reader: ISO 7816 APDUs of device types 0x200 and 0x201, with
// their 80 CD chains, and the 0x202 frame. Both carry the commands of the tagged frames under
// other instruction bytes; each is read into a Request and run by the same handlers.
#include <algorithm>
#include <array>
#include <optional>

#include "sim/core.hpp"
#include "sim/token.hpp"

namespace sim {

namespace {

constexpr std::size_t kApdu = 5;
constexpr std::size_t kFrame202 = 14;  // 6 bytes the token does not read, CLA INS P1 P2, u32 length
constexpr std::uint8_t kChainCla = 0x80;
constexpr std::uint8_t kChainIns = 0xCD;
constexpr std::uint8_t kEntryCla = 0x80;
constexpr std::size_t kLengthStep = 256;

// How the length byte of a short APDU is read. It carries the low byte of the length field of the
// tagged frames: the data length, or the low byte of the answer length, whose that many zero
// bytes stand in front of the data.
enum class Form {
  Data,    // the bytes after the length byte are the data
  Answer,  // no data: the answer length's low byte, with that many zero bytes or none
  Both,    // an answer length, and data behind its zero bytes
};

struct IsoCommand {
  std::uint8_t ins;
  std::uint8_t cla;         // the entry's CLA, under the modifier bits
  std::uint8_t tagged_ins;  // the same command in the tagged frames
  Form form;
};

// The commands of the 0x200 profile that the token knows, by INS.
constexpr std::array kIsoCommands{
    IsoCommand{0xAA, 0x80, 0x82, Form::Answer},  // device information
    IsoCommand{0x80, 0x00, 0x80, Form::Answer},  // challenge
    IsoCommand{0xEA, 0x80, 0x93, Form::Data},    // erase the file system
    IsoCommand{0xA4, 0x00, 0x91, Form::Both},    // select
    IsoCommand{0xE0, 0x80, 0x90, Form::Data},    // create a file
    IsoCommand{0xE4, 0x80, 0x92, Form::Data},    // delete a file
    IsoCommand{0x98, 0x80, 0x98, Form::Data},    // write a key record
    IsoCommand{0x94, 0x80, 0x94, Form::Data},    // set the label
    IsoCommand{0x95, 0x80, 0x95, Form::Answer},  // list a directory
    IsoCommand{0xA6, 0x80, 0xA6, Form::Answer},  // security state
    IsoCommand{0xA7, 0x80, 0xA7, Form::Data},    // reset the security state
    IsoCommand{0xA3, 0x80, 0xA3, Form::Data},    // device authentication
    IsoCommand{0x88, 0x80, 0xA4, Form::Data},    // internal authentication
    IsoCommand{0xF1, 0x80, 0xF1, Form::Both},    // management
    IsoCommand{0xBC, 0x80, 0xA5, Form::Answer},  // PIN information
    IsoCommand{0x20, 0x00, 0xA0, Form::Data},    // verify a PIN
    IsoCommand{0xA1, 0x80, 0xA1, Form::Data},    // change a PIN
    IsoCommand{0xA2, 0x80, 0xA2, Form::Data},    // unblock the user PIN
    IsoCommand{0xCE, 0x80, 0x97, Form::Both},    // read a binary file
    IsoCommand{0xD6, 0x00, 0x96, Form::Data},    // write a binary file
    IsoCommand{0xCF, 0x80, 0xC0, Form::Data},    // generate a key pair
    IsoCommand{0xC2, 0x80, 0xC2, Form::Data},    // import a key pair
    IsoCommand{0xC3, 0x80, 0xC3, Form::Both},    // read a key
    IsoCommand{0xC1, 0x80, 0xC1, Form::Both},    // asymmetric operation
    IsoCommand{0xE1, 0x80, 0xE1, Form::Both},    // unwrap a session key
    IsoCommand{0xE3, 0x80, 0xE3, Form::Both},    // key agreement
    IsoCommand{0xB0, 0x80, 0xB0, Form::Both},    // import a session key
    IsoCommand{0xB2, 0x80, 0xB2, Form::Both},    // session cipher
    IsoCommand{0xB7, 0x80, 0xB7, Form::Both},    // session cipher, extended
    IsoCommand{0xB1, 0x80, 0xB1, Form::Data},    // delete a session key
    IsoCommand{0xB4, 0x80, 0xB4, Form::Both},    // digest
    IsoCommand{0x70, 0x00, 0x70, Form::Both},    // fingerprint: register
    IsoCommand{0x71, 0x00, 0x71, Form::Both},    // match
    IsoCommand{0x72, 0x00, 0x72, Form::Both},    // unregister
    IsoCommand{0x73, 0x00, 0x73, Form::Both},    // module information
    IsoCommand{0x74, 0x00, 0x74, Form::Both},    // list
    IsoCommand{0x75, 0x00, 0x75, Form::Both},    // status
};

const IsoCommand* find_command(std::uint8_t ins) {
  const auto* found =
      std::find_if(kIsoCommands.begin(), kIsoCommands.end(), [&](const IsoCommand& c) { return c.ins == ins; });
  return found == kIsoCommands.end() ? nullptr : found;
}

Bytes with_status(const Reply& reply) {
  Bytes out = reply.data;
  out.push_back(static_cast<std::uint8_t>(reply.status >> 8));
  out.push_back(static_cast<std::uint8_t>(reply.status));
  return out;
}

// The entry of a command by its INS, checked against its CLA; null, with the refusal in `reply`,
// for a command the token does not know.
const IsoCommand* entry_of(const Request& request, Reply& reply) {
  const IsoCommand* known = find_command(request.ins);
  if (!known) {
    reply = status(sw::kUnknownIns);
    return nullptr;
  }
  if ((request.cla & kEntryCla) != known->cla) {
    reply = status(sw::kUnknownCla);
    return nullptr;
  }
  return known;
}

// The same command in the tagged frames: the entry bits of its CLA cleared, the tagged INS.
Request tagged_form(const Request& request, const IsoCommand& known) {
  Request tagged = request;
  tagged.cla = static_cast<std::uint8_t>(request.cla & ~kEntryCla);
  tagged.entry_cla = known.cla;
  tagged.ins = known.tagged_ins;
  return tagged;
}

// What the trace keeps of a command and its answer.
TraceEntry traced(const Request& request, const Reply& reply) {
  return TraceEntry{false,      request.cla,         request.ins,      request.p1,
                    request.p2, request.data_length, request.expected, reply.status};
}

// One way of reading a short APDU: the tagged length field and the bytes it applies to.
struct Reading {
  std::uint32_t length;
  View body;
};

// Every reading that the form allows, the likeliest first: for an answer length, the zero bytes
// in front of the data are its low byte, and the length is that plus a multiple of 256.
std::vector<Reading> readings(Form form, View payload, std::size_t low_byte, bool bare, std::uint32_t longest) {
  std::vector<Reading> out;
  if (form == Form::Data) {
    out.push_back({static_cast<std::uint32_t>(payload.size()), payload});
    return out;
  }
  const auto lengths = [&](std::size_t low, View body) {
    for (std::size_t length = low; length <= longest; length += kLengthStep) {
      if (length == 0) continue;
      out.push_back({static_cast<std::uint32_t>(length), body});
    }
  };
  if (bare || form == Form::Answer) {
    if (!std::all_of(payload.begin(), payload.end(), [](std::uint8_t b) { return b == 0; })) return out;
    if (low_byte == 0) out.push_back({0, {}});
    lengths(low_byte, {});
    return out;
  }
  // A run of zero bytes in front is most likely the gap of an answer length; otherwise it is data.
  const auto zeros = static_cast<std::size_t>(
      std::find_if(payload.begin(), payload.end(), [](std::uint8_t b) { return b != 0; }) - payload.begin());
  const std::size_t run = std::min(zeros, std::size_t{255});
  if (run > 0) lengths(run, payload.subspan(run));
  out.push_back({static_cast<std::uint32_t>(payload.size()), payload});
  lengths(0, payload);
  for (std::size_t low = run; low-- > 1;) lengths(low, payload.subspan(low));
  return out;
}

}  // namespace

Bytes Token::Core::transmit(View command) {
  if (p.device_type == 0x202) {
    Request request;
    Reply reply;
    if (command.size() < kFrame202) {
      reply = status(sw::kBadFrame);
    } else {
      request.cla = command[6];
      request.ins = command[7];
      request.p1 = command[8];
      request.p2 = command[9];
      request.length = get_u32(command, 10, ByteOrder::Little);
      request.body = command.subspan(kFrame202);
      request.max_data = p.max_command_data;
      if (const IsoCommand* known = entry_of(request, reply)) {
        Request tagged = tagged_form(request, *known);
        reply = execute(tagged);
        request.data_length = tagged.data_length;
        request.expected = tagged.expected;
      }
    }
    trace.push_back(traced(request, reply));
    Bytes out(6, 0);
    put_u32(out, 2, static_cast<std::uint32_t>(reply.data.size() + 2), ByteOrder::Little);
    out.insert(out.end(), reply.data.begin(), reply.data.end());
    out.push_back(static_cast<std::uint8_t>(reply.status >> 8));
    out.push_back(static_cast<std::uint8_t>(reply.status));
    return out;
  }

  if (p.device_type != 0x200 && p.device_type != 0x201) return with_status(status(sw::kBadFrame));
  if (command.size() < kApdu || (command.size() != kApdu + command[4] && command.size() != kApdu)) {
    return with_status(status(sw::kWrongLength));
  }
  const View data = command.subspan(kApdu);
  if (command[0] == kChainCla && command[1] == kChainIns) {
    // A chained APDU: its data is kept, in sequence, for the command that follows the chain.
    if (command[2] == 0) {
      chained.clear();
      chain_next = 0;
    }
    if (command[2] != chain_next || command[3] != 0 || data.empty()) {
      chained.clear();
      chain_next = 0;
      return with_status(status(sw::kBadP1P2));
    }
    chained.insert(chained.end(), data.begin(), data.end());
    ++chain_next;
    return with_status(status(sw::kOk));
  }

  Request request;
  request.cla = command[0];
  request.ins = command[1];
  request.p1 = command[2];
  request.p2 = command[3];
  request.max_data = p.max_command_data;
  Bytes payload(data.begin(), data.end());
  bool bare = command.size() == kApdu;
  if (!chained.empty()) {
    // The command that a chain belongs to carries no data of its own.
    if (command[4] == 0) {
      payload = std::move(chained);
      bare = false;
    }
    chained.clear();
    chain_next = 0;
  }

  Reply reply;
  if (const IsoCommand* known = entry_of(request, reply)) {
    // The host's answer buffer bounds the lengths worth trying.
    const std::uint32_t longest = std::max(p.max_command_data, p.alternative_transfer_limit) + 1024;
    const auto candidates = readings(known->form, payload, command[4], bare, longest);
    reply = status(sw::kWrongLength);
    for (const Reading& reading : candidates) {
      Request tagged = tagged_form(request, *known);
      tagged.length = reading.length;
      tagged.body = reading.body;
      Reply attempt = execute(tagged);
      if (attempt.status == sw::kWrongLength) continue;
      reply = std::move(attempt);
      request.data_length = tagged.data_length;
      request.expected = tagged.expected;
      break;
    }
  }
  trace.push_back(traced(request, reply));
  return with_status(reply);
}

std::vector<std::uint8_t> Token::transmit(std::span<const std::uint8_t> command) {
  const std::lock_guard lock(mutex_);
  return core_->transmit(command);
}

}  // namespace sim
