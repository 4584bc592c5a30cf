// The fingerprint exports against the simulated token: enrolment records as the token receives
// them, the module information and listing through a device and an application handle, matching
// in place of the PIN, the sensor status, and the handles each export takes.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "skf/skf_vendor.h"
#include "skf/token_exports.hpp"

namespace skf::api {
namespace {

using namespace testing;

constexpr std::uint8_t kInsRegister = 0x70;
constexpr std::uint8_t kInsSelect = 0x91;

class FingerprintExports : public TokenExports {
 protected:
  ULONG enrol(HAPPLICATION in, ULONG id, const char* name, const Buffer& finger) {
    VFPIDNAME record{};
    record.id = id;
    std::strncpy(record.name, name, sizeof record.name);
    token().touch_sensor(finger);
    const ULONG result = V_FP_Register(in, &record);
    token().lift_finger();
    return result;
  }
  ULONG match(HAPPLICATION in, const Buffer& finger) {
    token().touch_sensor(finger);
    const ULONG result = V_FP_Match(in, nullptr);
    token().lift_finger();
    return result;
  }
  [[nodiscard]] std::vector<sim::TraceEntry> trace_of(std::uint8_t ins) const {
    std::vector<sim::TraceEntry> out;
    for (const auto& entry : token().trace()) {
      if (entry.ins == ins) out.push_back(entry);
    }
    return out;
  }
};

TEST_F(FingerprintExports, EnrolsListsMatchesAndRemoves) {
  const Buffer thumb{'t', 'h', 'u', 'm', 'b'};
  const Buffer index{'i', 'n', 'd', 'e', 'x'};
  token().clear_trace();
  // Only the id's low byte goes to the token (P1), and a name of 32 characters is taken whole.
  ASSERT_EQ(enrol(app, 0x105, "ten chars!", thumb), SAR_OK);
  const std::string long_name(32, 'n');
  VFPIDNAME full{};
  full.id = 2;
  std::memcpy(full.name, long_name.data(), 32);
  token().touch_sensor(index);
  ASSERT_EQ(V_FP_Register(app, &full), SAR_OK);
  token().lift_finger();
  const auto registers = trace_of(kInsRegister);
  ASSERT_EQ(registers.size(), 2u);
  EXPECT_EQ(registers[0].p1, 0x05);
  EXPECT_EQ(registers[0].data_length, 32u + 32u) << "the name, then the PIN's code";
  EXPECT_EQ(enrol(app, 5, "again", index), VR_FP_ALREADY_REGISTER);
  EXPECT_EQ(enrol(app, 0x1FF, "any", index), VR_FP_ID_INVALIED) << "0xFF stands for any fingerprint";

  token().set_fingerprint_module({0x01, 0x02, 0x03, 0x04, 0x05, 0x06});
  std::array<VFPENTRY, 20> entries{};
  VFPINFO info{};
  info.pEntries = entries.data();
  ASSERT_EQ(V_FP_GetInfo(app, &info), SAR_OK);
  EXPECT_EQ(info.ulInfo0, 0x0201u);
  EXPECT_EQ(info.ulInfo1, 0x0403u);
  EXPECT_EQ(info.ulInfo2, 0x0605u);
  ASSERT_EQ(info.ulCount, 2u);
  EXPECT_EQ(entries[0].id, 2u);
  EXPECT_EQ(std::string(entries[0].name, 32), long_name);
  EXPECT_EQ(entries[1].id, 5u);
  EXPECT_EQ(std::string(entries[1].name, 32), std::string("ten chars!") + std::string(22, '\0'));
  EXPECT_EQ(entries[1].value, 0u);

  // The device handle gives the same information; a null entries pointer only the count.
  VFPINFO by_device{};
  ASSERT_EQ(V_FP_GetInfo(device, &by_device), SAR_OK);
  EXPECT_EQ(by_device.ulInfo0, info.ulInfo0);
  EXPECT_EQ(by_device.ulInfo1, info.ulInfo1);
  EXPECT_EQ(by_device.ulInfo2, info.ulInfo2);
  EXPECT_EQ(by_device.ulCount, 2u);
  EXPECT_EQ(V_FP_GetInfo(app, nullptr), SAR_INVALIDPARAMERR);

  // Another application lists its own fingerprints: none.
  const HAPPLICATION other = application("OTHER");
  VFPINFO others{};
  ASSERT_EQ(V_FP_GetInfo(other, &others), SAR_OK);
  EXPECT_EQ(others.ulCount, 0u);
  EXPECT_EQ(match(other, thumb), VR_FP_NOT_REGISTER_IN_APP) << "the command reached OTHER, not APP";
  EXPECT_EQ(enrol(other, 1, "mine", thumb), SAR_OK);

  // Back in APP, selected again: its fingerprints.
  EXPECT_EQ(match(app, Buffer{'x'}), VR_FP_MATCH_ERROR);
  EXPECT_EQ(match(app, index), SAR_OK);
  EXPECT_EQ(V_FP_Unregister(app, 0x102), SAR_OK);
  EXPECT_EQ(V_FP_Unregister(app, 2), VR_FP_ID_INVALIED);
  ASSERT_EQ(V_FP_GetInfo(app, &info), SAR_OK);
  EXPECT_EQ(info.ulCount, 1u);
  EXPECT_EQ(match(app, index), VR_FP_MATCH_ERROR);
}

TEST_F(FingerprintExports, ADeletedApplicationTakesItsFingerprintsAlong) {
  const Buffer thumb{'t', 'h', 'u', 'm', 'b'};
  const HAPPLICATION other = application("OTHER");
  ASSERT_EQ(enrol(other, 1, "mine", thumb), SAR_OK);
  VFPINFO info{};
  ASSERT_EQ(V_FP_GetInfo(device, &info), SAR_OK);
  EXPECT_EQ(info.ulCount, 1u);
  ASSERT_EQ(SKF_CloseApplication(other), SAR_OK);
  ASSERT_EQ(SKF_DeleteApplication(device, "OTHER"), SAR_OK);
  ASSERT_EQ(V_FP_GetInfo(device, &info), SAR_OK);
  EXPECT_EQ(info.ulCount, 0u);
  const HAPPLICATION again = application("OTHER");
  EXPECT_EQ(match(again, thumb), VR_FP_NOT_REGISTER_IN_APP);
}

TEST_F(FingerprintExports, AMatchStandsInForThePin) {
  const Buffer thumb{'t', 'h', 'u', 'm', 'b'};
  ASSERT_EQ(enrol(app, 1, "thumb", thumb), SAR_OK);
  HCONTAINER container = create(app, "keys");
  ECCPUBLICKEYBLOB blob{};
  ASSERT_EQ(SKF_GenECCKeyPair(container, 0x00020100, &blob), SAR_OK);
  const Buffer digest(32, 0x5A);
  ECCSIGNATUREBLOB signature{};
  ASSERT_EQ(SKF_ECCSignData(container, digest.data(), 32, &signature), SAR_OK);

  ASSERT_EQ(SKF_ClearSecureState(app), SAR_OK);
  EXPECT_NE(SKF_ECCSignData(container, digest.data(), 32, &signature), SAR_OK);
  EXPECT_EQ(match(app, Buffer{'x'}), VR_FP_MATCH_ERROR);
  EXPECT_NE(SKF_ECCSignData(container, digest.data(), 32, &signature), SAR_OK);
  ASSERT_EQ(match(app, thumb), SAR_OK);
  ASSERT_EQ(SKF_ECCSignData(container, digest.data(), 32, &signature), SAR_OK);
  const Pkey key = sm2_public(blob);
  EXPECT_TRUE(sm2_verifies(key.get(), digest, signature));
  SKF_CloseContainer(container);
}

TEST_F(FingerprintExports, TheStatusFollowsTheFingerAndOnlyALostTokenFails) {
  ULONG status = 9;
  token().touch_sensor({1, 2, 3});
  EXPECT_EQ(V_FP_GetStatus(app, &status), SAR_OK);
  EXPECT_EQ(status, 1u);
  token().lift_finger();
  EXPECT_EQ(V_FP_GetStatus(app, &status), SAR_OK);
  EXPECT_EQ(status, 0u);
  EXPECT_EQ(V_FP_GetStatus(app, nullptr), SAR_OK);
  // An enrolment goes on where it is: the status selects nothing.
  token().clear_trace();
  EXPECT_EQ(V_FP_GetStatus(app, &status), SAR_OK);
  EXPECT_TRUE(trace_of(kInsSelect).empty());

  token().set_unreachable(true);
  status = 9;
  EXPECT_NE(V_FP_GetStatus(app, &status), SAR_OK);
  EXPECT_EQ(status, 0u);
  token().set_unreachable(false);
  EXPECT_EQ(V_FP_GetStatus(device, &status), SAR_INVALIDHANDLEERR) << "an application's export";
}

TEST_F(FingerprintExports, HandlesOfTheWrongKindAreRefused) {
  const HCONTAINER container = create(app, "keys");
  const Buffer data{1, 2, 3};
  EXPECT_EQ(V_FP_Bind(container, 1, 1, data.data(), 3), SAR_INVALIDHANDLEERR);
  EXPECT_EQ(V_FP_MatchExt(container, 1, data.data(), 3, nullptr), SAR_INVALIDHANDLEERR);
  EXPECT_EQ(V_FP_Unbind(container, 1, 1), SAR_INVALIDHANDLEERR);
  EXPECT_EQ(V_FP_AdjustSensor(app), SAR_INVALIDHANDLEERR);
  EXPECT_EQ(V_FP_Match(device, nullptr), SAR_INVALIDHANDLEERR);
  EXPECT_EQ(V_FP_Register(app, nullptr), SAR_INVALIDPARAMERR);
  VFPINFO info{};
  EXPECT_EQ(V_FP_GetInfo(container, &info), SAR_INVALIDHANDLEERR);
  // Commands that the simulated token does not know come back as its answer, mapped.
  EXPECT_NE(V_FP_Bind(device, 1, 1, data.data(), 3), SAR_OK);
  EXPECT_NE(V_FP_Bind(device, 1, 1, data.data(), 3), SAR_INVALIDHANDLEERR);
  SKF_CloseContainer(container);
}

// The same exports with the log on.
class LoggedFingerprintExports : public WithLog<FingerprintExports> {
 protected:
  LoggedFingerprintExports() : WithLog("fp") {}
};

// Each export ends with "return: %s", failures too; only an export of one handle kind logs a
// handle missing from its list as "error code: %s".
TEST_F(LoggedFingerprintExports, LinesNameTheArgumentsAndEveryResultIsReturned) {
  const Buffer thumb{'t', 'h', 'u', 'm', 'b'};
  ASSERT_EQ(enrol(app, 3, "thumb", thumb), SAR_OK);
  EXPECT_EQ(enrol(app, 3, "again", thumb), VR_FP_ALREADY_REGISTER);
  EXPECT_EQ(match(app, Buffer{'x'}), VR_FP_MATCH_ERROR);
  EXPECT_EQ(V_FP_Match(device, nullptr), SAR_INVALIDHANDLEERR);
  EXPECT_EQ(V_FP_Unregister(app, 0x102), VR_FP_ID_INVALIED);
  ULONG status = 0;
  EXPECT_EQ(V_FP_GetStatus(app, &status), SAR_OK);
  VFPINFO info{};
  EXPECT_EQ(V_FP_GetInfo(device, &info), SAR_OK);
  EXPECT_EQ(V_FP_GetInfo(device, nullptr), SAR_INVALIDPARAMERR);
  const HCONTAINER container = create(app, "keys");
  const Buffer data{1, 2, 3};
  EXPECT_EQ(V_FP_Bind(container, 3, 7, data.data(), 3), SAR_INVALIDHANDLEERR);
  EXPECT_EQ(V_FP_Unbind(container, 3, 7), SAR_INVALIDHANDLEERR);
  EXPECT_EQ(V_FP_MatchExt(container, 7, data.data(), 3, nullptr), SAR_INVALIDHANDLEERR);
  EXPECT_NE(V_FP_AdjustSensor(device), SAR_OK) << "a command that the simulated token does not know";
  SKF_CloseContainer(container);

  const std::string text = log();
  const std::string tab = "\r\n\t";
  const std::string a = std::to_string(handle_number(app));
  const std::string d = std::to_string(handle_number(device));
  const std::string c = std::to_string(handle_number(container));
  const std::vector<std::string> lines{
      "FUNC: V_FP_Register " + tab + "hApplication = " + a + tab + "pIdName = ",
      "FUNC: V_FP_Register return: SAR_OK",
      "FUNC: V_FP_Register return: VR_FP_ALREADY_REGISTER",
      "FUNC: V_FP_Match " + tab + "hApplication = " + a + tab,
      "FUNC: V_FP_Match return: VR_FP_MATCH_ERROR",
      "FUNC: V_FP_Match " + tab + "hApplication = " + d + tab,
      "FUNC: V_FP_Match error code: SAR_INVALIDHANDLEERR",
      "FUNC: V_FP_Unregister " + tab + "hApplication = " + a + tab + "uId = 258" + tab,
      "FUNC: V_FP_Unregister return: VR_FP_ID_INVALIED",
      "FUNC: V_FP_GetStatus " + tab + "hApplication = " + a + tab + "puStatus = ",
      "FUNC: V_FP_GetStatus return: SAR_OK",
      "FUNC: V_FP_GetInfo " + tab + "hHandle = " + d + tab + "pInfo= ",
      "FUNC: V_FP_GetInfo return: SAR_OK",
      "FUNC: V_FP_Bind " + tab + "hDevOrApp= " + c + tab + "uType = 7" + tab + "uId= 3" + tab + "pbData = ",
      tab + "cbData = 3" + tab,
      "FUNC: V_FP_Bind return: SAR_INVALIDHANDLEERR",
      "FUNC: V_FP_Unbind " + tab + "hDevOrApp = " + c + tab + "uId = 3" + tab + "uType = 7\r\n",
      "FUNC: V_FP_Unbind return: SAR_INVALIDHANDLEERR",
      "FUNC: V_FP_MatchExt " + tab + "hDevOrApp = " + c + tab + "uType = 7" + tab + "pbData = ",
      tab + "cbData = 3" + tab + "pulRetry = ",
      "FUNC: V_FP_MatchExt return: SAR_INVALIDHANDLEERR",
      "FUNC: V_FP_AdjustSensor " + tab + "hDev = " + d + tab,
      "FUNC: V_FP_AdjustSensor return: ",
  };
  for (const std::string& line : lines) EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
  for (const char* name :
       {"Register", "Unregister", "GetStatus", "GetInfo", "Bind", "Unbind", "MatchExt", "AdjustSensor"}) {
    EXPECT_EQ(text.find(std::string("FUNC: V_FP_") + name + " error code"), std::string::npos) << name;
  }
  EXPECT_EQ(text.find("FUNC: V_FP_Match error code"), text.rfind("FUNC: V_FP_Match error code")) << "one miss";
  // A null pInfo has no result line.
  std::size_t info_results = 0;
  for (std::size_t at = 0; (at = text.find("FUNC: V_FP_GetInfo return", at)) != std::string::npos; ++at) {
    ++info_results;
  }
  EXPECT_EQ(info_results, 1u);
}

}  // namespace
}  // namespace skf::api
