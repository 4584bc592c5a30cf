// Device enumeration and connection exports, and the device object behind a device handle.
#include "skf/device.hpp"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "base/bytes.hpp"
#include "base/kvr.hpp"

namespace skf::api {

namespace {

namespace info = devlib::devinfo;

constexpr std::size_t kWrittenDevInfo = 286;  // the caller's bytes beyond these keep their contents
constexpr std::size_t kMfNameCapacity = 128;
constexpr std::size_t kMaxLabel = 31;

std::uint32_t field(const devlib::DeviceInfo& record, std::size_t offset) {
  return load<u32>(Bytes(record).subspan(offset, 4), Endian::Little);
}

// The texts of the record are fixed-size fields: never read past them.
std::string_view text(const devlib::DeviceInfo& record, std::size_t offset, std::size_t size) {
  const auto* start = reinterpret_cast<const char*>(record.data() + offset);
  return {start, strnlen(start, size)};
}

// Symmetric capabilities: each algorithm's mode bits, and its MAC mode when it offers CBC.
std::uint32_t symmetric_caps(const devlib::DeviceInfo& record) {
  constexpr std::array<std::uint32_t, 6> kMac{0x80000110, 0x80000210, 0x110, 0x410, 0x80000310, 0x210};
  std::uint32_t caps = 0;
  for (std::size_t i = 0; i < kMac.size(); ++i) {
    const std::uint32_t word = field(record, info::kSymmetricCaps + 4 * i);
    caps |= word;
    if ((word & 0x2) != 0) caps |= kMac[i];
  }
  return caps;
}

std::uint32_t hash_caps(const devlib::DeviceInfo& record) {
  const std::uint8_t bits = record[info::kHashCaps];
  return ((bits & 0x1) != 0 ? 1u : 0u) | ((bits & 0x2) != 0 ? 2u : 0u) | ((bits & 0x8) != 0 ? 4u : 0u);
}

std::uint32_t asymmetric_caps(const devlib::DeviceInfo& record) {
  const std::uint32_t word = field(record, info::kAsymmetricCaps);
  return ((word & 0x3) != 0 ? 0x10000u : 0u) | ((word & 0xC) != 0 ? 0x20700u : 0u);
}

std::uint32_t dev_auth_algorithm(const devlib::DeviceInfo& record) {
  switch (field(record, info::kDevAuthAlgorithm)) {
    case 1: return 0x80000101;
    case 3: return 0x80000201;
    case 4: return 0x401;
    default: return 0x101;
  }
}

// The printable serial number when the token gives one, else the serial bytes in hexadecimal.
void serial_number(const devlib::DeviceInfo& record, std::span<char, 32> out) {
  const std::uint32_t printable = std::min<std::uint32_t>(field(record, info::kPrintableSerialLength), 40);
  const auto printable_bytes = Bytes(record).subspan(info::kPrintableSerial, printable);
  if (printable > 0 && std::ranges::any_of(printable_bytes, [](std::uint8_t b) { return b != 0; })) {
    std::memcpy(out.data(), printable_bytes.data(), std::min<std::size_t>(printable, out.size()));
    return;
  }
  const std::uint32_t count = std::min<std::uint32_t>(field(record, info::kSerialLength), 16);
  constexpr char kHex[] = "0123456789ABCDEF";
  for (std::size_t i = 0; i < count && 2 * i + 1 < out.size(); ++i) {
    const std::uint8_t byte = record[info::kSerial + i];
    out[2 * i] = kHex[byte >> 4];
    out[2 * i + 1] = kHex[byte & 0xF];
  }
}

}  // namespace

Device::~Device() {
  if (!fun) return;
  if (device != 0) fun->KV_DEV_Close(device);
  if (library != 0) fun->KV_LIB_Uninit(library);
}

std::uint32_t SKF_Dev_Enum(char** list, std::uint32_t* count) {
  const KV_FUNCLIST* fun = g_layer.fun;
  skf_log("SKF_Dev_Enum", "g_fun = %p\n", static_cast<const void*>(fun));
  skf_g_mutex_lock();
  std::uint32_t library = 0;
  skf_log("SKF_Dev_Enum", "pLib = %#x\n", library);
  const std::uint32_t created = skf_lib_init(fun, &library);
  skf_log("SKF_Dev_Enum", "lib init = %#x\n", created);
  if (created != SAR_OK) {
    skf_g_mutex_unlock();
    return created;
  }
  if (const std::uint32_t listed = fun->KV_DEV_Enum(library, list)) {
    fun->KV_LIB_Uninit(library);
    skf_g_mutex_unlock();
    return skf_kvr_to_sar(listed);
  }
  if (count) {
    *count = 0;
    for (const char* name = *list; name && *name != '\0'; name += std::strlen(name) + 1) ++*count;
  }
  const std::uint32_t released = fun->KV_LIB_Uninit(library);
  skf_g_mutex_unlock();
  return skf_kvr_to_sar(released);
}

std::uint32_t skf_dev_new(std::unique_ptr<Device>& out) {
  try {
    auto device = std::make_unique<Device>();
    if (const std::uint32_t result = skf_lib_init(g_layer.fun, &device->library)) return result;
    device->fun = g_layer.fun;
    out = std::move(device);
    return SAR_OK;
  } catch (const std::bad_alloc&) {
    return SAR_MEMORYERR;
  }
}

std::uint32_t skf_dev_open(Device& device, const char* name, bool probe) {
  if (!device.fun) return SAR_FAIL;
  if (const std::uint32_t opened = device.fun->KV_DEV_Open(device.library, name, &device.device)) {
    return skf_kvr_to_sar(opened);
  }
  if (const std::uint32_t read = device.fun->KV_DEV_GetInfo(device.device, device.info.data())) {
    return skf_kvr_to_sar(read);
  }
  if (probe) {
    std::array<char, kMfNameCapacity> mf_name{};
    const std::uint32_t named = device.fun->KV_DEV_GetMFName(device.device, mf_name.data());
    // A token without a file system yet.
    if (named == KVR_OBJECT_NOT_FOUND || named == KVR_FILE_NOT_FOUND) return SAR_NOTINITIALIZEERR;
    if (named != 0) return skf_kvr_to_sar(named);
  }
  device.name = name;
  return SAR_OK;
}

std::uint32_t skf_dev_get_info(Device& device, DEVINFO* out) {
  if (!device.fun) return SAR_FAIL;
  if (const std::uint32_t read = device.fun->KV_DEV_GetInfo(device.device, device.info.data())) {
    return skf_kvr_to_sar(read);
  }
  const devlib::DeviceInfo& record = device.info;
  std::array<std::uint8_t, kWrittenDevInfo> written{};
  const auto at = [&](auto member) { return reinterpret_cast<char*>(written.data()) + member; };
  std::fill_n(written.begin() + offsetof(DEVINFO, Reserved), kWrittenDevInfo - offsetof(DEVINFO, Reserved), 0xFF);

  std::array<char, kMfNameCapacity> mf_name{};
  if (const std::uint32_t named = device.fun->KV_DEV_GetMFName(device.device, mf_name.data())) {
    return skf_kvr_to_sar(named);
  }
  std::memcpy(at(offsetof(DEVINFO, Label)), mf_name.data(), sizeof(DEVINFO::Label));
  written[offsetof(DEVINFO, Version)] = 1;
  std::memcpy(at(offsetof(DEVINFO, Manufacturer)), "Tolmar", 6);
  std::memcpy(at(offsetof(DEVINFO, Issuer)), "XXXX", 4);
  serial_number(record, std::span<char, 32>(at(offsetof(DEVINFO, SerialNumber)), 32));
  written[offsetof(DEVINFO, HWVersion)] = 1;

  const std::string_view firmware = text(record, info::kFirmware, 32);
  const std::size_t blank = field(record, info::kVersion) == 1 ? 56 : 32;
  std::fill_n(written.begin() + offsetof(DEVINFO, Reserved), blank, 0);
  std::memcpy(at(offsetof(DEVINFO, Reserved)), firmware.data(), firmware.size());
  std::uint8_t major = 1;
  std::uint8_t minor = 0;
  if (const std::size_t mark = firmware.find(" V"); mark != std::string_view::npos) {
    const std::string version(firmware.substr(mark));
    int read_major = 0;
    int read_minor = 0;
    if (std::sscanf(version.c_str(), " V%d.%d", &read_major, &read_minor) == 2) {
      major = static_cast<std::uint8_t>(read_major);
      minor = static_cast<std::uint8_t>(read_minor);
    }
  }
  written[offsetof(DEVINFO, FirmwareVersion)] = major;
  written[offsetof(DEVINFO, FirmwareVersion) + 1] = minor;

  const auto put = [&](std::size_t offset, std::uint32_t value) {
    store<u32>(MutableBytes(written).subspan(offset, 4), value, Endian::Little);
  };
  put(offsetof(DEVINFO, AlgSymCap), symmetric_caps(record));
  put(offsetof(DEVINFO, AlgAsymCap), asymmetric_caps(record));
  put(offsetof(DEVINFO, AlgHashCap), hash_caps(record));
  put(offsetof(DEVINFO, DevAuthAlgId), dev_auth_algorithm(record));
  put(offsetof(DEVINFO, TotalSpace), field(record, info::kTotalSpace));
  put(offsetof(DEVINFO, FreeSpace), field(record, info::kFreeSpace));
  put(offsetof(DEVINFO, MaxECCBufferSize), field(record, info::kMaxEccData));
  // What a caller may hand over in one call: the command data less room for the command's own.
  const std::uint32_t command = field(record, info::kMaxCommandData);
  put(offsetof(DEVINFO, MaxBufferSize), command > 128 ? command - 128 : 0);
  std::memcpy(out, written.data(), written.size());
  return SAR_OK;
}

std::uint32_t skf_dev_gen_random(Device& device, std::uint8_t* buffer, std::uint32_t length) {
  if (!device.fun) return SAR_FAIL;
  return skf_kvr_to_sar(device.fun->KV_DEV_GenRandom(device.device, buffer, length));
}

namespace {

// The device handles: none before start-up and after teardown, when every call finds no handle.
HandleTable<Device>* device_table() { return g_layer.lists ? &g_layer.lists->table<Device>() : nullptr; }

std::shared_ptr<Device> find_device(DEVHANDLE handle) {
  HandleTable<Device>* devices = device_table();
  return devices ? devices->lookup(handle_number(handle)) : nullptr;
}

std::uint32_t connect(const char* name, std::uint32_t& handle) {
  HandleTable<Device>* devices = device_table();
  if (!devices) return SAR_FAIL;
  std::unique_ptr<Device> device;
  if (const std::uint32_t created = skf_dev_new(device)) return created;
  if (const std::uint32_t opened = skf_dev_open(*device, name, true)) return opened;
  if (const std::uint32_t added = devices->add(std::move(device), &handle)) {
    const std::uint32_t mapped = skf_kvr_to_sar(added);
    skf_log("_SKF_ConnectDev", "error code: %s", skf_err_name(mapped));
    return mapped;
  }
  return SAR_OK;
}

std::uint32_t disconnect(const ExportCall& call, DEVHANDLE hDev) {
  const auto device = find_device(hDev);
  if (!device) return call.error(SAR_INVALIDHANDLEERR);
  // A further reference on the handle keeps it listed. An export in progress on another thread
  // holds the object itself: the device closes when that export lets go.
  if (device_table()->remove_object(device.get()) != 0) return SAR_FAIL;
  return SAR_OK;
}

}  // namespace

}  // namespace skf::api

