// Transport type 20: the removable drive of transport 18, its volume opened for overlapped I/O.
// Every transfer hands the pass-through call an overlapped record on the device's own completion
// event and waits for a call that is left pending. Create is that of transport 18.
#pragma once

#include "drivers/driver.hpp"

std::uint32_t KV_MSO_Enum(KV_DRV_CTX* context, char** list);
std::uint32_t KV_MSO_EnumW(KV_DRV_CTX* context, wchar_t** list);
std::uint32_t KV_MSO_Open(KV_DRV_CTX* context, const char* name);
// The wide open drives the volume by blocking calls, with no completion event.
std::uint32_t KV_MSO_OpenW(KV_DRV_CTX* context, const wchar_t* name);
void KV_MSO_Close(KV_DRV_CTX* context);
std::uint32_t KV_MSO_Send(KV_DRV_CTX* context, const std::uint8_t* data, std::uint32_t length);
std::uint32_t KV_MSO_Recv(KV_DRV_CTX* context, std::uint8_t* buffer, std::uint32_t length, std::uint32_t* count);
void KV_MSO_Destroy(KV_DRV_CTX* context);

namespace skf::drivers {
extern const KV_DRV_METH kOverlappedMethods;
}
