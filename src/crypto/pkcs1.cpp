#include "crypto/pkcs1.hpp"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <span>

#include "platform/system.hpp"

namespace skf::crypto {
namespace {

constexpr std::int64_t kOverhead = 11;  // 0x00, the type, 8 padding bytes at least, 0x00
constexpr std::size_t kMinPadding = 8;

// Lays out 0x00, the type, the padding run and 0x00 around data of `data_length` bytes; the padding
// run is left for the caller to fill. False when the data does not fit.
bool frame(std::span<std::uint8_t> block, std::uint8_t type, const std::uint8_t* data, std::int32_t data_length,
           std::span<std::uint8_t>& padding) {
  if (data_length < 0 || data_length > static_cast<std::int64_t>(block.size()) - kOverhead) return false;
  const auto size = static_cast<std::size_t>(data_length);
  // The data first: it may already lie in the block.
  if (size > 0) std::memmove(block.data() + block.size() - size, data, size);
  block[0] = 0x00;
  block[1] = type;
  padding = block.subspan(2, block.size() - size - 3);
  block[block.size() - size - 1] = 0x00;
  return true;
}

// Nonzero bytes from the system's generator, each zero redrawn as RFC 8017 requires.
bool nonzero_random(std::span<std::uint8_t> out) {
  if (!platform::random_bytes(out)) return false;
  for (std::uint8_t& byte : out) {
    while (byte == 0) {
      if (!platform::random_bytes({&byte, 1})) return false;
    }
  }
  return true;
}

}  // namespace
}  // namespace skf::crypto

std::int32_t skf_pkcs1_pad_type1(std::uint8_t* block, std::uint32_t k, const std::uint8_t* data,
                                 std::int32_t data_length) {
  std::span<std::uint8_t> padding;
  if (!skf::crypto::frame({block, k}, 0x01, data, data_length, padding)) return -1;
  std::ranges::fill(padding, 0xFF);
  return 0;
}

std::int32_t skf_pkcs1_pad_type2(std::uint8_t* block, std::uint32_t k, const std::uint8_t* data,
                                 std::int32_t data_length) {
  std::span<std::uint8_t> padding;
  if (!skf::crypto::frame({block, k}, 0x02, data, data_length, padding)) return -1;
  if (!skf::crypto::nonzero_random(padding)) {
    // Without padding the block must not be usable: all zeros is no type-2 block.
    std::memset(block, 0, k);
    return -1;
  }
  return 0;
}

std::int32_t skf_pkcs1_unpad_type2(std::uint8_t* output, std::int32_t capacity, const std::uint8_t* block,
                                   std::uint32_t block_length) {
  // Shorter blocks cannot hold the header, 8 padding bytes and the separator.
  if (block_length < skf::crypto::kOverhead) return -1;
  const std::span<const std::uint8_t> bytes{block, block_length};
  if (bytes[0] != 0x00 || bytes[1] != 0x02) return -1;
  const auto body = bytes.subspan(2);
  const auto separator = std::ranges::find(body, std::uint8_t{0});
  if (separator == body.end()) return -1;
  const auto padding = static_cast<std::size_t>(separator - body.begin());
  if (padding < skf::crypto::kMinPadding) return -1;
  const auto data = body.subspan(padding + 1);
  if (static_cast<std::int64_t>(data.size()) > capacity) return -1;
  // The output may be the block itself: decryption removes the padding in place.
  if (!data.empty()) std::memmove(output, data.data(), data.size());
  return static_cast<std::int32_t>(data.size());
}
