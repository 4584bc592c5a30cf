// The SCSI pass-through request on a volume, checked field by field as the host's driver
// writes it (the system's request layout on x64), and the commands a token answers: most tokens
// take the two vendor commands (0xC0 writes a block of sectors to the token, 0xC1 reads one
// back); an SD card token (device type 0x101) takes only WRITE(10) and READ(10) of the sectors
// from block 1024, where its firmware answers.
#include <algorithm>
#include <vector>

#include "sim/machine.hpp"
#include "sim/wire.hpp"

namespace sim {

namespace {

constexpr std::size_t kRequestLength = 56;
constexpr std::size_t kScsiStatus = 2;
constexpr std::size_t kCdb = 36;
constexpr std::size_t kSense = 60;
constexpr std::size_t kData = 92;
constexpr std::uint32_t kSector = 512;
constexpr std::uint32_t kMaxTransfer = 65536;
constexpr std::uint8_t kWriteCommand = 0xC0;
constexpr std::uint8_t kReadCommand = 0xC1;
constexpr std::uint8_t kCheckCondition = 0x02;
constexpr std::uint8_t kWrite10 = 0x2A;
constexpr std::uint8_t kRead10 = 0x28;
constexpr std::uint32_t kMailboxBlock = 1024;
// The device types whose tokens take the SCSI commands: sectors at block 1024, or the vendor pair.
constexpr std::uint32_t kSectorToken = 0x101;
constexpr std::uint32_t kDriveToken = 0x400;
constexpr std::uint32_t kCdromToken = 0x900;

bool zeros(View bytes) {
  return std::all_of(bytes.begin(), bytes.end(), [](std::uint8_t b) { return b == 0; });
}

std::uint64_t get_u64(View bytes, std::size_t at) {
  return get_u32(bytes, at, ByteOrder::Little) | (std::uint64_t{get_u32(bytes, at + 4, ByteOrder::Little)} << 32);
}

// The request fields that every transfer carries as the driver fills them.
bool well_formed(View r, bool& write, std::uint32_t& transfer) {
  if (r.size() < kData) return false;
  write = r[8] == 0;
  transfer = get_u32(r, 12, ByteOrder::Little);
  return get_u16(r, 0, ByteOrder::Little) == kRequestLength && r[kScsiStatus] == 0 && r[3] == 0 && r[4] == 1 &&
         r[5] == 0 && r[6] == 16 && r[7] == 24 && r[8] <= 1 && zeros(r.subspan(9, 3)) && transfer > 0 &&
         transfer <= kMaxTransfer && transfer % kSector == 0 &&
         get_u32(r, 16, ByteOrder::Little) == (write ? 200U : 10U) && zeros(r.subspan(20, 4)) &&
         get_u64(r, 24) == kData && get_u32(r, 32, ByteOrder::Little) == kSense && zeros(r.subspan(52, 8));
}

// The command block of a transfer of `sectors`: the opcode, 0x04 at byte 4, the sector count at
// byte 8, zeros elsewhere.
bool vendor_block(View cdb, std::uint8_t opcode, std::uint32_t sectors) {
  for (std::size_t i = 0; i < 16; ++i) {
    const std::uint32_t expected = i == 0 ? opcode : i == 4 ? 4U : i == 8 ? sectors : 0U;
    if (cdb[i] != expected) return false;
  }
  return true;
}

// WRITE(10) or READ(10) of `sectors` from block 1024: the opcode, the block address big-endian
// at bytes 2 to 5, the count big-endian at bytes 7 and 8, zeros elsewhere (no flags, no group).
bool sector_block(View cdb, std::uint8_t opcode, std::uint32_t sectors) {
  return cdb[0] == opcode && cdb[1] == 0 && get_u32(cdb, 2, ByteOrder::Big) == kMailboxBlock && cdb[6] == 0 &&
         get_u16(cdb, 7, ByteOrder::Big) == sectors && zeros(cdb.subspan(9));
}

// Whether `token` understands the command block of a transfer of `sectors`. A card that answers
// in its mailbox file takes no SCSI command of its own.
bool understood(const Token& token, View cdb, bool write, std::uint32_t sectors) {
  switch (token.personality().device_type) {
    case kSectorToken: return sector_block(cdb, write ? kWrite10 : kRead10, sectors);
    case kDriveToken:
    case kCdromToken: return vendor_block(cdb, write ? kWriteCommand : kReadCommand, sectors);
    default: return false;
  }
}

}  // namespace

std::uint32_t pass_through(Token* token, std::span<const std::uint8_t> in, std::span<std::uint8_t> out,
                           std::uint32_t& returned) {
  returned = 0;
  const std::vector<std::uint8_t> request(in.begin(), in.end());  // input and output may be one buffer
  bool write = false;
  std::uint32_t transfer = 0;
  if (!well_formed(request, write, transfer)) return win::kInvalidParameter;
  if (write ? (request.size() != kData + transfer || out.size() < kData)
            : (out.size() != kData + transfer || request.size() < kData)) {
    return win::kInvalidParameter;
  }
  std::copy_n(request.begin(), kData, out.begin());
  const View cdb = View(request).subspan(kCdb, 16);
  std::uint8_t scsi = kCheckCondition;
  if (token && understood(*token, cdb, write, transfer / kSector)) {
    scsi = write ? token->write(View(request).subspan(kData, transfer)) : token->read(out.subspan(kData, transfer));
  }
  out[kScsiStatus] = scsi;
  if (scsi != 0) {
    out[kSense] = 0x70;      // current error
    out[kSense + 2] = 0x05;  // illegal request
    out[kSense + 7] = 10;
    out[kSense + 12] = 0x20;  // invalid command operation code
  }
  returned = static_cast<std::uint32_t>(kData + (write || scsi != 0 ? 0 : transfer));
  return 0;
}

}  // namespace sim