using namespace skf;
using namespace skf::api;

ULONG DEVAPI SKF_EnumDev(BOOL bPresent, LPSTR szNameList, ULONG* pulSize) {
  if (szNameList && pulSize) std::memset(szNameList, 0, *pulSize);
  const ExportCall call{__func__, "\r\n\tbPresent=%d\r\n\tszNameList=%p\r\n\tpulSize = %d\r\n", bPresent,
                        static_cast<void*>(szNameList), pulSize ? static_cast<int>(*pulSize) : -1};
  if (!pulSize) return call.error(SAR_INVALIDPARAMERR);
  return guarded([&]() -> std::uint32_t {
    if (!bPresent) {
      if (szNameList) szNameList[0] = '\0';
      *pulSize = 0;
      return call.returned(SAR_OK);
    }
    char* list = nullptr;
    if (const std::uint32_t listed = SKF_Dev_Enum(&list, nullptr)) return call.error(listed);
    std::uint32_t size = static_cast<std::uint32_t>(*pulSize);
    const std::uint32_t copied = skf_copy_name_list(szNameList, &size, list);
    *pulSize = size;
    return call.finish(copied);
  });
}

ULONG DEVAPI SKF_ConnectDev(const CHAR* szName, DEVHANDLE* phDev) {
  const ExportCall call{__func__, "\r\n\tszName=%s\r\n\tphDev = %p\r\n\t", szName ? szName : "(null)",
                        static_cast<void*>(phDev)};
  if (!szName || !phDev) return call.error(SAR_INVALIDPARAMERR);
  if (*szName == '\0') return call.returned(SAR_NAMELENERR);
  std::uint32_t handle = 0;
  // A failed connection leaves nothing allocated or open: the object goes with its unique_ptr.
  const std::uint32_t result = guarded([&] { return connect(szName, handle); });
  if (result != SAR_OK) return call.returned(result);
  *phDev = reinterpret_cast<DEVHANDLE>(static_cast<std::uintptr_t>(handle));
  call.line("\r\n\t*phDev = %d\r\n\t", static_cast<int>(handle));
  return call.returned(SAR_OK);
}

