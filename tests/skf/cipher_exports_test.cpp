// The symmetric key and block-cipher exports against the simulated token. Every cipher result is
// compared with OpenSSL's: SM4, AES and DES in ECB, CBC, CFB and OFB, with and without padding,
// split at random into updates, in place or not, on two command sizes.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "skf/crypto_object.hpp"
#include "skf/device.hpp"
#include "skf/layer.hpp"
#include "skf/skf_vendor.h"
#include "support/sim_machine.hpp"

namespace skf::api {
namespace {

using testing::InstalledSimMachine;
using Buffer = std::vector<std::uint8_t>;

// Instruction bytes that sent() looks for in the token's trace, so a test can count the cipher and
// key-deletion commands an export caused.
constexpr std::uint8_t kCipherIns = 0xB2;
constexpr std::uint8_t kDeleteKeyIns = 0xB1;
constexpr std::size_t kLead = 16;  // the key reference and its zeros ahead of a cipher command's IV

// Each mode is one bit, because the value is used twice: id_of() ORs it into the algorithm id, and
// evp_cipher() counts its trailing zeros for an array index. Cfb = 4 gives index 2.
enum class Mode : ULONG { Ecb = 1, Cbc = 2, Cfb = 4, Ofb = 8 };

// The three families under test. Block is also the IV length the comparison uses, and the size its
// inputs are padded or trimmed to.
struct Algorithm {
  const char* name;
  ULONG id;  // without the mode
  std::size_t block;
};
constexpr Algorithm kSm4{"SM4", 0x400, 16};
constexpr Algorithm kAes{"AES", 0x80000200, 16};
constexpr Algorithm kDes{"DES", 0x80000100, 8};

// Builds the id that SKF_SetSymmKey takes: SM4 with Cbc is 0x400 | 2 = 0x402. The low bits of
// algorithm.id must be free for this to work.
ULONG id_of(const Algorithm& algorithm, Mode mode) { return algorithm.id | static_cast<ULONG>(mode); }

// CFB and OFB turn out as many bytes as they take in, so their input needs no trimming to whole
// blocks.
bool stream_mode(Mode mode) { return mode == Mode::Cfb || mode == Mode::Ofb; }

// OpenSSL's cipher; DES as three-key DES with K K K, which is single DES.
const EVP_CIPHER* evp_cipher(const Algorithm& algorithm, Mode mode, ULONG feed_bits) {
  // The feedback width selects a cipher for CFB alone. The other modes ignore it, and so does SM4,
  // where CFB is compared at 128 bits.
  const bool eight = feed_bits == 8;
  if (algorithm.id == kSm4.id) {
    const std::array modes{EVP_sm4_ecb(), EVP_sm4_cbc(), EVP_sm4_cfb128(), EVP_sm4_ofb()};
    // The array must keep the bit order of Mode: Ecb 1, Cbc 2, Cfb 4, Ofb 8 become indexes 0 to 3.
    // Swapping two entries would compare against the wrong mode.
    return modes[static_cast<std::size_t>(std::countr_zero(static_cast<ULONG>(mode)))];
  }
  if (algorithm.id == kAes.id) {
    const std::array modes{EVP_aes_128_ecb(), EVP_aes_128_cbc(), eight ? EVP_aes_128_cfb8() : EVP_aes_128_cfb128(),
                           EVP_aes_128_ofb()};
    return modes[static_cast<std::size_t>(std::countr_zero(static_cast<ULONG>(mode)))];
  }
  // Whatever is neither SM4 nor AES is taken for DES, so a new family needs its own branch above.
  const std::array modes{EVP_des_ede3_ecb(), EVP_des_ede3_cbc(), eight ? EVP_des_ede3_cfb8() : EVP_des_ede3_cfb64(),
                         EVP_des_ede3_ofb()};
  return modes[static_cast<std::size_t>(std::countr_zero(static_cast<ULONG>(mode)))];
}

// OpenSSL without padding; the key is the 16 bytes given to SKF_SetSymmKey (DES takes the first 8).
Buffer openssl(const Algorithm& algorithm, Mode mode, ULONG feed_bits, const Buffer& key, const Buffer& iv,
               const Buffer& data, bool encrypt) {
  // Works on a copy, since DES needs 24 key bytes made from the first 8: the copy is cut to 8 and
  // the same 8 are appended twice, read from the untouched `key`.
  Buffer key_bytes = key;
  if (algorithm.id == kDes.id) {
    key_bytes.resize(8);
    for (int i = 0; i < 2; ++i) key_bytes.insert(key_bytes.end(), key.begin(), key.begin() + 8);
  }
  // The spare 32 bytes also keep out.data() usable when the input is empty.
  Buffer out(data.size() + 32);
  int written = 0;
  int tail = 0;
  EVP_CIPHER_CTX* context = EVP_CIPHER_CTX_new();
  // The chain stops at the first call that fails, and the context is freed either way. With
  // padding off, the final fails for ECB or CBC input that is not whole blocks, so callers pass
  // data through pkcs7() first where padding is wanted. ECB gets a null IV, which lets callers
  // give an empty buffer.
  const bool ok = context &&
                  EVP_CipherInit_ex(context, evp_cipher(algorithm, mode, feed_bits), nullptr, key_bytes.data(),
                                    mode == Mode::Ecb ? nullptr : iv.data(), encrypt ? 1 : 0) == 1 &&
                  EVP_CIPHER_CTX_set_padding(context, 0) == 1 &&
                  EVP_CipherUpdate(context, out.data(), &written, data.data(), static_cast<int>(data.size())) == 1 &&
                  EVP_CipherFinal_ex(context, out.data() + written, &tail) == 1;
  EVP_CIPHER_CTX_free(context);
  // EXPECT, not ASSERT: a fatal assertion returns without a value and cannot be used in a function
  // that returns a Buffer.
  EXPECT_TRUE(ok);
  out.resize(static_cast<std::size_t>(written + tail));
  return out;
}

// The pad is 1 to `block` bytes, each holding the pad's length. For a block of 16, 20 bytes gain
// twelve bytes of 12, and 32 bytes gain a whole block of sixteen 16s, so there is a pad to remove
// in every case.
Buffer pkcs7(Buffer data, std::size_t block) {
  const std::size_t pad = block - data.size() % block;
  data.insert(data.end(), pad, static_cast<std::uint8_t>(pad));
  return data;
}

// Keeps the low byte of each draw. The tests seed the generator with fixed values, so a failure
// repeats; adding or reordering calls changes the data that follows.
Buffer random_bytes(std::mt19937& random, std::size_t length) {
  Buffer out(length);
  for (auto& byte : out) byte = static_cast<std::uint8_t>(random());
  return out;
}

// The IV must fit param.IV, as the copy has no check of its own. Bytes past it stay zero from the
// value initialisation, and an empty IV, as used for ECB, gives IVLen 0.
BLOCKCIPHERPARAM parameters(const Buffer& iv, bool padding, ULONG feed_bits) {
  BLOCKCIPHERPARAM param{};
  std::copy(iv.begin(), iv.end(), param.IV);
  param.IVLen = static_cast<ULONG>(iv.size());
  param.PaddingType = padding ? 1 : 0;
  param.FeedBitLen = feed_bits;
  return param;
}

// The update and final exports of one direction.
struct Direction {
  // Both directions have the same signatures, which lets stream() and one_shot() serve encryption
  // and decryption with one body. The last argument receives the number of bytes written.
  ULONG(DEVAPI* update)(HANDLE, const BYTE*, ULONG, BYTE*, ULONG*);
  ULONG(DEVAPI* final)(HANDLE, BYTE*, ULONG*);
  ULONG(DEVAPI* one_shot)(HANDLE, const BYTE*, ULONG, BYTE*, ULONG*);
};
constexpr Direction kEncrypting{SKF_EncryptUpdate, SKF_EncryptFinal, SKF_Encrypt};
constexpr Direction kDecrypting{SKF_DecryptUpdate, SKF_DecryptFinal, SKF_Decrypt};

// `data` through the update exports in random pieces (empty ones too) and the final. In place,
// each piece is given in the buffer that receives its output.
Buffer stream(HANDLE key, const Direction& direction, const Buffer& data, std::mt19937& random, bool in_place) {
  Buffer result;
  // `at` moves by the piece just given, so an empty piece repeats the round with a new draw. Empty
  // data skips the loop and goes straight to the final.
  for (std::size_t at = 0; at < data.size();) {
    // Pieces are 0 to 53 bytes, so they fall short of a block, end inside one or span several,
    // which exercises the bytes carried between updates.
    const std::size_t length = std::min<std::size_t>(random() % 54, data.size() - at);
    Buffer piece(data.begin() + static_cast<std::ptrdiff_t>(at),
                 data.begin() + static_cast<std::ptrdiff_t>(at + length));
    // An update can return more than it was given: with 5 bytes waiting, a piece of 11 completes a
    // block and yields 16. The 32 extra bytes leave room for that.
    Buffer out(length + 32);
    if (in_place) std::copy(piece.begin(), piece.end(), out.begin());
    // Starts at zero, and success is still expected: the update and final exports are not told the
    // room through this count, while the one-shot export refuses a count that is too small.
    ULONG written = 0;
    EXPECT_EQ(
        direction.update(key, in_place ? out.data() : piece.data(), static_cast<ULONG>(length), out.data(), &written),
        SAR_OK);
    EXPECT_LE(written, length + 32);
    result.insert(result.end(), out.begin(), out.begin() + written);
    at += length;
  }
  // The final gives at most what was held back plus its pad, so two of the largest blocks are
  // ample.
  Buffer tail(32);
  ULONG written = 0;
  EXPECT_EQ(direction.final(key, tail.data(), &written), SAR_OK);
  result.insert(result.end(), tail.begin(), tail.begin() + written);
  return result;
}

// `data` through the one-shot export, with the room a size query asks for.
Buffer one_shot(HANDLE key, const Direction& direction, const Buffer& data, bool in_place) {
  // The null output makes this a size query, which must leave the operation started by the init
  // intact for the real call below.
  ULONG needed = 0;
  EXPECT_EQ(direction.one_shot(key, data.data(), static_cast<ULONG>(data.size()), nullptr, &needed), SAR_OK);
  // At least as large as the input, because the input is copied in whether or not the call works
  // in place.
  Buffer out(std::max<std::size_t>(needed, data.size()));
  std::copy(data.begin(), data.end(), out.begin());
  // Goes in as the room available and comes back as the bytes written, which may be fewer, as when
  // decryption removes a pad.
  ULONG written = needed;
  EXPECT_EQ(direction.one_shot(key, in_place ? out.data() : data.data(), static_cast<ULONG>(data.size()), out.data(),
                               &written),
            SAR_OK);
  out.resize(written);
  return out;
}

class CipherExports : public ::testing::Test {
 protected:
  // The library is initialised and released around each test. TearDown runs before the fixture's
  // members are destroyed, so SKF_Uninit still finds the simulated machine in place.
  void SetUp() override { ASSERT_EQ(SKF_Init(), 0u); }
  void TearDown() override { SKF_Uninit(); }

