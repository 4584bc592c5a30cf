// Key records to key files and transfer payloads, and the key files themselves.
#include "devlib/keys/key_files.hpp"

#include <array>
#include <span>

#include "base/kvr.hpp"

namespace skf::devlib {

namespace {

constexpr std::uint32_t kFileIds = 4;   // the payload's two u16 file ids
constexpr std::size_t kFcpSizeAt = 17;  // a file's size in its control information: u16, low byte first
constexpr std::uint32_t kDefaultSm2 = 256;
constexpr std::uint32_t kDefaultRsa = 2048;

// How one family files its parts: the file kinds and names, and the ids of the exchange and the
// signing pair (public, private).
struct FamilyFiles {
  ObjectKind public_kind;
  ObjectKind private_kind;
  std::string_view public_name;
  std::string_view private_name;
  std::array<std::uint16_t, 2> exchange;
  std::array<std::uint16_t, 2> signing;
};
constexpr FamilyFiles kRsaFiles{ObjectKind::RsaPublicKey, ObjectKind::RsaPrivateKey, "rsa pubkey", "rsa prikey",
                                {0x2F01, 0x2F02},         {0x2F03, 0x2F04}};
constexpr FamilyFiles kSm2Files{ObjectKind::Sm2PublicKey, ObjectKind::Sm2PrivateKey, "sm2 pubkey", "sm2 prikey",
                                {0x2F05, 0x2F06},         {0x2F07, 0x2F08}};

// The last `length` bytes of a record field.
template <std::size_t N>
Bytes tail(const std::uint8_t (&field)[N], std::uint32_t length) {
  return Bytes(field).last(length);
}

// The header by the rules of `rsa` or SM2, whatever the family bits say.
std::uint32_t fill_header(std::uint32_t attributes, bool rsa, KeyBlob& blob) {
  const FamilyFiles& files = rsa ? kRsaFiles : kSm2Files;
  const std::uint32_t bits = attributes & key::kBits;
  if (bits > (rsa ? key::kMaxRsaBits : key::kMaxSm2Bits)) return KVR_INVALID_PARAM;
  blob.family = attributes & key::kFamily;
  blob.bits = bits != 0 ? bits : rsa ? kDefaultRsa : kDefaultSm2;
  blob.parts = attributes & key::kParts;
  blob.in_container = (attributes & key::kInContainer) != 0;
  blob.signing_pair = (attributes & key::kSigningPair) != 0;
  blob.public_kind = files.public_kind;
  blob.private_kind = files.private_kind;
  const auto& ids = blob.signing_pair ? files.signing : files.exchange;
  blob.public_id = blob.in_container ? ids[0] : 0;
  blob.private_id = blob.in_container ? ids[1] : 0;
  blob.public_length = static_cast<std::uint16_t>(key_public_length(rsa, blob.bits));
  blob.private_length = static_cast<std::uint16_t>(key_private_length(rsa, blob.bits));
  blob.public_name = blob.has_public() ? std::optional(files.public_name) : std::nullopt;
  blob.private_name = blob.has_private() ? std::optional(files.private_name) : std::nullopt;
  blob.payload_length =
      kFileIds + (blob.has_public() ? blob.public_length : 0u) + (blob.has_private() ? blob.private_length : 0u);
  return KVR_SUCCESS;
}

std::uint32_t convert(const DeviceObject& device, const KV_ASYMKEY& record, KeyBlob& blob, bool build_payload,
                      bool rsa) {
  if (const std::uint32_t rejected = fill_header(record.attributes, rsa, blob)) return rejected;
  blob.source = &record;
  if (!build_payload) return KVR_SUCCESS;
  const std::uint32_t n = blob.n();
  const std::uint32_t h = blob.h();
  Writer out(blob.payload.span());
  out.put(Bytes(key_file_ids(device, blob)));
  if (rsa) {
    const KV_RSAKEY& key = record.rsa;
    const auto head = [&] { out.put(blob.bits, Endian::Big).put(tail(key.n, n)).put(tail(key.e, n)); };
    if (blob.has_public()) head();
    if (blob.has_private()) {
      head();
      out.put(tail(key.d, n));
      for (const auto* field : {&key.p, &key.q, &key.dp, &key.dq, &key.qinv}) out.put(tail(*field, h));
    }
  } else {
    const KV_SM2KEY& key = record.sm2;
    if (blob.has_public()) out.put(tail(key.x, n)).put(tail(key.y, n));
    if (blob.has_private()) out.put(tail(key.d, n));
  }
  // The header's lengths are what was written: the bit lengths the header takes all fit.
  return out.ok() && out.size() == blob.payload_length ? KVR_SUCCESS : KVR_INTERNAL_ERROR;
}

}  // namespace

std::uint32_t key_public_length(bool rsa, std::uint32_t bits) {
  return rsa ? kRsaBitsWord + 2 * (bits / 8) : 2 * (bits / 8);
}

std::uint32_t key_private_length(bool rsa, std::uint32_t bits) {
  return rsa ? kRsaBitsWord + 3 * (bits / 8) + 5 * (bits / 16) : bits / 8;
}

std::uint32_t fill_key_header(std::uint32_t attributes, KeyBlob& blob) {
  const std::uint32_t family = attributes & key::kFamily;
  if (family != key::kRsa && family != key::kSm2) return KVR_INVALID_PARAM;
  return fill_header(attributes, family == key::kRsa, blob);
}

std::array<std::uint8_t, 4> key_file_ids(const DeviceObject& device, const KeyBlob& blob) {
  std::array<std::uint8_t, kFileIds> out{};
  Writer(out, device.word_order()).put(blob.public_id).put(blob.private_id);
  return out;
}

std::uint32_t KV_KEY_RecordToFile(const DeviceObject& device, const KV_ASYMKEY& record, KeyBlob& blob,
                                  bool build_payload) {
  const std::uint32_t family = record.attributes & key::kFamily;
  if (family != key::kRsa && family != key::kSm2) return KVR_INVALID_PARAM;
  return convert(device, record, blob, build_payload, family == key::kRsa);
}

std::uint32_t KV_KEY_Sm2ToFile(const DeviceObject& device, const KV_ASYMKEY& record, KeyBlob& blob,
                               bool build_payload) {
  return convert(device, record, blob, build_payload, false);
}

std::uint32_t KV_KEY_RsaToFile(const DeviceObject& device, const KV_ASYMKEY& record, KeyBlob& blob,
                               bool build_payload) {
  return convert(device, record, blob, build_payload, true);
}

std::uint32_t KV_KEY_EnsureFile(const Session& token, ObjectKind kind, std::uint16_t file_id,
                                std::optional<std::string_view> name, std::uint32_t size, std::uint32_t option,
                                bool* created) {
  if (created) *created = false;
  std::array<std::uint8_t, 2> id{};  // select and delete take file ids in host order
  store<u16>(id, file_id, Endian::Little);
  Fcp fcp{};
  const std::uint32_t selected = KV_FS_SelectFcp(token, kSelectFileId, id, &fcp);
  if (selected == KVR_SUCCESS) {
    if (load<u16>(Bytes(fcp).subspan(kFcpSizeAt, 2), Endian::Little) == size) return KVR_SUCCESS;
    if (const std::uint32_t deleted = KV_FS_DeleteFile(token, kDeleteByIds, id, {})) return deleted;
  } else if (selected != KVR_OBJECT_NOT_FOUND) {
    return selected;
  }
  const std::uint32_t made = KV_FS_CreateObject(token, {.kind = static_cast<std::uint32_t>(kind),
                                                        .size = size,
                                                        .name = name,
                                                        .file_id = file_id,
                                                        .extra = static_cast<std::int32_t>(option)});
  if (created) *created = made == KVR_SUCCESS;
  return made;
}

}  // namespace skf::devlib
