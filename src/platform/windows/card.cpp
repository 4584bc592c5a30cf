// Smart-card readers over WinSCard.
#include <windows.h>
#include <winscard.h>

#include <string>

#include "platform/card.hpp"

namespace skf::platform {

namespace {

// The protocol travels to the service as its own protocol value.
static_assert(static_cast<DWORD>(CardProtocol::T0) == SCARD_PROTOCOL_T0);
static_assert(static_cast<DWORD>(CardProtocol::T1) == SCARD_PROTOCOL_T1);

SCARDCONTEXT context_of(CardContext context) { return reinterpret_cast<SCARDCONTEXT>(context); }
SCARDHANDLE card_of(CardConnection card) { return reinterpret_cast<SCARDHANDLE>(card); }

// The service allocates the list; it is copied without the empty name that ends it.
template <typename Char, typename List>
std::uint32_t list_readers(CardContext context, std::basic_string<Char>& names, List list) {
  names.clear();
  Char* listed = nullptr;
  DWORD length = SCARD_AUTOALLOCATE;
  const LONG result = list(context_of(context), nullptr, reinterpret_cast<Char*>(&listed), &length);
  if (result != SCARD_S_SUCCESS) return static_cast<std::uint32_t>(result);
  std::uint32_t error = 0;
  try {
    if (listed && length > 0) names.assign(listed, length - 1);
  } catch (...) {
    error = ERROR_NOT_ENOUGH_MEMORY;
  }
  SCardFreeMemory(context_of(context), listed);
  return error;
}

template <typename Char, typename Connect>
std::uint32_t connect(CardContext context, const Char* reader, CardConnection& card, CardProtocol& protocol,
                      Connect connect_call) {
  SCARDHANDLE handle = 0;
  DWORD active = 0;
  const LONG result = connect_call(context_of(context), reader, SCARD_SHARE_SHARED,
                                   SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1, &handle, &active);
  card = result == SCARD_S_SUCCESS ? reinterpret_cast<CardConnection>(handle) : nullptr;
  protocol = active == SCARD_PROTOCOL_T0 ? CardProtocol::T0 : CardProtocol::T1;
  return static_cast<std::uint32_t>(result);
}

}  // namespace

std::uint32_t card_establish(CardContext& context) {
  SCARDCONTEXT established = 0;
  const LONG result = SCardEstablishContext(SCARD_SCOPE_USER, nullptr, nullptr, &established);
  context = result == SCARD_S_SUCCESS ? reinterpret_cast<CardContext>(established) : nullptr;
  return static_cast<std::uint32_t>(result);
}

void card_release(CardContext context) {
  if (context) SCardReleaseContext(context_of(context));
}

std::uint32_t card_list_readers(CardContext context, std::string& names) {
  return list_readers(context, names, SCardListReadersA);
}
std::uint32_t card_list_readers(CardContext context, std::wstring& names) {
  return list_readers(context, names, SCardListReadersW);
}

std::uint32_t card_connect(CardContext context, const char* reader, CardConnection& card, CardProtocol& protocol) {
  return connect(context, reader, card, protocol, SCardConnectA);
}
std::uint32_t card_connect(CardContext context, const wchar_t* reader, CardConnection& card, CardProtocol& protocol) {
  return connect(context, reader, card, protocol, SCardConnectW);
}

std::uint32_t card_attribute(CardConnection card, std::uint32_t attribute, std::span<std::uint8_t> buffer,
                             std::uint32_t& length) {
  DWORD size = static_cast<DWORD>(buffer.size());
  const LONG result = SCardGetAttrib(card_of(card), attribute, buffer.data(), &size);
  length = result == SCARD_S_SUCCESS ? size : 0;
  return static_cast<std::uint32_t>(result);
}

std::uint32_t card_transmit(CardConnection card, CardProtocol protocol, std::span<const std::uint8_t> command,
                            std::span<std::uint8_t> answer, std::uint32_t& received) {
  // Built here rather than taken from the system's data exports.
  const SCARD_IO_REQUEST information{static_cast<DWORD>(protocol), sizeof(SCARD_IO_REQUEST)};
  DWORD length = static_cast<DWORD>(answer.size());
  const LONG result = SCardTransmit(card_of(card), &information, command.data(), static_cast<DWORD>(command.size()),
                                    nullptr, answer.data(), &length);
  received = result == SCARD_S_SUCCESS ? length : 0;
  return static_cast<std::uint32_t>(result);
}

void card_disconnect(CardConnection card) {
  if (card) SCardDisconnect(card_of(card), SCARD_LEAVE_CARD);
}

}  // namespace skf::platform
