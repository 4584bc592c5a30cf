// Transport type 80: the token presents itself as a CD-ROM drive and speaks the vendor commands of
// the removable drive. Letters are listed as the system reports them, and each write is bracketed
// by a volume lock on systems that need one.
#pragma once

#include "drivers/driver.hpp"

std::uint32_t KV_CDROM_Create(const KV_DRV_PARAM* param, KV_DRV_CTX** context);
std::uint32_t KV_CDROM_Enum(KV_DRV_CTX* context, char** list);
std::uint32_t KV_CDROM_EnumW(KV_DRV_CTX* context, wchar_t** list);
std::uint32_t KV_CDROM_Open(KV_DRV_CTX* context, const char* name);
std::uint32_t KV_CDROM_OpenW(KV_DRV_CTX* context, const wchar_t* name);
void KV_CDROM_Close(KV_DRV_CTX* context);
std::uint32_t KV_CDROM_Send(KV_DRV_CTX* context, const std::uint8_t* data, std::uint32_t length);
std::uint32_t KV_CDROM_Recv(KV_DRV_CTX* context, std::uint8_t* buffer, std::uint32_t length, std::uint32_t* count);
void KV_CDROM_Destroy(KV_DRV_CTX* context);

namespace skf::drivers {
extern const KV_DRV_METH kCdromMethods;
}
