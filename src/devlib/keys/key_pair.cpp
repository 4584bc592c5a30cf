// Key-pair generation, import and reading keys back (slots 55-57).
#include "devlib/keys/key_pair.hpp"

#include <algorithm>
#include <array>
#include <cstddef>
#include <iterator>
#include <new>
#include <utility>

#include "base/kvr.hpp"
#include "devlib/core/container.hpp"
#include "devlib/keys/transfer.hpp"
#include "devlib/token/file_system.hpp"

namespace skf::devlib {

using codec::Command;
namespace build_flag = codec::build_flag;

namespace {

constexpr std::uint32_t kRsaBitsUnit = 0x100;

// Whose key it is: a container's, kept in its key files, or the device's.
struct KeyOwner {
  DeviceObject& device;
  ContainerObject* container = nullptr;

  [[nodiscard]] std::uint32_t& key_word() const { return container ? container->key_word : device.key_word; }
};

// Runs body(session, owner) for a container handle or, for a device key, a device handle.
template <typename Body>
std::uint32_t with_owner(std::uint32_t handle, bool in_container, Body&& body) {
  if (in_container) {
    return with_member<ContainerObject>(handle, [&](const Session& token, ContainerObject& container) {
      return body(token, KeyOwner{token.device(), &container});
    });
  }
  return with_device(handle, [&](const Session& token) { return body(token, KeyOwner{token.device()}); });
}

// The key files that one call made. When the call fails they are deleted again; files that were
// there before keep the key they hold.
class NewKeyFiles {
 public:
  std::uint32_t ensure(const Session& token, const KeyBlob& blob, bool private_part, std::uint32_t attributes) {
    const std::uint16_t id = private_part ? blob.private_id : blob.public_id;
    bool created = false;
    const std::uint32_t result = KV_KEY_EnsureFile(token, private_part ? blob.private_kind : blob.public_kind, id,
                                                   private_part ? blob.private_name : blob.public_name,
                                                   private_part ? blob.private_length : blob.public_length,
                                                   private_part ? attributes & key::kCreationOption : 0, &created);
    if (created) {
      store<u16>(MutableBytes(ids_).subspan(count_ * 2, 2), id, Endian::Little);  // host order
      ++count_;
    }
    return result;
  }

  void remove(const Session& token) const {
    if (count_ > 0) (void)KV_FS_DeleteFile(token, kDeleteByIds, Bytes(ids_).first(count_ * 2), {});
  }

 private:
  std::array<std::uint8_t, 4> ids_{};
  std::size_t count_ = 0;
};

// Runs body(files) and, when it fails, deletes the key files it made.
template <typename Body>
std::uint32_t removing_new_files_on_failure(const Session& token, Body&& body) {
  NewKeyFiles files;
  std::uint32_t result = KVR_NOT_ENOUGH_MEMORY;
  try {
    result = std::forward<Body>(body)(files);
  } catch (const std::bad_alloc&) {
    files.remove(token);  // memory ran out once the files were made: they go too
    throw;
  }
  if (result != KVR_SUCCESS) files.remove(token);
  return result;
}

// Where the values of a key answer lie: the public part when it was asked for, then the private.
struct KeyLayout {
  bool rsa = false;
  std::uint32_t bits = 0;
  bool public_part = false;
  bool private_part = false;

