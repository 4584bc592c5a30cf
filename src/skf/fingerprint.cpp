// The fingerprint exports: enrolment, matching, deletion and listing of an application's
// fingerprints, binding data to them, the sensor's calibration and the module's information.
// Each is one or two device-library calls in the shape of every export. An application handle's
// directory is selected first, so that the command reaches that application and no other; only
// V_FP_GetStatus and V_FP_StopRegister, which continue an enrolment, select nothing.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstring>

#include "devlib/core/fingerprint.hpp"
#include "skf/application.hpp"
#include "skf/device.hpp"
#include "skf/skf_vendor.h"

static_assert(sizeof(VFPIDNAME) == 36 && offsetof(VFPIDNAME, name) == 4);
static_assert(sizeof(VFPENTRY) == 40 && offsetof(VFPENTRY, value) == 36);
static_assert(offsetof(VFPINFO, ulInfo1) == 8 && offsetof(VFPINFO, pEntries) == 12);

namespace skf::api {

namespace {

constexpr std::uint32_t kFingerNotLeave = 0xE8000064;  // the device library's code: still on the sensor
constexpr std::size_t kInfoEntries = 20;               // what V_FP_GetInfo's caller has room for
constexpr std::uint32_t kMode = 0;                     // V_FP_Unregister's deletion mode

[[nodiscard]] bool is_device(HANDLE handle) {
  return g_layer.lists && g_layer.lists->table<Device>().lookup(handle_number(handle)) != nullptr;
}
[[nodiscard]] bool is_application(HANDLE handle) {
  return g_layer.lists && g_layer.lists->table<Application>().lookup(handle_number(handle)) != nullptr;
}

// These exports end with "return: %s" whatever their result, a failed select included; only a
// handle missing from its list is an "error code: %s" line.
enum class Select : bool { No, Yes };

template <typename Body>
std::uint32_t in_device(const ExportCall& call, HANDLE handle, Body&& body) {
  return on_selected<Device>(
      call, handle, [](const Device&) { return std::uint32_t{0}; },
      [&](Device& device) { return Outcome::refused(body(device)); });
}

template <typename Body>
std::uint32_t in_application(const ExportCall& call, HANDLE handle, Select select, Body&& body) {
  return on_selected<Application>(
      call, handle, [](const Application&) { return std::uint32_t{0}; },
      [&](Application& app) {
        if (select == Select::Yes) {
          if (const std::uint32_t failed = app.fun->KV_APP_Select(app.application)) {
            return Outcome::refused(skf_kvr_to_sar(failed));
          }
        }
        return Outcome::refused(body(app));
      });
}

// Runs body(fun, handle) with the device library's handle of a device or, when the device list
// does not hold it, of an application (selected first). A handle of neither gives
// SAR_INVALIDHANDLEERR, logged as "return: %s".
template <typename Body>
std::uint32_t on_device_or_application(const ExportCall& call, HANDLE handle, Body&& body) {
  if (is_device(handle)) {
    return in_device(call, handle, [&](Device& device) { return body(*device.fun, device.device); });
  }
  if (is_application(handle)) {
    return in_application(call, handle, Select::Yes, [&](Application& app) { return body(*app.fun, app.application); });
  }
  return call.returned(SAR_INVALIDHANDLEERR);
}

// Whether a device-library result is the token's answer, not a failure to reach it: the transport
// and driver failures, a frame that is not an answer, and the library's own failures are not.
[[nodiscard]] bool answered(std::uint32_t result) {
  constexpr std::uint32_t kDriverCodes = 0xE6000000;
  constexpr std::uint32_t kFamily = 0xFF000000;
  switch (result) {
    case KVR_WRITE_FAIL:
    case KVR_READ_FAIL:
    case KVR_INVALID_HEAD:
    case KVR_DEVICE_BUSY:
    case KVR_INVALID_HANDLE:
    case KVR_NOT_ENOUGH_MEMORY: return false;
    default: return (result & kFamily) != kDriverCodes;
  }
}

// The name bytes as strncpy copies them into 32 bytes: up to the NUL, then zeros.
void copy_name(char* out, const char* in) {
  const auto length = static_cast<std::size_t>(std::find(in, in + devlib::kFingerName, '\0') - in);
  std::memcpy(out, in, length);
  std::memset(out + length, 0, devlib::kFingerName - length);
}

}  // namespace

}  // namespace skf::api

