// Smart-card readers of the simulated machine, answering as the system's smart-card service
// does: contexts, a reader list, shared connections, two attributes and APDU exchanges, with the
// service's result codes. A long answer may be handed out in chunks (61 xx and GET RESPONSE).
#include <algorithm>
#include <exception>
#include <utility>

#include "sim/machine.hpp"

namespace sim {

namespace {

namespace scard {
constexpr std::uint32_t kInternalError = 0x80100001;
constexpr std::uint32_t kInvalidHandle = 0x80100003;
constexpr std::uint32_t kInsufficientBuffer = 0x80100008;
constexpr std::uint32_t kUnknownReader = 0x80100009;
constexpr std::uint32_t kUnsupportedFeature = 0x80100022;
constexpr std::uint32_t kServiceStopped = 0x8010001E;
constexpr std::uint32_t kNoReadersAvailable = 0x8010002E;
constexpr std::uint32_t kRemovedCard = 0x80100069;
}  // namespace scard

constexpr std::uint32_t kAttributeVendorSerial = 0x00010103;
constexpr std::uint32_t kAttributeAtr = 0x00090303;
constexpr std::uint32_t kProtocolT1 = 2;
constexpr std::size_t kMostPerChunk = 256;

bool is_get_response(std::span<const std::uint8_t> command) {
  return command.size() == 5 && command[0] == 0x00 && command[1] == 0xC0 && command[2] == 0 && command[3] == 0;
}

// The next chunk of `rest` (its status word last): at most `most` data bytes, then 61 xx while
// more is left, else the final status word.
std::vector<std::uint8_t> next_chunk(std::vector<std::uint8_t>& rest, std::size_t most) {
  const std::size_t data = rest.size() - 2;
  if (data <= most) return std::exchange(rest, {});
  std::vector<std::uint8_t> chunk(rest.begin(), rest.begin() + static_cast<std::ptrdiff_t>(most));
  rest.erase(rest.begin(), rest.begin() + static_cast<std::ptrdiff_t>(most));
  const std::size_t left = rest.size() - 2;
  chunk.push_back(0x61);
  chunk.push_back(static_cast<std::uint8_t>(std::min(left, kMostPerChunk)));
  return chunk;
}

}  // namespace

Machine::Reader* Machine::reader(const std::string& name) {
  const auto found = std::find_if(readers_.begin(), readers_.end(), [&](const Reader& r) { return r.name == name; });
  return found == readers_.end() ? nullptr : &*found;
}

Token& Machine::add_reader(std::string name, std::string serial, std::vector<std::uint8_t> atr,
                           Personality personality) {
  const std::lock_guard lock(mutex_);
  Reader* known = reader(name);
  if (!known) known = &readers_.emplace_back();
  known->name = std::move(name);
  known->serial = std::move(serial);
  known->atr = std::move(atr);
  known->token = std::make_shared<Token>(std::move(personality));
  known->present = true;
  ++known->generation;
  return *known->token;
}

void Machine::unplug_reader(const std::string& name) {
  const std::lock_guard lock(mutex_);
  if (Reader* r = reader(name)) r->present = false;
}

void Machine::plug_reader(const std::string& name) {
  const std::lock_guard lock(mutex_);
  Reader* r = reader(name);
  if (!r || r->present) return;
  r->present = true;
  ++r->generation;
  r->token->power_cycle();
}

void Machine::answer_in_chunks(const std::string& name, std::size_t bytes) {
  const std::lock_guard lock(mutex_);
  if (Reader* r = reader(name)) r->chunk = bytes;
}

void Machine::fail_connects(std::uint32_t error, unsigned count) {
  const std::lock_guard lock(mutex_);
  connect_fault_ = error;
  connect_faults_ = count;
}

unsigned Machine::connect_attempts() const {
  const std::lock_guard lock(mutex_);
  return connect_attempts_;
}

std::size_t Machine::open_card_handles() const {
  const std::lock_guard lock(mutex_);
  return card_contexts_.size() + cards_.size();
}

std::vector<std::vector<std::uint8_t>> Machine::card_commands() const {
  const std::lock_guard lock(mutex_);
  return card_commands_;
}

std::uint32_t Machine::card_establish(std::uint64_t& context) {
  const std::lock_guard lock(mutex_);
  context = next_id_++;
  card_contexts_[context] = service_run_;
  return 0;
}

void Machine::card_release(std::uint64_t context) {
  const std::lock_guard lock(mutex_);
  card_contexts_.erase(context);
}

std::uint32_t Machine::card_list_readers(std::uint64_t context, std::string& names) const {
  names.clear();
  const std::lock_guard lock(mutex_);
  const auto found = card_contexts_.find(context);
  if (found == card_contexts_.end() || found->second != service_run_) return scard::kInvalidHandle;
  for (const Reader& r : readers_) {
    if (!r.present) continue;
    names += r.name;
    names.push_back('\0');
  }
  return names.empty() ? scard::kNoReadersAvailable : 0;
}

std::uint32_t Machine::card_connect(std::uint64_t context, const std::string& name, std::uint64_t& card,
                                    std::uint32_t& protocol) {
  card = 0;
  protocol = 0;
  const std::lock_guard lock(mutex_);
  ++connect_attempts_;
  const auto found = card_contexts_.find(context);
  if (found == card_contexts_.end() || found->second != service_run_) return scard::kInvalidHandle;
  if (connect_faults_ > 0) {
    --connect_faults_;
    // A restart ends the contexts of the service run before it.
    if (connect_fault_ == scard::kServiceStopped) ++service_run_;
    return connect_fault_;
  }
  const Reader* r = reader(name);
  if (!r || !r->present) return scard::kUnknownReader;
  card = next_id_++;
  cards_[card] = CardHandle{r->name, r->generation, {}};
  protocol = kProtocolT1;
  return 0;
}

std::uint32_t Machine::card_attribute(std::uint64_t card, std::uint32_t attribute, std::span<std::uint8_t> buffer,
                                      std::uint32_t& length) {
  length = 0;
  const std::lock_guard lock(mutex_);
  const auto found = cards_.find(card);
  if (found == cards_.end()) return scard::kInvalidHandle;
  const Reader* r = reader(found->second.reader);
  if (!r || !r->present || r->generation != found->second.generation) return scard::kRemovedCard;
  std::vector<std::uint8_t> value;
  if (attribute == kAttributeVendorSerial) {
    value.assign(r->serial.begin(), r->serial.end());
  } else if (attribute == kAttributeAtr) {
    value = r->atr;
  } else {
    return scard::kUnsupportedFeature;
  }
  if (value.size() > buffer.size()) return scard::kInsufficientBuffer;
  std::copy(value.begin(), value.end(), buffer.begin());
  length = static_cast<std::uint32_t>(value.size());
  return 0;
}

std::uint32_t Machine::card_transmit(std::uint64_t card, std::span<const std::uint8_t> command,
                                     std::span<std::uint8_t> answer, std::uint32_t& returned) {
  returned = 0;
  std::shared_ptr<Token> token;
  std::vector<std::uint8_t> reply;
  std::size_t chunk = 0;
  {
    const std::lock_guard lock(mutex_);
    card_commands_.emplace_back(command.begin(), command.end());
    const auto found = cards_.find(card);
    if (found == cards_.end()) return scard::kInvalidHandle;
    const Reader* r = reader(found->second.reader);
    if (!r || !r->present || r->generation != found->second.generation) return scard::kRemovedCard;
    if (r->token->unreachable()) return scard::kRemovedCard;
    chunk = r->chunk;
    std::vector<std::uint8_t>& rest = found->second.rest;
    if (!rest.empty() && is_get_response(command)) {
      const std::size_t asked = command[4] == 0 ? kMostPerChunk : command[4];
      reply = next_chunk(rest, asked);
    } else {
      rest.clear();
      token = r->token;
    }
  }
  if (token) {
    try {
      reply = token->transmit(command);
    } catch (const std::exception&) {
      return scard::kInternalError;  // the simulation failed; the host sees a service error
    }
    if (chunk > 0 && reply.size() - 2 > chunk) {
      const std::lock_guard lock(mutex_);
      const auto found = cards_.find(card);
      if (found != cards_.end()) {
        found->second.rest = std::move(reply);
        reply = next_chunk(found->second.rest, chunk);
      }
    }
  }
  if (reply.size() > answer.size()) return scard::kInsufficientBuffer;
  std::copy(reply.begin(), reply.end(), answer.begin());
  returned = static_cast<std::uint32_t>(reply.size());
  return 0;
}

void Machine::card_disconnect(std::uint64_t card) {
  const std::lock_guard lock(mutex_);
  cards_.erase(card);
}

}  // namespace sim
