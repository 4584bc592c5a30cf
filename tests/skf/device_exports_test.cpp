// The device exports against the simulated machine, through the layer's start-up.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "skf/layer.hpp"
#include "skf/skf_vendor.h"
#include "support/sim_machine.hpp"

namespace skf::api {
namespace {

using testing::InstalledSimMachine;
namespace fs = std::filesystem;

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
  struct Case {
    const char* what;
    sim::Personality token;
    std::string serial;  // all 32 bytes of SerialNumber
    int firmware_major, firmware_minor;
    ULONG symmetric, hash, asymmetric, dev_auth;
    std::size_t reserved_text;  // Reserved bytes of firmware text and NULs; 0xFF follows up to 56
  };
  const auto token = [](auto change) {
    sim::Personality personality;
    personality.label = "My token";
    change(personality);
    return personality;
  };
  const std::string printable40 = "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789abcd";  // as long as the record holds
  const Case cases[] = {
      {"no printable serial: the serial bytes in hexadecimal", token([](sim::Personality& p) {
         p.firmware = "F V2.3";
         p.printable_serial.clear();
         p.serial = {1, 2, 3, 4, 5, 6, 7, 8};
         p.device_auth_algorithm = 4;
         p.symmetric_caps = {0x2, 0, 0, 0x1, 0, 0};  // DES with CBC, SM4 without
         p.hash_caps = 0x9;
         p.asymmetric_caps = 0x4;
       }),
       std::string("0102030405060708") + std::string(16, '\0'), 2, 3, 0x2u | 0x80000110u | 0x1u, 1u | 4u, 0x20700u,
       0x401u, 56},
      {"a printable serial of zero bytes counts as none; 16 serial bytes fill the field",
       token([](sim::Personality& p) {
         p.firmware = "NOVERSION";  // no " V": 1.0
         p.printable_serial = std::string(4, '\0');
         p.serial = {0xAB, 0xCD, 0xEF, 0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF, 0x01, 0x23, 0x45, 0x67, 0x89};
         p.device_auth_algorithm = 3;
         p.symmetric_caps = {0x2, 0x2, 0x2, 0x2, 0x2, 0x2};  // every algorithm with CBC: every MAC mode
         p.hash_caps = 0x2;
         p.asymmetric_caps = 0x1;
       }),
       "ABCDEF0123456789ABCDEF0123456789", 1, 0, 0x80000712u, 2u, 0x10000u, 0x80000201u, 56},
      {"a printable serial, at most 32 bytes of it; a record of version 2 blanks 32 reserved bytes",
       token([&](sim::Personality& p) {
         p.version = 2;
         p.firmware = "KV V7.300";  // major and minor keep their low bytes
         p.printable_serial = printable40;
         p.device_auth_algorithm = 1;
         p.hash_caps = 0x4;  // a bit without a GM/T 0016 meaning
         p.asymmetric_caps = 0x2;
         p.symmetric_caps = {0, 0, 0, 0, 0, 0};
       }),
       printable40.substr(0, 32), 7, 300 & 0xFF, 0u, 0u, 0x10000u, 0x80000101u, 32},
  };
  char letter = 'E';
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    machine->add_token(letter, c.token);
    const DEVHANDLE handle = connect(std::string(1, letter++).c_str());

