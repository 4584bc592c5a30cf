// Device objects: enumeration, opening, the device information and the token's byte order
// (slots 6 and 7).
#include "devlib/core/device.hpp"

#include <algorithm>
#include <cstring>
#include <new>
#include <string_view>

#include "base/caller_memory.hpp"
#include "devlib/core/session.hpp"
#include "devlib/core/trace.hpp"
#include "platform/system.hpp"

namespace skf::devlib {

using codec::Command;

namespace {

constexpr std::uint32_t kMarkHostOrder = 0x12345678;
constexpr std::uint32_t kMarkReversed = 0x78563412;
constexpr std::uint32_t kExtendedCapacity = 512;
constexpr std::string_view kSpecialChip = "4820T-V";

bool special_chip(const DeviceInfo& info) {
  const auto* text = reinterpret_cast<const char*>(info.data() + devinfo::kChipModel);
  const std::string_view model(text, strnlen(text, 32));
  return model.find(kSpecialChip) != std::string_view::npos;
}

// Puts the fixed fields of a freshly received record into host order and holds the sizes the
// library relies on to what it can serve.
void fix_record(const DeviceObject& device, DeviceInfo& info) {
  // Tested on the bytes as received, as the token's firmware expects.
  if ((load<u32>(Bytes(info).subspan(devinfo::kFeatures, 4), Endian::Little) & devinfo::kFeatureAltTransfer) == 0) {
    store<u32>(MutableBytes(info).subspan(devinfo::kAltTransfer, 4), 0, Endian::Little);
  }
  for (const std::size_t offset : devinfo::kFixedFields) device.swap_word(MutableBytes(info).subspan(offset, 4));
  const MutableBytes command = MutableBytes(info).subspan(devinfo::kMaxCommandData, 4);
  store<u32>(command, std::min(load<u32>(command, Endian::Little), devinfo::kMaxCommandDataLimit), Endian::Little);
  const std::int32_t os = KV_SYS_GetOsVersion();
  if (device.library->device_type == 0x202 && (os == 10010586 || os == 10015063)) {
    store<u32>(command, 512, Endian::Little);
    store<u32>(MutableBytes(info).subspan(devinfo::kMaxEccData, 4), 256, Endian::Little);
  }
}

// A codec for the device as it is now known; false when none can be made.
bool renew_codec(DeviceObject& device) {
  device.codec.reset();
  device.codec = codec::Codec::create(device.link());
  return device.codec != nullptr;
}

}  // namespace

void DeviceObject::swap_word(MutableBytes field) const {
  if (swap_words) std::reverse(field.begin(), field.end());
}

void DeviceObject::swap_number(MutableBytes number) const {
  if (swap_numbers) std::reverse(number.begin(), number.end());
}

std::uint32_t DeviceObject::to_device(std::uint32_t value) const {
  if (!swap_words) return value;
  return ((value & 0xFFu) << 24) | ((value & 0xFF00u) << 8) | ((value >> 8) & 0xFF00u) | (value >> 24);
}

codec::DeviceLink DeviceObject::link() const {
  return {.device_type = library->device_type,
          .swap_words = swap_words,
          .max_command_data = info_u32(devinfo::kMaxCommandData),
          .alt_transfer = info_u32(devinfo::kAltTransfer),
          .methods = library->methods,
          .context = library->context,
          .log = library->log,
          .shared_transfer = {}};
}

bool KV_DEV_CompareName(const DeviceObject& device, const char* name) {
  return !device.name.empty() && name && device.name == name;
}

std::int32_t KV_DEV_SetByteOrder(DeviceObject& device) {
  device.swap_words = false;
  device.swap_numbers = true;
  device.order_flags &= kOrderHostBigEndian;
  const std::uint32_t mark = device.info_u32(devinfo::kMark);
  if (mark == kMarkReversed) {
    device.order_flags |= kOrderDeviceBigEndian;
  } else if (mark != kMarkHostOrder) {
    return -1;
  }
  if ((device.order_flags & kOrderHostBigEndian) != 0) device.swap_numbers = false;
  const bool device_big = (device.order_flags & kOrderDeviceBigEndian) != 0;
  const bool host_big = (device.order_flags & kOrderHostBigEndian) != 0;
  if (device_big != host_big) {
    device.order_flags |= kOrderSwapWords;
    device.swap_words = true;
  }
  if (device.attributes && !device.extended.empty()) {
    device.attributes->parse(device_big ? Endian::Big : Endian::Little, 4, 4, device.extended);
  }
  return 0;
}

std::uint32_t KV_DEV_Info(DeviceObject& device) {
  std::fill_n(device.info.begin(), 8, std::uint8_t{0});  // the mark and the version
  const Session session(device);
  const Answer answer = session.send({.id = Command::DeviceInfo, .le = devinfo::kSize}, devinfo::kSize);
  DeviceInfo received{};
  if (const std::uint32_t result = answer.copy_to(received)) return result;
  device.special_chip = device.special_chip != 0 || special_chip(received) ? 1 : 0;
  fix_record(device, received);
  device.info = received;

  if (device.info_u32(devinfo::kVersion) >= 2) {
    const Answer extended =
        session.send({.id = Command::DeviceInfo, .p1 = 1, .le = kExtendedCapacity}, kExtendedCapacity);
    if (extended.ok()) {
      try {
        device.extended.assign(extended.data().begin(), extended.data().end());
      } catch (const std::bad_alloc&) {
        return KVR_NOT_ENOUGH_MEMORY;
      }
      if (!device.attributes) {
        device.attributes = AttributeList::create();
        if (!device.attributes) return KVR_NOT_ENOUGH_MEMORY;
      }
    }
  }
  return KVR_SUCCESS;
}

std::uint32_t drop_open(Registry& registry, DeviceObject& device, bool with_library) {
  std::uint32_t left = 0;
  bool library_reference = false;
  {
    const std::lock_guard hold(device.opens_guard);
    auto& devices = registry.table<DeviceObject>();
    if (devices.handle_of(&device) == 0) return KVR_INVALID_PARAM;  // closed by another thread
    left = devices.remove_object(&device);
    if (with_library && left > 0 && device.shared_opens > 0) {
      --device.shared_opens;
      library_reference = true;
    }
  }
  if (left > 0) {
    if (library_reference) registry.table<LibraryObject>().remove_object(device.library.get());
    return left;
  }
  const LibraryObject& library = *device.library;
  library.methods->CloseDev(library.context);
  library.context->device_mutex = nullptr;
  return KVR_SUCCESS;
}

}  // namespace skf::devlib

