#include "drivers/sd_file.hpp"

#include <algorithm>
#include <array>
#include <memory>
#include <new>
#include <string>
#include <type_traits>

#include "drivers/pass_through.hpp"
#include "platform/device_file.hpp"

namespace skf::drivers {

namespace {

constexpr std::uint32_t kSector = 512;
constexpr std::uint32_t kMailboxSize = 65536;  // the file as it is created, and the longest transfer
constexpr std::uint32_t kZeroBlocks = 32;
constexpr std::uint32_t kZeroBlockSize = 2048;
// Unbuffered transfers must start at a sector-aligned address; a page is aligned for any sector.
constexpr std::size_t kStagingAlignment = 4096;
constexpr std::uint32_t kErrorInvalidHandle = 6;              // what the file calls give without an open file
constexpr char kMutexPrefix[] = "Global\\KORVEL_DEVICE_SD_";  // shared with the raw-sector transport

// What the shared drive walk reads: removable drives, listed in upper case.
constexpr PassThroughKind kDriveWalk{
    .mutex_prefix = kMutexPrefix,
    .drive_type = platform::DriveType::Removable,
    .upper_case_names = true,
    .identity_check = true,
    .command_block = nullptr,
};

constexpr std::array<std::uint8_t, 1> kAcceptedTypes{KV_DRV_SD_FILE};

struct SdFilePrivate final : DriverPrivate {
  using DriverPrivate::DriverPrivate;
  // The mailbox file's name, in the width it was given at creation.
  std::string name;
  std::wstring wide_name;
  bool wide = false;
};

// The device state: the open mailbox file, and the aligned buffer in which every transfer is
// staged, since the caller's buffer holds the frame only, not the whole sectors the file moves.
struct Mailbox {
  Mailbox() = default;
  Mailbox(const Mailbox&) = delete;
  Mailbox& operator=(const Mailbox&) = delete;
  ~Mailbox() { platform::device_file_close(file); }

  platform::DeviceFileHandle file = nullptr;
  std::uint32_t letter = 0;  // the drive letter the device was opened by
  alignas(kStagingAlignment) std::array<std::uint8_t, kMailboxSize> staging{};
};

SdFilePrivate* private_of(const KV_DRV_CTX* context) {
  return context ? static_cast<SdFilePrivate*>(static_cast<DriverPrivate*>(context->private_data)) : nullptr;
}

Mailbox* mailbox_of(const KV_DRV_CTX* context) {
  return context ? static_cast<Mailbox*>(context->device_state) : nullptr;
}

std::uint32_t rounded_to_sectors(std::uint32_t length) { return (length + kSector - 1) / kSector * kSector; }

// The file name an open of this width can use: none when the context was created with the other.
template <typename Char>
const std::basic_string<Char>* file_name(const SdFilePrivate& record) {
  if constexpr (std::is_same_v<Char, char>) {
    return record.wide ? nullptr : &record.name;
  } else {
    return record.wide ? &record.wide_name : nullptr;
  }
}

template <typename Char>
std::uint32_t create_named(const KV_DRV_PARAM* param, KV_DRV_CTX** context) {
  if (param && !param->extra) return DriverLog(param->log).error(WIN_ERROR_INVALID_PARAMETER);
  if (const std::uint32_t error = KV_SDF_CreateBase(param, context)) return error;
  SdFilePrivate& record = *private_of(*context);
  try {
    if constexpr (std::is_same_v<Char, char>) {
      record.name = static_cast<const char*>(param->extra);
    } else {
      record.wide_name = static_cast<const wchar_t*>(param->extra);
      record.wide = true;
    }
  } catch (const std::bad_alloc&) {
    const DriverLog log(record.log);
    KV_SDF_Destroy(*context);
    *context = nullptr;
    return log.error(WIN_ERROR_NOT_ENOUGH_MEMORY);
  }
  return 0;
}

template <typename Char>
std::uint32_t open_mailbox(KV_DRV_CTX* context, const Char* name) {
  const DriverLog log(context);
  const SdFilePrivate* record = private_of(context);
  if (!record || !name) return log.error(WIN_ERROR_INVALID_PARAMETER);
  const std::basic_string<Char>* file = file_name<Char>(*record);
  if (!file) return log.error(WIN_ERROR_INVALID_PARAMETER);

  const Char letter = name[0];
  std::basic_string<Char> mutex_name(kMutexPrefix, kMutexPrefix + sizeof kMutexPrefix - 1);
  mutex_name.push_back(letter);
  platform::Mutex mutex;
  if (const std::uint32_t error = mutex.create(mutex_name.c_str())) return log.error(error);

  std::basic_string<Char> path{letter, Char{':'}, Char{'\\'}};
  path += *file;
  if constexpr (std::is_same_v<Char, char>) KV_SDF_EnsureFile(path.c_str());
  platform::fail_critical_errors_at_once();
  auto box = std::make_unique<Mailbox>();
  if (const std::uint32_t error =
          platform::device_file_open(path.c_str(), platform::FileAccess::Unbuffered, box->file)) {
    return log.error(error);
  }
  box->letter = static_cast<std::uint32_t>(static_cast<std::make_unsigned_t<Char>>(letter));

  // A context that is open already (the device opened again) keeps its device until the new one
  // has passed, so that the mutex, and a lock a caller holds on it, live on.
  KV_DRV_CTX previous = *context;
  context->device_state = box.get();
  std::uint32_t result = 0;
  {
    const platform::MutexHold hold(mutex);
    result = KV_DRV_Handshake(context, KV_SDF_Send, KV_SDF_Recv);
  }
  if (result != 0) {
    context->device_state = previous.device_state;
    return result;
  }
  const std::uint32_t opened_letter = box->letter;
  context->device_state = box.release();
  const Mailbox* before = mailbox_of(&previous);
  if (before && before->letter == opened_letter && previous.device_mutex) {
    previous.device_mutex = nullptr;  // the same drive: the handle others may wait on stays
  } else {
    context->device_mutex = mutex.detach();
  }
  if (previous.device_state || previous.device_mutex) KV_SDF_Close(&previous);
  return 0;
}

template <typename Char>
std::uint32_t guarded_open(KV_DRV_CTX* context, const Char* name) {
  try {
    return open_mailbox(context, name);
  } catch (const std::bad_alloc&) {
    return DriverLog(context).error(WIN_ERROR_NOT_ENOUGH_MEMORY);
  }
}

}  // namespace

const KV_DRV_METH kSdFileMethods{
    .CreateDrv = KV_SDF_Create,
    .EnumDev = KV_SDF_Enum,
    .OpenDev = KV_SDF_Open,
    .CreateDrvW = KV_SDF_CreateW,
    .EnumDevW = KV_SDF_EnumW,
    .OpenDevW = KV_SDF_OpenW,
    .CloseDev = KV_SDF_Close,
    .SendData = KV_SDF_Send,
    .RecvData = KV_SDF_Recv,
    .TransmitData = nullptr,
    .DestroyDrv = KV_SDF_Destroy,
    .LockDev = KV_DRV_Lock,
    .UnlockDev = KV_DRV_Unlock,
    .FreeMem = KV_DRV_FreeMem,
    .SetDevRes = nullptr,
};

}  // namespace skf::drivers

