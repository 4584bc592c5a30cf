// Transport type 18: the token is a removable drive; frames travel in the vendor SCSI commands
// 0xC0 (write a command block) and 0xC1 (read the answer).
#pragma once

#include "drivers/driver.hpp"

std::uint32_t KV_MS_Create(const KV_DRV_PARAM* param, KV_DRV_CTX** context);
std::uint32_t KV_MS_Enum(KV_DRV_CTX* context, char** list);
std::uint32_t KV_MS_EnumW(KV_DRV_CTX* context, wchar_t** list);
std::uint32_t KV_MS_Open(KV_DRV_CTX* context, const char* name);
std::uint32_t KV_MS_OpenW(KV_DRV_CTX* context, const wchar_t* name);
void KV_MS_Close(KV_DRV_CTX* context);
std::uint32_t KV_MS_Send(KV_DRV_CTX* context, const std::uint8_t* data, std::uint32_t length);
std::uint32_t KV_MS_Recv(KV_DRV_CTX* context, std::uint8_t* buffer, std::uint32_t length, std::uint32_t* count);
void KV_MS_Destroy(KV_DRV_CTX* context);
std::uint32_t KV_MS_Handshake(KV_DRV_CTX* context);

namespace skf::drivers {
extern const KV_DRV_METH kMassStorageMethods;
}
