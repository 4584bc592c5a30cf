#include "sim/machine.hpp"

#include <exception>

#include "sim/text.hpp"

namespace sim {

Machine::Machine() = default;
Machine::~Machine() = default;

Token& Machine::add_token(char letter, Personality personality, DriveKind kind) {
  const std::lock_guard lock(mutex_);
  Drive& drive = drives_[upper(letter)];
  drive.kind = kind;
  drive.token = std::make_shared<Token>(std::move(personality));
  drive.present = true;
  ++drive.generation;
  announce_drive(upper(letter), true);
  return *drive.token;
}

void Machine::add_drive(char letter, DriveKind kind) {
  const std::lock_guard lock(mutex_);
  Drive& drive = drives_[upper(letter)];
  drive.kind = kind;
  drive.token.reset();
  drive.present = true;
  ++drive.generation;
  announce_drive(upper(letter), true);
}

void Machine::unplug(char letter) {
  const std::lock_guard lock(mutex_);
  const auto found = drives_.find(upper(letter));
  if (found != drives_.end()) found->second.present = false;
  announce_drive(upper(letter), false);
}

void Machine::plug(char letter) {
  const std::lock_guard lock(mutex_);
  const auto found = drives_.find(upper(letter));
  if (found == drives_.end() || found->second.present) return;
  found->second.present = true;
  ++found->second.generation;
  if (found->second.token) found->second.token->power_cycle();
  announce_drive(upper(letter), true);
}

Token* Machine::token(char letter) {
  const std::lock_guard lock(mutex_);
  const auto found = drives_.find(upper(letter));
  return found == drives_.end() ? nullptr : found->second.token.get();
}

std::size_t Machine::open_handles() const {
  const std::lock_guard lock(mutex_);
  return handles_.size();
}

Machine::VolumeLockRequests Machine::volume_lock_requests(char letter) const {
  const std::lock_guard lock(mutex_);
  const auto found = drives_.find(upper(letter));
  return found == drives_.end() ? VolumeLockRequests{} : found->second.lock_requests;
}

std::string Machine::drive_roots() const {
  const std::lock_guard lock(mutex_);
  std::string roots;
  for (const auto& [letter, drive] : drives_) {
    if (!drive.present) continue;
    roots += letter;
    roots += ":\\";
  }
  return roots;
}

std::uint32_t Machine::drive_type(char letter) const {
  const std::lock_guard lock(mutex_);
  const auto found = drives_.find(upper(letter));
  if (found == drives_.end() || !found->second.present) return 1;
  switch (found->second.kind) {
    case DriveKind::Removable: return 2;
    case DriveKind::Fixed: return 3;
    case DriveKind::CdRom: return 5;
  }
  return 0;
}

std::uint32_t Machine::open(const std::string& path, std::uint64_t& id) {
  id = 0;
  if (path.size() != 6 || path.compare(0, 4, "\\\\.\\") != 0 || path[5] != ':') return win::kInvalidName;
  const std::lock_guard lock(mutex_);
  const char letter = upper(path[4]);
  const auto found = drives_.find(letter);
  if (found == drives_.end() || !found->second.present) return win::kFileNotFound;
  id = next_id_++;
  handles_[id] = Handle{letter, found->second.generation};
  return 0;
}

std::uint32_t Machine::control(std::uint64_t id, std::uint32_t code, std::span<const std::uint8_t> in,
                               std::span<std::uint8_t> out, std::uint32_t& returned) {
  returned = 0;
  std::shared_ptr<Token> token;
  {
    const std::lock_guard lock(mutex_);
    const auto handle = handles_.find(id);
    if (handle == handles_.end()) return win::kInvalidHandle;
    Drive& drive = drives_.at(handle->second.letter);
    if (!drive.present || drive.generation != handle->second.generation) return win::kDeviceNotConnected;
    if (code == kLockVolume) ++drive.lock_requests.locks;
    if (code == kUnlockVolume) ++drive.lock_requests.unlocks;
    token = drive.token;
  }
  if (token && token->unreachable()) return win::kDeviceNotConnected;
  switch (code) {
    case kLockVolume:
    case kUnlockVolume: return 0;
    case kScsiPassThrough: try { return pass_through(token.get(), in, out, returned);
      } catch (const std::exception&) {
        return win::kGenFailure;  // the simulation failed; the host sees a device error
      }
    default: return win::kInvalidFunction;
  }
}

void Machine::close(std::uint64_t id) {
  const std::lock_guard lock(mutex_);
  handles_.erase(id);
  pipe_handles_.erase(id);
}

}  // namespace sim
