// The device exports against the simulated machine, through the layer's start-up.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <string>
#include <thread>

#include "skf/layer.hpp"
#include "skf/skf_vendor.h"
#include "support/sim_machine.hpp"

namespace skf::api {
namespace {

using testing::InstalledSimMachine;

class DeviceExports : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(SKF_Init(), 0u); }
  void TearDown() override { SKF_Uninit(); }

  DEVHANDLE connect(const char* name) {
    DEVHANDLE handle = nullptr;
    EXPECT_EQ(SKF_ConnectDev(name, &handle), SAR_OK);
    return handle;
  }

  InstalledSimMachine machine;
};

TEST_F(DeviceExports, EnumeratesThePresentTokens) {
  machine->add_token('E');
  machine->add_drive('F', sim::DriveKind::Removable);
  machine->add_token('G');
  ULONG size = 0;
  ASSERT_EQ(SKF_EnumDev(TRUE, nullptr, &size), SAR_OK);
  EXPECT_EQ(size, 5u);
  std::array<char, 8> names{};
  size = 3;
  EXPECT_EQ(SKF_EnumDev(TRUE, names.data(), &size), SAR_NAMELENERR);
  EXPECT_EQ(size, 5u);
  size = names.size();
  ASSERT_EQ(SKF_EnumDev(TRUE, names.data(), &size), SAR_OK);
  EXPECT_EQ(std::string(names.data(), 5), std::string("E\0G\0\0", 5));

  // Without bPresent nothing is asked of any token.
  names.fill('x');
  size = names.size();
  ASSERT_EQ(SKF_EnumDev(FALSE, names.data(), &size), SAR_OK);
  EXPECT_EQ(size, 0u);
  EXPECT_EQ(names[0], '\0');
  EXPECT_EQ(SKF_EnumDev(TRUE, names.data(), nullptr), SAR_INVALIDPARAMERR);
}

TEST_F(DeviceExports, NoTokenIsARemovedDevice) {
  ULONG size = 0;
  EXPECT_EQ(SKF_EnumDev(TRUE, nullptr, &size), SAR_DEVICE_REMOVED);
}

TEST_F(DeviceExports, ConnectsAndDisconnects) {
  machine->add_token('E');
  DEVHANDLE handle = nullptr;
  EXPECT_EQ(SKF_ConnectDev(nullptr, &handle), SAR_INVALIDPARAMERR);
  EXPECT_EQ(SKF_ConnectDev("E", nullptr), SAR_INVALIDPARAMERR);
  EXPECT_EQ(SKF_ConnectDev("", &handle), SAR_NAMELENERR);
  const DEVHANDLE first = connect("E");
  const DEVHANDLE second = connect("E");
  EXPECT_NE(first, second);
  EXPECT_EQ(SKF_DisconnectDev(first), SAR_OK);
  EXPECT_EQ(SKF_DisconnectDev(first), SAR_INVALIDHANDLEERR);
  EXPECT_EQ(SKF_DisConnectDev(second), SAR_OK);
  EXPECT_EQ(machine->open_handles(), 0u);
}

TEST_F(DeviceExports, ABlankTokenIsNotInitialised) {
  sim::Personality blank;
  blank.blank = true;
  machine->add_token('E', blank);
  DEVHANDLE handle = nullptr;
  EXPECT_EQ(SKF_ConnectDev("E", &handle), SAR_NOTINITIALIZEERR);
  EXPECT_EQ(handle, nullptr);
  EXPECT_EQ(machine->open_handles(), 0u) << "a failed connection leaves nothing open";
  ULONG state = 7;
  EXPECT_EQ(SKF_GetDevState("E", &state), SAR_NOTINITIALIZEERR);
  EXPECT_EQ(state, 0u);
}

TEST_F(DeviceExports, ReportsTheDeviceState) {
  machine->add_token('E');
  ULONG state = 0;
  EXPECT_EQ(SKF_GetDevState("E", &state), SAR_OK);
  EXPECT_EQ(state, 1u);
  EXPECT_NE(SKF_GetDevState("Q", &state), SAR_OK);
  EXPECT_EQ(state, 0u);
  EXPECT_EQ(SKF_GetDevState(nullptr, &state), SAR_INVALIDPARAMERR);
}

TEST_F(DeviceExports, BuildsTheDeviceInformation) {
  sim::Personality personality;
  personality.label = "My token";
  personality.firmware = "F V2.3";
  personality.printable_serial.clear();
  personality.serial = {1, 2, 3, 4, 5, 6, 7, 8};
  personality.device_auth_algorithm = 4;
  personality.symmetric_caps = {0x2, 0, 0, 0x1, 0, 0};  // DES with CBC, SM4 without
  personality.hash_caps = 0x9;
  personality.asymmetric_caps = 0x4;
  personality.max_command_data = 2048;
  machine->add_token('E', personality);
  const DEVHANDLE handle = connect("E");

  std::array<std::uint8_t, sizeof(DEVINFO)> bytes{};
  bytes.fill(0xA5);
  auto* info = reinterpret_cast<DEVINFO*>(bytes.data());
  ASSERT_EQ(SKF_GetDevInfo(handle, info), SAR_OK);
  const auto value = [](ULONG field) { return field; };  // a copy: the record is packed
  EXPECT_EQ(info->Version.major, 1);
  EXPECT_EQ(info->Version.minor, 0);
  EXPECT_STREQ(info->Manufacturer, "Tolmar");
  EXPECT_STREQ(info->Issuer, "XXXX");
  EXPECT_EQ(std::string(info->Label), "My token");
  EXPECT_STREQ(info->SerialNumber, "0102030405060708");
  EXPECT_EQ(info->FirmwareVersion.major, 2);
  EXPECT_EQ(info->FirmwareVersion.minor, 3);
  EXPECT_EQ(info->HWVersion.major, 1);
  EXPECT_EQ(value(info->AlgSymCap), 0x2u | 0x80000110u | 0x1u);
  EXPECT_EQ(value(info->AlgHashCap), 1u | 4u);
  EXPECT_EQ(value(info->AlgAsymCap), 0x20700u);
  EXPECT_EQ(value(info->DevAuthAlgId), 0x401u);
  EXPECT_EQ(value(info->MaxBufferSize), 2048u - 128u);
  // Reserved: the firmware text, NULs to 56 bytes for a version-1 record; the caller's bytes
  // past the 286 written stay as they were.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(info->Reserved)), "F V2.3");
  EXPECT_EQ(info->Reserved[55], 0);
  EXPECT_EQ(info->Reserved[56], 0xA5);
  EXPECT_EQ(SKF_GetDevInfo(handle, nullptr), SAR_INVALIDPARAMERR);
  EXPECT_EQ(SKF_GetDevInfo(reinterpret_cast<DEVHANDLE>(99), info), SAR_INVALIDHANDLEERR);
}

