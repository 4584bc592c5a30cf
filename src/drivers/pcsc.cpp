#include "drivers/pcsc.hpp"

#include <algorithm>
#include <array>
#include <memory>
#include <string>
#include <vector>

#include "base/caller_memory.hpp"
#include "platform/card.hpp"
#include "platform/system.hpp"

namespace skf::drivers {

namespace {

using platform::CardConnection;
using platform::CardProtocol;

constexpr std::array<std::uint8_t, 2> kAcceptedTypes{KV_DRV_PCSC, 96};
constexpr std::uint32_t kServiceAttempts = 10;
constexpr std::uint32_t kRemovedCardAttempts = 5;
constexpr std::uint32_t kRemovedCardPauseMs = 20;
constexpr std::size_t kSerialCompared = 32;
constexpr std::uint32_t kChunkMax = 260;  // the most that one GET RESPONSE may bring

struct PcscPrivate final : DriverPrivate {
  explicit PcscPrivate(const KV_DRV_PARAM& param) : DriverPrivate(param) {
    if (param.extra) {
      const auto* bytes = static_cast<const std::uint8_t*>(param.extra);
      atr_prefix.assign(bytes, bytes + param.extra_length);
    }
  }
  PcscPrivate(const PcscPrivate&) = delete;
  PcscPrivate& operator=(const PcscPrivate&) = delete;
  ~PcscPrivate() override { platform::card_release(service); }

