// Session keys and the symmetric ciphers run through them (slots 45-48, 142 and 164).
#include "devlib/keys/session_key.hpp"

#include <algorithm>
#include <cstring>
#include <optional>

#include "base/range_table.hpp"
#include "base/secret.hpp"
#include "devlib/keys/transfer.hpp"
#include "devlib/token/file_system.hpp"

namespace skf::devlib {

using codec::Command;

namespace {

constexpr std::uint32_t kDeviceType600 = 0x600;
constexpr std::uint32_t kDeviceType202 = 0x202;
constexpr std::uint32_t kCommandSize600 = 259080;
constexpr std::uint32_t kCommandMargin202 = 32;
constexpr std::uint32_t kSpecialChipPiece = 0xF000;  // SM4 in CFB and OFB on the special chip
constexpr std::uint32_t kPieceMargin = 19;

// clang-format off
constexpr std::array<KV_CIPHER_DESC, 6> kCipherRows{{
    {0x10000, 0, "des",   8,  8,  8,  24, 0x81},
    {0x20000, 0, "aes",   16, 16, 16, 32, 0x82},
    {0x30000, 0, "sm1",   16, 16, 16, 48, 0x83},
    {0x40000, 0, "sm4",   16, 16, 16, 16, 0x84},
    {0x50000, 0, "sm6",   16, 16, 32, 32, 0},
    {0x60000, 0, "ssf33", 16, 16, 16, 16, 0},
}};
// clang-format on
constexpr std::array<const KV_CIPHER_DESC*, 6> kRowsByKind{&kCipherRows[0], &kCipherRows[1], &kCipherRows[2],
                                                           &kCipherRows[3], &kCipherRows[4], &kCipherRows[5]};
constexpr std::array<Range<const KV_CIPHER_DESC*>, 1> kCipherTable{{{1, 6, kRowsByKind}}};

// The session-key record of command 3, before the key-transfer encryption.
namespace record {
constexpr std::size_t kSize = 68;
constexpr std::size_t kAlgorithm = 6;
constexpr std::size_t kKeyLength = 9;
constexpr std::size_t kKey = 20;
constexpr std::size_t kMaxKey = 48;  // the longest key of the cipher table
}  // namespace record
static_assert(record::kKey + record::kMaxKey == record::kSize);
constexpr std::uint32_t kImportP1 = 2;
constexpr std::uint32_t kKeyIdAnswer = 1;      // the answer of an import: the new key's id
constexpr std::size_t kMaxWrappedRecord = 80;  // 4 + 68 bytes padded to 16

// What the session-key file is created with, when an application has none yet.
constexpr ObjectRequest kSessionKeyFile{.kind = static_cast<std::uint32_t>(ObjectKind::SessionKeys),
                                        .size = 128,
                                        .name = "symkey",
                                        .file_id = kSessionKeyFileId,
                                        .rights1 = 15,
                                        .rights2 = 15};

// Copies the last `length` bytes of `from` (at most the IV field, at most what it holds) into the IV.
void copy_tail(std::span<std::uint8_t, kMaxIvLength> iv, std::uint32_t length, Bytes from) {
  const std::size_t count = std::min({std::size_t{length}, kMaxIvLength, from.size()});
  std::copy(from.end() - static_cast<std::ptrdiff_t>(count), from.end(), iv.begin());
}

std::uint32_t delete_key(const Session& token, const KeyObject& key) {
  const KeyReference reference = key_reference(token.device(), key, false);
  const std::array pieces{reference.view()};
  return token.send({.id = Command::DestroyKey, .p2 = key.flags, .data = pieces}).result();
}

// The path from the master file to an application's session-key file, ids in host order.
std::array<std::uint8_t, 4> key_file_path(std::uint16_t application) {
  std::array<std::uint8_t, 4> path{};
  Writer(path, Endian::Little).put(u16{application}).put(u16{kSessionKeyFileId});
  return path;
}

// Selects an application's session-key file, and makes it when the application has none.
std::uint32_t ensure_key_file(const Session& token, const ApplicationObject& application) {
  const std::uint32_t selected =
      KV_FS_Select(token, kSelectPathFromMaster, key_file_path(application.file_id), nullptr);
  if (selected != KVR_OBJECT_NOT_FOUND) return selected;
  if (const std::uint32_t failed = select_application(token, application)) return failed;
  return KV_FS_CreateObject(token, kSessionKeyFile);
}

// A session key to load, its checks passed.
struct Import {
  std::uint32_t algorithm;
  Bytes key;  // the first L bytes of the caller's key
  std::uint64_t context_pointer;
  std::uint32_t context_value;
  std::shared_ptr<DeviceObject> device;
  std::shared_ptr<ApplicationObject> application;  // an application-level key's
};

// Sends the key record under the key-transfer encryption and registers the key object.
std::uint32_t load(const Session& token, const Import& import, std::uint32_t* key_handle) {
  const KV_CIPHER_DESC& row = *cipher_desc(import.algorithm);
  const DeviceObject& device = token.device();
  const auto length = static_cast<std::uint32_t>(import.key.size());
  const std::uint16_t directory = import.application ? kSessionKeyFileId : 0;

  SecretArray<record::kSize> plain;
  Writer(plain.span(), device.word_order()).put(u16{directory});  // then 0 in the token's order
  plain[record::kAlgorithm] = row.device_algorithm;
  plain[record::kKeyLength] = static_cast<std::uint8_t>(length);
  std::ranges::copy(import.key, plain.span().begin() + record::kKey);
  std::array<std::uint8_t, kMaxWrappedRecord> wrapped{};
  std::uint32_t wrapped_length = 0;
  if (const std::uint32_t failed = KV_KEY_WrapForTransfer(token, plain.span(), wrapped, &wrapped_length)) {
    return failed;
  }
  const std::array pieces{Bytes(wrapped).first(wrapped_length)};
  const Answer answer = token.send({.id = Command::ImportSessionKey,
                                    .flags = codec::build_flag::kProtected,
                                    .p1 = kImportP1,
                                    .p2 = import.algorithm,
                                    .le = kKeyIdAnswer,
                                    .data = pieces},
                                   kKeyIdAnswer);
  if (answer.result() == KVR_NO_SPACE) return KVR_SYM_KEY_ID_USED_UP;
  std::uint32_t id = 0;
  if (const std::uint32_t failed = answer.read_u8(id)) return failed;

  const std::uint32_t code = key_length_code(import.algorithm, length);
  KeyObject made{.algorithm = import.algorithm | code,
                 .flags = import.algorithm & cipher::kFlagBits,
                 .algorithm_class = import.algorithm & cipher::kKindMask,
                 .key_length_code = code,
                 .directory = directory,
                 .key_id = static_cast<std::uint8_t>(id),
                 .context_pointer = import.context_pointer,
                 .context_value = import.context_value,
                 .device = import.device,
                 .application = import.application};
  return register_key(token, made, key_handle);
}

// The size of the pieces a cipher command carries, a whole number of blocks; 0 when the device
// information leaves no room for one block. Slot 142 takes the special sizes as the piece itself,
// slot 48 as the base from which the frame's own bytes are taken.
std::uint32_t piece_size(const DeviceObject& device, const KeyObject& key, const KV_CIPHER_DESC& row,
                         bool special_as_piece) {
  const std::uint32_t command = device.command_data();
  std::uint32_t base = command;
  if (device.device_type() == kDeviceType600) base = kCommandSize600;
  if (device.device_type() == kDeviceType202) base = command > kCommandMargin202 ? command - kCommandMargin202 : 0;

  const std::uint32_t kind = key.kind();
  const std::uint32_t mode = cipher::mode_of(key.algorithm);
  std::optional<std::uint32_t> special;
  if (device.device_type() == kDeviceType600 && device.special_chip != 0 && kind == cipher::kSm4 &&
      (mode == cipher::kCfb || mode == cipher::kOfb)) {
    special = kSpecialChipPiece;
  }
  if (alt_transfer_applies(device, kind)) {
    special = std::min(device.info_u32(devinfo::kAltTransfer), codec::kMaxTransfer);  // held to one frame
  }
  std::uint64_t piece = 0;
  if (special && special_as_piece) {
    piece = *special;
  } else {
    if (special) base = *special;
    const std::uint64_t overhead = std::uint64_t{kPieceMargin} + key.iv_length + device.codec->header_length();
    piece = base > overhead ? base - overhead : 0;
  }
  return static_cast<std::uint32_t>(piece - piece % row.block_size);
}

// Slots 48 and 142: the input in pieces through command 4 or 73, the IV carried from piece to
// piece on the host. Input and output may be one buffer.
std::uint32_t cipher_update(std::uint32_t handle, const std::uint8_t* input, std::uint32_t length, std::uint8_t* output,
                            Command command) {
  if (handle == 0) return KVR_INVALID_HANDLE;
  if (!input || length == 0 || !output) return KVR_INVALID_PARAM;
  const auto object = lookup<KeyObject>(handle);
  if (!object) return KVR_INVALID_HANDLE;
  const KV_CIPHER_DESC* row = cipher_desc(object->algorithm_class);
  if (!row) return KVR_INTERNAL_ERROR;
  if (length % row->block_size != 0) return KVR_DATA_LENGTH_ERROR;
  return on_key(object, [&](const Session& token, KeyObject& key) -> std::uint32_t {
    const DeviceObject& device = token.device();
    if (!device.codec) return KVR_INTERNAL_ERROR;
    const std::uint32_t piece = piece_size(device, key, *row, command == Command::CipherUpdateEx);
    if (piece == 0) return KVR_INTERNAL_ERROR;
    const bool type600 = device.device_type() == kDeviceType600;
    const std::uint32_t mode = cipher::mode_of(key.algorithm);
    const std::uint32_t iv_sent = mode == cipher::kEcb ? 0 : key.iv_length;
    const std::uint32_t lead = type600 ? 0 : static_cast<std::uint32_t>(kCipherLead) + iv_sent;
    const ChainIv chain = chain_for(key.algorithm);
    const KeyReference reference = key_reference(device, key, true);
    const codec::Request request{.id = command, .p1 = cipher_p1(key), .p2 = cipher_p2(key)};

    // Counted in 64 bits: the last piece may end beyond what a u32 holds.
    for (std::uint64_t offset = 0; offset < length; offset += piece) {
      const auto size = static_cast<std::uint32_t>(std::min<std::uint64_t>(piece, length - offset));
      const Bytes in(input + offset, size);
      const std::array pieces{reference.view(), Bytes(key.iv).first(iv_sent), in};
      codec::Request this_piece = request;
      this_piece.le = lead + size;
      this_piece.data = pieces;
      const Answer answer = token.send(this_piece, lead + size);
      if (const std::uint32_t failed = answer.need(lead + size)) return failed;
      const Bytes out = answer.data().subspan(lead, size);
      // Chained before the output is copied out: in place, the input is gone after it.
      if (chain) chain(key.iv, key.iv_length, in, out);
      std::memmove(output + offset, out.data(), size);
    }
    return KVR_SUCCESS;
  });
}

}  // namespace

const KV_CIPHER_DESC* cipher_desc(std::uint32_t word) {
  return range_lookup<const KV_CIPHER_DESC*>(kCipherTable, static_cast<std::int32_t>(cipher::kind_of(word)));
}

std::uint32_t key_length_code(std::uint32_t word, std::uint32_t key_length) {
  switch (cipher::kind_of(word)) {
    case cipher::kDes: return ((key_length / 8 + 4) << 20) & cipher::kKeyLengthMask;
    case cipher::kAes: return ((key_length / 8 + 5) << 20) & cipher::kKeyLengthMask;
    case cipher::kSm1: return key_length == 32 ? 0x800000 : 0;
    default: return 0;
  }
}

KeyReference key_reference(const DeviceObject& device, const KeyObject& key, bool cipher_command) {
  KeyReference out;
  Writer writer(out.bytes, Endian::Little);
  writer.put(u16{key.directory});
  if (device.device_type() == kDeviceType600) {
    writer.put(u16{key.key_id});
  } else {
    writer.put(u8{key.key_id});
    if (cipher_command) writer.fill(0, kCipherLead - writer.size());
  }
  out.size = writer.size();
  return out;
}

std::uint32_t p2_extra(const KeyObject& key) {
  if ((key.algorithm & cipher::kClassInP2) != 0) return key.algorithm_class;
  return key.in_application() ? key.algorithm : 0;
}

std::uint32_t cipher_p1(const KeyObject& key) { return key.key_length_code | key.algorithm_class | key.algorithm; }

std::uint32_t cipher_p2(const KeyObject& key) { return key.feedback | cipher::mode_of(key.algorithm) | p2_extra(key); }

void KV_KEY_CopyIvEncrypt(std::span<std::uint8_t, kMaxIvLength> iv, std::uint32_t iv_length, Bytes /*input*/,
                          Bytes output) {
  copy_tail(iv, iv_length, output);
}

void KV_KEY_CopyIvDecrypt(std::span<std::uint8_t, kMaxIvLength> iv, std::uint32_t iv_length, Bytes input,
                          Bytes /*output*/) {
  copy_tail(iv, iv_length, input);
}

void KV_KEY_XorBlock(std::span<std::uint8_t, kMaxIvLength> iv, std::uint32_t iv_length, Bytes input, Bytes output) {
  // The keystream of the last block is the state the next one is made from; for an 8-byte block
  // that is the piece's last 8 bytes, not the first half of its last 16.
  const std::size_t count = std::min(std::size_t{iv_length}, kMaxIvLength);
  if (input.size() < count || output.size() < count) {
    std::fill_n(iv.begin(), count, std::uint8_t{0});
    return;
  }
  const std::size_t in_at = input.size() - count;
  const std::size_t out_at = output.size() - count;
  for (std::size_t i = 0; i < count; ++i) iv[i] = static_cast<std::uint8_t>(input[in_at + i] ^ output[out_at + i]);
}

ChainIv chain_for(std::uint32_t algorithm) {
  switch (cipher::mode_of(algorithm)) {
    case cipher::kEcb:
    case cipher::kIvUnchained: return nullptr;
    case cipher::kOfb: return KV_KEY_XorBlock;
    default: return (algorithm & cipher::kEncrypt) != 0 ? KV_KEY_CopyIvEncrypt : KV_KEY_CopyIvDecrypt;
  }
}

std::uint32_t select_key_file(const Session& token, const KeyObject& key) {
  if (!key.application) return KVR_SUCCESS;
  return KV_FS_Select(token, kSelectPathFromMaster, key_file_path(key.application->file_id), nullptr);
}

bool alt_transfer_applies(const DeviceObject& device, std::uint32_t kind) {
  return device.has_feature(devinfo::kFeatureAltTransfer) &&
         (kind == cipher::kAes || kind == cipher::kSm1 || kind == cipher::kSm4);
}

std::uint32_t register_key(const Session& token, const KeyObject& key, std::uint32_t* handle) {
  std::uint32_t added = KVR_INVALID_HANDLE;
  std::uint32_t number = 0;
  try {
    if (const auto registry = current_registry()) {
      added = registry->table<KeyObject>().add(std::make_shared<KeyObject>(key), &number);
    }
  } catch (const std::bad_alloc&) {
    added = KVR_NOT_ENOUGH_MEMORY;
  }
  if (added != KVR_SUCCESS) {
    (void)delete_key(token, key);  // no handle can reach the token's key: it goes again
    return added;
  }
  if (handle) *handle = number;
  return KVR_SUCCESS;
}

}  // namespace skf::devlib

