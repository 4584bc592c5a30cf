// Key transfer: how key material and other secrets travel to the token. The plain text is the
// data's u32 length in the token's order followed by the data, zero-padded to the transfer
// cipher's block and encrypted in CBC mode under a fresh 32-byte challenge of P1 1 (key = its
// first 16 bytes, IV = its last 16; DES takes 8 of each). The token decrypts it with the challenge
// it sent. The cipher comes from the device information's key-transfer cipher index:
//
//   index   1        2, 5, 6   3             4
//   cipher  DES-CBC  DES-CBC   AES-128-CBC   SM4-CBC
//   block   8        16        16            16
#pragma once

#include <cstdint>

#include "base/bytes.hpp"
#include "devlib/core/device.hpp"
#include "devlib/core/session.hpp"

namespace skf::devlib {

inline constexpr std::uint32_t kMaxTransferData = 1948;    // the largest key transfer payload
inline constexpr std::uint32_t kMaxTransferOutput = 4096;  // the most that is encrypted at once

// The padding block of a transfer cipher index: 8 for index 1, 16 for the others.
[[nodiscard]] std::uint32_t transfer_block(std::uint32_t cipher_index);

// The wrapped size of `length` bytes of data on this device: length + 4 rounded up to its block.
[[nodiscard]] std::uint32_t transfer_size(const DeviceObject& device, std::uint32_t length);

// Zero-pads `data` to the index's block and encrypts it in CBC mode under `key` and `iv` (DES
// reads 8 bytes of each, SM4 16; AES takes a key of 16, 24 or 32 bytes and a 16-byte IV) into
// `output`. KVR_INTERNAL_ERROR for an index without a cipher; KVR_INVALID_PARAM when the padded
// data exceeds 4096 bytes or the output, or the key or IV is too short for the cipher.
std::uint32_t KV_SOFT_PadEncrypt(std::uint32_t cipher_index, Bytes data, MutableBytes output, Bytes key, Bytes iv);

// Encrypts `data` (at most 1948 bytes) for the token under a fresh challenge, into `output`,
// which needs transfer_size() bytes; the wrapped length goes to `output_length` when given. The
// challenge's failure is returned; KVR_INVALID_PARAM for data or an output of the wrong size.
std::uint32_t KV_KEY_WrapForTransfer(const Session& token, Bytes data, MutableBytes output,
                                     std::uint32_t* output_length);

}  // namespace skf::devlib
