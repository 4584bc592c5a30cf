// Opening tokens through the function list, against the simulated machine.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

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
  // The field at offset 300 is kept only when the feature word, read as the host's u32 on the
  // bytes as received, has bit 0x100: a big-endian token's 0x100 arrives as 0x10000.
  struct Row {
    char letter;
    sim::ByteOrder order;
    std::uint32_t features;
    std::uint32_t alt_transfer;  // expected at offset 300
    const char* chip;
    std::uint32_t special_chip;
  };
  const Row rows[] = {
      {'E', sim::ByteOrder::Little, 0, 0, "KV-SIM-CHIP", 0},
      {'F', sim::ByteOrder::Little, 0x100, 4096, "KV4820T-V2", 1},
      {'G', sim::ByteOrder::Big, 0x100, 0, "4820T-V", 1},
      {'H', sim::ByteOrder::Big, 0x10000, 4096, "4820T", 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.letter);
    sim::Personality personality;
    personality.order = row.order;
    personality.features = row.features;
    personality.chip_model = row.chip;
    personality.max_command_data = 0x20000;  // held to what one transfer carries
    personality.alternative_transfer_limit = 4096;
    personality.version = 2;
    personality.extended = {{0x1010, {1, 2, 3, 4}}, {0x2020, {9}}};
    machine->add_token(row.letter, personality);
    std::uint32_t handle = 0;
    const std::string name(1, row.letter);
    const auto device = open(library(), name.c_str(), handle);
    ASSERT_NE(device, nullptr);
    const bool big = row.order == sim::ByteOrder::Big;
    EXPECT_EQ(device->swap_words, big);
    EXPECT_EQ(device->order_flags, big ? kOrderSwapWords | kOrderDeviceBigEndian : 0);
    EXPECT_EQ(device->info_u32(devinfo::kVersion), 2u);
    EXPECT_EQ(device->info_u32(devinfo::kFeatures), row.features);
    EXPECT_EQ(device->info_u32(devinfo::kMaxCommandData), 0x10000u);
    EXPECT_EQ(device->info_u32(devinfo::kMaxEccData), personality.max_ecc_data);
    EXPECT_EQ(device->info_u32(devinfo::kAltTransfer), row.alt_transfer);
    EXPECT_EQ(device->info_u32(devinfo::kSmCipher), personality.sm_cipher_index);
    EXPECT_EQ(device->special_chip, row.special_chip);
    EXPECT_EQ(device->info_u32(devinfo::kSerialLength), personality.serial.size());
    EXPECT_EQ(
        0, std::memcmp(device->info.data() + devinfo::kSerial, personality.serial.data(), personality.serial.size()));
    // Slot 8 hands out the same record.
    std::uint8_t record[devinfo::kSize] = {};
    ASSERT_EQ(KV_DEV_GetInfo(handle, record), 0u);
    EXPECT_EQ(0, std::memcmp(record, device->info.data(), sizeof record));
    EXPECT_EQ(KV_DEV_GetInfo(handle + 100, record), KVR_INVALID_PARAM);

    // The extended information, parsed into the attribute list in the token's byte order.
    std::uint8_t value[8] = {};
    std::uint32_t length = sizeof value;
    ASSERT_EQ(KV_DEV_GetAttr(handle, 0x1010, value, &length), 0u);
    EXPECT_EQ(length, 4u);
    EXPECT_EQ(value[3], 4);
    length = 2;
    EXPECT_EQ(KV_DEV_GetAttr(handle, 0x1010, value, &length), KVR_INVALID_PARAM);  // too small
    EXPECT_EQ(length, 4u) << "the caller learns the length it needs";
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

TEST_F(Device, TheLastLibraryReleaseTakesItsDevicesAndDriver) {
  machine->add_token('E');
  const std::uint32_t lib = library();
  std::uint32_t handle = 0;
  ASSERT_NE(open(lib, "E", handle), nullptr);
  ASSERT_EQ(machine->open_handles(), 1u);
  EXPECT_EQ(KV_LIB_Uninit(lib), 0u);
  EXPECT_EQ(current_registry(), nullptr);
  EXPECT_EQ(machine->open_handles(), 0u) << "the driver went with its device";
  EXPECT_EQ(KV_DEV_Close(handle), KVR_INVALID_PARAM);
}

// Enabled once the driver keeps its mutex handle when it reopens an open device: a thread that
// waits for the lock meanwhile holds the handle that the reopen closes.
TEST_F(Device, ConnectionsFromSeveralThreadsBalanceTheirReferences) {
  // Each thread connects as the layer above does: its own library object, an open, a close and
  // the release. Opens of the shared device and closes interleave; none may find a device that is
  // going away, and in the end nothing is left.
  machine->add_token('E');
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 40; ++i) {
        KV_LIB_CONFIG config{};
        config.device_type = 0x400;
        std::uint32_t lib = 0, handle = 0;
        if (KV_LIB_Init(&config, &lib) != 0 || KV_DEV_Open(lib, "E", &handle) != 0) {
          ++failures;
          continue;
        }
        if (KV_DEV_Close(handle) >= 4) ++failures;  // 0, or the opens that other threads hold
        KV_LIB_Uninit(lib);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(failures, 0);
  EXPECT_EQ(current_registry(), nullptr) << "a library reference was left behind";
  EXPECT_EQ(machine->open_handles(), 0u);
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

// The device library's log lines, as "FUNC|message".
std::vector<std::string> logged;
void capture(std::int32_t, const char* file, const char* function, std::uint32_t, const char* format, ...) {
  if (!file || std::string_view(file) != "core_dev") return;  // the driver's own lines
  va_list args;
  va_start(args, format);
  std::array<char, 512> text{};
  std::vsnprintf(text.data(), text.size(), format, args);
  va_end(args);
  logged.push_back(std::string(function) + "|" + text.data());
}
void ignore_wide(std::int32_t, const wchar_t*, const wchar_t*, std::uint32_t, const wchar_t*, ...) {}
constexpr LOG_FUNCLIST kCapture{
    .LOG_Open = [](std::int32_t, const char*, const char*) -> std::uint32_t { return 0; },
    .LOG_Close = [] {},
    .LOG_Print = capture,
    .LOG_Dump = [](std::int32_t, const char*, const char*, std::uint32_t, const char*, const std::uint8_t*,
                   std::int32_t) {},
    .LOG_DumpRaw = [](std::int32_t, const std::uint8_t*, std::int32_t) {},
    .LOG_OpenW = [](std::int32_t, const wchar_t*, const wchar_t*) -> std::uint32_t { return 0; },
    .LOG_PrintW = ignore_wide,
    .LOG_DumpW = [](std::int32_t, const wchar_t*, const wchar_t*, std::uint32_t, const wchar_t*, const std::uint8_t*,
                    std::int32_t) {},
};

TEST_F(Device, LogsOpeningAndTheDriverResource) {
  machine->add_token('E');
  KV_LIB_CONFIG config{};
  config.device_type = 0x400;
  config.log = &kCapture;
  std::uint32_t first = 0, second = 0, handle = 0;
  ASSERT_EQ(KV_LIB_Init(&config, &first), 0u);
  ASSERT_EQ(KV_LIB_Init(&config, &second), 0u);
  logged.clear();
  ASSERT_EQ(KV_DEV_Open(first, "E", &handle), 0u);
  ASSERT_EQ(KV_DEV_Open(second, "E", &handle), 0u);
  const std::vector<std::string> opening{
      "KV_DEV_Open|open device ret: 0\n",     "KV_DEV_Open|get device info ret: 0\n",
      "KV_DEV_Open|get device info ret: 0\n", "KV_DEV_Open|get device info ret: 0\n",
      "KV_DEV_Open|open device succ\n",
  };
  EXPECT_EQ(logged, opening);

  // No driver has a resource slot, through either kind of handle.
  logged.clear();
  EXPECT_EQ(KV_DEV_SetDevRes(first, 1), KVR_NOT_SUPPORT);
  EXPECT_EQ(KV_DEV_SetDevRes(handle, 1), KVR_NOT_SUPPORT);
  EXPECT_EQ(KV_DEV_SetDevRes(handle + 100, 1), KVR_INVALID_HANDLE);
  ASSERT_EQ(logged.size(), 2u);
  EXPECT_EQ(logged[0].rfind("KV_DEV_SetDevRes|phLib->pDrvMeth->SetDevRes = ", 0), 0u) << logged[0];
  KV_DEV_Close(handle);
  KV_DEV_Close(handle);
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
