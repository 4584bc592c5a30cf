// The key-id listing (slot 42) against a scripted peer: only the bytes of the command and of its
// answer are known, not what the token keeps behind them.
#include <gtest/gtest.h>

#include <vector>

#include "codec/scripted_driver.hpp"
#include "devlib/core/application.hpp"
#include "devlib/core/device_ops.hpp"
#include "devlib/core/registry.hpp"

namespace skf::devlib {
namespace {

using codec::testing::ScriptedDriver;
using codec::testing::tagged;

TEST(KeyIds, ListsTheEntriesOfTheAnswer) {
  ScriptedDriver driver;
  static const KV_DRV_METH kMethods = [] {
    KV_DRV_METH table = codec::testing::scripted::kMethods;
    table.LockDev = KV_DRV_Lock;  // the scripted context has no mutex: locking succeeds at once
    table.UnlockDev = KV_DRV_Unlock;
    return table;
  }();
  codec::DeviceLink link = driver.link(0x400);
  link.methods = &kMethods;

  auto library = std::make_shared<LibraryObject>();
  library->device_type = 0x400;
  library->methods = &kMethods;
  library->context = link.context;
  std::uint32_t library_handle = 0;
  ASSERT_EQ(add_library(library, &library_handle), 0u);
  auto device = std::make_shared<DeviceObject>();
  device->library = library;
  device->codec = codec::Codec::create(link);
  ASSERT_NE(device->codec, nullptr);
  std::uint32_t handle = 0;
  ASSERT_EQ(current_registry()->table<DeviceObject>().add(device, &handle), 0u);

  // Entries of 4 bytes: the third is the id; a first word not zero marks it with 0xABCD0000.
  driver.reply(
      {.bytes = tagged(0x9000, {0x00, 0x00, 0x05, 0xAA, 0x00, 0x01, 0x07, 0xBB, 0x01, 0x00, 0x09, 0x00, 0xEE})});
  std::uint32_t* ids = nullptr;
  std::uint32_t count = 0;
  ASSERT_EQ(KV_DEV_EnumKeyIds(handle, 0, &ids, &count), 0u);
  ASSERT_EQ(count, 3u);  // the trailing byte makes no entry
  EXPECT_EQ(std::vector<std::uint32_t>(ids, ids + count), (std::vector<std::uint32_t>{5, 0xABCD0007, 0xABCD0009}));
  KV_LIB_Free(ids);

  // The command: INS B3, P1 1, the 2-byte listing key 0, answers of up to 640 bytes.
  ASSERT_EQ(driver.sent.size(), 1u);
  const auto& frame = driver.sent[0];
  ASSERT_EQ(frame.size(), 18u);
  EXPECT_EQ(load<u32>(Bytes(frame).subspan(4), Endian::Little), 640u);
  EXPECT_EQ(frame[9], 0xB3);
  EXPECT_EQ(frame[10], 0x01);
  EXPECT_EQ(frame[16], 0x00);
  EXPECT_EQ(frame[17], 0x00);

  // No entries: no list.
  driver.reply({.bytes = tagged(0x9000)});
  ASSERT_EQ(KV_DEV_EnumKeyIds(handle, 0, &ids, &count), 0u);
  EXPECT_EQ(ids, nullptr);
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(KV_DEV_EnumKeyIds(0, 0, &ids, &count), KVR_INVALID_HANDLE);

  // Through an application: its session-key file 0x2800 is selected, then listed by its id.
  auto application = std::make_shared<ApplicationObject>();
  application->device = device;
  std::uint32_t application_handle = 0;
  ASSERT_EQ(current_registry()->table<ApplicationObject>().add(application, &application_handle), 0u);
  driver.sent.clear();
  driver.reply({.bytes = tagged(0x9000)});
  driver.reply({.bytes = tagged(0x9000, {0x00, 0x00, 0x03, 0x00})});
  ASSERT_EQ(KV_DEV_EnumKeyIds(application_handle, 0x100, &ids, &count), 0u);
  ASSERT_EQ(count, 1u);
  EXPECT_EQ(ids[0], 3u);
  KV_LIB_Free(ids);
  ASSERT_EQ(driver.sent.size(), 2u);
  EXPECT_EQ(driver.sent[0][9], 0x91);   // select
  EXPECT_EQ(driver.sent[1][16], 0x00);  // the listing key 0x2800, in host order
  EXPECT_EQ(driver.sent[1][17], 0x28);
  EXPECT_EQ(KV_DEV_EnumKeyIds(handle, 0x100, &ids, &count), KVR_INVALID_HANDLE) << "a device handle is no application";
  EXPECT_EQ(KV_DEV_EnumKeyIds(handle, 0, nullptr, &count), KVR_INVALID_PARAM);
  destroy_registry();
}

}  // namespace
}  // namespace skf::devlib
