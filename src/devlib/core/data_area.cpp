// The data area (slots 91 and 92) and the text and digit commands (slots 89 and 90).
#include "devlib/core/data_area.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <optional>
#include <vector>

#include "base/bytes.hpp"
#include "base/kvr.hpp"
#include "devlib/core/session.hpp"

namespace skf::devlib {

using codec::Command;

namespace {

constexpr std::uint32_t kBlock = 512;
constexpr std::uint64_t kAreaBlocks = 12;  // a run ends within block 11
constexpr std::uint32_t kSlotBits = 0x7;
constexpr std::size_t kMaxText = 18;
constexpr std::size_t kMaxDigits = 32;

// Sub-functions (P1) of command 68.
constexpr std::uint32_t kBeforeMove = 1;  // expects the slot's old blocks, before it moves
constexpr std::uint32_t kWrite = 2;
constexpr std::uint32_t kRead = 3;

// The directory: a count, then entries of four u32 words. The token stores the block as it is
// written, so its numbers stay in the host's order and are never swapped.
constexpr Endian kDirectoryOrder = Endian::Little;
constexpr std::size_t kEntrySize = 16;
constexpr std::size_t kMaxEntries = (kBlock - 4) / kEntrySize;  // 31
// Counts that mark an empty area: a block never written, and the mark the token writes.
constexpr std::uint32_t kNeverWritten = 0xFFFFFFFF;
constexpr std::uint32_t kEmptyMark = 255;

struct Entry {
  std::uint32_t slot;
  std::uint32_t first;  // first block
  std::uint32_t length;
  std::uint32_t blocks;

  [[nodiscard]] std::uint64_t end() const { return std::uint64_t{first} + blocks; }
};

std::uint32_t slot_number(std::int32_t slot) { return static_cast<std::uint32_t>(slot) & kSlotBits; }

// The entries of the directory block. A count beyond what the block holds is a damaged
// directory: it is refused rather than read past the block, and nothing is written over it.
std::uint32_t read_directory(const Session& token, std::vector<Entry>& entries) {
  const Answer answer = token.send({.id = Command::DataArea, .p1 = kRead, .le = kBlock}, kBlock);
  if (const std::uint32_t failed = answer.need(4)) return failed;
  Reader reader(answer.data(), kDirectoryOrder);
  std::uint32_t count = 0;
  (void)reader.read(count);
  entries.clear();
  if (count == kNeverWritten || count == kEmptyMark) return KVR_SUCCESS;
  if (count > kMaxEntries) return KVR_INTERNAL_ERROR;
  for (std::uint32_t i = 0; i < count; ++i) {
    Entry entry{};
    if (!reader.read(entry.slot) || !reader.read(entry.first) || !reader.read(entry.length) ||
        !reader.read(entry.blocks)) {
      return KVR_INTERNAL_ERROR;
    }
    entries.push_back(entry);
  }
  return KVR_SUCCESS;
}

// Writes the directory block with its entries in first-block order.
std::uint32_t write_directory(const Session& token, std::vector<Entry>& entries) {
  std::ranges::stable_sort(entries, {}, &Entry::first);
  std::array<std::uint8_t, kBlock> block{};
  Writer out(block, kDirectoryOrder);
  out.put(static_cast<std::uint32_t>(entries.size()));
  for (const Entry& entry : entries) out.put(entry.slot).put(entry.first).put(entry.length).put(entry.blocks);
  if (!out.ok()) return KVR_INTERNAL_ERROR;
  const std::array pieces{Bytes(block)};
  return token.send({.id = Command::DataArea, .p1 = kWrite, .data = pieces}).result();
}

// The first block of a free run of `needed` blocks: block 1 in an empty area, else the end of
// the first entry (in first-block order) followed by a large enough gap, else the end of the
// last entry; none when the run would pass block 11.
std::optional<std::uint32_t> free_region(std::vector<Entry> entries, std::uint64_t needed) {
  std::uint64_t first = 1;
  if (!entries.empty()) {
    std::ranges::stable_sort(entries, {}, &Entry::first);
    first = entries.back().end();
    for (std::size_t i = 0; i + 1 < entries.size(); ++i) {
      const std::uint64_t end = entries[i].end();
      if (entries[i + 1].first >= end && entries[i + 1].first - end >= needed) {
        first = end;
        break;
      }
    }
  }
  // Block 0 is the directory's, whatever a damaged entry says.
  if (first == 0 || first + needed > kAreaBlocks) return std::nullopt;
  return static_cast<std::uint32_t>(first);
}

}  // namespace

}  // namespace skf::devlib

