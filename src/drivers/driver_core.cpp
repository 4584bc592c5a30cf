// What every driver shares: the factory, destroy, the device lock, name lists, the identity
// check and the driver's log.
#include <array>
#include <cstring>

#include "base/build_settings.hpp"
#include "base/caller_memory.hpp"
#include "drivers/cdrom.hpp"
#include "drivers/driver.hpp"
#include "drivers/mass_storage.hpp"
#include "drivers/overlapped.hpp"
#include "drivers/pcsc.hpp"
#include "drivers/sd_file.hpp"
#include "drivers/sd_raw.hpp"
#include "drivers/usb_pipe.hpp"

namespace skf::drivers {

namespace {
thread_local bool payload_public = false;
constexpr std::size_t kTaggedHeader = 16;
constexpr std::size_t kApduHeader = 5;
constexpr std::size_t kStatusWord = 2;
}  // namespace

PublicPayload::PublicPayload() : previous_(payload_public) { payload_public = true; }
PublicPayload::~PublicPayload() { payload_public = previous_; }

DriverLog::DriverLog(const KV_DRV_CTX* context) {
  if (context && context->private_data) log_ = static_cast<const DriverPrivate*>(context->private_data)->log;
}

std::uint32_t DriverLog::error(std::uint32_t code, std::uint32_t line) const {
  if (log_) log_->LOG_Print(1, nullptr, nullptr, line, "ERROR : 0x%x", code);
  return code;
}

void DriverLog::sent(std::span<const std::uint8_t> data, std::int32_t level, Shown shown) const {
  dump("OUT DATA: \r\n", data, level, shown);
}

void DriverLog::received(std::span<const std::uint8_t> data, std::int32_t level, Shown shown) const {
  dump("IN DATA: \r\n", data, level, shown);
}

void DriverLog::dump(const char* tag, std::span<const std::uint8_t> data, std::int32_t level, Shown shown) const {
  if (!log_) return;
  std::span<const std::uint8_t> part = data;
  if (!payload_public) {
    switch (shown) {
      case Shown::TaggedHeader: part = data.first(std::min(data.size(), kTaggedHeader)); break;
      case Shown::ApduHeader: part = data.first(std::min(data.size(), kApduHeader)); break;
      case Shown::StatusWord: part = data.last(std::min(data.size(), kStatusWord)); break;
    }
  }
  log_->LOG_Dump(level, nullptr, nullptr, 0, tag, part.data(), static_cast<std::int32_t>(part.size()));
}

}  // namespace skf::drivers

std::uint32_t KV_DRV_GetMethods(std::uint8_t transport_type, const KV_DRV_METH** methods) {
  const KV_DRV_METH* table = nullptr;
  switch (transport_type) {
    case KV_DRV_SD_FILE: table = &skf::drivers::kSdFileMethods; break;
    case KV_DRV_SD_RAW: table = &skf::drivers::kSdRawMethods; break;
    case KV_DRV_PCSC: table = &skf::drivers::kPcscMethods; break;
    case KV_DRV_MASS_STORAGE: table = &skf::drivers::kMassStorageMethods; break;
    case KV_DRV_MASS_STORAGE_OVERLAPPED: table = &skf::drivers::kOverlappedMethods; break;
    case KV_DRV_USB_PIPE: table = &skf::drivers::kUsbPipeMethods; break;
    case KV_DRV_CDROM: table = &skf::drivers::kCdromMethods; break;
    default: return skf::WIN_ERROR_INVALID_PARAMETER;
  }
  if (!methods) return skf::WIN_ERROR_INVALID_PARAMETER;
  *methods = table;
  return 0;
}

std::uint32_t KV_DRV_Lock(KV_DRV_CTX* context, std::uint32_t timeout_ms) {
  if (!context) return skf::WIN_ERROR_INVALID_PARAMETER;
  return KV_SYS_MutexWait(context->device_mutex, timeout_ms);
}

std::uint32_t KV_DRV_Unlock(KV_DRV_CTX* context) {
  if (!context) return skf::WIN_ERROR_INVALID_PARAMETER;
  return KV_SYS_MutexRelease(context->device_mutex);
}

void KV_DRV_FreeMem(void* list) { skf::free_for_caller(list); }

void KV_DRV_Destroy(KV_DRV_CTX* context, void (*close)(KV_DRV_CTX*)) {
  if (!context) return;
  const std::unique_ptr<KV_DRV_CTX> owner(context);
  if (close) close(context);
  std::unique_ptr<skf::drivers::DriverPrivate> record(static_cast<skf::drivers::DriverPrivate*>(context->private_data));
  context->private_data = nullptr;
  if (context->device_mutex) KV_SYS_MutexClose(context->device_mutex);
  context->device_mutex = nullptr;
}

std::uint32_t KV_DRV_Handshake(KV_DRV_CTX* context, KV_DRV_SendFn send, KV_DRV_RecvFn receive) {
  constexpr std::uint32_t kBlock = 512;
  std::array<std::uint8_t, kBlock> block{};
  std::memcpy(block.data(), skf::settings::kIdentityProbe.data(), skf::settings::kIdentityProbe.size());
  if (const std::uint32_t sent = send(context, block.data(), kBlock)) return sent;
  std::uint32_t count = 0;
  if (const std::uint32_t got = receive(context, block.data(), kBlock, &count)) return got;
  const auto& reply = skf::settings::kIdentityReply;
  return std::memcmp(block.data(), reply.data(), reply.size()) == 0 ? 0 : skf::KVR_DEVICE_UNKOWN;
}