  std::vector<std::uint8_t> atr_prefix;  // the configured first bytes of the card's answer to reset
  platform::CardContext service = nullptr;
};

// The device state of an open context.
struct CardBlock {
  CardConnection card = nullptr;
  CardProtocol protocol = CardProtocol::T1;
};

PcscPrivate* private_of(const KV_DRV_CTX* context) {
  return context ? static_cast<PcscPrivate*>(static_cast<DriverPrivate*>(context->private_data)) : nullptr;
}

CardBlock* block_of(const KV_DRV_CTX* context) {
  return context ? static_cast<CardBlock*>(context->device_state) : nullptr;
}

void close_device(void* state, platform::MutexHandle mutex) {
  const std::unique_ptr<CardBlock> block(static_cast<CardBlock*>(state));
  if (block) platform::card_disconnect(block->card);
  if (mutex) KV_SYS_MutexClose(mutex);
}

std::uint32_t create_mutex(platform::MutexHandle* slot, const std::string& name) {
  return KV_SYS_MutexCreateA(slot, name.c_str());
}
std::uint32_t create_mutex(platform::MutexHandle* slot, const std::wstring& name) {
  return KV_SYS_MutexCreateW(slot, name.c_str());
}

void log_connect(const PcscPrivate& record, const char* reader, std::uint32_t line = __builtin_LINE()) {
  if (record.log) record.log->LOG_Print(1, nullptr, nullptr, line, "SCardConnectA Dev:%s", reader);
}
void log_connect(const PcscPrivate& record, const wchar_t* reader, std::uint32_t line = __builtin_LINE()) {
  if (record.log) record.log->LOG_Print(1, nullptr, nullptr, line, "SCardConnectW Dev:%ls", reader);
}

template <typename Char>
std::basic_string<Char> mutex_name(const std::basic_string<Char>& reader) {
  constexpr const char* kPrefix = "Global\\KORVEL_DEVICE_";
  std::basic_string<Char> name(kPrefix, kPrefix + std::char_traits<char>::length(kPrefix));
  name += reader;
  std::replace(name.begin(), name.end(), Char{' '}, Char{'_'});
  return name;
}

// Calls `each` with every name of a NUL-separated list until it returns false.
template <typename Char, typename Each>
void for_each_name(const std::basic_string<Char>& names, Each each) {
  for (std::size_t at = 0; at < names.size();) {
    const std::size_t end = std::min(names.find(Char{0}, at), names.size());
    if (end == at) break;  // an empty name ends the list
    if (!each(names.substr(at, end - at))) return;
    at = end + 1;
  }
}

template <typename Char>
Char folded(Char c) {
  return c >= Char{'A'} && c <= Char{'Z'} ? static_cast<Char>(c - Char{'A'} + Char{'a'}) : c;
}

// Case-insensitive over at most 32 characters; the serial ends at its first NUL.
template <typename Char>
bool same_serial(const Char* from_path, std::span<const std::uint8_t> serial) {
  for (std::size_t i = 0; i < kSerialCompared; ++i) {
    const auto a = from_path[i];
    const auto b = static_cast<Char>(i < serial.size() ? serial[i] : 0);
    if (folded(a) != folded(b)) return false;
    if (a == Char{0}) return true;
  }
  return true;
}

template <typename Char>
std::uint32_t find_reader(KV_DRV_CTX* context, const Char* path, Char* reader) {
  const DriverLog log(context);
  PcscPrivate* record = private_of(context);
  if (!record || !path || !reader) return log.error(WIN_ERROR_INVALID_PARAMETER);
  // A path without room for a serial number after its prefix names no reader.
  if (std::char_traits<Char>::length(path) < kPcscPathPrefix) return log.error(WIN_ERROR_INVALID_PARAMETER);
  std::basic_string<Char> names;
  if (const std::uint32_t error = platform::card_list_readers(record->service, names)) return log.error(error);
  std::uint32_t result = pcsc::kUnknownReader;
  for_each_name(names, [&](const std::basic_string<Char>& name) {
    CardConnection card = nullptr;
    CardProtocol protocol{};
    if (const std::uint32_t error = platform::card_connect(record->service, name.c_str(), card, protocol)) {
      result = error;
      return false;
    }
    std::array<std::uint8_t, 264> serial{};
    std::uint32_t size = 0;
    const std::uint32_t error = platform::card_attribute(card, platform::kCardAttributeVendorSerial, serial, size);
    const bool match =
        error == 0 && same_serial(path + kPcscPathPrefix, std::span(serial).first(std::min<std::size_t>(size, 264)));
    platform::card_disconnect(card);
    if (error) {
      result = error;
      return false;
    }
    if (!match) return true;
    if (name.size() >= kPcscReaderName) {
      result = pcsc::kInsufficientBuffer;
    } else {
      std::copy(name.begin(), name.end(), reader);
      reader[name.size()] = Char{0};
      result = 0;
    }
    return false;
  });
  return result == 0 ? 0 : log.error(result);
}

template <typename Char>
std::uint32_t open_reader(KV_DRV_CTX* context, const Char* name, bool retries) {
  const DriverLog log(context);
  PcscPrivate* record = private_of(context);
  if (!record || !name) return log.error(WIN_ERROR_INVALID_PARAMETER);
  std::basic_string<Char> reader;
  if (name[0] == Char{'\\'}) {
    std::array<Char, kPcscReaderName> found{};
    if (const std::uint32_t error = find_reader(context, name, found.data())) return log.error(error);
    reader = found.data();
  } else {
    reader = name;
  }

  platform::Mutex mutex;
  {
    platform::MutexHandle slot = nullptr;
    if (const std::uint32_t error = create_mutex(&slot, mutex_name(reader))) return log.error(error);
    mutex.adopt(slot);
  }
  std::unique_ptr<CardBlock> block;
  try {
    block = std::make_unique<CardBlock>();
  } catch (const std::bad_alloc&) {
    return log.error(WIN_ERROR_NOT_ENOUGH_MEMORY);
  }

  // A failure leaves the context closed, whatever it held before.
  const KV_DRV_CTX previous = *context;
  const auto fail = [&](std::uint32_t error) {
    log.error(error);
    platform::card_disconnect(block->card);
    context->device_state = nullptr;
    context->device_mutex = nullptr;
    close_device(previous.device_state, previous.device_mutex);
    return error;
  };

  // The service may be restarting, or the card still settling: both are retried, on one count.
  for (std::uint32_t attempts = 1;; ++attempts) {
    log_connect(*record, reader.c_str());
    const std::uint32_t error = platform::card_connect(record->service, reader.c_str(), block->card, block->protocol);
    if (error == 0) break;
    if (!retries) return fail(error);
    if (error == pcsc::kServiceStopped) {
      if (attempts >= kServiceAttempts) return fail(error);
      platform::card_release(record->service);
      record->service = nullptr;
      if (const std::uint32_t again = platform::card_establish(record->service)) return fail(again);
    } else if (error == pcsc::kRemovedCard) {
      platform::sleep_ms(kRemovedCardPauseMs);
      if (attempts >= kRemovedCardAttempts) return fail(error);
    } else {
      return fail(error);
    }
  }

  context->device_state = block.get();
  std::uint32_t checked = 0;
  {
    const platform::MutexHold hold(mutex);
    checked = KV_PCSC_CheckAtr(context);
  }
  if (checked != 0) return fail(checked);
  context->device_state = block.release();
  context->device_mutex = mutex.detach();
  close_device(previous.device_state, previous.device_mutex);
  return 0;
}

template <typename Char>
std::uint32_t enumerate(KV_DRV_CTX* context, Char** list, std::uint32_t (*open)(KV_DRV_CTX*, const Char*)) {
  const DriverLog log(context);
  PcscPrivate* record = private_of(context);
  if (!record || !list) return log.error(WIN_ERROR_INVALID_PARAMETER);
  std::basic_string<Char> names;
  if (const std::uint32_t error = platform::card_list_readers(record->service, names)) return log.error(error);
  Char* out = nullptr;
  try {
    out = allocate_for_caller<Char>(names.size() + 1);
  } catch (const std::bad_alloc&) {
    return log.error(WIN_ERROR_NOT_ENOUGH_MEMORY);
  }
  std::size_t used = 0;
  for_each_name(names, [&](const std::basic_string<Char>& name) {
    if (open(context, name.c_str()) == 0) {
      KV_PCSC_Close(context);
      std::copy(name.begin(), name.end(), out + used);
      used += name.size();
      out[used++] = Char{0};
    }
    return true;
  });
  if (used == 0) {
    KV_DRV_FreeMem(out);
    return log.error(KVR_E_NO_DEVICE_FOUND);
  }
  out[used] = Char{0};
  *list = out;
  return 0;
}

}  // namespace

const KV_DRV_METH kPcscMethods{
    .CreateDrv = KV_PCSC_Create,
    .EnumDev = KV_PCSC_Enum,
    .OpenDev = KV_PCSC_Open,
    .CreateDrvW = KV_PCSC_Create,
    .EnumDevW = KV_PCSC_EnumW,
    .OpenDevW = KV_PCSC_OpenW,
    .CloseDev = KV_PCSC_Close,
    .SendData = nullptr,
    .RecvData = nullptr,
    .TransmitData = KV_PCSC_Transmit,
    .DestroyDrv = KV_PCSC_Destroy,
    .LockDev = KV_DRV_Lock,
    .UnlockDev = KV_DRV_Unlock,
    .FreeMem = KV_DRV_FreeMem,
    .SetDevRes = nullptr,
};

}  // namespace skf::drivers

