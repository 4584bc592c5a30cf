// The smart-card service of the simulated machine. Wine offers no readers of its own, so every
// context is the server's: its readers are the simulated ones, and their cards the simulated
// tokens. Memory that a call allocates for the caller is the shim's until SCardFreeMemory; any
// other memory is handed to the system. Test infrastructure: never installed.
#include <windows.h>
// After windows.h, which it needs.
#include <winscard.h>

#include <cstring>
#include <map>
#include <memory>
#include <vector>

#include "tests/wine/shim/connection.hpp"
#include "tests/wine/shim/redirects.hpp"

namespace shim {

namespace {

// ---- Results handed to the caller: into its buffer, or into memory allocated for it.

SRWLOCK memory_lock = SRWLOCK_INIT;
// Made on first use and never destroyed, as the handle table.
std::map<const void*, std::unique_ptr<std::uint8_t[]>>* allocations = nullptr;

// Copies `value` out as the service does: only its size for a null buffer, the allocation for
// SCARD_AUTOALLOCATE (the buffer argument then receives a pointer), else into a buffer that must
// hold it. `length` counts elements of `Unit`.
template <typename Unit>
LONG hand_out(const std::vector<Unit>& value, Unit* buffer, DWORD* length) {
  if (!length) return SCARD_E_INVALID_PARAMETER;
  const auto needed = static_cast<DWORD>(value.size());
  if (!buffer) {
    *length = needed;
    return SCARD_S_SUCCESS;
  }
  if (*length == SCARD_AUTOALLOCATE) {
    auto memory = std::make_unique<std::uint8_t[]>(value.size() * sizeof(Unit));
    std::memcpy(memory.get(), value.data(), value.size() * sizeof(Unit));
    Unit* const address = reinterpret_cast<Unit*>(memory.get());
    {
      const ExclusiveLock hold(memory_lock);
      if (!allocations) {
        allocations =
            new std::map<const void*, std::unique_ptr<std::uint8_t[]>>;  // NOLINT(cppcoreguidelines-owning-memory)
      }
      (*allocations)[address] = std::move(memory);
    }
    std::memcpy(reinterpret_cast<Unit**>(buffer), &address, sizeof address);
    *length = needed;
    return SCARD_S_SUCCESS;
  }
  const DWORD capacity = *length;
  *length = needed;
  if (capacity < needed) return SCARD_E_INSUFFICIENT_BUFFER;
  std::memcpy(buffer, value.data(), value.size() * sizeof(Unit));
  return SCARD_S_SUCCESS;
}

LONG WINAPI free_memory(SCARDCONTEXT context, LPCVOID memory) {
  {
    const ExclusiveLock hold(memory_lock);
    if (allocations && allocations->erase(memory) != 0) return SCARD_S_SUCCESS;
  }
  return SCardFreeMemory(context, memory);
}

// ---- The calls, each one exchange.

// The error the server answered, and the fields after it; SCARD_E_NO_SERVICE when it is gone.
struct Answer {
  LONG error = SCARD_E_NO_SERVICE;
  std::vector<std::uint8_t> body;
  Fields fields{std::span<const std::uint8_t>{}};
};

// Not copied or moved: the fields read the body in place.
void ask(const Body& body, Answer& answer) {
  auto reply = exchange(body);
  if (!reply) return;
  answer.body = std::move(*reply);
  answer.fields = Fields(answer.body);
  const auto error = answer.fields.u32();
  answer.error = error ? static_cast<LONG>(*error) : SCARD_F_COMM_ERROR;
}

LONG WINAPI establish_context(DWORD scope, LPCVOID, LPCVOID, LPSCARDCONTEXT context) {
  if (!context) return SCARD_E_INVALID_PARAMETER;
  Answer answer;
  ask(request(Op::CardEstablish).u32(scope), answer);
  if (answer.error != SCARD_S_SUCCESS) return answer.error;
  const auto id = answer.fields.u64();
  if (!id) return SCARD_F_COMM_ERROR;
  *context = static_cast<SCARDCONTEXT>(*id);
  return SCARD_S_SUCCESS;
}

LONG WINAPI release_context(SCARDCONTEXT context) {
  Answer answer;
  ask(request(Op::CardRelease).u64(context), answer);
  return answer.error;
}

// The reader names, each followed by a NUL, and one more NUL.
template <typename Char>
LONG WINAPI list_readers(SCARDCONTEXT context, const Char*, Char* readers, LPDWORD length) {
  Answer answer;
  ask(request(Op::CardReaders).u64(context), answer);
  if (answer.error != SCARD_S_SUCCESS) return answer.error;
  std::vector<Char> names;
  for (const std::uint8_t byte : answer.fields.rest()) names.push_back(static_cast<Char>(byte));
  names.push_back(Char{0});
  return hand_out(names, readers, length);
}

template <typename Char>
LONG WINAPI connect(SCARDCONTEXT context, const Char* reader, DWORD share, DWORD protocols, LPSCARDHANDLE card,
                    LPDWORD active) {
  if (!reader || !card || !active) return SCARD_E_INVALID_PARAMETER;
  const auto name = narrow(reader);
  if (!name) return SCARD_E_UNKNOWN_READER;
  Answer answer;
  ask(request(Op::CardConnect).u64(context).u32(share).u32(protocols).bytes(as_bytes(*name)), answer);
  if (answer.error != SCARD_S_SUCCESS) return answer.error;
  const auto id = answer.fields.u64();
  const auto protocol = answer.fields.u32();
  if (!id || !protocol) return SCARD_F_COMM_ERROR;
  *card = static_cast<SCARDHANDLE>(*id);
  *active = *protocol;
  return SCARD_S_SUCCESS;
}

LONG WINAPI disconnect(SCARDHANDLE card, DWORD disposition) {
  Answer answer;
  ask(request(Op::CardDisconnect).u64(card).u32(disposition), answer);
  return answer.error;
}

LONG WINAPI get_attribute(SCARDHANDLE card, DWORD attribute, LPBYTE value, LPDWORD length) {
  Answer answer;
  ask(request(Op::CardAttribute).u64(card).u32(attribute), answer);
  if (answer.error != SCARD_S_SUCCESS) return answer.error;
  const auto bytes = answer.fields.rest();
  return hand_out(std::vector<std::uint8_t>(bytes.begin(), bytes.end()), value, length);
}

LONG WINAPI transmit(SCARDHANDLE card, LPCSCARD_IO_REQUEST send_pci, LPCBYTE command, DWORD command_length,
                     LPSCARD_IO_REQUEST receive_pci, LPBYTE response, LPDWORD response_length) {
  if (!send_pci || (!command && command_length > 0) || !response || !response_length) {
    return SCARD_E_INVALID_PARAMETER;
  }
  Answer answer;
  ask(request(Op::CardTransmit)
          .u64(card)
          .u32(send_pci->dwProtocol)
          .u32(*response_length)
          .bytes({command, command_length}),
      answer);
  if (answer.error != SCARD_S_SUCCESS) return answer.error;
  const auto data = answer.fields.rest();
  if (data.size() > *response_length) return SCARD_E_INSUFFICIENT_BUFFER;
  std::memcpy(response, data.data(), data.size());
  *response_length = static_cast<DWORD>(data.size());
  if (receive_pci) {
    receive_pci->dwProtocol = send_pci->dwProtocol;
    receive_pci->cbPciLength = sizeof(SCARD_IO_REQUEST);
  }
  return SCARD_S_SUCCESS;
}

const Redirect redirects[] = {
    {"SCardEstablishContext", L"winscard.dll", address_of(&establish_context)},
    {"SCardReleaseContext", L"winscard.dll", address_of(&release_context)},
    {"SCardListReadersA", L"winscard.dll", address_of(&list_readers<char>)},
    {"SCardListReadersW", L"winscard.dll", address_of(&list_readers<wchar_t>)},
    {"SCardFreeMemory", L"winscard.dll", address_of(&free_memory)},
    {"SCardConnectA", L"winscard.dll", address_of(&connect<char>)},
    {"SCardConnectW", L"winscard.dll", address_of(&connect<wchar_t>)},
    {"SCardDisconnect", L"winscard.dll", address_of(&disconnect)},
    {"SCardGetAttrib", L"winscard.dll", address_of(&get_attribute)},
    {"SCardTransmit", L"winscard.dll", address_of(&transmit)},
};

}  // namespace

std::span<const Redirect> card_redirects() { return redirects; }

}  // namespace shim
