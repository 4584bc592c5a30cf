// Checked byte cursors. Every length that comes from a caller or from the token is read through
// a Reader, and every answer or command is assembled through a Writer: neither ever steps outside
// the span it was given. A failed read or write leaves the cursor where it was and reports false.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string_view>
#include <type_traits>

#include "base/types.hpp"

namespace skf {

using Bytes = std::span<const u8>;
using MutableBytes = std::span<u8>;

enum class Endian { Little, Big };

// The bytes of a text, without a terminating NUL.
inline Bytes as_bytes(std::string_view text) { return {reinterpret_cast<const u8*>(text.data()), text.size()}; }

template <typename T>
concept WireInteger =
    std::is_same_v<T, u8> || std::is_same_v<T, u16> || std::is_same_v<T, u32> || std::is_same_v<T, u64>;

// Decodes an unsigned integer of sizeof(T) bytes; `bytes` must hold at least that many.
template <WireInteger T>
constexpr T load(Bytes bytes, Endian order) {
  T value = 0;
  for (std::size_t i = 0; i < sizeof(T); ++i) {
    const std::size_t at = order == Endian::Big ? i : sizeof(T) - 1 - i;
    value = static_cast<T>((value << 4 << 4) | bytes[at]);  // two shifts: well-defined for u8
  }
  return value;
}

// Encodes `value` into the first sizeof(T) bytes of `out`.
template <WireInteger T>
constexpr void store(MutableBytes out, T value, Endian order) {
  for (std::size_t i = 0; i < sizeof(T); ++i) {
    const std::size_t at = order == Endian::Big ? sizeof(T) - 1 - i : i;
    out[at] = static_cast<u8>(value & 0xFFu);
    value = static_cast<T>(value >> 4 >> 4);
  }
}

class Reader {
 public:
  constexpr Reader() = default;
  constexpr explicit Reader(Bytes data, Endian order = Endian::Little) : data_(data), order_(order) {}

  [[nodiscard]] constexpr std::size_t remaining() const { return data_.size() - pos_; }
  [[nodiscard]] constexpr std::size_t position() const { return pos_; }
  [[nodiscard]] constexpr bool empty() const { return remaining() == 0; }
  [[nodiscard]] constexpr Bytes rest() const { return data_.subspan(pos_); }

  template <WireInteger T>
  [[nodiscard]] constexpr bool read(T& value) {
    if (remaining() < sizeof(T)) return false;
    value = load<T>(data_.subspan(pos_, sizeof(T)), order_);
    pos_ += sizeof(T);
    return true;
  }
  template <WireInteger T>
  [[nodiscard]] constexpr bool read(T& value, Endian order) {
    if (remaining() < sizeof(T)) return false;
    value = load<T>(data_.subspan(pos_, sizeof(T)), order);
    pos_ += sizeof(T);
    return true;
  }

  // The next `count` bytes as a view into the underlying buffer.
  [[nodiscard]] constexpr bool take(std::size_t count, Bytes& out) {
    if (remaining() < count) return false;
    out = data_.subspan(pos_, count);
    pos_ += count;
    return true;
  }

  // Copies exactly out.size() bytes.
  [[nodiscard]] bool copy(MutableBytes out) {
    Bytes piece;
    if (!take(out.size(), piece)) return false;
    if (!piece.empty()) std::memcpy(out.data(), piece.data(), piece.size());
    return true;
  }

  [[nodiscard]] constexpr bool skip(std::size_t count) {
    if (remaining() < count) return false;
    pos_ += count;
    return true;
  }

 private:
  Bytes data_{};
  std::size_t pos_ = 0;
  Endian order_ = Endian::Little;
};

// Writes into a fixed span. Once a write does not fit, the writer is failed: it writes nothing
// more and ok() stays false, so a sequence of writes can be checked once at the end.
class Writer {
 public:
  constexpr explicit Writer(MutableBytes out, Endian order = Endian::Little) : out_(out), order_(order) {}

  [[nodiscard]] constexpr bool ok() const { return ok_; }
  [[nodiscard]] constexpr std::size_t size() const { return pos_; }
  [[nodiscard]] constexpr std::size_t remaining() const { return out_.size() - pos_; }
  [[nodiscard]] constexpr MutableBytes written() const { return out_.first(pos_); }

  template <WireInteger T>
  constexpr Writer& put(T value) {
    return put(value, order_);
  }
  template <WireInteger T>
  constexpr Writer& put(T value, Endian order) {
    if (reserve(sizeof(T))) {
      store<T>(out_.subspan(pos_, sizeof(T)), value, order);
      pos_ += sizeof(T);
    }
    return *this;
  }

  Writer& put(Bytes data) {
    if (reserve(data.size())) {
      if (!data.empty()) std::memcpy(out_.data() + pos_, data.data(), data.size());
      pos_ += data.size();
    }
    return *this;
  }

  constexpr Writer& fill(u8 value, std::size_t count) {
    if (reserve(count)) {
      std::fill_n(out_.begin() + static_cast<std::ptrdiff_t>(pos_), count, value);
      pos_ += count;
    }
    return *this;
  }

 private:
  constexpr bool reserve(std::size_t count) {
    if (!ok_ || remaining() < count) ok_ = false;
    return ok_;
  }

  MutableBytes out_;
  std::size_t pos_ = 0;
  Endian order_ = Endian::Little;
  bool ok_ = true;
};

}  // namespace skf
