// The command codec: one per open device. A device operation builds a command from its id,
// parameter words and data pieces, then exchanges it with the token and reads the answer, all
// under the device's transport lock:
//
//   std::array pieces{Bytes(code)};
//   if (u32 failed = codec.build({.id = Command::VerifyPin, .p1 = admin ? 1u : 0u, .data = pieces})) return failed;
//   Bytes answer;
//   return codec.exchange(0, answer);        // or codec.send(request, expected, answer)
//
// The answer is a view into the codec's buffer, valid until the next exchange on the device.
#pragma once

#include <memory>

#include "base/kvr.hpp"
#include "devlib/codec/encoder.hpp"
#include "devlib/codec/exchanger.hpp"
#include "devlib/codec/link.hpp"
#include "devlib/codec/profile.hpp"

namespace skf::codec {

class Codec {
 public:
  // The codec of the link's device type; none when the type lacks a profile, encoder or exchanger
  // (0x600 has no exchanger), when the link lacks what they need, or without memory.
  static std::unique_ptr<Codec> create(const DeviceLink& link);

  // Writes the command's frame. KVR_INVALID_LENGTH when it does not fit the frame: nothing is
  // then sent until the next build.
  [[nodiscard]] u32 build(const Request& request);

  // Sends the last built frame (again, when called twice) and reads its answer.
  [[nodiscard]] u32 exchange(u32 expected, Bytes& answer);

  // build, then exchange.
  [[nodiscard]] u32 send(const Request& request, u32 expected, Bytes& answer);

  // What the profile sends a command as; secure messaging MACs these bytes.
  [[nodiscard]] Header header(u32 flags, Command id, u32 p1, u32 p2) const;
  [[nodiscard]] u32 header_length() const { return profile_->header_length; }
  [[nodiscard]] u32 request_tag() const { return profile_->request_tag; }
  [[nodiscard]] u32 response_tag() const { return profile_->response_tag; }

  Codec(const Profile& profile, std::unique_ptr<Encoder> encoder, std::unique_ptr<Exchanger> exchanger);

 private:
  const Profile* profile_;
  std::unique_ptr<Encoder> encoder_;
  std::unique_ptr<Exchanger> exchanger_;
  CommandKey key_;
  Frame frame_;
  u32 built_ = KVR_INTERNAL_ERROR;  // the last build's result; nothing is built yet
};

}  // namespace skf::codec
