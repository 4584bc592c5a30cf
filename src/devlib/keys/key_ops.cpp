// One-shot, combined and wrapped key operations (slots 49, 125, 138, 139, 183 and 184).
#include "devlib/keys/key_ops.hpp"

#include <algorithm>
#include <array>
#include <cstddef>

#include "base/kvr.hpp"
#include "base/secret.hpp"
#include "devlib/keys/digest.hpp"
#include "devlib/keys/transfer.hpp"
#include "devlib/token/file_system.hpp"
#include "platform/system.hpp"

namespace skf::devlib {

using codec::Command;

namespace {

constexpr std::uint32_t kDeviceType600 = 0x600;
constexpr std::size_t kMaxBlock = 16;

// The one-shot cipher's protected key block.
constexpr std::uint32_t kFeatureHostRandom = 0x2;      // R is made on the host and sent in the block
constexpr std::uint32_t kFeatureRandomInBlock = 0x20;  // the token's challenge is sent back in the block
constexpr std::uint32_t kChallengeP1 = 1;
constexpr std::size_t kRandomSize = 32;
constexpr std::size_t kRandomHalf = 16;
constexpr std::size_t kMaxKeyBlock = 80;
constexpr std::uint32_t kOneShotMargin = 4;

// Command 56.
constexpr std::uint32_t kCipherDigestMargin = 31;
constexpr std::uint32_t kCounters = 8;
constexpr std::uint8_t kDigestHeaderMark = 2;

// Commands 71 and 72.
constexpr std::uint32_t kListingMarker = 0xABCD0000;
constexpr std::uint32_t kAgreementDataP1 = 0x880;
constexpr std::uint32_t kAgreementP2 = 0x800;
constexpr std::size_t kAgreementLead = 4;  // the key id, then 3 bytes, ahead of the data
constexpr std::uint32_t kAgreementSlack = 20;

// Commands 100 and 101.
constexpr std::uint32_t kWrappedKeySize = 32;
constexpr std::uint32_t kSm1KeyLengthCode = 0x800000;
constexpr std::uint32_t kSm1KeyLengthBits = 0x700000;  // cleared before the code goes in

std::uint32_t size32(std::size_t size) { return static_cast<std::uint32_t>(size); }

// What is left of a command's data for one piece, in whole blocks; 0 when not even one fits.
std::uint32_t piece_of(std::uint32_t room, std::uint64_t overhead, std::uint32_t block) {
  const std::uint64_t left = room > overhead ? room - overhead : 0;
  return static_cast<std::uint32_t>(left - left % block);
}

// The IV that a command on a key object sends: none in ECB.
Bytes sent_iv(const KeyObject& key) {
  if (cipher::mode_of(key.algorithm) == cipher::kEcb) return {};
  return Bytes(key.iv).first(std::min<std::size_t>(key.iv_length, kMaxIvLength));
}

// ---- The protected key block ----

struct KeyBlock {
  SecretArray<kMaxKeyBlock> bytes;
  std::size_t size = 0;

