/*
 * Checks an ordered list of id and value pairs: how entries are added, found, walked, replaced and
 * removed, and how the list is read from and written to tag-length-value bytes. The tests see the
 * list through its own calls. One helper copies the entries in iteration order, so that one
 * comparison covers ids, order and bytes, and another writes the list out and reports a failed
 * write. Expected records are spelled out byte by byte, so a change of layout, byte order or
 * reversal shows up as a difference in data. No state passes from one test to the next.
 */
#include "devlib/core/attribute_list.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

namespace skf::devlib {
namespace {

using Bytes8 = std::vector<u8>;
using Result = AttributeList::CopyResult;

// Holds its own copy of the value, so a walk can still be compared after the list has changed. The
// defaulted equality compares the id and then the bytes, which lets whole vectors of entries go
// into one EXPECT_EQ.
struct Seen {
  u32 id;
  Bytes8 value;
  bool operator==(const Seen&) const = default;
};

// Every entry in iteration order, with a copy of its value.
std::vector<Seen> walk(const AttributeList& list) {
  std::vector<Seen> seen;
  auto iterator = list.create_iterator();
  // The result of next() is tested as a condition: the loop ends at the first empty result, and
  // the entry is not dereferenced then.
  while (const auto entry = iterator.next())
    seen.push_back({entry->id, Bytes8(entry->value.begin(), entry->value.end())});
  return seen;
}

// The fallback is an empty range, so an absent id and a present empty value both come back as an
// empty vector. A test that must tell them apart uses get_ptr with a null fallback instead.
Bytes8 value_of(const AttributeList& list, u32 id) {
  const Bytes blob = list.get_blob(id, {});
  return {blob.begin(), blob.end()};
}

Bytes8 serialized(const AttributeList& list, Endian order, int tag_width = 4, int length_width = 4) {
  Bytes8 out;
  // EXPECT rather than ASSERT, because gtest's fatal checks need a function that returns void.
  // After a failure the caller still gets whatever the buffer holds.
  EXPECT_NE(list.serialize(order, tag_width, length_width, &out), AttributeList::kFailed);
  return out;
}

TEST(AttributeList, IteratesInInsertionOrderAndFindsById) {
  AttributeList list;
  // The ids 7, 3, 5 are in neither rising nor falling order, so a walk in id order would not pass
  // for one in insertion order.
  list.add_u32(7, 70);
  list.add_u32(3, 30);
  list.add_u32(5, 50);
  EXPECT_EQ(list.count(), 3u);
  EXPECT_EQ(walk(list), (std::vector<Seen>{{7, {70, 0, 0, 0}}, {3, {30, 0, 0, 0}}, {5, {50, 0, 0, 0}}}));
  EXPECT_EQ(list.get_u32(3, 0), 30u);
  EXPECT_EQ(list.get_u32(4, 0xDEAD), 0xDEADu);

  auto iterator = list.create_iterator();
  // Two steps put the iterator on the second entry; reset must take it back before the first, so
  // that the next step gives id 7 again.
  ASSERT_TRUE(iterator.next());
  ASSERT_TRUE(iterator.next());
  iterator.reset();
  EXPECT_EQ(iterator.next()->id, 7u);
}

// Ids more than 2^31 apart would break a comparison by subtraction; a sixth entry is one more than
// the first block of room.
TEST(AttributeList, KeepsEveryEntryPastTheSixthWithIdsAcrossTheWholeRange) {
  // Worked case: 0xFFFFFFFF minus 0, taken as a signed 32-bit number, is -1, which would sort the
  // largest id before the smallest.
  const std::array<u32, 7> ids{0x80000000, 0, 0xFFFFFFFF, 1, 0x7FFFFFFF, 0x80000001, 0x1010};
  AttributeList list;
  // The value is the position at which the id was added, so a value that ends up under another id
  // is noticed.
  for (std::size_t i = 0; i < ids.size(); ++i) list.add_bytes(ids[i], Bytes8{static_cast<u8>(i)});
  ASSERT_EQ(list.count(), ids.size());
  const std::vector<Seen> seen = walk(list);
  // Fatal, because the loop below indexes the walk by the number of ids.
  ASSERT_EQ(seen.size(), ids.size());
  for (std::size_t i = 0; i < ids.size(); ++i) {
    EXPECT_EQ(seen[i], (Seen{ids[i], {static_cast<u8>(i)}}));
    EXPECT_EQ(value_of(list, ids[i]), Bytes8{static_cast<u8>(i)}) << std::hex << ids[i];
  }
}

TEST(AttributeList, RepeatedIdReplacesTheValueInItsFirstPlace) {
  AttributeList list;
  list.add_u32(3, 0x11223344);  // marked as a number
  list.add_bytes(9, Bytes8{9});
  // The replacement differs from the old value in length (2 bytes for 4) and in kind (plain bytes
  // for a number), so both the size and the reversal mark have to be renewed. The entry stays
  // ahead of 9, although 9 was added before the replacement.
  list.add_bytes(3, Bytes8{0xAA, 0xBB});
  EXPECT_EQ(list.count(), 2u);
  EXPECT_EQ(walk(list), (std::vector<Seen>{{3, {0xAA, 0xBB}}, {9, {9}}}));
  // The new value is plain bytes: written big-endian it is not reversed.
  EXPECT_EQ(serialized(list, Endian::Big), (Bytes8{0, 0, 0, 3, 0, 0, 0, 2, 0xAA, 0xBB, 0, 0, 0, 9, 0, 0, 0, 1, 9}));

  AttributeList single;
  single.add_u32(3, 1);
  // The same with a number replacing a number in the one entry there is: the count must not grow
  // to 2.
  single.add_u32(3, 2);
  EXPECT_EQ(single.count(), 1u);
  EXPECT_EQ(single.get_u32(3, 0), 2u);
}

TEST(AttributeList, GetBytesResults) {
  AttributeList list;
  list.add_bytes(1, Bytes8{1, 2, 3, 4});

  std::array<u8, 6> buffer{};
  buffer.fill(0xEE);
  // The length goes in as the room in the buffer and comes out as the length of the value. Room of
  // 2 for a 4-byte value copies nothing, as the 0xEE left in the first byte shows.
  i32 length = 2;
  EXPECT_EQ(list.get_bytes(1, buffer.data(), &length), Result::TooSmall);
  EXPECT_EQ(length, 4);  // the length it needs
  EXPECT_EQ(buffer[0], 0xEE);

  length = 0;
  // A null buffer asks for the length alone, so a room of 0 is not too small here.
  EXPECT_EQ(list.get_bytes(1, nullptr, &length), Result::Ok);
  EXPECT_EQ(length, 4);

  length = 6;
  EXPECT_EQ(list.get_bytes(1, buffer.data(), &length), Result::Ok);
  EXPECT_EQ(length, 4);
  // The two bytes past the value keep their filler: the copy is as long as the value, not as the
  // room.
  EXPECT_EQ(buffer, (std::array<u8, 6>{1, 2, 3, 4, 0xEE, 0xEE}));

  EXPECT_EQ(list.get_bytes(1, buffer.data(), nullptr), Result::NullLength);
  length = 6;
  EXPECT_EQ(list.get_bytes(2, buffer.data(), &length), Result::Absent);
  // For an absent id the length is left as the caller set it, so the result code has to be looked
  // at before the length.
  EXPECT_EQ(length, 6);
}

TEST(AttributeList, NumbersAreHeldLittleEndianAndReadBackSafely) {
  AttributeList list;
  list.add_u32(1, 0x11223344);
  list.add_double(2, 1.0);
  list.add_double(3, -2.9);
  list.add_double(4, std::nan(""));
  list.add_double(5, 1e30);
  // Truncated this is 4294967298, or 2^32 + 2. Its low 32 bits are the 2 expected below.
  list.add_double(6, 4294967298.5);  // 2^32 + 2.5
  list.add_bytes(7, Bytes8{0x01, 0x02, 0x03});
  list.add_bytes(8, Bytes8{0x01, 0x02, 0x03, 0x04, 0x05, 0x06});
  list.add_bytes(9, Bytes8{});

  EXPECT_EQ(value_of(list, 1), (Bytes8{0x44, 0x33, 0x22, 0x11}));
  // 1.0 is 0x3FF0000000000000 in 64 bits, so with the lowest byte first the F0 and 3F come last.
  EXPECT_EQ(value_of(list, 2), (Bytes8{0, 0, 0, 0, 0, 0, 0xF0, 0x3F}));  // IEEE 754 1.0

  EXPECT_EQ(list.get_u32(1, 0), 0x11223344u);
  EXPECT_EQ(list.get_u32(8, 0), 0x04030201u);   // the first 4 bytes
  EXPECT_EQ(list.get_u32(7, 0xCAFE), 0xCAFEu);  // too short to hold one
  EXPECT_EQ(list.get_u32(9, 0xCAFE), 0xCAFEu);

  EXPECT_EQ(list.get_double_as_int(2, 0), 1u);
  // The fraction is cut toward zero, -2.9 to -2, and -2 in 32 bits is 0xFFFFFFFE. Rounding down
  // would give -3.
  EXPECT_EQ(list.get_double_as_int(3, 0), 0xFFFFFFFEu);  // -2 as a u32
  // NaN and 1e30 have no integer to convert to, and give 0 even though the entries are present.
  // The fallback is also 0 here, so these two lines do not tell the two apart.
  EXPECT_EQ(list.get_double_as_int(4, 0), 0u);
  EXPECT_EQ(list.get_double_as_int(5, 0), 0u);
  EXPECT_EQ(list.get_double_as_int(6, 0), 2u);
  // The fallback is itself a double and goes through the same cut: 7.9 comes back as 7.
  EXPECT_EQ(list.get_double_as_int(1, 7.9), 7u);   // 4 bytes cannot hold a double
  EXPECT_EQ(list.get_double_as_int(99, 7.9), 7u);  // absent

  const u8 fallback = 0;
  EXPECT_EQ(list.get_ptr(99, &fallback), &fallback);
  ASSERT_NE(list.get_ptr(1, &fallback), &fallback);
  EXPECT_EQ(*list.get_ptr(1, &fallback), 0x44);
  const Bytes8 other{5, 6};
  // Compares addresses, not contents: for an absent id the caller gets its own range back rather
  // than a copy, so that range must outlive the result.
  EXPECT_EQ(list.get_blob(99, other).data(), other.data());
  EXPECT_EQ(list.get_blob(99, other).size(), 2u);
  EXPECT_EQ(list.get_blob(9, other).size(), 0u);
  // A present empty value still has a pointer, so a null fallback tells absence apart.
  EXPECT_NE(list.get_ptr(9, nullptr), nullptr);
  EXPECT_NE(list.get_blob(9, {}).data(), nullptr);
  EXPECT_EQ(list.get_ptr(99, nullptr), nullptr);
}

TEST(AttributeList, AddVarStoresNothing) {
  AttributeList list;
  list.add_u32(1, 1);
  list.add_var(2, 42, 2.5);
  // The lookup below gives 0 for an absent id and for a stored 0 alike; the count shows that no
  // entry was made.
  EXPECT_EQ(list.count(), 1u);
  EXPECT_EQ(list.get_u32(2, 0), 0u);
}

TEST(AttributeList, ParsesTheTokenRecordInEitherByteOrder) {
  // One record with 4-byte fields: tag 0x1010, length 4 and the value 01 02 03 04, with the fields
  // lowest byte first.
  const Bytes8 record{0x10, 0x10, 0x00, 0x00, 0x04, 0x00, 0x00, 0x00, 0x01, 0x02, 0x03, 0x04};

  AttributeList little;
  EXPECT_EQ(little.parse(Endian::Little, 4, 4, record), 0u);
  EXPECT_EQ(walk(little), (std::vector<Seen>{{0x1010, {1, 2, 3, 4}}}));

  AttributeList own;  // no order given: the list's own, little-endian
  EXPECT_EQ(own.parse(std::nullopt, 4, 4, record), 0u);
  EXPECT_EQ(walk(own), walk(little));

  // Tag 0x10100000 and length 0x04000000, far beyond the 4 bytes left.
  AttributeList big;
  // A record whose length exceeds what is left ends the parse, yet the result is still 0. Success
  // therefore says nothing of how many entries were read, which is why the count is checked too.
  EXPECT_EQ(big.parse(Endian::Big, 4, 4, record), 0u);
  EXPECT_EQ(big.count(), 0u);
}

TEST(AttributeList, ParseStopsAtTruncatedOrCorruptRecords) {
  struct Case {
    const char* name;
    Bytes8 data;
    u32 result;
    std::vector<Seen> entries;
  };
  // One whole record: tag 1, length 2, value A1 A2. Joined before a broken one, it shows that
  // entries read before the break are kept.
  const Bytes8 first{1, 0, 0, 0, 2, 0, 0, 0, 0xA1, 0xA2};
  auto after_first = [&](Bytes8 rest) {
    Bytes8 all = first;
    all.insert(all.end(), rest.begin(), rest.end());
    return all;
  };
  const std::vector<Seen> just_first{{1, {0xA1, 0xA2}}};
  // In "negative length" the field reads 0x80000000, which is -2^31 as a signed number; compared
  // as signed with the 2 bytes left, it would seem to fit. In "repeated tag" the second value for
  // tag 1 replaces the first and keeps its place ahead of 4, as a repeated add does.
  const std::vector<Case> cases{
      {"empty", {}, AttributeList::kFailed, {}},
      {"short tag", {1, 0, 0}, 0, {}},
      {"tag only", {1, 0, 0, 0}, 0, {}},
      {"short length", {1, 0, 0, 0, 2, 0, 0}, 0, {}},
      {"value cut short", {1, 0, 0, 0, 4, 0, 0, 0, 9, 9, 9}, 0, {}},
      {"last value cut short", after_first({2, 0, 0, 0, 3, 0, 0, 0, 7, 7}), 0, just_first},
      {"trailing bytes", after_first({2, 0}), 0, just_first},
      {"negative length", after_first({2, 0, 0, 0, 0, 0, 0, 0x80, 1, 2}), 0, just_first},
      {"largest length", after_first({2, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 1, 2}), 0, just_first},
      {"length one past the end", after_first({2, 0, 0, 0, 3, 0, 0, 0, 1, 2}), 0, just_first},
      {"empty value",
       after_first({2, 0, 0, 0, 0, 0, 0, 0, 3, 0, 0, 0, 1, 0, 0, 0, 5}),
       0,
       {{1, {0xA1, 0xA2}}, {2, {}}, {3, {5}}}},
      {"repeated tag",
       after_first({4, 0, 0, 0, 1, 0, 0, 0, 4, 1, 0, 0, 0, 1, 0, 0, 0, 0xB1}),
       0,
       {{1, {0xB1}}, {4, {4}}}},
  };
  for (const Case& c : cases) {
    // A heap copy of exactly the case's size, so that ASan reports any read past its end.
    const std::unique_ptr<u8[]> data = std::make_unique<u8[]>(c.data.size());
    std::copy(c.data.begin(), c.data.end(), data.get());
    AttributeList list;
    EXPECT_EQ(list.parse(Endian::Little, 4, 4, Bytes(data.get(), c.data.size())), c.result) << c.name;
    EXPECT_EQ(walk(list), c.entries) << c.name;
  }

  // In the loop the empty case still has a non-null pointer, from an allocation of length zero.
  // Here the pointer is null as well.
  AttributeList list;
  EXPECT_EQ(list.parse(Endian::Little, 4, 4, Bytes(static_cast<const u8*>(nullptr), std::size_t{0})),
            AttributeList::kFailed);
}

// Parsing and writing out in the same order give back the input, whichever order it is.
TEST(AttributeList, RoundTripsInEitherByteOrder) {
  // Two records, 23 bytes: tag 0x1010 with a 4-byte value and tag 0x20 with 3 bytes of text. The
  // values are kept as they arrive, 2 0 0 0 here and 0 0 0 2 below, since parsing turns round the
  // tag and length fields alone.
  const Bytes8 little{0x10, 0x10, 0, 0, 4, 0, 0, 0, 2, 0, 0, 0, 0x20, 0, 0, 0, 3, 0, 0, 0, 'a', 'b', 'c'};
  const Bytes8 big{0, 0, 0x10, 0x10, 0, 0, 0, 4, 0, 0, 0, 2, 0, 0, 0, 0x20, 0, 0, 0, 3, 'a', 'b', 'c'};
  for (const auto& [order, bytes] : {std::pair{Endian::Little, little}, std::pair{Endian::Big, big}}) {
    AttributeList list;
    ASSERT_EQ(list.parse(order, 4, 4, bytes), 0u);
    ASSERT_EQ(list.count(), 2u);
    Bytes8 out;
    EXPECT_EQ(list.serialize(order, 4, 4, &out), bytes.size());
    EXPECT_EQ(out, bytes);
  }
}

TEST(AttributeList, SwapFlagsDecideWhichValuesAreReversedInTheOtherOrder) {
  AttributeList list;
  ASSERT_EQ(list.parse(Endian::Little, 4, 4,
                       Bytes8{1, 0, 0, 0, 4, 0, 0, 0, 0x11, 0x22, 0x33, 0x44, 2, 0, 0, 0, 2, 0, 0, 0, 'h', 'i'}),
            0u);
  const Bytes8 plain_big{0, 0, 0, 1, 0, 0, 0, 4, 0x11, 0x22, 0x33, 0x44, 0, 0, 0, 2, 0, 0, 0, 2, 'h', 'i'};
  EXPECT_EQ(serialized(list, Endian::Big), plain_big);  // parsed values are not marked

  const std::array<u32, 2> ids{1, 77};  // 77 is absent and passed over
  // Marks entry 1 for reversal: its stored 11 22 33 44 goes out as 44 33 22 11 in big-endian
  // order, while the unmarked entry 2 keeps its letters in order.
  list.set_swap_flags(ids, Endian::Big);
  EXPECT_EQ(serialized(list, Endian::Big),
            (Bytes8{0, 0, 0, 1, 0, 0, 0, 4, 0x44, 0x33, 0x22, 0x11, 0, 0, 0, 2, 0, 0, 0, 2, 'h', 'i'}));
  // In the list's own order nothing is reversed.
  EXPECT_EQ(serialized(list, Endian::Little),
            (Bytes8{1, 0, 0, 0, 4, 0, 0, 0, 0x11, 0x22, 0x33, 0x44, 2, 0, 0, 0, 2, 0, 0, 0, 'h', 'i'}));

  // Giving the list's own order takes the mark off again, so the big-endian output returns to the
  // plain form.
  list.set_swap_flags(ids, Endian::Little);
  EXPECT_EQ(serialized(list, Endian::Big), plain_big);

  // Numbers added as such are marked: big-endian they come out most significant byte first.
  AttributeList numbers;
  // 0x01020304 is held as 04 03 02 01 and reversed on the way out. The double is reversed over its
  // whole 8 bytes, not in two halves.
  numbers.add_u32(5, 0x01020304);
  numbers.add_double(6, 1.0);
  EXPECT_EQ(serialized(numbers, Endian::Big),
            (Bytes8{0, 0, 0, 5, 0, 0, 0, 4, 1, 2, 3, 4, 0, 0, 0, 6, 0, 0, 0, 8, 0x3F, 0xF0, 0, 0, 0, 0, 0, 0}));
}

TEST(AttributeList, FieldWidths) {
  AttributeList list;
  list.add_bytes(0x0102, Bytes8{0xAB});
  const Bytes8 four{2, 1, 0, 0, 1, 0, 0, 0, 0xAB};
  EXPECT_EQ(serialized(list, Endian::Little, 0, -3), four);  // below 1 counts as 4
  EXPECT_EQ(serialized(list, Endian::Little, 2, 1), (Bytes8{2, 1, 1, 0xAB}));
  EXPECT_EQ(serialized(list, Endian::Big, 3, 2), (Bytes8{0, 1, 2, 0, 1, 0xAB}));
  // Wide fields carry the number in their low bytes; 17 counts as 16.
  Bytes8 wide(16 + 16 + 1, 0);
  // Big-endian numbers end at the last byte of their field: the tag 0x0102 fills bytes 14 and 15
  // of the first 16, the length 1 sits in byte 31, and the value follows at 32.
  wide[14] = 1;
  wide[15] = 2;
  wide[31] = 1;
  wide[32] = 0xAB;
  EXPECT_EQ(serialized(list, Endian::Big, 17, 16), wide);
  // A tag that does not fit a 1-byte field cannot be written.
  Bytes8 out{1};
  EXPECT_EQ(list.serialize(Endian::Little, 1, 4, &out), AttributeList::kFailed);
  // 0x0102 is above 255, and the failed write leaves the caller's buffer with its old content.
  EXPECT_EQ(out, Bytes8{1});

  struct Case {
    int tag_width, length_width;
    Bytes8 data;
    std::vector<Seen> entries;
  };
  // In the {5, 4} case the fifth tag byte is 1, making the tag 2^32 + 0x0102. It is not cut down
  // to 0x0102, which would file the value under another id. The width 40 counts as 16, so the
  // zeros are used up by the tag.
  const std::vector<Case> cases{
      {0, 0, four, {{0x0102, {0xAB}}}},
      {2, 1, {2, 1, 1, 0xAB, 3, 0, 2, 7, 8}, {{0x0102, {0xAB}}, {3, {7, 8}}}},
      {5, 5, {2, 1, 0, 0, 0, 1, 0, 0, 0, 0, 0xAB}, {{0x0102, {0xAB}}}},
      // A tag that needs more than 32 bits stops the parse.
      {5, 4, {2, 1, 0, 0, 1, 0, 0, 0, 0, 0xAB}, {}},
      {40, 1, Bytes8(16, 0), {}},  // 16-byte tag and nothing after it
  };
  for (const Case& c : cases) {
    AttributeList parsed;
    EXPECT_EQ(parsed.parse(Endian::Little, c.tag_width, c.length_width, c.data), 0u) << c.tag_width;
    EXPECT_EQ(walk(parsed), c.entries) << c.tag_width << "/" << c.length_width;
  }
}

TEST(AttributeList, SerializeWithoutOutputOrEntries) {
  AttributeList list;
  Bytes8 out{1, 2, 3};
  EXPECT_EQ(list.serialize(Endian::Little, 4, 4, &out), 0u);
  EXPECT_TRUE(out.empty());
  list.add_u32(1, 1);
  // Without an output the result is 0 even though there is an entry, so this call cannot be used
  // to ask for the size needed.
  EXPECT_EQ(list.serialize(Endian::Little, 4, 4, nullptr), 0u);
  // 12 bytes: a 4-byte tag, a 4-byte length and the 4-byte number. The 1, 2, 3 once held in the
  // buffer are gone, since each write replaces its content.
  EXPECT_EQ(list.serialize(Endian::Little, 4, 4, &out), 12u);
  EXPECT_EQ(out.size(), 12u);
  AttributeList::free_buffer(&out);
  EXPECT_TRUE(out.empty());
  AttributeList::free_buffer(nullptr);
}

TEST(AttributeList, RemoveKeepsTheOthersFindable) {
  AttributeList list;
  for (u32 id : {50u, 10u, 40u, 20u, 30u}) list.add_u32(id, id + 1);
  // Id 10 is second in order, so the entries behind it move up and a lookup by id must still reach
  // each of them. Removing the absent 99 changes nothing.
  list.remove(10);
  list.remove(99);
  EXPECT_EQ(list.count(), 4u);
  for (u32 id : {50u, 40u, 20u, 30u}) EXPECT_EQ(list.get_u32(id, 0), id + 1) << id;
  EXPECT_EQ(list.get_u32(10, 0), 0u);
  list.add_u32(10, 7);  // comes back at the end
  EXPECT_EQ(list.create_iterator().next()->id, 50u);
  std::vector<u32> order;
  for (const Seen& s : walk(list)) order.push_back(s.id);
  EXPECT_EQ(order, (std::vector<u32>{50, 40, 20, 30, 10}));
}

TEST(AttributeList, RemoveAtTakesTheEntryTheIteratorReturnedLast) {
  AttributeList list;
  for (u32 id = 1; id <= 5; ++id) list.add_u32(id, id * 10);

  auto iterator = list.create_iterator();
  list.remove_at(iterator);  // at its start: nothing
  EXPECT_EQ(list.count(), 5u);

  std::vector<u32> visited;
  while (const auto entry = iterator.next()) {
    visited.push_back(entry->id);
    // After a removal the following entry takes the place of the removed one. The iterator has to
    // allow for that, or taking out 2 would skip 3; the list of visited ids checks it.
    if (entry->id % 2 == 0) list.remove_at(iterator);
  }
  EXPECT_EQ(visited, (std::vector<u32>{1, 2, 3, 4, 5}));
  EXPECT_EQ(list.count(), 3u);
  for (u32 id : {1u, 3u, 5u}) EXPECT_EQ(list.get_u32(id, 0), id * 10);
  EXPECT_EQ(list.get_u32(2, 0), 0u);
  EXPECT_EQ(list.get_u32(4, 0), 0u);

  // The iterator stands after the last entry; two removals by id leave it beyond the end.
  list.remove(1);
  list.remove(3);
  list.remove_at(iterator);
  EXPECT_EQ(list.count(), 1u);
  EXPECT_FALSE(iterator.next());

  // The other list's entry has id 5, the id that is also left in the first list. A removal that
  // went by id without asking whose iterator it is would take that entry out.
  AttributeList other;
  other.add_u32(5, 0);
  auto foreign = other.create_iterator();
  ASSERT_TRUE(foreign.next());
  list.remove_at(foreign);
  EXPECT_EQ(list.count(), 1u);
  EXPECT_EQ(other.count(), 1u);
}

TEST(AttributeList, ClearEmptiesAndTheListStaysUsable) {
  const auto list = AttributeList::create();
  ASSERT_TRUE(list);
  list->add_u32(1, 1);
  list->add_bytes(2, Bytes8{2});
  list->clear();
  EXPECT_EQ(list->count(), 0u);
  EXPECT_FALSE(list->create_iterator().next());
  i32 length = 0;
  // Asked for the length of an id that was there before, a cleared list reports it absent rather
  // than present with length 0.
  EXPECT_EQ(list->get_bytes(1, nullptr, &length), Result::Absent);
  list->add_u32(2, 9);
  EXPECT_EQ(walk(*list), (std::vector<Seen>{{2, {9, 0, 0, 0}}}));
}

}  // namespace
}  // namespace skf::devlib