    std::array<std::uint8_t, sizeof(DEVINFO)> bytes{};
    bytes.fill(0xA5);
    auto* info = reinterpret_cast<DEVINFO*>(bytes.data());
    ASSERT_EQ(SKF_GetDevInfo(handle, info), SAR_OK);
    const auto value = [](ULONG field) { return field; };  // a copy: the record is packed
    EXPECT_EQ(info->Version.major, 1);
    EXPECT_EQ(info->Version.minor, 0);
    EXPECT_EQ(std::string(info->Manufacturer, 64), "Tolmar" + std::string(58, '\0'));
    EXPECT_EQ(std::string(info->Issuer, 64), "XXXX" + std::string(60, '\0'));
    EXPECT_EQ(std::string(info->Label, 32), "My token" + std::string(24, '\0'));
    EXPECT_EQ(std::string(info->SerialNumber, 32), c.serial);
    EXPECT_EQ(info->HWVersion.major, 1);
    EXPECT_EQ(info->HWVersion.minor, 0);
    EXPECT_EQ(info->FirmwareVersion.major, c.firmware_major);
    EXPECT_EQ(info->FirmwareVersion.minor, c.firmware_minor);
    EXPECT_EQ(value(info->AlgSymCap), c.symmetric);
    EXPECT_EQ(value(info->AlgHashCap), c.hash);
    EXPECT_EQ(value(info->AlgAsymCap), c.asymmetric);
    EXPECT_EQ(value(info->DevAuthAlgId), c.dev_auth);
    EXPECT_EQ(value(info->TotalSpace), c.token.total_bytes);
    EXPECT_EQ(value(info->MaxECCBufferSize), c.token.max_ecc_data);
    EXPECT_EQ(value(info->MaxBufferSize), c.token.max_command_data - 128);
    // Reserved: the firmware text and NULs, then 0xFF to 56 bytes; the caller's bytes past the
    // 286 written stay as they were.
    const std::string reserved(reinterpret_cast<const char*>(info->Reserved), 64);
    EXPECT_EQ(reserved, c.token.firmware + std::string(c.reserved_text - c.token.firmware.size(), '\0') +
                            std::string(56 - c.reserved_text, '\xFF') + std::string(8, '\xA5'));
  }
  // The record pointer is checked before the handle.
  EXPECT_EQ(SKF_GetDevInfo(reinterpret_cast<DEVHANDLE>(99), nullptr), SAR_INVALIDPARAMERR);
  DEVINFO info{};
  EXPECT_EQ(SKF_GetDevInfo(reinterpret_cast<DEVHANDLE>(99), &info), SAR_INVALIDHANDLEERR);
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
  // The device exports are in (the fifth entry is SKF_DisconnectDev, not SKF_DisConnectDev), the
  // event exports first.
  EXPECT_EQ(list->SKF_WaitForDevEvent, &SKF_WaitForDevEvent);
  EXPECT_EQ(list->SKF_CancelWaitForDevEvent, &SKF_CancelWaitForDevEvent);
  EXPECT_EQ(list->SKF_EnumDev, &SKF_EnumDev);
  EXPECT_EQ(list->SKF_ConnectDev, &SKF_ConnectDev);
  EXPECT_EQ(list->SKF_DisconnectDev, &SKF_DisconnectDev);
  EXPECT_EQ(list->SKF_GetDevState, &SKF_GetDevState);
  EXPECT_EQ(list->SKF_SetLabel, &SKF_SetLabel);
  EXPECT_EQ(list->SKF_GetDevInfo, &SKF_GetDevInfo);
  EXPECT_EQ(list->SKF_LockDev, &SKF_LockDev);
  EXPECT_EQ(list->SKF_UnlockDev, &SKF_UnlockDev);
  EXPECT_EQ(list->SKF_Transmit, &SKF_Transmit);
  EXPECT_EQ(list->EndMark, nullptr);
}

TEST_F(DeviceExports, TeardownFreesEveryDevice) {
  machine->add_token('E');
  const DEVHANDLE first = connect("E");
  connect("E");
  SKF_Uninit();
  EXPECT_EQ(machine->open_handles(), 0u);
  // A late call (the cleanup of a library unloaded after this one) finds no handle.
  DEVHANDLE late = nullptr;
  EXPECT_EQ(SKF_DisconnectDev(first), SAR_INVALIDHANDLEERR);
  EXPECT_EQ(SKF_ConnectDev("E", &late), SAR_FAIL);
  EXPECT_EQ(machine->open_handles(), 0u);
  ASSERT_EQ(SKF_Init(), 0u);
  DEVINFO info{};
  EXPECT_EQ(SKF_GetDevInfo(first, &info), SAR_INVALIDHANDLEERR) << "a handle of before the teardown is gone";
}

