#include "devlib/codec/encoder.hpp"

#include <algorithm>
#include <cstring>
#include <new>
#include <optional>

#include "base/kvr.hpp"

namespace skf::codec {

namespace {

constexpr std::size_t kTaggedHeader = 16;
constexpr u32 kTrailer600 = 0x48200255;

// Rows by the low 16 bits of the device type.
constexpr EncoderRow kType400{.swap_tag_length = true, .swap_word = true};
constexpr EncoderRow kType100{.swap_word = true, .swap_pieces = true};
constexpr EncoderRow kTypeA00{
    .sizing = Sizing::CommandField, .header_word = HeaderWord::DataLength, .swap_pieces = true};
constexpr EncoderRow kType800{.sizing = Sizing::CommandField, .header_word = HeaderWord::Sectors, .swap_pieces = true};
constexpr EncoderRow kType700{.sizing = Sizing::ProfileMinimum,
                              .swap_word = true,
                              .swap_pieces = true,
                              .signed_le = true,
                              .limit_is_capacity = true,
                              .shared_buffer = true};
constexpr EncoderRow kType600{.sizing = Sizing::Large,
                              .swap_word = true,
                              .swap_pieces = true,
                              .signed_le = true,
                              .trailer = true,
                              .limit_is_capacity = true,
                              .spare = 3096};
constexpr EncoderRow kIso{.format = FrameFormat::IsoChain};
constexpr EncoderRow kType202{.format = FrameFormat::Type202, .sizing = Sizing::CommandField};

std::optional<EncoderRow> row_for(u32 device_type) {
  switch (device_type & 0xFFFFu) {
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
    case 0xA00: return kTypeA00;
    case 0x800:
    case 0x801: return kType800;
    case 0x600: return kType600;
    case 0x700: return kType700;
    default: return std::nullopt;
  }
}

std::size_t total_size(std::span<const Bytes> pieces) {
  std::size_t total = 0;
  for (const Bytes piece : pieces) total += piece.size();
  return total;
}

// The bytes of the pieces one after another, with `gap` zero bytes ahead of them, handed out in
// slices of any size.
class PieceStream {
 public:
  PieceStream(std::span<const Bytes> pieces, std::size_t gap) : pieces_(pieces), gap_(gap) {}

  void copy_to(MutableBytes out) {
    std::size_t done = 0;
    if (gap_ > 0) {
      const std::size_t zeros = std::min(gap_, out.size());
      std::fill_n(out.begin(), zeros, u8{0});
      gap_ -= zeros;
      done = zeros;
    }
    while (done < out.size() && next_ < pieces_.size()) {
      const Bytes piece = pieces_[next_];
      const std::size_t count = std::min(piece.size() - at_, out.size() - done);
      if (count > 0) std::memcpy(out.data() + done, piece.data() + at_, count);
      done += count;
      at_ += count;
      if (at_ == piece.size()) {
        ++next_;
        at_ = 0;
      }
    }
  }

