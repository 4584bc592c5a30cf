// The device information records a token sends, built from its personality.
#include <algorithm>

#include "sim/wire.hpp"

namespace sim {

namespace {

constexpr std::uint32_t kByteOrderMark = 0x12345678;
constexpr std::size_t kRecordSize = 304;
constexpr std::size_t kExtendedLimit = 512;

void put_text(Bytes& record, std::size_t at, std::size_t width, const std::string& text) {
  const std::size_t length = std::min(text.size(), width - 1);  // always NUL-terminated
  std::copy_n(text.begin(), length, record.begin() + static_cast<std::ptrdiff_t>(at));
}

}  // namespace

Bytes device_information(const Personality& p, std::uint32_t free_bytes) {
  Bytes record(kRecordSize, 0);
  const auto u32 = [&](std::size_t at, std::uint32_t value) { put_u32(record, at, value, p.order); };
  u32(0, kByteOrderMark);
  u32(4, p.version);
  for (std::size_t i = 0; i < p.symmetric_caps.size(); ++i) u32(8 + 4 * i, p.symmetric_caps[i]);
  u32(40, p.hash_caps);
  u32(48, p.asymmetric_caps);
  u32(56, p.device_auth_algorithm);
  u32(64, p.key_transfer_cipher);
  u32(68, p.sm_digest_index);
  u32(72, p.sm_cipher_index);
  u32(76, p.total_bytes);
  u32(80, free_bytes);
  u32(84, p.max_command_data);
  u32(88, p.max_ecc_data);
  u32(128, p.features);
  put_text(record, 132, 32, p.chip_model);
  put_text(record, 164, 32, p.firmware);
  put_text(record, 196, 32, p.further_text);
  const std::size_t serial_length = std::min<std::size_t>(p.serial.size(), 16);
  u32(228, static_cast<std::uint32_t>(serial_length));
  std::copy_n(p.serial.begin(), serial_length, record.begin() + 232);
  const std::size_t printable_length = std::min<std::size_t>(p.printable_serial.size(), 40);
  u32(248, static_cast<std::uint32_t>(printable_length));
  std::copy_n(p.printable_serial.begin(), printable_length, record.begin() + 252);
  u32(300, p.alternative_transfer_limit);
  return record;
}

Bytes extended_information(const Personality& p) {
  Bytes out;
  for (const Tlv& tlv : p.extended) {
    if (out.size() + 8 + tlv.value.size() > kExtendedLimit) break;  // the token sends at most 512 bytes
    append_u32(out, tlv.tag, p.order);
    append_u32(out, static_cast<std::uint32_t>(tlv.value.size()), p.order);
    out.insert(out.end(), tlv.value.begin(), tlv.value.end());
  }
  return out;
}

}  // namespace sim
