// Library objects (slots 0 to 4): a device type bound to the driver of its transport.
#include "devlib/core/library.hpp"

#include <array>
#include <cstring>
#include <new>

#include "base/caller_memory.hpp"
#include "base/kvr.hpp"
#include "base/range_table.hpp"
#include "devlib/core/registry.hpp"

namespace skf::devlib {

namespace {

// How the driver of a device type is created: what its parameters carry besides the transport
// type and the log.
enum class Adapter : std::uint8_t { None, Plain, WithBuffer, WithState, WithParam };

struct Transport {
  std::uint8_t type = 0;  // 0: the factory serves no driver
  Adapter adapter = Adapter::None;
};

constexpr std::array<Transport, 3> kSdTypes{
    {{1, Adapter::WithParam}, {2, Adapter::WithParam}, {1, Adapter::WithParam}}};
constexpr std::array<Transport, 4> kReaderTypes{
    {{16, Adapter::WithBuffer}, {16, Adapter::WithBuffer}, {16, Adapter::WithBuffer}, {96, Adapter::WithBuffer}}};
constexpr std::array<Transport, 1> kType300{{{17, Adapter::Plain}}};
constexpr std::array<Transport, 1> kType400{{{18, Adapter::Plain}}};
constexpr std::array<Transport, 1> kType500{{{19, Adapter::Plain}}};
constexpr std::array<Transport, 1> kType600{{{32, Adapter::WithState}}};
constexpr std::array<Transport, 1> kType700{{{48, Adapter::WithState}}};
constexpr std::array<Transport, 2> kType800{{{64, Adapter::Plain}, {65, Adapter::Plain}}};
constexpr std::array<Transport, 1> kType900{{{80, Adapter::Plain}}};
constexpr std::array<Transport, 1> kTypeA00{{{112, Adapter::Plain}}};

// Device type to transport type and driver adapter; highest range first.
constexpr std::array<Range<Transport>, 10> kTransports{{
    {0xA00, 0xA00, kTypeA00},
    {0x900, 0x900, kType900},
    {0x800, 0x801, kType800},
    {0x700, 0x700, kType700},
    {0x600, 0x600, kType600},
    {0x500, 0x500, kType500},
    {0x400, 0x400, kType400},
    {0x300, 0x300, kType300},
    {0x200, 0x203, kReaderTypes},
    {0x100, 0x102, kSdTypes},
}};

Transport transport_of(std::uint32_t device_type) {
  if (device_type > 0x7FFFFFFF) return {};
  return range_lookup<Transport>(kTransports, static_cast<std::int32_t>(device_type));
}

// Creates the driver context of a library object, with the parameters its adapter builds.
std::uint32_t create_driver(LibraryObject& library, const KV_LIB_CONFIG& config, Transport transport) {
  KV_DRV_PARAM param{.transport_type = transport.type, .log = library.log};
  switch (transport.adapter) {
    case Adapter::None: return KVR_INVALID_PARAM;
    case Adapter::Plain: break;
    case Adapter::WithParam: {
      const void* value = nullptr;
      std::memcpy(&value, config.type_parameter, sizeof value);
      // The mailbox transport is nothing without the name of its mailbox file.
      if (!value && transport.type == KV_DRV_SD_FILE) return KVR_INVALID_PARAM;
      param.extra = value;
      break;
    }
    case Adapter::WithBuffer: {
      // The type parameter points at a u32 length followed by that many bytes.
      const std::uint8_t* buffer = nullptr;
      std::memcpy(&buffer, config.type_parameter, sizeof buffer);
      if (!buffer) return KVR_INVALID_PARAM;
      std::memcpy(&param.extra_length, buffer, sizeof param.extra_length);
      param.extra = buffer + sizeof param.extra_length;
      break;
    }
    case Adapter::WithState: param.extra = &library.shared_value; break;
  }
  return library.methods->CreateDrv(&param, &library.context);
}

}  // namespace

LibraryObject::~LibraryObject() {
  if (context && methods && methods->DestroyDrv) methods->DestroyDrv(context);
}

}  // namespace skf::devlib

using skf::devlib::LibraryObject;

std::uint32_t KV_LIB_Init(const KV_LIB_CONFIG* config, std::uint32_t* library) {
  using namespace skf;
  if (!library || !config) return KVR_INVALID_PARAM;
  try {
    auto object = std::make_shared<LibraryObject>();
    object->device_type = config->device_type;
    object->log = config->log;
    object->option = config->option;
    const devlib::Transport transport = devlib::transport_of(config->device_type);
    if (const std::uint32_t error = KV_DRV_GetMethods(transport.type, &object->methods)) return error;
    if (const std::uint32_t error = devlib::create_driver(*object, *config, transport)) return error;
    return devlib::add_library(object, library);
  } catch (const std::bad_alloc&) {
    return KVR_NOT_ENOUGH_MEMORY;
  }
}

std::uint32_t KV_Param_Init() { return skf::KVR_NOT_SUPPORT; }

std::uint32_t KV_LIB_Uninit(std::uint32_t library) {
  // The last library object takes every object still registered with it; a handle of no library
  // object releases nothing.
  skf::devlib::release_library(library);
  return 0;
}

std::uint32_t KV_LIB_CloseHandle(std::uint32_t handle) {
  if (handle == 0) return skf::KVR_INVALID_PARAM;
  const auto registry = skf::devlib::current_registry();
  if (!registry || !registry->close_any(handle)) return skf::KVR_INTERNAL_ERROR;
  return 0;
}

std::uint32_t KV_LIB_Free(void* memory) {
  skf::free_for_caller(memory);
  return 0;
}
