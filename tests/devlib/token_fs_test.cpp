// The token file system against a scripted peer: the bytes of selects, creation templates,
// deletes and listings, the parsing of control information and the free-id search.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "base/kvr.hpp"
#include "devlib/core/session.hpp"
#include "devlib/token/file_system.hpp"
#include "token_support.hpp"

namespace skf::devlib {
namespace {

using testing::cat;
using testing::DeviceSetup;
using testing::Octets;
using testing::ScriptedDevice;
using testing::text;

Octets host_ids(std::initializer_list<std::uint16_t> ids) {
  Octets out;
  for (const std::uint16_t id : ids) {
    out.push_back(static_cast<std::uint8_t>(id));
    out.push_back(static_cast<std::uint8_t>(id >> 8));
  }
  return out;
}

// Control information as the token sends it.
Octets directory_fcp(std::uint16_t id, std::array<std::uint8_t, 4> rights, std::string_view name) {
  Octets fcp(82, 0);
  fcp[4] = 0x38;
  fcp[7] = static_cast<std::uint8_t>(id);
  fcp[8] = static_cast<std::uint8_t>(id >> 8);
  std::copy(rights.begin(), rights.end(), fcp.begin() + 11);
  std::copy(name.begin(), name.end(), fcp.begin() + 18);
  return fcp;
}
Octets file_fcp(std::uint16_t id, std::uint8_t type, std::uint16_t size, std::string_view name) {
  Octets fcp(96, 0);
  fcp[4] = type;
  fcp[7] = static_cast<std::uint8_t>(id);
  fcp[8] = static_cast<std::uint8_t>(id >> 8);
  fcp[11] = 0x23;
  fcp[12] = 0x45;
  fcp[13] = 0x77;  // not read for a file
  fcp[17] = static_cast<std::uint8_t>(size);
  fcp[18] = static_cast<std::uint8_t>(size >> 8);
  std::copy(name.begin(), name.end(), fcp.begin() + 32);
  return fcp;
}

Octets entries(const ScriptedDevice& token, std::initializer_list<std::pair<std::uint16_t, std::uint8_t>> list) {
  Octets out;
  for (const auto& [id, type] : list) {
    const Octets fid = token.wire16(id);
    out.insert(out.end(), fid.begin(), fid.end());
    out.push_back(type);
    out.push_back(0);
  }
  return out;
}

class ByteOrders : public ::testing::TestWithParam<bool> {};
INSTANTIATE_TEST_SUITE_P(Token, ByteOrders, ::testing::Bool(),
                         [](const auto& test) { return test.param ? "BigEndian" : "LittleEndian"; });

TEST_P(ByteOrders, SelectAsksForTheControlInformationOfWhatItNames) {
  struct Case {
    std::uint32_t mode;
    Octets id;
    std::uint32_t expected;
  };
  const Case cases[] = {
      {kSelectFileId, host_ids({0x3F00}), 82},
      {kSelectFileId, host_ids({0x2F01}), 96},
      {kSelectFileId, host_ids({0x3040}), 82},
      {kSelectFileId, host_ids({0x2041}), 96},
      {kSelectFileId, host_ids({0x1000}), 96},
      {kSelectChild, host_ids({0x2F01}), 82},
      {kSelectParent, {}, 82},
      {kSelectDirectoryName, text("app"), 82},
      {kSelectName, text("bin"), 96},
      {kSelectPathFromMaster, host_ids({0x3001, 0x2F01}), 96},
      {kSelectPathFromMaster, host_ids({0x3F00, 0x3001}), 82},
      {kSelectPathFromCurrent, host_ids({0x2000}), 82},
  };
  for (const Case& c : cases) {
    ScriptedDevice token({.big_endian = GetParam()});
    const Session session(token.device);
    const bool directory = c.expected == 82;
    token.answer(directory ? directory_fcp(0x3001, {1, 2, 3, 4}, "x") : file_fcp(0x2F01, 0x1A, 10, "y"));
    KV_FILEINFO info{};
    EXPECT_EQ(KV_FS_Select(session, c.mode, c.id, &info), KVR_SUCCESS) << c.mode;
    const auto frame = token.frame(0);
    EXPECT_EQ(frame.ins, 0x91);
    EXPECT_EQ(frame.p1, c.mode);
    EXPECT_EQ(frame.p2, 1);
    EXPECT_EQ(frame.length, c.expected) << c.mode;
    // File ids travel in the token's order, names as they are.
    Octets sent = c.id;
    if (GetParam() && c.mode != kSelectDirectoryName && c.mode != kSelectName) {
      for (std::size_t at = 0; at + 1 < sent.size(); at += 2) std::swap(sent[at], sent[at + 1]);
    }
    EXPECT_EQ(Octets(frame.data.begin(), frame.data.begin() + static_cast<std::ptrdiff_t>(sent.size())), sent);

    // Without file information the length field counts the data.
    token.answer();
    EXPECT_EQ(KV_FS_Select(session, c.mode, c.id, nullptr), KVR_SUCCESS);
    EXPECT_EQ(token.frame(1).p2, 0);
    EXPECT_EQ(token.frame(1).length, c.id.size());
  }
}

TEST(TokenSelect, ParsesControlInformationAndCopiesItBySize) {
  ScriptedDevice token;
  const Session session(token.device);
  const std::string long_name(64, 'n');
  token.answer(directory_fcp(0x3002, {0x23, 0x23, 0xF0, 0x45}, long_name));
  KV_FILEINFO info{};
  ASSERT_EQ(KV_FS_Select(session, kSelectFileId, host_ids({0x3002}), &info), KVR_SUCCESS);
  EXPECT_EQ(info.file_id, 0x3002);
  EXPECT_EQ(info.type, 0x38);
  EXPECT_EQ(info.size, 0u);
  EXPECT_EQ(Octets(info.rights, info.rights + 4), (Octets{0x23, 0x23, 0xF0, 0x45}));
  EXPECT_EQ(file_name(info), long_name);  // 64 bytes, no terminator

  // A file fills the last two rights bytes and leaves the first two as they were.
  info.rights[0] = 0xAA;
  info.rights[1] = 0xBB;
  token.answer(file_fcp(0x2F09, 0x01, 0x0321, "cert"));
  ASSERT_EQ(KV_FS_Select(session, kSelectFileId, host_ids({0x2F09}), &info), KVR_SUCCESS);
  EXPECT_EQ(info.file_id, 0x2F09);
  EXPECT_EQ(info.type, 0x01);
  EXPECT_EQ(info.size, 0x0321u);
  EXPECT_EQ(Octets(info.rights, info.rights + 4), (Octets{0xAA, 0xBB, 0x23, 0x45}));
  EXPECT_EQ(file_name(info), "cert");

  // The raw copy has the size of what came back, not of what was asked for.
  Fcp fcp{};
  fcp.fill(0xEE);
  Octets answer = directory_fcp(0x3000, {1, 2, 3, 4}, "app");
  answer.resize(96, 0x99);  // bytes beyond the directory's 82 are not copied
  token.answer(answer);
  ASSERT_EQ(KV_FS_SelectFcp(session, kSelectName, text("app"), &fcp), KVR_SUCCESS);
  EXPECT_TRUE(std::equal(fcp.begin(), fcp.begin() + 82, answer.begin()));
  EXPECT_TRUE(std::all_of(fcp.begin() + 82, fcp.end(), [](std::uint8_t b) { return b == 0; }));
}

TEST(TokenSelect, ShortControlInformationIsAnInternalError) {
  Octets directory = directory_fcp(0x3000, {}, "a");
  directory.resize(81);
  Octets file = file_fcp(0x2F01, 0x1A, 1, "f");
  file.resize(82);  // a file's information where a directory's 82 bytes were asked for
  for (const Octets& answer : {Octets(4, 0), directory, file}) {
    ScriptedDevice token;
    const Session session(token.device);
    token.answer(answer);
    KV_FILEINFO info{};
    EXPECT_EQ(KV_FS_Select(session, kSelectChild, host_ids({0x3000}), &info), KVR_INTERNAL_ERROR);
    token.answer(answer);
    Fcp fcp{};
    EXPECT_EQ(KV_FS_SelectFcp(session, kSelectChild, host_ids({0x3000}), &fcp), KVR_INTERNAL_ERROR);
  }
  // The token's refusal passes through.
  ScriptedDevice token;
  const Session session(token.device);
  token.fail(0x6A82);
  KV_FILEINFO info{};
  EXPECT_EQ(KV_FS_Select(session, kSelectName, text("none"), &info), KVR_OBJECT_NOT_FOUND);
}

TEST_P(ByteOrders, ObjectsAreCreatedFromTheirKindsTemplates) {
  const bool big = GetParam();
  ScriptedDevice token({.features = devinfo::kFeatureCallerRights, .big_endian = big});
  const Session session(token.device);
  const auto created = [&](const ObjectRequest& request) {
    token.answer();
    EXPECT_EQ(KV_FS_CreateObject(session, request), KVR_SUCCESS) << request.kind;
    return token.frame(token.frames() - 1);
  };
  const Octets zeros16(16, 0);

  // An application with no name is named after its file id.
  auto frame = created({.kind = 4, .file_id = 0x3002, .extra = 2});
  EXPECT_EQ(frame.ins, 0x90);
  EXPECT_EQ(frame.cla, 0x00);
  EXPECT_EQ(frame.p1, 0x30);
  EXPECT_EQ(frame.p2, 0x02);
  EXPECT_EQ(frame.data, cat({{0x38, 0x23, 0x23, 0x23, 0x23, 0x00}, token.wire16(8), text("app12290")}));

  // A binary file: rights from the caller's two values (the second first), its size, words 3 and 0.
  frame = created({.kind = 13, .size = 300, .file_id = 0x1001, .rights1 = 0x11, .rights2 = 0x45});
  EXPECT_EQ(frame.data, cat({{0x01, 0x45, 0x11, 0x11, 0x0F, 0x00},
                             token.wire16(7),
                             token.wire32(300),
                             token.wire16(3),
                             token.wire16(0),
                             zeros16,
                             text("bin4097")}));

  // The session-key file is 640 bytes in 10 records of 64, whatever the caller says.
  frame = created({.kind = 12, .size = 5, .name = "keys", .file_id = 0x2801});
  EXPECT_EQ(frame.data, cat({{0x19, 0x0F, 0x0F, 0x0F, 0x0F, 0x00},
                             token.wire16(4),
                             token.wire32(640),
                             token.wire16(10),
                             token.wire16(64),
                             zeros16,
                             text("keys")}));

  frame = created({.kind = 0, .name = "Label", .file_id = 0x3F00});
  EXPECT_EQ(frame.data, cat({{0x38, 0x11, 0x11, 0x0F, 0x0F, 0x00}, token.wire16(5), text("Label")}));
  EXPECT_EQ(frame.p1, 0x3F);

  frame = created({.kind = 2, .file_id = 0x2001});
  EXPECT_EQ(frame.data, cat({{0x38, 0xF0, 0xF0, 0x0F, 0x0F, 0x01}, token.wire16(6), text("df8193")}));

  frame = created({.kind = 6, .size = 260, .file_id = 0x2F01});
  EXPECT_EQ(frame.data, cat({{0x1A, 0x0F, 0x0F, 0x0F, 0x0F, 0x00},
                             token.wire16(10),
                             token.wire32(260),
                             token.wire16(3),
                             token.wire16(0),
                             zeros16,
                             text("Tolmar ISF")}));
}

TEST(TokenCreate, RightsAndFlagsFollowTheCallersValues) {
  struct Case {
    std::uint32_t features;
    ObjectRequest request;
    Octets head;  // type, four rights bytes, byte 5
    std::uint32_t device_type = 0x400;
  };
  const Case cases[] = {
      {devinfo::kFeatureCallerRights,
       {.kind = 4, .file_id = 0x3000, .extra = 4},
       {0x38, 0x0F, 0x0F, 0x45, 0x45, 0},
       0x203},
      {0, {.kind = 9, .file_id = 0x2F06, .extra = 0x50000}, {0x1D, 0x0F, 0x0F, 0x0F, 0x0F, 0x10}, 0x203},
      {devinfo::kFeatureCallerRights, {.kind = 4, .file_id = 0x3000, .extra = 0}, {0x38, 0x23, 0x23, 0xF0, 0xF0, 0}},
      {devinfo::kFeatureCallerRights, {.kind = 4, .file_id = 0x3000, .extra = 4}, {0x38, 0x23, 0x23, 0x45, 0x45, 0}},
      {devinfo::kFeatureCallerRights, {.kind = 4, .file_id = 0x3000, .extra = -1}, {0x38, 0x23, 0x23, 0x0F, 0x0F, 0}},
      {0, {.kind = 4, .file_id = 0x3000, .extra = 2}, {0x38, 0x23, 0x23, 0x0F, 0x0F, 0}},
      {0, {.kind = 7, .file_id = 0x2F02, .extra = 0x50000}, {0x1B, 0x23, 0x23, 0x0F, 0x0F, 0x10}},
      {0, {.kind = 9, .file_id = 0x2F06, .extra = 0x10000}, {0x1D, 0x23, 0x23, 0x0F, 0x0F, 0}},
      {0, {.kind = 13, .file_id = 0x1000, .rights1 = 0x23, .rights2 = 0x45}, {0x01, 0x0F, 0x23, 0x23, 0x0F, 0}},
      {0, {.kind = 14, .file_id = 0x3F02}, {0x27, 0x0F, 0x23, 0x0F, 0x0F, 0}},
      {0, {.kind = 15, .file_id = 0x3F02, .rights1 = 0x45, .rights2 = 0x11}, {0x57, 0x11, 0x45, 0x0F, 0x0F, 0}},
      {0, {.kind = 1, .file_id = 0x3F01}, {0x18, 0x0F, 0x0F, 0x0F, 0x0F, 0}},
      {0, {.kind = 10, .file_id = 0x2F09}, {0x01, 0x0F, 0x0F, 0x0F, 0x0F, 0}},
  };
  for (const Case& c : cases) {
    ScriptedDevice token({.features = c.features});
    token.device.library->device_type = c.device_type;
    const Session session(token.device);
    token.answer();
    ASSERT_EQ(KV_FS_CreateObject(session, c.request), KVR_SUCCESS);
    const Octets data = token.frame(0).data;
    EXPECT_EQ(Octets(data.begin(), data.begin() + 6), c.head) << c.request.kind << " " << c.request.extra;
  }
}

TEST(TokenCreate, NamesAndIdsAreCheckedBeforeAnythingIsSent) {
  ScriptedDevice token({.features = devinfo::kFeatureContainerAuth});
  const Session session(token.device);
  const std::string too_long(65, 'x');
  EXPECT_EQ(KV_FS_CreateObject(session, {.kind = 13, .name = too_long, .file_id = 0x1000}), KVR_INVALID_LENGTH);
  EXPECT_EQ(KV_FS_CreateObject(session, {.kind = 4, .name = too_long, .file_id = 0x3000}), KVR_INVALID_LENGTH);
  EXPECT_EQ(KV_FS_CreateObject(session, {.kind = 13, .file_id = 0}), KVR_INTERNAL_ERROR);
  EXPECT_EQ(KV_FS_CreateObject(session, {.kind = 16, .file_id = 0x1000}), KVR_INTERNAL_ERROR);
  EXPECT_EQ(token.frames(), 0u);

  // Exactly 64 characters go, without a terminator; a container directory without a code carries
  // the container flag (CLA 0x08) on a device with feature 0x1.
  const std::string longest(64, 'y');
  token.answer();
  ASSERT_EQ(KV_FS_CreateObject(session, {.kind = 2, .name = longest, .file_id = 0x203F}), KVR_SUCCESS);
  const auto frame = token.frame(0);
  EXPECT_EQ(frame.data.size(), 8u + 64u);
  EXPECT_EQ(frame.data[6], 64);
  EXPECT_EQ(Octets(frame.data.begin() + 8, frame.data.end()), text(longest));
  EXPECT_EQ(frame.cla, 0x08);
  token.answer();
  ASSERT_EQ(KV_FS_CreateObject(session, {.kind = 2, .file_id = 0x2040}), KVR_SUCCESS);
  EXPECT_EQ(token.frame(1).cla, 0x00);  // outside the container range
}

TEST_P(ByteOrders, DeleteSendsIdsInTheTokensOrderAndNamesAsTheyAre) {
  ScriptedDevice token({.features = devinfo::kFeatureContainerAuth, .big_endian = GetParam()});
  const Session session(token.device);
  struct Case {
    std::uint32_t mode;
    Octets data;
    std::uint8_t cla, p1, p2;
    Octets sent;
  };
  const Case cases[] = {
      {kDeleteByIds, host_ids({0x2F01, 0x2F02}), 0x00, 0, 2, cat({token.wire16(0x2F01), token.wire16(0x2F02)})},
      {kDeleteByIds | kDeleteContainerFlag, host_ids({0x2001}), 0x08, 0, 2, token.wire16(0x2001)},
      {kDeleteDirectoryByName | kDeleteContainerFlag, text("con"), 0x08, 1, 2, text("con")},
      {kDeleteDirectoryByName, text("app"), 0x00, 1, 2, text("app")},
      {kDeleteFileByName, text("bin"), 0x00, 1, 3, text("bin")},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    token.answer();
    ASSERT_EQ(KV_FS_DeleteFile(session, c.mode, c.data, {}), KVR_SUCCESS);
    const auto frame = token.frame(i);
    EXPECT_EQ(frame.ins, 0x92);
    EXPECT_EQ(frame.cla, c.cla) << std::hex << c.mode;
    EXPECT_EQ(frame.p1, c.p1) << std::hex << c.mode;
    EXPECT_EQ(frame.p2, c.p2) << std::hex << c.mode;
    EXPECT_EQ(frame.data, c.sent) << std::hex << c.mode;
  }
}

TEST_P(ByteOrders, ListingsAreCopiedAsFarAsBothSidesReach) {
  ScriptedDevice token({.big_endian = GetParam()});
  const Session session(token.device);
  token.answer(cat({token.wire16(0x3F00), token.wire16(0x2F01), token.wire16(0x1000)}));
  std::array<std::uint8_t, 10> ids{};
  std::uint32_t count = 0;
  ASSERT_EQ(KV_FS_ListFids(session, ids, count), KVR_SUCCESS);
  EXPECT_EQ(count, 3u);
  EXPECT_EQ(Octets(ids.begin(), ids.begin() + 6), host_ids({0x3F00, 0x2F01, 0x1000}));
  EXPECT_EQ(token.frame(0).ins, 0x95);
  EXPECT_EQ(token.frame(0).length, 10u);

  // A longer answer than the buffer takes is cut at the buffer.
  const Octets listing = entries(token, {{0x3000, 0x38}, {0x3001, 0x38}, {0x3002, 0x38}});
  token.answer(listing);
  std::array<std::uint8_t, 8> room{};
  std::uint32_t length = 0;
  ASSERT_EQ(KV_FS_ListEntries(session, 0, 1, room, length), KVR_SUCCESS);
  EXPECT_EQ(length, 8u);
  EXPECT_EQ(Octets(room.begin(), room.end()), Octets(listing.begin(), listing.begin() + 8));
  EXPECT_EQ(token.frame(1).p2, 1);
  EXPECT_EQ(token.frame(1).length, 8u);

  EXPECT_EQ(KV_FS_ListEntries(session, 0, 0, {}, length), KVR_INVALID_PARAM);
  EXPECT_EQ(token.frames(), 2u);
  // A list of no room asks for nothing and copies nothing.
  token.answer(cat({token.wire16(0x3F00)}));
  count = 7;
  ASSERT_EQ(KV_FS_ListFids(session, {}, count), KVR_SUCCESS);
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(token.frame(2).length, 0u);
  token.fail(0x6A82);
  EXPECT_EQ(KV_FS_ListFids(session, ids, count), KVR_OBJECT_NOT_FOUND);
}

TEST_P(ByteOrders, FreeIdIsTheFirstGapOfTheSortedListing) {
  ScriptedDevice token({.big_endian = GetParam()});
  const Session session(token.device);
  std::array<std::uint8_t, 256> buffer{};

  token.answer(entries(token, {{0x3001, 0x38}, {0x3000, 0x38}, {0x3003, 0x38}}));
  EXPECT_EQ(KV_FS_FindFreeFid(session, 0x3000, 64, buffer), 0x3002);
  EXPECT_EQ(token.frame(0).p1, 0);
  EXPECT_EQ(token.frame(0).p2, 0);
  EXPECT_EQ(token.frame(0).length, 256u);

  token.answer(entries(token, {{0x3000, 0x38}, {0x3001, 0x38}}));
  EXPECT_EQ(KV_FS_GetFid(session, 4), 0x3002);  // an application
  token.answer();
  EXPECT_EQ(KV_FS_GetFid(session, 2), 0x2000);  // a container directory in an empty application

  Octets full;
  for (std::uint16_t id = 0x3000; id < 0x3040; ++id) full = cat({full, entries(token, {{id, 0x38}})});
  token.answer(full);
  EXPECT_EQ(KV_FS_FindFreeFid(session, 0x3000, 64, buffer), 0);  // 64 entries: none free
  token.fail(0x6A82);
  EXPECT_EQ(KV_FS_FindFreeFid(session, 0x3000, 64, buffer), 0x3000);  // no listing: the base

  // By kind: files (P1 1), counting only those of the kind's type.
  token.answer(entries(token, {{0x2800, 0x19}, {0x2801, 0x01}, {0x2802, 0x19}}));
  EXPECT_EQ(KV_FS_GetFid(session, 12), 0x2801);
  EXPECT_EQ(token.frame(token.frames() - 1).p1, 1);
  token.answer(entries(token, {{0x1000, 0x01}, {0x2F01, 0x1A}}));
  EXPECT_EQ(KV_FS_GetFid(session, 13), 0x1001);

  // Fixed ids need no listing; kinds with the caller's id have none.
  const std::size_t before = token.frames();
  EXPECT_EQ(KV_FS_GetFid(session, 1), 0x3F01);
  EXPECT_EQ(KV_FS_GetFid(session, 9), 0x2F06);
  EXPECT_EQ(KV_FS_GetFid(session, 14), 0);
  EXPECT_EQ(KV_FS_GetFid(session, 16), 0);
  EXPECT_EQ(token.frames(), before);
}

TEST(TokenFreeId, TheSecondListingTakesIdsToo) {
  ScriptedDevice token({.features = devinfo::kFeatureSecondListing});
  const Session session(token.device);
  std::array<std::uint8_t, 256> buffer{};
  token.answer(entries(token, {{0x3002, 0x38}, {0x3000, 0x38}}));
  token.answer(entries(token, {{0x3003, 0x38}, {0x3001, 0x38}}));
  EXPECT_EQ(KV_FS_FindFreeFid(session, 0x3000, 64, buffer), 0x3004);
  EXPECT_EQ(token.frame(1).p2, 16);
  EXPECT_EQ(token.frame(1).length, 512u);

  token.answer(entries(token, {{0x3000, 0x38}}));
  token.answer();
  EXPECT_EQ(KV_FS_FindFreeFid(session, 0x3000, 64, buffer), 0x3001);

  token.answer(entries(token, {{0x3000, 0x38}}));
  token.fail(0x6A86);
  EXPECT_EQ(KV_FS_FindFreeFid(session, 0x3000, 64, buffer), 0x3000);

  // By kind both listings are of files (P1 1), and an id of any type is taken.
  token.answer(entries(token, {{0x1000, 0x01}, {0x1001, 0x1A}}));
  token.answer(entries(token, {{0x1002, 0x01}}));
  const std::size_t first = token.frames();
  EXPECT_EQ(KV_FS_GetFid(session, 13), 0x1003);
  EXPECT_EQ(token.frame(first).p1, 1);
  EXPECT_EQ(token.frame(first + 1).p1, 1);
  EXPECT_EQ(token.frame(first + 1).p2, 16);

  // Every id taken by one listing or the other: none is free.
  Octets even, odd;
  for (std::uint16_t id = 0x3000; id < 0x3040; id += 2) {
    even = cat({even, entries(token, {{id, 0x38}})});
    odd = cat({odd, entries(token, {{static_cast<std::uint16_t>(id + 1), 0x38}})});
  }
  token.answer(even);
  token.answer(odd);
  EXPECT_EQ(KV_FS_FindFreeFid(session, 0x3000, 64, buffer), 0);
}

TEST(TokenDevice, SmallDeviceCommands) {
  ScriptedDevice token;
  const Session session(token.device);
  token.answer();
  EXPECT_EQ(KV_FS_EraseAll(session), KVR_SUCCESS);
  EXPECT_EQ(token.frame(0).ins, 0x93);
  EXPECT_EQ(token.frame(0).p1, 0x45);
  EXPECT_EQ(token.frame(0).p2, 0x52);

  token.answer();
  EXPECT_EQ(KV_DEV_ResetSecurity(session), KVR_SUCCESS);
  EXPECT_EQ(token.frame(1).ins, 0xA7);
  EXPECT_EQ(token.frame(1).p1, 0x80);

  std::uint32_t value = 7;
  token.answer({0x81});
  EXPECT_EQ(KV_DEV_QueryByte(session, value), KVR_SUCCESS);
  EXPECT_EQ(value, 0x81u);
  EXPECT_EQ(token.frame(2).length, 1u);
  token.answer();
  EXPECT_EQ(KV_DEV_QueryByte(session, value), KVR_INTERNAL_ERROR);

  std::array<std::uint8_t, 16> random{};
  token.answer(Octets(16, 0x5C));
  EXPECT_EQ(KV_DEV_GetChallenge(session, 0, random), KVR_SUCCESS);
  EXPECT_EQ(random[15], 0x5C);
  EXPECT_EQ(token.frame(4).ins, 0x80);
  EXPECT_EQ(token.frame(4).length, 16u);
  token.answer(Octets(15, 0x5C));
  EXPECT_EQ(KV_DEV_GetChallenge(session, 1, random), KVR_INTERNAL_ERROR);  // shorter than asked
  EXPECT_EQ(token.frame(5).p1, 1);
}

}  // namespace
}  // namespace skf::devlib