using skf::Bytes;
using skf::devlib::KeyObject;
using skf::devlib::Session;
namespace cipher = skf::devlib::cipher;

std::uint32_t KV_KEY_ImportSession(std::uint32_t handle, std::uint32_t algorithm, const std::uint8_t* key,
                                   std::uint32_t key_length, std::uint64_t context_pointer, std::uint32_t context_value,
                                   std::uint32_t* key_handle) {
  using namespace skf::devlib;
  const bool application_level = (algorithm & cipher::kApplicationKey) != 0;
  if (application_level && context_pointer != 0 && context_value != 0) return skf::KVR_INVALID_PARAM;
  if (!key || key_length == 0) return skf::KVR_INVALID_PARAM;
  const KV_CIPHER_DESC* row = cipher_desc(algorithm);
  if (!row) return skf::KVR_INVALID_PARAM;
  const std::uint32_t length = key_length / 8 * 8;  // the bytes beyond whole 8-byte units are not sent
  if (length < row->min_key_length || length > row->max_key_length) return skf::KVR_INVALID_PARAM;
  Import import{.algorithm = algorithm,
                .key = Bytes(key, length),
                .context_pointer = context_pointer,
                .context_value = context_value,
                .device = nullptr,
                .application = nullptr};
  if (application_level) {
    import.application = lookup<ApplicationObject>(handle);
    if (!import.application) return skf::KVR_INVALID_HANDLE;
    return in_application(handle, [&](const Session& token, const ApplicationObject& application) {
      if (const std::uint32_t failed = ensure_key_file(token, application)) return failed;
      import.device = import.application->device;
      return load(token, import, key_handle);
    });
  }
  import.device = lookup<DeviceObject>(handle);
  if (!import.device) return skf::KVR_INVALID_HANDLE;
  return with_device(handle, [&](const Session& token) { return load(token, import, key_handle); });
}

