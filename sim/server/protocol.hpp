// The loopback protocol of the simulated machine's server, shared by the server and the Windows
// shim that forwards a host's volume calls to it. Plain C++ only: it builds on both sides.
//
// Every message is a frame: u32 body length, then the body (all numbers little-endian). A request
// body starts with its operation byte; the answer to it is one frame, in order, on the same
// connection:
//   Roots                          -> drive roots "E:\F:\..." as bytes (no terminators)
//   DriveType  u8 letter           -> u32 type (1 no root, 2 removable, 3 fixed, 5 CD-ROM)
//   Open       path bytes          -> u32 error, u64 volume id
//   Control    u64 id, u32 code, u32 output capacity, input bytes
//                                  -> u32 error, u32 returned, the first `returned` output bytes
//   Close      u64 id              -> (empty)
//   Shutdown                       -> (empty), then the server stops
// Files on the machine's drives ("X:\name") and below its device interfaces ("\\?\usb#...\PIPE01");
// `served` 0 says the path is none of the machine's (the host's system has it):
//   FileOpen   u32 disposition, u32 flags, path bytes
//                                  -> u8 served, u32 error, u64 file id
//   FileAttributes  path bytes     -> u8 served, u32 error (0: it exists)
//   FileWrite  u64 id, u64 offset, data bytes -> u32 error, u32 written
//   FileRead   u64 id, u64 offset, u32 length -> u32 error, the bytes read
//   FileClose  u64 id              -> (empty)
// The smart-card service (errors are its SCARD_ codes):
//   CardEstablish   u32 scope      -> u32 error, u64 context
//   CardRelease     u64 context    -> u32 error
//   CardReaders     u64 context    -> u32 error, the reader names, each followed by a NUL
//   CardConnect     u64 context, u32 share mode, u32 protocols, reader name bytes
//                                  -> u32 error, u64 card, u32 active protocol
//   CardDisconnect  u64 card, u32 disposition -> u32 error
//   CardAttribute   u64 card, u32 attribute id -> u32 error, the value
//   CardTransmit    u64 card, u32 protocol, u32 response capacity, command bytes
//                                  -> u32 error, the response
// Device changes, as a test host makes them (the host sends the broadcast itself):
//   DrivePlug    u8 letter         -> (empty): the drive comes back, its token powered up afresh
//   DriveUnplug  u8 letter         -> (empty): the drive goes
//   DriveAdd     u8 letter, u8 kind (0 token, 1 removable, 2 fixed, 3 CD-ROM) -> (empty)
// Device interfaces:
//   Interfaces class text ("{6B2F4E1A-...}") -> the present interface paths, each followed by a NUL
// A volume, file, context or card belongs to the connection that made it and ends with it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace sim::server {

enum class Op : std::uint8_t {
  Roots = 1,
  DriveType = 2,
  Open = 3,
  Control = 4,
  Close = 5,
  Shutdown = 6,
  FileOpen = 7,
  FileAttributes = 8,
  FileWrite = 9,
  FileRead = 10,
  FileClose = 11,
  CardEstablish = 12,
  CardRelease = 13,
  CardReaders = 14,
  CardConnect = 15,
  CardDisconnect = 16,
  CardAttribute = 17,
  CardTransmit = 18,
  Interfaces = 19,
  // 20 to 29: device changes, made by a test host.
  DrivePlug = 20,
  DriveUnplug = 21,
  DriveAdd = 22,
};

inline constexpr std::size_t kLengthField = 4;
// Larger than any control call the host makes (a 64 KiB transfer and its request).
inline constexpr std::uint32_t kMaxBody = 1U << 20;
// The environment variable through which the shim learns the server's port.
inline constexpr std::string_view kPortVariable = "SKF_SIM_PORT";

// Builds a body field by field.
class Body {
 public:
  Body& u8(std::uint8_t value) {
    bytes_.push_back(value);
    return *this;
  }
  Body& u32(std::uint32_t value) {
    for (unsigned shift = 0; shift < 32; shift += 8) bytes_.push_back(static_cast<std::uint8_t>(value >> shift));
    return *this;
  }
  Body& u64(std::uint64_t value) {
    for (unsigned shift = 0; shift < 64; shift += 8) bytes_.push_back(static_cast<std::uint8_t>(value >> shift));
    return *this;
  }
  Body& bytes(std::span<const std::uint8_t> data) {
    bytes_.insert(bytes_.end(), data.begin(), data.end());
    return *this;
  }
  // The frame: the length field, then the body.
  [[nodiscard]] std::vector<std::uint8_t> frame() const {
    std::vector<std::uint8_t> out;
    out.reserve(kLengthField + bytes_.size());
    const auto length = static_cast<std::uint32_t>(bytes_.size());
    for (unsigned shift = 0; shift < 32; shift += 8) out.push_back(static_cast<std::uint8_t>(length >> shift));
    out.insert(out.end(), bytes_.begin(), bytes_.end());
    return out;
  }

 private:
  std::vector<std::uint8_t> bytes_;
};

// Reads a body field by field; a field past the end gives nothing and ends the reading.
class Fields {
 public:
  explicit Fields(std::span<const std::uint8_t> body) : rest_(body) {}

  std::optional<std::uint8_t> u8() {
    if (rest_.empty()) return std::nullopt;
    const std::uint8_t value = rest_[0];
    rest_ = rest_.subspan(1);
    return value;
  }
  std::optional<std::uint32_t> u32() { return number<std::uint32_t>(); }
  std::optional<std::uint64_t> u64() { return number<std::uint64_t>(); }
  // Whatever is left.
  std::span<const std::uint8_t> rest() {
    const auto all = rest_;
    rest_ = {};
    return all;
  }
  [[nodiscard]] bool empty() const { return rest_.empty(); }

 private:
  template <typename T>
  std::optional<T> number() {
    if (rest_.size() < sizeof(T)) {
      rest_ = {};
      return std::nullopt;
    }
    T value = 0;
    for (std::size_t i = 0; i < sizeof(T); ++i) value |= static_cast<T>(T{rest_[i]} << (8 * i));
    rest_ = rest_.subspan(sizeof(T));
    return value;
  }
  std::span<const std::uint8_t> rest_;
};

// The body length announced by a frame's first four bytes.
inline std::uint32_t body_length(std::span<const std::uint8_t, kLengthField> field) {
  return std::uint32_t{field[0]} | std::uint32_t{field[1]} << 8 | std::uint32_t{field[2]} << 16 |
         std::uint32_t{field[3]} << 24;
}

}  // namespace sim::server