  // Left to each test rather than SetUp, so that the test can choose the command size. It must
  // come before key(), sent() or device_library_device(), which use the pointers set here.
  void connect(std::uint32_t command_size = 2048) {
    sim::Personality personality;
    personality.max_command_data = command_size;
    token = &machine->add_token('E', personality);
    ASSERT_EQ(SKF_ConnectDev("E", &device), SAR_OK);
  }

  // A failure is reported without stopping the test, since the function must return a handle; that
  // handle is then null unless the export wrote one.
  [[nodiscard]] HANDLE key(ULONG algorithm, const Buffer& bytes) const {
    HANDLE handle = nullptr;
    EXPECT_EQ(SKF_SetSymmKey(device, bytes.data(), algorithm, &handle), SAR_OK);
    return handle;
  }

  // Takes the object out of the library's own table by its number, without going through an
  // export. The token key goes only when its last user does, as the clone test below shows.
  static void close(HANDLE handle) { g_layer.lists->table<CryptoObject>().close(handle_number(handle)); }

  // The exports know the device by its handle, but skf_hash_new and skf_agree_new take the number
  // stored inside the Device object; this looks it up.
  [[nodiscard]] std::uint32_t device_library_device() const {
    return g_layer.lists->table<Device>().lookup(handle_number(device))->device;
  }

