// Container key pairs made from a mnemonic, the container-key command and deleting a pair's key
// files (slots 136, 137, 141 and 154).
#include "devlib/keys/key_pair_variants.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include "base/caller_memory.hpp"
#include "base/kvr.hpp"
#include "devlib/core/container.hpp"
#include "devlib/keys/hd_wallet.hpp"
#include "devlib/keys/key_pair.hpp"

namespace skf::devlib {

using codec::Command;

namespace {

constexpr std::uint32_t kMnemonicAnswer = 512;           // the most a new mnemonic's index list takes
constexpr std::uint32_t kGenerationFailed = 0xE800007D;  // the token did not make the pair
constexpr std::uint32_t kTokenMnemonic = 0;              // P2 of command 69: the token picks the mnemonic
constexpr std::uint32_t kCallerMnemonic = 1;             // P2 of command 69: the caller's mnemonic follows
constexpr std::uint32_t kMaxDataLength = 0xFFFF;         // the u16 data length of command 70
constexpr std::uint32_t kRsa1024 = 1024;
constexpr std::uint32_t kRsa1024Answer = 128;
constexpr std::uint32_t kRsaAnswer = 256;

// The key files of a container's pair: public, then private, by family and pair; none for another
// family.
struct PairFiles {
  std::uint16_t public_id = 0;
  std::uint16_t private_id = 0;
};
// The step of 2 puts the signing pair's files just above the other pair's. RSA gives 0x2F01 and
// 0x2F02, or 0x2F03 and 0x2F04 for signing; SM2 gives 0x2F05 and 0x2F06, or 0x2F07 and 0x2F08. The
// sums are int, so the braces need the casts back to 16 bits.
PairFiles pair_files(std::uint32_t family, bool signing_pair) {
  const auto step = static_cast<std::uint16_t>(signing_pair ? 2 : 0);
  if (family == key::kRsa)
    return {static_cast<std::uint16_t>(0x2F01 + step), static_cast<std::uint16_t>(0x2F02 + step)};
  if (family == key::kSm2)
    return {static_cast<std::uint16_t>(0x2F05 + step), static_cast<std::uint16_t>(0x2F06 + step)};
  return {};
}

bool signing_pair(std::uint32_t attributes) { return (attributes & key::kSigningPair) != 0; }

// A mnemonic text made for the caller. It is handed over only when the whole generation succeeds;
// otherwise it is wiped and freed here.
class CallerText {
 public:
  CallerText() = default;
  // The object owns a raw buffer, so a copy would wipe and free it twice.
  CallerText(const CallerText&) = delete;
  CallerText& operator=(const CallerText&) = delete;
  ~CallerText() {
    if (!text_) return;
    secure_wipe({reinterpret_cast<std::uint8_t*>(text_), std::size_t{length_} + 1});  // its zero-filled buffer
    free_for_caller(text_);
  }

  // Meant for one call per object: text_ goes in as the output pointer, and what it held before is
  // not freed here.
  std::uint32_t make(Bytes indices) { return KV_HDW_IndicesToWords(indices, &text_, &length_); }
  // Leaves text_ null, so the destructor does nothing and the buffer belongs to whoever took it.
  char* release() { return std::exchange(text_, nullptr); }

