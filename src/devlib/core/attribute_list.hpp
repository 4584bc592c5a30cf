// The token's extended device information as a keyed store of typed values. Device opening
// parses the token's tag-length-value records into it; the attribute read and the extension
// commands look single values up.
//
// Each id is held once. Entries keep the place where their id was first added: that is the order
// of iteration and of writing out, and adding an id again replaces its value in that place.
// Values are owned copies. Nothing here throws: running out of memory adds nothing, and parse and
// serialize report it as kFailed. The list has no lock of its own; the device's lock guards it.
#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "base/bytes.hpp"
#include "base/types.hpp"

namespace skf::devlib {

class AttributeList {
 public:
  // The order in which the list holds the numbers it stores (add_u32, add_double); fixed.
  static constexpr Endian kByteOrder = Endian::Little;
  // parse and serialize: no data, or no memory (and for serialize, records that do not fit).
  static constexpr u32 kFailed = 0xFFFFFFFF;
  // The field width used for a width below 1, and the widest field.
  static constexpr int kDefaultWidth = 4;
  static constexpr int kMaxWidth = 16;

  enum class CopyResult : i32 { Ok = 0, NullLength = -1, Absent = -2, TooSmall = -3 };

  struct Attribute {
    u32 id;
    Bytes value;
  };

  // Walks the entries in insertion order. It refers to its list, which must outlive it.
  class Iterator {
   public:
    void reset() noexcept { position_ = 0; }
    // The next entry, or nothing at the end. The value stays valid until the entry is replaced,
    // removed or cleared.
    std::optional<Attribute> next() noexcept;

   private:
    friend class AttributeList;
    explicit Iterator(const AttributeList& list) noexcept : list_(&list) {}

    const AttributeList* list_;
    std::size_t position_ = 0;
  };

  AttributeList() = default;
  AttributeList(const AttributeList&) = delete;  // iterators point at their list
  AttributeList& operator=(const AttributeList&) = delete;

  // An empty list; null without memory.
  static std::unique_ptr<AttributeList> create() noexcept;

  [[nodiscard]] std::size_t count() const noexcept { return entries_.size(); }

  // Offered beside the typed adds; it stores nothing, whatever it is given.
  template <typename... Values>
  void add_var(u32 /*id*/, const Values&... /*values*/) const noexcept {}

  // The adds return false when nothing was added (no memory; a value above 2^31 - 1 bytes).
  // A u32 is held as 4 bytes and a double as 8, in kByteOrder, marked as numbers to swap.
  bool add_u32(u32 id, u32 value) noexcept;
  bool add_double(u32 id, double value) noexcept;
  // A copy of the bytes, not marked as a number.
  bool add_bytes(u32 id, Bytes value) noexcept;

  // Copies the value into `buffer`. `*length` holds the buffer's capacity on entry and the value's
  // length on return, also when the buffer is too small. A null buffer asks for the length only.
  CopyResult get_bytes(u32 id, u8* buffer, i32* length) const noexcept;
  // The value's first byte, or `fallback` when the id is absent.
  [[nodiscard]] const u8* get_ptr(u32 id, const u8* fallback) const noexcept;
  // The value's first 4 bytes as a number in kByteOrder; `fallback` when the id is absent or its
  // value is shorter than 4 bytes.
  [[nodiscard]] u32 get_u32(u32 id, u32 fallback) const noexcept;
  // The value's first 8 bytes as a double (`fallback` when absent or shorter), truncated toward
  // zero through a signed 64-bit integer to a u32, so -1.0 gives 0xFFFFFFFF; NaN and values
  // beyond the signed 64-bit range give 0.
  [[nodiscard]] u32 get_double_as_int(u32 id, double fallback) const noexcept;
  [[nodiscard]] Bytes get_blob(u32 id, Bytes fallback) const noexcept;

  void remove(u32 id) noexcept;
  // Removes the entry that `iterator` returned last and steps it back, so that its next call
  // returns the entry that followed. An iterator at its start, beyond the end or of another list
  // removes nothing.
  void remove_at(Iterator& iterator) noexcept;
  void clear() noexcept;

  // Writes the entries in insertion order as records of tag, length and value into `*out`, and
  // returns their length: 0 for a null `out` (and for an empty list), kFailed without memory or
  // when a tag or length does not fit its field. In an order other than kByteOrder the values
  // marked as numbers are reversed. Release the buffer with free_buffer.
  u32 serialize(Endian order, int tag_width, int length_width, std::vector<u8>* out) const noexcept;
  static void free_buffer(std::vector<u8>* buffer) noexcept;

  [[nodiscard]] Iterator create_iterator() const noexcept { return Iterator(*this); }

  // Adds the records of `data`, read in `order` (kByteOrder when none), each value unmarked; a
  // repeated tag replaces the earlier value. Stops with 0 at the end of the data or at a record
  // that is cut short or whose length does not fit the rest, keeping what came before it;
  // kFailed for empty data or without memory.
  u32 parse(std::optional<Endian> order, int tag_width, int length_width, Bytes data) noexcept;

  // Marks the values of `ids` as numbers to swap when `order` differs from kByteOrder, and
  // unmarks them when it is kByteOrder. Absent ids are passed over.
  void set_swap_flags(std::span<const u32> ids, Endian order) noexcept;

 private:
  struct Entry {
    u32 id;
    std::vector<u8> value;
    bool swap;  // a number, reversed when written in the other order

    // The value; never a null pointer, even when empty, so a present value stays apart from a
    // null fallback.
    [[nodiscard]] Bytes bytes() const noexcept;
  };

  [[nodiscard]] const Entry* find(u32 id) const noexcept;
  // Adds or replaces; may throw std::bad_alloc, and then leaves the list as it was.
  void put(u32 id, std::vector<u8> value, bool swap);

  std::vector<Entry> entries_;            // insertion order
  std::map<u32, std::size_t> positions_;  // id -> place in entries_
};

}  // namespace skf::devlib