  [[nodiscard]] Bytes view() const { return Bytes(bytes.span()).first(size); }
};

// The block's size and where R goes in it: also the room for the encrypted key. R is sent only
// when it lies inside the block.
struct KeyBlockLayout {
  std::size_t size;
  std::size_t random_at;
  bool host_random;
};

KeyBlockLayout key_block_layout(const DeviceObject& device) {
  if (device.has_feature(kFeatureHostRandom)) return {64, 32, true};
  if (device.has_feature(kFeatureRandomInBlock)) return {80, 48, false};
  return {48, 48, false};
}

// The caller's key, encrypted for the token under a fresh R. A key that would encrypt to more
// than the room before R (an SM1 key above 32 bytes beside a host R) is refused rather than cut.
std::uint32_t protect_key(const Session& token, const KeyBlockLayout& layout, Bytes key, KeyBlock& block) {
  const DeviceObject& device = token.device();
  const std::uint32_t cipher_index = device.info_u32(devinfo::kKeyTransferCipher);
  const std::size_t padding_block = transfer_block(cipher_index);
  if ((key.size() + padding_block - 1) / padding_block * padding_block > layout.random_at) return KVR_INVALID_PARAM;

  SecretArray<kRandomSize> random;
  if (layout.host_random) {
    if (!platform::random_bytes(random.span())) return KVR_GEN_RANDOM_FAIL;
  } else if (const std::uint32_t failed = KV_DEV_GetChallenge(token, kChallengeP1, random.span())) {
    return failed;
  }
  const Bytes r(random.span());
  const MutableBytes out(block.bytes.span());
  if (const std::uint32_t failed = KV_SOFT_PadEncrypt(cipher_index, key, out.first(layout.random_at),
                                                      r.first(kRandomHalf), r.subspan(kRandomHalf))) {
    return failed;
  }
  if (layout.random_at < layout.size) std::ranges::copy(r, out.begin() + static_cast<std::ptrdiff_t>(layout.random_at));
  block.size = layout.size;
  return KVR_SUCCESS;
}

// ---- Slot 49 ----

// One one-shot call whose arguments passed their checks.
struct OneShot {
  const KV_CIPHER_DESC& row;
  std::uint32_t word;
  std::uint32_t p1;
  std::uint32_t p2;
  Bytes key;
  Bytes iv;  // as sent: none in ECB
  Bytes input;
  std::uint8_t* output;
};

std::uint32_t one_shot_piece(const DeviceObject& device, const OneShot& job, std::size_t block_size) {
  const std::uint32_t block = job.row.block_size;
  if (alt_transfer_applies(device, cipher::kind_of(job.word))) {
    return piece_of(std::min(device.info_u32(devinfo::kAltTransfer), codec::kMaxTransfer), 0, block);
  }
  const std::uint64_t overhead =
      std::uint64_t{kOneShotMargin} + job.iv.size() + block_size + device.codec->header_length();
  return piece_of(device.command_data(), overhead, block);
}

// PKCS#7 (RFC 5652, 6.3): the last byte p counts the padding bytes, 1 to the block, each of them p.
std::uint32_t padding_of(Bytes last_block) {
  const std::uint8_t p = last_block.back();
  if (p == 0 || p > last_block.size()) return 0;
  const bool same = std::all_of(last_block.end() - p, last_block.end(), [p](std::uint8_t b) { return b == p; });
  return same ? p : 0;
}

// The input in pieces through command 4, each with the protected key block and the IV chained on
// the host. Encryption with padding sends the input followed by its padding as one stream, so the
// padding rides with the last piece, or alone when the input fills its pieces exactly. OFB
// without padding extends each piece with zeros to the next block (a whole block when it is
// aligned); the extension's output is dropped. A padded decryption's last block is held back
// until its padding is checked, so nothing lands beyond the length reported.
std::uint32_t one_shot(const Session& token, const OneShot& job, std::uint32_t& length) {
  const DeviceObject& device = token.device();
  if (!device.codec) return KVR_INTERNAL_ERROR;
  // The pieces first: a device that leaves no room for one costs no challenge.
  const KeyBlockLayout layout = key_block_layout(device);
  const std::uint32_t piece = one_shot_piece(device, job, layout.size);
  if (piece == 0) return KVR_INTERNAL_ERROR;
  KeyBlock key_block;
  if (const std::uint32_t failed = protect_key(token, layout, job.key, key_block)) return failed;

  const std::uint32_t block = job.row.block_size;
  const bool encrypt = (job.word & cipher::kEncrypt) != 0;
  const bool padding = (job.word & cipher::kPadding) != 0;
  const bool extend = cipher::mode_of(job.word) == cipher::kOfb && !padding;
  const std::uint32_t total = size32(job.input.size());
  const std::uint32_t pad = encrypt && padding ? block - total % block : 0;
  const std::uint32_t stream = total + pad;
  const std::uint32_t lead = device.device_type() == kDeviceType600 ? 0 : size32(key_block.size + job.iv.size());
  const ChainIv chain = chain_for(job.word);
  std::array<std::uint8_t, kMaxIvLength> iv{};  // the working IV: the caller's record never sees it
  std::ranges::copy(job.iv, iv.begin());
  std::array<std::uint8_t, kMaxBlock> appended{};
  std::fill_n(appended.begin(), pad, static_cast<std::uint8_t>(pad));
  SecretArray<kMaxBlock> held;  // the last block of a padded decryption

  // Stepping by what was sent keeps the offset from wrapping near the top of the u32 range.
  for (std::uint32_t offset = 0, size = 0; offset < stream; offset += size) {
    size = std::min(piece, stream - offset);
    const std::uint32_t real = offset < total ? std::min(size, total - offset) : 0;
    const std::uint32_t added = extend ? block - real % block : size - real;
    const bool last = offset + size == stream;
    const Bytes in = job.input.subspan(offset, real);
    const std::array pieces{key_block.view(), Bytes(iv).first(job.iv.size()), in, Bytes(appended).first(added)};
    const Answer answer = token.send(
        {.id = Command::Cipher, .flags = codec::build_flag::kProtected, .p1 = job.p1, .p2 = job.p2, .data = pieces},
        lead + real + added);
    if (const std::uint32_t failed = answer.need(lead + real + added)) return failed;
    const Bytes out = answer.data().subspan(lead, real + added);
    // Chained before the output is copied out: in place, the input is gone after it.
    if (chain && !last) chain(iv, size32(job.iv.size()), in, out.first(real));
    std::size_t keep = extend ? real : real + added;
    if (last && padding && !encrypt) {
      keep -= block;
      std::copy_n(out.begin() + static_cast<std::ptrdiff_t>(keep), block, held.data());
    }
    std::copy_n(out.begin(), keep, job.output + offset);
  }

  if (!padding || encrypt) {
    length = stream;
    return KVR_SUCCESS;
  }
  const Bytes last_block = Bytes(held.span()).first(block);
  const std::uint32_t p = padding_of(last_block);
  if (p == 0) {
    length = 0;
    return KVR_INTERNAL_ERROR;
  }
  std::copy_n(last_block.begin(), block - p, job.output + (total - block));
  length = total - p;
  return KVR_SUCCESS;
}

// ---- Slot 125 ----

// The input in pieces through command 56: each carries the key's IV and the hash's counters and
// state, and its answer brings the output, the new counters and the new state.
std::uint32_t cipher_digest(const Session& token, KeyObject& key, HashObject& hash, const KV_CIPHER_DESC& row,
                            Bytes input, std::uint8_t* output) {
  const DeviceObject& device = token.device();
  if (!device.codec) return KVR_INTERNAL_ERROR;
  const Bytes iv = sent_iv(key);
  const std::uint32_t state = hash.state_length;
  if (state > kMaxDigestState) return KVR_INTERNAL_ERROR;
  const std::uint64_t overhead = std::uint64_t{kCipherDigestMargin} + state + iv.size() + device.codec->header_length();
  const std::uint32_t piece = piece_of(device.command_data(), overhead, row.block_size);
  if (piece == 0) return KVR_INTERNAL_ERROR;

  const std::uint32_t lead = device.device_type() == kDeviceType600 ? 0 : size32(kCipherLead + iv.size());
  const std::uint32_t answer_state = digest_row(hash.algorithm).state_size;
  const std::array<std::uint8_t, 4> header{static_cast<std::uint8_t>(digest_family(hash.algorithm)), kDigestHeaderMark,
                                           0, 0};
  const KeyReference reference = key_reference(device, key, true);
  const ChainIv chain = chain_for(key.algorithm);
  const Endian order = device.word_order();
  const codec::Request request{.id = Command::CipherDigest,
                               .p1 = key.key_length_code | key.algorithm,
                               .p2 = key.in_application() ? key.algorithm : 0};
  const auto total = size32(input.size());

  for (std::uint32_t offset = 0, size = 0; offset < total; offset += size) {
    size = std::min(piece, total - offset);
    const Bytes in = input.subspan(offset, size);
    std::array<std::uint8_t, kCounters> counters{};
    Writer(counters, order).put(hash.first_counter).put(hash.second_counter);
    const std::array pieces{Bytes(header), reference.view(), iv, in, Bytes(counters), hash.state_bytes()};
    codec::Request this_piece = request;
    this_piece.data = pieces;
    const Answer answer = token.send(this_piece, lead + size + answer_state + kCounters);
    if (const std::uint32_t failed = answer.need(lead + size + kCounters + state)) return failed;
    const Bytes out = answer.data().subspan(lead, size);
    Reader reader(answer.data().subspan(lead + size), order);
    std::uint32_t first = 0;
    std::uint32_t second = 0;
    if (!reader.read(first) || !reader.read(second) || !reader.copy(hash.state.span().first(state))) {
      return KVR_INTERNAL_ERROR;
    }
    hash.first_counter = first;
    hash.second_counter = second;
    if (chain) chain(key.iv, key.iv_length, in, out);  // before the copy: in place, the input goes
    std::copy_n(out.begin(), size, output + offset);
  }
  return KVR_SUCCESS;
}

// ---- Slots 138, 139, 183 and 184 ----

bool marked(std::uint32_t index) { return (index & kListingMarker) != 0; }

// The key object of the key an agreement step made: a key of the device.
std::uint32_t add_agreement_key(const Session& token, const ApplicationObject& application, std::uint32_t word,
                                std::uint32_t id, std::uint32_t* handle) {
  return register_key(token,
                      KeyObject{.algorithm = word | cipher::kClassInP2,
                                .algorithm_class = word & cipher::kKindMask,
                                .key_id = static_cast<std::uint8_t>(id),
                                .device = application.device,
                                .application = nullptr},
                      handle);
}

std::uint8_t padding_flag(const KeyObject& wrapping) { return (wrapping.algorithm & cipher::kPadding) != 0 ? 1 : 0; }

}  // namespace

}  // namespace skf::devlib

