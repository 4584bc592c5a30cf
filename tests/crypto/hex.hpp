// Test vectors written as hex text.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string_view>
#include <vector>

namespace skf::test {

using ByteVector = std::vector<std::uint8_t>;

// Hex digits to bytes; spaces are ignored.
inline ByteVector hex(std::string_view text) {
  auto nibble = [](char c) -> std::uint8_t {
    if (c >= '0' && c <= '9') return static_cast<std::uint8_t>(c - '0');
    if (c >= 'a' && c <= 'f') return static_cast<std::uint8_t>(c - 'a' + 10);
    if (c >= 'A' && c <= 'F') return static_cast<std::uint8_t>(c - 'A' + 10);
    throw std::invalid_argument("not a hex digit");
  };
  ByteVector out;
  // -1 means no digit is pending; a digit's value is 0 to 15, so the two cannot be confused.
  int high = -1;
  for (const char c : text) {
    // A space may even split a byte: "6 b" gives 0x6b. Other whitespace reaches nibble and throws.
    if (c == ' ') continue;
    const std::uint8_t value = nibble(c);
    if (high < 0) {
      high = value;
    } else {
      // For "6b", high is 6 and value is 11: 6 << 4 | 11 = 0x6b.
      out.push_back(static_cast<std::uint8_t>(high << 4 | value));
      high = -1;
    }
  }
  if (high >= 0) throw std::invalid_argument("odd number of hex digits");
  return out;
}

}  // namespace skf::test