using skf::Bytes;
using skf::codec::Command;
using skf::devlib::Answer;
using skf::devlib::Session;
using skf::devlib::with_device;

std::uint32_t KV_DEV_SetDigits54(std::uint32_t device, std::uintptr_t /*unused*/, const char* digits) {
  using namespace skf::devlib;
  if (!digits) return skf::KVR_INVALID_PARAM;
  const std::size_t count = strnlen(digits, kMaxDigits + 1);
  if (count == 0 || count > kMaxDigits) return skf::KVR_INVALID_PARAM;
  std::array<std::uint8_t, kMaxDigits> values{};
  for (std::size_t i = 0; i < count; ++i) {
    if (digits[i] < '0' || digits[i] > '9') return skf::KVR_INVALID_PARAM;
    values[i] = static_cast<std::uint8_t>(digits[i] - '0');
  }
  return with_device(device, [&](Session& session) {
    const std::array pieces{Bytes(values).first(count)};
    return session.send({.id = Command::SetDigits, .data = pieces}).result();
  });
}

std::uint32_t KV_DEV_SetText55(std::uint32_t device, const char* text) {
  using namespace skf::devlib;
  if (!text) return skf::KVR_INVALID_PARAM;
  const std::size_t length = strnlen(text, kMaxText + 1);
  if (length == 0 || length > kMaxText) return skf::KVR_INVALID_PARAM;
  return with_device(device, [&](Session& session) {
    const std::array pieces{Bytes(reinterpret_cast<const std::uint8_t*>(text), length)};
    return session.send({.id = Command::SetText, .data = pieces}).result();
  });
}

std::uint32_t KV_DATA_Write(std::uint32_t device, std::int32_t slot, const std::uint8_t* data, std::uint32_t length) {
  using namespace skf::devlib;
  const std::uint32_t number = slot_number(slot);
  if (number == 0 || (!data && length != 0)) return skf::KVR_INVALID_PARAM;
  const auto needed = static_cast<std::uint32_t>((std::uint64_t{length} + kBlock - 1) / kBlock);
  return with_device(device, [&](Session& session) {
    std::vector<Entry> entries;
    if (const std::uint32_t failed = read_directory(session, entries)) return failed;
    auto entry = std::ranges::find(entries, number, &Entry::slot);
    std::uint32_t first = 0;
    if (entry != entries.end() && entry->blocks >= needed) {
      // Large enough: the slot keeps its place.
      entry->length = length;
      entry->blocks = needed;
      first = entry->first;
    } else {
      if (entry != entries.end()) {
        // Below `needed`, so the byte count fits a u32.
        const std::uint32_t old = entry->blocks * kBlock;
        if (const std::uint32_t failed =
                session.send({.id = Command::DataArea, .p1 = kBeforeMove, .le = old}, old).result()) {
          return failed;
        }
      } else if (entries.size() == kMaxEntries) {
        return skf::KVR_NOT_ENOUGH_MEMORY;  // the directory block is full
      }
      // The old run still counts: the data may not overlap it.
      const std::optional<std::uint32_t> region = free_region(entries, needed);
      if (!region) return skf::KVR_NOT_ENOUGH_MEMORY;
      if (entry != entries.end()) entries.erase(entry);
      entries.push_back({.slot = number, .first = *region, .length = length, .blocks = needed});
      first = *region;
    }
    const std::array pieces{Bytes(data, length)};
    if (const std::uint32_t failed =
            session.send({.id = Command::DataArea, .p1 = kWrite, .p2 = first, .data = pieces}).result()) {
      return failed;
    }
    return write_directory(session, entries);
  });
}

std::uint32_t KV_DATA_Read(std::uint32_t device, std::int32_t slot, std::uint8_t* buffer, std::uint32_t* length) {
  using namespace skf::devlib;
  const std::uint32_t number = slot_number(slot);
  if (number == 0 || !length) return skf::KVR_INVALID_PARAM;
  return with_device(device, [&](Session& session) {
    std::vector<Entry> entries;
    if (const std::uint32_t failed = read_directory(session, entries)) return failed;
    const auto entry = std::ranges::find(entries, number, &Entry::slot);
    if (entry == entries.end()) return skf::KVR_FILE_NOT_FOUND;
    const Answer answer =
        session.send({.id = Command::DataArea, .p1 = kRead, .p2 = entry->first, .le = entry->length}, entry->length);
    if (!answer.ok()) return answer.result();
    const auto copied = static_cast<std::uint32_t>(std::min<std::size_t>(*length, answer.data().size()));
    if (buffer && copied > 0) std::memcpy(buffer, answer.data().data(), copied);
    *length = copied;
    return skf::KVR_SUCCESS;
  });
}