ULONG DEVAPI SKF_DisconnectDev(DEVHANDLE hDev) {
  const ExportCall call{__func__, "\r\n\tphDev = %d\r\n\t", static_cast<int>(handle_number(hDev))};
  const std::uint32_t result = guarded([&] { return disconnect(call, hDev); });
  return result == SAR_INVALIDHANDLEERR ? result : call.finish(result);
}

ULONG DEVAPI SKF_DisConnectDev(DEVHANDLE hDev) {
  const ExportCall call{__func__};
  const ExportCall worker{"_SKF_DisConnectDev"};
  return call.returned(guarded([&] { return disconnect(worker, hDev); }));
}

ULONG DEVAPI SKF_GetDevState(const CHAR* szDevName, ULONG* pulDevState) {
  const ExportCall call{__func__, "\r\n\tszDevName = %s\r\n\tpulDevState = %p\r\n\t", szDevName ? szDevName : "(null)",
                        static_cast<void*>(pulDevState)};
  if (!szDevName || !pulDevState) return call.returned(SAR_INVALIDPARAMERR);
  return guarded([&]() -> std::uint32_t {
    std::unique_ptr<Device> device;
    if (const std::uint32_t created = skf_dev_new(device)) return call.error(created);
    const std::uint32_t opened = skf_dev_open(*device, szDevName, true);
    *pulDevState = opened == SAR_OK ? 1 : 0;
    device.reset();
    return call.returned(opened);
  });
}

