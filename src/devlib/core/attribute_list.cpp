#include "devlib/core/attribute_list.hpp"

#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>
#include <new>
#include <utility>

namespace skf::devlib {
namespace {

constexpr std::size_t kMaxValue = std::numeric_limits<i32>::max();

constexpr std::size_t field_width(int width) {
  if (width < 1) return AttributeList::kDefaultWidth;
  return static_cast<std::size_t>(std::min(width, AttributeList::kMaxWidth));
}

// A tag or length field is an unsigned number of its width in the record's byte order. Wider
// fields than 4 bytes carry the number in their low 4 bytes and zeros above; one whose number
// needs more than 32 bits gives nothing.
std::optional<u32> load_field(Bytes field, Endian order) {
  u32 value = 0;
  for (std::size_t significance = 0; significance < field.size(); ++significance) {
    const u8 byte = field[order == Endian::Big ? field.size() - 1 - significance : significance];
    if (significance < sizeof(u32)) {
      value |= static_cast<u32>(byte) << (8 * significance);
    } else if (byte != 0) {
      return std::nullopt;
    }
  }
  return value;
}

// Fills the whole field; false when the number does not fit a narrower field.
bool store_field(MutableBytes field, u32 value, Endian order) {
  if (field.size() < sizeof(u32) && (value >> (8 * field.size())) != 0) return false;
  for (std::size_t significance = 0; significance < field.size(); ++significance) {
    const u8 byte = significance < sizeof(u32) ? static_cast<u8>(value >> (8 * significance)) : u8{0};
    field[order == Endian::Big ? field.size() - 1 - significance : significance] = byte;
  }
  return true;
}

// Converts as C converts a double to a 64-bit integer and that to u32, defined for every input.
u32 truncate_to_u32(double value) {
  if (!(value >= -0x1p63 && value < 0x1p63)) return 0;
  return static_cast<u32>(static_cast<i64>(value));
}

constexpr u8 kNoBytes = 0;

}  // namespace

Bytes AttributeList::Entry::bytes() const noexcept { return value.empty() ? Bytes(&kNoBytes, 0) : Bytes(value); }

std::optional<AttributeList::Attribute> AttributeList::Iterator::next() noexcept {
  if (position_ >= list_->entries_.size()) return std::nullopt;
  const Entry& entry = list_->entries_[position_++];
  return Attribute{entry.id, entry.bytes()};
}

std::unique_ptr<AttributeList> AttributeList::create() noexcept {
  try {
    return std::make_unique<AttributeList>();
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

const AttributeList::Entry* AttributeList::find(u32 id) const noexcept {
  const auto found = positions_.find(id);
  return found == positions_.end() ? nullptr : &entries_[found->second];
}

void AttributeList::put(u32 id, std::vector<u8> value, bool swap) {
  if (const auto found = positions_.find(id); found != positions_.end()) {
    Entry& entry = entries_[found->second];
    entry.value = std::move(value);
    entry.swap = swap;
    return;
  }
  entries_.push_back(Entry{id, std::move(value), swap});
  try {
    positions_.emplace(id, entries_.size() - 1);
  } catch (const std::bad_alloc&) {
    entries_.pop_back();
    throw;
  }
}

bool AttributeList::add_u32(u32 id, u32 value) noexcept {
  try {
    std::vector<u8> bytes(sizeof value);
    store<u32>(bytes, value, kByteOrder);
    put(id, std::move(bytes), true);
    return true;
  } catch (const std::bad_alloc&) {
    return false;
  }
}

bool AttributeList::add_double(u32 id, double value) noexcept {
  try {
    std::vector<u8> bytes(sizeof value);
    store<u64>(bytes, std::bit_cast<u64>(value), kByteOrder);
    put(id, std::move(bytes), true);
    return true;
  } catch (const std::bad_alloc&) {
    return false;
  }
}

bool AttributeList::add_bytes(u32 id, Bytes value) noexcept {
  if (value.size() > kMaxValue) return false;
  try {
    put(id, std::vector<u8>(value.begin(), value.end()), false);
    return true;
  } catch (const std::bad_alloc&) {
    return false;
  }
}

AttributeList::CopyResult AttributeList::get_bytes(u32 id, u8* buffer, i32* length) const noexcept {
  if (length == nullptr) return CopyResult::NullLength;
  const Entry* entry = find(id);
  if (entry == nullptr) return CopyResult::Absent;
  const auto size = static_cast<i32>(entry->value.size());  // the adds keep values below 2^31
  const i32 capacity = *length;
  *length = size;
  if (buffer == nullptr) return CopyResult::Ok;
  if (capacity < size) return CopyResult::TooSmall;
  if (size > 0) std::memcpy(buffer, entry->value.data(), entry->value.size());
  return CopyResult::Ok;
}

const u8* AttributeList::get_ptr(u32 id, const u8* fallback) const noexcept {
  const Entry* entry = find(id);
  return entry == nullptr ? fallback : entry->bytes().data();
}

u32 AttributeList::get_u32(u32 id, u32 fallback) const noexcept {
  const Entry* entry = find(id);
  if (entry == nullptr || entry->value.size() < sizeof(u32)) return fallback;
  return load<u32>(entry->value, kByteOrder);
}

u32 AttributeList::get_double_as_int(u32 id, double fallback) const noexcept {
  const Entry* entry = find(id);
  if (entry == nullptr || entry->value.size() < sizeof(double)) return truncate_to_u32(fallback);
  return truncate_to_u32(std::bit_cast<double>(load<u64>(entry->value, kByteOrder)));
}

Bytes AttributeList::get_blob(u32 id, Bytes fallback) const noexcept {
  const Entry* entry = find(id);
  return entry == nullptr ? fallback : entry->bytes();
}

void AttributeList::remove(u32 id) noexcept {
  const auto found = positions_.find(id);
  if (found == positions_.end()) return;
  const std::size_t position = found->second;
  entries_.erase(entries_.begin() + static_cast<std::ptrdiff_t>(position));
  positions_.erase(found);
  for (auto& [other, place] : positions_) {
    if (place > position) --place;
  }
}

void AttributeList::remove_at(Iterator& iterator) noexcept {
  if (iterator.list_ != this || iterator.position_ == 0 || iterator.position_ > entries_.size()) return;
  remove(entries_[iterator.position_ - 1].id);
  --iterator.position_;
}

void AttributeList::clear() noexcept {
  entries_ = {};
  positions_.clear();
}

u32 AttributeList::serialize(Endian order, int tag_width, int length_width, std::vector<u8>* out) const noexcept {
  if (out == nullptr) return 0;
  const std::size_t tag_size = field_width(tag_width);
  const std::size_t length_size = field_width(length_width);
  std::size_t total = 0;
  for (const Entry& entry : entries_) {
    total += tag_size + length_size + entry.value.size();
    if (total >= kFailed) return kFailed;  // checked at each step: no sum can wrap
  }
  std::vector<u8> buffer;
  try {
    buffer.resize(total);
  } catch (const std::bad_alloc&) {
    return kFailed;
  }
  const bool reverse = order != kByteOrder;
  MutableBytes rest(buffer);
  for (const Entry& entry : entries_) {
    if (!store_field(rest.first(tag_size), entry.id, order) ||
        !store_field(rest.subspan(tag_size, length_size), static_cast<u32>(entry.value.size()), order)) {
      return kFailed;
    }
    rest = rest.subspan(tag_size + length_size);
    const MutableBytes value = rest.first(entry.value.size());
    if (entry.swap && reverse) {
      std::reverse_copy(entry.value.begin(), entry.value.end(), value.begin());
    } else {
      std::copy(entry.value.begin(), entry.value.end(), value.begin());
    }
    rest = rest.subspan(value.size());
  }
  *out = std::move(buffer);
  return static_cast<u32>(total);
}

void AttributeList::free_buffer(std::vector<u8>* buffer) noexcept {
  if (buffer != nullptr) *buffer = {};
}

u32 AttributeList::parse(std::optional<Endian> order, int tag_width, int length_width, Bytes data) noexcept {
  if (data.data() == nullptr || data.empty()) return kFailed;
  const Endian wire = order.value_or(kByteOrder);
  const std::size_t tag_size = field_width(tag_width);
  const std::size_t length_size = field_width(length_width);
  Reader reader(data);
  try {
    while (!reader.empty()) {
      Bytes tag_field;
      Bytes length_field;
      if (!reader.take(tag_size, tag_field) || !reader.take(length_size, length_field)) return 0;
      const std::optional<u32> tag = load_field(tag_field, wire);
      const std::optional<u32> length = load_field(length_field, wire);
      Bytes value;
      if (!tag || !length || *length > kMaxValue || !reader.take(*length, value)) return 0;
      put(*tag, std::vector<u8>(value.begin(), value.end()), false);
    }
  } catch (const std::bad_alloc&) {
    return kFailed;
  }
  return 0;
}

void AttributeList::set_swap_flags(std::span<const u32> ids, Endian order) noexcept {
  for (const u32 id : ids) {
    if (const auto found = positions_.find(id); found != positions_.end()) {
      entries_[found->second].swap = order != kByteOrder;
    }
  }
}

}  // namespace skf::devlib
