// Opening tokens through the function list, against the simulated machine.
#include <gtest/gtest.h>

#include <cstring>
#include <thread>

#include "base/kvr.hpp"
#include "devlib/core/device.hpp"
#include "devlib/core/device_ops.hpp"
#include "devlib/core/registry.hpp"
#include "devlib/function_list.hpp"
#include "support/sim_machine.hpp"

namespace skf::devlib {
namespace {

using testing::InstalledSimMachine;

class Device : public ::testing::Test {
 protected:
  void TearDown() override { destroy_registry(); }

  std::uint32_t library() {
    KV_LIB_CONFIG config{};
    config.device_type = 0x400;
    std::uint32_t handle = 0;
    EXPECT_EQ(KV_LIB_Init(&config, &handle), 0u);
    return handle;
  }
  std::shared_ptr<DeviceObject> open(std::uint32_t lib, const char* name, std::uint32_t& handle) {
    EXPECT_EQ(KV_DEV_Open(lib, name, &handle), 0u);
    return lookup<DeviceObject>(handle);
  }

  InstalledSimMachine machine;
};

TEST_F(Device, ListsTheTokensOfTheMachine) {
  machine->add_token('E');
  machine->add_drive('F', sim::DriveKind::Removable);
  machine->add_token('G');
  const std::uint32_t lib = library();
  char* list = nullptr;
  ASSERT_EQ(KV_DEV_Enum(lib, &list), 0u);
  EXPECT_EQ(std::string(list, 6), std::string("E\0G\0\0\0", 6));
  KV_LIB_Free(list);
  EXPECT_EQ(KV_DEV_Enum(lib, nullptr), KVR_INVALID_PARAM);
  EXPECT_EQ(KV_DEV_Enum(lib + 7, &list), KVR_INVALID_HANDLE);
}

TEST_F(Device, ReadsTheDeviceInformationInHostOrder) {
  for (const sim::ByteOrder order : {sim::ByteOrder::Little, sim::ByteOrder::Big}) {
    sim::Personality personality;
    personality.order = order;
    personality.max_command_data = 0x20000;         // held to what one transfer carries
    personality.alternative_transfer_limit = 4096;  // not valid without its feature flag
    personality.version = 2;
    personality.extended = {{0x1010, {1, 2, 3, 4}}, {0x2020, {9}}};
    const char letter = order == sim::ByteOrder::Little ? 'E' : 'H';
    machine->add_token(letter, personality);
    std::uint32_t handle = 0;
    const std::string name(1, letter);
    const auto device = open(library(), name.c_str(), handle);
    ASSERT_NE(device, nullptr);
    EXPECT_EQ(device->swap_words, order == sim::ByteOrder::Big);
    EXPECT_EQ(device->order_flags, order == sim::ByteOrder::Big ? kOrderSwapWords | kOrderDeviceBigEndian : 0);
    EXPECT_EQ(device->info_u32(devinfo::kVersion), 2u);
    EXPECT_EQ(device->info_u32(devinfo::kMaxCommandData), 0x10000u);
    EXPECT_EQ(device->info_u32(devinfo::kAltTransfer), 0u);
    EXPECT_EQ(device->info_u32(devinfo::kSmCipher), personality.sm_cipher_index);
    EXPECT_EQ(device->info_u32(devinfo::kSerialLength), personality.serial.size());
    EXPECT_EQ(
        0, std::memcmp(device->info.data() + devinfo::kSerial, personality.serial.data(), personality.serial.size()));

    // The extended information, parsed into the attribute list in the token's byte order.
    std::uint8_t value[8] = {};
    std::uint32_t length = sizeof value;
    ASSERT_EQ(KV_DEV_GetAttr(handle, 0x1010, value, &length), 0u);
    EXPECT_EQ(length, 4u);
    EXPECT_EQ(value[3], 4);
    length = 0;
    EXPECT_EQ(KV_DEV_GetAttr(handle, 0x1010, value, &length), KVR_INVALID_PARAM);  // too small
    EXPECT_EQ(KV_DEV_GetAttr(handle, 0x3030, value, &length), KVR_INVALID_PARAM);  // absent
  }
}

TEST_F(Device, AVersionOneRecordAsksForNoExtendedInformation) {
  sim::Token& token = machine->add_token('E');
  std::uint32_t handle = 0;
  ASSERT_NE(open(library(), "E", handle), nullptr);
  for (const sim::TraceEntry& entry : token.trace()) {
    if (!entry.identity && entry.ins == 0x82) {
      EXPECT_EQ(entry.p1, 0);
    }
  }
  std::uint32_t length = 4;
  std::uint8_t value[4];
  EXPECT_EQ(KV_DEV_GetAttr(handle, 0x1010, value, &length), KVR_NOT_SUPPORT);
}

TEST_F(Device, OpeningANameTwiceSharesTheDevice) {
  machine->add_token('E');
  std::uint32_t first = 0, second = 0;
  const auto device = open(library(), "E", first);
  ASSERT_NE(device, nullptr);
  ASSERT_EQ(KV_DEV_Open(library(), "E", &second), 0u);
  EXPECT_EQ(first, second);
  // Two opens, two closes: the first leaves one open, the second reaches the driver.
  EXPECT_EQ(KV_DEV_Close(first), 1u);
  EXPECT_NE(lookup<DeviceObject>(first), nullptr);
  EXPECT_EQ(KV_DEV_Close(first), 0u);
  EXPECT_EQ(lookup<DeviceObject>(first), nullptr);
  EXPECT_EQ(KV_DEV_Close(first), KVR_INVALID_PARAM);
}

TEST_F(Device, ASharedOpensLibraryReferenceGoesWithItsClose) {
  machine->add_token('E');
  const std::uint32_t owner = library();
  const std::uint32_t other = library();
  std::uint32_t device = 0;
  ASSERT_NE(open(owner, "E", device), nullptr);
  ASSERT_EQ(KV_DEV_Open(other, "E", &device), 0u);
  EXPECT_EQ(KV_DEV_Close(device), 1u);
  // The first library object is down to its own reference again: one release frees it.
  std::weak_ptr<LibraryObject> watch = lookup<LibraryObject>(owner);
  EXPECT_EQ(KV_LIB_Uninit(owner), 0u);
  EXPECT_EQ(lookup<LibraryObject>(owner), nullptr);
  EXPECT_EQ(KV_DEV_Close(device), 0u);
  EXPECT_TRUE(watch.expired()) << "the device kept its driver until its last close";
  EXPECT_NE(lookup<LibraryObject>(other), nullptr);
}

TEST_F(Device, AnotherTokenUnderTheSameNameIsAnotherDevice) {
  machine->add_token('E');
  std::uint32_t first = 0, second = 0;
  ASSERT_NE(open(library(), "E", first), nullptr);
  machine->unplug('E');
  sim::Personality other;
  other.serial = {9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9};
  machine->add_token('E', other);
  ASSERT_EQ(KV_DEV_Open(library(), "E", &second), 0u);
  EXPECT_NE(first, second);
}

TEST_F(Device, OpeningRefusesWhatIsNotThere) {
  const std::uint32_t lib = library();
  std::uint32_t handle = 0;
  EXPECT_EQ(KV_DEV_Open(lib, nullptr, &handle), KVR_INVALID_PARAM);
  EXPECT_EQ(KV_DEV_Open(lib, "E", nullptr), KVR_INVALID_PARAM);
  EXPECT_EQ(KV_DEV_Open(lib + 5, "E", &handle), KVR_INVALID_HANDLE);
  EXPECT_EQ(KV_DEV_Open(lib, "Q", &handle), 2u);  // no such drive: the system's error
  // A plain drive refuses the vendor command that carries the identity probe.
  machine->add_drive('F', sim::DriveKind::Removable);
  EXPECT_EQ(KV_DEV_Open(lib, "F", &handle), KVR_SCSI_STATUS_ERROR);
}

TEST_F(Device, ADamagedInformationRecordFailsTheOpen) {
  sim::Token& token = machine->add_token('E');
  const std::uint32_t lib = library();
  std::uint32_t handle = 0;
  // Both reads (host order, then the other) get a short answer: never read beyond what came.
  token.corrupt_next(sim::Corruption::Short);
  token.make_busy(0);
  const std::uint32_t result = KV_DEV_Open(lib, "E", &handle);
  EXPECT_NE(result, 0u);
  EXPECT_EQ(lookup<DeviceObject>(handle), nullptr);
  EXPECT_EQ(machine->open_handles(), 0u) << "a failed open leaves the volume closed";
  // A busy token is polled until it answers.
  token.make_busy(3);
  EXPECT_EQ(KV_DEV_Open(lib, "E", &handle), 0u);
}

TEST_F(Device, DeviceParameterAndRawTransmission) {
  sim::Token& token = machine->add_token('E');
  std::uint32_t handle = 0;
  ASSERT_NE(open(library(), "E", handle), nullptr);
  EXPECT_EQ(KV_DEV_SetParam(handle, 129), KVR_INVALID_PARAM);
  ASSERT_EQ(KV_DEV_SetParam(handle, 77), 0u);
  EXPECT_EQ(token.device_parameter(), 77);
  std::uint32_t value = 0;
  ASSERT_EQ(KV_DEV_GetParam(handle, &value), 0u);
  EXPECT_EQ(value, 77u);
  EXPECT_EQ(KV_DEV_GetParam(handle, nullptr), KVR_INVALID_PARAM);

  // A raw frame of the host's own making goes out as it is; the answer comes back unread.
  const std::uint8_t frame[16] = {0x53, 0x01, 0x20, 0x48, 0x01, 0, 0, 0, 0x00, 0xF3, 0x02, 0x00, 0, 0, 0, 0};
  std::uint8_t answer[64] = {};
  std::uint32_t length = sizeof answer;
  ASSERT_EQ(KV_DEV_Transmit(handle, frame, sizeof frame, answer, &length), 0u);
  EXPECT_LE(length, sizeof answer);
  EXPECT_EQ(answer[0], 0x52);  // the response tag 0x48200152
  EXPECT_EQ(answer[16], 77);
  EXPECT_EQ(KV_DEV_Transmit(handle, frame, 0, answer, &length), KVR_INVALID_PARAM);
}

TEST_F(Device, TheTransportLockIsTheDriversAndRecursive) {
  machine->add_token('E');
  std::uint32_t handle = 0;
  ASSERT_NE(open(library(), "E", handle), nullptr);
  ASSERT_EQ(KV_DEV_Lock(handle, 100), 0u);
  ASSERT_EQ(KV_DEV_Lock(handle, 100), 0u);
  std::uint32_t other = 0;
  std::thread([&] { other = KV_DEV_Lock(handle, 0); }).join();
  EXPECT_EQ(other, 1460u);
  EXPECT_EQ(KV_DEV_Unlock(handle), 0u);
  EXPECT_EQ(KV_DEV_Unlock(handle), 0u);
  std::thread([&] {
    other = KV_DEV_Lock(handle, 0);
    KV_DEV_Unlock(handle);
  }).join();
  EXPECT_EQ(other, 0u);
}

TEST_F(Device, ALockHeldAcrossAReopenSurvives) {
  machine->add_token('E');
  std::uint32_t first = 0, second = 0;
  ASSERT_NE(open(library(), "E", first), nullptr);
  ASSERT_EQ(KV_DEV_Lock(first, 0), 0u);
  ASSERT_EQ(KV_DEV_Open(library(), "E", &second), 0u);  // reopens the shared device's driver
  std::uint32_t other = 0;
  std::thread([&] { other = KV_DEV_Lock(first, 0); }).join();
  EXPECT_EQ(other, 1460u) << "the caller's lock went with the reopen";
  EXPECT_EQ(KV_DEV_Unlock(first), 0u);
}

}  // namespace
}  // namespace skf::devlib
