/*
 * Ties one encoder and one exchanger to a device. Building stores the frame together with a key of
 * flags, id and parameters, and exchanging sends that stored pair, so a build has to come first.
 */
#include "devlib/codec/codec.hpp"

#include <new>
#include <utility>

#include "base/kvr.hpp"

namespace skf::codec {

std::unique_ptr<Codec> Codec::create(const DeviceLink& link) {
  // The exchanger is chosen by the whole device type, the encoder and profile by its low 16 bits.
  std::unique_ptr<Exchanger> exchanger = Exchanger::create(link);
  if (!exchanger) return nullptr;
  std::unique_ptr<Encoder> encoder = Encoder::create(link);
  if (!encoder) return nullptr;
  const Profile* profile = profile_for(link.device_type);
  if (profile == nullptr) return nullptr;
  try {
    return std::make_unique<Codec>(*profile, std::move(encoder), std::move(exchanger));
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

Codec::Codec(const Profile& profile, std::unique_ptr<Encoder> encoder, std::unique_ptr<Exchanger> exchanger)
    : profile_(&profile), encoder_(std::move(encoder)), exchanger_(std::move(exchanger)) {}

u32 Codec::build(const Request& request) {
  key_ = {.flags = request.flags, .id = request.id, .p1 = request.p1, .p2 = request.p2};
  built_ = encoder_->encode(request, frame_);
  return built_;
}

u32 Codec::exchange(u32 expected, Bytes& answer) {
  answer = {};
  // A failed encode does not assign frame_, which can still describe an earlier command, so the
  // build's error is returned and nothing is sent.
  if (built_ != KVR_SUCCESS) return built_;
  return exchanger_->exchange(key_, frame_, expected, answer);
}

u32 Codec::send(const Request& request, u32 expected, Bytes& answer) {
  // Cleared before the build, so that a request that fails to encode does not leave the caller
  // holding an old view.
  answer = {};
  if (const u32 failed = build(request)) return failed;
  return exchange(expected, answer);
}

Header Codec::header(u32 flags, Command id, u32 p1, u32 p2) const { return profile_->header(flags, id, p1, p2); }

}  // namespace skf::codec
