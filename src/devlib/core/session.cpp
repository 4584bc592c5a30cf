/*
 * Runs commands on a device under its transport lock, which a Session takes when made and gives
 * back when destroyed, and checks the length of each answer before it is read.
 */
#include "devlib/core/session.hpp"

#include <cstring>

namespace skf::devlib {

std::uint32_t Answer::copy_to(MutableBytes out) const {
  if (const std::uint32_t result = need(out.size())) return result;
  // An empty view may hold a null pointer, which memcpy must not get even for zero bytes.
  if (!out.empty()) std::memcpy(out.data(), data_.data(), out.size());
  return KVR_SUCCESS;
}

std::uint32_t Answer::read_u8(std::uint32_t& value) const {
  if (const std::uint32_t result = need(1)) return result;
  value = data_[0];
  return KVR_SUCCESS;
}

Session::Session(DeviceObject& device) : device_(device) {
  // Its result is not examined: a device without a mutex counts as locked.
  const LibraryObject& library = *device_.library;
  library.methods->LockDev(library.context, platform::kWaitForever);
}

Session::~Session() {
  const LibraryObject& library = *device_.library;
  library.methods->UnlockDev(library.context);
}

Answer Session::send(const codec::Request& request, std::uint32_t expected) const {
  if (!device_.codec) return {KVR_INTERNAL_ERROR, {}};
  Bytes answer;
  const std::uint32_t result = device_.codec->send(request, expected, answer);
  // On failure the view is dropped, so nobody reads the bytes of a failed exchange.
  return {result, result == KVR_SUCCESS ? answer : Bytes{}};
}

}  // namespace skf::devlib
