// Transport type 64: the token is a USB device whose vendor driver registers a device interface
// of the pipe interface class and exposes two bulk pipes as files below the interface path:
// "PIPE01" takes command blocks, "PIPE00" gives the answers. Every transfer is whole 512-byte
// sectors at offset 0 of the pipe file. There is no identity check.
#pragma once

#include "drivers/driver.hpp"

std::uint32_t KV_PIPE_Create(const KV_DRV_PARAM* param, KV_DRV_CTX** context);
// The interface paths of the present devices in one 1024-byte list, each ended by a NUL, then an
// empty name; the list is handed out even when it names no device. A path that no longer fits is
// left out. The wide form lists the same paths, each character widened.
std::uint32_t KV_PIPE_Enum(KV_DRV_CTX* context, char** list);
std::uint32_t KV_PIPE_EnumW(KV_DRV_CTX* context, wchar_t** list);
// Opens both pipes of the device with this interface path, under the mutex "Global\" followed by
// the path without its leading "\\?\". A null name gives 0xFFFFFFFF. The wide form takes a name
// of characters up to 0xFF, narrowed one by one.
std::uint32_t KV_PIPE_Open(KV_DRV_CTX* context, const char* name);
std::uint32_t KV_PIPE_OpenW(KV_DRV_CTX* context, const wchar_t* name);
void KV_PIPE_Close(KV_DRV_CTX* context);
std::uint32_t KV_PIPE_Send(KV_DRV_CTX* context, const std::uint8_t* data, std::uint32_t length);
std::uint32_t KV_PIPE_Recv(KV_DRV_CTX* context, std::uint8_t* buffer, std::uint32_t length, std::uint32_t* count);
void KV_PIPE_Destroy(KV_DRV_CTX* context);

namespace skf::drivers {
extern const KV_DRV_METH kUsbPipeMethods;
}
