// Keys of an application reached by device handle and id, against a scripted peer: only the bytes
// of these commands and of their answers are known, not what the token does behind them. OpenSSL
// checks the authentication codes and the value kept under the in-memory key.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>

#include "base/kvr.hpp"
#include "devlib/core/registry.hpp"
#include "devlib/function_list.hpp"
#include "devlib/keys/app_keys.hpp"
#include "devlib/keys/session_key.hpp"
#include "devlib/token/file_system.hpp"
#include "devlib/token/secure_messaging.hpp"
#include "devlib/token_support.hpp"

namespace skf::devlib {
namespace {

using codec::testing::Octets;
using codec::testing::pattern;
using codec::testing::ScriptedDriver;
using testing::cat;
using testing::SentFrame;
using testing::text;

constexpr std::uint32_t kTag700 = 0x34A50152;
constexpr std::uint8_t kInsSelect = 0xE1;
constexpr std::uint8_t kInsChallenge = 0x84;
constexpr std::uint8_t kInsVerify = 0x30;
constexpr std::uint8_t kInsReset = 0x9E;
constexpr std::uint8_t kInsGenerate = 0xEC;
constexpr std::uint8_t kInsRead = 0xF1;
constexpr std::uint8_t kInsDestroy = 0xEB;
constexpr std::uint8_t kClaCode = 0x20;  // build flag 1 on this profile

Octets le32(std::uint32_t value) {
  Octets out(4);
  store<u32>(out, value, Endian::Little);
  return out;
}

Octets reversed(Octets value) {
  std::reverse(value.begin(), value.end());
  return value;
}

// A record field holding `value` (which arrived least significant byte first) big-endian and
// right-aligned.
template <std::size_t N>
Octets field_of(const Octets& value) {
  Octets out(N - value.size(), 0);
  const Octets big = reversed(value);
  out.insert(out.end(), big.begin(), big.end());
  return out;
}

template <std::size_t N>
Octets bytes_of(const std::uint8_t (&field)[N]) {
  return {field, field + N};
}

// A device of type 0x700, the type whose profile carries these commands, over a scripted peer.
class AppPeer {
 public:
  AppPeer() {
    methods_ = codec::testing::scripted::kMethods;
    methods_.LockDev = [](KV_DRV_CTX*, std::uint32_t) -> std::uint32_t { return 0; };
    methods_.UnlockDev = [](KV_DRV_CTX*) -> std::uint32_t { return 0; };
    const codec::DeviceLink link = driver.link(0x700, false, 2048);
    auto library = std::make_shared<LibraryObject>();
    library->device_type = 0x700;
    library->methods = &methods_;
    library->context = link.context;
    std::uint32_t library_handle = 0;
    EXPECT_EQ(add_library(library, &library_handle), KVR_SUCCESS);
    device = std::make_shared<DeviceObject>();
    device->library = library;
    device->codec = codec::Codec::create(link);
    const auto put = [&](std::size_t offset, std::uint32_t value) {
      store<u32>(MutableBytes(device->info).subspan(offset, 4), value, Endian::Little);
    };
    put(devinfo::kMark, 0x12345678);
    put(devinfo::kSmCipher, 4);  // SM4
    put(devinfo::kKeyTransferCipher, 4);
    put(devinfo::kSmDigest, 0);  // SM3
    for (std::size_t i = 0; i < device->mem_key.size(); ++i) device->mem_key[i] = static_cast<std::uint8_t>(0xA0 + i);
    EXPECT_EQ(current_registry()->table<DeviceObject>().add(device, &handle), KVR_SUCCESS);
  }
  ~AppPeer() { destroy_registry(); }
  AppPeer(const AppPeer&) = delete;
  AppPeer& operator=(const AppPeer&) = delete;

  void answer(const Octets& data = {}) {
    driver.reply({.bytes = codec::testing::tagged(0x9000, data, false, kTag700)});
  }
  void fail(std::uint32_t status) { driver.reply({.bytes = codec::testing::tagged(status, {}, false, kTag700)}); }
  // A directory's control information, as a select by name answers it.
  void answer_directory(std::uint16_t file_id) {
    Octets fcp(82, 0);
    fcp[4] = 0x38;
    store<u16>(MutableBytes(fcp).subspan(7, 2), file_id, Endian::Little);
    answer(fcp);
  }
  // A key file of `size` bytes, which is left as it is.
  void answer_file(std::uint16_t size) {
    Octets fcp(96, 0);
    fcp[4] = 0x01;
    store<u16>(MutableBytes(fcp).subspan(17, 2), size, Endian::Little);
    answer(fcp);
  }

  [[nodiscard]] std::size_t frames() const { return driver.sent.size(); }
  [[nodiscard]] SentFrame frame(std::size_t index) const {
    const Octets& bytes = driver.sent.at(index);
    SentFrame out;
    out.length = load<u32>(Bytes(bytes).subspan(4, 4), Endian::Little);
    out.cla = bytes[8];
    out.ins = bytes[9];
    out.p1 = bytes[10];
    out.p2 = bytes[11];
    out.data.assign(bytes.begin() + 16, bytes.end());
    return out;
  }
  [[nodiscard]] SentFrame last() const { return frame(frames() - 1); }

  // Opens `id` with `value`: the select, the challenge and the verification.
  void open(std::uint32_t id, const Octets& value, const Octets& challenge) {
    answer_directory(0x3001);
    answer(challenge);
    answer();
    ASSERT_EQ(KV_APP_OpenById(handle, id, value.data(), static_cast<std::uint32_t>(value.size())), KVR_SUCCESS);
  }

  [[nodiscard]] static std::shared_ptr<ApplicationObject> by_id(std::string_view name) {
    return current_registry()
        ->table<ApplicationObject>()
        .find([&](const ApplicationObject& object) { return object.name == name; })
        .second;
  }
  [[nodiscard]] static std::size_t keys() { return current_registry()->table<KeyObject>().size(); }

