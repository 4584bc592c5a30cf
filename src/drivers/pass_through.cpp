#include "drivers/pass_through.hpp"

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <type_traits>

#include "base/bytes.hpp"
#include "base/caller_memory.hpp"
#include "platform/system.hpp"

namespace skf::drivers {

namespace {

PassThroughBlock* open_block(const KV_DRV_CTX* context) {
  return context ? static_cast<PassThroughBlock*>(context->device_state) : nullptr;
}

// Every control call of an open device, overlapped or blocking as the volume was opened.
std::uint32_t control(PassThroughBlock& block, std::uint32_t code, std::span<const std::uint8_t> in,
                      std::span<std::uint8_t> out, std::uint32_t& returned) {
  return block.overlapped ? platform::volume_control(block.volume, block.completion, code, in, out, returned)
                          : platform::volume_control(block.volume, code, in, out, returned);
}

// Asks for a volume lock or unlock; the answer does not change what the write does.
void request_volume(PassThroughBlock& block, std::uint32_t code) {
  std::uint32_t ignored = 0;
  control(block, code, {}, {}, ignored);
}

std::uint32_t rounded_to_sectors(std::uint32_t length) {
  return (length + spt::kSector - 1) / spt::kSector * spt::kSector;
}

// Writes the request for one transfer of `rounded` bytes into the first bytes of the buffer.
void fill_request(const PassThroughKind& kind, MutableBytes buffer, bool write, std::uint32_t rounded) {
  std::fill_n(buffer.begin(), spt::kData, std::uint8_t{0});
  store<u16>(buffer.subspan(spt::kLength), spt::kRequestSize, Endian::Little);
  buffer[spt::kPathId] = 0;
  buffer[spt::kTargetId] = 1;
  buffer[spt::kLun] = 0;
  buffer[spt::kCdbLength] = 16;
  buffer[spt::kSenseLength] = spt::kSenseSize;
  buffer[spt::kDirection] = write ? 0 : 1;
  store<u32>(buffer.subspan(spt::kTransferLength), rounded, Endian::Little);
  store<u32>(buffer.subspan(spt::kTimeout), write ? 200 : 10, Endian::Little);
  store<u64>(buffer.subspan(spt::kDataOffsetField), spt::kData, Endian::Little);
  store<u32>(buffer.subspan(spt::kSenseOffsetField), spt::kSense, Endian::Little);
  const CommandBlock block = kind.command_block(write, static_cast<std::uint8_t>(rounded / spt::kSector));
  std::copy(block.begin(), block.end(), buffer.begin() + spt::kCdb);
}

template <typename Char>
std::basic_string<Char> widen(const char* text) {
  std::basic_string<Char> out;
  for (; *text; ++text) out.push_back(static_cast<Char>(*text));
  return out;
}

std::uint32_t create_mutex(platform::MutexHandle* slot, const std::string& name) {
  return KV_SYS_MutexCreateA(slot, name.c_str());
}
std::uint32_t create_mutex(platform::MutexHandle* slot, const std::wstring& name) {
  return KV_SYS_MutexCreateW(slot, name.c_str());
}

std::uint32_t block_letter(const KV_DRV_CTX* context) {
  const PassThroughBlock* block = open_block(context);
  return block ? block->letter : 0;
}

template <typename Char>
Char to_upper(Char c) {
  return c >= Char{'a'} && c <= Char{'z'} ? static_cast<Char>(c - Char{'a'} + Char{'A'}) : c;
}

}  // namespace

CommandBlock vendor_command_block(bool write, std::uint8_t sectors) {
  CommandBlock block{};
  block[0] = write ? 0xC0 : 0xC1;
  block[4] = 0x04;
  block[8] = sectors;
  return block;
}

bool system_needs_volume_lock() {
  platform::OsVersionInfo version{};
  return platform::read_os_version(version) && version.major >= 6;
}

std::uint32_t pass_through_send(const PassThroughKind& kind, KV_DRV_CTX* context, const std::uint8_t* data,
                                std::uint32_t length) {
  const DriverLog log(context);
  PassThroughBlock* block = open_block(context);
  if (!block || (!data && length > 0)) return log.error(WIN_ERROR_INVALID_PARAMETER);
  // The data area holds one transfer of at most 128 sectors; a longer one is never issued.
  if (length > spt::kMaxTransfer) return log.error(WIN_ERROR_INVALID_PARAMETER);
  log.sent({data, length});
  const std::uint32_t rounded = rounded_to_sectors(length);
  MutableBytes buffer(block->buffer);
  std::fill_n(buffer.begin(), block->written, std::uint8_t{0});  // the whole buffer is zero now
  fill_request(kind, buffer, true, rounded);
  if (length > 0) std::memcpy(buffer.data() + spt::kData, data, length);
  const bool lock = kind.lock_volume_for_writes && system_needs_volume_lock();
  if (lock) request_volume(*block, spt::kLockVolume);
  std::uint32_t returned = 0;
  const std::uint32_t error = control(*block, spt::kIoctl, buffer.first(spt::kData + rounded), buffer, returned);
  // Unlocked whatever the call gave, before its status is looked at: a failed write must not
  // keep other handles from the volume until the device is closed.
  if (lock) request_volume(*block, spt::kUnlockVolume);
  block->written = std::min<std::size_t>(std::max<std::size_t>(spt::kData + rounded, returned), buffer.size());
  if (error) return log.error(error);
  return buffer[spt::kScsiStatus] == 0 ? 0 : KVR_SCSI_STATUS_ERROR;
}

std::uint32_t pass_through_receive(const PassThroughKind& kind, KV_DRV_CTX* context, std::uint8_t* out,
                                   std::uint32_t length, std::uint32_t* count) {
  const DriverLog log(context);
  PassThroughBlock* block = open_block(context);
  if (!block || (!out && length > 0)) return log.error(WIN_ERROR_INVALID_PARAMETER);
  if (length > spt::kMaxTransfer) return log.error(WIN_ERROR_INVALID_PARAMETER);
  const std::uint32_t rounded = rounded_to_sectors(length);
  MutableBytes buffer(block->buffer);
  fill_request(kind, buffer, false, rounded);
  std::uint32_t returned = 0;
  const std::uint32_t error = control(*block, spt::kIoctl, buffer, buffer.first(spt::kData + rounded), returned);
  block->written = std::max(block->written, spt::kData + rounded);
  if (count) *count = returned;
  if (error) return log.error(error);
  if (buffer[spt::kScsiStatus] != 0) return KVR_SCSI_STATUS_ERROR;
  if (length > 0) std::memcpy(out, buffer.data() + spt::kData, length);
  log.received({out, length});
  return 0;
}

void pass_through_close(KV_DRV_CTX* context) {
  if (!context) return;
  const std::unique_ptr<PassThroughBlock> block(open_block(context));  // closes the volume and its event
  context->device_state = nullptr;
  if (context->device_mutex) KV_SYS_MutexClose(context->device_mutex);
  context->device_mutex = nullptr;
}

template <typename Char>
std::uint32_t pass_through_open(const PassThroughKind& kind, KV_DRV_CTX* context, const Char* name, KV_DRV_SendFn send,
                                KV_DRV_RecvFn receive) {
  const DriverLog log(context);
  if (!context || !name) return log.error(WIN_ERROR_INVALID_PARAMETER);

  const Char letter = name[0];
  std::basic_string<Char> mutex_name = widen<Char>(kind.mutex_prefix);
  mutex_name.push_back(letter);
  platform::Mutex mutex;
  {
    platform::MutexHandle slot = nullptr;
    if (const std::uint32_t error = create_mutex(&slot, mutex_name)) return log.error(error);
    mutex.adopt(slot);
  }

  std::unique_ptr<PassThroughBlock> block;
  try {
    block = std::make_unique<PassThroughBlock>();
  } catch (const std::bad_alloc&) {
    return log.error(WIN_ERROR_NOT_ENOUGH_MEMORY);
  }
  std::basic_string<Char> path = widen<Char>("\\\\.\\");
  path.push_back(letter);
  path.push_back(Char{':'});
  // Only the narrow open is overlapped; the wide twin drives the volume by blocking calls.
  block->overlapped = kind.overlapped && std::is_same_v<Char, char>;
  if (block->overlapped) block->completion = platform::event_create();  // without one, calls complete on the volume
  const auto io = block->overlapped ? platform::VolumeIo::Overlapped : platform::VolumeIo::Blocking;
  if (const std::uint32_t error = platform::volume_open(path.c_str(), block->volume, io)) return log.error(error);
  block->letter = static_cast<std::uint32_t>(static_cast<std::make_unsigned_t<Char>>(letter));

  // A context that is open already (the device opened again) keeps its device until the new one
  // has passed, so that the mutex, and a lock a caller holds on it, live on.
  KV_DRV_CTX previous = *context;
  context->device_state = block.get();
  std::uint32_t result = 0;
  {
    // Held without time-out even where there is nothing to check: the open waits for a process
    // that is exchanging with the device.
    const platform::MutexHold hold(mutex);
    if (kind.identity_check) result = KV_DRV_Handshake(context, send, receive);
  }
  if (result != 0) {
    context->device_state = previous.device_state;
    return result;  // the block closes its volume and event
  }
  context->device_state = block.release();
  const PassThroughBlock* before = open_block(&previous);
  if (before && before->letter == block_letter(context) && previous.device_mutex) {
    // The same drive again: other threads may be waiting on the handle the context holds, so it
    // stays, and the new one goes.
    previous.device_mutex = nullptr;
  } else {
    context->device_mutex = mutex.detach();
  }
  if (previous.device_state || previous.device_mutex) pass_through_close(&previous);
  return 0;
}

template <typename Char>
std::uint32_t pass_through_enumerate(const PassThroughKind& kind, KV_DRV_CTX* context, Char** list,
                                     std::uint32_t (*open)(KV_DRV_CTX*, const Char*), void (*close)(KV_DRV_CTX*)) {
  const DriverLog log(context);
  constexpr std::size_t kRoots = 1024;
  std::array<Char, kRoots> roots{};
  platform::logical_drive_strings(std::span<Char>(roots));
  if (!context || !list) return log.error(WIN_ERROR_INVALID_PARAMETER);
  Char* names = nullptr;
  try {
    names = allocate_for_caller<Char>(kRoots);
  } catch (const std::bad_alloc&) {
    return log.error(WIN_ERROR_NOT_ENOUGH_MEMORY);
  }
  std::size_t used = 0;
  for (std::size_t at = 0; at + 4 <= kRoots && roots[at] != 0; at += 4) {
    Char* root = roots.data() + at;
    if (platform::drive_type(root) != kind.drive_type) continue;
    if (open(context, root) != 0) continue;
    if (kind.upper_case_names) root[0] = to_upper(root[0]);
    close(context);
    names[used++] = root[0];
    names[used++] = Char{0};
  }
  if (used == 0) {
    KV_DRV_FreeMem(names);
    return log.error(KVR_E_NO_DEVICE_FOUND);
  }
  *list = names;
  return 0;
}

template std::uint32_t pass_through_open<char>(const PassThroughKind&, KV_DRV_CTX*, const char*, KV_DRV_SendFn,
                                               KV_DRV_RecvFn);
template std::uint32_t pass_through_open<wchar_t>(const PassThroughKind&, KV_DRV_CTX*, const wchar_t*, KV_DRV_SendFn,
                                                  KV_DRV_RecvFn);
template std::uint32_t pass_through_enumerate<char>(const PassThroughKind&, KV_DRV_CTX*, char**,
                                                    std::uint32_t (*)(KV_DRV_CTX*, const char*), void (*)(KV_DRV_CTX*));
template std::uint32_t pass_through_enumerate<wchar_t>(const PassThroughKind&, KV_DRV_CTX*, wchar_t**,
                                                       std::uint32_t (*)(KV_DRV_CTX*, const wchar_t*),
                                                       void (*)(KV_DRV_CTX*));

}  // namespace skf::drivers