  [[nodiscard]] std::size_t n() const { return bits / 8; }
  [[nodiscard]] std::size_t h() const { return bits / 16; }
  [[nodiscard]] std::uint32_t length() const {
    return (public_part ? key_public_length(rsa, bits) : 0) + (private_part ? key_private_length(rsa, bits) : 0);
  }
};

KeyLayout layout_of(const KeyBlob& blob, bool public_part, bool private_part) {
  return {.rsa = blob.rsa(), .bits = blob.bits, .public_part = public_part, .private_part = private_part};
}

// A value right-aligned in its record field, the bytes before it zero.
template <std::size_t N>
void put_right(std::uint8_t (&field)[N], Bytes value) {
  const auto start = std::end(field) - static_cast<std::ptrdiff_t>(value.size());
  std::fill(std::begin(field), start, std::uint8_t{0});
  std::copy(value.begin(), value.end(), start);
}

// Writes the values of a key answer into the record's fields of its family. An answer shorter
// than the parts it must hold gives KVR_INTERNAL_ERROR and leaves the record untouched.
std::uint32_t store_answer(Bytes answer, const KeyLayout& layout, KV_ASYMKEY& record) {
  if (answer.size() < layout.length()) return KVR_INTERNAL_ERROR;
  std::size_t at = 0;
  const auto take = [&](std::size_t length) {
    const Bytes value = answer.subspan(at, length);
    at += length;
    return value;
  };
  const std::size_t n = layout.n();
  if (layout.rsa) {
    KV_RSAKEY& key = record.rsa;
    if (layout.public_part) {
      at += kRsaBitsWord;
      put_right(key.n, take(n));
      put_right(key.e, take(n));
    }
    if (layout.private_part) {
      at += kRsaBitsWord + 2 * n;  // its own bit length, modulus and exponent
      put_right(key.d, take(n));
      for (auto* field : {&key.p, &key.q, &key.dp, &key.dq, &key.qinv}) put_right(*field, take(layout.h()));
    }
  } else {
    KV_SM2KEY& key = record.sm2;
    if (layout.public_part) {
      put_right(key.x, take(n));
      put_right(key.y, take(n));
    }
    if (layout.private_part) put_right(key.d, take(n));
  }
  return KVR_SUCCESS;
}

std::uint32_t generate_with(const Session& token, const KeyOwner& owner, KV_ASYMKEY& record, NewKeyFiles& files,
                            const PairCommand& command) {
  const std::uint32_t attributes = record.attributes;
  KeyBlob blob;
  const std::uint32_t header = attributes | key::kParts | (owner.container ? key::kInContainer : 0);
  if (const std::uint32_t rejected = fill_key_header(header, blob)) return rejected;
  KeyAuthorisation authorisation;
  if (owner.container) {
    if (const std::uint32_t failed = files.ensure(token, blob, false, attributes)) return failed;
    if (const std::uint32_t failed = files.ensure(token, blob, true, attributes)) return failed;
    authorisation = container_authorisation(token, *owner.container->application);
  }
  owner.key_word() |= blob.family | blob.bits;
  const auto ids = key_file_ids(owner.device, blob);
  if (const std::uint32_t generated = command(Bytes(ids), authorisation)) return generated;
  if (owner.container) owner.container->key_word = attributes;
  if ((attributes & key::kNoReadBack) != 0) return KVR_SUCCESS;

  // A container's private key stays on the token; a device pair is the host's, both parts.
  const bool with_private = owner.container == nullptr;
  const std::uint32_t read = ((attributes | key::kPublic) & ~key::kPrivate) | (with_private ? key::kPrivate : 0);
  const std::array pieces{Bytes(ids), authorisation.code_bytes()};
  const std::uint32_t flags = authorisation.flags;
  const KeyLayout layout = layout_of(blob, true, with_private);
  const std::uint32_t expected = layout.length();
  const Answer answer = token.send(
      {.id = Command::ReadKeyPair, .flags = flags, .p1 = read, .p2 = read, .le = expected, .data = pieces}, expected);
  if (!answer.ok()) return answer.result();
  if (const std::uint32_t stored = store_answer(answer.data(), layout, record)) return stored;
  record.attributes = with_private ? attributes | key::kPrivate : attributes & ~key::kPrivate;
  return KVR_SUCCESS;
}

// Slot 55: command 26 makes the pair in the two key files, or the device's own pair (file ids 0).
std::uint32_t generate(const Session& token, const KeyOwner& owner, KV_ASYMKEY& record, NewKeyFiles& files) {
  const std::uint32_t attributes = record.attributes;
  return generate_with(token, owner, record, files, [&](Bytes ids, const KeyAuthorisation& authorisation) {
    const std::array pieces{ids, authorisation.code_bytes()};
    return token
        .send({.id = Command::GenKeyPair,
               .flags = authorisation.flags,
               .p1 = attributes,
               .p2 = attributes,
               .data = pieces})
        .result();
  });
}

std::uint32_t import(const Session& token, const KeyOwner& owner, const KV_ASYMKEY& record, NewKeyFiles& files) {
  const std::uint32_t attributes = record.attributes;
  KeyBlob blob;
  if (const std::uint32_t rejected = KV_KEY_RecordToFile(owner.device, record, blob, true)) return rejected;
  if (owner.container) {
    if (blob.has_public()) {
      if (const std::uint32_t failed = files.ensure(token, blob, false, attributes)) return failed;
    }
    if (blob.has_private()) {
      if (const std::uint32_t failed = files.ensure(token, blob, true, attributes)) return failed;
    }
  }
  owner.key_word() |= blob.family | blob.bits;

  // A private part travels only under the key-transfer encryption, which flag 2 announces.
  std::uint32_t flags = 0;
  Bytes data = blob.payload_bytes();
  SecretBytes wrapped;
  if (blob.has_private()) {
    wrapped.resize(transfer_size(owner.device, blob.payload_length));
    if (const std::uint32_t failed = KV_KEY_WrapForTransfer(token, data, wrapped, nullptr)) return failed;
    data = wrapped;
    flags = build_flag::kProtected;
  }
  // The code comes after the encryption: its challenge (P1 0) leaves the transfer's (P1 1) valid.
  KeyAuthorisation authorisation;
  if (owner.container) {
    authorisation = container_authorisation(token, *owner.container->application);
    if (authorisation.with_code || blob.has_private()) flags |= authorisation.flags;  // a public key alone: plain
  }
  const std::array pieces{data, authorisation.code_bytes()};
  if (const std::uint32_t imported =
          token.send({.id = Command::ImportKeyPair, .flags = flags, .p1 = attributes, .p2 = attributes, .data = pieces})
              .result()) {
    return imported;
  }
  if (owner.container) owner.container->key_word = attributes;
  return KVR_SUCCESS;
}

std::uint32_t export_key(const Session& token, ContainerObject& container, KV_ASYMKEY& record) {
  const std::uint32_t attributes = record.attributes;
  KeyBlob blob;
  if (const std::uint32_t rejected = fill_key_header(attributes, blob)) return rejected;
  KeyAuthorisation authorisation;
  if (blob.has_private()) {
    if (blob.in_container) {
      authorisation = container_authorisation(token, *container.application);
    } else if (token.device().has_feature(devinfo::kFeatureContainerAuth)) {
      authorisation.flags = build_flag::kContainer;
    }
  }
  const auto ids = key_file_ids(token.device(), blob);
  const std::array pieces{Bytes(ids), authorisation.code_bytes()};
  KeyLayout layout = layout_of(blob, blob.has_public(), blob.has_private());
  const std::uint32_t expected = layout.length();
  const Answer answer = token.send({.id = Command::ReadKeyPair,
                                    .flags = authorisation.flags,
                                    .p1 = attributes,
                                    .p2 = attributes,
                                    .le = expected,
                                    .data = pieces},
                                   expected);
  if (!answer.ok()) return answer.result() == KVR_OBJECT_NOT_FOUND ? KVR_KEY_NOT_FOUND : answer.result();
  if (blob.rsa()) {
    // The answer starts with the key's own bit length, which lays out the rest; it must fit the
    // record's fields and the attribute word.
    if (const std::uint32_t short_answer = answer.need(kRsaBitsWord)) return short_answer;
    const std::uint32_t bits = load<u32>(answer.data().first(kRsaBitsWord), Endian::Big);
    if (bits == 0 || bits > key::kMaxRsaBits || bits % kRsaBitsUnit != 0) return KVR_INTERNAL_ERROR;
    layout.bits = bits;
  }
  if (const std::uint32_t stored = store_answer(answer.data(), layout, record)) return stored;
  record.attributes |= layout.bits;
  (blob.in_container ? container.key_word : token.device().key_word) |= layout.bits;
  return KVR_SUCCESS;
}

// Runs a generation or import for the record's owner, a container or the device: the key files
// that a failing call made are deleted again.
template <typename Record, typename Operation>
std::uint32_t on_key_owner(std::uint32_t handle, Record* record, Operation&& operation) {
  if (handle == 0) return KVR_INVALID_HANDLE;
  if (!record) return KVR_INVALID_PARAM;
  return with_owner(handle, (record->attributes & key::kInContainer) != 0,
                    [&](const Session& token, const KeyOwner& owner) {
                      return removing_new_files_on_failure(
                          token, [&](NewKeyFiles& files) { return operation(token, owner, *record, files); });
                    });
}

}  // namespace

std::uint32_t generate_in_container(const Session& token, ContainerObject& container, KV_ASYMKEY& record,
                                    const PairCommand& command) {
  return removing_new_files_on_failure(token, [&](NewKeyFiles& files) {
    return generate_with(token, KeyOwner{token.device(), &container}, record, files, command);
  });
}

KeyAuthorisation container_authorisation(const Session& token, const ApplicationObject& application) {
  KeyAuthorisation out;
  if (application.kept_pin_length != 0 &&
      KV_SM_AuthCode(token, application.kept_pin.span(), application.kept_pin_length, out.code.span()) == KVR_SUCCESS) {
    out.with_code = true;
    out.flags = (application.flags & kAppByFingerprint) != 0 ? build_flag::kCodeFingerprint : build_flag::kCode;
    return out;
  }
  out.flags = token.device().has_feature(devinfo::kFeatureContainerAuth) ? build_flag::kContainer : 0;
  return out;
}

}  // namespace skf::devlib

using skf::devlib::Session;

std::uint32_t KV_KEY_GenKeyPair(std::uint32_t handle, KV_ASYMKEY* record) {
  return skf::devlib::on_key_owner(handle, record, skf::devlib::generate);
}

std::uint32_t KV_KEY_ImportKeyPair(std::uint32_t handle, const KV_ASYMKEY* record) {
  return skf::devlib::on_key_owner(handle, record, skf::devlib::import);
}

std::uint32_t KV_KEY_ExportPublic(std::uint32_t container, KV_ASYMKEY* record) {
  using namespace skf::devlib;
  if (!record) return skf::KVR_INVALID_PARAM;
  return with_member<ContainerObject>(
      container, [&](const Session& token, ContainerObject& object) { return export_key(token, object, *record); });
}