  ScriptedDriver driver;
  std::shared_ptr<DeviceObject> device;
  std::uint32_t handle = 0;

 private:
  KV_DRV_METH methods_{};
};

// The code that proves a value: SM3(SM3(value) || challenge).
Octets code_of(const Octets& value, const Octets& challenge) {
  return testing::sm3(cat({testing::sm3(value), challenge}));
}

TEST(AppById, OpeningKeepsTheValueUnderTheMemoryKeyAndClosingResetsTheToken) {
  AppPeer peer;
  const Octets value = text("0123456789abcdef");
  const Octets challenge = pattern(32, 0x40);
  peer.open(5, value, challenge);
  ASSERT_EQ(peer.frames(), 3u);
  EXPECT_EQ(peer.frame(0).ins, kInsSelect);
  EXPECT_EQ(peer.frame(0).p1, 4);  // by name
  EXPECT_EQ(peer.frame(0).data, text("5"));
  EXPECT_EQ(peer.frame(1).ins, kInsChallenge);
  EXPECT_EQ(peer.frame(2).ins, kInsVerify);
  EXPECT_EQ(peer.frame(2).data, code_of(value, challenge));

  const auto opened = AppPeer::by_id("5");
  ASSERT_NE(opened, nullptr);
  EXPECT_EQ(opened->file_id, 0x3001);
  EXPECT_EQ(opened->kept_pin_length, 16u);
  const Octets kept(opened->kept_pin.span().begin(), opened->kept_pin.span().end());
  EXPECT_NE(kept, value);
  EXPECT_EQ(testing::ecb(testing::Algorithm::Sm4, peer.device->mem_key.span(), kept, false), value);

  // The same value again: nothing is sent.
  EXPECT_EQ(KV_APP_OpenById(peer.handle, 5, value.data(), 16), KVR_SUCCESS);
  EXPECT_EQ(peer.frames(), 3u);

  // Another value goes to the token; refused, the first is kept.
  const Octets other = text("abc");
  peer.answer_directory(0x3001);
  peer.answer(challenge);
  peer.fail(0x6982);
  EXPECT_NE(KV_APP_OpenById(peer.handle, 5, other.data(), 3), KVR_SUCCESS);
  EXPECT_EQ(peer.frames(), 6u);
  EXPECT_EQ(Octets(opened->kept_pin.span().begin(), opened->kept_pin.span().end()), kept);
  // Accepted, it takes the first one's place.
  peer.answer_directory(0x3001);
  peer.answer(challenge);
  peer.answer();
  ASSERT_EQ(KV_APP_OpenById(peer.handle, 5, other.data(), 3), KVR_SUCCESS);
  EXPECT_EQ(peer.last().data, code_of(other, challenge));
  EXPECT_EQ(opened->kept_pin_length, 3u);
  EXPECT_EQ(AppPeer::by_id("5"), opened);

  // Refused before anything is sent.
  const Octets long_value(17, 0x31);
  EXPECT_EQ(KV_APP_OpenById(peer.handle, 6, long_value.data(), 17), KVR_INVALID_PARAM);
  EXPECT_EQ(KV_APP_OpenById(peer.handle, 6, nullptr, 4), KVR_INVALID_PARAM);
  EXPECT_EQ(KV_APP_OpenById(peer.handle, 6, value.data(), 0), KVR_INVALID_PARAM);
  EXPECT_EQ(KV_APP_OpenById(0, 6, value.data(), 4), KVR_INVALID_HANDLE);
  EXPECT_EQ(peer.frames(), 9u);

  // Closing selects the directory, resets the security state and forgets the value.
  peer.answer();
  peer.answer();
  ASSERT_EQ(KV_APP_CloseById(peer.handle, 5), KVR_SUCCESS);
  EXPECT_EQ(peer.frame(9).data, text("5"));
  EXPECT_EQ(peer.frame(10).ins, kInsReset);
  EXPECT_EQ(AppPeer::by_id("5"), nullptr);
  // An id that is not open: still reset, and the reset's result returned.
  peer.answer();
  peer.fail(0x6982);
  EXPECT_NE(KV_APP_CloseById(peer.handle, 0xFFFFFFFF), KVR_SUCCESS);
  EXPECT_EQ(peer.frame(11).data, text("-1"));  // the id as a signed number
  EXPECT_EQ(peer.frame(12).ins, kInsReset);
}

TEST(AppById, ReadingAPairTurnsTheTokensNumbersIntoTheRecordsOrder) {
  AppPeer peer;
  // SM2, both parts of the application's exchange pair: X, Y, D of 32 bytes each.
  KV_ASYMKEY record;
  std::memset(&record, 0xEE, sizeof record);  // what the fields held is not left behind
  record.attributes = key::kSm2 | key::kParts | key::kInContainer;
  const Octets answer = pattern(96, 1);
  peer.answer();
  peer.answer(answer);
  ASSERT_EQ(KV_KEY_ReadPair(peer.handle, 12, &record), KVR_SUCCESS);
  ASSERT_EQ(peer.frames(), 2u);
  EXPECT_EQ(peer.frame(0).data, text("12"));
  const SentFrame read = peer.frame(1);
  EXPECT_EQ(read.ins, kInsRead);
  EXPECT_EQ(read.length, 96u);
  EXPECT_EQ(read.data, (Octets{0x05, 0x2F, 0x06, 0x2F}));
  EXPECT_EQ(bytes_of(record.sm2.x), field_of<64>(Octets(answer.begin(), answer.begin() + 32)));
  EXPECT_EQ(bytes_of(record.sm2.y), field_of<64>(Octets(answer.begin() + 32, answer.begin() + 64)));
  EXPECT_EQ(bytes_of(record.sm2.d), field_of<64>(Octets(answer.begin() + 64, answer.end())));
  EXPECT_EQ(record.attributes & key::kBits, 0x100u);
  EXPECT_EQ(peer.device->key_word & key::kBits, 0x100u);

  // RSA 1024 of the device, both parts: the bit length comes from the answer; nothing is selected.
  const Octets n = pattern(128, 0x10);
  const Octets e = pattern(128, 0x20);
  const Octets d = pattern(128, 0x30);
  const Octets p = pattern(64, 0x40);
  const Octets qinv = pattern(64, 0x80);
  const Octets filler = pattern(64, 0x90);
  std::memset(&record, 0xEE, sizeof record);
  record.attributes = key::kRsa | 0x400 | key::kParts;
  peer.device->key_word = 0;
  const Octets rsa = cat({le32(1024), n, e, le32(1024), n, e, d, p, filler, filler, filler, qinv});
  peer.answer(rsa);
  ASSERT_EQ(KV_KEY_ReadPair(peer.handle, 12, &record), KVR_SUCCESS);
  ASSERT_EQ(peer.frames(), 3u);
  EXPECT_EQ(peer.last().length, 260u + 708u);
  EXPECT_EQ(peer.last().data, Octets(4, 0));
  EXPECT_EQ(bytes_of(record.rsa.n), field_of<256>(n));
  EXPECT_EQ(bytes_of(record.rsa.e), field_of<256>(e));
  EXPECT_EQ(bytes_of(record.rsa.d), field_of<256>(d));
  EXPECT_EQ(bytes_of(record.rsa.p), field_of<128>(p));
  EXPECT_EQ(bytes_of(record.rsa.qinv), field_of<128>(qinv));
  EXPECT_EQ(peer.device->key_word, 1024u);

  // A short answer is not read past; no record, no device.
  peer.answer(Octets(rsa.begin(), rsa.end() - 1));
  EXPECT_EQ(KV_KEY_ReadPair(peer.handle, 12, &record), KVR_INTERNAL_ERROR);
  EXPECT_EQ(KV_KEY_ReadPair(peer.handle, 12, nullptr), KVR_INVALID_PARAM);
  EXPECT_EQ(KV_KEY_ReadPair(0, 12, &record), KVR_INVALID_HANDLE);
}

TEST(AppById, AGeneratedPairInAnApplicationCarriesTheCodeAndComesBackPublic) {
  AppPeer peer;
  KV_ASYMKEY record{};
  record.attributes = key::kSm2 | key::kInContainer;
  EXPECT_EQ(KV_KEY_ExportPairInApp(peer.handle, 7, &record), KVR_INVALID_HANDLE) << "the id is not open";
  EXPECT_EQ(peer.frames(), 0u);

  const Octets value = text("1234");
  peer.open(7, value, pattern(32, 0x40));
  const Octets challenge = pattern(32, 0x60);
  const Octets answer = pattern(64, 1);
  peer.answer();           // select
  peer.answer_file(64);    // the public key file, of the right size
  peer.answer_file(32);    // the private key file
  peer.answer(challenge);  // for the code
  peer.answer();           // generate
  peer.answer(answer);     // read
  ASSERT_EQ(KV_KEY_ExportPairInApp(peer.handle, 7, &record), KVR_SUCCESS);
  ASSERT_EQ(peer.frames(), 9u);
  const SentFrame generate = peer.frame(7);
  EXPECT_EQ(generate.ins, kInsGenerate);
  EXPECT_EQ(generate.cla, kClaCode);
  EXPECT_EQ(generate.data, cat({{0x05, 0x2F, 0x06, 0x2F}, code_of(value, challenge)}));
  const SentFrame read = peer.frame(8);
  EXPECT_EQ(read.ins, kInsRead);
  EXPECT_EQ(read.cla, 0);
  EXPECT_EQ(read.length, 64u);
  EXPECT_EQ(bytes_of(record.sm2.x), field_of<64>(Octets(answer.begin(), answer.begin() + 32)));
  EXPECT_EQ(bytes_of(record.sm2.y), field_of<64>(Octets(answer.begin() + 32, answer.end())));
  EXPECT_EQ(peer.device->key_word & key::kFamily, key::kSm2);

  // A pair of the device (RSA 1024): no code, and both parts read back at the conversion's offsets.
  const Octets n = pattern(128, 0x10);
  const Octets d = pattern(128, 0x30);
  const Octets q = pattern(64, 0x50);
  const Octets filler = pattern(64, 0x90);
  record = KV_ASYMKEY{};
  record.attributes = key::kRsa | 0x400;
  peer.answer();
  peer.answer(cat({le32(1024), n, n, le32(1024), n, n, d, filler, q, filler, filler, filler}));
  ASSERT_EQ(KV_KEY_ExportPairInApp(peer.handle, 7, &record), KVR_SUCCESS);
  ASSERT_EQ(peer.frames(), 11u);
  EXPECT_EQ(peer.frame(9).cla, 0);
  EXPECT_EQ(peer.frame(9).data, Octets(4, 0));
  EXPECT_EQ(peer.frame(10).length, 260u + 708u);
  EXPECT_EQ(bytes_of(record.rsa.n), field_of<256>(n));
  EXPECT_EQ(bytes_of(record.rsa.d), field_of<256>(d));
  EXPECT_EQ(bytes_of(record.rsa.q), field_of<128>(q));
}

// The commands that make a session key and give it back wrapped: the answer's first byte is the
// key's id, the wrapped key follows its first four bytes.
TEST(AppSessionKeys, WrappedKeysComeBackAfterTheAnswersHeadWithAKeyObject) {
  constexpr std::uint32_t kParameter = 0x01020304;
  KV_ASYMKEY sm2{};
  sm2.attributes = key::kSm2 | key::kParts;  // the private part is never sent
  const Octets x = pattern(32, 0x10);
  const Octets y = pattern(32, 0x30);
  std::copy(x.begin(), x.end(), sm2.sm2.x + 32);
  std::copy(y.begin(), y.end(), sm2.sm2.y + 32);
  std::fill(std::begin(sm2.sm2.d), std::end(sm2.sm2.d), 0x77);
  KV_ASYMKEY rsa{};
  rsa.attributes = key::kRsa | 0x400 | key::kPublic;
  const Octets n = pattern(128, 0x50);
  std::copy(n.begin(), n.end(), rsa.rsa.n + 128);
  rsa.rsa.e[255] = 3;
  Octets e(128, 0);
  e[127] = 3;

  using Call = std::uint32_t (*)(const AppPeer&, std::uint8_t*, std::uint32_t*, std::uint32_t*);
  struct Case {
    const char* name;
    Call call;
    bool selects;
    std::uint8_t ins;
    Octets data;
    std::uint32_t expected;
    std::uint32_t algorithm_class;
  };
  static const KV_ASYMKEY* sm2_record = nullptr;
  static const KV_ASYMKEY* rsa_record = nullptr;
  sm2_record = &sm2;
  rsa_record = &rsa;
  const Case cases[] = {
      {"RSA, the application's key",
       [](const AppPeer& peer, std::uint8_t* out, std::uint32_t* length, std::uint32_t* key) {
         return KV_SKEY_GenWrapRsa(peer.handle, 3, kParameter, out, length, key);
       },
       true, 0xD0, cat({le32(kParameter), {0x01, 0x2F}}), 260, 0},
      {"SM2, the application's key",
       [](const AppPeer& peer, std::uint8_t* out, std::uint32_t* length, std::uint32_t* key) {
         return KV_SKEY_GenWrapEcc(peer.handle, 3, kParameter, out, length, key);
       },
       true, 0xD4, cat({le32(kParameter), {0x05, 0x2F}}), 256, 0},
      {"RSA, the record's key",
       [](const AppPeer& peer, std::uint8_t* out, std::uint32_t* length, std::uint32_t* key) {
         return KV_SKEY_GenWrapExtRsa(peer.handle, kParameter, rsa_record, out, length, key);
       },
       false, 0xD1, cat({le32(kParameter), Octets(4, 0), {0x00, 0x00, 0x04, 0x00}, n, e}), 260, 0},
      {"SM2, the record's key",
       [](const AppPeer& peer, std::uint8_t* out, std::uint32_t* length, std::uint32_t* key) {
         return KV_SKEY_GenWrapExtEcc(peer.handle, kParameter, sm2_record, out, length, key);
       },
       false, 0xD5, cat({le32(kParameter), Octets(4, 0), x, y}), 256, 0},
      {"a key of the algorithm's kind",
       [](const AppPeer& peer, std::uint8_t* out, std::uint32_t* length, std::uint32_t* key) {
         return KV_SKEY_Generate(peer.handle, 3, kParameter, 0x40001, out, length, key);
       },
       true, 0xD7, cat({le32(kParameter), {0x00, 0x28, 0x00, 0x84}}), 36, 0x40000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AppPeer peer;
    const Octets wrapped = pattern(32, 0xC0);
    if (c.selects) peer.answer();
    peer.answer(cat({{0x09, 0x00, 0x00, 0x00}, wrapped}));
    Octets out(40, 0xEE);
    std::uint32_t length = 40;
    std::uint32_t key = 0;
    ASSERT_EQ(c.call(peer, out.data(), &length, &key), KVR_SUCCESS);
    EXPECT_EQ(length, 32u);
    EXPECT_EQ(Octets(out.begin(), out.begin() + 32), wrapped);
    EXPECT_EQ(Octets(out.begin() + 32, out.end()), Octets(8, 0xEE));
    const auto made = lookup<KeyObject>(key);
    ASSERT_NE(made, nullptr);
    EXPECT_EQ(made->key_id, 9);
    EXPECT_EQ(made->flags, 0x800u);
    EXPECT_EQ(made->algorithm, 0u);
    EXPECT_EQ(made->algorithm_class, c.algorithm_class);
    EXPECT_EQ(made->device, peer.device);
    ASSERT_EQ(peer.frames(), c.selects ? 2u : 1u);
    if (c.selects) {
      EXPECT_EQ(peer.frame(0).data, text("3"));
    }
    EXPECT_EQ(peer.last().ins, c.ins);
    EXPECT_EQ(peer.last().length, c.expected);
    EXPECT_EQ(peer.last().data, c.data);

    // Too little room: the length needed, nothing written, and the token's new key deleted again.
    if (c.selects) peer.answer();
    peer.answer(cat({{0x0A, 0x00, 0x00, 0x00}, wrapped}));
    peer.answer();
    Octets small(31, 0xEE);
    length = 31;
    key = 0;
    EXPECT_EQ(c.call(peer, small.data(), &length, &key), KVR_BUFFER_TOO_SMALL);
    EXPECT_EQ(length, 32u);
    EXPECT_EQ(small, Octets(31, 0xEE));
    EXPECT_EQ(key, 0u);
    EXPECT_EQ(AppPeer::keys(), 1u);
    EXPECT_EQ(peer.last().ins, kInsDestroy);
    EXPECT_EQ(peer.last().data.at(2), 0x0A);

    EXPECT_EQ(c.call(peer, nullptr, &length, &key), KVR_INVALID_PARAM);
  }
}

TEST(AppSessionKeys, UnwrappingAndExportingNeedTheOpenIdAndCarryItsCode) {
  AppPeer peer;
  const Octets wrapped = pattern(128, 0x01);
  std::uint32_t key = 0;
  EXPECT_EQ(KV_SKEY_UnwrapRsa(peer.handle, 3, wrapped.data(), 128, &key), KVR_INVALID_HANDLE);
  EXPECT_EQ(peer.frames(), 0u);

  const Octets value = text("secret");
  peer.open(3, value, pattern(32, 0x40));
  struct Case {
    std::uint32_t (*call)(std::uint32_t, std::uint32_t, const std::uint8_t*, std::uint32_t, std::uint32_t*);
    std::uint8_t ins;
    Octets file;
  };
  for (const Case& c : {Case{KV_SKEY_UnwrapRsa, 0xD2, {0x02, 0x2F}}, Case{KV_SKEY_UnwrapEcc, 0xD6, {0x06, 0x2F}}}) {
    const Octets challenge = pattern(32, c.ins);
    peer.answer();
    peer.answer(challenge);
    peer.answer({0x0B, 0x00, 0x00, 0x00});
    ASSERT_EQ(c.call(peer.handle, 3, wrapped.data(), 128, &key), KVR_SUCCESS);
    const SentFrame unwrap = peer.last();
    EXPECT_EQ(unwrap.ins, c.ins);
    EXPECT_EQ(unwrap.cla, kClaCode);
    EXPECT_EQ(unwrap.length, 4u);
    EXPECT_EQ(unwrap.data, cat({c.file, {0x00, 0x00}, wrapped, code_of(value, challenge)}));
    const auto made = lookup<KeyObject>(key);
    ASSERT_NE(made, nullptr);
    EXPECT_EQ(made->key_id, 0x0B);
    EXPECT_EQ(made->flags, 0x800u);
  }

  // Export for the record's key (RSA 1024 of the application): its private file, its public part
  // without file ids, the data and the code; the whole answer is the output.
  KV_ASYMKEY rsa{};
  rsa.attributes = key::kRsa | 0x400 | key::kPublic | key::kInContainer;
  const Octets n = pattern(128, 0x50);
  std::copy(n.begin(), n.end(), rsa.rsa.n + 128);
  const Octets data = text("session key handle");
  const Octets challenge = pattern(32, 0x70);
  const Octets answer = pattern(200, 0x03);
  peer.answer();
  peer.answer(challenge);
  peer.answer(answer);
  Octets out(256, 0xEE);
  auto length = static_cast<std::uint32_t>(out.size());
  ASSERT_EQ(KV_SKEY_ExportByHandle(peer.handle, 3, &rsa, data.data(), static_cast<std::uint32_t>(data.size()),
                                   out.data(), &length),
            KVR_SUCCESS);
  EXPECT_EQ(length, 200u);
  EXPECT_EQ(Octets(out.begin(), out.begin() + 200), answer);
  const SentFrame sent = peer.last();
  EXPECT_EQ(sent.ins, 0xB0);
  EXPECT_EQ(sent.cla, kClaCode);
  EXPECT_EQ(sent.length, 256u);
  EXPECT_EQ(sent.data, cat({{0x02, 0x2F, 0x00, 0x00},
                            {0x00, 0x00, 0x04, 0x00},
                            n,
                            Octets(128, 0),
                            le32(static_cast<std::uint32_t>(data.size())),
                            data,
                            code_of(value, challenge)}));
  // Too little room for the answer: its length, nothing written.
  peer.answer();
  peer.answer(challenge);
  peer.answer(answer);
  Octets small(199, 0xEE);
  length = 199;
  EXPECT_EQ(KV_SKEY_ExportByHandle(peer.handle, 3, &rsa, data.data(), static_cast<std::uint32_t>(data.size()),
                                   small.data(), &length),
            KVR_BUFFER_TOO_SMALL);
  EXPECT_EQ(length, 200u);
  EXPECT_EQ(small, Octets(199, 0xEE));
  EXPECT_EQ(KV_SKEY_ExportByHandle(peer.handle, 4, &rsa, data.data(), 1, out.data(), &length), KVR_INVALID_HANDLE);
}

TEST(AppSessionKeys, ImportingARecordOrAKeyMakesAKeyObject) {
  AppPeer peer;
  KV_ASYMKEY sm2{};
  sm2.attributes = key::kSm2 | key::kInContainer;  // the public part goes whatever the record asks
  const Octets x = pattern(32, 0x10);
  const Octets y = pattern(32, 0x30);
  std::copy(x.begin(), x.end(), sm2.sm2.x + 32);
  std::copy(y.begin(), y.end(), sm2.sm2.y + 32);
  const Octets wrapped = pattern(128, 0x80);
  std::uint32_t length = 0;
  std::uint32_t key = 0;
  // Without an output: the answer's length and the key.
  peer.answer();
  peer.answer(cat({{0x04, 0x00, 0x00, 0x00}, wrapped}));
  ASSERT_EQ(KV_SKEY_ImportRecord(peer.handle, 8, 0x55, &sm2, nullptr, &length, &key), KVR_SUCCESS);
  EXPECT_EQ(length, 132u);
  auto made = lookup<KeyObject>(key);
  ASSERT_NE(made, nullptr);
  EXPECT_EQ(made->key_id, 4);
  EXPECT_EQ(made->flags, 0u);
  EXPECT_EQ(peer.frame(0).data, text("8"));
  EXPECT_EQ(peer.last().ins, 0xF3);
  EXPECT_EQ(peer.last().data, cat({le32(0x55), x, y}));
  // With one: the family and bit length, then the wrapped key.
  peer.answer();
  peer.answer(cat({{0x05, 0x00, 0x00, 0x00}, wrapped}));
  Octets out(132, 0xEE);
  length = 132;
  ASSERT_EQ(KV_SKEY_ImportRecordB(peer.handle, 8, 0x55, &sm2, out.data(), &length, &key), KVR_SUCCESS);
  EXPECT_EQ(out, cat({le32(key::kSm2 | 256), wrapped}));
  peer.answer();
  peer.answer(cat({{0x06, 0x00, 0x00, 0x00}, wrapped}));
  peer.answer();
  length = 131;
  EXPECT_EQ(KV_SKEY_ImportRecord(peer.handle, 8, 0x55, &sm2, out.data(), &length, &key), KVR_BUFFER_TOO_SMALL);
  EXPECT_EQ(length, 132u);
  EXPECT_EQ(AppPeer::keys(), 2u);

  // A key of the algorithm's kind (SM4) in the session-key file, with its reference under the
  // key-transfer encryption (SM4-CBC here): key = the challenge's first 16 bytes, IV = its last 16.
  const Octets secret = pattern(16, 0x21);
  const Octets challenge = pattern(32, 0xC0);
  const std::size_t before = peer.frames();
  peer.answer();
  peer.answer(challenge);
  peer.answer({0x07, 0x00, 0x00, 0x00});
  ASSERT_EQ(KV_SKEY_Import(peer.handle, 8, 0x40001, secret.data(), 16, &key), KVR_SUCCESS);
  ASSERT_EQ(peer.frames(), before + 3);
  EXPECT_EQ(peer.frame(before + 1).ins, kInsChallenge);
  EXPECT_EQ(peer.frame(before + 1).p1, 1);
  EXPECT_EQ(peer.last().ins, 0xD8);
  EXPECT_EQ(peer.last().cla, 0x40);  // build flag 2: the data is under the key-transfer encryption
  const Octets plain = cat({le32(20), {0x00, 0x28, 0x00, 0x84}, secret, Octets(8, 0)});
  ASSERT_EQ(peer.last().data.size(), 32u);
  EXPECT_EQ(testing::cbc(testing::Algorithm::Sm4, Bytes(challenge).first(16), Bytes(challenge).subspan(16),
                         peer.last().data, false),
            plain);
  made = lookup<KeyObject>(key);
  ASSERT_NE(made, nullptr);
  EXPECT_EQ(made->key_id, 7);
  EXPECT_EQ(made->algorithm_class, 0x40000u);

  // Kinds the cipher table does not have: nothing is sent.
  const std::size_t frames = peer.frames();
  Octets room(32);
  length = 32;
  for (const std::uint32_t algorithm : {0x00001u, 0x70001u}) {
    EXPECT_EQ(KV_SKEY_Generate(peer.handle, 8, 1, algorithm, room.data(), &length, &key), KVR_INVALID_PARAM);
    EXPECT_EQ(KV_SKEY_Import(peer.handle, 8, algorithm, secret.data(), 16, &key), KVR_INVALID_PARAM);
  }
  // No key, or more than a transfer carries: nothing is sent either.
  const Octets long_key(1945, 0x5A);
  EXPECT_EQ(KV_SKEY_Import(peer.handle, 8, 0x40001, nullptr, 16, &key), KVR_INVALID_PARAM);
  EXPECT_EQ(KV_SKEY_Import(peer.handle, 8, 0x40001, secret.data(), 0, &key), KVR_INVALID_PARAM);
  EXPECT_EQ(KV_SKEY_Import(peer.handle, 8, 0x40001, long_key.data(), 1945, &key), KVR_INVALID_PARAM);
  EXPECT_EQ(peer.frames(), frames);
}

TEST(AppSessionKeys, SettingAValueTakesTheRecordsParameters) {
  AppPeer peer;
  std::uint32_t handle = 0;
  ASSERT_EQ(current_registry()->table<KeyObject>().add(std::make_shared<KeyObject>(), &handle), KVR_SUCCESS);
  KV_CIPHER_PARAM param{};
  param.algorithm = 0x40082;  // SM4, CBC, encrypt
  param.iv_length = 16;
  param.feedback = 0x3000000;
  for (std::size_t i = 0; i < 16; ++i) param.iv[i] = static_cast<std::uint8_t>(i + 1);
  ASSERT_EQ(KV_KEY_SetValue(handle, &param), KVR_SUCCESS);
  const auto object = lookup<KeyObject>(handle);
  EXPECT_EQ(object->algorithm, 0x40082u);
  EXPECT_EQ(object->algorithm_class, 0x40000u);
  EXPECT_EQ(object->iv_length, 16u);
  EXPECT_EQ(object->feedback, 0x3000000u);
  EXPECT_EQ(object->iv[15], 16);

  param.iv_length = 8;  // not SM4's
  EXPECT_EQ(KV_KEY_SetValue(handle, &param), KVR_INVALID_PARAM);
  param.algorithm = 0x40081;  // no IV given: its length is taken as it is, up to the field's 32
  param.iv_length = 33;
  EXPECT_EQ(KV_KEY_SetValue(handle, &param), KVR_INVALID_PARAM);
  param.algorithm = 0x70081;
  param.iv_length = 16;
  EXPECT_EQ(KV_KEY_SetValue(handle, &param), KVR_INTERNAL_ERROR);
  EXPECT_EQ(KV_KEY_SetValue(handle, nullptr), KVR_INVALID_PARAM);
  EXPECT_EQ(KV_KEY_SetValue(0, &param), KVR_INVALID_PARAM);
  EXPECT_EQ(KV_KEY_SetValue(handle + 100, &param), KVR_INVALID_HANDLE);
  EXPECT_EQ(object->iv_length, 16u);
  EXPECT_EQ(peer.frames(), 0u);
}

constexpr std::uint8_t kInsKeyOp = 0xED;
constexpr std::uint8_t kInsAgree = 0xF4;

// Runs slot 120 with `output` as the out buffer (the signature in verification).
std::uint32_t operate(const AppPeer& peer, std::uint32_t id, std::uint32_t word, const KV_ASYMKEY* record,
                      const Octets& input, Octets& output, std::uint32_t& length) {
  return KV_KEY_AsymOperationEx(peer.handle, id, word, record, input.data(), static_cast<std::uint32_t>(input.size()),
                                output.data(), &length);
}

TEST(AppOperations, TheModesSendTheirKeyFileValueAndCodeAndReadTheirAnswers) {
  AppPeer peer;
  const Octets value = text("op value");
  peer.open(2, value, pattern(32, 0x40));
  const std::uint32_t sm2 = key::kSm2 | key::kInContainer;

  // Mode 0, SM2: the application's private key 0x2F08, the input as a 32-byte number least
  // significant byte first (a short one padded with zeros), the code; the answer as it came.
  const Octets digest = pattern(20, 0x01);
  const Octets challenge = pattern(32, 0x60);
  const Octets signature = pattern(64, 0x80);
  peer.answer();
  peer.answer(challenge);
  peer.answer(signature);
  Octets out(64, 0xEE);
  std::uint32_t length = 64;
  ASSERT_EQ(operate(peer, 2, sm2 | 0, nullptr, digest, out, length), KVR_SUCCESS);
  EXPECT_EQ(length, 64u);
  EXPECT_EQ(out, signature);
  ASSERT_EQ(peer.frames(), 6u);
  EXPECT_EQ(peer.frame(3).data, text("2"));
  SentFrame sent = peer.last();
  EXPECT_EQ(sent.ins, kInsKeyOp);
  EXPECT_EQ(sent.cla, kClaCode);
  EXPECT_EQ(sent.length, 64u);
  EXPECT_EQ(sent.data,
            cat({{0x08, 0x2F, 0x20, 0x00}, reversed(cat({Octets(12, 0), digest})), code_of(value, challenge)}));
  // Less room than the answer: its length, nothing written.
  peer.answer();
  peer.answer(challenge);
  peer.answer(signature);
  Octets small(63, 0xEE);
  length = 63;
  EXPECT_EQ(operate(peer, 2, sm2, nullptr, digest, small, length), KVR_BUFFER_TOO_SMALL);
  EXPECT_EQ(length, 64u);
  EXPECT_EQ(small, Octets(63, 0xEE));

  // Mode 3, SM2: the exchange key 0x2F06, the ciphertext as given, the answer reversed.
  const Octets ciphertext = pattern(97, 0x10);
  peer.answer();
  peer.answer(challenge);
  peer.answer({0x5A});
  length = 64;
  ASSERT_EQ(operate(peer, 2, sm2 | 3, nullptr, ciphertext, out, length), KVR_SUCCESS);
  EXPECT_EQ(length, 1u);
  EXPECT_EQ(out[0], 0x5A);
  sent = peer.last();
  EXPECT_EQ(sent.length, 1u);
  EXPECT_EQ(sent.data, cat({{0x06, 0x2F, 97, 0x00}, ciphertext, code_of(value, challenge)}));
  peer.answer();
  peer.answer(challenge);
  peer.answer({0x01, 0x02, 0x03});
  length = 64;
  ASSERT_EQ(operate(peer, 2, sm2 | 3, nullptr, cat({ciphertext, {0x00, 0x00}}), out, length), KVR_SUCCESS);
  EXPECT_EQ(Octets(out.begin(), out.begin() + 3), (Octets{0x03, 0x02, 0x01}));

  // Mode 2, the device's SM2 key: no file, no code, room for the input + 96.
  const Octets plain = pattern(96, 0x20);
  peer.answer(pattern(192, 0x30));
  Octets wide(192);
  length = 192;
  ASSERT_EQ(operate(peer, 2, key::kSm2 | 2, nullptr, plain, wide, length), KVR_SUCCESS);
  sent = peer.last();
  EXPECT_EQ(sent.cla, 0);
  EXPECT_EQ(sent.length, 192u);
  EXPECT_EQ(sent.data, cat({{0x00, 0x00, 96, 0x00}, reversed(plain)}));
  EXPECT_EQ(wide, pattern(192, 0x30));

  // Inputs outside a mode's rule, mode 5, and a caller's key in a private-key mode: nothing sent.
  const std::size_t frames = peer.frames();
  struct Refused {
    std::uint32_t word;
    std::size_t size;
    std::uint32_t result;
  };
  for (const Refused r : {Refused{key::kSm2 | 2, 97, KVR_INVALID_PARAM}, Refused{key::kSm2 | 3, 96, KVR_INVALID_PARAM},
                          Refused{key::kSm2 | 0, 33, KVR_INVALID_PARAM}, Refused{key::kRsa | 2, 100, KVR_INVALID_PARAM},
                          Refused{key::kRsa | 3, 255, KVR_INVALID_PARAM}, Refused{key::kSm2 | 5, 32, KVR_INVALID_PARAM},
                          Refused{key::kSm2 | 0x10 | 0, 32, KVR_NOT_SUPPORT}}) {
    SCOPED_TRACE(r.word);
    KV_ASYMKEY record{};
    record.attributes = key::kSm2 | key::kPublic;
    length = 64;
    EXPECT_EQ(operate(peer, 2, r.word, &record, Octets(r.size, 1), wide, length), r.result);
  }
  EXPECT_EQ(peer.frames(), frames);

  // An id that is not open: selected, then refused.
  peer.answer();
  length = 64;
  EXPECT_EQ(operate(peer, 9, sm2, nullptr, digest, out, length), KVR_INVALID_HANDLE);
  EXPECT_EQ(peer.frames(), frames + 1);
}

TEST(AppOperations, VerificationWithTheRecordsKeyAndTheRsaBlockCheck) {
  AppPeer peer;
  // SM2 with the record's public key: its X and Y and u16 0 lead; the signature follows the value.
  KV_ASYMKEY record{};
  record.attributes = key::kSm2 | key::kParts;  // the private part is never sent
  const Octets x = pattern(32, 0x10);
  const Octets y = pattern(32, 0x30);
  std::copy(x.begin(), x.end(), record.sm2.x + 32);
  std::copy(y.begin(), y.end(), record.sm2.y + 32);
  const Octets digest = pattern(32, 0x50);
  Octets signature = pattern(64, 0x90);
  auto length = static_cast<std::uint32_t>(signature.size());
  peer.answer();
  ASSERT_EQ(operate(peer, 1, key::kSm2 | 0x10 | 1, &record, digest, signature, length), KVR_SUCCESS);
  SentFrame sent = peer.last();
  EXPECT_EQ(sent.cla, 0);
  EXPECT_EQ(sent.data, cat({x, y, {0x00, 0x00, 32, 0x00}, reversed(digest), signature}));

  // RSA: only the input's length is sent; the token's block must be the reversed input.
  const Octets input = pattern(128, 0x01);
  Octets rsa_signature = pattern(128, 0xA0);
  const Octets given = rsa_signature;
  struct Case {
    Octets block;
    std::uint32_t result;
  };
  const Octets block = reversed(input);
  Octets changed = block;
  changed[70] ^= 1;
  for (const Case& c : {Case{block, KVR_SUCCESS}, Case{changed, KVR_CALC_ERROR},
                        Case{Octets(block.begin() + 1, block.end()), KVR_CALC_ERROR}}) {
    peer.answer(c.block);
    length = 128;
    EXPECT_EQ(operate(peer, 1, key::kRsa | 0x400 | 1, nullptr, input, rsa_signature, length), c.result);
    sent = peer.last();
    EXPECT_EQ(sent.length, 128u);
    EXPECT_EQ(sent.data, cat({{0x00, 0x00, 0x80, 0x00}, given}));
    EXPECT_EQ(rsa_signature, given) << "nothing is written";
  }
}

TEST(AppOperations, AgreementInAnApplicationLeavesAKeyOfItsOwn) {
  AppPeer peer;
  constexpr std::uint32_t kSm4Class = 0x40000;
  const Octets data = pattern(64, 0x01);
  Octets out(160, 0xEE);
  auto length = static_cast<std::uint32_t>(out.size());
  std::uint32_t key = 0;
  const auto agree = [&](std::uint32_t id, std::uint32_t word) {
    return KV_KEY_EccAgreeInApp(peer.handle, id, word, data.data(), 64, out.data(), &length, &key);
  };
  // Refused before anything is sent.
  EXPECT_EQ(agree(4, 0), KVR_INVALID_PARAM);
  EXPECT_EQ(agree(4, 5), KVR_INVALID_PARAM);
  EXPECT_EQ(agree(4, kSm4Class | 0x100 | 2), KVR_INVALID_PARAM) << "an application's key without the application";
  EXPECT_EQ(agree(4, key::kInContainer | 2), KVR_INTERNAL_ERROR) << "the id is not open";
  EXPECT_EQ(KV_KEY_EccAgreeInApp(peer.handle, 4, kSm4Class | 2, data.data(), 64, out.data(), &length, nullptr),
            KVR_INVALID_PARAM);
  EXPECT_EQ(peer.frames(), 0u);

  // Mode 1 of the device: the data alone, the whole answer.
  const Octets first = pattern(96, 0x40);
  peer.answer(first);
  ASSERT_EQ(agree(4, 1), KVR_SUCCESS);
  EXPECT_EQ(length, 96u);
  EXPECT_EQ(Octets(out.begin(), out.begin() + 96), first);
  EXPECT_EQ(peer.last().ins, kInsAgree);
  EXPECT_EQ(peer.last().length, 96u);
  EXPECT_EQ(peer.last().data, data);

  // Mode 2 in the application with a key of its own: the key files and the code follow the data;
  // the answer's last byte is the key's id.
  const Octets value = text("agree");
  peer.open(4, value, pattern(32, 0x40));
  const Octets challenge = pattern(32, 0x66);
  const Octets answer = cat({pattern(159, 0x10), {0x0C}});
  peer.answer();
  peer.answer(challenge);
  peer.answer(answer);
  const std::uint32_t word = kSm4Class | 0x100 | key::kInContainer | 2;
  length = 160;
  ASSERT_EQ(agree(4, word), KVR_SUCCESS);
  EXPECT_EQ(length, 159u);
  EXPECT_EQ(Octets(out.begin(), out.begin() + 159), pattern(159, 0x10));
  const SentFrame sent = peer.last();
  EXPECT_EQ(sent.cla, kClaCode);
  EXPECT_EQ(sent.length, 160u);
  EXPECT_EQ(sent.data, cat({data, {0x08, 0x2F, 0x00, 0x28}, code_of(value, challenge)}));
  const auto made = lookup<KeyObject>(key);
  ASSERT_NE(made, nullptr);
  EXPECT_EQ(made->key_id, 0x0C);
  EXPECT_EQ(made->algorithm, word);
  EXPECT_EQ(made->algorithm_class, kSm4Class);
  EXPECT_EQ(made->flags, 0x800u);
  EXPECT_EQ(made->directory, 0x2800);
  EXPECT_EQ(made->application, AppPeer::by_id("4"));
  EXPECT_EQ(made->device, peer.device);

  // Too little room: the length needed, and the key deleted again.
  peer.answer();
  peer.answer(challenge);
  peer.answer(answer);
  peer.answer();  // the select of the key's file
  peer.answer();  // its deletion
  length = 158;
  key = 0;
  EXPECT_EQ(agree(4, word), KVR_BUFFER_TOO_SMALL);
  EXPECT_EQ(length, 159u);
  EXPECT_EQ(key, 0u);
  EXPECT_EQ(AppPeer::keys(), 1u);
  EXPECT_EQ(peer.last().ins, kInsDestroy);
}

}  // namespace
}  // namespace skf::devlib
