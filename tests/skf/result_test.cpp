/*
 * Checks the table that gives result codes their names, the lookup that turns a code into text,
 * and the mapping from device-library codes to export codes. The table is compared with a code
 * sequence built by the test, and the lookup with fixed spellings, including codes that have no
 * row. One test interleaves two threads to show that a formatted text is not overwritten by
 * another thread. For the mapping, `kvr_map` is the reference: one test proves its entries, and
 * the other uses it to skip those entries while it expects the unknown-error code for the other
 * values it tries.
 */
#include "skf/result.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <future>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace skf {
namespace {

TEST(ResultNames, RowsRunThroughTheThreeFamiliesInCodeOrder) {
  // 0, then 0x0A000001-0x0A000032, 0x0B000001-0x0B00001B and 0x0C000001, nothing skipped.
  std::vector<u32> expected{0};
  for (u32 code = 0x0A000001; code <= 0x0A000032; ++code) expected.push_back(code);
  for (u32 code = 0x0B000001; code <= 0x0B00001B; ++code) expected.push_back(code);
  expected.push_back(0x0C000001);
  // An assertion that stops the test, because the loop below indexes `expected` by the table's own
  // size and a longer table would read past its end. The count is 1 + 50 + 27 + 1 = 79.
  ASSERT_EQ(expected.size(), skf_result_names.size());
  std::set<std::string> names;
  for (std::size_t i = 0; i < skf_result_names.size(); ++i) {
    // Comparing position by position catches a swapped or missing row, which a comparison of sets
    // would miss.
    EXPECT_EQ(skf_result_names[i].code, expected[i]) << skf_result_names[i].name;
    EXPECT_EQ(skf_result_names[i].reserved, 0u);
    names.insert(skf_result_names[i].name);
  }
  // The set drops repeats, so equal sizes mean that no two rows share a name.
  EXPECT_EQ(names.size(), skf_result_names.size());
}

TEST(ResultNames, NamesAreSpelledAsTheLogWritesThem) {
  // The unnamed codes include the nearest misses: 0x0A000033 and 0x0B00001C each lie one past the
  // last row of their family.
  const std::map<u32, std::string> cases{
      {0x00000000, "SAR_OK"},
      {0x0A000002, "SAR_UNKOWNERR"},
      {0x0A000017, "SAR_CSPIMPRTPUBKEYERR"},
      {0x0A00001B, "SAR_KEYNOTFOUNTERR"},
      {0x0A00001C, "SAR_CERTNOTFOUNTERR"},
      {0x0A000020, "SAR_BUFFER_TOO_SMALL"},
      {0x0A000032, "SAR_REACH_MAX_CONTAINER_COUNT"},
      {0x0B000001, "VR_FP_ID_INVALIED"},
      {0x0B000011, "VR_FP_ID_EROLL_POST_ERR"},
      {0x0B00001B, "VR_FP_ID_APP_NO_CONFIG"},
      {0x0C000001, "VR_OP_NOT_FOUND"},
      // Codes without a row: eight upper-case hexadecimal digits.
      {0xE8000011, "0xE8000011"},
      {0x0A000033, "0x0A000033"},
      {0x0B00001C, "0x0B00001C"},
      {0x000005B4, "0x000005B4"},
      {0xFFFFFFFF, "0xFFFFFFFF"},
  };
  for (const auto& [code, name] : cases) EXPECT_STREQ(skf_err_name(code), name.c_str()) << std::hex << code;
}

TEST(ResultNames, ThreadsFormatUnnamedCodesIntoTextsOfTheirOwn) {
  // The first thread keeps its text while the second formats another code.
  // (Promises rather than std::latch: the MinGW runtime's atomic waits can miss a wake-up.)
  std::promise<void> first_named;
  // Each promise carries one signal, since `set_value` and `get_future` may each succeed only once
  // per promise. Another round of the exchange would need new promises.
  std::promise<void> second_named;
  std::string first_text;
  std::string second_text;
  std::thread first([&] {
    // Only the pointer is held here. Copying the text at once would hide an overwrite by the other
    // thread.
    const char* text = skf_err_name(0xE8000011);
    first_named.set_value();
    second_named.get_future().wait();
    // Copied after the second thread has formatted its code: with one shared buffer this would
    // read 0xE6000001. The copy is also made before this thread ends, as storage belonging to a
    // thread ends with it.
    first_text = text;
  });
  std::thread second([&] {
    first_named.get_future().wait();
    second_text = skf_err_name(0xE6000001);
    second_named.set_value();
  });
  // Both joins must come before the strings are read, as they order the threads' writes before the
  // checks.
  first.join();
  second.join();
  EXPECT_EQ(first_text, "0xE8000011");
  EXPECT_EQ(second_text, "0xE6000001");
}

// The device-library codes with an export code of their own, every one of them.
const std::map<u32, u32>& kvr_map() {
  // Keys are device-library codes and values are export codes. Several keys may share a value, so
  // the mapping cannot be reversed: 0xE8000011 and 0xE8000013 both give 0x0A000024.
  static const std::map<u32, u32> map{
      {0x00000000, 0x00000000}, {0xE8000040, 0x00000000},                            // SAR_OK
      {0xE8000031, 0x0A000001}, {0xE8000052, 0x0A000001},                            // SAR_FAIL
      {0xE800000D, 0x0A000003}, {0xE8000020, 0x0A000003},                            // SAR_NOTSUPPORTYETERR
      {0xE8000001, 0x0A000005},                                                      // SAR_INVALIDHANDLEERR
      {0xE8000002, 0x0A000006},                                                      // SAR_INVALIDPARAMERR
      {0xE800007A, 0x0A000007},                                                      // SAR_READFILEERR
      {0xE8000079, 0x0A000008},                                                      // SAR_WRITEFILEERR
      {0xE800000A, 0x0A000009},                                                      // SAR_NAMELENERR
      {0xE8000006, 0x0A00000C},                                                      // SAR_NOTINITIALIZEERR
      {0xE8000003, 0x0A00000D}, {0xE8000004, 0x0A00000D},                            // SAR_OBJERR
      {0xE8000008, 0x0A00000E},                                                      // SAR_MEMORYERR
      {0xE8000041, 0x0A00000F},                                                      // SAR_TIMEOUTERR
      {0xE8000007, 0x0A000010}, {0xE800000B, 0x0A000010}, {0xE8000054, 0x0A000010},  // SAR_INDATALENERR
      {0xE8000023, 0x0A000011},                                                      // SAR_INDATAERR
      {0xE800007B, 0x0A000012},                                                      // SAR_GENRANDERR
      {0xE800007C, 0x0A000014},                                                      // SAR_HASHERR
      {0xE8000021, 0x0A000019},                                                      // SAR_RSADECERR
      {0xE8000022, 0x0A00001A}, {0xE800007F, 0x0A00001A},                            // SAR_HASHNOTEQUALERR
      {0xE8000072, 0x0A00001B},                                                      // SAR_KEYNOTFOUNTERR
      {0xE8000074, 0x0A00001C},                                                      // SAR_CERTNOTFOUNTERR
      {0xE6000002, 0x0A000023},                                                      // SAR_DEVICE_REMOVED
      {0xE8000011, 0x0A000024}, {0xE8000013, 0x0A000024},                            // SAR_PIN_INCORRECT
      {0xE8000012, 0x0A000025},                                                      // SAR_PIN_LOCKED
      {0xE8000010, 0x0A000026},                                                      // SAR_PIN_INVALID
      {0xE8000075, 0x0A00002C},                                                      // SAR_APPLICATION_EXISTS
      {0xE8000015, 0x0A00002D}, {0xE8000016, 0x0A00002D},                            // SAR_USER_NOT_LOGGED_IN
      {0xE8000070, 0x0A00002E},                                                      // SAR_APPLICATION_NOT_EXISTS
      {0xE8000005, 0x0A00002F}, {0xE8000076, 0x0A00002F}, {0xE8000078, 0x0A00002F},  // SAR_FILE_ALREADY_EXIST
      {0xE8000024, 0x0A000030}, {0xE8000030, 0x0A000030}, {0xE8000053, 0x0A000030},  // SAR_NO_ROOM
      {0xE8000071, 0x0A000031}, {0xE8000073, 0x0A000031},                            // SAR_FILE_NOT_EXIST
      {0xE8000060, 0x0B000001}, {0xE8000061, 0x0B000002}, {0xE8000062, 0x0B000007}, {0xE8000063, 0x0B000003},
      {0xE8000064, 0x0B000004}, {0xE8000065, 0x0B000005}, {0xE8000066, 0x0B000008}, {0xE8000067, 0x0B000009},
      {0xE8000068, 0x0B00000A}, {0xE8000069, 0x0B00000B}, {0xE800006A, 0x0B00000C}, {0xE800006B, 0x0B00000D},
      {0xE800006C, 0x0B00000E}, {0xE800006D, 0x0B00000F}, {0xE800006E, 0x0B000010}, {0xE800006F, 0x0B000011},
      {0xE8000100, 0x0B000012}, {0xE8000101, 0x0B000013}, {0xE8000102, 0x0B000014}, {0xE8000103, 0x0B000015},
      {0xE8000104, 0x0B000016}, {0xE8000105, 0x0B000018}, {0xE8000106, 0x0B000017}, {0xE8000107, 0x0B000019},
      {0xE8000108, 0x0B00001A}, {0xE8000109, 0x0B00001B},
  };
  return map;
}

TEST(KvrToSar, EveryMappedCodeGivesItsExportCode) {
  // A map silently drops a repeated key, so the fixed count exposes a duplicate or lost entry. It
  // has to change along with the map.
  ASSERT_EQ(kvr_map().size(), 70u);
  for (const auto& [kvr, sar] : kvr_map()) EXPECT_EQ(skf_kvr_to_sar(kvr), sar) << std::hex << kvr;
}

TEST(KvrToSar, EveryOtherCodeIsUnknown) {
  std::vector<u32> others{0xFFFFFFFF, 0x80100069, 0x8010002E, 0xE8000200, 0xE8FFFFFF, 0xE7000000};
  for (u32 code = 1; code <= 0x2000; ++code) others.push_back(code);  // 8, 87, 1460 among them
  for (u32 code = 0xE6000000; code <= 0xE60000FF; ++code) others.push_back(code);
  // Covers the mapped 0xE8 codes and the gaps between them, such as 0xE8000009, which must come
  // out as unknown.
  for (u32 code = 0xE8000000; code <= 0xE80001FF; ++code) others.push_back(code);
  // Export codes fed back in as input. Code 0 is itself a key of the map, so the loop below skips
  // it.
  for (const SkfResultName& row : skf_result_names) others.push_back(row.code);  // never mapped twice
  for (u32 code : others) {
    // The ranges above overlap the map on purpose: 0xE6000002, for one, is skipped here and
    // checked by the previous test.
    if (kvr_map().contains(code)) continue;
    EXPECT_EQ(skf_kvr_to_sar(code), 0x0A000002u) << std::hex << code;
  }
  // An export code does not pass through unchanged: 0x0A000006 is a valid result of the mapping,
  // yet as input it gives 0x0A000002.
  EXPECT_EQ(skf_kvr_to_sar(0x0A000006), 0x0A000002u);
}

}  // namespace
}  // namespace skf
