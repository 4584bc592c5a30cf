// The server's file operations: files on the machine's drives and the pipe files below its
// device interfaces, as the shim forwards a host's CreateFile, GetFileAttributes, WriteFile,
// ReadFile and CloseHandle of them.
#include <algorithm>
#include <string>

#include "sim/server/protocol.hpp"
#include "sim/server/server.hpp"
#include "sim/text.hpp"

namespace sim::server {

namespace {

// The system's values that the shim passes on.
constexpr std::uint32_t kCreateNew = 1;
constexpr std::uint32_t kOpenExisting = 3;
constexpr std::uint32_t kNoBuffering = 0x20000000;
constexpr std::uint32_t kFileExists = 80;
constexpr std::uint32_t kNotSupported = 50;

bool ends_with_pipe(const std::string& path) { return ends_with(path, "\\PIPE01") || ends_with(path, "\\PIPE00"); }

enum class PathKind { System, Drive, Pipe };

// Whose a path is: a pipe below a device interface ("\\?\...\PIPE01"), a file on a drive the
// machine has, or the host's own.
PathKind kind_of(const Machine& machine, const std::string& path) {
  if (path.starts_with("\\\\?\\")) return ends_with_pipe(path) ? PathKind::Pipe : PathKind::System;
  const bool on_drive = path.size() > 3 && path[1] == ':' && path[2] == '\\';
  return on_drive && machine.drive_type(path[0]) != 1 ? PathKind::Drive : PathKind::System;
}

std::string text_of(std::span<const std::uint8_t> bytes) { return {bytes.begin(), bytes.end()}; }

bool all_zero(std::span<const std::uint8_t> data) {
  return std::all_of(data.begin(), data.end(), [](std::uint8_t b) { return b == 0; });
}

std::uint32_t open_drive_file(Machine& machine, Session& session, const std::string& path, std::uint32_t disposition,
                              bool unbuffered, std::uint64_t& id) {
  id = 0;
  if (disposition == kOpenExisting) {
    const std::uint32_t error = machine.open_file(path, unbuffered, id);
    if (error == 0) session.files.insert(id);
    return error;
  }
  if (disposition != kCreateNew) return kNotSupported;
  // A new file exists at once, empty; what the host writes into it becomes its content when the
  // handle is closed. The machine makes new files of zeros only.
  if (machine.file_exists(path)) return kFileExists;
  if (const std::uint32_t error = machine.create_zeroed_file(path, 0)) return error;
  const std::uint32_t error = machine.open_file(path, unbuffered, id);
  if (error == 0) session.new_files[id] = NewFile{path, 0};
  return error;
}

// Ends a file handle of the session; a new file takes the size the host wrote.
void close_file(Machine& machine, Session& session, std::uint64_t id) {
  if (session.files.erase(id) != 0) {
    machine.close(id);
  } else if (const auto found = session.new_files.find(id); found != session.new_files.end()) {
    machine.close(id);
    if (found->second.size > 0) {
      machine.remove_file(found->second.path);
      machine.create_zeroed_file(found->second.path, found->second.size);
    }
    session.new_files.erase(found);
  }
}

}  // namespace

bool answer_file_op(Machine& machine, Session& session, Op op, Fields& fields, Body& reply) {
  switch (op) {
    case Op::FileOpen: {
      const auto disposition = fields.u32();
      const auto flags = fields.u32();
      const std::string path = text_of(fields.rest());
      if (!disposition || !flags) return false;
      std::uint64_t id = 0;
      std::uint32_t error = 0;
      switch (kind_of(machine, path)) {
        case PathKind::System: reply.u8(0).u32(0).u64(0); return true;
        case PathKind::Drive:
          error = open_drive_file(machine, session, path, *disposition, (*flags & kNoBuffering) != 0, id);
          break;
        case PathKind::Pipe:
          error = *disposition == kOpenExisting ? machine.open_file(path, false, id) : win::kInvalidParameter;
          if (error == 0) session.files.insert(id);
          break;
      }
      reply.u8(1).u32(error).u64(id);
      return true;
    }
    case Op::FileAttributes: {
      const std::string path = text_of(fields.rest());
      switch (kind_of(machine, path)) {
        case PathKind::System: reply.u8(0).u32(0); return true;
        case PathKind::Drive: reply.u8(1).u32(machine.file_exists(path) ? 0 : win::kFileNotFound); return true;
        case PathKind::Pipe: {
          std::uint64_t id = 0;
          const std::uint32_t error = machine.open_file(path, false, id);
          if (error == 0) machine.close(id);
          reply.u8(1).u32(error);
          return true;
        }
      }
      return false;
    }
    case Op::FileWrite: {
      const auto id = fields.u64();
      const auto offset = fields.u64();
      if (!id || !offset) return false;
      const auto data = fields.rest();
      std::uint32_t count = 0;
      std::uint32_t error = win::kInvalidHandle;
      if (session.files.contains(*id)) {
        // The machine's files and pipes take transfers at their start.
        error = *offset == 0 ? machine.write_at_start(*id, data, count) : kNotSupported;
      } else if (const auto found = session.new_files.find(*id); found != session.new_files.end()) {
        error = all_zero(data) && *offset + data.size() <= kMaxBody ? 0 : kNotSupported;
        if (error == 0) {
          count = static_cast<std::uint32_t>(data.size());
          found->second.size = std::max(found->second.size, static_cast<std::uint32_t>(*offset + count));
        }
      }
      reply.u32(error).u32(count);
      return true;
    }
    case Op::FileRead: {
      const auto id = fields.u64();
      const auto offset = fields.u64();
      const auto length = fields.u32();
      if (!id || !offset || !length || *length > kMaxBody || !fields.empty()) return false;
      std::vector<std::uint8_t> data(*length);
      std::uint32_t count = 0;
      std::uint32_t error = win::kInvalidHandle;
      if (session.files.contains(*id) || session.new_files.contains(*id)) {
        error = *offset == 0 ? machine.read_at_start(*id, data, count) : kNotSupported;
      }
      reply.u32(error).bytes(std::span(data).first(error == 0 ? std::min<std::size_t>(count, data.size()) : 0));
      return true;
    }
    case Op::FileClose: {
      const auto id = fields.u64();
      if (!id || !fields.empty()) return false;
      close_file(machine, session, *id);
      return true;
    }
    default: return false;
  }
}

void close_files(Machine& machine, Session& session) {
  std::vector<std::uint64_t> ids(session.files.begin(), session.files.end());
  for (const auto& entry : session.new_files) ids.push_back(entry.first);
  for (const std::uint64_t id : ids) close_file(machine, session, id);
}

}  // namespace sim::server
