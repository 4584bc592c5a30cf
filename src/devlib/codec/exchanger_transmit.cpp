// The exchangers that hand the whole exchange to the driver's transmit: sectors (0x801), ISO APDU
// chains (0x200, 0x201, 0x203) and the 0x202 frame.
#include <algorithm>

#include "base/kvr.hpp"
#include "devlib/codec/exchanger.hpp"

namespace skf::codec {

namespace {

constexpr u32 kHeader = 16;        // a tagged answer's header
constexpr u32 kChainAnswer = 256;  // answer area of a chained APDU, whose answer is not read

u32 size32(Bytes bytes) { return static_cast<u32>(bytes.size()); }

}  // namespace

// The whole exchange in one transmit of whole sectors; frame bytes 12-15 announce both counts.
u32 Exchanger::exchange_sectors(Frame frame, u32 expected, Bytes& answer) {
  const u32 request_sectors = std::max<u32>((size32(frame.bytes) + kSector - 1) / kSector, 1);
  const u32 answer_sectors = expected == 0 ? 1 : (expected + kSector - 1) / kSector;
  store<u32>(frame.bytes.subspan(12, 4), (request_sectors << 16) ^ answer_sectors, Endian::Little);
  if (expected > capacity_ - kHeader) return KVR_NO_SPACE;
  trace_frame(frame.bytes);
  u32 received = 0;
  if (const u32 result = methods_->TransmitData(context_, frame.bytes.data(), request_sectors, buffer_.data(),
                                                answer_sectors, &received)) {
    return result;
  }
  // What arrived fits the answer area that the transmit was given.
  const u32 got = std::min(received, answer_sectors * kSector);
  if (got < kHeader) return KVR_READ_FAIL;
  if (!tag_matches(buffer_)) return KVR_INVALID_HEAD;
  if (const u32 status = word(buffer_, 8); status != ok_) return translate(status);
  return accept(got, expected, answer);
}

// The chained APDUs go first, their answers unread; then the first APDU runs the command. A chain
// that breaks off ends the exchange: the command never runs on part of its data.
u32 Exchanger::exchange_iso(const CommandKey& key, Frame frame, u32 expected, Bytes& answer) {
  constexpr std::size_t kApdu = 5;
  if (expected > capacity_) return KVR_NO_SPACE;
  const Bytes chain = frame.bytes;
  if (chain.size() < kApdu) return KVR_INTERNAL_ERROR;
  const std::size_t first = std::min(kApdu + chain[4], chain.size());
  // Each chained APDU is 5 + its length byte; the terminator's length byte is 0.
  for (std::size_t at = first; at + kApdu <= chain.size() && chain[at + 4] != 0;) {
    const std::size_t size = std::min(kApdu + chain[at + 4], chain.size() - at);
    u32 ignored = 0;
    if (const u32 result = methods_->TransmitData(context_, chain.data() + at, static_cast<u32>(size), scratch_.data(),
                                                  kChainAnswer, &ignored)) {
      return result;
    }
    at += size;
  }
  // The challenge and file reads go out as a bare 5-byte header with Le.
  const bool bare = key.id == Command::Challenge || key.id == Command::ReadFile;
  u32 received = 0;
  if (const u32 result = methods_->TransmitData(context_, chain.data(), static_cast<u32>(bare ? kApdu : first),
                                                buffer_.data(), capacity_, &received)) {
    return result;
  }
  const u32 got = std::min(received, capacity_);
  if (got < 2) return KVR_READ_FAIL;
  const u32 status = load<u16>(Bytes(buffer_).subspan(got - 2, 2), Endian::Big);
  if (status != ok_) return translate(status);
  answer = buffer_.first(got - 2);
  return KVR_SUCCESS;
}

// Sent from frame byte 10. The answer: 2 bytes, a u32 length that counts the data and the status
// word, the data from byte 6, and the status word as its last two bytes.
u32 Exchanger::exchange_202(Frame frame, u32 expected, Bytes& answer) {
  constexpr u32 kSentFrom = 10;
  constexpr u32 kDataAt = 6;
  if (expected > capacity_) return KVR_NO_SPACE;
  if (frame.bytes.size() < kSentFrom) return KVR_INTERNAL_ERROR;
  const Bytes sent = Bytes(frame.bytes).subspan(kSentFrom);
  u32 received = 0;
  if (const u32 result =
          methods_->TransmitData(context_, sent.data(), size32(sent), buffer_.data(), capacity_, &received)) {
    return result;
  }
  const u32 got = std::min(received, capacity_);
  if (got < 2) return KVR_READ_FAIL;
  const u32 status = load<u16>(Bytes(buffer_).subspan(got - 2, 2), Endian::Big);
  if (status != ok_) return translate(status);
  if (got < kDataAt + 2) return KVR_READ_FAIL;
  const u32 announced = load<u32>(Bytes(buffer_).subspan(2, 4), Endian::Little);
  if (announced < 2) return KVR_READ_FAIL;
  answer = Bytes(buffer_).subspan(kDataAt, std::min(announced - 2, got - kDataAt - 2));
  return KVR_SUCCESS;
}

}  // namespace skf::codec
