// Vendor management commands (slots 93, 94, 140) and the token's information block and debug
// port (slots 176, 177). Only the bytes are known, not what the token does behind them.
//
//   command        P1  P2   length field                data               answer
//   manage (42)    1   0    the enable guard word       none               none
//   manage (42)    2   0    the query guard word        none               u32
//   manage (42)    2   90   the caller's length word    u32 selector (LE)  up to 128 bytes
//   info (96)      0   0    512                         none               the information block
//   info (96)      1   0    0                           none               ignored
//
// The information block: 8 header bytes, an i32 record count, then the records back to back,
// each a u32 tag, a u32 data length L and L bytes, all in host order as the token writes them.
#pragma once

#include <cstdint>

// Function-list slots. A buffer too small for an answer is KVR_NOT_ENOUGH_MEMORY, and nothing is
// copied.
// Slot 94: enables the management commands.
std::uint32_t KV_DEV_ManageEnable(std::uint32_t device);
// Slot 93: the token's management word, to `value` when given.
std::uint32_t KV_DEV_ManageQuery(std::uint32_t device, std::uint32_t* value);
// Slot 140: reads the record `selector`; `length_word` (non-zero) goes to the length field.
// `length` holds the room of `buffer` (or null: only the length) and receives the answer's length.
std::uint32_t KV_DEV_ManageRead(std::uint32_t device, std::uint32_t selector, std::uint32_t length_word,
                                std::uint8_t* buffer, std::uint32_t* length);
// Slot 176: the information block, as long as its records make it. `length` holds the room of
// `buffer` (or null: only the length) and receives the block's length. A block whose records run
// past the answer is KVR_INTERNAL_ERROR.
std::uint32_t KV_DEV_GetTlvInfo(std::uint32_t device, std::uint8_t* buffer, std::uint32_t* length);
// Slot 177: closes the chip's debug port for good.
std::uint32_t KV_DEV_CloseJtag(std::uint32_t device);