 private:
  std::span<const Bytes> pieces_;
  std::size_t gap_;
  std::size_t next_ = 0;
  std::size_t at_ = 0;
};

// Zeroes the buffer from `end` to its next sector boundary: a transport that moves whole sectors
// sends those bytes too, and they must never be a previous command's.
void clear_to_sector(MutableBytes buffer, std::size_t end) {
  const std::size_t boundary = std::min(whole_sectors(end), buffer.size());
  if (boundary > end) std::ranges::fill(buffer.subspan(end, boundary - end), u8{0});
}

}  // namespace

std::unique_ptr<Encoder> Encoder::create(const DeviceLink& link) {
  const std::optional<EncoderRow> row = row_for(link.device_type);
  const Profile* profile = profile_for(link.device_type);
  if (!row || profile == nullptr) return nullptr;
  const u32 capacity = capacity_for(row->sizing, link, *profile);
  MutableBytes shared;
  if (row->shared_buffer) {
    // Frames from the start of the area, answers from kSharedAnswerOffset.
    if (link.shared_transfer.size() < kSharedAnswerOffset) return nullptr;
    shared = link.shared_transfer.first(kSharedAnswerOffset);
  }
  try {
    return std::make_unique<Encoder>(*row, *profile, link.swap_words, capacity, shared);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

Encoder::Encoder(const EncoderRow& row, const Profile& profile, bool swap_words, u32 capacity, MutableBytes shared)
    : row_(row), profile_(&profile), swap_words_(swap_words), capacity_(capacity) {
  if (row.shared_buffer) {
    buffer_ = shared;
  } else {
    owned_.assign(whole_sectors(std::size_t{capacity} + row.spare), u8{0});
    buffer_ = owned_;
  }
}

Endian Encoder::order(bool follows_token) const { return follows_token && swap_words_ ? Endian::Big : Endian::Little; }

u32 Encoder::encode(const Request& request, Frame& frame) {
  switch (row_.format) {
    case FrameFormat::Tagged: return encode_tagged(request, frame);
    case FrameFormat::IsoChain: return encode_iso(request, frame);
    case FrameFormat::Type202: break;
  }
  return encode_202(request, frame);
}

u32 Encoder::encode_tagged(const Request& request, Frame& frame) {
  const Header header = profile_->header(request.flags, request.id, request.p1, request.p2);
  const std::size_t limit = row_.limit_is_capacity ? capacity_ : capacity_ - kTaggedHeader;
  std::size_t data = 0;
  for (const Bytes piece : request.data) {
    if (piece.size() > limit - data) return KVR_INVALID_LENGTH;
    u8* at = buffer_.data() + kTaggedHeader + data;
    if (row_.swap_pieces && swap_words_) {
      std::reverse_copy(piece.begin(), piece.end(), at);
    } else if (!piece.empty()) {
      std::memcpy(at, piece.data(), piece.size());
    }
    data += piece.size();
  }
  // The length field counts the data; the trailer and CRC follow it.
  const bool le_counts = row_.signed_le ? static_cast<i32>(request.le) > 0 : request.le != 0;
  u32 word = profile_->header_word;
  if (row_.header_word == HeaderWord::DataLength) word = static_cast<u32>(data);
  // Never 0: a frame without data still fills one sector.
  if (row_.header_word == HeaderWord::Sectors) word = static_cast<u32>((data + 527) >> 9) & 0xFFFFu;

  const bool checksum = row_.trailer && (header.cla & 0x81u) == 0x81u;
  if (checksum) {
    const std::size_t padded = (data + 3) / 4 * 4;
    std::ranges::fill(buffer_.subspan(kTaggedHeader + data, padded - data), u8{0});
    data = padded;
  }

  Writer head(buffer_.first(kTaggedHeader));
  head.put(profile_->request_tag, order(row_.swap_tag_length))
      .put(le_counts ? request.le : static_cast<u32>(data), order(row_.swap_tag_length))
      .put(header.cla)
      .put(header.ins)
      .put(header.p1)
      .put(header.p2)
      .put(word, order(row_.swap_word));

  std::size_t end = kTaggedHeader + data;
  if (row_.trailer) {
    store<u32>(buffer_.subspan(end, 4), kTrailer600, order(true));
    end += 4;
    if (checksum) {
      const u32 crc = KV_CRC32_Words(0xFFFFFFFF, buffer_.first(end));
      store<u32>(buffer_.subspan(end, 4), crc, order(true));
      end += 4;
    }
  }
  clear_to_sector(buffer_, end);
  frame = {buffer_.first(end), static_cast<u32>(end - kTaggedHeader)};
  return KVR_SUCCESS;
}

// A short APDU carries at most 251 data bytes here; longer data goes in a chain of 80 CD APDUs
// after a first APDU that keeps only its header, and a terminator 80 CD 00 00 00 ends the chain.
// The first APDU's length byte starts at Le: data lands behind that many bytes, which are zero.
u32 Encoder::encode_iso(const Request& request, Frame& frame) {
  constexpr std::size_t kApdu = 5;
  constexpr std::size_t kChunk = 251;
  const Header header = profile_->header(request.flags, request.id, request.p1, request.p2);
  const std::size_t data = total_size(request.data);
  const std::size_t gap = request.le & 0xFFu;
  const std::size_t payload = gap + data;
  const bool chained = data > 0 && payload > kChunk;
  const std::size_t chunks = chained ? (payload + kChunk - 1) / kChunk : 0;
  const std::size_t end = kApdu + chunks * kApdu + payload + kApdu;
  if (end > capacity_) return KVR_INVALID_LENGTH;

  Writer out(buffer_.first(end));
  out.put(header.cla).put(header.ins).put(header.p1).put(header.p2);
  PieceStream stream(request.data, gap);
  std::size_t at = kApdu;
  if (!chained) {
    out.put(static_cast<u8>(payload));
    stream.copy_to(buffer_.subspan(at, payload));
    at += payload;
  } else {
    out.put(u8{0});
    for (std::size_t i = 0; i < chunks; ++i) {
      const std::size_t count = std::min(kChunk, payload - i * kChunk);
      // The sequence byte counts the chained APDUs from 0, modulo 256.
      const u8 chained_header[] = {0x80, 0xCD, static_cast<u8>(i), 0x00, static_cast<u8>(count)};
      std::memcpy(buffer_.data() + at, chained_header, kApdu);
      stream.copy_to(buffer_.subspan(at + kApdu, count));
      at += kApdu + count;
    }
  }
  constexpr u8 kTerminator[] = {0x80, 0xCD, 0x00, 0x00, 0x00};
  std::memcpy(buffer_.data() + at, kTerminator, kApdu);
  frame = {buffer_.first(end), static_cast<u32>(data)};
  return KVR_SUCCESS;
}

// Bytes 16-19 CLA INS P1 P2, 20-23 the length in host order, data from 24. The exchanger sends from
// byte 10 at least 502 bytes, and the data length + 16 when longer: the frame reaches that far, and
// what the encoder does not write is zero.
u32 Encoder::encode_202(const Request& request, Frame& frame) {
  constexpr std::size_t kSentFrom = 10;
  const Header header = profile_->header(request.flags, request.id, request.p1, request.p2);
  const std::size_t data = total_size(request.data);
  const std::size_t end = kSentFrom + std::max(data + 16, std::size_t{502});
  if (end > capacity_) return KVR_INVALID_LENGTH;

  std::ranges::fill(buffer_.first(end), u8{0});
  Writer out(buffer_.first(end));
  out.fill(0, 16)
      .put(header.cla)
      .put(header.ins)
      .put(header.p1)
      .put(header.p2)
      .put(request.le != 0 ? request.le : static_cast<u32>(data), Endian::Little);
  for (const Bytes piece : request.data) out.put(piece);
  frame = {buffer_.first(end), static_cast<u32>(data)};
  return KVR_SUCCESS;
}

u32 KV_CRC32_Words(u32 initial, Bytes data) {
  if (data.empty()) return 0;
  constexpr u32 kPolynomial = 0x04C11DB7;
  u32 crc = initial;
  for (std::size_t word = 0; word < data.size(); word += 4) {
    for (std::size_t i = 4; i-- > 0;) {
      const u8 byte = word + i < data.size() ? data[word + i] : u8{0};
      crc ^= u32{byte} << 24;
      for (int bit = 0; bit < 8; ++bit) crc = (crc & 0x80000000u) != 0 ? (crc << 1) ^ kPolynomial : crc << 1;
    }
  }
  return crc;
}

}  // namespace skf::codec
