// Vendor management commands and the token's information block (slots 93, 94, 140, 176, 177).
#include "devlib/core/management.hpp"

#include <algorithm>
#include <array>

#include "base/build_settings.hpp"
#include "base/bytes.hpp"
#include "base/kvr.hpp"
#include "devlib/core/session.hpp"

using skf::Bytes;
using skf::codec::Command;
using skf::devlib::Session;
using skf::devlib::with_device;

namespace {

constexpr std::uint32_t kManageEnable = 1;
constexpr std::uint32_t kManageQuery = 2;  // also the read's, which P2 tells apart
constexpr std::uint32_t kManageRead = 90;  // P2 of the read, under P1 2
constexpr std::uint32_t kManageAnswer = 128;
constexpr std::uint32_t kReadInfo = 0;
constexpr std::uint32_t kCloseDebugPort = 1;
constexpr std::uint32_t kInfoBlock = 512;
constexpr std::size_t kInfoHeader = 12;  // 8 header bytes and the record count
constexpr std::size_t kCountOffset = 8;

// Copies an answer that fits the caller's room; the room needed is not written back.
std::uint32_t copy_out(Bytes answer, std::uint8_t* buffer, std::uint32_t* length) {
  if (answer.size() > *length) return skf::KVR_NOT_ENOUGH_MEMORY;
  if (buffer) std::ranges::copy(answer, buffer);
  *length = static_cast<std::uint32_t>(answer.size());
  return skf::KVR_SUCCESS;
}

// The information block's length by its records, or 0 when they run past what arrived.
std::size_t info_length(Bytes answer) {
  skf::Reader reader(answer);
  std::uint32_t count = 0;
  if (!reader.skip(kCountOffset) || !reader.read(count)) return 0;
  // A count of zero or below has no records.
  for (std::int32_t i = 0; i < static_cast<std::int32_t>(count); ++i) {
    std::uint32_t tag = 0;
    std::uint32_t size = 0;
    if (!reader.read(tag) || !reader.read(size) || !reader.skip(size)) return 0;
  }
  return answer.size() - reader.remaining();
}

}  // namespace

std::uint32_t KV_DEV_ManageEnable(std::uint32_t device) {
  return with_device(device, [&](Session& session) {
    return session.send({.id = Command::Manage, .p1 = kManageEnable, .le = skf::settings::kManageEnableGuard}).result();
  });
}

std::uint32_t KV_DEV_ManageQuery(std::uint32_t device, std::uint32_t* value) {
  return with_device(device, [&](Session& session) {
    const skf::devlib::Answer answer =
        session.send({.id = Command::Manage, .p1 = kManageQuery, .le = skf::settings::kManageQueryGuard}, 4);
    if (const std::uint32_t failed = answer.need(4)) return failed;
    if (value) *value = skf::load<skf::u32>(answer.data().first(4), skf::Endian::Little);
    return skf::KVR_SUCCESS;
  });
}

std::uint32_t KV_DEV_ManageRead(std::uint32_t device, std::uint32_t selector, std::uint32_t length_word,
                                std::uint8_t* buffer, std::uint32_t* length) {
  if (!length || length_word == 0) return skf::KVR_INVALID_PARAM;
  return with_device(device, [&](Session& session) {
    std::array<std::uint8_t, 4> wire{};
    skf::store<skf::u32>(wire, selector, skf::Endian::Little);
    const std::array pieces{Bytes(wire)};
    const skf::devlib::Answer answer =
        session.send({.id = Command::Manage, .p1 = kManageQuery, .p2 = kManageRead, .le = length_word, .data = pieces},
                     kManageAnswer);
    if (!answer.ok()) return answer.result();
    return copy_out(answer.data(), buffer, length);
  });
}

std::uint32_t KV_DEV_GetTlvInfo(std::uint32_t device, std::uint8_t* buffer, std::uint32_t* length) {
  if (!length) return skf::KVR_INVALID_PARAM;
  return with_device(device, [&](Session& session) {
    const skf::devlib::Answer answer =
        session.send({.id = Command::DeviceTlv, .p1 = kReadInfo, .le = kInfoBlock}, kInfoBlock);
    if (!answer.ok()) return answer.result();
    // The count and lengths are the token's: the block ends where its records do, within the answer.
    const Bytes received = answer.data().first(std::min<std::size_t>(answer.data().size(), kInfoBlock));
    const std::size_t size = info_length(received);
    if (size < kInfoHeader) return skf::KVR_INTERNAL_ERROR;
    return copy_out(received.first(size), buffer, length);
  });
}

std::uint32_t KV_DEV_CloseJtag(std::uint32_t device) {
  return with_device(device, [&](Session& session) {
    return session.send({.id = Command::DeviceTlv, .p1 = kCloseDebugPort}).result();
  });
}
