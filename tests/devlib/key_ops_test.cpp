// The one-shot, combined and wrapped key operations (slots 49, 125, 138, 139, 183 and 184)
// against a scripted peer: only the bytes of these commands and of their answers are known, not
// what the token does behind them. OpenSSL's EVP plays the cipher of a correct token, so that the
// pieces, the padding and the IV carried between pieces can be judged.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "base/kvr.hpp"
#include "devlib/codec/translators.hpp"
#include "devlib/core/application.hpp"
#include "devlib/core/registry.hpp"
#include "devlib/keys/digest.hpp"
#include "devlib/keys/key_ops.hpp"
#include "token_support.hpp"

namespace skf::devlib {
namespace {

using codec::testing::pattern;
using testing::Algorithm;
using testing::cat;
using testing::DeviceSetup;
using testing::Octets;
using testing::ScriptedDevice;
using testing::SentFrame;
using testing::slice;

// Runs the one-shot cipher, the combined cipher and digest, the key agreement calls and the
// wrapped key calls, and compares outputs, key objects and command bytes with values worked out
// here. A Token registers the device and an application and makes session keys through add_key;
// its peer is given the answers in the order of the commands. For the cut-up cipher calls the
// whole message is computed at once, and the expected pieces and chained IVs are sliced from that
// result, so a mistake at the edge of a piece shows. An algorithm word is a kind, a mode and flags
// combined by OR, and the expected parameter bytes are derived from the same word.
constexpr std::uint32_t kDes = 0x10000;
constexpr std::uint32_t kAes = 0x20000;
constexpr std::uint32_t kSm1 = 0x30000;
constexpr std::uint32_t kSm4 = 0x40000;
// The mode sits in the low three bits and is read back with word & 7; the kinds above it are read
// with word & 0xF0000.
constexpr std::uint32_t kEcb = 1;
constexpr std::uint32_t kCbc = 2;
constexpr std::uint32_t kCfb = 3;
constexpr std::uint32_t kOfb = 4;
// A word without this bit means decryption.
constexpr std::uint32_t kEncrypt = 0x80;
constexpr std::uint32_t kPad = 0x200;
constexpr std::uint32_t kFeedback = 0x2000000;
// Fills output buffers beforehand, so that bytes a call should leave alone can be recognised
// afterwards.
constexpr std::uint8_t kFill = 0xEE;

// ---- OpenSSL as a correct token ----

const EVP_CIPHER* evp_of(Algorithm algorithm, std::uint32_t mode) {
  // Whatever is not DES is computed as SM4, so only those two may be passed. The DES functions are
  // the three-key ones and read a key of 24 bytes.
  const bool des = algorithm == Algorithm::Des;
  switch (mode) {
    case kEcb: return des ? EVP_des_ede3_ecb() : EVP_sm4_ecb();
    case kCbc: return des ? EVP_des_ede3_cbc() : EVP_sm4_cbc();
    // The feedback is a whole block in both cases, 64 bits for DES and 128 for SM4, so the IV for
    // the next piece is the last full block of ciphertext.
    case kCfb: return des ? EVP_des_ede3_cfb64() : EVP_sm4_cfb128();
    default: return des ? EVP_des_ede3_ofb() : EVP_sm4_ofb();
  }
}

// The mode over the whole of `data`, without padding. Single DES is three-key DES with one key.
Octets reference(Algorithm algorithm, std::uint32_t mode, Bytes key, Bytes iv, Bytes data, bool encrypt) {
  Octets full_key(key.begin(), key.end());
  // An 8-byte key becomes 24 bytes. With three equal keys the first two steps of encrypt, decrypt,
  // encrypt cancel out and one DES encryption remains.
  if (algorithm == Algorithm::Des) full_key = cat({full_key, full_key, full_key});
  return testing::evp_cipher(evp_of(algorithm, mode), full_key.data(), iv.data(), data, encrypt);
}

Octets pkcs7(Octets data, std::size_t block) {
  // Between 1 and block bytes, never 0: 150 bytes leave 6 over a 16-byte block and get 10, while
  // 128 bytes come out even and get a whole block of 16.
  const std::size_t pad = block - data.size() % block;
  data.insert(data.end(), pad, static_cast<std::uint8_t>(pad));
  return data;
}

// The result has the length of a, and b must be at least as long.
Octets xor_of(const Octets& a, const Octets& b) {
  Octets out(a.size());
  for (std::size_t i = 0; i < a.size(); ++i) out[i] = static_cast<std::uint8_t>(a[i] ^ b[i]);
  return out;
}

// ---- A scripted token behind registered device and application objects ----

class Token {
 public:
  explicit Token(const DeviceSetup& setup = {}, std::uint32_t max_command = 4096, bool type600 = false) : peer(setup) {
    // The command size has to be in the device information before a cipher call, which cuts its
    // input by it. The tests with 164 or 127 rely on that to get short pieces; the field is
    // little-endian even for a big-endian setup.
    store<u32>(MutableBytes(peer.device.info).subspan(devinfo::kMaxCommandData, 4), max_command, Endian::Little);
    // The library's device type and the codec change together. This codec is put together from the
    // 0x600 profile and encoder and an exchanger on a 0x400 link.
    if (type600) {
      peer.device.library->device_type = 0x600;
      peer.device.codec =
          std::make_unique<codec::Codec>(codec::KV_PROFILE_Type600, codec::Encoder::create(peer.driver.link(0x600)),
                                         codec::Exchanger::create(peer.driver.link(0x400)));
    }
    std::uint32_t library = 0;
    EXPECT_EQ(add_library(std::make_shared<LibraryObject>(), &library), KVR_SUCCESS);
    // The device object lives in the fixture: the registry holds it without owning it.
    device = std::shared_ptr<DeviceObject>(std::shared_ptr<void>{}, &peer.device);
    EXPECT_EQ(current_registry()->table<DeviceObject>().add(device, &device_handle), KVR_SUCCESS);
    application = std::make_shared<ApplicationObject>();
    application->file_id = 0x3001;
    application->device = device;
    EXPECT_EQ(current_registry()->table<ApplicationObject>().add(application, &application_handle), KVR_SUCCESS);
  }
  // Runs before the members are destroyed, so the registry gives up its non-owning device pointer
  // while peer is still there.
  ~Token() { destroy_registry(); }
  Token(const Token&) = delete;
  Token& operator=(const Token&) = delete;

  // A session key of this device (or of the application), as an import would have made it.
  std::uint32_t add_key(std::uint32_t word, std::uint8_t id, const Octets& iv = {}, bool in_application = false) {
    auto key = std::make_shared<KeyObject>();
    key->algorithm = word;
    // Only bits 0x100 and 0x800 of the word are kept as flags, and the next line keeps only the
    // kind. A word of SM4, CBC, encryption and 0x100 gives flags 0x100 and class 0x40000.
    key->flags = word & 0x900;
    key->algorithm_class = word & 0xF0000;
    // The IV must fit the key's own array. An empty one leaves iv_length at 0.
    std::copy(iv.begin(), iv.end(), key->iv.begin());
    key->iv_length = static_cast<std::uint32_t>(iv.size());
    key->key_id = id;
    key->device = device;
    if (in_application) {
      // Such a key has both an owner and a directory. Commands that use it select the session-key
      // file first, so a test has to queue one more answer.
      key->application = application;
      key->directory = 0x2800;
    }
    std::uint32_t handle = 0;
    // The registration takes an open session on the device; it lasts until this function returns.
    const Session session(*device);
    EXPECT_EQ(register_key(session, *key, &handle), KVR_SUCCESS);
    return handle;
  }
  [[nodiscard]] static std::shared_ptr<KeyObject> key(std::uint32_t handle) { return lookup<KeyObject>(handle); }

