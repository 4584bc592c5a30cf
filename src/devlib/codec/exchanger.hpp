// Response exchangers: a built frame to the token through the transport driver and its answer
// back, with the answer's header checked, busy answers polled and the status word translated.
//
// Five flows serve every device type: tagged frames over send and receive, the same with attempts
// (0xA00), tagged frames in one sector transmit (0x801), ISO APDU chains and the 0x202 frame. The
// tagged types differ in rows: how the tag is compared, how many sends a wrong tag earns, what a
// driver failure is, and the trace dumps.
#pragma once

#include <array>
#include <memory>
#include <vector>

#include "base/bytes.hpp"
#include "devlib/codec/encoder.hpp"
#include "devlib/codec/link.hpp"
#include "devlib/codec/profile.hpp"
#include "devlib/core/result.hpp"

namespace skf::codec {

enum class Flow : u8 { Tagged, Attempts, SectorTransmit, IsoChain, Type202 };

enum class TagCheck : u8 {
  TokenOrder,  // the response tag in the token's byte order
  HostOrder,   // the response tag as the host holds it
  None,
};

struct ExchangerRow {
  Flow flow = Flow::Tagged;
  Sizing sizing = Sizing::LargerField;
  TagCheck tag = TagCheck::TokenOrder;
  u32 sends = 1;                   // sends until an answer's tag matches
  bool busy_rechecks_tag = false;  // while busy, an answer with a wrong tag counts as busy
  bool negative_fails = false;     // only a negative driver result or count is a failure
  bool trace_frame = false;        // the frame dumped through the log table before it is sent
  bool trace_answer = false;       // answers dumped too: a wrong tag, a failing status, the data
  bool sector_word = false;        // frame bytes 14-15 announce the answer's sectors
  bool trace_expected = false;     // the success dump covers the expected length + 16 bytes
  bool shared_buffer = false;      // answers land in the device's transfer area
};

class Exchanger {
 public:
  // The exchanger of a device type (all 32 bits); none for a type without one, a link without the
  // driver slots or buffer it needs, or without memory.
  static std::unique_ptr<Exchanger> create(const DeviceLink& link);

  // Sends the frame and reads its answer. On success `answer` is a view into the exchanger's
  // buffer, valid until the next exchange, and never longer than what arrived. Otherwise the
  // exchanger's code, a driver's code or the translated status word.
  [[nodiscard]] u32 exchange(const CommandKey& key, Frame frame, u32 expected, Bytes& answer);

  [[nodiscard]] u32 capacity() const { return capacity_; }

  struct TranslatorRelease {
    void operator()(KV_SW_TRANSLATOR* translator) const { translator->Destroy(translator); }
  };
  using Translator = std::unique_ptr<KV_SW_TRANSLATOR, TranslatorRelease>;

  Exchanger(const ExchangerRow& row, const DeviceLink& link, const Profile& profile, Translator translator,
            u32 capacity);

 private:
  [[nodiscard]] u32 exchange_tagged(const CommandKey& key, Frame frame, u32 expected, Bytes& answer);
  [[nodiscard]] u32 exchange_attempts(const CommandKey& key, Frame frame, u32 expected, Bytes& answer);
  [[nodiscard]] u32 exchange_sectors(Frame frame, u32 expected, Bytes& answer);
  [[nodiscard]] u32 exchange_iso(const CommandKey& key, Frame frame, u32 expected, Bytes& answer);
  [[nodiscard]] u32 exchange_202(Frame frame, u32 expected, Bytes& answer);

  // RecvData of `length` bytes into `into`; `got` is what arrived, at most `length`.
  [[nodiscard]] u32 receive(MutableBytes into, u32 length, u32& got) const;
  [[nodiscard]] bool failed(u32 result) const;
  [[nodiscard]] u32 word(Bytes header, std::size_t offset) const;
  [[nodiscard]] bool tag_matches(Bytes header) const;
  [[nodiscard]] u32 translate(u32 status) const { return translator_->ToResult(translator_.get(), status); }
  // The tagged answer of `got` bytes in the buffer: its data, no longer than what arrived.
  [[nodiscard]] u32 accept(u32 got, u32 expected, Bytes& answer) const;
  // Dumps through the log table; the payload of a command that may carry a secret is cut to its header.
  void dump(std::int32_t level, Bytes bytes) const;
  void trace_frame(Bytes frame) const {
    if (row_.trace_frame) dump(1, frame);
  }
  void trace_answer(Bytes answer) const {
    if (row_.trace_answer) dump(3, answer);
  }

  ExchangerRow row_;
  u32 device_type_;
  bool swap_words_;
  const KV_DRV_METH* methods_;
  KV_DRV_CTX* context_;
  const LOG_FUNCLIST* log_;
  const Profile* profile_;
  Translator translator_;
  u32 ok_;
  u32 busy_;
  u32 capacity_;
  std::vector<u8> owned_;
  MutableBytes buffer_;
  std::array<u8, kSector> scratch_{};  // the 0xA00 header and the ignored answers inside a chain
  bool public_ = false;                // the current command's payload may be dumped
};

}  // namespace skf::codec
