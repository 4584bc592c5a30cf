// One raw transfer to the token's volume, the SCSI pass-through request written out by hand (the
// system's request layout on x64: 56 bytes, the sense area at 60, the data at 92) with the
// token's vendor command blocks, 0xC0 writing a block and 0xC1 reading one.
#pragma once

#include <algorithm>
#include <cstdint>
#include <vector>

#include "stub.hpp"

namespace with_token {

inline constexpr std::uint32_t kPassThrough = 0x4D004;
inline constexpr std::uint32_t kData = 92;
inline constexpr std::uint32_t kBlock = 512;

// The stub's control export, linked or looked up.
using Control = decltype(&stub_volume_control);

// The request and, for a write, room for the block after it.
inline std::vector<std::uint8_t> request(bool write) {
  std::vector<std::uint8_t> r(write ? kData + kBlock : kData, 0);
  r[0] = 56;                    // request length
  r[4] = 1;                     // target id
  r[6] = 16;                    // command block length
  r[7] = 24;                    // sense length
  r[8] = write ? 0 : 1;         // direction
  r[13] = kBlock >> 8;          // transfer length 512
  r[16] = write ? 200 : 10;     // time-out
  r[24] = kData;                // data offset
  r[32] = 60;                   // sense offset
  r[36] = write ? 0xC0 : 0xC1;  // the vendor command
  r[40] = 4;
  r[44] = 1;  // one sector
  return r;
}

// Writes one block to the token; the system's error, or 0.
inline std::uint32_t write_block(Control control, void* volume, const std::vector<std::uint8_t>& block) {
  if (block.size() != kBlock) return 87;
  std::vector<std::uint8_t> in = request(true);
  std::copy(block.begin(), block.end(), in.begin() + kData);
  std::vector<std::uint8_t> out(kData);
  std::uint32_t returned = 0;
  return control(volume, kPassThrough, in.data(), static_cast<std::uint32_t>(in.size()), out.data(),
                 static_cast<std::uint32_t>(out.size()), &returned);
}

// Reads one block from the token: the data, or nothing when the call failed.
inline std::vector<std::uint8_t> read_block(Control control, void* volume) {
  const std::vector<std::uint8_t> in = request(false);
  std::vector<std::uint8_t> out(kData + kBlock);
  std::uint32_t returned = 0;
  if (control(volume, kPassThrough, in.data(), static_cast<std::uint32_t>(in.size()), out.data(),
              static_cast<std::uint32_t>(out.size()), &returned) != 0 ||
      returned != out.size() || out[2] != 0) {
    return {};
  }
  return {out.begin() + kData, out.end()};
}

}  // namespace with_token
