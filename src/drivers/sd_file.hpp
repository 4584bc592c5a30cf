// Transport type 1: the token is an SD card with a file system, and frames travel through one
// mailbox file on it. Each command is written at the start of the file and each answer read back
// from there, unbuffered and write-through, so that every access reaches the card, whose firmware
// answers in the file's sectors.
#pragma once

#include "drivers/driver.hpp"

// The common create for transport type 1; the file name is not set yet.
std::uint32_t KV_SDF_CreateBase(const KV_DRV_PARAM* param, KV_DRV_CTX** context);
// The extra data is the mailbox file's name: narrow here, wide for the wide create.
std::uint32_t KV_SDF_Create(const KV_DRV_PARAM* param, KV_DRV_CTX** context);
std::uint32_t KV_SDF_CreateW(const KV_DRV_PARAM* param, KV_DRV_CTX** context);
std::uint32_t KV_SDF_Enum(KV_DRV_CTX* context, char** list);
std::uint32_t KV_SDF_EnumW(KV_DRV_CTX* context, wchar_t** list);
// Opens the mailbox on the drive of the name's first character; the narrow open creates a
// missing mailbox file first, the wide one does not.
std::uint32_t KV_SDF_Open(KV_DRV_CTX* context, const char* name);
std::uint32_t KV_SDF_OpenW(KV_DRV_CTX* context, const wchar_t* name);
void KV_SDF_Close(KV_DRV_CTX* context);
// Whole 512-byte sectors at offset 0 of the file; at most 65,536 bytes, the mailbox's size.
std::uint32_t KV_SDF_Send(KV_DRV_CTX* context, const std::uint8_t* data, std::uint32_t length);
std::uint32_t KV_SDF_Recv(KV_DRV_CTX* context, std::uint8_t* buffer, std::uint32_t length, std::uint32_t* count);
void KV_SDF_Destroy(KV_DRV_CTX* context);
// Creates the mailbox file, 65,536 zero bytes, when nothing exists at the path.
void KV_SDF_EnsureFile(const char* path);

namespace skf::drivers {
extern const KV_DRV_METH kSdFileMethods;
}
