// Access-control exports: device authentication and its key, and the PINs of an application.
// No PIN and no key reaches the log: their places in the argument lines hold six asterisks.
#include <cstring>

#include "base/secret.hpp"
#include "skf/application.hpp"
#include "skf/device.hpp"

namespace skf::api {

namespace {

constexpr std::size_t kMinPin = 6;
constexpr std::size_t kMaxPin = 16;
constexpr std::uint32_t kAdminPin = 0;
constexpr std::uint32_t kUserPin = 1;
constexpr std::uint32_t kAuthKeyLength = 16;
constexpr ULONG kSm1Ecb = 0x101;

// A checked PIN as the slots take it: its bytes in a zeroed buffer of 16 characters and a NUL,
// wiped when it goes.
class Pin {
 public:
  explicit Pin(const char* text) : length_(static_cast<std::uint32_t>(strnlen(text, kMaxPin))) {
    std::memcpy(bytes_.data(), text, length_);
  }
  [[nodiscard]] const std::uint8_t* data() const { return bytes_.data(); }
  [[nodiscard]] std::uint32_t length() const { return length_; }

 private:
  SecretArray<kMaxPin + 1> bytes_;
  std::uint32_t length_;
};

bool is_pin_type(ULONG type) { return type == kAdminPin || type == kUserPin; }

// The tries output of a PIN slot: the caller's value stays unless the slot writes one. The slot
// always gets a place for it, since it tells a wrong PIN from a blocked one by the tries left.
class Tries {
 public:
  explicit Tries(ULONG* out) : out_(out), value_(out ? static_cast<std::uint32_t>(*out) : 0) {}
  Tries(const Tries&) = delete;
  Tries& operator=(const Tries&) = delete;
  ~Tries() {
    if (out_) *out_ = value_;
  }
  [[nodiscard]] std::uint32_t* get() { return &value_; }

 private:
  ULONG* out_;
  std::uint32_t value_;
};

}  // namespace

std::uint32_t skf_check_pin(const char* pin) {
  if (!pin) return SAR_PIN_INVALID;
  const std::size_t length = strnlen(pin, kMaxPin + 1);
  if (length < kMinPin || length > kMaxPin) return SAR_PIN_LEN_RANGE;
  for (std::size_t i = 0; i < length; ++i) {
    if (static_cast<unsigned char>(pin[i]) >= 0x80) return SAR_PIN_INVALID;
  }
  return SAR_OK;
}

}  // namespace skf::api

using namespace skf;
using namespace skf::api;

ULONG DEVAPI SKF_ChangeDevAuthKey(DEVHANDLE hDev, const BYTE* pbKeyValue, ULONG ulKeyLen) {
  const ExportCall call{__func__, "\r\n\thDev = %d\r\n\tpbKeyValue = ******\r\n\tulKeyLen = %d\r\n\t",
                        static_cast<int>(handle_number(hDev)), static_cast<int>(ulKeyLen)};
  if (!pbKeyValue) return call.returned(SAR_INVALIDPARAMERR);
  if (ulKeyLen != kAuthKeyLength) return call.returned(SAR_INDATALENERR);
  return on_device(call, hDev, [&](Device& device) -> std::uint32_t {
    device.fun->KV_DEV_SelectMF(device.device);
    SecretArray<64> key;
    std::memcpy(key.data(), pbKeyValue, kAuthKeyLength);
    DEVINFO info{};
    if (const std::uint32_t read = skf_dev_get_info(device, &info)) return read;
    // An SM1 key goes as 32 bytes: the key and 16 zero bytes.
    const ULONG algorithm = info.DevAuthAlgId;
    const std::uint32_t length = algorithm == kSm1Ecb ? 2 * kAuthKeyLength : kAuthKeyLength;
    return skf_kvr_to_sar(device.fun->KV_DEV_ChangeAuthKey(device.device, 0, key.data(), length));
  });
}

ULONG DEVAPI SKF_DevAuth(DEVHANDLE hDev, const BYTE* pbAuthData, ULONG ulLen) {
  const ExportCall call{__func__, "\r\n\thDev = %d\r\n\tpbAuthData = %p\r\n\tulLen = %d\r\n\t",
                        static_cast<int>(handle_number(hDev)), static_cast<const void*>(pbAuthData),
                        static_cast<int>(ulLen)};
  return on_device(call, hDev, [&](Device& device) {
    device.fun->KV_DEV_SelectMF(device.device);
    return skf_kvr_to_sar(device.fun->KV_DEV_Auth(device.device, pbAuthData, static_cast<std::uint32_t>(ulLen)));
  });
}