using skf::devlib::Session;

std::uint32_t KV_KEY_CipherExt(std::uint32_t device, const std::uint8_t* key, std::uint32_t key_length,
                               const KV_CIPHER_PARAM* param, const std::uint8_t* input, std::uint32_t* length,
                               std::uint8_t* output) {
  using namespace skf::devlib;
  if (device == 0) return skf::KVR_INVALID_HANDLE;
  if (!key || !param || !input || !length || *length == 0 || !output) return skf::KVR_INVALID_PARAM;
  return with_device(device, [&](const Session& token) -> std::uint32_t {
    const std::uint32_t word = param->algorithm;
    const KV_CIPHER_DESC* row = cipher_desc(word);
    if (!row || key_length < row->min_key_length || key_length > row->max_key_length) return skf::KVR_INVALID_PARAM;
    const bool ecb = cipher::mode_of(word) == cipher::kEcb;
    if (!ecb && param->iv_length != row->iv_length) return skf::KVR_INVALID_PARAM;
    // Whole blocks, except what padding completes on encryption and what OFB extends.
    const std::uint32_t total = *length;
    const bool padding = (word & cipher::kPadding) != 0;
    const bool encrypt = (word & cipher::kEncrypt) != 0;
    const bool stream_mode = cipher::mode_of(word) == cipher::kOfb && !padding;
    if (total % row->block_size != 0 && !(padding && encrypt) && !stream_mode) return skf::KVR_DATA_LENGTH_ERROR;
    if (total > UINT32_MAX - row->block_size) return skf::KVR_INVALID_PARAM;

    const OneShot job{.row = *row,
                      .word = word,
                      .p1 = word | key_length_code(word, key_length),
                      .p2 = word | (param->feedback & cipher::kFeedbackMask),
                      .key = {key, key_length},
                      .iv = ecb ? skf::Bytes{} : skf::Bytes(param->iv, row->iv_length),
                      .input = {input, total},
                      .output = output};
    return one_shot(token, job, *length);
  });
}

