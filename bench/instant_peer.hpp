// A machine for the benchmarks: the simulated machine of sim/ in every respect, except that in
// instant mode it answers the cipher commands (INS B2), the digest updates (INS B4, P2 2) and the
// SM2 signatures (INS C1, P1 1, P2 1: a 64-byte r || s) itself, at once and without cryptography,
// so that what is timed is the library and not the token. The write of such a command is taken without work; the read
// that follows gets a success answer of the length the library expects, whose data is left as the buffer holds it (the
// library's driver reads into the buffer it wrote from, so the answer repeats the request's data).
// Everything else, in either mode, goes to the simulated token. The benchmarks drive it from one
// thread.
#pragma once

#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "allocations.hpp"
#include "platform/native/machine.hpp"
#include "sim/machine.hpp"
#include "sim/wire.hpp"

namespace skf::bench {

class InstantPeer final : public platform::Machine {
 public:
  // `order` is the byte order of the token's frames (its personality's).
  explicit InstantPeer(std::shared_ptr<sim::Machine> machine, sim::ByteOrder order = sim::ByteOrder::Little)
      : machine_(std::move(machine)), order_(order) {}

  void set_instant(bool instant) {
    instant_ = instant;
    pending_.reset();
  }
  // The commands answered in instant mode since the last reset.
  [[nodiscard]] std::uint64_t answered() const { return answered_; }
  void reset_count() { answered_ = 0; }
  // Heap allocations made inside the simulated machine, which runs in this process: a call's own
  // are those of the program less these.
  [[nodiscard]] std::uint64_t machine_allocations() const { return machine_allocations_; }

  [[nodiscard]] std::string drive_roots() const override { return machine_->drive_roots(); }
  [[nodiscard]] std::uint32_t drive_type(char letter) const override { return machine_->drive_type(letter); }
  std::uint32_t open(const std::string& path, std::uint64_t& id) override {
    return in_machine([&] { return machine_->open(path, id); });
  }
  void close(std::uint64_t id) override {
    in_machine([&] {
      machine_->close(id);
      return 0U;
    });
  }

  std::uint32_t control(std::uint64_t id, std::uint32_t code, std::span<const std::uint8_t> in,
                        std::span<std::uint8_t> out, std::uint32_t& returned) override {
    if (instant_ && code == sim::kScsiPassThrough) {
      if (const auto answer = pending_ ? give(in, out, returned) : take(in, out, returned)) return *answer;
    }
    return in_machine([&] { return machine_->control(id, code, in, out, returned); });
  }

 private:
  template <typename Call>
  std::uint32_t in_machine(Call call) {
    const std::uint64_t before = allocations_so_far();
    const std::uint32_t result = call();
    machine_allocations_ += allocations_so_far() - before;
    return result;
  }

  // The pass-through request: its fields, the command block's opcode and the data area.
  static constexpr std::size_t kDirection = 8;  // 0 to the device, 1 from it
  static constexpr std::size_t kTransfer = 12;
  static constexpr std::size_t kScsiStatus = 2;
  static constexpr std::size_t kOpcode = 36;
  static constexpr std::size_t kData = 92;
  static constexpr std::uint8_t kWrite = 0xC0;
  static constexpr std::uint8_t kRead = 0xC1;
  // Tagged frames: tag, data length, then CLA INS P1 P2 in a request and the status in an answer.
  static constexpr std::size_t kHeader = 16;
  static constexpr std::uint32_t kRequestTag = 0x48200153;
  static constexpr std::uint32_t kResponseTag = 0x48200152;
  static constexpr std::uint32_t kOk = 0x9000;
  static constexpr std::uint8_t kCipherIns = 0xB2;
  static constexpr std::uint8_t kDigestIns = 0xB4;
  static constexpr std::uint8_t kDigestUpdate = 2;
  static constexpr std::uint8_t kKeyOperationIns = 0xC1;
  static constexpr std::uint8_t kSm2Family = 1;  // P1, low nibble
  static constexpr std::uint8_t kSign = 1;       // P2, low nibble: the private-key operation
  static constexpr std::uint32_t kSm2Signature = 64;
  static constexpr std::uint32_t kCounters = 8;

