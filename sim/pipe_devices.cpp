// USB devices with the token's pipe interface: the listing by interface class, and the two bulk
// pipes as files below the interface path. A bulk pipe of this token moves whole 512-byte
// sectors, and its file has no position but 0.
#include <algorithm>
#include <mutex>

#include "sim/block_transfer.hpp"
#include "sim/machine.hpp"
#include "sim/text.hpp"

namespace sim {

namespace {

constexpr std::uint32_t kSector = 512;
constexpr std::string_view kCommandPipe = "\\PIPE01";
constexpr std::string_view kAnswerPipe = "\\PIPE00";
static_assert(kCommandPipe.size() == kAnswerPipe.size());

// The class GUID that ends an interface path: "...#{6b2f4e1a-...}".
std::string_view class_of(std::string_view path) {
  const auto open = path.rfind('{');
  if (open == std::string_view::npos || path.back() != '}') return {};
  return path.substr(open);
}

bool whole_sectors(std::uint64_t offset, std::size_t size) { return offset == 0 && size > 0 && size % kSector == 0; }

}  // namespace

Machine::PipeDevice* Machine::find_pipe_device(const std::string& interface_path) {
  const auto found = std::find_if(pipe_devices_.begin(), pipe_devices_.end(),
                                  [&](const PipeDevice& device) { return same_text(device.path, interface_path); });
  return found == pipe_devices_.end() ? nullptr : &*found;
}

Token& Machine::add_pipe_device(std::string interface_path, Personality personality) {
  const std::lock_guard lock(mutex_);
  PipeDevice* device = find_pipe_device(interface_path);
  if (!device) {
    device = &pipe_devices_.emplace_back();
    device->path = std::move(interface_path);
  }
  device->token = std::make_shared<Token>(std::move(personality));
  device->present = true;
  ++device->generation;
  return *device->token;
}

void Machine::unplug_pipe_device(const std::string& interface_path) {
  const std::lock_guard lock(mutex_);
  if (PipeDevice* device = find_pipe_device(interface_path)) device->present = false;
}

void Machine::plug_pipe_device(const std::string& interface_path) {
  const std::lock_guard lock(mutex_);
  PipeDevice* device = find_pipe_device(interface_path);
  if (!device || device->present) return;
  device->present = true;
  ++device->generation;
  device->token->power_cycle();
}

Token* Machine::pipe_token(const std::string& interface_path) {
  const std::lock_guard lock(mutex_);
  const PipeDevice* device = find_pipe_device(interface_path);
  return device ? device->token.get() : nullptr;
}

std::vector<std::string> Machine::interface_paths(const std::string& interface_class) const {
  const std::lock_guard lock(mutex_);
  std::vector<std::string> paths;
  for (const PipeDevice& device : pipe_devices_) {
    if (device.present && same_text(class_of(device.path), interface_class)) paths.push_back(device.path);
  }
  return paths;
}

std::uint32_t Machine::open_pipe(const std::string& path, std::uint64_t& id) {
  id = 0;
  const bool commands = ends_with(path, kCommandPipe);
  if (!commands && !ends_with(path, kAnswerPipe)) return win::kFileNotFound;
  const std::string device_path = path.substr(0, path.size() - kCommandPipe.size());
  const std::lock_guard lock(mutex_);
  const PipeDevice* device = find_pipe_device(device_path);
  if (!device || !device->present) return win::kFileNotFound;
  id = next_id_++;
  const auto index = static_cast<std::size_t>(device - pipe_devices_.data());
  pipe_handles_[id] = PipeHandle{index, commands, device->generation};
  return 0;
}

std::size_t Machine::open_pipe_handles() const {
  const std::lock_guard lock(mutex_);
  return pipe_handles_.size();
}

bool Machine::is_pipe(std::uint64_t id) const {
  const std::lock_guard lock(mutex_);
  return pipe_handles_.contains(id);
}

namespace {

// The token behind an open pipe for a transfer of `size` bytes at `offset` in the wanted
// direction, or the error that the transfer gives. Takes `mutex` to look.
template <typename Devices, typename Handles>
std::uint32_t pipe_token_of(std::mutex& mutex, const Devices& devices, const Handles& handles, std::uint64_t id,
                            bool commands, std::uint64_t offset, std::size_t size, std::shared_ptr<Token>& token) {
  {
    const std::lock_guard lock(mutex);
    const auto handle = handles.find(id);
    if (handle == handles.end()) return win::kInvalidHandle;
    const auto& device = devices.at(handle->second.device);
    if (!device.present || device.generation != handle->second.generation) return win::kDeviceNotConnected;
    if (handle->second.commands != commands) return win::kInvalidFunction;  // a pipe has one direction
    token = device.token;
    if (token->unreachable()) return win::kDeviceNotConnected;
  }
  return whole_sectors(offset, size) ? 0 : win::kInvalidParameter;
}

}  // namespace

std::uint32_t Machine::write_pipe(std::uint64_t id, std::uint64_t offset, std::span<const std::uint8_t> data,
                                  std::uint32_t& count) {
  count = 0;
  std::shared_ptr<Token> token;
  const std::uint32_t error = pipe_token_of(mutex_, pipe_devices_, pipe_handles_, id, true, offset, data.size(), token);
  return error != 0 ? error : transfer_block(*token, data, count);
}

std::uint32_t Machine::read_pipe(std::uint64_t id, std::uint64_t offset, std::span<std::uint8_t> data,
                                 std::uint32_t& count) {
  count = 0;
  std::shared_ptr<Token> token;
  const std::uint32_t error =
      pipe_token_of(mutex_, pipe_devices_, pipe_handles_, id, false, offset, data.size(), token);
  return error != 0 ? error : transfer_block(*token, data, count);
}

}  // namespace sim