class LoggedDeviceExports : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto* test = ::testing::UnitTest::GetInstance();
    root = fs::temp_directory_path() /
           ("skf-logged-" + std::to_string(test->random_seed()) + test->current_test_info()->name());
    fs::remove_all(root);
    fs::create_directories(root / "C" / "log");
    std::ofstream(root / "C" / "log" / "skf.txt") << "C:\\log\\exports.txt";
    platform::install_machine(std::make_shared<testing::SimMachine>(token_machine, root));
    token_machine->add_token('E');
    ASSERT_EQ(SKF_Init(), 0u);
    ASSERT_EQ(SKF_ConnectDev("E", &device), SAR_OK);
    static_cast<void>(new_lines());
  }
  void TearDown() override {
    SKF_Uninit();
    platform::install_machine(nullptr);
    fs::remove_all(root);
  }

  // What the log received since the last call, with the file's line ends (each LF written
  // reaches the file as CR LF) back as the library wrote them.
  std::string new_lines() {
    std::ifstream in(root / "C" / "log" / "exports.txt", std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    std::string all = text.str();
    std::string fresh = all.substr(std::min(seen, all.size()));
    seen = all.size();
    for (std::size_t at = 0; (at = fresh.find("\r\n", at)) != std::string::npos;) fresh.erase(at++, 1);
    return fresh;
  }

  std::shared_ptr<sim::Machine> token_machine = std::make_shared<sim::Machine>();
  fs::path root;
  std::size_t seen = 0;
  DEVHANDLE device = nullptr;  // handle 1
};