std::uint32_t KV_KEY_CipherDigest(std::uint32_t key, std::uint32_t hash, const std::uint8_t* input,
                                  std::uint32_t length, std::uint8_t* output) {
  using namespace skf::devlib;
  if (key == 0) return skf::KVR_INVALID_HANDLE;
  if (!input || length == 0 || !output) return skf::KVR_INVALID_PARAM;
  const auto object = lookup<KeyObject>(key);
  if (!object) return skf::KVR_INVALID_HANDLE;
  const KV_CIPHER_DESC* row = cipher_desc(object->algorithm_class);
  if (!row) return skf::KVR_INTERNAL_ERROR;
  if (length % row->block_size != 0) return skf::KVR_DATA_LENGTH_ERROR;
  const auto digest = hash == 0 ? nullptr : lookup<HashObject>(hash);
  // The counters and state are one token's: another token's would be sent as if they were its.
  if (!digest || digest->device != object->device) return skf::KVR_INVALID_HANDLE;
  // Buffered input would have to be digested first, and it has no place in the cipher's stream.
  if (digest->buffered != 0) return skf::KVR_NOT_SUPPORT;
  return on_key(object, [&](const Session& token, KeyObject& found) {
    return cipher_digest(token, found, *digest, *row, {input, length}, output);
  });
}