ULONG DEVAPI SKF_SetLabel(DEVHANDLE hDev, const CHAR* szLabel) {
  const ExportCall call{__func__, "\r\n\thDev = %d\r\n\tszLabel = %s\r\n\t", static_cast<int>(handle_number(hDev)),
                        szLabel ? szLabel : "(null)"};
  return on_device(call, hDev, [&](Device& device) -> std::uint32_t {
    if (!szLabel) return SAR_INVALIDPARAMERR;
    const std::size_t length = std::strlen(szLabel);
    if (length < 1 || length > kMaxLabel) return SAR_INDATALENERR;
    return skf_kvr_to_sar(device.fun->KV_DEV_SetLabel(device.device, szLabel));
  });
}

ULONG DEVAPI SKF_GetDevInfo(DEVHANDLE hDev, DEVINFO* pDevInfo) {
  const ExportCall call{__func__, "\r\n\thDev = %d\r\n\tpInfo = %p\r\n\t", static_cast<int>(handle_number(hDev)),
                        static_cast<void*>(pDevInfo)};
  if (!pDevInfo) return call.returned(SAR_INVALIDPARAMERR);
  return on_device(call, hDev, [&](Device& device) { return skf_dev_get_info(device, pDevInfo); });
}

ULONG DEVAPI SKF_LockDev(DEVHANDLE hDev, ULONG ulTimeOut) {
  const ExportCall call{__func__, "\r\n\thDev = %d\r\n\tulTimeOut = %d\r\n\t", static_cast<int>(handle_number(hDev)),
                        static_cast<int>(ulTimeOut)};
  // The lock stays taken after the call, until SKF_UnlockDev.
  return call.with<Device>(hDev, [&](Device& device) {
    return skf_kvr_to_sar(device.fun->KV_DEV_Lock(device.device, static_cast<std::uint32_t>(ulTimeOut)));
  });
}

