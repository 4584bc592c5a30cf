// The token's data area and two small device commands.
//
// The data area is twelve 512-byte blocks: block 0 is the directory, blocks 1-11 hold the data
// of numbered slots 1-7 (the low three bits of the caller's slot number). Each slot occupies a
// run of whole blocks, which a write reuses while it is large enough and moves otherwise.
#pragma once

#include <cstdint>

// Function-list slots 89-92.
std::uint32_t KV_DEV_SetDigits54(std::uint32_t device, std::uintptr_t unused, const char* digits);
std::uint32_t KV_DEV_SetText55(std::uint32_t device, const char* text);
std::uint32_t KV_DATA_Write(std::uint32_t device, std::int32_t slot, const std::uint8_t* data, std::uint32_t length);
// `length` is the buffer's capacity on entry and the bytes copied on return; a null buffer
// copies nothing.
std::uint32_t KV_DATA_Read(std::uint32_t device, std::int32_t slot, std::uint8_t* buffer, std::uint32_t* length);
