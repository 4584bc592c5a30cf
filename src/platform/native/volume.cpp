// Drives and volumes of the native build, served by the installed machine.
#include <algorithm>
#include <mutex>
#include <new>

#include "base/kvr.hpp"
#include "platform/native/machine.hpp"
#include "platform/volume.hpp"

namespace skf::platform {

namespace {

constexpr std::uint32_t kErrorInvalidHandle = 6;
constexpr std::uint32_t kErrorFileNotFound = 2;
constexpr std::uint32_t kErrorInvalidParameter = 87;

std::mutex machine_guard;
std::shared_ptr<Machine>& machine_slot() {
  static std::shared_ptr<Machine> machine;
  return machine;
}

// What a volume handle points at: the machine that opened it, its id there, and how it is driven.
struct OpenVolume {
  std::shared_ptr<Machine> machine;
  std::uint64_t id;
  VolumeIo io;
};

// The machine completes every call at once, so an event only has to exist.
struct Event {};

template <typename Char>
std::uint32_t copy_roots(std::span<Char> buffer) {
  const auto machine = installed_machine();
  const std::string roots = machine ? machine->drive_roots() : std::string{};
  std::basic_string<Char> listing;
  for (std::size_t at = 0; at + 3 <= roots.size(); at += 3) {
    listing.append(roots.begin() + static_cast<std::ptrdiff_t>(at),
                   roots.begin() + static_cast<std::ptrdiff_t>(at + 3));
    listing.push_back(Char{0});
  }
  const auto length = static_cast<std::uint32_t>(listing.size());
  if (listing.size() + 1 > buffer.size()) return length + 1;
  std::copy(listing.begin(), listing.end(), buffer.begin());
  buffer[listing.size()] = Char{0};
  return length;
}

template <typename Char>
DriveType type_of(const Char* root) {
  const auto machine = installed_machine();
  if (!machine || !root || root[0] == 0) return DriveType::NoRoot;
  return static_cast<DriveType>(machine->drive_type(static_cast<char>(root[0])));
}

template <typename Char>
std::uint32_t open_path(const Char* path, VolumeHandle& volume, VolumeIo io) {
  volume = nullptr;
  const auto machine = installed_machine();
  if (!machine || !path) return kErrorFileNotFound;
  std::string narrow;
  for (const Char* c = path; *c; ++c) narrow.push_back(static_cast<char>(*c));
  std::uint64_t id = 0;
  if (const std::uint32_t error = machine->open(narrow, id)) return error;
  volume = std::make_unique<OpenVolume>(OpenVolume{machine, id, io}).release();
  return 0;
}

}  // namespace

void install_machine(std::shared_ptr<Machine> machine) {
  std::lock_guard lock(machine_guard);
  machine_slot() = std::move(machine);
}

std::shared_ptr<Machine> installed_machine() {
  std::lock_guard lock(machine_guard);
  return machine_slot();
}

std::uint32_t logical_drive_strings(std::span<char> buffer) { return copy_roots(buffer); }
std::uint32_t logical_drive_strings(std::span<wchar_t> buffer) { return copy_roots(buffer); }
DriveType drive_type(const char* root) { return type_of(root); }
DriveType drive_type(const wchar_t* root) { return type_of(root); }
std::uint32_t volume_open(const char* path, VolumeHandle& volume, VolumeIo io) { return open_path(path, volume, io); }
std::uint32_t volume_open(const wchar_t* path, VolumeHandle& volume, VolumeIo io) {
  return open_path(path, volume, io);
}

std::uint32_t volume_control(VolumeHandle volume, std::uint32_t code, std::span<const std::uint8_t> in,
                             std::span<std::uint8_t> out, std::uint32_t& returned) {
  returned = 0;
  if (!volume) return kErrorInvalidHandle;
  const auto& open = *static_cast<OpenVolume*>(volume);
  // The system gives no defined result for a blocking call on an overlapped volume; here it fails.
  if (open.io == VolumeIo::Overlapped) return kErrorInvalidParameter;
  return open.machine->control(open.id, code, in, out, returned);
}

EventHandle event_create() {
  try {
    return std::make_unique<Event>().release();
  } catch (const std::bad_alloc&) {
    return nullptr;  // as the system: no event, and the calls complete on the volume
  }
}

void event_close(EventHandle event) { const std::unique_ptr<Event> owner(static_cast<Event*>(event)); }

std::uint32_t volume_control(VolumeHandle volume, EventHandle, std::uint32_t code, std::span<const std::uint8_t> in,
                             std::span<std::uint8_t> out, std::uint32_t& returned) {
  returned = 0;
  if (!volume) return kErrorInvalidHandle;
  // As on the system, an overlapped call on a blocking volume simply completes at once.
  const auto& open = *static_cast<OpenVolume*>(volume);
  return open.machine->control(open.id, code, in, out, returned);
}

void volume_close(VolumeHandle volume) {
  if (!volume) return;
  const std::unique_ptr<OpenVolume> open(static_cast<OpenVolume*>(volume));
  open->machine->close(open->id);
}

}  // namespace skf::platform