using skf::api::Application;
using skf::api::Device;
using skf::api::ExportCall;
using skf::api::Select;
using skf::api::shown;

ULONG DEVAPI V_FP_Bind(HANDLE hDevOrApp, ULONG uId, ULONG uType, const BYTE* pbData, ULONG cbData) {
  const ExportCall call{__func__,
                        "\r\n\thDevOrApp= %d\r\n\tuType = %d\r\n\tuId= %d\r\n\tpbData = %p\r\n\tcbData = %d\r\n\t",
                        shown(hDevOrApp),
                        static_cast<int>(uType),
                        static_cast<int>(uId),
                        static_cast<const void*>(pbData),
                        static_cast<int>(cbData)};
  return skf::api::on_device_or_application(call, hDevOrApp, [&](const KV_FUNCLIST& fun, std::uint32_t handle) {
    return skf::skf_kvr_to_sar(fun.KV_FP_Bind(handle, static_cast<std::uint32_t>(uId),
                                              static_cast<std::uint32_t>(uType), pbData,
                                              static_cast<std::uint32_t>(cbData)));
  });
}

ULONG DEVAPI V_FP_MatchExt(HANDLE hDevOrApp, ULONG uType, const BYTE* pbData, ULONG cbData, ULONG* pulRetry) {
  const ExportCall call{__func__,
                        "\r\n\thDevOrApp = %d\r\n\tuType = %d\r\n\tpbData = %p\r\n\tcbData = %d\r\n\tpulRetry = %p\r\n",
                        shown(hDevOrApp),
                        static_cast<int>(uType),
                        static_cast<const void*>(pbData),
                        static_cast<int>(cbData),
                        static_cast<void*>(pulRetry)};
  return skf::api::on_device_or_application(call, hDevOrApp, [&](const KV_FUNCLIST& fun, std::uint32_t handle) {
    return skf::skf_kvr_to_sar(fun.KV_FP_MatchExt(handle, static_cast<std::uint32_t>(uType), nullptr, pbData,
                                                  static_cast<std::uint32_t>(cbData), nullptr, nullptr));
  });
}

ULONG DEVAPI V_FP_Unbind(HANDLE hDevOrApp, ULONG uId, ULONG uType) {
  const ExportCall call{__func__, "\r\n\thDevOrApp = %d\r\n\tuId = %d\r\n\tuType = %d\r\n", shown(hDevOrApp),
                        static_cast<int>(uId), static_cast<int>(uType)};
  return skf::api::on_device_or_application(call, hDevOrApp, [&](const KV_FUNCLIST& fun, std::uint32_t handle) {
    return skf::skf_kvr_to_sar(
        fun.KV_FP_Unbind(handle, static_cast<std::uint8_t>(uId), static_cast<std::uint32_t>(uType)));
  });
}

ULONG DEVAPI V_FP_AdjustSensor(DEVHANDLE hDev) {
  const ExportCall call{__func__, "\r\n\thDev = %d\r\n\t", shown(hDev)};
  return skf::api::in_device(
      call, hDev, [&](Device& device) { return skf::skf_kvr_to_sar(device.fun->KV_FP_AdjustSensor(device.device)); });
}

ULONG DEVAPI V_FP_Register(HAPPLICATION hApplication, const VFPIDNAME* pIdName) {
  const ExportCall call{__func__, "\r\n\thApplication = %d\r\n\tpIdName = %p\r\n\t", shown(hApplication),
                        static_cast<const void*>(pIdName)};
  if (!pIdName) return call.returned(SAR_INVALIDPARAMERR);
  std::array<std::uint8_t, skf::devlib::kEnrolmentRecord> record{};
  record[0] = static_cast<std::uint8_t>(pIdName->id);
  skf::api::copy_name(reinterpret_cast<char*>(record.data() + 1), pIdName->name);
  return skf::api::in_application(call, hApplication, Select::Yes, [&](Application& app) {
    return skf::skf_kvr_to_sar(app.fun->KV_FP_Register(app.application, record.data()));
  });
}

ULONG DEVAPI V_FP_Unregister(HAPPLICATION hApplication, ULONG uId) {
  const ExportCall call{__func__, "\r\n\thApplication = %d\r\n\tuId = %d\r\n\t", shown(hApplication),
                        static_cast<int>(uId)};
  return skf::api::in_application(call, hApplication, Select::Yes, [&](Application& app) {
    return skf::skf_kvr_to_sar(
        app.fun->KV_FP_Unregister(app.application, static_cast<std::uint8_t>(uId), skf::api::kMode));
  });
}