  ScriptedDevice peer;
  std::shared_ptr<DeviceObject> device;
  std::shared_ptr<ApplicationObject> application;
  std::uint32_t device_handle = 0;
  std::uint32_t application_handle = 0;
};

KV_CIPHER_PARAM param_of(std::uint32_t word, const Octets& iv = {}) {
  KV_CIPHER_PARAM param{};
  // The structure starts zeroed, so IV bytes beyond those given are zero. The IV must fit the
  // array, and its length is taken from what was passed.
  param.algorithm = word;
  std::copy(iv.begin(), iv.end(), std::begin(param.iv));
  param.iv_length = static_cast<std::uint32_t>(iv.size());
  // The same feedback value for each call; tests that check P2 of the cipher command combine it
  // with the word by OR.
  param.feedback = kFeedback;
  return param;
}

// ---- Slot 49: the protected key block ----

TEST(CipherExt, ProtectsTheKeyUnderRInTheBlockTheFeaturesChoose) {
  struct Case {
    std::uint32_t features;
    std::uint32_t transfer_index;
    Algorithm transfer;
    std::uint32_t word;  // ECB encryption of one block
    std::size_t key_length;
    std::size_t block_size;
    std::size_t random_at;  // == block_size: R is not sent
    std::uint32_t length_code;
  };
  // Where R is sent, the block is the key's room plus 32 bytes: 48 + 32 = 80 for feature 0x20 and
  // 32 + 32 = 64 for 0x2. With neither the block is 48 bytes, and R is the challenge that the
  // token issued itself. Feature 0x20 also uses the challenge but sends it back in the block.
  const Case cases[] = {
      {0, 4, Algorithm::Sm4, kSm4, 16, 48, 48, 0},
      {0x20, 4, Algorithm::Sm4, kSm4, 16, 80, 48, 0},
      {0x2, 4, Algorithm::Sm4, kSm4, 16, 64, 32, 0},
      {0x22, 3, Algorithm::Aes, kAes, 20, 64, 32, 0x700000},  // 0x2 wins; ((20 / 8) + 5) << 20
      {0, 1, Algorithm::Des, kDes, 24, 48, 48, 0x700000},     // padded to 8 bytes: 24 stay 24
      {0x20, 4, Algorithm::Sm4, kSm1, 48, 80, 48, 0},         // the longest key fills the room before R
  };
  const Octets challenge = pattern(32, 0xC0);
  const Octets input = pattern(16, 0x30);
  for (const Case& c : cases) {
    SCOPED_TRACE("features " + std::to_string(c.features) + ", key of " + std::to_string(c.key_length));
    Token token(DeviceSetup{.transfer_index = c.transfer_index, .features = c.features});
    // Feature 0x2 makes the host choose R, so no challenge goes out. In the other cases one more
    // answer has to be queued, ahead of the cipher's.
    const bool host_random = (c.features & 0x2) != 0;
    if (!host_random) token.peer.answer(challenge);
    // The answer begins with the block repeated and the output follows it; ECB has no IV to
    // repeat. Zeros will do for the block, as only its length matters for finding the output.
    token.peer.answer(cat({Octets(c.block_size, 0), pattern(16, 0x70)}));
    const Octets key = pattern(c.key_length, 0x01);
    const KV_CIPHER_PARAM param = param_of(c.word | kEcb | kEncrypt);
    Octets output(32, kFill);
    std::uint32_t length = 16;
    ASSERT_EQ(KV_KEY_CipherExt(token.device_handle, key.data(), static_cast<std::uint32_t>(key.size()), &param,
                               input.data(), &length, output.data()),
              KVR_SUCCESS);
    EXPECT_EQ(length, 16u);
    EXPECT_EQ(slice(output, 0, 16), pattern(16, 0x70));

    ASSERT_EQ(token.peer.frames(), host_random ? 1u : 2u);
    if (!host_random) {
      EXPECT_EQ(token.peer.frame(0).ins, 0x80);  // the challenge, P1 1
      EXPECT_EQ(token.peer.frame(0).p1, 1);
      EXPECT_EQ(token.peer.frame(0).length, 32u);
    }
    const SentFrame frame = token.peer.frame(token.peer.frames() - 1);
    EXPECT_EQ(frame.cla, 0x40);  // build flag 2
    EXPECT_EQ(frame.ins, 0xB2);
    EXPECT_EQ(frame.p1, codec::KV_PX_CipherControl(c.word | kEcb | kEncrypt | c.length_code));
    ASSERT_EQ(frame.data.size(), c.block_size + 16);  // no IV in ECB
    EXPECT_EQ(slice(frame.data, c.block_size, 16), input);

    // A host R cannot be known beforehand and is read from the frame; otherwise it must be the
    // challenge. The check below thus proves something only for feature 0x20, where the challenge
    // has to come back unchanged.
    const Octets r = host_random ? slice(frame.data, c.random_at, 32) : challenge;
    if (c.random_at < c.block_size) {
      EXPECT_EQ(slice(frame.data, c.random_at, 32), r);
    }
    const std::size_t unit = c.transfer_index == 1 ? 8 : 16;
    // Rounds the key up to whole units: 20 bytes become (20 + 15) / 16 * 16 = 32, and 24 bytes in
    // units of 8 stay 24.
    const std::size_t padded = (c.key_length + unit - 1) / unit * unit;
    // The length of both the transfer key and its IV. The IV starts at byte 16 of R in either
    // case, so DES uses bytes 0 to 7 and 16 to 23 and leaves the others out.
    const std::size_t half = c.transfer == Algorithm::Des ? 8 : 16;
    Octets expected = key;
    expected.resize(padded, 0);
    // Decrypts what was sent instead of encrypting the expected key, which works for a host R as
    // well. The result must be the key followed by its zero filling.
    EXPECT_EQ(testing::cbc(c.transfer, Bytes(r).first(half), Bytes(r).subspan(16, half),
                           Bytes(frame.data).first(padded), false),
              expected);
    // The room between the wrapped key and R, or the end of the block, must be zero. A 16-byte key
    // leaves 32 such bytes in a block of 48, and the 20-byte AES key, padded to 32, leaves none.
    EXPECT_EQ(slice(frame.data, padded, c.random_at - padded), Octets(c.random_at - padded, 0));
  }

  // A host R is the system generator's: no two calls share it.
  Token token(DeviceSetup{.features = 0x2});
  const Octets key = pattern(16, 0x01);
  const KV_CIPHER_PARAM param = param_of(kSm4 | kEcb | kEncrypt);
  for (int i = 0; i < 2; ++i) {
    token.peer.answer(cat({Octets(64, 0), input}));
    Octets output(16);
    std::uint32_t length = 16;
    ASSERT_EQ(KV_KEY_CipherExt(token.device_handle, key.data(), 16, &param, input.data(), &length, output.data()),
              KVR_SUCCESS);
  }
  // With feature 0x2, R takes bytes 32 to 63 of the block. That two random values of 32 bytes
  // agree by chance can be disregarded.
  EXPECT_NE(slice(token.peer.frame(0).data, 32, 32), slice(token.peer.frame(1).data, 32, 32));
}

// ---- Slot 49: pieces, padding and the IV carried between them ----

TEST(CipherExt, CutsPadsAndChainsAsOneMessageInEveryModeAndInPlace) {
  // The piece sizes fit this sum: the command size less the key block, the IV and another 16
  // bytes, rounded down to whole blocks. For SM4 that is 164 - 64 - 16 - 16 = 68, so 64; in ECB
  // 84, so 80; for DES with its 8-byte IV 76, so 72.
  struct Case {
    const char* name;
    Algorithm algorithm;
    std::uint32_t word;                 // mode, direction, padding
    std::size_t message;                // plaintext bytes
    std::vector<std::size_t> pieces;    // input bytes of each command
    // Padding in an encryption, zeros in OFB. OFB adds as many bytes as padding would, and to each
    // piece: 16 after 64, 10 after 22. A padded message of 128 bytes ends with a command that
    // carries no input, only 16 bytes of padding.
    std::vector<std::size_t> appended;  // bytes added to each
  };
  // The device's command size leaves pieces of 64 bytes with a 16-byte IV, 80 in ECB, 72 for DES.
  const Case cases[] = {
      {"cbc encrypt, padded", Algorithm::Sm4, kSm4 | kCbc | kEncrypt | kPad, 150, {64, 64, 22}, {0, 0, 10}},
      {"padded, exact pieces", Algorithm::Sm4, kSm4 | kCbc | kEncrypt | kPad, 128, {64, 64, 0}, {0, 0, 16}},
      {"padded, 20 bytes", Algorithm::Sm4, kSm4 | kCbc | kEncrypt | kPad, 20, {20}, {12}},
      {"cbc decrypt, padded", Algorithm::Sm4, kSm4 | kCbc | kPad, 150, {64, 64, 32}, {0, 0, 0}},
      {"cbc decrypt", Algorithm::Sm4, kSm4 | kCbc, 128, {64, 64}, {0, 0}},
      {"cfb encrypt", Algorithm::Sm4, kSm4 | kCfb | kEncrypt, 128, {64, 64}, {0, 0}},
      {"cfb decrypt", Algorithm::Sm4, kSm4 | kCfb, 128, {64, 64}, {0, 0}},
      {"ofb encrypt", Algorithm::Sm4, kSm4 | kOfb | kEncrypt, 150, {64, 64, 22}, {16, 16, 10}},
      {"ofb decrypt", Algorithm::Sm4, kSm4 | kOfb, 150, {64, 64, 22}, {16, 16, 10}},
      {"ecb encrypt", Algorithm::Sm4, kSm4 | kEcb | kEncrypt, 96, {80, 16}, {0, 0}},
      {"des ofb", Algorithm::Des, kDes | kOfb | kEncrypt, 150, {72, 72, 6}, {8, 8, 2}},
      {"des cbc, padded", Algorithm::Des, kDes | kCbc | kEncrypt | kPad, 20, {20}, {4}},
  };
  for (const Case& c : cases) {
    for (const bool in_place : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (in_place ? ", in place" : ", two buffers"));
      Token token(DeviceSetup{.features = 0x2}, 164);  // a host R: a 64-byte block, no challenge
      const std::uint32_t mode = c.word & 7;
      const bool encrypt = (c.word & kEncrypt) != 0;
      const bool padded = (c.word & kPad) != 0;
      const std::size_t block = testing::block_of(c.algorithm);
      const std::size_t iv_length = mode == kEcb ? 0 : block;
      const Octets key = pattern(c.algorithm == Algorithm::Des ? 8 : 16, 0x11);
      const Octets iv = pattern(iv_length, 0xA0);

      const Octets message = pattern(c.message, 0x20);
      const Octets plain = padded ? pkcs7(message, block) : message;
      // The IV is built again here because iv is empty in ECB, and OpenSSL disregards the value in
      // that mode. In the other modes both are the same bytes.
      const Octets cipher = reference(c.algorithm, mode, key, pattern(block, 0xA0), plain, true);
      // A padded decryption starts from the padded ciphertext: 150 bytes of message become 160 of
      // input, cut into 64, 64 and 32, and the call must report 150 again.
      const Octets input = encrypt ? message : cipher;
      const Octets expected = encrypt ? cipher : message;
      // OFB's keystream, beyond the message by the last extension.
      const Octets stream = reference(c.algorithm, kOfb, key, pattern(block, 0xA0), Octets(c.message + block), true);

      // A correct token's answer to each command: the block and IV repeated, then the output.
      std::size_t offset = 0;
      for (std::size_t k = 0; k < c.pieces.size(); ++k) {
        const std::size_t count = c.pieces[k] + c.appended[k];
        // In OFB the output is the input XOR the keystream from the piece's own offset, so the
        // appended zeros come back as bare keystream, which must not reach the caller. Otherwise
        // the answer is a slice of the whole result, and the last one includes the padding.
        const Octets out = mode == kOfb ? xor_of(cat({slice(input, offset, c.pieces[k]), Octets(c.appended[k], 0)}),
                                                 slice(stream, offset, count))
                                        : slice(encrypt ? cipher : plain, offset, count);
        token.peer.answer(cat({Octets(64 + iv_length, 0), out}));
        // Moves on by the input alone. The appended bytes are not part of the message, so the next
        // piece starts right after the input of this one.
        offset += c.pieces[k];
      }

      Octets buffer = input;
      // Padding may lengthen the output by up to one block, so the buffer needs room behind the
      // input even in place. The part beyond the result shows whether too much was written.
      buffer.resize(input.size() + 32, kFill);
      Octets output(buffer.size(), kFill);
      std::uint8_t* out = in_place ? buffer.data() : output.data();
      // A copy of the output area before the call. In place it holds the input, so the bytes past
      // the result are compared with this copy and not with a constant.
      const Octets before(out, out + buffer.size());
      const KV_CIPHER_PARAM param = param_of(c.word, iv);
      std::uint32_t length = static_cast<std::uint32_t>(input.size());
      ASSERT_EQ(KV_KEY_CipherExt(token.device_handle, key.data(), static_cast<std::uint32_t>(key.size()), &param,
                                 buffer.data(), &length, out),
                KVR_SUCCESS);
      ASSERT_EQ(length, expected.size());
      EXPECT_EQ(Octets(out, out + length), expected);
      EXPECT_EQ(Octets(out + length, out + buffer.size()), slice(before, length, buffer.size() - length))
          << "written beyond the length reported";

      // Each command: the same protected block, the IV chained from the piece before, the piece
      // taken from its own offset, and the padding or the OFB extension.
      ASSERT_EQ(token.peer.frames(), c.pieces.size());
      // The next IV is the last block of ciphertext in CBC and CFB, for both directions, and the
      // last block of keystream in OFB. The second SM4 piece at offset 64 therefore takes bytes 48
      // to 63.
      const Octets chain_source = mode == kOfb ? stream : cipher;
      // R is random, so the block cannot be foretold. It is taken from the first command, and the
      // later ones must repeat it unchanged, since one call protects the key only once.
      const Octets key_block = slice(token.peer.frame(0).data, 0, 64);
      offset = 0;
      for (std::size_t k = 0; k < c.pieces.size(); ++k) {
        SCOPED_TRACE("command " + std::to_string(k));
        const SentFrame frame = token.peer.frame(k);
        // In ECB iv_length is 0, which makes both choices empty, and no IV is expected in the
        // data.
        const Octets chained = k == 0 ? iv : slice(chain_source, offset - iv_length, iv_length);
        // Padding bytes hold their own count, 10 bytes of value 10 for example, while the OFB
        // extension is made of zeros.
        const std::uint8_t pad = padded && encrypt ? static_cast<std::uint8_t>(c.appended[k]) : 0;
        EXPECT_EQ(frame.data, cat({key_block, chained, slice(input, offset, c.pieces[k]), Octets(c.appended[k], pad)}));
        // An 8-byte DES key puts the length code 0x500000 into the word; the SM4 key adds none.
        EXPECT_EQ(frame.p1, codec::KV_PX_CipherControl(c.word | (c.algorithm == Algorithm::Des ? 0x500000 : 0)));
        EXPECT_EQ(frame.p2, codec::KV_PX_CipherKindFeedback(c.word | kFeedback));
        offset += c.pieces[k];
      }
    }
  }
}

// ---- Slot 49: what is made of the answer of a padded decryption ----

TEST(CipherExt, ChecksThePaddingOfADecryptionBeforeItIsCopiedOut) {
  struct Case {
    const char* name;
    Octets last_block;  // the token's plaintext of the second block
    std::uint32_t result;
    std::uint32_t length;
  };
  const Octets fifteen = pattern(15, 0x40);
  // The first block always counts in full, so the lengths are 16 + 0 and 16 + 15 = 31. In the last
  // case the final 3 asks for three equal bytes but finds 2, 3, 3.
  const Case cases[] = {
      {"a whole padding block", Octets(16, 16), KVR_SUCCESS, 16},
      {"one byte", cat({fifteen, {1}}), KVR_SUCCESS, 31},
      {"17 exceeds the block", cat({fifteen, {17}}), KVR_INTERNAL_ERROR, 0},
      {"0 pads nothing", cat({fifteen, {0}}), KVR_INTERNAL_ERROR, 0},
      {"a wrong byte before it", cat({pattern(13, 0x40), {2, 3, 3}}), KVR_INTERNAL_ERROR, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Token token(DeviceSetup{.features = 0x2});
    const Octets first = pattern(16, 0x50);
    token.peer.answer(cat({Octets(64 + 16, 0), first, c.last_block}));
    const Octets key = pattern(16, 0x11);
    const KV_CIPHER_PARAM param = param_of(kSm4 | kCbc | kPad, pattern(16, 0xA0));
    const Octets input = pattern(32, 0x90);
    Octets output(48, kFill);
    std::uint32_t length = 32;
    EXPECT_EQ(KV_KEY_CipherExt(token.device_handle, key.data(), 16, &param, input.data(), &length, output.data()),
              c.result);
    // A failed check reports length 0, although part of the plaintext is already in the buffer.
    EXPECT_EQ(length, c.length);
    const Octets plain = cat({first, c.last_block});
    // The first block is copied out before the end of the second is judged, so its 16 bytes are
    // there even after a failure. The caller has to go by the result code and the length, not by
    // the buffer.
    const std::size_t written = c.result == KVR_SUCCESS ? c.length : 16;  // a failed check writes no padding
    EXPECT_EQ(slice(output, 0, written), slice(plain, 0, written));
    EXPECT_EQ(slice(output, written, 48 - written), Octets(48 - written, kFill));
  }
}

// First come the refused arguments, on one token without queued answers, so a single frame count
// afterwards covers them all. Two more tokens then show a failure of the challenge and one in the
// middle of a message.
TEST(CipherExt, RefusesBeforeSendingAndStopsAtAFailedCommand) {
  Token token(DeviceSetup{.features = 0x2});
  const Octets key = pattern(48, 0x11);
  const Octets input = pattern(40, 0x20);
  const Octets iv = pattern(16, 0xA0);
  Octets output(64, kFill);
  struct Case {
    const char* name;
    std::uint32_t word;
    std::uint32_t key_length;
    std::uint32_t iv_length;
    std::uint32_t length;
    std::uint32_t result;
  };
  // Feature 0x2 leaves 32 bytes for the key ahead of R, so the 48-byte SM1 key, accepted elsewhere
  // with feature 0x20, does not fit here. Without padding, CBC and ECB need whole blocks, and a
  // padded ciphertext must be whole blocks as well.
  const Case cases[] = {
      {"kind without a row", 0x70000 | kEcb | kEncrypt, 16, 0, 16, KVR_INVALID_PARAM},
      {"AES key of 15 bytes", kAes | kEcb | kEncrypt, 15, 0, 16, KVR_INVALID_PARAM},
      {"AES key of 33 bytes", kAes | kEcb | kEncrypt, 33, 0, 16, KVR_INVALID_PARAM},
      {"SM4 IV of 8 bytes", kSm4 | kCbc | kEncrypt, 16, 8, 16, KVR_INVALID_PARAM},
      {"CBC over a partial block", kSm4 | kCbc | kEncrypt, 16, 16, 20, KVR_DATA_LENGTH_ERROR},
      {"ECB over 17 bytes", kSm4 | kEcb | kEncrypt, 16, 0, 17, KVR_DATA_LENGTH_ERROR},
      {"padded decryption of 20 bytes", kSm4 | kCbc | kPad, 16, 16, 20, KVR_DATA_LENGTH_ERROR},
      {"SM1 key of 48 bytes beside a host R", kSm1 | kEcb | kEncrypt, 48, 0, 16, KVR_INVALID_PARAM},
  };
  for (const Case& c : cases) {
    KV_CIPHER_PARAM param = param_of(c.word, iv);
    // The array holds 16 bytes of IV in each case; only the stated length changes, which is what
    // the check has to go by.
    param.iv_length = c.iv_length;
    std::uint32_t length = c.length;
    EXPECT_EQ(
        KV_KEY_CipherExt(token.device_handle, key.data(), c.key_length, &param, input.data(), &length, output.data()),
        c.result)
        << c.name;
  }
  const KV_CIPHER_PARAM param = param_of(kSm4 | kCbc | kEncrypt, iv);
  std::uint32_t length = 32;
  std::uint32_t zero = 0;
  EXPECT_EQ(KV_KEY_CipherExt(0, key.data(), 16, &param, input.data(), &length, output.data()), KVR_INVALID_HANDLE);
  EXPECT_EQ(KV_KEY_CipherExt(0xDEAD, key.data(), 16, &param, input.data(), &length, output.data()), KVR_INVALID_HANDLE);
  EXPECT_EQ(KV_KEY_CipherExt(token.device_handle, nullptr, 16, &param, input.data(), &length, output.data()),
            KVR_INVALID_PARAM);
  EXPECT_EQ(KV_KEY_CipherExt(token.device_handle, key.data(), 16, nullptr, input.data(), &length, output.data()),
            KVR_INVALID_PARAM);
  EXPECT_EQ(KV_KEY_CipherExt(token.device_handle, key.data(), 16, &param, input.data(), &zero, output.data()),
            KVR_INVALID_PARAM);
  EXPECT_EQ(KV_KEY_CipherExt(token.device_handle, key.data(), 16, &param, input.data(), nullptr, output.data()),
            KVR_INVALID_PARAM);
  EXPECT_EQ(KV_KEY_CipherExt(token.device_handle, key.data(), 16, &param, input.data(), &length, nullptr),
            KVR_INVALID_PARAM);
  EXPECT_EQ(token.peer.frames(), 0u);

  // A failed challenge is the result; a failed piece ends the call and leaves the pieces before it.
  Token challenged;
  // This token lacks feature 0x2 and so has to supply R itself. The status of that first command
  // becomes the call's result, and no cipher command follows.
  challenged.peer.fail(0x6A82);
  EXPECT_EQ(KV_KEY_CipherExt(challenged.device_handle, key.data(), 16, &param, input.data(), &length, output.data()),
            KVR_OBJECT_NOT_FOUND);
  EXPECT_EQ(challenged.peer.frames(), 1u);
  EXPECT_EQ(output, Octets(64, kFill));

  Token pieces(DeviceSetup{.features = 0x2}, 164);  // pieces of 64 bytes
  // The 96 bytes go out as 64 and 32. The answer to the first starts with 80 bytes to skip, the
  // 64-byte block and the 16-byte IV.
  pieces.peer.answer(cat({Octets(80, 0), pattern(64, 0x60)}));
  pieces.peer.fail(0x6982);
  const Octets long_input = pattern(96, 0x20);
  Octets long_output(96, kFill);
  length = 96;
  EXPECT_EQ(
      KV_KEY_CipherExt(pieces.device_handle, key.data(), 16, &param, long_input.data(), &length, long_output.data()),
      KVR_AUTHORITY_LIMIT);
  // The finished piece stays in the output and the rest keeps its filler: a failed call does not
  // wipe what it has already delivered.
  EXPECT_EQ(slice(long_output, 0, 64), pattern(64, 0x60));
  EXPECT_EQ(slice(long_output, 64, 32), Octets(32, kFill));
}

TEST(CipherExt, TakesTheOutputFromTheStartOfA600Answer) {
  Token token(DeviceSetup{.features = 0x2}, 4096, true);
  token.peer.answer(pattern(32, 0x60));  // no block and IV repeated ahead of it
  const Octets key = pattern(16, 0x11);
  const KV_CIPHER_PARAM param = param_of(kSm4 | kCbc | kEncrypt, pattern(16, 0xA0));
  const Octets input = pattern(32, 0x20);
  Octets output(32);
  std::uint32_t length = 32;
  ASSERT_EQ(KV_KEY_CipherExt(token.device_handle, key.data(), 16, &param, input.data(), &length, output.data()),
            KVR_SUCCESS);
  EXPECT_EQ(output, pattern(32, 0x60));
}

// The transport lock as a count: how deep it is held, and how many frames had gone out each time
// it was let go entirely.
struct CountedLock {
  // Static because the driver's method table holds plain function pointers, with no place for an
  // object. The values outlast a test, so whoever uses them has to clear the record first.
  static inline int depth = 0;
  static inline std::vector<std::size_t> released_after;

  static std::uint32_t lock(KV_DRV_CTX* /*context*/, std::uint32_t /*timeout*/) {
    ++depth;
    return 0;
  }
  static std::uint32_t unlock(KV_DRV_CTX* context) {
    // Only a release that brings the depth to 0 is recorded. A lock taken again inside a held one
    // does not count when it is given back.
    if (--depth == 0) released_after.push_back(codec::testing::scripted::of(context).sent.size());
    return 0;
  }
};

// Puts the counting functions into the driver's table and sends a challenge and two pieces. The
// record then tells how many frames were out each time the device became free to others.
TEST(CipherExt, HoldsOneLockFromTheChallengeToTheLastPiece) {
  // Another caller's command between them would spend the challenge the key block is made under.
  Token token(DeviceSetup{}, 164);  // a 48-byte block without R: pieces of 80 bytes
  // A copy of the table, so that the other tests keep the locking functions they had.
  KV_DRV_METH counted = *token.peer.device.library->methods;
  counted.LockDev = CountedLock::lock;
  counted.UnlockDev = CountedLock::unlock;
  token.peer.device.library->methods = &counted;
  // Emptied after the fixture is built, so that only what the cipher call does is recorded.
  CountedLock::released_after.clear();

  token.peer.answer(pattern(32, 0xC0));
  // The 48-byte block and the IV leave 164 - 48 - 16 - 16 = 84, so 80 bytes a piece, and 160 bytes
  // of input make exactly two.
  token.peer.answer(cat({Octets(48 + 16, 0), pattern(80, 0x60)}));
  token.peer.answer(cat({Octets(48 + 16, 0), pattern(80, 0x61)}));
  const Octets key = pattern(16, 0x11);
  const KV_CIPHER_PARAM param = param_of(kSm4 | kCbc | kEncrypt, pattern(16, 0xA0));
  const Octets input = pattern(160, 0x20);
  Octets output(160);
  std::uint32_t length = 160;
  ASSERT_EQ(KV_KEY_CipherExt(token.device_handle, key.data(), 16, &param, input.data(), &length, output.data()),
            KVR_SUCCESS);
  EXPECT_EQ(token.peer.frames(), 3u);
  // A single entry of 3 means that the lock was let go once, after the last piece. Locking for
  // each command would have left 1, 2 and 3.
  EXPECT_EQ(CountedLock::released_after, std::vector<std::size_t>{3});
  EXPECT_EQ(CountedLock::depth, 0);
}

// Feature word 0x102 joins 0x100 with the host R, so there is no challenge and the block has 64
// bytes. For DES the usual sum holds: 164 - 64 - 16 = 84, which gives 80, and 16 of the 96 bytes
// remain.
TEST(CipherExt, TheAlternativeTransferLengthIsThePieceOfItsKinds) {
  struct Case {
    std::uint32_t word;
    std::vector<std::size_t> pieces;
  };
  // 0x100 names a piece of 40 bytes: 32 in whole SM4 blocks; DES keeps the command size's 80.
  const Case cases[] = {{kSm4 | kEcb | kEncrypt, {32, 32, 32}}, {kDes | kEcb | kEncrypt, {80, 16}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.word);
    Token token(DeviceSetup{.features = 0x102}, 164);
    // Written after the fixture is built, yet it takes effect because the cipher call reads the
    // device information when it runs.
    store<u32>(MutableBytes(token.peer.device.info).subspan(devinfo::kAltTransfer, 4), 40, Endian::Little);
    for (const std::size_t piece : c.pieces) token.peer.answer(cat({Octets(64, 0), pattern(piece, 0x60)}));
    const Octets key = pattern((c.word & 0xF0000) == kDes ? 8 : 16, 0x11);
    const KV_CIPHER_PARAM param = param_of(c.word);
    const Octets input = pattern(96, 0x20);
    Octets output(96);
    std::uint32_t length = 96;
    ASSERT_EQ(KV_KEY_CipherExt(token.device_handle, key.data(), static_cast<std::uint32_t>(key.size()), &param,
                               input.data(), &length, output.data()),
              KVR_SUCCESS);
    ASSERT_EQ(token.peer.frames(), c.pieces.size());
    // The data is the 64-byte block and the piece alone, as ECB sends no IV.
    for (std::size_t k = 0; k < c.pieces.size(); ++k) EXPECT_EQ(token.peer.frame(k).data.size(), 64 + c.pieces[k]);
  }
}

// ---- Slot 125 ----

TEST(CipherDigest, CarriesTheKeysIvAndTheDigestStateFromPieceToPiece) {
  // The pieces follow from 127 bytes of command: 20 for the leading fields, 16 for the IV, 40 for
  // the two counters and the state, and 16 more set aside leave 35, so 32. Without the IV 51 are
  // left, so 48.
  struct Case {
    const char* name;
    std::uint32_t word;
    std::vector<std::size_t> pieces;
  };
  // The command size leaves pieces of 32 bytes beside a 16-byte IV and 32 bytes of state; 48 in ECB.
  const Case cases[] = {
      {"cbc encrypt", kSm4 | kCbc | kEncrypt, {32, 32}},
      {"cbc decrypt", kSm4 | kCbc, {32, 32}},
      {"ofb", kSm4 | kOfb | kEncrypt, {32, 32}},
      {"ecb", kSm4 | kEcb | kEncrypt, {48, 16}},
  };
  for (const Case& c : cases) {
    for (const bool big : {false, true}) {
      for (const bool in_place : {false, true}) {
        SCOPED_TRACE(std::string(c.name) + (big ? ", big-endian" : "") + (in_place ? ", in place" : ""));
        Token token(DeviceSetup{.big_endian = big}, 127);
        const bool ecb = (c.word & 7) == kEcb;
        const Octets iv = pattern(16, 0xA0);
        const std::uint32_t key = token.add_key(c.word, 7, iv);
        auto hash = std::make_shared<HashObject>();
        hash->algorithm = 0;  // SM3
        hash->first_counter = 0x11223344;
        hash->second_counter = 0x55667788;
        hash->state_length = 32;
        const Octets state0 = pattern(32, 0xD0);
        std::copy(state0.begin(), state0.end(), hash->state.data());
        hash->device = token.device;
        std::uint32_t hash_handle = 0;
        ASSERT_EQ(current_registry()->table<HashObject>().add(hash, &hash_handle), KVR_SUCCESS);

        const Octets input = pattern(64, 0x20);
        // The bytes ahead of the output in an answer: 16, and another 16 outside ECB, where an IV
        // is part of the exchange.
        const std::size_t lead = ecb ? 16 : 32;
        std::vector<Octets> outs;
        std::vector<Octets> states;
        std::size_t offset = 0;
        for (std::size_t k = 0; k < c.pieces.size(); ++k) {
          // Each piece gets its own output, state and counters, so a value taken from the wrong
          // answer cannot pass for the right one.
          outs.push_back(pattern(c.pieces[k], static_cast<std::uint8_t>(0x60 + 0x40 * k)));
          states.push_back(pattern(32, static_cast<std::uint8_t>(0x10 + k)));
          token.peer.answer(cat({Octets(lead, 0), outs[k], token.peer.wire32(static_cast<std::uint32_t>(100 + k)),
                                 token.peer.wire32(static_cast<std::uint32_t>(200 + k)), states[k]}));
        }
        // The IV each piece leaves behind, worked out from the script.
        const auto chained = [&](std::size_t k, std::size_t at) {
          const Octets in = slice(input, at + c.pieces[k] - 16, 16);
          const Octets out = slice(outs[k], c.pieces[k] - 16, 16);
          // Input XOR output gives the keystream for OFB. CBC goes on with the last ciphertext
          // block, which is the output when encrypting and the input when decrypting. ECB leaves
          // the key's IV as it was.
          switch (c.word & 7) {
            case kOfb: return xor_of(in, out);
            case kCbc: return (c.word & kEncrypt) != 0 ? out : in;
            default: return iv;
          }
        };

        // The call works on a copy. In place it overwrites its input, but the frames are compared
        // with the untouched input afterwards.
        Octets buffer = input;
        Octets output(64, kFill);
        std::uint8_t* out = in_place ? buffer.data() : output.data();
        ASSERT_EQ(KV_KEY_CipherDigest(key, hash_handle, buffer.data(), 64, out), KVR_SUCCESS);
        EXPECT_EQ(Octets(out, out + 64), cat({outs[0], outs[1]}));
        // The hash object ends with the counters and the state of the second answer, ready for the
        // digest to go on from there.
        EXPECT_EQ(hash->first_counter, 101u);
        EXPECT_EQ(hash->second_counter, 201u);
        EXPECT_EQ(Octets(hash->state.data(), hash->state.data() + 32), states[1]);
        // The key object keeps the IV left by the last piece, so another call with this key
        // continues the chain instead of starting again.
        EXPECT_EQ(slice(Octets(Token::key(key)->iv.begin(), Token::key(key)->iv.end()), 0, 16),
                  chained(1, c.pieces[0]));

        ASSERT_EQ(token.peer.frames(), 2u);
        offset = 0;
        for (std::size_t k = 0; k < 2; ++k) {
          const SentFrame frame = token.peer.frame(k);
          EXPECT_EQ(frame.ins, 0xB5);
          EXPECT_EQ(frame.p1, codec::KV_PX_CipherControl(c.word));
          EXPECT_EQ(frame.p2, 0);  // a key of the device
          // The counters are in the device's byte order, which the big-endian runs check. The
          // second command must send back the 100 and 200 of the first answer, not the values the
          // hash started with.
          const Octets counters = k == 0 ? cat({token.peer.wire32(0x11223344), token.peer.wire32(0x55667788)})
                                         : cat({token.peer.wire32(100), token.peer.wire32(200)});
          const Octets sent_iv = ecb ? Octets{} : (k == 0 ? iv : chained(0, 0));
          // After four leading bytes come the key's directory, 0 for a device key, its id 7 and 13
          // zeros. Then follow the IV, if there is one, the input, the counters and the state.
          EXPECT_EQ(frame.data, cat({{0x00, 0x02, 0x00, 0x00},
                                     {0x00, 0x00, 0x07},
                                     Octets(13, 0),
                                     sent_iv,
                                     slice(input, offset, c.pieces[k]),
                                     counters,
                                     k == 0 ? state0 : states[0]}))
              << "command " << k;
          offset += c.pieces[k];
        }
      }
    }
  }
}

// The hash object is changed between the calls, so their order matters. The waiting input is
// cleared again before the device is exchanged; otherwise the first refusal would hide the second.
TEST(CipherDigest, RefusesWhatItCannotCombine) {
  Token token(DeviceSetup{}, 127);
  const std::uint32_t key = token.add_key(kSm4 | kCbc | kEncrypt, 7, pattern(16, 0xA0));
  auto hash = std::make_shared<HashObject>();
  hash->state_length = 32;
  hash->device = token.device;
  std::uint32_t hash_handle = 0;
  ASSERT_EQ(current_registry()->table<HashObject>().add(hash, &hash_handle), KVR_SUCCESS);
  const Octets input = pattern(32, 0x20);
  Octets output(32);
  EXPECT_EQ(KV_KEY_CipherDigest(key, hash_handle, input.data(), 17, output.data()), KVR_DATA_LENGTH_ERROR);
  EXPECT_EQ(KV_KEY_CipherDigest(0, hash_handle, input.data(), 32, output.data()), KVR_INVALID_HANDLE);
  EXPECT_EQ(KV_KEY_CipherDigest(key, 0, input.data(), 32, output.data()), KVR_INVALID_HANDLE);
  // A live handle of the wrong type is refused with the same code as 0: the cipher key is
  // registered, but it is not a hash.
  EXPECT_EQ(KV_KEY_CipherDigest(key, key, input.data(), 32, output.data()), KVR_INVALID_HANDLE);
  EXPECT_EQ(KV_KEY_CipherDigest(key, hash_handle, nullptr, 32, output.data()), KVR_INVALID_PARAM);
  // Input waiting in the hash's tail would be digested after this step's input.
  hash->buffered = 5;
  EXPECT_EQ(KV_KEY_CipherDigest(key, hash_handle, input.data(), 32, output.data()), KVR_NOT_SUPPORT);
  // The state of another token's digest is not sent to this one.
  hash->buffered = 0;
  hash->device = std::make_shared<DeviceObject>();
  EXPECT_EQ(KV_KEY_CipherDigest(key, hash_handle, input.data(), 32, output.data()), KVR_INVALID_HANDLE);
  EXPECT_EQ(token.peer.frames(), 0u);
}

TEST(CipherDigest, AnApplicationKeySelectsItsFileAndPutsItsWordInP2) {
  Token token(DeviceSetup{}, 127);
  // Bit 0x100 goes into the key's flags through add_key. The word has it, as the key lives in the
  // application and its P2 is derived from the whole word.
  const std::uint32_t word = kSm4 | kCbc | kEncrypt | 0x100;
  const Octets iv = pattern(16, 0xA0);
  const std::uint32_t key = token.add_key(word, 7, iv, true);
  auto hash = std::make_shared<HashObject>();
  hash->algorithm = 0x400000;  // family 4
  hash->state_length = 32;
  hash->device = token.device;
  std::uint32_t hash_handle = 0;
  ASSERT_EQ(current_registry()->table<HashObject>().add(hash, &hash_handle), KVR_SUCCESS);
  token.peer.answer();  // the session-key file selected
  token.peer.answer(
      cat({Octets(32, 0), pattern(32, 0x60), token.peer.wire32(1), token.peer.wire32(2), pattern(32, 0x10)}));
  const Octets input = pattern(32, 0x20);
  Octets output(32);
  ASSERT_EQ(KV_KEY_CipherDigest(key, hash_handle, input.data(), 32, output.data()), KVR_SUCCESS);
  EXPECT_EQ(output, pattern(32, 0x60));
  ASSERT_EQ(token.peer.frames(), 2u);
  EXPECT_EQ(token.peer.frame(0).ins, 0x91);  // the selection
  const SentFrame frame = token.peer.frame(1);
  EXPECT_EQ(frame.ins, 0xB5);
  EXPECT_EQ(frame.p2, codec::KV_PX_CipherKindFeedback(word));
  // The 4 is the family, taken from bits 20 and up of the hash's algorithm 0x400000. The key's
  // directory 0x2800 follows low byte first, then its id 7; a device key has zeros in place of the
  // directory.
  EXPECT_EQ(slice(frame.data, 0, 7), Octets({0x04, 0x02, 0x00, 0x00, 0x00, 0x28, 0x07}));
}

// ---- Slots 138 and 139 ----

TEST(Agreement, SendsTheMarkedIndexAndMakesADeviceKeyOfTheAnswer) {
  Token token;
  const std::uint32_t word = kSm4;
  const Octets data = pattern(10, 0x30);
  // The first byte is the id of the new key, the next three are passed over, and the output starts
  // at offset 4.
  token.peer.answer(cat({{0x09, 0xAA, 0xBB, 0xCC}, pattern(16, 0x70)}));
  Octets output(16, kFill);
  std::uint32_t length = 16;
  std::uint32_t key = 0;
  ASSERT_EQ(
      KV_ECC_AgreementData(token.application_handle, word, 0xABCD0003, data.data(), 10, output.data(), &length, &key),
      KVR_SUCCESS);
  EXPECT_EQ(length, 16u);
  EXPECT_EQ(output, pattern(16, 0x70));
  const SentFrame frame = token.peer.frame(0);
  EXPECT_EQ(frame.ins, 0xE6);
  EXPECT_EQ(frame.p1, codec::KV_PX_CipherControl(word | 0x880));
  EXPECT_EQ(frame.p2, codec::KV_PX_CipherKindFeedback(word | 0x800));
  // Directory 0x2800, index 3 and the caller's room of 16 as a 4-byte number, each low byte first,
  // then the data.
  EXPECT_EQ(frame.data, cat({{0x00, 0x28, 0x03, 0x00, 0x10, 0x00, 0x00, 0x00}, data}));
  const auto made = Token::key(key);
  ASSERT_NE(made, nullptr);
  EXPECT_EQ(made->algorithm, word | 0x800);
  EXPECT_EQ(made->algorithm_class, word);
  // Bit 0x800 is added to the algorithm but does not show up in the flags, unlike for a key made
  // from a word that has the bit itself.
  EXPECT_EQ(made->flags, 0u);
  EXPECT_EQ(made->key_id, 9);
  EXPECT_EQ(made->directory, 0);
  EXPECT_EQ(made->device, token.device);
  // The call was given an application handle, but the key belongs to the device alone, and its
  // directory is 0.
  EXPECT_EQ(made->application, nullptr);

  // An answer beyond the room asked for is not written into it.
  token.peer.answer(cat({{0x0A, 0, 0, 0}, pattern(12, 0x70)}));
  Octets small(8, kFill);
  length = 8;
  EXPECT_EQ(
      KV_ECC_AgreementData(token.application_handle, word, 0xABCD0003, data.data(), 10, small.data(), &length, &key),
      KVR_INTERNAL_ERROR);
  EXPECT_EQ(small, Octets(8, kFill));

  // Slot 139: the four leading bytes, data A when it is given, then data B.
  const Octets a = pattern(5, 0x40);
  const Octets b = pattern(7, 0x50);
  // Here the whole answer is the id of the new key, with no output after it.
  token.peer.answer({0x0B});
  token.peer.answer({0x0C});
  ASSERT_EQ(KV_ECC_GenerateKey(token.application_handle, word, 0xABCD0102, a.data(), 5, b.data(), 7, &key),
            KVR_SUCCESS);
  EXPECT_EQ(Token::key(key)->key_id, 0x0B);
  // The null pointer decides, not the length: data A is left out although 5 is still passed for
  // it.
  ASSERT_EQ(KV_ECC_GenerateKey(token.application_handle, word, 0xABCD0102, nullptr, 5, b.data(), 7, &key), KVR_SUCCESS);
  EXPECT_EQ(Token::key(key)->key_id, 0x0C);
  EXPECT_EQ(Token::key(key)->algorithm, word | 0x800);
  ASSERT_EQ(token.peer.frames(), 4u);
  EXPECT_EQ(token.peer.frame(2).ins, 0xE5);
  EXPECT_EQ(token.peer.frame(2).p1, codec::KV_PX_CipherControl(word | 0x800));
  // Only the low byte of the index is sent here: 0x0102 goes out as 02 00. The agreement call
  // sends both bytes, as 0x0103 going out as 03 01 shows further down.
  EXPECT_EQ(token.peer.frame(2).data, cat({{0x00, 0x28, 0x02, 0x00}, a, b}));
  EXPECT_EQ(token.peer.frame(3).data, cat({{0x00, 0x28, 0x02, 0x00}, b}));

  // Without the listing's marker, without data B or an output for the key: nothing is sent.
  EXPECT_EQ(KV_ECC_GenerateKey(token.application_handle, word, 3, a.data(), 5, b.data(), 7, &key), KVR_INVALID_PARAM);
  EXPECT_EQ(KV_ECC_GenerateKey(token.application_handle, word, 0xABCD0003, a.data(), 5, nullptr, 7, &key),
            KVR_INVALID_PARAM);
  EXPECT_EQ(KV_ECC_AgreementData(token.application_handle, word, 3, data.data(), 10, output.data(), &length, &key),
            KVR_INVALID_PARAM);
  EXPECT_EQ(KV_ECC_AgreementData(token.application_handle, word, 0xABCD0003, data.data(), 10, output.data(), &length,
                                 nullptr),
            KVR_INVALID_PARAM);
  // The device handle is registered but not an application, and the call needs one.
  EXPECT_EQ(KV_ECC_AgreementData(token.device_handle, word, 0xABCD0003, data.data(), 10, output.data(), &length, &key),
            KVR_INVALID_HANDLE);
  EXPECT_EQ(token.peer.frames(), 4u);

  // Their fields are little-endian whatever the device's order.
  Token big(DeviceSetup{.big_endian = true});
  big.peer.answer(cat({{0x09, 0, 0, 0}, pattern(4, 0x70)}));
  big.peer.answer({0x0B});
  // Set again because the calls before used it for both room and result.
  length = 16;
  ASSERT_EQ(
      KV_ECC_AgreementData(big.application_handle, word, 0xABCD0103, data.data(), 10, output.data(), &length, &key),
      KVR_SUCCESS);
  // The length reports the 4 bytes that came, not the room of 16 that was asked for.
  EXPECT_EQ(length, 4u);
  ASSERT_EQ(KV_ECC_GenerateKey(big.application_handle, word, 0xABCD0102, nullptr, 0, b.data(), 7, &key), KVR_SUCCESS);
  EXPECT_EQ(big.peer.frame(0).data, cat({{0x00, 0x28, 0x03, 0x01, 0x10, 0x00, 0x00, 0x00}, data}));
  EXPECT_EQ(big.peer.frame(1).data, cat({{0x00, 0x28, 0x02, 0x00}, b}));
}

// ---- Slots 183 and 184 ----

TEST(WrappedKey, ExportsUnderTheWrappingKeysModeAndIv) {
  Token token;
  const Octets iv = pattern(16, 0xA0);
  const std::uint32_t wrapping_word = kSm4 | kCbc | kPad;
  const std::uint32_t wrapping = token.add_key(wrapping_word, 5, iv);
  const std::uint32_t exported = token.add_key(kAes | kEcb, 9);
  token.peer.answer(pattern(32, 0x70));
  Octets output(32);
  // Set by the call. The 0 going in is not taken as the room of the output.
  std::uint32_t length = 0;
  ASSERT_EQ(KV_KEY_ExportWrapped(wrapping, exported, output.data(), &length), KVR_SUCCESS);
  EXPECT_EQ(length, 32u);
  EXPECT_EQ(output, pattern(32, 0x70));
  const SentFrame frame = token.peer.frame(0);
  EXPECT_EQ(frame.ins, 0xEC);
  // The wrapping key's word has no direction, so the export adds the encryption bit for P1. P2 is
  // derived from the mode alone, without the kind or the padding.
  EXPECT_EQ(frame.p1, codec::KV_PX_CipherControl(wrapping_word | kEncrypt));
  EXPECT_EQ(frame.p2, codec::KV_PX_CipherKindFeedback(kCbc));
  // The id of the wrapping key, 5, comes before that of the exported key, 9, and the wrapping
  // key's IV ends the data.
  EXPECT_EQ(frame.data, cat({{0x05, 0x09, 0x01, 0x00}, iv}));

  EXPECT_EQ(KV_KEY_ExportWrapped(0, exported, output.data(), &length), KVR_INVALID_HANDLE);
  EXPECT_EQ(KV_KEY_ExportWrapped(wrapping, exported, nullptr, &length), KVR_INVALID_PARAM);
  // A key of another token has an id that means nothing here.
  Token::key(exported)->device = std::make_shared<DeviceObject>();
  EXPECT_EQ(KV_KEY_ExportWrapped(wrapping, exported, output.data(), &length), KVR_INVALID_HANDLE);
  EXPECT_EQ(token.peer.frames(), 1u);
}

// Imports keys of several kinds under device and application keys, then checks the object made and
// the command sent. The refusals at the end share one token, so a frame count of 0 covers them
// together.
TEST(WrappedKey, ImportsAKeyWhoseLengthCodeComesFromTheWrappedLength) {
  struct Case {
    const char* name;
    std::uint32_t wrapping_word;
    bool wrapping_in_application;
    std::uint32_t word;  // of the new key
    std::uint32_t length;
    std::uint32_t algorithm;  // of the key object made
    bool owned_by_application;
  };
  // The code is ((length / 8) + 5) << 20. Padded, 32 wrapped bytes count as 16, and 2 + 5 gives
  // 0x700000; unpadded they count as 32, and 4 + 5 gives 0x900000. For SM1 the code in the
  // caller's word is replaced by 0x800000, and SM4 gets none.
  const Case cases[] = {
      {"padded: half the length", kSm4 | kCbc | kPad, false, kAes | kEcb, 32, kAes | kEcb | 0x700000, false},
      {"unpadded", kSm4 | kEcb, false, kAes | kEcb, 32, kAes | kEcb | 0x900000, false},
      {"sm1 always 0x800000", kSm4 | kEcb, false, kSm1 | 0x300000 | kEcb, 16, kSm1 | 0x800000 | kEcb, false},
      {"in the application", kSm4 | kCbc | 0x100, true, kSm4 | 0x100, 16, kSm4 | 0x100, true},
      {"device key under an application key", kSm4 | kCbc | 0x100, true, kSm4, 16, kSm4, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Token token;
    const Octets iv = pattern(16, 0xA0);
    const std::uint32_t wrapping = token.add_key(c.wrapping_word, 5, iv, c.wrapping_in_application);
    if (c.wrapping_in_application) token.peer.answer();  // the session-key file selected first
    // The answer is the id alone, which becomes the key_id of the object made.
    token.peer.answer({0x0C});
    const Octets wrapped = pattern(c.length, 0x30);
    std::uint32_t key = 0;
    ASSERT_EQ(KV_KEY_ImportWrapped(wrapping, c.word, wrapped.data(), c.length, &key), KVR_SUCCESS);
    const auto made = Token::key(key);
    ASSERT_NE(made, nullptr);
    EXPECT_EQ(made->algorithm, c.algorithm);
    EXPECT_EQ(made->key_length_code, c.algorithm & 0xF00000);
    EXPECT_EQ(made->flags, c.word & 0x900);
    EXPECT_EQ(made->algorithm_class, c.word & 0xF0000);
    EXPECT_EQ(made->key_id, 0x0C);
    EXPECT_EQ(made->directory, 0);
    EXPECT_EQ(made->device, token.device);
    // The owner follows from bit 0x100 of the new key's word, not from where the wrapping key
    // lives: the last case imports a device key under an application key.
    EXPECT_EQ(made->application, c.owned_by_application ? token.application : nullptr);

    ASSERT_EQ(token.peer.frames(), c.wrapping_in_application ? 2u : 1u);
    const SentFrame frame = token.peer.frame(token.peer.frames() - 1);
    EXPECT_EQ(frame.ins, 0xEB);
    EXPECT_EQ(frame.p1, codec::KV_PX_CipherControl(c.wrapping_word));
    const bool ecb = (c.wrapping_word & 7) == kEcb;
    // The kind's number with the top bit set: AES, 0x20000, gives 0x82, SM1 0x83 and SM4 0x84.
    // Length code and mode are masked away.
    const std::uint8_t algorithm_byte = static_cast<std::uint8_t>(0x80 | ((c.word >> 16) & 0xF));
    const std::uint8_t padding = (c.wrapping_word & kPad) != 0 ? 1 : 0;
    // The first two bytes stay 0 even when the wrapping key is the application's; its id 5 comes
    // next. The padding byte describes the wrapping key, and its IV is sent unless the mode is
    // ECB.
    EXPECT_EQ(frame.data, cat({{0x00, 0x00, 0x05, algorithm_byte, padding}, ecb ? Octets{} : iv, wrapped}));
  }

  Token token;
  const std::uint32_t wrapping = token.add_key(kSm4 | kEcb, 5);
  const Octets wrapped = pattern(32, 0x30);
  std::uint32_t key = 0;
  // 24 bytes are not whole SM4 blocks, and an empty key is refused with the same code.
  EXPECT_EQ(KV_KEY_ImportWrapped(wrapping, kAes, wrapped.data(), 24, &key), KVR_INVALID_LENGTH);
  EXPECT_EQ(KV_KEY_ImportWrapped(wrapping, kAes, wrapped.data(), 0, &key), KVR_INVALID_LENGTH);
  // A kind without a row gives an internal error here, whereas the one-shot cipher reports an
  // invalid parameter for the same kind.
  EXPECT_EQ(KV_KEY_ImportWrapped(wrapping, 0x70000, wrapped.data(), 32, &key), KVR_INTERNAL_ERROR);
  EXPECT_EQ(KV_KEY_ImportWrapped(wrapping, kAes, nullptr, 32, &key), KVR_INVALID_PARAM);
  // A missing place for the new handle counts as an invalid handle, while missing wrapped data
  // counts as an invalid parameter.
  EXPECT_EQ(KV_KEY_ImportWrapped(wrapping, kAes, wrapped.data(), 32, nullptr), KVR_INVALID_HANDLE);
  EXPECT_EQ(KV_KEY_ImportWrapped(0xDEAD, kAes, wrapped.data(), 32, &key), KVR_INVALID_HANDLE);
  EXPECT_EQ(token.peer.frames(), 0u);
}

}  // namespace
}  // namespace skf::devlib
