/*
 * Sends a built frame through the device's driver methods, reads the answer and hands back a view
 * of its data or an error code. A row picked by device type selects the flow and its checks, and
 * creation refuses a device whose methods or shared area cannot serve that row. The tagged flow
 * reads header and data in one piece and polls while the token is busy; the attempts flow reads
 * them separately and sends again on failure. Answers live in one buffer per exchanger, so the
 * next exchange may overwrite them.
 */
#include "devlib/codec/exchanger.hpp"

#include <algorithm>
#include <new>
#include <optional>
#include <utility>

#include "base/kvr.hpp"
#include "platform/system.hpp"

namespace skf::codec {

namespace {

constexpr u32 kHeader = 16;       // a tagged answer's header: tag, length, status, unused
constexpr u32 kTimedOut = 10060;  // the 0xA00 transport's time-out; the frame is sent again
// Counts the first send too: at most four repeats follow it.
constexpr u32 kAttempts = 5;

constexpr ExchangerRow kType400{};
// The limit of 6 covers the first send and up to five repeats, made while the answer's tag does
// not match.
constexpr ExchangerRow kType100{.tag = TagCheck::HostOrder, .sends = 6, .busy_rechecks_tag = true};
constexpr ExchangerRow kType800{
    .tag = TagCheck::HostOrder, .trace_frame = true, .trace_answer = true, .sector_word = true};
constexpr ExchangerRow kType801{.flow = Flow::SectorTransmit, .sizing = Sizing::CommandOr16K, .trace_frame = true};
constexpr ExchangerRow kType700{.sizing = Sizing::ProfileMinimum,
                                .tag = TagCheck::None,
                                .negative_fails = true,
                                .trace_frame = true,
                                .trace_answer = true,
                                .trace_expected = true,
                                .shared_buffer = true};
constexpr ExchangerRow kTypeA00{.flow = Flow::Attempts, .sizing = Sizing::CommandField};
constexpr ExchangerRow kIso{.flow = Flow::IsoChain};
constexpr ExchangerRow kType202{.flow = Flow::Type202, .sizing = Sizing::CommandField};

std::optional<ExchangerRow> row_for(u32 device_type) {
  // The high bits are not masked off here, unlike in the encoder's row_for: 0x10100 finds an
  // encoder row but no exchanger row.
  switch (device_type) {
    case 0x400:
    case 0x900: return kType400;
    case 0x100:
    case 0x101:
    case 0x102:
    case 0x300:
    case 0x500: return kType100;
    case 0x200:
    case 0x201:
    case 0x203: return kIso;
    case 0x202: return kType202;
    case 0x800: return kType800;
    case 0x801: return kType801;
    case 0x700: return kType700;
    case 0xA00: return kTypeA00;
    default: return std::nullopt;  // 0x600 among them: its frames have no exchanger
  }
}

// Microseconds to wait before the first read and between busy polls, by device type and command.
// No device type asks for a wait: every delay is 0.
constexpr u32 first_delay(u32 /*device_type*/, const CommandKey& /*key*/, u32 /*frame_length*/) { return 0; }
constexpr u32 poll_delay(u32 /*device_type*/, const CommandKey& /*key*/, u32 /*frame_length*/) { return 0; }

void wait(u32 microseconds) {
  if (microseconds != 0) KV_SYS_DelayUs(microseconds);
}

// Frames and answers of these commands carry no secret: the device information, a select and the
// listings. The dumps of every other command show the 16-byte header only.
constexpr bool payload_is_public(Command id) {
  return id == Command::DeviceInfo || id == Command::Select || id == Command::ListFids || id == Command::ListEntries;
}

u32 size32(Bytes bytes) { return static_cast<u32>(bytes.size()); }

// Tells whether the driver fills the function pointers the flow calls. Checking once at creation
// lets the flows call through them without a null test.
bool has_slots(Flow flow, const KV_DRV_METH& methods) {
  switch (flow) {
    case Flow::Tagged:
    case Flow::Attempts: return methods.SendData != nullptr && methods.RecvData != nullptr;
    case Flow::SectorTransmit:
    case Flow::IsoChain:
    case Flow::Type202: break;
  }
  return methods.TransmitData != nullptr;
}

}  // namespace

std::unique_ptr<Exchanger> Exchanger::create(const DeviceLink& link) {
  const std::optional<ExchangerRow> row = row_for(link.device_type);
  const Profile* profile = profile_for(link.device_type);
  if (!row || profile == nullptr || link.methods == nullptr || link.context == nullptr) return nullptr;
  if (!has_slots(row->flow, *link.methods)) return nullptr;
  const u32 capacity = capacity_for(row->sizing, link, *profile);
  // The constructor cuts the answer buffer out of the shared area at this offset and length, and a
  // subspan beyond the end of the area would be undefined.
  if (row->shared_buffer && link.shared_transfer.size() < kSharedAnswerOffset + whole_sectors(capacity)) {
    return nullptr;
  }
  Translator translator(KV_SW_CreateTranslator(link.device_type));
  if (!translator) return nullptr;
  try {
    return std::make_unique<Exchanger>(*row, link, *profile, std::move(translator), capacity);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

// The OK and busy results are turned into the device's own status words once, so the flows can
// compare raw words from the answer. Both calls go through translator_, which must therefore stay
// declared ahead of ok_ and busy_: members are initialised in declaration order.
Exchanger::Exchanger(const ExchangerRow& row, const DeviceLink& link, const Profile& profile, Translator translator,
                     u32 capacity)
    : row_(row),
      device_type_(link.device_type),
      swap_words_(link.swap_words),
      methods_(link.methods),
      context_(link.context),
      log_(link.log),
      profile_(&profile),
      translator_(std::move(translator)),
      ok_(translator_->FromResult(translator_.get(), KVR_DEVICE_DATA_OK)),
      busy_(translator_->FromResult(translator_.get(), KVR_DEVICE_BUSY)),
      capacity_(capacity) {
  if (row.shared_buffer) {
    buffer_ = link.shared_transfer.subspan(kSharedAnswerOffset, whole_sectors(capacity));
  } else {
    owned_.assign(whole_sectors(capacity), u8{0});
    buffer_ = owned_;
  }
}

u32 Exchanger::exchange(const CommandKey& key, Frame frame, u32 expected, Bytes& answer) {
  // Declared outside the if so that the object lasts until the chosen flow has returned, not just
  // until the end of the condition.
  std::optional<drivers::PublicPayload> shown;
  if (payload_is_public(key.id)) shown.emplace();
  public_ = shown.has_value();
  switch (row_.flow) {
    case Flow::Tagged: return exchange_tagged(key, frame, expected, answer);
    case Flow::Attempts: return exchange_attempts(key, frame, expected, answer);
    case Flow::SectorTransmit: return exchange_sectors(frame, expected, answer);
    case Flow::IsoChain: return exchange_iso(key, frame, expected, answer);
    case Flow::Type202: break;
  }
  return exchange_202(frame, expected, answer);
}

// With negative_fails a positive driver result still counts as success: 5 passes there and fails
// on other rows, while 0xFFFFFFFF fails on both.
bool Exchanger::failed(u32 result) const { return row_.negative_fails ? static_cast<i32>(result) < 0 : result != 0; }

u32 Exchanger::receive(MutableBytes into, u32 length, u32& got) const {
  u32 count = 0;
  const u32 result = methods_->RecvData(context_, into.data(), length, &count);
  if (failed(result) || static_cast<i32>(count) < 0) return KVR_READ_FAIL;
  // The driver's count is not taken beyond what was asked for: a count of 600 on a 528-byte read
  // gives 528, which keeps later views inside the bytes requested.
  got = std::min(count, length);
  return KVR_SUCCESS;
}

u32 Exchanger::word(Bytes header, std::size_t offset) const {
  return load<u32>(header.subspan(offset, 4), swap_words_ ? Endian::Big : Endian::Little);
}

bool Exchanger::tag_matches(Bytes header) const {
  switch (row_.tag) {
    case TagCheck::TokenOrder: return word(header, 0) == profile_->response_tag;
    case TagCheck::HostOrder: return load<u32>(header.first(4), Endian::Little) == profile_->response_tag;
    case TagCheck::None: break;
  }
  return true;
}

void Exchanger::dump(std::int32_t level, Bytes bytes) const {
  if (log_ == nullptr || log_->LOG_DumpRaw == nullptr) return;
  const Bytes shown = public_ ? bytes : bytes.first(std::min<std::size_t>(bytes.size(), kHeader));
  log_->LOG_DumpRaw(level, shown.data(), static_cast<std::int32_t>(shown.size()));
}

// Needs got to be at least 16, or the subtraction wraps. The answer is the shorter of the token's
// length field and the bytes that arrived: a field of 100 with 48 bytes received gives 32 bytes of
// data. Since got is at most expected + 16, the caller never sees more than it expected.
u32 Exchanger::accept(u32 got, u32 expected, Bytes& answer) const {
  const u32 length = std::min(word(buffer_, 4), got - kHeader);
  trace_answer(buffer_.first(row_.trace_expected ? std::min(expected + kHeader, got) : kHeader + length));
  answer = buffer_.subspan(kHeader, length);
  return KVR_SUCCESS;
}

u32 Exchanger::exchange_tagged(const CommandKey& key, Frame frame, u32 expected, Bytes& answer) {
  if (expected > capacity_ - kHeader) return KVR_NO_SPACE;
  const u32 length = expected + kHeader;
  const u32 first = first_delay(device_type_, key, size32(frame.bytes));
  const u32 poll = poll_delay(device_type_, key, size32(frame.bytes));
  trace_frame(frame.bytes);
  if (row_.sector_word) {
    // The upper half of the header word takes the number of sectors the answer will fill, its
    // 16-byte header included and rounded up: 0 and 496 expected bytes give 1, 497 gives 2. It is
    // set before the loop, so every repeat carries it.
    store<u16>(frame.bytes.subspan(14, 2), static_cast<u16>((expected + 527) / kSector), Endian::Little);
  }
  // An answer shorter than its header is no answer.
  const auto read = [&](u32& got) {
    const u32 result = receive(buffer_, length, got);
    return result != KVR_SUCCESS || got >= kHeader ? result : KVR_READ_FAIL;
  };

  u32 got = 0;
  // Only a wrong tag leads to another send; a failed send, a failed read or a short answer ends
  // the exchange at once.
  for (u32 send = 1;; ++send) {
    if (failed(methods_->SendData(context_, frame.bytes.data(), size32(frame.bytes)))) return KVR_WRITE_FAIL;
    wait(first);
    if (const u32 result = read(got)) return result;
    if (tag_matches(buffer_)) break;
    if (send >= row_.sends) {
      trace_answer(buffer_.first(kHeader));
      return KVR_INVALID_HEAD;
    }
  }
  // A busy token is asked again for as long as it answers busy.
  u32 status = word(buffer_, 8);
  while (status == busy_) {
    wait(poll);
    if (const u32 result = read(got)) return result;
    // The status keeps its busy value here, so an answer with a foreign tag is dropped and the
    // loop reads again without sending the frame anew.
    if (row_.busy_rechecks_tag && !tag_matches(buffer_)) continue;
    status = word(buffer_, 8);
  }
  if (status != ok_) {
    trace_answer(buffer_.first(kHeader));
    // The status is still in the device's own coding, so it is translated before it reaches the
    // caller.
    return translate(status);
  }
  return accept(got, expected, answer);
}

// The header is read apart from the data, so the capacity holds the data alone. A time-out or a
// failing status word sends the frame again while attempts remain; busy is not recognised.
u32 Exchanger::exchange_attempts(const CommandKey& key, Frame frame, u32 expected, Bytes& answer) {
  if (expected > capacity_) return KVR_NO_SPACE;
  const u32 first = first_delay(device_type_, key, size32(frame.bytes));
  u32 result = KVR_SUCCESS;
  for (u32 attempt = 1; attempt <= kAttempts; ++attempt) {
    // Only a negative send result stops this flow, whatever the row's negative_fails says; the
    // reads below treat every non-zero result except the time-out as a failure.
    if (static_cast<i32>(methods_->SendData(context_, frame.bytes.data(), size32(frame.bytes))) < 0) {
      return KVR_WRITE_FAIL;
    }
    wait(first);
    u32 count = 0;
    // The header goes to scratch_, so the data read can start at the beginning of buffer_ while
    // the header's length and tag stay readable.
    result = methods_->RecvData(context_, scratch_.data(), kHeader, &count);
    if (result == kTimedOut) continue;
    if (result != 0 || static_cast<i32>(count) < 0 || count < kHeader) return KVR_READ_FAIL;
    const Bytes header(scratch_.data(), kHeader);
    if (const u32 status = word(header, 8); status != ok_) {
      // Kept across the continue, so that a failure on the last attempt is what the caller gets.
      result = translate(status);
      continue;
    }
    // The token announces the data length; more than the buffer holds is never read.
    const u32 length = word(header, 4);
    if (length > capacity_) return KVR_NO_SPACE;
    u32 got = 0;
    if (length != 0) {
      result = methods_->RecvData(context_, buffer_.data(), length, &count);
      // A time-out on the data gives up the header already read as well: the next attempt begins
      // with a new send.
      if (result == kTimedOut) continue;
      if (result != 0 || static_cast<i32>(count) < 0) return KVR_READ_FAIL;
      if (!tag_matches(header)) return KVR_INVALID_HEAD;
      got = std::min(count, length);
    }
    answer = buffer_.first(got);
    return KVR_SUCCESS;
  }
  // Reached once the fifth attempt has timed out or answered with a failing status; the value is
  // that last attempt's result, and earlier ones are lost.
  return result;
}

}  // namespace skf::codec