ULONG DEVAPI SKF_ChangePIN(HAPPLICATION hApplication, ULONG ulPinType, const CHAR* szOldPin, const CHAR* szNewPin,
                           ULONG* pulRetry) {
  const ExportCall call{__func__,
                        "\r\n\thApplication = %d\r\n\tulPinType = %d\r\n\tszOldPin = ******\r\n\tszNewPin = "
                        "******\r\n\tpulRetry = %p\r\n\t",
                        static_cast<int>(handle_number(hApplication)), static_cast<int>(ulPinType),
                        static_cast<void*>(pulRetry)};
  if (!is_pin_type(ulPinType)) return call.returned(SAR_USER_TYPE_INVALID);
  if (const std::uint32_t rejected = skf_check_pin(szOldPin)) return rejected;
  if (const std::uint32_t rejected = skf_check_pin(szNewPin)) return rejected;
  return on_application(call, hApplication, [&](Application& app) {
    const Pin old_pin(szOldPin);
    const Pin new_pin(szNewPin);
    Tries tries(pulRetry);
    return skf_kvr_to_sar(app.fun->KV_PIN_Change(app.application, static_cast<std::uint32_t>(ulPinType), old_pin.data(),
                                                 old_pin.length(), new_pin.data(), new_pin.length(), tries.get()));
  });
}

ULONG DEVAPI SKF_GetPINInfo(HAPPLICATION hApplication, ULONG ulPINType, ULONG* pulMaxRetryCount,
                            ULONG* pulRemainRetryCount, BOOL* pbDefaultPin) {
  const ExportCall call{__func__,
                        "\r\n\thApplication = %d\r\n\tulPINType = %d\r\n\tpulMaxRetryCount = "
                        "%p\r\n\tpulRemainRetryCount = %p\r\n\tpbDefaultPin = %p\r\n\t",
                        static_cast<int>(handle_number(hApplication)),
                        static_cast<int>(ulPINType),
                        static_cast<void*>(pulMaxRetryCount),
                        static_cast<void*>(pulRemainRetryCount),
                        static_cast<void*>(pbDefaultPin)};
  if (!is_pin_type(ulPINType)) return call.returned(SAR_USER_TYPE_INVALID);
  if (!pulMaxRetryCount && !pulRemainRetryCount && !pbDefaultPin) return call.returned(SAR_INVALIDPARAMERR);
  return on_application(call, hApplication, [&](Application& app) -> std::uint32_t {
    std::uint32_t word = 0;
    if (const std::uint32_t read =
            app.fun->KV_PIN_GetInfo(app.application, static_cast<std::uint32_t>(ulPINType), &word)) {
      return skf_kvr_to_sar(read);
    }
    if (pulMaxRetryCount) *pulMaxRetryCount = (word >> 16) & 0xFF;
    if (pulRemainRetryCount) *pulRemainRetryCount = word & 0xF;
    if (pbDefaultPin) *pbDefaultPin = (word >> 31) != 0 ? TRUE : FALSE;
    return SAR_OK;
  });
}

ULONG DEVAPI SKF_VerifyPIN(HAPPLICATION hApplication, ULONG ulPinType, const CHAR* szPin, ULONG* pulRetry) {
  const ExportCall call{
      __func__, "\r\n\thApplication = %d\r\n\tulPinType = %d\r\n\tszPin = ******\r\n\tpulRetry = %p\r\n\t",
      static_cast<int>(handle_number(hApplication)), static_cast<int>(ulPinType), static_cast<void*>(pulRetry)};
  if (!is_pin_type(ulPinType)) return call.returned(SAR_USER_TYPE_INVALID);
  if (const std::uint32_t rejected = skf_check_pin(szPin)) return rejected;
  return on_application(call, hApplication, [&](Application& app) {
    const Pin pin(szPin);
    Tries tries(pulRetry);
    return skf_kvr_to_sar(app.fun->KV_PIN_Verify(app.application, static_cast<std::uint32_t>(ulPinType), pin.data(),
                                                 pin.length(), tries.get()));
  });
}

ULONG DEVAPI SKF_UnblockPIN(HAPPLICATION hApplication, const CHAR* szAdminPin, const CHAR* szNewUserPin,
                            ULONG* pulRetry) {
  const ExportCall call{
      __func__, "\r\n\thApplication = %d\r\n\tszAdminPin = ******\r\n\tszNewUserPin = ******\r\n\tpulRetry = %p\r\n\t",
      static_cast<int>(handle_number(hApplication)), static_cast<void*>(pulRetry)};
  if (const std::uint32_t rejected = skf_check_pin(szAdminPin)) return rejected;
  if (const std::uint32_t rejected = skf_check_pin(szNewUserPin)) return rejected;
  return on_application(call, hApplication, [&](Application& app) {
    const Pin admin_pin(szAdminPin);
    const Pin user_pin(szNewUserPin);
    Tries tries(pulRetry);
    return skf_kvr_to_sar(app.fun->KV_PIN_Unblock(app.application, admin_pin.data(), admin_pin.length(),
                                                  user_pin.data(), user_pin.length(), tries.get()));
  });
}

ULONG DEVAPI SKF_ClearSecureState(HAPPLICATION hApplication) {
  const ExportCall call{__func__, "\r\n\thApplication = %d\r\n", static_cast<int>(handle_number(hApplication))};
  return on_application(call, hApplication, [](Application& app) {
    return skf_kvr_to_sar(app.fun->KV_APP_ClearSecureState(app.application));
  });
}