using skf::drivers::block_of;
using skf::drivers::private_of;

std::uint32_t KV_PCSC_Create(const KV_DRV_PARAM* param, KV_DRV_CTX** context) {
  if (const std::uint32_t error =
          skf::drivers::create_driver<skf::drivers::PcscPrivate>(param, context, skf::drivers::kAcceptedTypes)) {
    return error;
  }
  if (const std::uint32_t error = skf::platform::card_establish(private_of(*context)->service)) {
    KV_DRV_Destroy(*context, nullptr);
    *context = nullptr;
    return skf::drivers::DriverLog(param->log).error(error);
  }
  return 0;
}

std::uint32_t KV_PCSC_Enum(KV_DRV_CTX* context, char** list) {
  return skf::drivers::enumerate(context, list, KV_PCSC_Open);
}

std::uint32_t KV_PCSC_EnumW(KV_DRV_CTX* context, wchar_t** list) {
  return skf::drivers::enumerate(context, list, KV_PCSC_OpenW);
}

std::uint32_t KV_PCSC_Open(KV_DRV_CTX* context, const char* name) {
  return skf::drivers::open_reader(context, name, true);
}

// The wide open connects once, without the retries of the narrow one.
std::uint32_t KV_PCSC_OpenW(KV_DRV_CTX* context, const wchar_t* name) {
  return skf::drivers::open_reader(context, name, false);
}