 private:
  char* text_ = nullptr;
  std::uint32_t length_ = 0;
};

// Command 69 with the given P2 and its data between the file ids and the code. A refusal of the
// token is reported as the generation's own failure.
Answer send_generation(const Session& token, std::uint32_t attributes, std::uint32_t p2, Bytes ids, Bytes indices,
                       const KeyAuthorisation& authorisation, std::uint32_t expected) {
  // The pieces are views, so the ids, the index list and the authorisation must live until send
  // returns. The list is empty when the token picks the mnemonic.
  const std::array pieces{ids, indices, authorisation.code_bytes()};
  const Answer answer = token.send({.id = Command::GenKeyPairEx,
                                    .flags = authorisation.flags,
                                    .p1 = attributes,
                                    .p2 = p2,
                                    .le = expected,
                                    .data = pieces},
                                   expected);
  return answer.ok() ? answer : Answer(kGenerationFailed, {});
}

// The key file comes from the container's family and the record's signing-pair bit, while the key
// material sent after the data comes from the record itself.
std::uint32_t key_command(const Session& token, ContainerObject& container, const KV_ASYMKEY& record, Bytes data,
                          std::uint8_t* output, std::uint32_t& output_length) {
  // A key word without a family is filled by scanning the container. It is tested again because a
  // scan can succeed and still find no family.
  if ((container.key_word & key::kFamily) == 0) {
    if (const std::uint32_t failed = KV_CTN_ScanKeyTypes(token, container, nullptr)) return failed;
    if ((container.key_word & key::kFamily) == 0) return KVR_OBJECT_NOT_FOUND;
  }
  // RSA wins when both bits are set. That can happen: generate_with adds the new family to the key
  // word before it sends its command, and a failed command leaves it there.
  const std::uint32_t family = (container.key_word & key::kRsa) != 0 ? key::kRsa : container.key_word & key::kSm2;
  if (family == 0) return KVR_NOT_SUPPORT;  // a family without key files of its own
  const std::uint16_t file = pair_files(family, signing_pair(record.attributes)).private_id;

  KeyBlob blob;
  if (const std::uint32_t rejected = KV_KEY_RecordToFile(token.device(), record, blob, true)) return rejected;
  // RSA answers have a fixed size: 128 bytes for a 1024-bit key and 256 for other sizes. For SM2
  // as many bytes are expected as were sent, so 32 bytes of data ask for 32 back.
  const std::uint32_t expected =
      blob.rsa() ? (blob.bits == kRsa1024 ? kRsa1024Answer : kRsaAnswer) : static_cast<std::uint32_t>(data.size());
  std::array<std::uint8_t, 4> head{};
  // The file id and the data length go in the token's word order. With big-endian order, file
  // 0x2F02 and 16 bytes of data give 2F 02 00 10.
  Writer(head, token.device().word_order()).put(file).put(static_cast<u16>(data.size()));
  const KeyAuthorisation authorisation = container_authorisation(token, *container.application);
  // The record's payload goes without its first 4 bytes, so it must hold at least that many.
  const std::array pieces{Bytes(head), data, blob.payload_bytes().subspan(4), authorisation.code_bytes()};
  const Answer answer = token.send({.id = Command::ContainerKey,
                                    .flags = authorisation.flags,  // flag 1 only with a code at the end
                                    .p1 = blob.family,
                                    .le = expected,
                                    .data = pieces},
                                   expected);
  if (!answer.ok()) return answer.result();
  const Bytes got = answer.data();
  // The room is checked even when output is null, so a caller who wants only the length must still
  // pass a large enough value. On this failure neither the buffer nor the length is changed,
  // though the token has already run the command.
  if (got.size() > output_length) return KVR_NOT_ENOUGH_MEMORY;
  output_length = static_cast<std::uint32_t>(got.size());
  if (output) std::ranges::copy(got, output);
  return KVR_SUCCESS;
}

// The login and family checks come before the first deletion, so a rejected request removes
// nothing. The public file goes first: if that fails, the private file stays, and if the private
// deletion fails, the public file is not restored.
std::uint32_t delete_parts(const Session& token, const ContainerObject& container, std::uint32_t attributes) {
  const ApplicationObject& application = *container.application;
  const bool public_part = (attributes & key::kPublic) != 0;
  const bool private_part = (attributes & key::kPrivate) != 0;
  if (private_part && application.kept_pin_length == 0) return KVR_USER_NEED_LOGIN;
  const std::uint32_t family = attributes & key::kFamily;
  // Comparing for equality also rejects a request that names both families at once.
  if (family != key::kRsa && family != key::kSm2) return KVR_NOT_SUPPORT;
  const PairFiles files = pair_files(family, signing_pair(attributes));
  const auto remove = [&](std::uint16_t file, const Authorisation& authorisation) {
    // File 0x2F05 is stored as 05 2F.
    std::array<std::uint8_t, 2> id{};  // deletion takes file ids in host order
    store<u16>(id, file, Endian::Little);
    const std::uint32_t deleted = KV_FS_DeleteFile(token, kDeleteByIds, id, authorisation);
    return deleted == KVR_OBJECT_NOT_FOUND ? KVR_KEY_NOT_FOUND : deleted;
  };
  if (public_part) {
    if (const std::uint32_t failed = remove(files.public_id, {})) return failed;
  }
  if (private_part) {
    // Tells the authorisation how the kept PIN was verified, the same flag by which
    // container_authorisation picks its build flag.
    const std::uint32_t by_fingerprint = (application.flags & kAppByFingerprint) != 0 ? 1 : 0;
    return remove(files.private_id, kept_authorisation(application, by_fingerprint));
  }
  return KVR_SUCCESS;
}

}  // namespace

}  // namespace skf::devlib

