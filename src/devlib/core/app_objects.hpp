// An application's data objects, which the token keeps and numbers (put, update, get and delete),
// and the command-83 sweep over the application, its files and its containers.
#pragma once

#include <cstdint>

// Function-list slots 148-151 and 156.
std::uint32_t KV_APP_PutObject(std::uint32_t application, const std::uint8_t* data, std::uint32_t length,
                               std::uint32_t* id);
std::uint32_t KV_APP_UpdateObject(std::uint32_t application, const std::uint8_t* data, std::uint32_t length);
// A count of 0xFFFFFFFF asks for every object, any other the objects from `start` to
// start + count. `length` is the buffer's capacity on entry and the answer's bytes copied on
// return; a null buffer copies nothing.
std::uint32_t KV_APP_GetObject(std::uint32_t application, std::uint32_t start, std::uint32_t* count,
                               std::uint8_t* buffer, std::uint32_t* length);
std::uint32_t KV_APP_DeleteObject(std::uint32_t application, std::uint32_t id);
// Command 83 for the application (bit 0x1 of `what`: variant 1, bit 0x2: variant 2) and, with bit
// 0x4, for each of its files (variant 1) and containers (variant 2) by name. Bits 0x1 and 0x2 of
// `mode` choose the P2 of each variant.
std::uint32_t KV_CTN_RemoveKeys(std::uint32_t application, std::uint32_t what, std::uint32_t mode);