ULONG DEVAPI V_FP_Match(HAPPLICATION hApplication, void* /*pvReserved*/) {
  const ExportCall call{__func__, "\r\n\thApplication = %d\r\n\t", shown(hApplication)};
  return skf::api::in_application(call, hApplication, Select::Yes, [&](Application& app) {
    return skf::skf_kvr_to_sar(app.fun->KV_FP_Match(app.application, nullptr, nullptr, nullptr));
  });
}

ULONG DEVAPI V_FP_GetStatus(HAPPLICATION hApplication, ULONG* puStatus) {
  // Every answer of the token is a status (SAR_OK); only a failure to reach it is returned.
  const ExportCall call{__func__, "\r\n\thApplication = %d\r\n\tpuStatus = %p\r\n\t", shown(hApplication),
                        static_cast<void*>(puStatus)};
  return skf::api::in_application(call, hApplication, Select::No, [&](Application& app) -> std::uint32_t {
    const std::uint32_t result = app.fun->KV_FP_GetStatus(app.device);
    if (puStatus) *puStatus = result == skf::api::kFingerNotLeave ? 1 : 0;
    return skf::api::answered(result) ? SAR_OK : skf::skf_kvr_to_sar(result);
  });
}

ULONG DEVAPI V_FP_GetInfo(HANDLE hHandle, VFPINFO* pInfo) {
  const ExportCall call{__func__, "\r\n\thHandle = %d\r\n\tpInfo= %p\r\n\t", shown(hHandle), static_cast<void*>(pInfo)};
  if (!pInfo) return SAR_INVALIDPARAMERR;
  const auto fill = [&](const KV_FUNCLIST& fun, std::uint32_t device, std::uint32_t lister) -> std::uint32_t {
    std::array<std::uint8_t, skf::devlib::kModuleInfo> info{};
    if (const std::uint32_t failed = fun.KV_FP_GetInfo(device, info.data())) return skf::skf_kvr_to_sar(failed);
    const auto u16_at = [&](std::size_t at) { return static_cast<ULONG>(info[at] | (info[at + 1] << 8)); };
    pInfo->ulInfo0 = u16_at(0);
    pInfo->ulInfo2 = u16_at(4);
    pInfo->ulInfo1 = u16_at(2);
    std::array<std::uint8_t, skf::api::kInfoEntries * skf::devlib::kFingerEntry> listed{};
    auto count = static_cast<std::uint32_t>(listed.size());
    if (const std::uint32_t failed = fun.KV_FP_List(lister, listed.data(), &count)) {
      return skf::skf_kvr_to_sar(failed);
    }
    pInfo->ulCount = count;
    for (std::uint32_t i = 0; pInfo->pEntries && i < count; ++i) {
      const std::uint8_t* entry = listed.data() + i * skf::devlib::kFingerEntry;
      VFPENTRY& out = pInfo->pEntries[i];
      out.id = entry[0];
      skf::api::copy_name(out.name, reinterpret_cast<const char*>(entry + 1));
      std::uint32_t value = 0;
      std::memcpy(&value, entry + 1 + skf::devlib::kFingerName, sizeof value);
      out.value = value;
    }
    return SAR_OK;
  };
  // An application first; its directory is selected so that its own fingerprints are listed.
  if (skf::api::is_application(hHandle)) {
    return skf::api::in_application(call, hHandle, Select::Yes,
                                    [&](Application& app) { return fill(*app.fun, app.device, app.application); });
  }
  return skf::api::in_device(call, hHandle,
                             [&](Device& device) { return fill(*device.fun, device.device, device.device); });
}

ULONG DEVAPI V_FP_StopRegister(HAPPLICATION hApplication, ULONG uId) {
  const ExportCall call{__func__, "\r\n\thApplication = %d\r\n\tuId = %d\r\n\t", shown(hApplication),
                        static_cast<int>(uId)};
  return skf::api::in_application(call, hApplication, Select::No, [&](Application& app) {
    return skf::skf_kvr_to_sar(app.fun->KV_FP_StopRegister(app.application, static_cast<std::uint32_t>(uId)));
  });
}
