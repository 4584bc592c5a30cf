// The server's smart-card service: the machine's readers, as the shim forwards a host's WinSCard
// calls. Contexts and connections belong to the connection that made them.
#include <algorithm>
#include <string>

#include "sim/server/protocol.hpp"
#include "sim/server/server.hpp"

namespace sim::server {

namespace {

// The service's codes for what the session does not hold.
constexpr std::uint32_t kInvalidHandle = 0x80100003;
constexpr std::uint32_t kInvalidValue = 0x80100011;
constexpr std::uint32_t kProtocolMismatch = 0x8010000F;
// Room for any attribute a reader reports.
constexpr std::uint32_t kAttributeRoom = 1024;
// The protocols of the service's requests: T=0 and T=1.
constexpr std::uint32_t kProtocolMask = 0x3;

}  // namespace

bool answer_card_op(Machine& machine, Session& session, Op op, Fields& fields, Body& reply) {
  switch (op) {
    case Op::CardEstablish: {
      if (!fields.u32() || !fields.empty()) return false;
      std::uint64_t context = 0;
      const std::uint32_t error = machine.card_establish(context);
      if (error == 0) session.card_contexts.insert(context);
      reply.u32(error).u64(context);
      return true;
    }
    case Op::CardRelease: {
      const auto context = fields.u64();
      if (!context || !fields.empty()) return false;
      const bool held = session.card_contexts.erase(*context) != 0;
      if (held) machine.card_release(*context);
      reply.u32(held ? 0 : kInvalidHandle);
      return true;
    }
    case Op::CardReaders: {
      const auto context = fields.u64();
      if (!context || !fields.empty()) return false;
      std::string names;
      const std::uint32_t error =
          session.card_contexts.contains(*context) ? machine.card_list_readers(*context, names) : kInvalidHandle;
      reply.u32(error);
      if (error == 0) reply.bytes(std::span(reinterpret_cast<const std::uint8_t*>(names.data()), names.size()));
      return true;
    }
    case Op::CardConnect: {
      const auto context = fields.u64();
      const auto share = fields.u32();
      const auto protocols = fields.u32();
      const auto name = fields.rest();
      if (!context || !share || !protocols) return false;
      std::uint64_t card = 0;
      std::uint32_t protocol = 0;
      std::uint32_t error = kInvalidHandle;
      if (session.card_contexts.contains(*context)) {
        error = (*protocols & kProtocolMask) == 0
                    ? kInvalidValue
                    : machine.card_connect(*context, std::string(name.begin(), name.end()), card, protocol);
      }
      if (error == 0) session.cards[card] = protocol;
      reply.u32(error).u64(card).u32(protocol);
      return true;
    }
    case Op::CardDisconnect: {
      const auto card = fields.u64();
      if (!card || !fields.u32() || !fields.empty()) return false;
      const bool held = session.cards.erase(*card) != 0;
      if (held) machine.card_disconnect(*card);
      reply.u32(held ? 0 : kInvalidHandle);
      return true;
    }
    case Op::CardAttribute: {
      const auto card = fields.u64();
      const auto attribute = fields.u32();
      if (!card || !attribute || !fields.empty()) return false;
      std::vector<std::uint8_t> value(kAttributeRoom);
      std::uint32_t length = 0;
      const std::uint32_t error =
          session.cards.contains(*card) ? machine.card_attribute(*card, *attribute, value, length) : kInvalidHandle;
      reply.u32(error);
      if (error == 0) reply.bytes(std::span(value).first(std::min<std::size_t>(length, value.size())));
      return true;
    }
    case Op::CardTransmit: {
      const auto card = fields.u64();
      const auto protocol = fields.u32();
      const auto capacity = fields.u32();
      if (!card || !protocol || !capacity || *capacity > kMaxBody) return false;
      const auto command = fields.rest();
      std::vector<std::uint8_t> answer(*capacity);
      std::uint32_t received = 0;
      // A command goes by the protocol the connection runs, as the service demands.
      const auto held = session.cards.find(*card);
      const std::uint32_t error = held == session.cards.end() ? kInvalidHandle
                                  : held->second != *protocol ? kProtocolMismatch
                                                              : machine.card_transmit(*card, command, answer, received);
      reply.u32(error);
      if (error == 0) reply.bytes(std::span(answer).first(std::min<std::size_t>(received, answer.size())));
      return true;
    }
    default: return false;
  }
}

void close_cards(Machine& machine, Session& session) {
  for (const auto& [card, protocol] : session.cards) machine.card_disconnect(card);
  for (const std::uint64_t context : session.card_contexts) machine.card_release(context);
  session.cards.clear();
  session.card_contexts.clear();
}

}  // namespace sim::server
