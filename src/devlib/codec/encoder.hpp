// Request-frame encoders: one command into the bytes the transport sends.
//
// Three frame formats serve every device type: the tagged frame (a 16-byte header of tag, length,
// CLA INS P1 P2 and a header word, then the data), the ISO 7816 APDU chain, and the 0x202 frame.
// The tagged types differ only in rows of one description: which fields follow the token's byte
// order, what the header word holds, whether Le counts when negative, and the 0x600 trailer.
#pragma once

#include <memory>
#include <vector>

#include "base/bytes.hpp"
#include "devlib/codec/link.hpp"
#include "devlib/codec/profile.hpp"

namespace skf::codec {

enum class FrameFormat : u8 { Tagged, IsoChain, Type202 };

enum class HeaderWord : u8 {
  Profile,     // the profile's constant
  DataLength,  // the number of data bytes
  Sectors,     // the 512-byte sectors the frame occupies
};

struct EncoderRow {
  FrameFormat format = FrameFormat::Tagged;
  Sizing sizing = Sizing::LargerField;
  HeaderWord header_word = HeaderWord::Profile;
  bool swap_tag_length = false;    // tag and length in the token's order (else little-endian)
  bool swap_word = false;          // header word in the token's order (else little-endian)
  bool swap_pieces = false;        // each data piece reversed as a whole on a token of the other order
  bool signed_le = false;          // Le counts only above 0 as a signed number
  bool trailer = false;            // the 0x600 trailer word, and a CRC for CLA bits 0x80 and 0x01
  bool limit_is_capacity = false;  // data up to the capacity itself (the buffer holds the rest)
  u32 spare = 0;                   // buffer bytes beyond the capacity
  bool shared_buffer = false;      // the frame lives in the device's transfer area
};

// A built frame: what the exchanger sends, and the number of data bytes placed (with the 0x600
// trailer and CRC). The 0x800 and 0x801 exchangers rewrite header bytes in place.
struct Frame {
  MutableBytes bytes;
  u32 data_length = 0;
};

class Encoder {
 public:
  // The encoder of a device type (its low 16 bits); none for a type without one, a device without
  // the buffer it needs, or without memory.
  static std::unique_ptr<Encoder> create(const DeviceLink& link);

  // Writes the request into the frame buffer. KVR_INVALID_LENGTH when it does not fit; the frame
  // is then not to be sent.
  [[nodiscard]] u32 encode(const Request& request, Frame& frame);

  [[nodiscard]] const Profile& profile() const { return *profile_; }
  [[nodiscard]] u32 capacity() const { return capacity_; }

  Encoder(const EncoderRow& row, const Profile& profile, bool swap_words, u32 capacity, MutableBytes shared);

 private:
  [[nodiscard]] u32 encode_tagged(const Request& request, Frame& frame);
  [[nodiscard]] u32 encode_iso(const Request& request, Frame& frame);
  [[nodiscard]] u32 encode_202(const Request& request, Frame& frame);
  [[nodiscard]] Endian order(bool follows_token) const;

  EncoderRow row_;
  const Profile* profile_;
  bool swap_words_;
  u32 capacity_;
  std::vector<u8> owned_;
  MutableBytes buffer_;
};

// CRC-32 over 32-bit words: polynomial 0x04C11DB7, most significant bit first, no reflection and no
// final XOR. The input is zero-padded to whole little-endian words, each fed from its most
// significant byte down. An empty input gives 0.
[[nodiscard]] u32 KV_CRC32_Words(u32 initial, Bytes data);

}  // namespace skf::codec
