// Transport drivers: how the device library moves command frames to a token and back.
//
// A driver is a constant table of 15 operations (KV_DRV_METH) over one driver context
// (KV_DRV_CTX). The table, the context and the create parameters cross from the device library
// into the drivers, so they keep their C shape. A context is created closed; OpenDev opens one
// device on it under the device's global named mutex, CloseDev closes it again.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <span>

#include "base/kvr.hpp"
#include "base/log_table.hpp"
#include "platform/mutex.hpp"

// Transport types (the low byte of KV_DRV_PARAM's transport type).
enum KV_DRV_TYPE : std::uint8_t {
  KV_DRV_SD_FILE = 1,
  KV_DRV_SD_RAW = 2,
  KV_DRV_PCSC = 16,
  KV_DRV_MASS_STORAGE = 18,
  KV_DRV_MASS_STORAGE_OVERLAPPED = 20,
  KV_DRV_USB_PIPE = 64,
  KV_DRV_CDROM = 80,
};

struct KV_DRV_PARAM {
  std::uint64_t transport_type = 0;   // only the low byte is significant
  const LOG_FUNCLIST* log = nullptr;  // null: the driver logs nothing
  const void* extra = nullptr;        // type-specific: the mailbox file name, the expected ATR prefix
  std::uint32_t extra_length = 0;
};

struct KV_DRV_CTX {
  void* device_state;                       // the open device, null while closed
  skf::platform::MutexHandle device_mutex;  // the open device's global mutex, null while closed
  void* private_data;                       // the driver's own record, from create to destroy
};

struct KV_DRV_METH {
  std::uint32_t (*CreateDrv)(const KV_DRV_PARAM* param, KV_DRV_CTX** context);
  std::uint32_t (*EnumDev)(KV_DRV_CTX* context, char** list);
  std::uint32_t (*OpenDev)(KV_DRV_CTX* context, const char* name);
  std::uint32_t (*CreateDrvW)(const KV_DRV_PARAM* param, KV_DRV_CTX** context);
  std::uint32_t (*EnumDevW)(KV_DRV_CTX* context, wchar_t** list);
  std::uint32_t (*OpenDevW)(KV_DRV_CTX* context, const wchar_t* name);
  void (*CloseDev)(KV_DRV_CTX* context);
  std::uint32_t (*SendData)(KV_DRV_CTX* context, const std::uint8_t* data, std::uint32_t length);
  std::uint32_t (*RecvData)(KV_DRV_CTX* context, std::uint8_t* buffer, std::uint32_t length, std::uint32_t* count);
  std::uint32_t (*TransmitData)(KV_DRV_CTX* context, const std::uint8_t* command, std::uint32_t command_length,
                                std::uint8_t* response, std::uint32_t response_capacity,
                                std::uint32_t* response_length);
  void (*DestroyDrv)(KV_DRV_CTX* context);
  std::uint32_t (*LockDev)(KV_DRV_CTX* context, std::uint32_t timeout_ms);
  std::uint32_t (*UnlockDev)(KV_DRV_CTX* context);
  void (*FreeMem)(void* list);
  std::uint32_t (*SetDevRes)(KV_DRV_CTX* context, std::uint64_t value);
};

static_assert(sizeof(KV_DRV_METH) == 15 * sizeof(void*));
static_assert(offsetof(KV_DRV_METH, DestroyDrv) == 10 * sizeof(void*));
static_assert(offsetof(KV_DRV_METH, SetDevRes) == 14 * sizeof(void*));
static_assert(sizeof(KV_DRV_CTX) == 3 * sizeof(void*));

// The method table of a transport type; 87 (and `methods` untouched) for a type without a driver.
std::uint32_t KV_DRV_GetMethods(std::uint8_t transport_type, const KV_DRV_METH** methods);

// The shared slots 11 to 13: the device mutex (a closed context has none and locks trivially),
// and the release of a name list from EnumDev or EnumDevW.
std::uint32_t KV_DRV_Lock(KV_DRV_CTX* context, std::uint32_t timeout_ms);
std::uint32_t KV_DRV_Unlock(KV_DRV_CTX* context);
void KV_DRV_FreeMem(void* list);

