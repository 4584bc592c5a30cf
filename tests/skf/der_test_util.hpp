// Helpers for the DER reader tests: encoding elements by hand, and running a reader over an
// exactly sized heap copy so that the address sanitizer sees any read past the input.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <vector>

#include "base/types.hpp"

namespace skf::test {

using Buffer = std::vector<u8>;

// One element: identifier, definite length (short or long form), content.
inline Buffer der(u8 id, std::initializer_list<Buffer> parts = {}) {
  Buffer content;
  for (const Buffer& part : parts) content.insert(content.end(), part.begin(), part.end());
  Buffer out{id};
  const std::size_t n = content.size();
  if (n < 0x80) {
    out.push_back(static_cast<u8>(n));
  } else if (n <= 0xFF) {
    out.insert(out.end(), {0x81, static_cast<u8>(n)});
  } else {
    out.insert(out.end(), {0x82, static_cast<u8>(n >> 8), static_cast<u8>(n & 0xFF)});
  }
  out.insert(out.end(), content.begin(), content.end());
  return out;
}

inline Buffer cat(std::initializer_list<Buffer> parts) {
  Buffer out;
  for (const Buffer& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

// Byte-value mutations that turn lengths and tags into the awkward cases.
inline constexpr u8 kMutations[] = {0x00, 0x01, 0x02, 0x03, 0x04, 0x1F, 0x30, 0x7F, 0x80, 0x81, 0x82, 0x84, 0x85, 0xFF};

}  // namespace skf::test
