// Device files of the native build, served by the installed machine.
#include <memory>
#include <string>

#include "platform/device_file.hpp"
#include "platform/native/machine.hpp"

namespace skf::platform {

namespace {

constexpr std::uint32_t kErrorFileNotFound = 2;
constexpr std::uint32_t kErrorInvalidHandle = 6;

// What a device-file handle points at: the machine that opened it and its id there.
struct OpenFile {
  std::shared_ptr<Machine> machine;
  std::uint64_t id;
};

template <typename Char>
std::string narrow(const Char* path) {
  std::string out;
  for (const Char* c = path; *c; ++c) out.push_back(static_cast<char>(*c));
  return out;
}

template <typename Char>
std::uint32_t open_path(const Char* path, FileAccess access, DeviceFileHandle& file) {
  file = nullptr;
  const auto machine = installed_machine();
  if (!machine || !path) return kErrorFileNotFound;
  std::uint64_t id = 0;
  if (const std::uint32_t error = machine->open_file(narrow(path), access == FileAccess::Unbuffered, id)) {
    return error;
  }
  file = std::make_unique<OpenFile>(OpenFile{machine, id}).release();
  return 0;
}

}  // namespace

std::uint32_t device_file_open(const char* path, FileAccess access, DeviceFileHandle& file) {
  return open_path(path, access, file);
}
std::uint32_t device_file_open(const wchar_t* path, FileAccess access, DeviceFileHandle& file) {
  return open_path(path, access, file);
}

void device_file_create_zeroed(const char* path, std::uint32_t blocks, std::uint32_t block_size) {
  const auto machine = installed_machine();
  if (!machine || !path) return;
  const std::string name = narrow(path);
  if (machine->file_exists(name)) return;
  machine->create_zeroed_file(name, blocks * block_size);
}

std::uint32_t device_file_write_at_start(DeviceFileHandle file, std::span<const std::uint8_t> data,
                                         std::uint32_t& count) {
  count = 0;
  if (!file) return kErrorInvalidHandle;
  const auto& open = *static_cast<OpenFile*>(file);
  return open.machine->write_at_start(open.id, data, count);
}

std::uint32_t device_file_read_at_start(DeviceFileHandle file, std::span<std::uint8_t> data, std::uint32_t& count) {
  count = 0;
  if (!file) return kErrorInvalidHandle;
  const auto& open = *static_cast<OpenFile*>(file);
  return open.machine->read_at_start(open.id, data, count);
}

void device_file_close(DeviceFileHandle file) {
  if (!file) return;
  const std::unique_ptr<OpenFile> open(static_cast<OpenFile*>(file));
  open->machine->close(open->id);
}

// The simulated machine has no message boxes to suppress.
void fail_critical_errors_at_once() {}

}  // namespace skf::platform
