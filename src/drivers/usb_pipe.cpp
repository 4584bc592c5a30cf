#include "drivers/usb_pipe.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "base/build_settings.hpp"
#include "base/caller_memory.hpp"
#include "platform/device_file.hpp"
#include "platform/device_interface.hpp"

namespace skf::drivers {

namespace {

constexpr std::uint32_t kNullName = 0xFFFFFFFF;
constexpr std::size_t kListSize = 1024;
constexpr std::size_t kPathPrefix = 4;  // "\\?\", which the mutex name leaves out
constexpr std::uint64_t kSector = 512;
constexpr std::array<std::uint8_t, 1> kAcceptedTypes{KV_DRV_USB_PIPE};

// One sector of the staging buffer, aligned as unbuffered transfers to a device want it.
struct alignas(kSector) Sector {
  std::array<std::uint8_t, kSector> bytes;
};
static_assert(sizeof(Sector) == kSector);

// The device state of an open context: both pipe files, and the buffer that every transfer is
// staged in, since the pipe moves whole sectors and a caller's buffer holds only its length.
class PipePair {
 public:
  PipePair() = default;
  PipePair(const PipePair&) = delete;
  PipePair& operator=(const PipePair&) = delete;
  ~PipePair() {
    if (command) platform::device_file_close(command);
    if (answer) platform::device_file_close(answer);
  }

  // The first `length` bytes rounded up to whole sectors, zeroed; empty when memory runs out.
  std::span<std::uint8_t> sectors_for(std::uint32_t length) {
    const std::uint64_t count = (std::uint64_t{length} + kSector - 1) / kSector;
    try {
      if (staging_.size() < count) staging_.resize(count);
    } catch (const std::bad_alloc&) {
      return {};
    }
    const std::span<std::uint8_t> bytes(reinterpret_cast<std::uint8_t*>(staging_.data()), count * kSector);
    std::fill(bytes.begin(), bytes.end(), std::uint8_t{0});
    return bytes;
  }

  platform::DeviceFileHandle command = nullptr;  // PIPE01: command blocks to the token
  platform::DeviceFileHandle answer = nullptr;   // PIPE00: the token's answers

 private:
  std::vector<Sector> staging_;
};

PipePair* open_pair(const KV_DRV_CTX* context) {
  return context ? static_cast<PipePair*>(context->device_state) : nullptr;
}

std::uint32_t open_pipe(const std::string& device, const char* pipe, platform::DeviceFileHandle& file) {
  const std::string path = device + "\\" + pipe;
  return platform::device_file_open(path.c_str(), platform::FileAccess::Plain, file);
}

std::uint32_t open_device(KV_DRV_CTX* context, const char* name) {
  const DriverLog log(context);
  if (!name) return log.error(kNullName);
  if (!context) return log.error(WIN_ERROR_INVALID_PARAMETER);
  const std::string device(name);
  // The mutex is named from the path after its prefix; a name shorter than the prefix has none.
  if (device.size() < kPathPrefix) return log.error(WIN_ERROR_INVALID_PARAMETER);
  platform::Mutex mutex;
  const std::string mutex_name = "Global\\" + device.substr(kPathPrefix);
  if (const std::uint32_t error = mutex.create(mutex_name.c_str())) return log.error(error);

  auto pair = std::make_unique<PipePair>();
  if (const std::uint32_t error = open_pipe(device, "PIPE01", pair->command)) return log.error(error);
  if (const std::uint32_t error = open_pipe(device, "PIPE00", pair->answer)) return log.error(error);

  KV_PIPE_Close(context);  // a context that was open gives up its device only now
  context->device_state = pair.release();
  context->device_mutex = mutex.detach();
  return 0;
}

std::uint32_t enumerate(KV_DRV_CTX* context, char** list) {
  const DriverLog log(context);
  if (!list) return log.error(WIN_ERROR_INVALID_PARAMETER);
  std::vector<std::string> paths;
  if (const std::uint32_t error = platform::device_interface_paths(settings::kPipeInterfaceClass, paths)) {
    return log.error(error);
  }
  char* names = allocate_for_caller<char>(kListSize);  // zeroed: the empty name at the end is there
  std::size_t used = 0;
  for (const std::string& path : paths) {
    // Each path needs its NUL, and the list its final empty name.
    if (path.empty() || used + path.size() + 2 > kListSize) continue;
    std::copy(path.begin(), path.end(), names + used);
    used += path.size() + 1;
  }
  *list = names;
  return 0;
}

}  // namespace

const KV_DRV_METH kUsbPipeMethods{
    .CreateDrv = KV_PIPE_Create,
    .EnumDev = KV_PIPE_Enum,
    .OpenDev = KV_PIPE_Open,
    .CreateDrvW = KV_PIPE_Create,
    .EnumDevW = KV_PIPE_EnumW,
    .OpenDevW = KV_PIPE_OpenW,
    .CloseDev = KV_PIPE_Close,
    .SendData = KV_PIPE_Send,
    .RecvData = KV_PIPE_Recv,
    .TransmitData = nullptr,
    .DestroyDrv = KV_PIPE_Destroy,
    .LockDev = KV_DRV_Lock,
    .UnlockDev = KV_DRV_Unlock,
    .FreeMem = KV_DRV_FreeMem,
    .SetDevRes = nullptr,
};

}  // namespace skf::drivers