using skf::Bytes;
using skf::devlib::ContainerObject;
using skf::devlib::KeyAuthorisation;
using skf::devlib::Session;

std::uint32_t KV_CTN_GenKeyPairEx(std::uint32_t container, KV_ASYMKEY* record, char** mnemonic) {
  using namespace skf::devlib;
  if (container == 0) return skf::KVR_INVALID_HANDLE;
  if (!record) return skf::KVR_INVALID_PARAM;
  return with_member<ContainerObject>(container, [&](const Session& token, ContainerObject& object) {
    // Declared outside the command because the public key is read back after it. If that step
    // fails, the text is still held here and is wiped.
    CallerText text;
    const std::uint32_t attributes = record->attributes;
    const std::uint32_t made =
        generate_in_container(token, object, *record, [&](Bytes ids, const KeyAuthorisation& authorisation) {
          const Answer answer =
              send_generation(token, attributes, kTokenMnemonic, ids, {}, authorisation, kMnemonicAnswer);
          // Without a place for the mnemonic the token's index list is dropped and the pair is
          // kept. A failed conversion to words counts as a failed generation, so the new key files
          // are deleted again.
          if (!answer.ok() || !mnemonic) return answer.result();
          return text.make(answer.data());
        });
    // The caller's pointer is written only on success and is left as it was otherwise.
    if (made == skf::KVR_SUCCESS && mnemonic) *mnemonic = text.release();
    return made;
  });
}

std::uint32_t KV_CTN_GenKeyPairEx2(std::uint32_t container, KV_ASYMKEY* record, const char* mnemonic) {
  using namespace skf::devlib;
  if (container == 0) return skf::KVR_INVALID_HANDLE;
  if (!record || !mnemonic) return skf::KVR_INVALID_PARAM;
  return with_member<ContainerObject>(container, [&](const Session& token, ContainerObject& object) {
    const std::uint32_t attributes = record->attributes;
    return generate_in_container(token, object, *record, [&](Bytes ids, const KeyAuthorisation& authorisation) {
      std::array<std::uint16_t, kMaxMnemonicWords> indices{};
      // The indices are the mnemonic in another form, so they are wiped on every way out, a
      // rejected text included.
      const skf::WipeOnExit wipe(indices);
      std::uint32_t length = 0;
      // This runs once the key files exist, so a rejected mnemonic returns through
      // generate_in_container, which deletes the files this call made. The length counts bytes,
      // not words: 12 words of 2 bytes each give 24.
      if (const std::uint32_t rejected = KV_HDW_WordsToIndices(indices, length, mnemonic)) return rejected;
      const Bytes list(reinterpret_cast<const std::uint8_t*>(indices.data()), length);  // host order
      return send_generation(token, attributes, kCallerMnemonic, ids, list, authorisation, 0).result();
    });
  });
}

std::uint32_t KV_CTN_KeyCommand70(std::uint32_t container, const KV_ASYMKEY* record, const std::uint8_t* data,
                                  std::uint32_t length, std::uint8_t* output, std::uint32_t* output_length) {
  using namespace skf::devlib;
  // A zero handle gives KVR_INVALID_PARAM here, not the KVR_INVALID_HANDLE of the other slots in
  // this group. A null output is accepted.
  if (!record || !data || length == 0 || !output_length || container == 0) return skf::KVR_INVALID_PARAM;
  // Keeps the later cast to 16 bits exact; a length of 0x10000 would otherwise be sent as 0.
  if (length > kMaxDataLength) return skf::KVR_INVALID_PARAM;
  // The key is sent as it is: a private part would cross the wire in the clear.
  if ((record->attributes & key::kPrivate) != 0) return skf::KVR_NOT_SUPPORT;
  return with_member<ContainerObject>(container, [&](const Session& token, ContainerObject& object) {
    return key_command(token, object, *record, Bytes(data, length), output, *output_length);
  });
}

std::uint32_t KV_CTN_DeleteAsymKey(std::uint32_t container, std::uint32_t attributes) {
  using namespace skf::devlib;
  if (container == 0) return skf::KVR_INVALID_HANDLE;
  // At least one family bit and one part must be named; delete_parts then narrows the family to
  // RSA or SM2.
  if ((attributes & key::kFamily) == 0 || (attributes & key::kParts) == 0) return skf::KVR_INVALID_PARAM;
  return with_member<ContainerObject>(container, [&](const Session& token, const ContainerObject& object) {
    return delete_parts(token, object, attributes);
  });
}
