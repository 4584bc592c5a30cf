// Transport types 1 and 2: the token is an SD card in a reader that the system shows as a
// removable drive. Frames are written to and read from one fixed sector of the card with the
// standard WRITE(10) and READ(10) commands, where the card's firmware answers. The open makes no
// identity check, so every removable drive that opens is listed, token or not.
#pragma once

#include "drivers/driver.hpp"

std::uint32_t KV_SDS_Create(const KV_DRV_PARAM* param, KV_DRV_CTX** context);
std::uint32_t KV_SDS_Enum(KV_DRV_CTX* context, char** list);
std::uint32_t KV_SDS_EnumW(KV_DRV_CTX* context, wchar_t** list);
std::uint32_t KV_SDS_Open(KV_DRV_CTX* context, const char* name);
std::uint32_t KV_SDS_OpenW(KV_DRV_CTX* context, const wchar_t* name);
void KV_SDS_Close(KV_DRV_CTX* context);
std::uint32_t KV_SDS_Send(KV_DRV_CTX* context, const std::uint8_t* data, std::uint32_t length);
std::uint32_t KV_SDS_Recv(KV_DRV_CTX* context, std::uint8_t* buffer, std::uint32_t length, std::uint32_t* count);
void KV_SDS_Destroy(KV_DRV_CTX* context);

namespace skf::drivers {
extern const KV_DRV_METH kSdRawMethods;
}
