// Files on the simulated drives: ordinary files, and the mailbox file of an SD card, whose
// firmware takes each block written at the file's start and answers in the same place.
#include <algorithm>

#include "sim/block_transfer.hpp"
#include "sim/machine.hpp"
#include "sim/text.hpp"

namespace sim {

namespace {

constexpr std::uint32_t kPathNotFound = 3;
constexpr std::uint32_t kAccessDenied = 5;
constexpr std::uint32_t kFileExists = 80;
constexpr std::size_t kSector = 512;
constexpr std::size_t kMailboxSize = 65536;

// Paths below a device interface ("\\?\..."): the pipe files of USB devices.
bool below_interface(const std::string& path) { return path.rfind("\\\\?\\", 0) == 0; }

template <typename Drives>
auto* present_drive(Drives& drives, char letter) {
  const auto found = drives.find(letter);
  return found == drives.end() || !found->second.present ? nullptr : &found->second;
}

}  // namespace

bool Machine::split_file_path(const std::string& path, char& letter, std::string& name) {
  if (path.size() < 4 || path[1] != ':' || path[2] != '\\') return false;
  letter = upper(path[0]);
  name = upper(path.substr(3));
  return letter >= 'A' && letter <= 'Z';
}

Token& Machine::add_sd_card(char letter, std::string mailbox_name, Personality personality) {
  Token& token = add_token(letter, std::move(personality), DriveKind::Removable);
  const std::lock_guard lock(mutex_);
  FileSystem& card = file_systems_[upper(letter)];
  card.mailbox = upper(std::move(mailbox_name));
  card.files[card.mailbox].assign(kMailboxSize, 0);
  return token;
}

void Machine::remove_file(const std::string& path) {
  char letter = 0;
  std::string name;
  if (!split_file_path(path, letter, name)) return;
  const std::lock_guard lock(mutex_);
  file_systems_[letter].files.erase(name);
}

std::optional<std::vector<std::uint8_t>> Machine::file_content(const std::string& path) const {
  char letter = 0;
  std::string name;
  if (!split_file_path(path, letter, name)) return std::nullopt;
  const std::lock_guard lock(mutex_);
  const auto drive = file_systems_.find(letter);
  if (drive == file_systems_.end()) return std::nullopt;
  const auto file = drive->second.files.find(name);
  if (file == drive->second.files.end()) return std::nullopt;
  return file->second;
}

bool Machine::file_exists(const std::string& path) const {
  if (below_interface(path)) return false;  // the pipe files are opened, never looked for
  char letter = 0;
  std::string name;
  if (!split_file_path(path, letter, name)) return false;
  const std::lock_guard lock(mutex_);
  if (!present_drive(drives_, letter)) return false;
  const auto drive = file_systems_.find(letter);
  return drive != file_systems_.end() && drive->second.files.contains(name);
}

std::uint32_t Machine::create_zeroed_file(const std::string& path, std::uint32_t size) {
  char letter = 0;
  std::string name;
  if (!split_file_path(path, letter, name)) return win::kInvalidName;
  const std::lock_guard lock(mutex_);
  const Drive* drive = present_drive(drives_, letter);
  if (!drive) return kPathNotFound;
  if (drive->kind == DriveKind::CdRom) return kAccessDenied;
  auto& files = file_systems_[letter].files;
  if (files.contains(name)) return kFileExists;
  files[name].assign(size, 0);
  return 0;
}

std::uint32_t Machine::open_file(const std::string& path, bool unbuffered, std::uint64_t& id) {
  id = 0;
  if (below_interface(path)) {
    return open_pipe(path, id);  // the pipe files of a USB device interface
  }
  char letter = 0;
  std::string name;
  if (!split_file_path(path, letter, name)) return win::kInvalidName;
  const std::lock_guard lock(mutex_);
  const Drive* drive = present_drive(drives_, letter);
  if (!drive) return kPathNotFound;
  const auto files = file_systems_.find(letter);
  if (files == file_systems_.end() || !files->second.files.contains(name)) return win::kFileNotFound;
  std::erase_if(open_files_, [&](const auto& open) { return !handles_.contains(open.first); });
  id = next_id_++;
  handles_[id] = Handle{letter, drive->generation};
  open_files_[id] = OpenFile{letter, name, unbuffered};
  return 0;
}

std::uint32_t Machine::transfer_target(std::uint64_t id, std::size_t length, OpenFile*& file,
                                       std::shared_ptr<Token>& token) {
  const auto handle = handles_.find(id);
  const auto open = open_files_.find(id);
  if (handle == handles_.end() || open == open_files_.end()) return win::kInvalidHandle;
  const Drive& drive = drives_.at(handle->second.letter);
  if (!drive.present || drive.generation != handle->second.generation) return win::kDeviceNotConnected;
  // Without the system's buffering, transfers move whole sectors.
  if (open->second.unbuffered && length % kSector != 0) return win::kInvalidParameter;
  FileSystem& files = file_systems_[open->second.letter];
  if (!files.files.contains(open->second.name)) return win::kFileNotFound;
  file = &open->second;
  // The firmware sees only what reaches the card: through the system's buffering, a read is
  // served from the cache, so a buffered handle meets the file's bytes and never the token.
  token = open->second.unbuffered && files.mailbox == open->second.name ? drive.token : nullptr;
  return 0;
}

std::uint32_t Machine::write_at_start(std::uint64_t id, std::span<const std::uint8_t> data, std::uint32_t& count) {
  count = 0;
  if (is_pipe(id)) return write_pipe(id, 0, data, count);  // to a USB device's command pipe
  std::shared_ptr<Token> token;
  {
    const std::lock_guard lock(mutex_);
    OpenFile* file = nullptr;
    if (const std::uint32_t error = transfer_target(id, data.size(), file, token)) return error;
    if (!token) {
      auto& content = file_systems_[file->letter].files[file->name];
      if (content.size() < data.size()) content.resize(data.size());
      std::copy(data.begin(), data.end(), content.begin());
      count = static_cast<std::uint32_t>(data.size());
      return 0;
    }
  }
  if (token->unreachable()) return win::kDeviceNotConnected;
  return transfer_block(*token, data, count);
}

std::uint32_t Machine::read_at_start(std::uint64_t id, std::span<std::uint8_t> data, std::uint32_t& count) {
  count = 0;
  if (is_pipe(id)) return read_pipe(id, 0, data, count);  // from a USB device's answer pipe
  std::shared_ptr<Token> token;
  std::size_t length = 0;
  {
    const std::lock_guard lock(mutex_);
    OpenFile* file = nullptr;
    if (const std::uint32_t error = transfer_target(id, data.size(), file, token)) return error;
    const auto& content = file_systems_[file->letter].files[file->name];
    length = std::min(data.size(), content.size());  // nothing is read past the end of the file
    if (!token) {
      std::copy_n(content.begin(), length, data.begin());
      count = static_cast<std::uint32_t>(length);
      return 0;
    }
  }
  if (token->unreachable()) return win::kDeviceNotConnected;
  return transfer_block(*token, data.first(length), count);
}

}  // namespace sim