ULONG DEVAPI SKF_UnlockDev(DEVHANDLE hDev) {
  const ExportCall call{__func__, "\r\n\thDev = %d\r\n\t", static_cast<int>(handle_number(hDev))};
  return call.with<Device>(hDev,
                           [&](Device& device) { return skf_kvr_to_sar(device.fun->KV_DEV_Unlock(device.device)); });
}

ULONG DEVAPI SKF_Transmit(DEVHANDLE hDev, const BYTE* pbCommand, ULONG ulCommandLen, BYTE* pbData, ULONG* pulDataLen) {
  const ExportCall call{__func__};
  const auto device = find_device(hDev);
  if (!device) return call.error(SAR_INVALIDHANDLEERR);
  return call.returned(guarded([&] {
    std::uint32_t length = pulDataLen ? static_cast<std::uint32_t>(*pulDataLen) : 0;
    const std::uint32_t result = device->fun->KV_DEV_Transmit(
        device->device, pbCommand, static_cast<std::uint32_t>(ulCommandLen), pbData, pulDataLen ? &length : nullptr);
    if (pulDataLen) *pulDataLen = length;
    return skf_kvr_to_sar(result);
  }));
}

ULONG DEVAPI V_GetDeviceSN(DEVHANDLE hDev, BYTE* SN, ULONG* SNLen) {
  const ExportCall call{__func__, "\r\n\thDev = %d\r\n\tSN = %p\r\n\tSNLen = %p\r\n",
                        static_cast<int>(handle_number(hDev)), static_cast<void*>(SN), static_cast<void*>(SNLen)};
  if (!SNLen) return call.returned(SAR_INVALIDPARAMERR);
  const auto device = find_device(hDev);
  if (!device) return call.error(SAR_INVALIDHANDLEERR);
  device->fun->KV_DEV_Lock(device->device, skf::platform::kWaitForever);
  // From the cached record: no command goes to the token.
  const std::uint32_t count = std::min<std::uint32_t>(
      skf::load<skf::u32>(skf::Bytes(device->info).subspan(skf::devlib::devinfo::kSerialLength, 4),
                          skf::Endian::Little),
      16);
  std::uint32_t result = SAR_OK;
  if (SN && *SNLen < count) {
    result = SAR_BUFFER_TOO_SMALL;
  } else {
    if (SN) std::memcpy(SN, device->info.data() + skf::devlib::devinfo::kSerial, count);
    *SNLen = count;
  }
  device->fun->KV_DEV_Unlock(device->device);
  return call.returned(result);
}
