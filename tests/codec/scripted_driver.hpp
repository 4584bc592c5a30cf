// A transport driver that plays scripted answers and records what it was given: the frames and
// APDUs sent, the lengths asked for, and the dumps that a real driver and the trace hook would
// write. One per test; the codec under test reaches it through an ordinary method table.
#pragma once

#include <cstdint>
#include <cstring>
#include <deque>
#include <optional>
#include <vector>

#include "base/bytes.hpp"
#include "devlib/codec/link.hpp"
#include "drivers/driver.hpp"

namespace skf::codec::testing {

using Octets = std::vector<u8>;

struct Reply {
  u32 result = 0;
  Octets bytes = {};
  std::optional<u32> count = std::nullopt;  // what the transport reports; by default the bytes that arrived
};

struct Dump {
  std::int32_t level;
  bool raw;  // the trace hook's raw dump; else a driver's titled dump
  std::size_t size;
};

class ScriptedDriver {
 public:
  ScriptedDriver() {
    context_.private_data = this;
    current() = this;
  }
  ScriptedDriver(const ScriptedDriver&) = delete;
  ScriptedDriver& operator=(const ScriptedDriver&) = delete;
  ~ScriptedDriver() { current() = nullptr; }

  // The driver whose log dumps are being recorded: the last one made.
  static ScriptedDriver*& current() {
    static ScriptedDriver* driver = nullptr;
    return driver;
  }

  [[nodiscard]] DeviceLink link(u32 device_type, bool swap = false, u32 max_command_data = 1024, u32 alt_transfer = 0);

  void reply(Reply answer) { replies.push_back(std::move(answer)); }

  // Copies the next reply into the caller's area, at most `room` bytes.
  u32 play(std::uint8_t* into, std::size_t room, std::uint32_t* count) {
    ++reads;
    if (replies.empty()) return 0xDEAD;
    Reply next = std::move(replies.front());
    replies.pop_front();
    const std::size_t arrived = std::min(next.bytes.size(), room);
    if (arrived > 0) std::memcpy(into, next.bytes.data(), arrived);
    if (count) *count = next.count.value_or(static_cast<u32>(arrived));
    return next.result;
  }

  u32 take_send_result() {
    if (send_results.empty()) return 0;
    const u32 result = send_results.front();
    send_results.pop_front();
    return result;
  }

  std::vector<Octets> sent;      // each SendData frame and TransmitData command, in order
  std::vector<u32> sizes;        // the length of each RecvData, the capacity of each TransmitData
  std::size_t reads = 0;         // RecvData and TransmitData calls, each asking for an answer
  std::deque<u32> send_results;  // results of the next sends (0 when empty)
  std::deque<Reply> replies;
  std::vector<Dump> dumps;
  u32 transmit_unit = 1;            // bytes per unit of TransmitData's lengths (512: whole sectors)
  Octets shared = Octets(0x20000);  // the 0x700 device's transfer area

 private:
  KV_DRV_CTX context_{};
};

namespace scripted {

inline ScriptedDriver& of(KV_DRV_CTX* context) { return *static_cast<ScriptedDriver*>(context->private_data); }

inline void print(std::int32_t, const char*, const char*, std::uint32_t, const char*, ...) {}
inline void titled(std::int32_t level, const char*, const char*, std::uint32_t, const char*, const std::uint8_t*,
                   std::int32_t length) {
  if (ScriptedDriver::current())
    ScriptedDriver::current()->dumps.push_back({level, false, static_cast<std::size_t>(length)});
}
inline void raw(std::int32_t level, const std::uint8_t*, std::int32_t length) {
  if (ScriptedDriver::current())
    ScriptedDriver::current()->dumps.push_back({level, true, static_cast<std::size_t>(length)});
}

inline constexpr LOG_FUNCLIST kLog = [] {
  LOG_FUNCLIST table{};
  table.LOG_Print = print;
  table.LOG_Dump = titled;
  table.LOG_DumpRaw = raw;
  return table;
}();

inline std::uint32_t send(KV_DRV_CTX* context, const std::uint8_t* data, std::uint32_t length) {
  ScriptedDriver& driver = of(context);
  driver.sent.emplace_back(data, data + length);
  drivers::DriverLog(&kLog).sent({data, length});  // what a real driver dumps
  return driver.take_send_result();
}

inline std::uint32_t receive(KV_DRV_CTX* context, std::uint8_t* buffer, std::uint32_t length, std::uint32_t* count) {
  ScriptedDriver& driver = of(context);
  driver.sizes.push_back(length);
  return driver.play(buffer, length, count);
}

inline std::uint32_t transmit(KV_DRV_CTX* context, const std::uint8_t* command, std::uint32_t command_length,
                              std::uint8_t* response, std::uint32_t capacity, std::uint32_t* received) {
  ScriptedDriver& driver = of(context);
  driver.sent.emplace_back(command, command + std::size_t{command_length} * driver.transmit_unit);
  driver.sizes.push_back(capacity);
  return driver.play(response, std::size_t{capacity} * driver.transmit_unit, received);
}

inline constexpr KV_DRV_METH kMethods = [] {
  KV_DRV_METH table{};
  table.SendData = send;
  table.RecvData = receive;
  table.TransmitData = transmit;
  return table;
}();

}  // namespace scripted

inline DeviceLink ScriptedDriver::link(u32 device_type, bool swap, u32 max_command_data, u32 alt_transfer) {
  return {.device_type = device_type,
          .swap_words = swap,
          .max_command_data = max_command_data,
          .alt_transfer = alt_transfer,
          .methods = &scripted::kMethods,
          .context = &context_,
          .log = &scripted::kLog,
          .shared_transfer = shared};
}

// A tagged answer: tag, length, status word, 4 unused bytes, then the data; fields in the token's
// order.
inline Octets tagged(u32 status, const Octets& data = {}, bool big = false, u32 tag = 0x48200152,
                     std::optional<u32> length = std::nullopt) {
  Octets out(16 + data.size());
  const Endian order = big ? Endian::Big : Endian::Little;
  store<u32>(out, tag, order);
  store<u32>(MutableBytes(out).subspan(4), length.value_or(static_cast<u32>(data.size())), order);
  store<u32>(MutableBytes(out).subspan(8), status, order);
  std::copy(data.begin(), data.end(), out.begin() + 16);
  return out;
}

inline Octets pattern(std::size_t size, u8 first = 0) {
  Octets out(size);
  for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<u8>(first + i);
  return out;
}

inline Octets join(std::initializer_list<Octets> parts) {
  Octets out;
  for (const Octets& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

}  // namespace skf::codec::testing