// Which exports write an argument line, and which result line each writes on which path.
TEST_F(LoggedDeviceExports, WriteTheirArgumentAndResultLines) {
  const auto bad = reinterpret_cast<DEVHANDLE>(99);
  struct Case {
    const char* what;
    std::function<ULONG()> call;
    ULONG result;
    std::vector<std::string> lines;  // in this order; they hold every result line of the call
    std::vector<std::string> absent{};
  };
  ULONG size = 0;
  ULONG state = 0;
  std::array<char, 16> names{};
  std::array<BYTE, 16> serial{};
  DEVINFO info{};
  DEVHANDLE second = nullptr;
  const Case cases[] = {
      {"enumeration without a size",
       [&] { return SKF_EnumDev(TRUE, names.data(), nullptr); },
       SAR_INVALIDPARAMERR,
       {"FUNC: SKF_EnumDev \r\n\tbPresent=1\r\n\tszNameList=", "\r\n\tpulSize = -1\r\n",
        "FUNC: SKF_EnumDev error code: SAR_INVALIDPARAMERR"}},
      {"enumeration",
       [&] { return SKF_EnumDev(TRUE, nullptr, &size); },
       SAR_OK,
       {"\r\n\tpulSize = 0\r\n",
        "FUNC: SKF_Dev_Enum g_fun = ", "FUNC: skf_g_mutex_lock mutex = ", "FUNC: SKF_Dev_Enum pLib = 0\n",
        "FUNC: SKF_Dev_Enum lib init = 0\n", "FUNC: skf_g_mutex_unlock mutex = ", "FUNC: SKF_EnumDev return: SAR_OK"}},
      {"connection without a name",
       [&] { return SKF_ConnectDev(nullptr, &second); },
       SAR_INVALIDPARAMERR,
       {"FUNC: SKF_ConnectDev \r\n\tszName=(null)\r\n\tphDev = ",
        "FUNC: SKF_ConnectDev error code: SAR_INVALIDPARAMERR"}},
      {"connection with an empty name",
       [&] { return SKF_ConnectDev("", &second); },
       SAR_NAMELENERR,
       {"FUNC: SKF_ConnectDev return: SAR_NAMELENERR"}},
      {"connection",
       [&] { return SKF_ConnectDev("E", &second); },
       SAR_OK,
       {"FUNC: SKF_ConnectDev \r\n\tszName=E\r\n\tphDev = ", "FUNC: SKF_ConnectDev \r\n\t*phDev = 2\r\n\t",
        "FUNC: SKF_ConnectDev return: SAR_OK"}},
      {"state without a name",
       [&] { return SKF_GetDevState(nullptr, &state); },
       SAR_INVALIDPARAMERR,
       {"FUNC: SKF_GetDevState \r\n\tszDevName = (null)\r\n\tpulDevState = ",
        "FUNC: SKF_GetDevState return: SAR_INVALIDPARAMERR"}},
      {"state", [&] { return SKF_GetDevState("E", &state); }, SAR_OK, {"FUNC: SKF_GetDevState return: SAR_OK"}},
      {"label without a label",
       [&] { return SKF_SetLabel(device, nullptr); },
       SAR_INVALIDPARAMERR,
       {"FUNC: SKF_SetLabel \r\n\thDev = 1\r\n\tszLabel = (null)\r\n\t",
        "FUNC: SKF_SetLabel error code: SAR_INVALIDPARAMERR"}},
      {"information without a record",
       [&] { return SKF_GetDevInfo(device, nullptr); },
       SAR_INVALIDPARAMERR,
       {"FUNC: SKF_GetDevInfo \r\n\thDev = 1\r\n\tpInfo = ", "FUNC: SKF_GetDevInfo return: SAR_INVALIDPARAMERR"}},
      {"information of no device",
       [&] { return SKF_GetDevInfo(bad, &info); },
       SAR_INVALIDHANDLEERR,
       {"FUNC: SKF_GetDevInfo error code: SAR_INVALIDHANDLEERR"}},
      {"lock and unlock",
       [&] {
         SKF_LockDev(device, 0xFFFFFFFF);
         return SKF_UnlockDev(device);
       },
       SAR_OK,
       {"FUNC: SKF_LockDev \r\n\thDev = 1\r\n\tulTimeOut = -1\r\n\t", "FUNC: SKF_LockDev return: SAR_OK",
        "FUNC: SKF_UnlockDev \r\n\thDev = 1\r\n\t", "FUNC: SKF_UnlockDev return: SAR_OK"}},
      {"raw frame of no device",
       [&] { return SKF_Transmit(bad, nullptr, 0, nullptr, nullptr); },
       SAR_INVALIDHANDLEERR,
       {"FUNC: SKF_Transmit error code: SAR_INVALIDHANDLEERR"},
       {"FUNC: SKF_Transmit \r\n"}},
      {"raw frame without a frame",
       [&] { return SKF_Transmit(device, nullptr, 0, nullptr, nullptr); },
       SAR_INVALIDPARAMERR,
       {"FUNC: SKF_Transmit return: SAR_INVALIDPARAMERR"},
       {"FUNC: SKF_Transmit \r\n"}},
      {"serial number without a size",
       [&] { return V_GetDeviceSN(device, serial.data(), nullptr); },
       SAR_INVALIDPARAMERR,
       {"FUNC: V_GetDeviceSN \r\n\thDev = 1\r\n\tSN = ", "FUNC: V_GetDeviceSN return: SAR_INVALIDPARAMERR"}},
      {"serial number into a short buffer",
       [&] {
         size = 11;
         return V_GetDeviceSN(device, serial.data(), &size);
       },
       SAR_BUFFER_TOO_SMALL,
       {"FUNC: V_GetDeviceSN return: SAR_BUFFER_TOO_SMALL"}},
      {"disconnection of no device",
       [&] { return SKF_DisconnectDev(bad); },
       SAR_INVALIDHANDLEERR,
       {"FUNC: SKF_DisconnectDev \r\n\tphDev = 99\r\n\t", "FUNC: SKF_DisconnectDev error code: SAR_INVALIDHANDLEERR"}},
      {"the other disconnection of no device",
       [&] { return SKF_DisConnectDev(bad); },
       SAR_INVALIDHANDLEERR,
       {"FUNC: _SKF_DisConnectDev error code: SAR_INVALIDHANDLEERR",
        "FUNC: SKF_DisConnectDev return: SAR_INVALIDHANDLEERR"},
       {"FUNC: SKF_DisConnectDev \r\n"}},
      {"the other disconnection",
       [&] { return SKF_DisConnectDev(second); },
       SAR_OK,
       {"FUNC: SKF_DisConnectDev return: SAR_OK"}},
  };
  const std::regex result_line("FUNC: \\S+ (return|error code): ");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.call(), c.result);
    const std::string log = new_lines();
    std::size_t at = 0;
    std::ptrdiff_t expected_results = 0;
    for (const std::string& line : c.lines) {
      const std::size_t found = log.find(line, at);
      EXPECT_NE(found, std::string::npos) << "missing, or out of order: " << line << "\nin:\n" << log;
      if (found != std::string::npos) at = found + line.size();
      expected_results += std::regex_search(line, result_line) ? 1 : 0;
    }
    const auto results =
        std::distance(std::sregex_iterator(log.begin(), log.end(), result_line), std::sregex_iterator());
    EXPECT_EQ(results, expected_results) << log;
    for (const std::string& line : c.absent) EXPECT_EQ(log.find(line), std::string::npos) << line << "\nin:\n" << log;
  }
}

}  // namespace
}  // namespace skf::api
