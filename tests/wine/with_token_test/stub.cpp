#define STUB_EXPORTS
#include "stub.hpp"

#include <algorithm>
#include <cstring>
#include <memory>
#include <span>

#include "drivers/mass_storage.hpp"
#include "platform/volume.hpp"

namespace {

// A driver context of the removable-drive transport, destroyed with its scope.
struct Driver {
  KV_DRV_CTX* context = nullptr;
  std::uint32_t created = 0;
  Driver() {
    const KV_DRV_PARAM param{.transport_type = KV_DRV_MASS_STORAGE};
    created = KV_MS_Create(&param, &context);
  }
  ~Driver() { KV_MS_Destroy(context); }
  Driver(const Driver&) = delete;
  Driver& operator=(const Driver&) = delete;
};

}  // namespace

std::uint32_t stub_drive_strings(char* buffer, std::uint32_t capacity) {
  return skf::platform::logical_drive_strings(std::span(buffer, capacity));
}
std::uint32_t stub_drive_strings_w(wchar_t* buffer, std::uint32_t capacity) {
  return skf::platform::logical_drive_strings(std::span(buffer, capacity));
}
std::uint32_t stub_drive_type(const char* root) { return static_cast<std::uint32_t>(skf::platform::drive_type(root)); }
std::uint32_t stub_drive_type_w(const wchar_t* root) {
  return static_cast<std::uint32_t>(skf::platform::drive_type(root));
}
std::uint32_t stub_volume_open(const char* path, void** volume) { return skf::platform::volume_open(path, *volume); }
std::uint32_t stub_volume_open_w(const wchar_t* path, void** volume) {
  return skf::platform::volume_open(path, *volume);
}
std::uint32_t stub_volume_control(void* volume, std::uint32_t code, const std::uint8_t* in, std::uint32_t in_size,
                                  std::uint8_t* out, std::uint32_t out_size, std::uint32_t* returned) {
  return skf::platform::volume_control(volume, code, {in, in_size}, {out, out_size}, *returned);
}
void stub_volume_close(void* volume) { skf::platform::volume_close(volume); }

std::uint32_t stub_enumerate(char* letters, std::uint32_t capacity) {
  const Driver driver;
  if (driver.created != 0) return driver.created;
  char* list = nullptr;
  const std::uint32_t result = KV_MS_Enum(driver.context, &list);
  if (result != 0) return result;
  std::size_t length = 0;
  while (list[length] != 0) length += std::strlen(list + length) + 1;
  std::memcpy(letters, list, std::min<std::size_t>(length + 1, capacity));
  KV_DRV_FreeMem(list);
  return 0;
}

std::uint32_t stub_open(const char* name) {
  const Driver driver;
  if (driver.created != 0) return driver.created;
  const std::uint32_t result = KV_MS_Open(driver.context, name);
  KV_MS_Close(driver.context);
  return result;
}