std::uint32_t KV_KEY_Destroy(std::uint32_t key) {
  using namespace skf::devlib;
  if (key == 0) return skf::KVR_INVALID_HANDLE;
  const auto registry = current_registry();
  const auto object = registry ? registry->table<KeyObject>().lookup(key) : nullptr;
  if (!object) return skf::KVR_INVALID_HANDLE;
  // A key whose device was closed is KVR_INVALID_HANDLE here, as everywhere.
  const std::uint32_t result =
      on_key(object, [](const Session& token, const KeyObject& found) { return delete_key(token, found); });
  // The handle goes whatever the token said: the key is no longer the caller's to use, and one
  // whose device is gone can reach no token key.
  registry->table<KeyObject>().remove_object(object.get());
  return result;
}

std::uint32_t KV_KEY_SetParam(std::uint32_t key, const KV_CIPHER_PARAM* param) {
  using namespace skf::devlib;
  if (!param || key == 0) return skf::KVR_INVALID_PARAM;
  if (param->iv_length > kMaxIvLength) return skf::KVR_INVALID_PARAM;
  const auto object = lookup<KeyObject>(key);
  if (!object) return skf::KVR_INVALID_HANDLE;
  const std::uint32_t word = param->algorithm;
  const std::uint32_t mode = cipher::mode_of(word);
  const bool new_class = (word & cipher::kClassInP2) != 0;
  if (!new_class) {
    const KV_CIPHER_DESC* row = cipher_desc(object->algorithm_class);
    if (!row) return skf::KVR_INTERNAL_ERROR;
    // CBC, CFB, MAC and OFB chain from the IV: it must be one block of the cipher.
    const bool chained = (word & 0x2u) != 0 || mode == cipher::kOfb;
    if (chained && param->iv_length != row->iv_length) return skf::KVR_INVALID_PARAM;
  }
  if (!object->device) return skf::KVR_INVALID_HANDLE;
  const Session session(*object->device);
  if (new_class) object->algorithm_class = word & cipher::kKindMask;
  object->iv_length = param->iv_length;
  object->algorithm = word;
  if (mode == cipher::kCfb || mode == cipher::kOfb) object->feedback = param->feedback;
  if (param->iv_length != 0) std::copy_n(param->iv, param->iv_length, object->iv.begin());
  return skf::KVR_SUCCESS;
}

std::uint32_t KV_KEY_CipherUpdate(std::uint32_t key, const std::uint8_t* input, std::uint32_t length,
                                  std::uint8_t* output) {
  return skf::devlib::cipher_update(key, input, length, output, skf::codec::Command::Cipher);
}

std::uint32_t KV_KEY_CipherUpdateEx(std::uint32_t key, const std::uint8_t* input, std::uint32_t length,
                                    std::uint8_t* output) {
  return skf::devlib::cipher_update(key, input, length, output, skf::codec::Command::CipherUpdateEx);
}

std::uint32_t KV_KEY_DeleteById(std::uint32_t device, std::uint32_t key_id) {
  using namespace skf::devlib;
  return with_device(device, [&](const Session& token) {
    std::array<std::uint8_t, 3> reference{0, 0, static_cast<std::uint8_t>(key_id & 0xFFu)};
    const std::array pieces{Bytes(reference)};
    return token.send({.id = skf::codec::Command::DestroyKey, .data = pieces}).result();
  });
}

std::int32_t KV_ALG_GetDescField(std::uint32_t algorithm) {
  const KV_CIPHER_DESC* row = skf::devlib::cipher_desc(algorithm);
  return row ? row->device_algorithm : -1;
}
