// The shape of every device operation, written once. An operation resolves its handle, holds the
// device's transport lock for as long as it talks to the token, and sends its commands through
// the session; everything an operation repeats (lookup, lock, unlock, running out of memory, a
// short answer) lives here:
//
//   return with_device(handle, [&](Session& token) {
//     const Answer answer = token.send({.id = Command::DeviceParam, .p1 = 2}, 1);
//     return answer.read_u8(*value);   // the exchange's failure, or KVR_INTERNAL_ERROR when short
//   });
#pragma once

#include <cstdint>
#include <memory>
#include <new>
#include <span>
#include <utility>

#include "base/bytes.hpp"
#include "base/kvr.hpp"
#include "devlib/codec/codec.hpp"
#include "devlib/core/device.hpp"
#include "devlib/core/registry.hpp"

namespace skf::devlib {

// What a command brought back: the exchange's result and, on success, a view of the answer data
// (valid until the next command on the device).
class Answer {
 public:
  Answer(std::uint32_t result, Bytes data) : result_(result), data_(data) {}

  [[nodiscard]] bool ok() const { return result_ == KVR_SUCCESS; }
  [[nodiscard]] std::uint32_t result() const { return result_; }
  [[nodiscard]] Bytes data() const { return data_; }

  // The result, or KVR_INTERNAL_ERROR when the answer is shorter than `length`.
  [[nodiscard]] std::uint32_t need(std::size_t length) const {
    if (!ok()) return result_;
    return data_.size() < length ? KVR_INTERNAL_ERROR : KVR_SUCCESS;
  }
  // Copies exactly out.size() bytes from the start of the answer.
  [[nodiscard]] std::uint32_t copy_to(MutableBytes out) const;
  // The answer's first byte, zero-extended.
  [[nodiscard]] std::uint32_t read_u8(std::uint32_t& value) const;

 private:
  std::uint32_t result_;
  Bytes data_;
};

// Holds a device's transport lock for a scope: a select, a challenge and the command that relies
// on them run under one hold. The lock is recursive, so sessions nest.
class Session {
 public:
  explicit Session(DeviceObject& device);
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;
  ~Session();

  [[nodiscard]] DeviceObject& device() const { return device_; }

  // Builds and exchanges one command, expecting up to `expected` answer bytes.
  [[nodiscard]] Answer send(const codec::Request& request, std::uint32_t expected = 0) const;

 private:
  DeviceObject& device_;
};

// Resolves a device handle and runs body(session, device) under its transport lock. An unknown
// handle gives `unknown` (KVR_INVALID_HANDLE unless the slot says otherwise); running out of
// memory gives KVR_NOT_ENOUGH_MEMORY.
template <typename Body>
std::uint32_t with_device_object(std::uint32_t handle, Body&& body, std::uint32_t unknown = KVR_INVALID_HANDLE) {
  const auto device = lookup<DeviceObject>(handle);
  if (!device) return unknown;
  try {
    Session session(*device);
    return std::forward<Body>(body)(session, device);
  } catch (const std::bad_alloc&) {
    return KVR_NOT_ENOUGH_MEMORY;
  }
}

// with_device_object for an operation that needs only the session: body(session).
template <typename Body>
std::uint32_t with_device(std::uint32_t handle, Body&& body, std::uint32_t unknown = KVR_INVALID_HANDLE) {
  return with_device_object(
      handle, [&](Session& session, const std::shared_ptr<DeviceObject>&) { return body(session); }, unknown);
}

}  // namespace skf::devlib