using skf::drivers::DriverLog;
using skf::drivers::PipePair;

std::uint32_t KV_PIPE_Create(const KV_DRV_PARAM* param, KV_DRV_CTX** context) {
  return skf::drivers::create_driver<skf::drivers::DriverPrivate>(param, context, skf::drivers::kAcceptedTypes);
}

std::uint32_t KV_PIPE_Enum(KV_DRV_CTX* context, char** list) {
  try {
    return skf::drivers::enumerate(context, list);
  } catch (const std::bad_alloc&) {
    return DriverLog(context).error(skf::WIN_ERROR_NOT_ENOUGH_MEMORY);
  }
}

std::uint32_t KV_PIPE_EnumW(KV_DRV_CTX* context, wchar_t** list) {
  if (!list) return DriverLog(context).error(skf::WIN_ERROR_INVALID_PARAMETER);
  char* narrow = nullptr;
  if (const std::uint32_t error = KV_PIPE_Enum(context, &narrow)) return error;
  const std::unique_ptr<char, decltype(&KV_DRV_FreeMem)> owner(narrow, KV_DRV_FreeMem);
  try {
    wchar_t* wide = skf::allocate_for_caller<wchar_t>(skf::drivers::kListSize);
    std::transform(narrow, narrow + skf::drivers::kListSize, wide,
                   [](char c) { return static_cast<wchar_t>(static_cast<unsigned char>(c)); });
    *list = wide;
    return 0;
  } catch (const std::bad_alloc&) {
    return DriverLog(context).error(skf::WIN_ERROR_NOT_ENOUGH_MEMORY);
  }
}

std::uint32_t KV_PIPE_Open(KV_DRV_CTX* context, const char* name) {
  try {
    return skf::drivers::open_device(context, name);
  } catch (const std::bad_alloc&) {
    return DriverLog(context).error(skf::WIN_ERROR_NOT_ENOUGH_MEMORY);
  }
}

std::uint32_t KV_PIPE_OpenW(KV_DRV_CTX* context, const wchar_t* name) {
  const DriverLog log(context);
  if (!name) return log.error(skf::drivers::kNullName);
  try {
    std::string narrow;
    for (const wchar_t* c = name; *c; ++c) {
      // Names come from the wide listing, whose characters are the narrow path's bytes.
      if (static_cast<std::uint32_t>(*c) > 0xFF) return log.error(skf::WIN_ERROR_INVALID_PARAMETER);
      narrow.push_back(static_cast<char>(*c));
    }
    return skf::drivers::open_device(context, narrow.c_str());
  } catch (const std::bad_alloc&) {
    return log.error(skf::WIN_ERROR_NOT_ENOUGH_MEMORY);
  }
}

void KV_PIPE_Close(KV_DRV_CTX* context) {
  if (!context) return;
  const std::unique_ptr<PipePair> pair(skf::drivers::open_pair(context));
  context->device_state = nullptr;
  if (context->device_mutex) KV_SYS_MutexClose(context->device_mutex);
  context->device_mutex = nullptr;
}

// Transfer failures are returned without a log line; the exchanger reports them.
std::uint32_t KV_PIPE_Send(KV_DRV_CTX* context, const std::uint8_t* data, std::uint32_t length) {
  PipePair* pair = skf::drivers::open_pair(context);
  if (!pair || (!data && length > 0)) return skf::WIN_ERROR_INVALID_PARAMETER;
  DriverLog(context).sent({data, length});
  const std::span<std::uint8_t> sectors = pair->sectors_for(length);
  if (sectors.size() < length) return skf::WIN_ERROR_NOT_ENOUGH_MEMORY;
  if (length > 0) std::memcpy(sectors.data(), data, length);
  std::uint32_t written = 0;
  return skf::platform::device_file_write_at_start(pair->command, sectors, written);
}

std::uint32_t KV_PIPE_Recv(KV_DRV_CTX* context, std::uint8_t* buffer, std::uint32_t length, std::uint32_t* count) {
  PipePair* pair = skf::drivers::open_pair(context);
  if (!pair || (!buffer && length > 0)) return skf::WIN_ERROR_INVALID_PARAMETER;
  const std::span<std::uint8_t> sectors = pair->sectors_for(length);
  if (sectors.size() < length) return skf::WIN_ERROR_NOT_ENOUGH_MEMORY;
  std::uint32_t read = 0;
  const std::uint32_t error = skf::platform::device_file_read_at_start(pair->answer, sectors, read);
  // The caller is given its length at most: the rest of the last sector stays in the staging buffer.
  if (count) *count = std::min(read, length);
  if (error) return error;
  if (length > 0) std::memcpy(buffer, sectors.data(), length);
  DriverLog(context).received(sectors);  // the whole sectors read, as the pipe gave them
  return 0;
}

void KV_PIPE_Destroy(KV_DRV_CTX* context) { KV_DRV_Destroy(context, KV_PIPE_Close); }
