// Smart-card readers: what the PC/SC transport needs of the system's smart-card service. A
// context is established once per driver; a reader is connected, asked for an attribute and
// sent APDUs. Results are the service's own codes (0 success). Retrying and checking the card's
// answer to reset are the driver's business.
#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace skf::platform {

// An established service context and a card connection; null for none.
using CardContext = void*;
using CardConnection = void*;

// The protocol a connection runs.
enum class CardProtocol : std::uint32_t { T0 = 1, T1 = 2 };

// Reader attributes, by the service's identifiers.
inline constexpr std::uint32_t kCardAttributeVendorSerial = 0x00010103;
inline constexpr std::uint32_t kCardAttributeAtr = 0x00090303;

// A context of user scope.
std::uint32_t card_establish(CardContext& context);
void card_release(CardContext context);

// The readers the service knows, in its order, each name followed by a NUL.
std::uint32_t card_list_readers(CardContext context, std::string& names);
std::uint32_t card_list_readers(CardContext context, std::wstring& names);

// Connects to the card in `reader`, shared with other processes, by T=0 or T=1.
std::uint32_t card_connect(CardContext context, const char* reader, CardConnection& card, CardProtocol& protocol);
std::uint32_t card_connect(CardContext context, const wchar_t* reader, CardConnection& card, CardProtocol& protocol);

// Reads an attribute into `buffer`; `length` receives its size.
std::uint32_t card_attribute(CardConnection card, std::uint32_t attribute, std::span<std::uint8_t> buffer,
                             std::uint32_t& length);

// One APDU out and its answer back, at most `answer.size()` bytes; `received` counts them.
std::uint32_t card_transmit(CardConnection card, CardProtocol protocol, std::span<const std::uint8_t> command,
                            std::span<std::uint8_t> answer, std::uint32_t& received);

// Ends the connection and leaves the card as it is.
void card_disconnect(CardConnection card);

}  // namespace skf::platform