using skf::devlib::DeviceObject;
using skf::devlib::LibraryObject;
using skf::devlib::Trace;

std::uint32_t KV_DEV_Enum(std::uint32_t library, char** list) {
  using namespace skf;
  if (!list) return KVR_INVALID_PARAM;
  const auto object = devlib::lookup<LibraryObject>(library);
  if (!object) return KVR_INVALID_HANDLE;
  char* names = nullptr;
  if (const std::uint32_t error = object->methods->EnumDev(object->context, &names)) return error;
  std::size_t size = 0;
  while (names && names[size] != '\0') size += std::strlen(names + size) + 1;
  std::uint32_t result = KVR_SUCCESS;
  try {
    *list = allocate_for_caller<char>(size + 2);  // the names, the empty name, and one more NUL
    if (size > 0) std::memcpy(*list, names, size);
  } catch (const std::bad_alloc&) {
    Trace(object->log, "KV_DEV_Enum")
        .print("calloc %d bytes for devices failed: %d(%s)\n", static_cast<int>(size + 1), ENOMEM,
               std::strerror(ENOMEM));
    result = KVR_NOT_ENOUGH_MEMORY;
  }
  if (object->methods->FreeMem) object->methods->FreeMem(names);
  return result;
}

namespace {

// The serial number of an information record, its length held to the field.
skf::Bytes serial_of(const skf::devlib::DeviceInfo& info) {
  using namespace skf::devlib;
  const std::uint32_t length = std::min<std::uint32_t>(
      load<skf::u32>(skf::Bytes(info).subspan(devinfo::kSerialLength, 4), skf::Endian::Little), devinfo::kSerialSize);
  return skf::Bytes(info).subspan(devinfo::kSerial, length);
}

// Opening a name that an open device object already has: the same token (by its serial number)
// reuses that object, reopened through its own driver under its transport lock. False when the
// object cannot be reused; otherwise `result` is the open's result.
bool reuse(skf::devlib::Registry& registry, DeviceObject& device, const LOG_FUNCLIST* log, std::uint32_t& result) {
  using namespace skf::devlib;
  // This open's reference comes first, so that no close takes the device away while it is read
  // and reopened.
  {
    const std::lock_guard hold(device.opens_guard);
    if (!registry.table<DeviceObject>().add_ref(&device)) return false;  // closed meanwhile
  }
  bool same = false;
  {
    const Session session(device);
    const DeviceInfo before = device.info;
    const std::uint32_t read = KV_DEV_Info(device);
    Trace(log, "KV_DEV_Open").print("get device info ret: %#x\n", read);
    same = read == 0 &&
           device.info_u32(devinfo::kSerialLength) ==
               load<skf::u32>(skf::Bytes(before).subspan(devinfo::kSerialLength, 4), skf::Endian::Little) &&
           std::ranges::equal(serial_of(device.info), serial_of(before));
    // The driver opens the device again before it lets go of the old handles, so the device's
    // mutex, and a lock that a caller holds on it, live on.
    if (same) result = device.library->methods->OpenDev(device.library->context, device.name.c_str());
  }
  if (!same || result != 0) {
    // The reference goes again, outside the transport lock, since it may be the last.
    drop_open(registry, device, false);
    return same;
  }
  {
    const std::lock_guard hold(device.opens_guard);
    if (registry.table<LibraryObject>().add_ref(device.library.get())) ++device.shared_opens;
  }
  Trace(log, "KV_DEV_Open").print("open device succ\n");
  return true;
}

}  // namespace

