// Outside bytes straight into the readers that take them: the DER readers of keys and
// certificates, the key-blob conversions and the token's attribute records. The first byte
// chooses the reader and its widths; the rest is its input. Besides the sanitizers, a few
// properties that must hold for any input end the run when broken.
#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <span>
#include <vector>

#include "devlib/core/attribute_list.hpp"
#include "skf/blob.hpp"
#include "skf/der.hpp"

namespace {

using skf::u32;
using skf::u8;

void require(bool holds) {
  if (!holds) std::abort();
}

// A record of type T with the input copied over its front; the rest stays zero.
template <typename T>
T record_of(std::span<const u8> data) {
  T record{};
  std::memcpy(&record, data.data(), std::min(data.size(), sizeof record));
  return record;
}

void der_readers(std::span<const u8> data) {
  const auto length = static_cast<u32>(data.size());
  // Element headers in a walk over the input, as the readers step through it.
  const u8* cursor = data.data();
  auto remaining = static_cast<skf::i32>(length);
  while (remaining > 0) {
    u32 content = 0, tag = 0, cls = 0;
    const u8* before = cursor;
    const u32 flags = skf::der_get_object(&cursor, &content, &tag, &cls, remaining);
    if (flags == skf::kDerError) break;
    remaining -= static_cast<skf::i32>(cursor - before);
    require(remaining >= 0);
  }
  u32 left = length;
  const u8* at = data.data();
  const skf::i32 integer = skf::der_read_integer(&at, &left, nullptr);
  if (integer > 0) {
    std::vector<u8> value(static_cast<std::size_t>(integer));
    require(skf::der_read_integer(&at, &left, value.data()) == integer);
  }

  std::vector<u8> blob(11 * 512 / 2 + 1);
  u32 blob_length = 0;
  skf::der_rsa_prikey_to_blob(data.data(), length, nullptr, &blob_length);
  blob_length = static_cast<u32>(blob.size());
  if (skf::der_rsa_prikey_to_blob(data.data(), length, blob.data(), &blob_length) == 1) {
    require(blob_length <= blob.size());
  }
  std::array<u8, 1024> key{};
  std::array<u8, 4> exponent{};
  u32 key_length = 0;
  skf::der_cert_get_pubkey(data.data(), length, nullptr, &key_length, nullptr);
  key_length = static_cast<u32>(key.size());
  if (skf::der_cert_get_pubkey(data.data(), length, key.data(), &key_length, exponent.data()) == 1) {
    require(key_length <= key.size());
    require(skf::skf_cert_pubkey_cmp(data.data(), length, key.data(), static_cast<skf::i32>(key_length)) == 0);
  }
}

void blob_conversions(std::span<const u8> data, u8 variant) {
  namespace api = skf::api;
  const skf::Bytes bytes(data.data(), data.size());
  RSAPUBLICKEYBLOB rsa{};
  api::rsa_public_from_export(bytes, rsa);
  ECCPUBLICKEYBLOB ecc{};
  api::sm2_public_from_token(bytes, ecc);
  ECCSIGNATUREBLOB signature{};
  api::sm2_signature_from_token(bytes, signature);
  std::vector<u8> out(api::ecc_cipher_blob_size(variant & 1 ? 928 : 64));
  api::ecc_cipher_from_token(bytes, out);

  // Caller blobs read in place: the input is the whole record, its size what the caller holds.
  const std::optional<std::size_t> available =
      variant & 2 ? std::optional<std::size_t>(data.size()) : std::optional<std::size_t>();
  std::vector<u8> held(data.begin(), data.end());
  held.resize(std::max(held.size(), sizeof(ENVELOPEDKEYBLOB) + 1024));
  api::TokenCipher cipher;
  api::ecc_cipher_to_token(*reinterpret_cast<const ECCCIPHERBLOB*>(held.data()), available, cipher);
  require(cipher.length <= cipher.bytes.size());
  api::Envelope envelope;
  api::read_envelope(*reinterpret_cast<const ENVELOPEDKEYBLOB*>(held.data()), available, envelope);
  const auto priv = record_of<RSAPRIVATEKEYBLOB>(data);
  KV_ASYMKEY record{};
  u32 size_bits = 0;
  api::rsa_private_to_record(priv, record, size_bits);
  (void)api::rsa_exponent(record_of<RSAPUBLICKEYBLOB>(data).PublicExponent);
}

// Parsed, written out and parsed again, a list keeps its entries.
void attribute_records(std::span<const u8> data, u8 variant) {
  using skf::devlib::AttributeList;
  const int tag_width = (variant & 7) + 1;
  const int length_width = ((variant >> 3) & 7) + 1;
  const skf::Endian order = variant & 0x40 ? skf::Endian::Big : skf::Endian::Little;
  AttributeList list;
  if (list.parse(order, tag_width, length_width, skf::Bytes(data.data(), data.size())) == AttributeList::kFailed)
    return;
  auto it = list.create_iterator();
  while (auto entry = it.next()) {
    std::array<u8, 64> buffer{};
    skf::i32 length = static_cast<skf::i32>(buffer.size());
    list.get_bytes(entry->id, buffer.data(), &length);
    (void)list.get_u32(entry->id, 0);
    (void)list.get_double_as_int(entry->id, 0.0);
  }
  std::vector<u8> written;
  const u32 length = list.serialize(order, tag_width, length_width, &written);
  if (length == AttributeList::kFailed || length == 0) return;
  AttributeList again;
  require(again.parse(order, tag_width, length_width, skf::Bytes(written.data(), length)) == 0);
  require(again.count() == list.count());
  AttributeList::free_buffer(&written);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const u8 selector = data[0];
  const std::span<const u8> input(data + 1, size - 1);
  switch (selector % 3) {
    case 0: der_readers(input); break;
    case 1: blob_conversions(input, static_cast<u8>(selector / 3)); break;
    default: attribute_records(input, static_cast<u8>(selector / 3)); break;
  }
  return 0;
}