  // The state bytes of a digest family (P1); none for a family this peer does not answer.
  static std::optional<std::uint32_t> state_bytes(std::uint8_t family) {
    switch (family) {
      case 0:             // SM3
      case 4: return 32;  // SHA-256
      case 2: return 20;  // SHA-1
      default: return std::nullopt;
    }
  }

  // The request comes back with a good SCSI status; `in` and `out` may be one buffer.
  static void echo_request(std::span<const std::uint8_t> in, std::span<std::uint8_t> out) {
    std::memmove(out.data(), in.data(), kData);
    out[kScsiStatus] = 0;
  }

  [[nodiscard]] static std::uint32_t transfer_of(std::span<const std::uint8_t> request) {
    return sim::get_u32(request, kTransfer, sim::ByteOrder::Little);
  }

  // The write of a command this peer answers: taken, and its answer's length kept for the read.
  // Anything else is the simulated token's.
  std::optional<std::uint32_t> take(std::span<const std::uint8_t> in, std::span<std::uint8_t> out,
                                    std::uint32_t& returned) {
    if (in.size() < kData + kHeader || out.size() < kData || in[kDirection] != 0 || in[kOpcode] != kWrite) {
      return std::nullopt;
    }
    const std::span<const std::uint8_t> frame = in.subspan(kData);
    if (sim::get_u32(frame, 0, order_) != kRequestTag) return std::nullopt;
    const std::uint8_t ins = frame[9];
    const std::uint8_t p1 = frame[10];
    const std::uint8_t p2 = frame[11];
    std::optional<std::uint32_t> answer;
    if (ins == kCipherIns) {
      // The answer repeats the key reference and the IV ahead of the output: as long as the data.
      answer = sim::get_u32(frame, 4, order_);
    } else if (ins == kDigestIns && p2 == kDigestUpdate) {
      if (const auto state = state_bytes(p1)) answer = kCounters + *state;
    } else if (ins == kKeyOperationIns && (p1 & 0x0F) == kSm2Family && (p2 & 0x0F) == kSign) {
      answer = kSm2Signature;
    }
    if (!answer) return std::nullopt;
    pending_ = answer;
    ++answered_;
    echo_request(in, out);
    returned = static_cast<std::uint32_t>(kData);
    return 0;
  }

  // The read after a taken write: the header of a success answer of the kept length.
  std::optional<std::uint32_t> give(std::span<const std::uint8_t> in, std::span<std::uint8_t> out,
                                    std::uint32_t& returned) {
    const std::uint32_t length = *pending_;
    pending_.reset();
    if (in.size() < kData || in[kDirection] != 1 || in[kOpcode] != kRead) return sim::win::kInvalidParameter;
    const std::uint32_t transfer = transfer_of(in);
    if (out.size() < kData + std::size_t{transfer} || transfer < kHeader || transfer - kHeader < length) {
      return sim::win::kInvalidParameter;
    }
    echo_request(in, out);
    const std::span<std::uint8_t> frame = out.subspan(kData, kHeader + length);
    sim::put_u32(frame, 0, kResponseTag, order_);
    sim::put_u32(frame, 4, length, order_);
    sim::put_u32(frame, 8, kOk, order_);
    sim::put_u32(frame, 12, 0, order_);
    returned = static_cast<std::uint32_t>(kData + transfer);
    return 0;
  }

  std::shared_ptr<sim::Machine> machine_;
  sim::ByteOrder order_;
  bool instant_ = false;
  std::optional<std::uint32_t> pending_;  // the answer length owed to the next read
  std::uint64_t answered_ = 0;
  std::uint64_t machine_allocations_ = 0;
};

}  // namespace skf::bench