std::uint32_t KV_DEV_Open(std::uint32_t library, const char* name, std::uint32_t* handle) {
  using namespace skf;
  using namespace skf::devlib;
  if (!name || !handle) return KVR_INVALID_PARAM;
  const auto registry = current_registry();
  const auto owner = registry ? registry->table<LibraryObject>().lookup(library) : nullptr;
  if (!owner) return KVR_INVALID_HANDLE;
  if (!owner->methods || !owner->methods->OpenDev) return KVR_DEV_NOT_INITIALIZED;
  const Trace trace(owner->log, "KV_DEV_Open");
  try {
    if (const auto [existing_handle, existing] = registry->table<DeviceObject>().find(
            [&](const DeviceObject& device) { return KV_DEV_CompareName(device, name); });
        existing) {
      std::uint32_t result = 0;
      if (reuse(*registry, *existing, owner->log, result)) {
        if (result == 0) *handle = existing_handle;
        return result;
      }
    }

    const std::uint32_t opened = owner->methods->OpenDev(owner->context, name);
    trace.print("open device ret: %#x\n", opened);
    if (opened != 0) {
      owner->methods->CloseDev(owner->context);
      return opened;
    }
    const auto fail = [&](std::uint32_t code) {
      owner->methods->CloseDev(owner->context);
      return code;
    };

    auto device = std::make_shared<DeviceObject>();
    device->library = owner;
    device->name = name;
    device->shared_value = owner->shared_value;
    device->swap_words = false;
    device->swap_numbers = false;
    if (!renew_codec(*device)) return fail(KVR_INTERNAL_ERROR);
    std::uint32_t read = KV_DEV_Info(*device);
    Trace(owner->log, "KV_DEV_Open").print("get device info ret: %#x\n", read);
    if (read != 0) {
      // The token may exchange its numbers in the other byte order.
      device->swap_words = true;
      if (!renew_codec(*device)) return fail(KVR_INTERNAL_ERROR);
      read = KV_DEV_Info(*device);
      Trace(owner->log, "KV_DEV_Open").print("get device info ret: %#x\n", read);
      if (read != 0) return fail(read);
    }
    if (KV_DEV_SetByteOrder(*device) != 0) return fail(KVR_INTERNAL_ERROR);
    if (!renew_codec(*device)) return fail(KVR_INTERNAL_ERROR);
    read = KV_DEV_Info(*device);
    Trace(owner->log, "KV_DEV_Open").print("get device info ret: %#x\n", read);
    if (read != 0) return fail(read);
    if (!renew_codec(*device)) return fail(KVR_INTERNAL_ERROR);
    // The key under which PIN-derived values are kept comes from the system's generator.
    if (!platform::random_bytes(device->mem_key.span())) return fail(KVR_GEN_RANDOM_FAIL);

    std::uint32_t registered = 0;
    if (const std::uint32_t error = registry->table<DeviceObject>().add(device, &registered)) return fail(error);
    device->handle = registered;
    *handle = registered;
    return KVR_SUCCESS;
  } catch (const std::bad_alloc&) {
    trace.print("calloc for devices failed: %d(%s)\n", ENOMEM, std::strerror(ENOMEM));
    owner->methods->CloseDev(owner->context);
    return KVR_NOT_ENOUGH_MEMORY;
  }
}