TEST_F(DeviceExports, SetsTheLabelWithinItsLength) {
  sim::Token& token = machine->add_token('E');
  const DEVHANDLE handle = connect("E");
  EXPECT_EQ(SKF_SetLabel(handle, std::string(32, 'L').c_str()), SAR_INDATALENERR);
  EXPECT_EQ(SKF_SetLabel(handle, ""), SAR_INDATALENERR);
  EXPECT_EQ(SKF_SetLabel(handle, nullptr), SAR_INVALIDPARAMERR);
  ASSERT_EQ(SKF_SetLabel(handle, std::string(31, 'L').c_str()), SAR_OK);
  EXPECT_EQ(token.label(), std::string(31, 'L'));
}

TEST_F(DeviceExports, GivesTheSerialNumberFromTheCachedRecord) {
  machine->add_token('E');
  const DEVHANDLE handle = connect("E");
  ULONG length = 0;
  ASSERT_EQ(V_GetDeviceSN(handle, nullptr, &length), SAR_OK);
  EXPECT_EQ(length, 12u);
  std::array<BYTE, 12> serial{};
  ULONG short_length = 11;
  EXPECT_EQ(V_GetDeviceSN(handle, serial.data(), &short_length), SAR_BUFFER_TOO_SMALL);
  EXPECT_EQ(short_length, 11u);
  ASSERT_EQ(V_GetDeviceSN(handle, serial.data(), &length), SAR_OK);
  EXPECT_EQ(std::string(serial.begin(), serial.end()), "SIM000000001");
  // The lock went with the call: another thread gets it at once.
  ULONG other = 1;
  std::thread([&] {
    other = SKF_LockDev(handle, 0);
    SKF_UnlockDev(handle);
  }).join();
  EXPECT_EQ(other, SAR_OK);
}

TEST_F(DeviceExports, LocksAcrossCalls) {
  machine->add_token('E');
  const DEVHANDLE handle = connect("E");
  ASSERT_EQ(SKF_LockDev(handle, 0xFFFFFFFF), SAR_OK);
  ULONG other = 0;
  std::thread([&] { other = SKF_LockDev(handle, 50); }).join();
  EXPECT_EQ(other, SAR_UNKOWNERR) << "a time-out of the device library maps to an unknown error";
  // Another connection and a state query leave the lock with its holder.
  const DEVHANDLE again = connect("E");
  ULONG state = 0;
  EXPECT_EQ(SKF_GetDevState("E", &state), SAR_OK);
  std::thread([&] { other = SKF_LockDev(handle, 0); }).join();
  EXPECT_EQ(other, SAR_UNKOWNERR);
  EXPECT_EQ(SKF_UnlockDev(handle), SAR_OK);
  EXPECT_EQ(SKF_DisconnectDev(again), SAR_OK);
}

TEST_F(DeviceExports, TransmitsRawFrames) {
  machine->add_token('E');
  const DEVHANDLE handle = connect("E");
  // The device parameter, read with a frame of the caller's own making.
  const std::array<BYTE, 16> frame{0x53, 0x01, 0x20, 0x48, 0x01, 0, 0, 0, 0x00, 0xF3, 0x02, 0x00, 0, 0, 0, 0};
  std::array<BYTE, 32> answer{};
  ULONG length = answer.size();
  ASSERT_EQ(SKF_Transmit(handle, frame.data(), frame.size(), answer.data(), &length), SAR_OK);
  EXPECT_LE(length, answer.size());
  EXPECT_EQ(answer[0], 0x52);
  EXPECT_EQ(SKF_Transmit(reinterpret_cast<DEVHANDLE>(77), frame.data(), frame.size(), answer.data(), &length),
            SAR_INVALIDHANDLEERR);
}

TEST_F(DeviceExports, TheFunctionListHoldsTheExports) {
  SKF_FUNCLIST* list = nullptr;
  EXPECT_EQ(SKF_GetFuncList(nullptr), SAR_INVALIDPARAMERR);
  ASSERT_EQ(SKF_GetFuncList(&list), SAR_OK);
  EXPECT_EQ(list->version.major, 1);
  EXPECT_EQ(list->version.minor, 1);
  EXPECT_EQ(list->SKF_DisconnectDev, &SKF_DisconnectDev);
  EXPECT_EQ(list->SKF_EnumDev, &SKF_EnumDev);
  EXPECT_EQ(list->EndMark, nullptr);
}

}  // namespace
}  // namespace skf::api
