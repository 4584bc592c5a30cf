// The shim's connection to skf_sim_server, and what its replacements share: one lock type and
// the text helpers for the paths they recognise. Test infrastructure: never installed.
#pragma once

#include <windows.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <type_traits>
#include <vector>

#include "sim/server/protocol.hpp"

namespace shim {

using sim::server::Body;
using sim::server::Fields;
using sim::server::Op;

class ExclusiveLock {
 public:
  explicit ExclusiveLock(SRWLOCK& lock) : lock_(lock) { AcquireSRWLockExclusive(&lock_); }
  ~ExclusiveLock() { ReleaseSRWLockExclusive(&lock_); }
  ExclusiveLock(const ExclusiveLock&) = delete;
  ExclusiveLock& operator=(const ExclusiveLock&) = delete;

 private:
  SRWLOCK& lock_;
};

// A request body that starts with its operation.
inline Body request(Op op) { return Body().u8(static_cast<std::uint8_t>(op)); }

// One request and its answer body; nothing when the server cannot be reached. The thread's last
// error is kept: the host reads it after the call it made, not after ours.
std::optional<std::vector<std::uint8_t>> exchange(const Body& body);

// exchange() for a call on a served device: when the server cannot be reached, the host is told
// that the device is gone.
inline std::optional<std::vector<std::uint8_t>> exchange_for_device(const Body& body) {
  auto reply = exchange(body);
  if (!reply) SetLastError(ERROR_DEVICE_NOT_CONNECTED);
  return reply;
}

template <typename Char>
Char upper(Char c) {
  return c >= Char{'a'} && c <= Char{'z'} ? static_cast<Char>(c - Char{'a'} + Char{'A'}) : c;
}
template <typename Char>
bool is_letter(Char c) {
  return upper(c) >= Char{'A'} && upper(c) <= Char{'Z'};
}
template <typename Char>
std::size_t length_of(const Char* text) {
  std::size_t n = 0;
  while (text[n]) ++n;
  return n;
}

// A path as the server reads it: its characters as bytes. Nothing for a character beyond ASCII,
// which no path of the simulated machine holds.
template <typename Char>
std::optional<std::string> narrow(const Char* text) {
  std::string out;
  for (std::size_t i = 0; text[i]; ++i) {
    const auto c = static_cast<std::uint32_t>(static_cast<std::make_unsigned_t<Char>>(text[i]));
    if (c >= 0x80) return std::nullopt;
    out.push_back(static_cast<char>(c));
  }
  return out;
}

inline std::span<const std::uint8_t> as_bytes(const std::string& text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

}  // namespace shim