  // Returns copies of the matching entries in the order they were sent, leaving out those marked
  // as identity. Call token->clear_trace() first to count only what a certain step sends.
  [[nodiscard]] std::vector<sim::TraceEntry> sent(std::uint8_t ins) const {
    std::vector<sim::TraceEntry> found;
    for (const auto& entry : token->trace()) {
      if (!entry.identity && entry.ins == ins) found.push_back(entry);
    }
    return found;
  }

  // Owns the token that `token` points to, so that pointer is good only as long as this member.
  InstalledSimMachine machine;
  sim::Token* token = nullptr;
  DEVHANDLE device = nullptr;
};

struct Case {
  Algorithm algorithm;
  Mode mode;
  ULONG feed_bits;  // CFB and OFB
};

// This token has no 8-bit feedback for SM4.
const std::array kCases{
    Case{kSm4, Mode::Ecb, 0},   Case{kSm4, Mode::Cbc, 0},  Case{kSm4, Mode::Cfb, 128}, Case{kSm4, Mode::Ofb, 128},
    Case{kAes, Mode::Ecb, 0},   Case{kAes, Mode::Cbc, 0},  Case{kAes, Mode::Cfb, 128}, Case{kAes, Mode::Cfb, 8},
    Case{kAes, Mode::Ofb, 128}, Case{kDes, Mode::Ecb, 0},  Case{kDes, Mode::Cbc, 0},   Case{kDes, Mode::Cfb, 64},
    Case{kDes, Mode::Cfb, 8},   Case{kDes, Mode::Ofb, 64},
};

// The parameter is the token's largest command data, so every case runs again with other command
// boundaries.
class CipherComparison : public CipherExports, public ::testing::WithParamInterface<std::uint32_t> {};

TEST_P(CipherComparison, EqualsOpenSslHoweverTheInputIsSplit) {
  connect(GetParam());
  // The command size doubles as the seed, so the two runs also differ in keys, lengths and splits.
  std::mt19937 random(GetParam());
  const Buffer key_bytes = random_bytes(random, 16);
  // One key per algorithm and mode: a second init on it replaces the feedback and padding.
  std::map<ULONG, HANDLE> keys;
  for (const Case& c : kCases) {
    const ULONG id = id_of(c.algorithm, c.mode);
    // AES-CFB at 128 and at 8 bits share one id and therefore one handle, as do the two DES-CFB
    // cases. The second case passes only if its init fully replaces the settings of the first.
    if (!keys.contains(id)) keys[id] = key(id, key_bytes);
    for (const bool padding : {false, true}) {
      for (int trial = 0; trial < 4; ++trial) {
        SCOPED_TRACE(std::string(c.algorithm.name) + " mode " + std::to_string(static_cast<ULONG>(c.mode)) +
                     " feedback " + std::to_string(c.feed_bits) + (padding ? " padded" : "") + " trial " +
                     std::to_string(trial));
        // From 0 to 699 bytes, so empty input is possible and the longer ones exceed a 300-byte
        // command.
        std::size_t length = random() % 700;
        // Without padding, ECB and CBC need whole blocks: 45 bytes become 32 for SM4 and 40 for
        // DES.
        if (!padding && !stream_mode(c.mode)) length -= length % c.algorithm.block;
        const Buffer plain = random_bytes(random, length);
        const Buffer iv = random_bytes(random, c.algorithm.block);
        // Padding is applied to the expected input in every mode, CFB and OFB included, so the
        // exports must pad there too when the parameter asks for it.
        const Buffer expected = openssl(c.algorithm, c.mode, c.feed_bits, key_bytes, iv,
                                        padding ? pkcs7(plain, c.algorithm.block) : plain, true);
        const BLOCKCIPHERPARAM param = parameters(iv, padding, c.feed_bits);
        // The four trials cover each pairing: 0 in pieces, 1 in pieces in place, 2 whole, 3 whole
        // in place. Decryption uses the opposite of in_place, so both buffer layouts are met in
        // both directions.
        const bool in_place = trial % 2 == 1;
        const bool whole = trial >= 2;

        ASSERT_EQ(SKF_EncryptInit(keys[id], param), SAR_OK);
        EXPECT_EQ(whole ? one_shot(keys[id], kEncrypting, plain, in_place)
                        : stream(keys[id], kEncrypting, plain, random, in_place),
                  expected);
        // The same handle turns from encrypting to decrypting with a new init alone; the init must
        // also put the IV back, or the first block would come out wrong.
        ASSERT_EQ(SKF_DecryptInit(keys[id], param), SAR_OK);
        EXPECT_EQ(whole ? one_shot(keys[id], kDecrypting, expected, !in_place)
                        : stream(keys[id], kDecrypting, expected, random, !in_place),
                  plain);
      }
    }
  }
  for (const auto& [id, handle] : keys) close(handle);
}

INSTANTIATE_TEST_SUITE_P(CommandSizes, CipherComparison, ::testing::Values(2048u, 300u));

TEST_F(CipherExports, LongInputCostsOneCommandPerFullPiece) {
  connect(300);
  std::mt19937 random(7);
  const Buffer key_bytes = random_bytes(random, 16);
  const Buffer iv = random_bytes(random, 16);
  const HANDLE handle = key(SGD_SM4_CBC, key_bytes);
  ASSERT_EQ(SKF_EncryptInit(handle, parameters(iv, false, 0)), SAR_OK);
  // The 4005 bytes are 5 for the first update and 4000 for the second. Eleven of the 4000 fill the
  // waiting block, 3984 go as whole blocks and 5 wait again, so the second update returns 16 +
  // 3984 = 4000.
  const Buffer plain = random_bytes(random, 5 + 4000);
  Buffer out(plain.size() + 32);
  ULONG written = 0;
  // Five bytes wait on the host; the next update completes their block and sends the rest.
  ASSERT_EQ(SKF_EncryptUpdate(handle, plain.data(), 5, out.data(), &written), SAR_OK);
  EXPECT_EQ(written, 0u);
  token->clear_trace();
  ASSERT_EQ(SKF_EncryptUpdate(handle, plain.data() + 5, 4000, out.data(), &written), SAR_OK);
  EXPECT_EQ(written, 4000u);
  const auto commands = sent(kCipherIns);
  // One command for the completed block plus 3984 bytes divided by the piece size, rounded up. The
  // piece is the second command's data less the lead and the IV; with a piece of 240 this would
  // give 2 + 3983 / 240 = 18.
  ASSERT_EQ(commands.size(), 2u + (4000 - 16 - 1) / (commands[1].data_length - kLead - 16));
  // The completed block, then full pieces, then what is left.
  EXPECT_EQ(commands[0].data_length, kLead + 16 + 16);
  // The last command is left out because it may be shorter than a full piece.
  for (std::size_t i = 2; i + 1 < commands.size(); ++i) EXPECT_EQ(commands[i].data_length, commands[1].data_length);
  out.resize(written);
  // The final is never called, so the last five plaintext bytes are still waiting and only the
  // first 4000 are compared.
  const Buffer whole(plain.begin(), plain.begin() + 4000);
  EXPECT_EQ(out, openssl(kSm4, Mode::Cbc, 0, key_bytes, iv, whole, true));
  close(handle);
}

TEST_F(CipherExports, SizeQueriesAnswerAndChangeNothing) {
  connect();
  std::mt19937 random(11);
  const Buffer key_bytes = random_bytes(random, 16);
  const Buffer plain = random_bytes(random, 20);
  const Buffer cipher = openssl(kSm4, Mode::Ecb, 0, key_bytes, {}, pkcs7(plain, 16), true);
  const HANDLE handle = key(SGD_SM4_ECB, key_bytes);
  const BLOCKCIPHERPARAM padded = parameters({}, true, 0);
  Buffer out(64);
  ULONG length = 0;

  ASSERT_EQ(SKF_EncryptInit(handle, padded), SAR_OK);
  EXPECT_EQ(SKF_EncryptUpdate(handle, plain.data(), 20, nullptr, &length), SAR_OK);
  // The answer is an upper bound, the input plus 32, not the exact count: the real call that
  // follows writes 16.
  EXPECT_EQ(length, 52u);
  ASSERT_EQ(SKF_EncryptUpdate(handle, plain.data(), 20, out.data(), &length), SAR_OK);
  ASSERT_EQ(length, 16u);  // four bytes wait
  // The four waiting bytes and twelve of padding make 16. The query must not use them up, since
  // the real final after it has to produce the same block.
  EXPECT_EQ(SKF_EncryptFinal(handle, nullptr, &length), SAR_OK);
  EXPECT_EQ(length, 16u);
  ASSERT_EQ(SKF_EncryptFinal(handle, out.data() + 16, &length), SAR_OK);
  ASSERT_EQ(length, 16u);
  EXPECT_EQ(Buffer(out.begin(), out.begin() + 32), cipher);

  // The one-shot sizes: the next multiple of the block above the input with padding.
  for (const auto& [input, needed] : {std::pair{32u, 48u}, std::pair{33u, 48u}, std::pair{0u, 16u}}) {
    ASSERT_EQ(SKF_EncryptInit(handle, padded), SAR_OK);
    // Cleared so that the answer cannot be left over from the round before.
    length = 0;
    EXPECT_EQ(SKF_Encrypt(handle, out.data(), input, nullptr, &length), SAR_OK);
    EXPECT_EQ(length, needed);
    // One byte short is refused, and the refusal reports the size needed, so a caller can allocate
    // and try again.
    length = needed - 1;
    EXPECT_EQ(SKF_Encrypt(handle, out.data(), input, out.data(), &length), SAR_BUFFER_TOO_SMALL);
    EXPECT_EQ(length, needed);
  }
  const HANDLE stream_key = key(SGD_SM4_OFB, key_bytes);
  ASSERT_EQ(SKF_EncryptInit(stream_key, parameters(Buffer(16, 1), false, 128)), SAR_OK);
  // OFB without padding needs exactly the input's length, with no rounding to blocks.
  EXPECT_EQ(SKF_Encrypt(stream_key, out.data(), 33, nullptr, &length), SAR_OK);
  EXPECT_EQ(length, 33u);

  ASSERT_EQ(SKF_DecryptInit(handle, padded), SAR_OK);
  EXPECT_EQ(SKF_Decrypt(handle, cipher.data(), 32, nullptr, &length), SAR_OK);
  // Here too the query gives a bound, 32 + 32, though the plaintext is only 20 bytes.
  EXPECT_EQ(length, 64u);
  // The refusal asks for 32, less than the 64 of the query. The updates below go on without
  // another init, so neither the query nor the refusal may end the operation.
  length = 31;
  EXPECT_EQ(SKF_Decrypt(handle, cipher.data(), 32, out.data(), &length), SAR_BUFFER_TOO_SMALL);
  EXPECT_EQ(length, 32u);
  // Decrypting with padding holds the last block back; the final takes its pad off.
  ASSERT_EQ(SKF_DecryptUpdate(handle, cipher.data(), 32, out.data(), &length), SAR_OK);
  ASSERT_EQ(length, 16u);
  EXPECT_EQ(SKF_DecryptFinal(handle, nullptr, &length), SAR_OK);
  // This query is exact: the held block is 4 bytes of text and 12 of padding, so the pad has to be
  // examined before the real final.
  EXPECT_EQ(length, 4u);
  length = 0;
  ASSERT_EQ(SKF_DecryptFinal(handle, out.data() + 16, &length), SAR_OK);
  ASSERT_EQ(length, 4u);
  EXPECT_EQ(Buffer(out.begin(), out.begin() + 20), plain);
  close(handle);
  close(stream_key);
}

TEST_F(CipherExports, TheLastInitDecidesTheDirection) {
  connect();
  std::mt19937 random(13);
  const Buffer key_bytes = random_bytes(random, 16);
  const Buffer iv = random_bytes(random, 16);
  const Buffer plain = random_bytes(random, 48);
  const Buffer cipher = openssl(kAes, Mode::Cbc, 0, key_bytes, iv, plain, true);
  const HANDLE handle = key(SGD_AES_CBC, key_bytes);
  // The handle is set up for decryption, then fed ciphertext through the encrypt export. Getting
  // the plaintext back shows that the export's name does not choose the direction.
  ASSERT_EQ(SKF_DecryptInit(handle, parameters(iv, false, 0)), SAR_OK);
  Buffer out(80);
  ULONG length = 0;
  ASSERT_EQ(SKF_EncryptUpdate(handle, cipher.data(), 48, out.data(), &length), SAR_OK);
  out.resize(length);
  EXPECT_EQ(out, plain);
  close(handle);
}

// Without padding, ECB and CBC cannot end on a partial block.
TEST_F(CipherExports, EcbAndCbcWithoutPaddingRefuseAPartialLastBlock) {
  connect();
  std::mt19937 random(17);
  const Buffer key_bytes = random_bytes(random, 16);
  const Buffer data = random_bytes(random, 33);
  for (const ULONG id : std::array<ULONG, 3>{SGD_SM4_ECB, SGD_SM4_CBC, SGD_DES_CBC}) {
    SCOPED_TRACE(id);
    const HANDLE handle = key(id, key_bytes);
    // The same 16-byte IV serves all three ids; the init accepts it for ECB, and for DES with its
    // 8-byte block.
    const BLOCKCIPHERPARAM param = parameters(Buffer(16, 7), false, 0);
    Buffer out(data.size() + 32);
    ULONG length = 0;

    ASSERT_EQ(SKF_EncryptInit(handle, param), SAR_OK);
    // Twenty bytes leave four waiting for both block sizes, since 16 is two DES blocks or one SM4
    // block.
    ASSERT_EQ(SKF_EncryptUpdate(handle, data.data(), 20, out.data(), &length), SAR_OK);
    EXPECT_EQ(length, 16u);
    // The query reports the same error as the real call and leaves the bytes waiting, so the final
    // after it still fails.
    EXPECT_EQ(SKF_EncryptFinal(handle, nullptr, &length), SAR_INDATALENERR);
    EXPECT_EQ(SKF_EncryptFinal(handle, out.data(), &length), SAR_INDATALENERR);

    // Cleared after the updates, which do send commands, so the check for an empty trace covers
    // the one-shot calls alone. Their 33 bytes are one over a multiple of both 8 and 16.
    token->clear_trace();
    ASSERT_EQ(SKF_EncryptInit(handle, param), SAR_OK);
    length = static_cast<ULONG>(out.size());
    EXPECT_EQ(SKF_Encrypt(handle, data.data(), 33, nullptr, &length), SAR_INDATALENERR);
    EXPECT_EQ(SKF_Encrypt(handle, data.data(), 33, out.data(), &length), SAR_INDATALENERR);
    ASSERT_EQ(SKF_DecryptInit(handle, param), SAR_OK);
    length = static_cast<ULONG>(out.size());
    EXPECT_EQ(SKF_Decrypt(handle, data.data(), 33, out.data(), &length), SAR_INDATALENERR);
    EXPECT_TRUE(sent(kCipherIns).empty());  // refused before any command

    ASSERT_EQ(SKF_DecryptInit(handle, param), SAR_OK);
    ASSERT_EQ(SKF_DecryptUpdate(handle, data.data(), 20, out.data(), &length), SAR_OK);
    EXPECT_EQ(SKF_DecryptFinal(handle, out.data(), &length), SAR_INDATALENERR);
    // The failed final ended the operation: the next starts afresh.
    ASSERT_EQ(SKF_EncryptInit(handle, param), SAR_OK);
    length = static_cast<ULONG>(out.size());
    EXPECT_EQ(SKF_Encrypt(handle, data.data(), 32, out.data(), &length), SAR_OK);
    EXPECT_EQ(length, 32u);
    close(handle);
  }
}

TEST_F(CipherExports, AMalformedPadIsRefusedWithoutOutput) {
  connect();
  std::mt19937 random(19);
  const Buffer key_bytes = random_bytes(random, 16);
  const HANDLE handle = key(SGD_SM4_ECB, key_bytes);
  const BLOCKCIPHERPARAM padded = parameters({}, true, 0);
  // Thirteen bytes of 0x41 and a pad of 3, 3, 3. Each broken copy changes one byte: a length of 0,
  // a length of 17 that exceeds the block, or a run reading 3, 2, 3 whose last byte alone looks
  // right.
  Buffer good(16, 0x41);
  std::fill(good.end() - 3, good.end(), 3);
  Buffer run_broken = good;
  run_broken[14] = 2;
  Buffer zero = good;
  zero[15] = 0;
  Buffer too_long = good;
  too_long[15] = 17;
  for (const Buffer& last : {zero, too_long, run_broken}) {
    const Buffer cipher = openssl(kSm4, Mode::Ecb, 0, key_bytes, {}, last, true);
    // The filler differs from the plaintext, so the search below finds the thirteen 0x41 bytes
    // only if the failed final wrote them out.
    Buffer out(48, 0xEE);
    ULONG length = 0;
    ASSERT_EQ(SKF_DecryptInit(handle, padded), SAR_OK);
    ASSERT_EQ(SKF_DecryptUpdate(handle, cipher.data(), 16, out.data(), &length), SAR_OK);
    // The only block is held back, as it may carry the pad, so nothing is released before the pad
    // has been checked.
    EXPECT_EQ(length, 0u);
    EXPECT_EQ(SKF_DecryptFinal(handle, out.data(), &length), SAR_DECRYPTPADERR);
    EXPECT_EQ(length, 0u);
    EXPECT_EQ(std::search(out.begin(), out.end(), last.begin(), last.begin() + 13), out.end());
    ASSERT_EQ(SKF_DecryptInit(handle, padded), SAR_OK);
    length = 48;
    EXPECT_EQ(SKF_Decrypt(handle, cipher.data(), 16, out.data(), &length), SAR_DECRYPTPADERR);
  }
  // No ciphertext, or a ciphertext that is not whole blocks, has no pad to remove.
  ULONG length = 48;
  Buffer out(48);
  ASSERT_EQ(SKF_DecryptInit(handle, padded), SAR_OK);
  EXPECT_EQ(SKF_DecryptFinal(handle, out.data(), &length), SAR_DECRYPTPADERR);
  ASSERT_EQ(SKF_DecryptInit(handle, padded), SAR_OK);
  length = 48;
  // With padding on, 20 bytes give the pad error and not the length error that the unpadded case
  // gives.
  EXPECT_EQ(SKF_Decrypt(handle, out.data(), 20, out.data(), &length), SAR_DECRYPTPADERR);
  // The pad of a good block comes off.
  const Buffer cipher = openssl(kSm4, Mode::Ecb, 0, key_bytes, {}, good, true);
  ASSERT_EQ(SKF_DecryptInit(handle, padded), SAR_OK);
  length = 48;
  ASSERT_EQ(SKF_Decrypt(handle, cipher.data(), 16, out.data(), &length), SAR_OK);
  EXPECT_EQ(Buffer(out.begin(), out.begin() + length), Buffer(13, 0x41));
  close(handle);
}

TEST_F(CipherExports, RefusesBadKeysParametersAndHandles) {
  connect();
  const Buffer key_bytes(16, 0x5A);
  HANDLE handle = nullptr;
  // Taken before the refused calls and compared after them, so an entry left in the table by any
  // failure shows up.
  const std::size_t before = g_layer.lists->table<CryptoObject>().size();
  // Unknown modes and families, the families whose keys cannot be loaded, and SM1, which this
  // token lacks: no handle is left behind.
  for (const ULONG id : std::array<ULONG, 6>{0x403, 0x420, 0x801, SGD_SSF33_ECB, SGD_SM6_ECB, SGD_SM1_ECB}) {
    EXPECT_NE(SKF_SetSymmKey(device, key_bytes.data(), id, &handle), SAR_OK) << id;
  }
  EXPECT_EQ(SKF_SetSymmKey(device, key_bytes.data(), SGD_SSF33_ECB, &handle), SAR_NOTSUPPORTYETERR);
  EXPECT_EQ(SKF_SetSymmKey(device, key_bytes.data(), 0x403, &handle), SAR_NOTSUPPORTYETERR);
  EXPECT_EQ(SKF_SetSymmKey(device, nullptr, SGD_SM4_ECB, &handle), SAR_INVALIDPARAMERR);
  EXPECT_EQ(SKF_SetSymmKey(nullptr, key_bytes.data(), SGD_SM4_ECB, &handle), SAR_INVALIDHANDLEERR);
  EXPECT_EQ(g_layer.lists->table<CryptoObject>().size(), before);

  const HANDLE cfb = key(SGD_SM4_CFB, key_bytes);
  // A feedback of 12 bits is the only fault here. It is put right before the IV length is made too
  // long, so each refusal has a single cause.
  BLOCKCIPHERPARAM param = parameters(Buffer(16, 1), false, 12);
  EXPECT_EQ(SKF_EncryptInit(cfb, param), SAR_INVALIDPARAMERR);
  param.FeedBitLen = 128;
  param.IVLen = 33;
  EXPECT_EQ(SKF_EncryptInit(cfb, param), SAR_INVALIDPARAMERR);
  EXPECT_EQ(SKF_DecryptInit(cfb, param), SAR_INVALIDPARAMERR);

  // Handles of other kinds in the same list, a device handle, and one never issued.
  auto hash = std::make_shared<CryptoObject>(std::in_place_type<Hash>);
  // Real hash and agreement objects go into the same table as keys, so their numbers resolve to an
  // entry; the exports must then check which kind it is.
  ASSERT_EQ(skf_hash_new(std::get<Hash>(hash->object), 1, device_library_device()), SAR_OK);
  auto agreement = std::make_shared<CryptoObject>(std::in_place_type<Agreement>);
  ASSERT_EQ(skf_agree_new(std::get<Agreement>(agreement->object), 0, 256, device_library_device()), SAR_OK);
  std::uint32_t hash_handle = 0;
  std::uint32_t agreement_handle = 0;
  ASSERT_EQ(g_layer.lists->table<CryptoObject>().add(hash, &hash_handle), 0u);
  ASSERT_EQ(g_layer.lists->table<CryptoObject>().add(agreement, &agreement_handle), 0u);
  // The parameters are valid again, so the refusals below can only come from the handle.
  param.IVLen = 16;
  Buffer data(32);
  for (const std::uintptr_t number : {std::uintptr_t{hash_handle}, std::uintptr_t{agreement_handle},
                                      std::uintptr_t{handle_number(device)}, std::uintptr_t{999}}) {
    SCOPED_TRACE(number);
    const auto other = reinterpret_cast<HANDLE>(number);
    ULONG length = 64;
    EXPECT_EQ(SKF_EncryptInit(other, param), SAR_INVALIDHANDLEERR);
    EXPECT_EQ(SKF_DecryptInit(other, param), SAR_INVALIDHANDLEERR);
    EXPECT_EQ(SKF_EncryptUpdate(other, data.data(), 16, data.data(), &length), SAR_INVALIDHANDLEERR);
    EXPECT_EQ(SKF_DecryptUpdate(other, data.data(), 16, data.data(), &length), SAR_INVALIDHANDLEERR);
    EXPECT_EQ(SKF_EncryptFinal(other, data.data(), &length), SAR_INVALIDHANDLEERR);
    EXPECT_EQ(SKF_DecryptFinal(other, data.data(), &length), SAR_INVALIDHANDLEERR);
    EXPECT_EQ(SKF_Encrypt(other, data.data(), 16, data.data(), &length), SAR_INVALIDHANDLEERR);
    EXPECT_EQ(SKF_Decrypt(other, data.data(), 16, data.data(), &length), SAR_INVALIDHANDLEERR);
  }
  close(cfb);
}

// A MAC object shares its session key's token key, yet keeps its own chain; the token key goes
// with the last of the two.
TEST_F(CipherExports, ACloneKeepsItsOwnChainOnTheSharedTokenKey) {
  connect();
  std::mt19937 random(23);
  const Buffer key_bytes = random_bytes(random, 16);
  const Buffer session_iv = random_bytes(random, 16);
  const Buffer clone_iv = random_bytes(random, 16);
  const Buffer session_data = random_bytes(random, 64);
  const Buffer clone_data = random_bytes(random, 48);
  const HANDLE handle = key(SGD_SM4_CBC, key_bytes);
  // Lives outside the handle table, so the test drives it through the internal key functions and
  // must free it itself.
  Key clone;
  {
    const auto found = skf_find_crypto(handle);
    ASSERT_EQ(skf_key_clone(clone, std::get<Key>(found->object)), SAR_OK);
    EXPECT_EQ(clone.token_handle(), std::get<Key>(found->object).token_handle());
  }
  // Does by hand what an init export does for a handle: the IV and the mode flag are set first,
  // then skf_key_init starts the operation with them.
  std::copy(clone_iv.begin(), clone_iv.end(), clone.cipher->iv.begin());
  clone.flags |= key_flag::kCbc;
  ASSERT_EQ(skf_key_init(clone, key_flag::kEncrypt), SAR_OK);
  ASSERT_EQ(SKF_EncryptInit(handle, parameters(session_iv, false, 0)), SAR_OK);

  // Turn about, 16 bytes of each at a time.
  Buffer session_out;
  Buffer clone_out;
  // Blocks alternate for three rounds and the session key has the fourth to itself, as the clone's
  // data is 48 bytes. If the two shared a chaining value, both results would differ from OpenSSL's
  // from the second block on.
  for (std::size_t at = 0; at < 64; at += 16) {
    Buffer out(48);
    ULONG length = 0;
    ASSERT_EQ(SKF_EncryptUpdate(handle, session_data.data() + at, 16, out.data(), &length), SAR_OK);
    session_out.insert(session_out.end(), out.begin(), out.begin() + length);
    if (at >= clone_data.size()) continue;
    std::uint32_t written = 0;
    ASSERT_EQ(skf_key_update(clone, Bytes(clone_data).subspan(at, 16), out.data(), written), SAR_OK);
    clone_out.insert(clone_out.end(), out.begin(), out.begin() + written);
  }
  EXPECT_EQ(session_out, openssl(kSm4, Mode::Cbc, 0, key_bytes, session_iv, session_data, true));
  EXPECT_EQ(clone_out, openssl(kSm4, Mode::Cbc, 0, key_bytes, clone_iv, clone_data, true));

  // From here the trace shows deletions only. Closing the handle must send none while the clone
  // remains, the clone must still encrypt, and freeing it must send exactly one.
  token->clear_trace();
  close(handle);
  EXPECT_TRUE(sent(kDeleteKeyIns).empty());
  Buffer out(48);
  std::uint32_t written = 0;
  ASSERT_EQ(skf_key_update(clone, Bytes(clone_data).first(16), out.data(), written), SAR_OK);
  skf_key_free(clone);
  EXPECT_EQ(sent(kDeleteKeyIns).size(), 1u);
}

// A session key and its MAC on two threads: each keeps its own chain although they take turns on
// one token key.
TEST_F(CipherExports, AKeyAndItsMacOnTwoThreadsEachGiveTheirOwnResult) {
  connect();
  std::mt19937 random(29);
  const Buffer key_bytes = random_bytes(random, 16);
  const Buffer key_iv = random_bytes(random, 16);
  const Buffer mac_iv = random_bytes(random, 16);
  constexpr std::size_t kSteps = 300;
  const Buffer key_data = random_bytes(random, 16 * kSteps);
  const Buffer mac_data = random_bytes(random, 16 * kSteps);
  const HANDLE handle = key(SGD_SM4_CBC, key_bytes);
  BLOCKCIPHERPARAM mac_param = parameters(mac_iv, false, 0);
  HANDLE mac = nullptr;
  // The MAC is created from the session key before that key is given its own IV, and both inits
  // finish before the second thread starts.
  ASSERT_EQ(SKF_MacInit(handle, &mac_param, &mac), SAR_OK);
  ASSERT_EQ(SKF_EncryptInit(handle, parameters(key_iv, false, 0)), SAR_OK);

  Buffer key_out(key_data.size());
  std::thread cipher([&] {
    for (std::size_t at = 0; at < key_data.size(); at += 16) {
      // Each step is one whole block without padding, so 16 bytes come back at once and can be
      // copied to the same offset.
      ULONG length = 48;
      Buffer out(48);
      EXPECT_EQ(SKF_EncryptUpdate(handle, key_data.data() + at, 16, out.data(), &length), SAR_OK);
      std::copy_n(out.begin(), 16, key_out.begin() + static_cast<std::ptrdiff_t>(at));
    }
  });
  for (std::size_t at = 0; at < mac_data.size(); at += 16) {
    EXPECT_EQ(SKF_MacUpdate(mac, mac_data.data() + at, 16), SAR_OK);
  }
  // The join comes before key_out is read, so the comparison sees all that the thread wrote.
  cipher.join();
  Buffer mac_out(16);
  ULONG length = 16;
  ASSERT_EQ(SKF_MacFinal(mac, mac_out.data(), &length), SAR_OK);

  EXPECT_EQ(key_out, openssl(kSm4, Mode::Cbc, 0, key_bytes, key_iv, key_data, true));
  const Buffer chained = openssl(kSm4, Mode::Cbc, 0, key_bytes, mac_iv, mac_data, true);
  // The MAC equals the last block of a CBC encryption of the same data, bytes 4784 to 4799 of
  // 4800, so one chaining mix-up at any step would change it.
  EXPECT_EQ(mac_out, Buffer(chained.end() - 16, chained.end()));
  close(mac);
  close(handle);
}

}  // namespace
}  // namespace skf::api
