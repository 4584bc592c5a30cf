// Smart-card readers of the native build, served by the installed machine.
#include <memory>
#include <string>

#include "platform/card.hpp"
#include "platform/native/machine.hpp"

namespace skf::platform {

namespace {

// What a context or connection points at: the machine that made it and its id there.
struct Opened {
  std::shared_ptr<Machine> machine;
  std::uint64_t id;
};

const Opened* opened(void* handle) { return static_cast<const Opened*>(handle); }

constexpr std::uint32_t kCardInvalidHandle = 0x80100003;
constexpr std::uint32_t kNotEnoughMemory = 8;

template <typename Char>
std::string narrow(const Char* text) {
  std::string out;
  for (; text && *text; ++text) out.push_back(static_cast<char>(*text));
  return out;
}

std::uint32_t connect(CardContext context, const std::string& reader, CardConnection& card, CardProtocol& protocol) {
  card = nullptr;
  protocol = CardProtocol::T1;
  const Opened* owner = opened(context);
  if (!owner) return kCardInvalidHandle;
  std::uint64_t id = 0;
  std::uint32_t active = 0;
  if (const std::uint32_t error = owner->machine->card_connect(owner->id, reader, id, active)) return error;
  protocol = active == 1 ? CardProtocol::T0 : CardProtocol::T1;
  try {
    card = std::make_unique<Opened>(Opened{owner->machine, id}).release();
  } catch (...) {
    owner->machine->card_disconnect(id);
    return kNotEnoughMemory;
  }
  return 0;
}

}  // namespace

std::uint32_t card_establish(CardContext& context) {
  context = nullptr;
  const auto machine = installed_machine();
  if (!machine) return Machine::kCardNoService;
  std::uint64_t id = 0;
  if (const std::uint32_t error = machine->card_establish(id)) return error;
  try {
    context = std::make_unique<Opened>(Opened{machine, id}).release();
  } catch (...) {
    machine->card_release(id);
    return kNotEnoughMemory;
  }
  return 0;
}

void card_release(CardContext context) {
  if (!context) return;
  const std::unique_ptr<const Opened> owner(opened(context));
  owner->machine->card_release(owner->id);
}

std::uint32_t card_list_readers(CardContext context, std::string& names) {
  names.clear();
  const Opened* owner = opened(context);
  if (!owner) return kCardInvalidHandle;
  return owner->machine->card_list_readers(owner->id, names);
}

std::uint32_t card_list_readers(CardContext context, std::wstring& names) {
  std::string narrow_names;
  const std::uint32_t error = card_list_readers(context, narrow_names);
  names.assign(narrow_names.begin(), narrow_names.end());
  return error;
}

std::uint32_t card_connect(CardContext context, const char* reader, CardConnection& card, CardProtocol& protocol) {
  return connect(context, narrow(reader), card, protocol);
}

std::uint32_t card_connect(CardContext context, const wchar_t* reader, CardConnection& card, CardProtocol& protocol) {
  return connect(context, narrow(reader), card, protocol);
}

std::uint32_t card_attribute(CardConnection card, std::uint32_t attribute, std::span<std::uint8_t> buffer,
                             std::uint32_t& length) {
  length = 0;
  const Opened* connection = opened(card);
  if (!connection) return kCardInvalidHandle;
  return connection->machine->card_attribute(connection->id, attribute, buffer, length);
}

std::uint32_t card_transmit(CardConnection card, CardProtocol /*protocol*/, std::span<const std::uint8_t> command,
                            std::span<std::uint8_t> answer, std::uint32_t& received) {
  received = 0;
  const Opened* connection = opened(card);
  if (!connection) return kCardInvalidHandle;
  return connection->machine->card_transmit(connection->id, command, answer, received);
}

void card_disconnect(CardConnection card) {
  if (!card) return;
  const std::unique_ptr<const Opened> connection(opened(card));
  connection->machine->card_disconnect(connection->id);
}

}  // namespace skf::platform