// The body of every DestroyDrv: closes the device, frees the private record, the mutex and the
// context. Null does nothing.
void KV_DRV_Destroy(KV_DRV_CTX* context, void (*close)(KV_DRV_CTX*));

// The identity check that proves an opened device is the maker's token: the probe block out,
// 512 bytes back, whose first 16 must be the expected reply. 0, KVR_DEVICE_UNKOWN, or the send
// or receive failure.
using KV_DRV_SendFn = std::uint32_t (*)(KV_DRV_CTX*, const std::uint8_t*, std::uint32_t);
using KV_DRV_RecvFn = std::uint32_t (*)(KV_DRV_CTX*, std::uint8_t*, std::uint32_t, std::uint32_t*);
std::uint32_t KV_DRV_Handshake(KV_DRV_CTX* context, KV_DRV_SendFn send, KV_DRV_RecvFn receive);

namespace skf::drivers {

// The private record of every driver begins with these fields; drivers with more derive from it.
struct DriverPrivate {
  explicit DriverPrivate(const KV_DRV_PARAM& param) : transport_type(param.transport_type), log(param.log) {}
  DriverPrivate(const DriverPrivate&) = delete;
  DriverPrivate& operator=(const DriverPrivate&) = delete;
  virtual ~DriverPrivate() = default;

  std::uint64_t transport_type;
  const LOG_FUNCLIST* log;
};

// Frames carry PINs, keys and plaintext. A driver's dumps show a frame's header only, unless the
// thread that runs the exchange declares the payload public.
class PublicPayload {
 public:
  PublicPayload();
  PublicPayload(const PublicPayload&) = delete;
  PublicPayload& operator=(const PublicPayload&) = delete;
  ~PublicPayload();

 private:
  bool previous_;
};

// The driver's log: errors as "ERROR : 0x%x" with the line of the failing check, and the data
// dumps. Writes nothing when the driver was created without a log table.
class DriverLog {
 public:
  explicit DriverLog(const KV_DRV_CTX* context);
  explicit DriverLog(const LOG_FUNCLIST* log) : log_(log) {}

  // Logs the code, with the line of the failing check, and returns it.
  std::uint32_t error(std::uint32_t code, std::uint32_t line = __builtin_LINE()) const;
  // What of a frame a dump shows while its payload is not public: the 16-byte header of a tagged
  // frame, the 5-byte header of an APDU, or the status word that ends a card's answer.
  enum class Shown : std::uint8_t { TaggedHeader, ApduHeader, StatusWord };
  void sent(std::span<const std::uint8_t> data, std::int32_t level = 1, Shown shown = Shown::TaggedHeader) const;
  void received(std::span<const std::uint8_t> data, std::int32_t level = 1, Shown shown = Shown::TaggedHeader) const;

 private:
  void dump(const char* tag, std::span<const std::uint8_t> data, std::int32_t level, Shown shown) const;
  const LOG_FUNCLIST* log_ = nullptr;
};

// The common create: refuses a transport type byte that `accepted` lacks (87), then makes the
// context and a private record of type Private, constructed from the parameters.
template <typename Private>
std::uint32_t create_driver(const KV_DRV_PARAM* param, KV_DRV_CTX** context, std::span<const std::uint8_t> accepted) {
  if (!param) return skf::WIN_ERROR_INVALID_PARAMETER;
  const DriverLog log(param->log);
  if (!context) return log.error(skf::WIN_ERROR_INVALID_PARAMETER);
  const auto type = static_cast<std::uint8_t>(param->transport_type & 0xFF);
  if (std::find(accepted.begin(), accepted.end(), type) == accepted.end()) {
    return log.error(skf::WIN_ERROR_INVALID_PARAMETER);
  }
  try {
    auto made = std::make_unique<KV_DRV_CTX>();
    // Kept as the base record, which is how KV_DRV_Destroy frees it.
    DriverPrivate* record = std::make_unique<Private>(*param).release();
    made->private_data = record;
    *context = made.release();
    return 0;
  } catch (const std::bad_alloc&) {
    return log.error(skf::WIN_ERROR_NOT_ENOUGH_MEMORY);
  }
}

}  // namespace skf::drivers