using namespace skf::drivers;

std::uint32_t KV_SDF_CreateBase(const KV_DRV_PARAM* param, KV_DRV_CTX** context) {
  return create_driver<SdFilePrivate>(param, context, kAcceptedTypes);
}

std::uint32_t KV_SDF_Create(const KV_DRV_PARAM* param, KV_DRV_CTX** context) {
  return create_named<char>(param, context);
}

std::uint32_t KV_SDF_CreateW(const KV_DRV_PARAM* param, KV_DRV_CTX** context) {
  return create_named<wchar_t>(param, context);
}

std::uint32_t KV_SDF_Enum(KV_DRV_CTX* context, char** list) {
  return pass_through_enumerate(kDriveWalk, context, list, KV_SDF_Open, KV_SDF_Close);
}

std::uint32_t KV_SDF_EnumW(KV_DRV_CTX* context, wchar_t** list) {
  return pass_through_enumerate(kDriveWalk, context, list, KV_SDF_OpenW, KV_SDF_Close);
}

std::uint32_t KV_SDF_Open(KV_DRV_CTX* context, const char* name) { return guarded_open(context, name); }

std::uint32_t KV_SDF_OpenW(KV_DRV_CTX* context, const wchar_t* name) { return guarded_open(context, name); }

void KV_SDF_Close(KV_DRV_CTX* context) {
  if (!context) return;
  const std::unique_ptr<Mailbox> box(mailbox_of(context));  // closes the file
  context->device_state = nullptr;
  if (context->device_mutex) KV_SYS_MutexClose(context->device_mutex);
  context->device_mutex = nullptr;
}

std::uint32_t KV_SDF_Send(KV_DRV_CTX* context, const std::uint8_t* data, std::uint32_t length) {
  const DriverLog log(context);
  Mailbox* box = mailbox_of(context);
  if (!box) return log.error(kErrorInvalidHandle);
  if ((!data && length > 0) || length > kMailboxSize) return log.error(skf::WIN_ERROR_INVALID_PARAMETER);
  log.sent({data, length});
  const std::uint32_t rounded = rounded_to_sectors(length);
  std::copy_n(data, length, box->staging.begin());
  std::fill(box->staging.begin() + length, box->staging.begin() + rounded, std::uint8_t{0});
  std::uint32_t written = 0;
  if (const std::uint32_t error =
          skf::platform::device_file_write_at_start(box->file, std::span(box->staging).first(rounded), written)) {
    return log.error(error);
  }
  return 0;
}

std::uint32_t KV_SDF_Recv(KV_DRV_CTX* context, std::uint8_t* buffer, std::uint32_t length, std::uint32_t* count) {
  const DriverLog log(context);
  Mailbox* box = mailbox_of(context);
  if (!box) return log.error(kErrorInvalidHandle);
  if ((!buffer && length > 0) || length > kMailboxSize) return log.error(skf::WIN_ERROR_INVALID_PARAMETER);
  const std::uint32_t rounded = rounded_to_sectors(length);
  std::uint32_t read = 0;
  const std::uint32_t error =
      skf::platform::device_file_read_at_start(box->file, std::span(box->staging).first(rounded), read);
  if (count) *count = read;
  if (error) return log.error(error);
  read = std::min(read, rounded);
  // The caller's buffer receives what arrived of the bytes it asked for; the count is what the
  // file moved, whole sectors.
  std::copy_n(box->staging.begin(), std::min(read, length), buffer);
  log.received(std::span(box->staging).first(read));
  return 0;
}

void KV_SDF_Destroy(KV_DRV_CTX* context) { KV_DRV_Destroy(context, KV_SDF_Close); }

void KV_SDF_EnsureFile(const char* path) {
  skf::platform::device_file_create_zeroed(path, kZeroBlocks, kZeroBlockSize);
}