void KV_PCSC_Close(KV_DRV_CTX* context) {
  if (!context) return;
  skf::drivers::close_device(context->device_state, context->device_mutex);
  context->device_state = nullptr;
  context->device_mutex = nullptr;
}

std::uint32_t KV_PCSC_Transmit(KV_DRV_CTX* context, const std::uint8_t* command, std::uint32_t command_length,
                               std::uint8_t* response, std::uint32_t response_capacity,
                               std::uint32_t* response_length) {
  namespace pcsc = skf::pcsc;
  using Shown = skf::drivers::DriverLog::Shown;
  const skf::drivers::DriverLog log(context);
  const skf::drivers::CardBlock* block = block_of(context);
  if (!block || !command || !response || !response_length) return log.error(skf::WIN_ERROR_INVALID_PARAMETER);
  log.sent({command, command_length}, 3, Shown::ApduHeader);
  std::uint32_t received = 0;
  if (const std::uint32_t error = skf::platform::card_transmit(block->card, block->protocol, {command, command_length},
                                                               {response, response_capacity}, received)) {
    return log.error(error);
  }
  received = std::min(received, response_capacity);
  log.received({response, received}, 3, Shown::StatusWord);
  // Every answer ends in a status word; one without is no answer.
  if (received < 2) return log.error(pcsc::kCommError);

  // More is waiting while the status word is 61 xx: each chunk lands over the status word before it.
  std::uint32_t position = received - 2;
  while (response[position] == 0x61) {
    const std::uint32_t room = std::min(skf::drivers::kChunkMax, response_capacity - position);
    if (room < 2) return log.error(pcsc::kInsufficientBuffer);
    const std::array<std::uint8_t, 5> get_response{0x00, 0xC0, 0x00, 0x00, response[position + 1]};
    std::uint32_t got = 0;
    if (const std::uint32_t error = skf::platform::card_transmit(block->card, block->protocol, get_response,
                                                                 {response + position, room}, got)) {
      return log.error(error);
    }
    got = std::min(got, room);
    log.received({response + position, got}, 3, Shown::StatusWord);
    if (got < 2) return log.error(pcsc::kCommError);
    // A chunk without data that asks for yet another chunk would never end.
    if (got == 2 && response[position] == 0x61) return log.error(pcsc::kCommError);
    position += got - 2;
  }
  *response_length = position + 2;
  return 0;
}

void KV_PCSC_Destroy(KV_DRV_CTX* context) { KV_DRV_Destroy(context, KV_PCSC_Close); }

std::uint32_t KV_PCSC_FindReader(KV_DRV_CTX* context, const char* path, char reader[kPcscReaderName]) {
  return skf::drivers::find_reader(context, path, reader);
}

std::uint32_t KV_PCSC_FindReaderW(KV_DRV_CTX* context, const wchar_t* path, wchar_t reader[kPcscReaderName]) {
  return skf::drivers::find_reader(context, path, reader);
}

std::uint32_t KV_PCSC_CheckAtr(KV_DRV_CTX* context) {
  const skf::drivers::CardBlock* block = block_of(context);
  const skf::drivers::PcscPrivate* record = private_of(context);
  if (!block || !record) return skf::WIN_ERROR_INVALID_PARAMETER;
  std::array<std::uint8_t, 64> atr{};
  std::uint32_t length = 0;
  if (const std::uint32_t error =
          skf::platform::card_attribute(block->card, skf::platform::kCardAttributeAtr, atr, length)) {
    return error;
  }
  const auto& prefix = record->atr_prefix;
  if (prefix.size() < 2 || std::min<std::size_t>(length, atr.size()) < 2) return skf::KVR_DEVICE_UNKOWN;
  return atr[0] == prefix[0] && atr[1] == prefix[1] ? 0 : skf::KVR_DEVICE_UNKOWN;
}

void KV_PCSC_FreePriv(void* record) {
  const std::unique_ptr<skf::drivers::DriverPrivate> owner(static_cast<skf::drivers::DriverPrivate*>(record));
}
