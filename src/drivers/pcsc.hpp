// Transport types 16 and 96: the token is a smart card, or presents itself as a reader with a
// card, reached through the system's PC/SC service. Commands are APDUs exchanged in one call,
// which also collects an answer that the card hands out in chunks (61 xx, GET RESPONSE).
#pragma once

#include "drivers/driver.hpp"

// PC/SC results the driver tells apart or reports itself.
namespace skf::pcsc {
inline constexpr std::uint32_t kInsufficientBuffer = 0x80100008;  // an answer has no room left
inline constexpr std::uint32_t kUnknownReader = 0x80100009;
inline constexpr std::uint32_t kCommError = 0x80100013;  // an answer without its status word, or that never ends
inline constexpr std::uint32_t kServiceStopped = 0x8010001E;
inline constexpr std::uint32_t kNoReaders = 0x8010002E;
inline constexpr std::uint32_t kRemovedCard = 0x80100069;
}  // namespace skf::pcsc

// The characters of a device-interface path before the reader's serial number.
inline constexpr std::size_t kPcscPathPrefix = 26;
inline constexpr std::size_t kPcscReaderName = 260;

std::uint32_t KV_PCSC_Create(const KV_DRV_PARAM* param, KV_DRV_CTX** context);
std::uint32_t KV_PCSC_Enum(KV_DRV_CTX* context, char** list);
std::uint32_t KV_PCSC_EnumW(KV_DRV_CTX* context, wchar_t** list);
// A reader name, or a device-interface path (starting with a backslash) whose serial number names
// the reader.
std::uint32_t KV_PCSC_Open(KV_DRV_CTX* context, const char* name);
std::uint32_t KV_PCSC_OpenW(KV_DRV_CTX* context, const wchar_t* name);
void KV_PCSC_Close(KV_DRV_CTX* context);
// One command and its whole answer: all its data, then the final status word.
std::uint32_t KV_PCSC_Transmit(KV_DRV_CTX* context, const std::uint8_t* command, std::uint32_t command_length,
                               std::uint8_t* response, std::uint32_t response_capacity, std::uint32_t* response_length);
void KV_PCSC_Destroy(KV_DRV_CTX* context);
// The reader whose serial number the device path carries from its 27th character on.
std::uint32_t KV_PCSC_FindReader(KV_DRV_CTX* context, const char* path, char reader[kPcscReaderName]);
std::uint32_t KV_PCSC_FindReaderW(KV_DRV_CTX* context, const wchar_t* path, wchar_t reader[kPcscReaderName]);
// The open card's answer to reset begins with the configured two bytes: 0, KVR_DEVICE_UNKOWN, or
// the failure of reading it.
std::uint32_t KV_PCSC_CheckAtr(KV_DRV_CTX* context);
// Releases a private record: the prefix copy and the PC/SC context with it.
void KV_PCSC_FreePriv(void* record);

namespace skf::drivers {
extern const KV_DRV_METH kPcscMethods;
}