std::uint32_t KV_ECC_AgreementData(std::uint32_t application, std::uint32_t algorithm, std::uint32_t index,
                                   const std::uint8_t* data, std::uint32_t data_length, std::uint8_t* output,
                                   std::uint32_t* output_length, std::uint32_t* key) {
  using namespace skf::devlib;
  if (!key || !output || !output_length || !marked(index)) return skf::KVR_INVALID_PARAM;
  if (!data && data_length != 0) return skf::KVR_INVALID_PARAM;
  const std::uint32_t asked = *output_length;
  if (asked > skf::codec::kMaxTransfer) return skf::KVR_INVALID_PARAM;
  return in_application(application, [&](const Session& token, ApplicationObject& app) -> std::uint32_t {
    std::array<std::uint8_t, 8> head{};
    skf::Writer(head, skf::Endian::Little)
        .put(skf::u16{kSessionKeyFileId})
        .put(static_cast<skf::u16>(index))
        .put(asked);
    const std::array pieces{skf::Bytes(head), skf::Bytes(data, data_length)};
    const Answer answer = token.send({.id = Command::EccAgreementData,
                                      .p1 = algorithm | kAgreementDataP1,
                                      .p2 = algorithm | kAgreementP2,
                                      .data = pieces},
                                     asked + kAgreementSlack);
    if (const std::uint32_t failed = answer.need(kAgreementLead)) return failed;
    const skf::Bytes received = answer.data().subspan(kAgreementLead);
    if (received.size() > asked) return skf::KVR_INTERNAL_ERROR;  // never beyond the caller's room
    if (const std::uint32_t failed = add_agreement_key(token, app, algorithm, answer.data()[0], key)) return failed;
    std::ranges::copy(received, output);
    *output_length = size32(received.size());
    return skf::KVR_SUCCESS;
  });
}

std::uint32_t KV_ECC_GenerateKey(std::uint32_t application, std::uint32_t algorithm, std::uint32_t index,
                                 const std::uint8_t* data_a, std::uint32_t length_a, const std::uint8_t* data_b,
                                 std::uint32_t length_b, std::uint32_t* key) {
  using namespace skf::devlib;
  if (!key || !data_b || length_b == 0 || !marked(index)) return skf::KVR_INVALID_PARAM;
  return in_application(application, [&](const Session& token, ApplicationObject& app) -> std::uint32_t {
    std::array<std::uint8_t, 4> head{};
    skf::Writer(head, skf::Endian::Little)
        .put(skf::u16{kSessionKeyFileId})
        .put(static_cast<skf::u8>(index))
        .put(skf::u8{0});
    const std::array pieces{skf::Bytes(head), data_a ? skf::Bytes(data_a, length_a) : skf::Bytes{},
                            skf::Bytes(data_b, length_b)};
    const Answer answer = token.send(
        {.id = Command::EccGenerateKey, .p1 = algorithm | kAgreementP2, .p2 = algorithm | kAgreementP2, .data = pieces},
        1);
    std::uint32_t id = 0;
    if (const std::uint32_t failed = answer.read_u8(id)) return failed;
    return add_agreement_key(token, app, algorithm, id, key);
  });
}

std::uint32_t KV_KEY_ImportWrapped(std::uint32_t wrapping, std::uint32_t algorithm, const std::uint8_t* wrapped,
                                   std::uint32_t length, std::uint32_t* key) {
  using namespace skf::devlib;
  if (wrapping == 0 || !key) return skf::KVR_INVALID_HANDLE;
  if (!wrapped) return skf::KVR_INVALID_PARAM;
  const KV_CIPHER_DESC* made_row = cipher_desc(algorithm);
  if (!made_row) return skf::KVR_INTERNAL_ERROR;
  const auto wrapper = lookup<KeyObject>(wrapping);
  if (!wrapper) return skf::KVR_INVALID_HANDLE;
  const KV_CIPHER_DESC* row = cipher_desc(wrapper->algorithm_class);
  if (!row) return skf::KVR_INTERNAL_ERROR;
  if (length == 0 || length % row->block_size != 0) return skf::KVR_INVALID_LENGTH;
  return on_key(wrapper, [&](const Session& token, KeyObject& w) -> std::uint32_t {
    const std::array<std::uint8_t, 5> head{0, 0, w.key_id, made_row->device_algorithm, padding_flag(w)};
    const std::array pieces{skf::Bytes(head), sent_iv(w), skf::Bytes(wrapped, length)};
    const Answer answer = token.send(
        {.id = Command::ImportWrapped, .p1 = cipher_p1(w) & ~cipher::kEncrypt, .p2 = cipher_p2(w), .data = pieces}, 1);
    std::uint32_t id = 0;
    if (const std::uint32_t failed = answer.read_u8(id)) return failed;

    const std::uint32_t key_length = (w.algorithm & cipher::kPadding) != 0 ? length / 2 : length;
    const bool sm1 = cipher::kind_of(algorithm) == cipher::kSm1;
    const std::uint32_t code = sm1 ? kSm1KeyLengthCode : key_length_code(algorithm, key_length);
    const bool application_key = (algorithm & cipher::kApplicationKey) != 0 && w.in_application();
    return register_key(token,
                        KeyObject{.algorithm = (sm1 ? algorithm & ~kSm1KeyLengthBits : algorithm) | code,
                                  .flags = algorithm & cipher::kFlagBits,
                                  .algorithm_class = algorithm & cipher::kKindMask,
                                  .key_length_code = code,
                                  .key_id = static_cast<std::uint8_t>(id),
                                  .device = w.device,
                                  .application = application_key ? w.application : nullptr},
                        key);
  });
}

std::uint32_t KV_KEY_ExportWrapped(std::uint32_t wrapping, std::uint32_t key, std::uint8_t* output,
                                   std::uint32_t* output_length) {
  using namespace skf::devlib;
  if (wrapping == 0 || key == 0) return skf::KVR_INVALID_HANDLE;
  if (!output || !output_length) return skf::KVR_INVALID_PARAM;
  const auto wrapper = lookup<KeyObject>(wrapping);
  const auto exported = lookup<KeyObject>(key);
  if (!wrapper || !exported) return skf::KVR_INVALID_HANDLE;
  if (!cipher_desc(wrapper->algorithm_class)) return skf::KVR_INTERNAL_ERROR;
  // Key ids are one token's: a key of another token would name some other key here.
  if (exported->device != wrapper->device) return skf::KVR_INVALID_HANDLE;
  return on_key(wrapper, [&](const Session& token, KeyObject& w) -> std::uint32_t {
    const std::array<std::uint8_t, 4> head{w.key_id, exported->key_id, padding_flag(w), 0};
    const std::array pieces{skf::Bytes(head), sent_iv(w)};
    const Answer answer = token.send(
        {.id = Command::ExportWrapped, .p1 = cipher_p1(w) | cipher::kEncrypt, .p2 = cipher_p2(w), .data = pieces},
        kWrappedKeySize);
    if (!answer.ok()) return answer.result();
    const skf::Bytes data = answer.data();
    if (data.size() > kWrappedKeySize) return skf::KVR_INTERNAL_ERROR;
    std::ranges::copy(data, output);
    *output_length = size32(data.size());
    return skf::KVR_SUCCESS;
  });
}
