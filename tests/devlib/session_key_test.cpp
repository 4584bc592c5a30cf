// Session keys and their ciphers. Against the simulated token, which keeps its keys and runs its
// ciphers with OpenSSL, every result is compared with OpenSSL's own over the whole message, however
// the message is cut into calls and the calls into commands, at several command sizes. The key
// record's layout is checked against a scripted peer, by decrypting what it was sent.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/kvr.hpp"
#include "devlib/core/application.hpp"
#include "devlib/core/device_ops.hpp"
#include "devlib/core/registry.hpp"
#include "devlib/core/session.hpp"
#include "devlib/function_list.hpp"
#include "devlib/keys/session_key.hpp"
#include "devlib/token/file_system.hpp"
#include "devlib/token/secure_messaging.hpp"
#include "support/sim_machine.hpp"
#include "token_support.hpp"

namespace skf::devlib {
namespace {

using skf::testing::InstalledSimMachine;
using testing::cat;
using testing::Octets;
using testing::slice;
using testing::text;

constexpr std::uint8_t kInsImport = 0xB0;
constexpr std::uint8_t kInsDelete = 0xB1;
constexpr std::uint8_t kInsCipher = 0xB2;
constexpr std::uint8_t kInsCipherEx = 0xB7;
constexpr std::uint8_t kInsCreate = 0x90;
constexpr std::uint8_t kInsSelect = 0x91;
constexpr std::uint32_t kSm4 = 0x40000;
constexpr std::uint32_t kAes = 0x20000;
constexpr std::uint32_t kEncrypt = 0x80;
constexpr std::uint32_t kInApplication = 0x100;

// ---- OpenSSL as the reference ----

struct CipherRow {
  const char* name;
  std::uint32_t kind;
  std::size_t key_length;
  std::size_t block;
  const EVP_CIPHER* (*ecb)();
  const EVP_CIPHER* (*cbc)();
  const EVP_CIPHER* (*cfb)();  // full-block feedback
  const EVP_CIPHER* (*ofb)();
  const EVP_CIPHER* (*cfb8)();  // 8-bit feedback, where OpenSSL has it
};

// Single DES is three-key DES with one key three times; two-key DES is OpenSSL's own EDE.
const CipherRow kCiphers[] = {
    {"DES", 0x10000, 8, 8, EVP_des_ede3_ecb, EVP_des_ede3_cbc, EVP_des_ede3_cfb64, EVP_des_ede3_ofb, EVP_des_ede3_cfb8},
    {"DES-EDE", 0x10000, 16, 8, EVP_des_ede_ecb, EVP_des_ede_cbc, EVP_des_ede_cfb64, EVP_des_ede_ofb, nullptr},
    {"DES-EDE3", 0x10000, 24, 8, EVP_des_ede3_ecb, EVP_des_ede3_cbc, EVP_des_ede3_cfb64, EVP_des_ede3_ofb,
     EVP_des_ede3_cfb8},
    {"AES-128", kAes, 16, 16, EVP_aes_128_ecb, EVP_aes_128_cbc, EVP_aes_128_cfb128, EVP_aes_128_ofb, EVP_aes_128_cfb8},
    {"AES-192", kAes, 24, 16, EVP_aes_192_ecb, EVP_aes_192_cbc, EVP_aes_192_cfb128, EVP_aes_192_ofb, EVP_aes_192_cfb8},
    {"AES-256", kAes, 32, 16, EVP_aes_256_ecb, EVP_aes_256_cbc, EVP_aes_256_cfb128, EVP_aes_256_ofb, EVP_aes_256_cfb8},
    {"SM4", kSm4, 16, 16, EVP_sm4_ecb, EVP_sm4_cbc, EVP_sm4_cfb128, EVP_sm4_ofb, nullptr},
};

struct ModeRow {
  const char* name;
  std::uint32_t mode;
  bool eight_bit;  // CFB with 8-bit feedback
};
const ModeRow kModes[] = {
    {"ECB", 1, false}, {"CBC", 2, false}, {"CFB", 3, false}, {"OFB", 4, false}, {"CFB-8", 3, true}};

const EVP_CIPHER* reference_of(const CipherRow& cipher, const ModeRow& mode) {
  if (mode.eight_bit) return cipher.cfb8 ? cipher.cfb8() : nullptr;
  switch (mode.mode) {
    case 1: return cipher.ecb();
    case 2: return cipher.cbc();
    case 3: return cipher.cfb();
    default: return cipher.ofb();
  }
}

// The feedback code of the mode: 8 bits, or the cipher's block.
std::uint32_t feedback_of(const CipherRow& cipher, const ModeRow& mode) {
  if (mode.mode != 3 && mode.mode != 4) return 0;
  if (mode.eight_bit) return 0x2000000;
  return cipher.block == 8 ? 0x5000000 : 0x6000000;
}

Octets openssl(const EVP_CIPHER* cipher, Octets key, const Octets& iv, const Octets& data, bool encrypt) {
  if (key.size() == 8) key = testing::cat({key, key, key});
  return testing::evp_cipher(cipher, key.data(), iv.empty() ? nullptr : iv.data(), data, encrypt);
}

Octets random_bytes(std::mt19937& rng, std::size_t size) {
  Octets out(size);
  for (auto& b : out) b = static_cast<std::uint8_t>(rng());
  return out;
}

// A message of whole blocks cut into calls of whole blocks, at random.
std::vector<std::size_t> random_calls(std::mt19937& rng, std::size_t length, std::size_t block) {
  std::vector<std::size_t> calls;
  for (std::size_t left = length / block; left > 0;) {
    const std::size_t blocks = std::uniform_int_distribution<std::size_t>(1, left)(rng);
    calls.push_back(blocks * block);
    left -= blocks;
  }
  return calls;
}

// ---- A token with its device open ----

class SessionToken {
 public:
  explicit SessionToken(const sim::Personality& personality = {}) : token(machine->add_token('E', personality)) {
    KV_LIB_CONFIG config{};
    config.device_type = 0x400;
    EXPECT_EQ(KV_LIB_Init(&config, &library), 0u);
    EXPECT_EQ(KV_DEV_Open(library, "E", &device), 0u);
    EXPECT_EQ(KV_GetFuncList(&slots), KVR_SUCCESS);
  }
  ~SessionToken() { destroy_registry(); }
  SessionToken(const SessionToken&) = delete;
  SessionToken& operator=(const SessionToken&) = delete;

  // Loads a key through the device, or through an application with kInApplication.
  std::uint32_t import(std::uint32_t word, const Octets& key, std::uint32_t application = 0) const {
    std::uint32_t handle = 0;
    EXPECT_EQ(slots->KV_KEY_ImportSession(application != 0 ? application : device, word, key.data(),
                                          static_cast<std::uint32_t>(key.size()), 0, 0, &handle),
              KVR_SUCCESS);
    return handle;
  }

  void set(std::uint32_t key, std::uint32_t word, const Octets& iv, std::uint32_t feedback = 0) const {
    KV_CIPHER_PARAM param{};
    param.algorithm = word;
    std::copy(iv.begin(), iv.end(), param.iv);
    param.iv_length = static_cast<std::uint32_t>(iv.size());
    param.feedback = feedback;
    ASSERT_EQ(slots->KV_KEY_SetParam(key, &param), KVR_SUCCESS);
  }

  // The token's answers to the commands of one INS since the trace was last cleared.
  [[nodiscard]] sim::Trace trace_of(std::uint8_t ins) const {
    sim::Trace out;
    for (const auto& entry : token.trace()) {
      if (entry.ins == ins) out.push_back(entry);
    }
    return out;
  }

  // A new application with a user PIN, opened: a PIN makes its own files the user's to create.
  std::uint32_t add_application(std::uint16_t file_id, const char* name) const {
    const auto object = lookup<DeviceObject>(device);
    {
      const Session session(*object);
      std::array<std::uint8_t, 8> challenge{};
      EXPECT_EQ(KV_DEV_GetChallenge(session, 0, challenge), KVR_SUCCESS);
      Octets padded(challenge.begin(), challenge.end());
      padded.resize(16, 0);
      const Octets proof = testing::ecb(testing::Algorithm::Sm4, token.personality().device_key, padded, true);
      EXPECT_EQ(KV_DEV_Auth(device, proof.data(), 16), KVR_SUCCESS);
      EXPECT_EQ(KV_FS_Select(session, kSelectFileId, host_id(kMasterFileId), nullptr), KVR_SUCCESS);
      EXPECT_EQ(KV_FS_CreateObject(session, {.kind = 4, .name = name, .file_id = file_id}), KVR_SUCCESS);
      EXPECT_EQ(KV_FS_CreateObject(session, {.kind = 5, .size = 256, .file_id = 0x3F01}), KVR_SUCCESS);
      EXPECT_EQ(KV_SM_WriteKeyRecord(session, kRecordAppDerived, 4, {}, 0, 6, 0x0F), KVR_SUCCESS);
      EXPECT_EQ(KV_SM_WriteKeyRecord(session, kRecordUserPin, 4, testing::sm3(text("12345678")), 2, 6, 0x25),
                KVR_SUCCESS);
      EXPECT_EQ(KV_DEV_ResetSecurity(session), KVR_SUCCESS);
    }
    std::uint32_t handle = 0;
    EXPECT_EQ(KV_DEV_SelectMF(device), KVR_SUCCESS);
    EXPECT_EQ(KV_APP_Open(device, name, &handle), KVR_SUCCESS);
    return handle;
  }

  InstalledSimMachine machine;
  sim::Token& token;
  const KV_FUNCLIST* slots = nullptr;
  std::uint32_t library = 0;
  std::uint32_t device = 0;
};

// Ciphers `input` through `key` in the given calls, into a second buffer or in place.
Octets run(const SessionToken& sim, std::uint32_t key, const Octets& input, const std::vector<std::size_t>& calls,
           bool in_place, bool ex) {
  const auto slot = ex ? sim.slots->KV_KEY_CipherUpdateEx : sim.slots->KV_KEY_CipherUpdate;
  Octets output = in_place ? input : Octets(input.size(), 0xEE);
  std::size_t at = 0;
  for (const std::size_t length : calls) {
    const std::uint8_t* from = in_place ? output.data() + at : input.data() + at;
    EXPECT_EQ(slot(key, from, static_cast<std::uint32_t>(length), output.data() + at), KVR_SUCCESS);
    at += length;
  }
  return output;
}

// Every cipher, mode and direction against OpenSSL, at three command sizes, with seeded random
// messages and cuts; in two buffers and in one, through both cipher slots. A call costs one
// command per full piece and one for the rest.
TEST(SimSessionKeys, EqualOpenSslHoweverTheInputIsCut) {
  for (const std::uint32_t command_size : {256u, 1000u, 4096u}) {
    sim::Personality personality;
    personality.max_command_data = command_size;
    SessionToken sim(personality);
    std::mt19937 rng(command_size);
    for (const CipherRow& cipher : kCiphers) {
      for (const ModeRow& mode : kModes) {
        const EVP_CIPHER* reference = reference_of(cipher, mode);
        if (!reference) continue;
        for (const bool encrypt : {true, false}) {
          SCOPED_TRACE(std::string(cipher.name) + " " + mode.name + (encrypt ? " encrypt" : " decrypt") +
                       ", command size " + std::to_string(command_size));
          const Octets key = random_bytes(rng, cipher.key_length);
          const Octets iv = mode.mode == 1 ? Octets{} : random_bytes(rng, cipher.block);
          const std::size_t blocks = std::uniform_int_distribution<std::size_t>(1, 3 * command_size / 16)(rng);
          const Octets input = random_bytes(rng, blocks * cipher.block);
          const Octets expected = openssl(reference, key, iv, input, encrypt);
          const std::uint32_t word = cipher.kind | mode.mode | (encrypt ? kEncrypt : 0);
          const std::uint32_t handle = sim.import(cipher.kind, key);
          ASSERT_NE(handle, 0u);
          // The piece: the command size less 19, the IV and the frame header, in whole blocks.
          const std::size_t piece = (command_size - 19 - iv.size() - 16) / cipher.block * cipher.block;

          for (const bool in_place : {false, true}) {
            for (const bool ex : {false, true}) {
              SCOPED_TRACE(std::string(in_place ? "in place" : "two buffers") + (ex ? ", slot 142" : ", slot 48"));
              sim.set(handle, word, iv, feedback_of(cipher, mode));
              const std::vector<std::size_t> calls = random_calls(rng, input.size(), cipher.block);
              sim.token.clear_trace();
              EXPECT_EQ(run(sim, handle, input, calls, in_place, ex), expected);
              std::size_t commands = 0;
              for (const std::size_t length : calls) commands += (length + piece - 1) / piece;
              const sim::Trace sent = sim.trace_of(ex ? kInsCipherEx : kInsCipher);
              EXPECT_EQ(sent.size(), commands);
              EXPECT_EQ(sim.token.trace().size(), commands) << "nothing but the cipher commands";
            }
          }
          ASSERT_EQ(sim.slots->KV_KEY_Destroy(handle), KVR_SUCCESS);
        }
      }
    }
  }
}

TEST(SimSessionKeys, ImportChecksItsArgumentsBeforeTheToken) {
  SessionToken sim;
  const std::uint32_t application = sim.add_application(0x3000, "APP");
  const Octets key = codec::testing::pattern(48, 1);
  struct Case {
    const char* name;
    std::uint32_t handle;
    std::uint32_t word;
    std::size_t length;
    std::uint64_t context_pointer;
    std::uint32_t context_value;
    std::uint32_t result;
  };
  const Case cases[] = {
      {"no key bytes", sim.device, kSm4, 0, 0, 0, KVR_INVALID_PARAM},
      {"a kind without a row", sim.device, 0x70000, 16, 0, 0, KVR_INVALID_PARAM},
      {"SM4 with 24 bytes", sim.device, kSm4, 24, 0, 0, KVR_INVALID_PARAM},
      {"AES with 15 bytes: 8 are sent", sim.device, kAes, 15, 0, 0, KVR_INVALID_PARAM},
      {"DES with 32 bytes", sim.device, 0x10000, 32, 0, 0, KVR_INVALID_PARAM},
      {"an application key with both context values", application, kSm4 | kInApplication, 16, 0x1234, 1,
       KVR_INVALID_PARAM},
      {"an application key by a device handle", sim.device, kSm4 | kInApplication, 16, 0, 0, KVR_INVALID_HANDLE},
      {"a device key by an application handle", application, kSm4, 16, 0, 0, KVR_INVALID_HANDLE},
  };
  sim.token.clear_trace();
  for (const Case& c : cases) {
    std::uint32_t handle = 0;
    EXPECT_EQ(sim.slots->KV_KEY_ImportSession(c.handle, c.word, key.data(), static_cast<std::uint32_t>(c.length),
                                              c.context_pointer, c.context_value, &handle),
              c.result)
        << c.name;
    EXPECT_EQ(handle, 0u) << c.name;
  }
  EXPECT_EQ(sim.slots->KV_KEY_ImportSession(sim.device, kSm4, nullptr, 16, 0, 0, nullptr), KVR_INVALID_PARAM);
  EXPECT_TRUE(sim.token.trace().empty());

  // One context value alone is the caller's to keep; a device key may carry both.
  std::uint32_t handle = 0;
  ASSERT_EQ(sim.slots->KV_KEY_ImportSession(application, kSm4 | kInApplication, key.data(), 16, 0x1234, 0, &handle),
            KVR_SUCCESS);
  ASSERT_EQ(sim.slots->KV_KEY_ImportSession(sim.device, kSm4, key.data(), 16, 0x1234, 7, &handle), KVR_SUCCESS);
  const auto object = lookup<KeyObject>(handle);
  ASSERT_NE(object, nullptr);
  EXPECT_EQ(object->context_pointer, 0x1234u);
  EXPECT_EQ(object->context_value, 7u);
}

TEST(SimSessionKeys, AKeyIsItsWholeEightByteUnits) {
  // 20 bytes of AES key load as AES-128 from the first 16, with key-length code 0x700000.
  SessionToken sim;
  const Octets key = codec::testing::pattern(20, 0x31);
  const std::uint32_t handle = sim.import(kAes, key);
  const auto object = lookup<KeyObject>(handle);
  ASSERT_NE(object, nullptr);
  EXPECT_EQ(object->key_length_code, 0x700000u);
  EXPECT_EQ(object->algorithm, kAes | 0x700000u);
  EXPECT_EQ(object->algorithm_class, kAes);
  sim.set(handle, kAes | 1 | kEncrypt, {});
  const Octets input = codec::testing::pattern(32, 0x80);
  Octets output(32);
  ASSERT_EQ(sim.slots->KV_KEY_CipherUpdate(handle, input.data(), 32, output.data()), KVR_SUCCESS);
  EXPECT_EQ(output, openssl(EVP_aes_128_ecb(), Octets(key.begin(), key.begin() + 16), {}, input, true));
}

TEST(SimSessionKeys, SetParamHoldsTheIvToTheCipherBlock) {
  SessionToken sim;
  const std::uint32_t handle = sim.import(kSm4, Octets(16, 7));
  const auto try_set = [&](std::uint32_t word, std::uint32_t iv_length) {
    KV_CIPHER_PARAM param{};
    param.algorithm = word;
    param.iv_length = iv_length;
    return sim.slots->KV_KEY_SetParam(handle, &param);
  };
  sim.token.clear_trace();
  EXPECT_EQ(try_set(kSm4 | 2, 40), KVR_INVALID_PARAM) << "beyond the IV field";
  EXPECT_EQ(try_set(kSm4 | 2, 16), KVR_SUCCESS);
  EXPECT_EQ(try_set(kSm4 | 2, 8), KVR_INVALID_PARAM);
  EXPECT_EQ(try_set(kSm4 | 3, 8), KVR_INVALID_PARAM);
  EXPECT_EQ(try_set(kSm4 | 10, 8), KVR_INVALID_PARAM) << "a MAC chains like CBC";
  EXPECT_EQ(try_set(kSm4 | 4, 8), KVR_INVALID_PARAM) << "OFB chains from its IV too";
  EXPECT_EQ(try_set(kSm4 | 1, 0), KVR_SUCCESS);
  EXPECT_EQ(try_set(kSm4 | 5, 3), KVR_SUCCESS) << "an IV that is not chained is not held to the block";
  EXPECT_EQ(sim.slots->KV_KEY_SetParam(handle, nullptr), KVR_INVALID_PARAM);
  KV_CIPHER_PARAM param{};
  EXPECT_EQ(sim.slots->KV_KEY_SetParam(0, &param), KVR_INVALID_PARAM);
  EXPECT_EQ(sim.slots->KV_KEY_SetParam(handle + 100, &param), KVR_INVALID_HANDLE);
  EXPECT_TRUE(sim.token.trace().empty()) << "parameters stay on the host";

  // ECB sends no IV and leaves the key's IV as it was.
  const Octets iv = codec::testing::pattern(16, 0x40);
  sim.set(handle, kSm4 | 2 | kEncrypt, iv);
  KV_CIPHER_PARAM ecb{};
  ecb.algorithm = kSm4 | 1 | kEncrypt;
  ASSERT_EQ(sim.slots->KV_KEY_SetParam(handle, &ecb), KVR_SUCCESS);
  Octets block(16, 0x11);
  ASSERT_EQ(sim.slots->KV_KEY_CipherUpdate(handle, block.data(), 16, block.data()), KVR_SUCCESS);
  ASSERT_EQ(sim.trace_of(kInsCipher).size(), 1u);
  EXPECT_EQ(sim.trace_of(kInsCipher)[0].data_length, 16u + 16u);
  EXPECT_EQ(Octets(lookup<KeyObject>(handle)->iv.begin(), lookup<KeyObject>(handle)->iv.begin() + 16), iv);
}

TEST(SimSessionKeys, CipherChecksBeforeAnythingIsSent) {
  SessionToken sim;
  const std::uint32_t application = sim.add_application(0x3000, "APP");
  const std::uint32_t handle = sim.import(kSm4 | kInApplication, Octets(16, 9), application);
  sim.set(handle, kSm4 | 2 | kEncrypt, Octets(16, 1));
  Octets data(32, 0);
  sim.token.clear_trace();
  // 17 bytes are not whole SM4 blocks: refused before the key's file is even selected.
  EXPECT_EQ(sim.slots->KV_KEY_CipherUpdate(handle, data.data(), 17, data.data()), KVR_DATA_LENGTH_ERROR);
  EXPECT_EQ(sim.slots->KV_KEY_CipherUpdateEx(handle, data.data(), 17, data.data()), KVR_DATA_LENGTH_ERROR);
  EXPECT_EQ(sim.slots->KV_KEY_CipherUpdate(0, data.data(), 16, data.data()), KVR_INVALID_HANDLE);
  EXPECT_EQ(sim.slots->KV_KEY_CipherUpdate(handle, nullptr, 16, data.data()), KVR_INVALID_PARAM);
  EXPECT_EQ(sim.slots->KV_KEY_CipherUpdate(handle, data.data(), 0, data.data()), KVR_INVALID_PARAM);
  EXPECT_EQ(sim.slots->KV_KEY_CipherUpdate(handle, data.data(), 16, nullptr), KVR_INVALID_PARAM);
  EXPECT_EQ(sim.slots->KV_KEY_CipherUpdate(handle + 100, data.data(), 16, data.data()), KVR_INVALID_HANDLE);
  // A class of a kind without a row (which only 0x800 can give a key) has no cipher.
  KV_CIPHER_PARAM no_row{};
  no_row.algorithm = 0x70000 | 0x800 | 1 | kEncrypt;
  ASSERT_EQ(sim.slots->KV_KEY_SetParam(handle, &no_row), KVR_SUCCESS);
  EXPECT_EQ(sim.slots->KV_KEY_CipherUpdate(handle, data.data(), 16, data.data()), KVR_INTERNAL_ERROR);
  EXPECT_EQ(sim.slots->KV_KEY_CipherUpdateEx(handle, data.data(), 16, data.data()), KVR_INTERNAL_ERROR);
  no_row.algorithm = kSm4 | 1 | kEncrypt;
  EXPECT_EQ(sim.slots->KV_KEY_SetParam(handle, &no_row), KVR_INTERNAL_ERROR);
  EXPECT_TRUE(sim.token.trace().empty());
}

// The P1 and P2 bytes of the cipher command, worked out by hand from the parameter translators:
// P1 0x01 decrypt, bits 1-2 from the key-length code, 0x08 for 0x800, (mode - 1) << 4; P2 the
// kind byte of the P2 word (which carries the class with 0x800, the word of an application's
// key), with ((feedback - 1) & 7) << 4 in CFB and OFB.
TEST(SimSessionKeys, TheCipherCommandCarriesTheKeysParameters) {
  SessionToken sim;
  const std::uint32_t application = sim.add_application(0x3000, "APP");
  struct Case {
    const char* name;
    std::uint32_t kind;
    std::size_t key_length;
    bool in_application;
    std::uint32_t word;  // of SetParam
    std::uint32_t feedback;
    std::uint8_t p1;
    std::uint8_t p2;
  };
  const Case cases[] = {
      {"SM4 CBC encrypt", kSm4, 16, false, kSm4 | 2 | kEncrypt, 0, 0x10, 0x00},
      {"SM4 CBC decrypt", kSm4, 16, false, kSm4 | 2, 0, 0x11, 0x00},
      {"SM4 OFB, 128-bit feedback", kSm4, 16, false, kSm4 | 4 | kEncrypt, 0x6000000, 0x30, 0x50},
      {"AES-128 CFB-8 decrypt", kAes, 16, false, kAes | 3, 0x2000000, 0x21, 0x10},
      {"AES-256 ECB decrypt: code 0x900000", kAes, 32, false, kAes | 1, 0, 0x03, 0x00},
      {"DES ECB encrypt: code 0x500000", 0x10000, 8, false, 0x10000 | 1 | kEncrypt, 0, 0x00, 0x00},
      {"three-key DES CBC encrypt: code 0x700000", 0x10000, 24, false, 0x10000 | 2 | kEncrypt, 0, 0x12, 0x00},
      {"SM4 with the class in P2", kSm4, 16, false, kSm4 | 0x800 | 2 | kEncrypt, 0, 0x18, 0x84},
      {"SM4 of an application", kSm4, 16, true, kSm4 | kInApplication | 2 | kEncrypt, 0, 0x10, 0x84},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Octets key = codec::testing::pattern(c.key_length, 0x21);
    const std::uint32_t handle =
        sim.import(c.kind | (c.in_application ? kInApplication : 0), key, c.in_application ? application : 0);
    const bool ecb = (c.word & 7) == 1;
    const Octets iv = ecb ? Octets{} : Octets(c.kind == 0x10000 ? 8 : 16, 0x5A);
    sim.set(handle, c.word, iv, c.feedback);
    Octets data(32, 0x77);
    sim.token.clear_trace();
    EXPECT_EQ(sim.slots->KV_KEY_CipherUpdate(handle, data.data(), 32, data.data()), KVR_SUCCESS);
    const sim::Trace sent = sim.trace_of(kInsCipher);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].p1, c.p1);
    EXPECT_EQ(sent[0].p2, c.p2);
    EXPECT_EQ(sent[0].expected, 16 + iv.size() + 32) << "the length field: the answer's length";
    EXPECT_EQ(sim.slots->KV_KEY_Destroy(handle), KVR_SUCCESS);
  }
}

TEST(CipherTable, GivesTheDeviceAlgorithmByteAndTheKeyLengthCode) {
  struct Desc {
    std::uint32_t word;
    std::int32_t device_byte;
  };
  for (const Desc& d :
       {Desc{0x10000, 0x81}, Desc{0x20000, 0x82}, Desc{0x30000, 0x83}, Desc{0x40000, 0x84}, Desc{0x50000, 0},
        Desc{0x60000, 0}, Desc{0x0F740182, 0x84}, Desc{0, -1}, Desc{0x70000, -1}, Desc{0xF0000, -1}}) {
    EXPECT_EQ(KV_ALG_GetDescField(d.word), d.device_byte) << std::hex << d.word;
  }
  struct Code {
    std::uint32_t kind;
    std::uint32_t key_length;
    std::uint32_t code;
  };
  for (const Code& c : {Code{0x10000, 8, 0x500000}, Code{0x10000, 16, 0x600000}, Code{0x10000, 24, 0x700000},
                        Code{0x20000, 16, 0x700000}, Code{0x20000, 24, 0x800000}, Code{0x20000, 32, 0x900000},
                        Code{0x30000, 32, 0x800000}, Code{0x30000, 16, 0}, Code{0x30000, 48, 0}, Code{0x40000, 16, 0},
                        Code{0x50000, 32, 0}}) {
    EXPECT_EQ(key_length_code(c.kind, c.key_length), c.code) << std::hex << c.kind << " " << c.key_length;
  }
}

TEST(SimSessionKeys, DestroyEndsTheHandleWhateverTheTokenSays) {
  SessionToken sim;
  const std::uint32_t first = sim.import(kSm4, Octets(16, 1));
  const std::uint32_t second = sim.import(kSm4, Octets(16, 2));
  const std::uint32_t first_id = lookup<KeyObject>(first)->key_id;
  ASSERT_EQ(sim.slots->KV_KEY_Destroy(first), KVR_SUCCESS);
  EXPECT_EQ(lookup<KeyObject>(first), nullptr);
  ASSERT_EQ(sim.trace_of(kInsDelete).size(), 1u);
  EXPECT_EQ(sim.trace_of(kInsDelete)[0].data_length, 3u);  // directory file id and key id
  EXPECT_EQ(sim.slots->KV_KEY_DeleteById(sim.device, first_id), KVR_OBJECT_NOT_FOUND) << "gone from the token";

  // The token's answer does not keep a handle alive.
  sim.token.corrupt_next(sim::Corruption::BadStatus);
  EXPECT_NE(sim.slots->KV_KEY_Destroy(second), KVR_SUCCESS);
  Octets data(16);
  EXPECT_EQ(sim.slots->KV_KEY_CipherUpdate(second, data.data(), 16, data.data()), KVR_INVALID_HANDLE);
  EXPECT_EQ(sim.slots->KV_KEY_Destroy(second), KVR_INVALID_HANDLE);
  EXPECT_EQ(sim.slots->KV_KEY_Destroy(0), KVR_INVALID_HANDLE);

  // A key whose device was closed reaches no token key; its handle goes all the same.
  const std::uint32_t third = sim.import(kSm4, Octets(16, 3));
  ASSERT_EQ(sim.slots->KV_DEV_Close(sim.device), KVR_SUCCESS);
  EXPECT_EQ(sim.slots->KV_KEY_Destroy(third), KVR_INVALID_HANDLE);
  EXPECT_EQ(lookup<KeyObject>(third), nullptr);
}

TEST(SimSessionKeys, DeleteByIdLeavesTheKeyObject) {
  SessionToken sim;
  const std::uint32_t handle = sim.import(kSm4, Octets(16, 1));
  sim.set(handle, kSm4 | 1 | kEncrypt, {});
  const std::uint32_t id = lookup<KeyObject>(handle)->key_id;
  ASSERT_EQ(sim.slots->KV_KEY_DeleteById(sim.device, 0xABCD0000u | id), KVR_SUCCESS) << "its low byte is the id";
  Octets data(16);
  EXPECT_EQ(sim.slots->KV_KEY_CipherUpdate(handle, data.data(), 16, data.data()), KVR_OBJECT_NOT_FOUND);
  EXPECT_EQ(sim.slots->KV_KEY_DeleteById(0, id), KVR_INVALID_HANDLE);
}

TEST(SimSessionKeys, ApplicationKeysLiveInTheirOwnApplication) {
  SessionToken sim;
  const std::uint32_t first = sim.add_application(0x3000, "FIRST");
  const std::uint32_t second = sim.add_application(0x3001, "SECOND");
  const Octets key_a = codec::testing::pattern(16, 0xA0);
  const Octets key_b = codec::testing::pattern(16, 0xB0);

  // The first key of an application makes its session-key file; the next finds it.
  sim.token.clear_trace();
  const std::uint32_t a = sim.import(kSm4 | kInApplication, key_a, first);
  ASSERT_EQ(sim.trace_of(kInsCreate).size(), 1u);
  EXPECT_EQ(sim.trace_of(kInsCreate)[0].p1, 0x28);
  EXPECT_EQ(sim.trace_of(kInsCreate)[0].p2, 0x00);
  const std::uint32_t a2 = sim.import(kSm4 | kInApplication, key_b, first);
  const std::uint32_t b = sim.import(kSm4 | kInApplication, key_b, second);
  EXPECT_EQ(sim.trace_of(kInsCreate).size(), 2u);
  // Each file counts its own ids.
  EXPECT_EQ(lookup<KeyObject>(a)->key_id, 1u);
  EXPECT_EQ(lookup<KeyObject>(a2)->key_id, 2u);
  EXPECT_EQ(lookup<KeyObject>(b)->key_id, 1u);
  EXPECT_EQ(lookup<KeyObject>(b)->directory, kSessionKeyFileId);

  // Whatever the token's current directory, a key is used in its own application's file.
  const Octets iv = codec::testing::pattern(16, 0x10);
  const Octets input = codec::testing::pattern(4096, 0x33);
  const Octets expected_a = openssl(EVP_sm4_cbc(), key_a, iv, input, true);
  const Octets expected_b = openssl(EVP_sm4_cbc(), key_b, iv, input, true);
  ASSERT_EQ(KV_APP_Select(second), KVR_SUCCESS);
  sim.set(a, kSm4 | 2 | kEncrypt, iv);
  EXPECT_EQ(run(sim, a, input, {4096}, false, false), expected_a);
  ASSERT_EQ(KV_DEV_SelectMF(sim.device), KVR_SUCCESS);
  sim.set(b, kSm4 | 2 | kEncrypt, iv);
  EXPECT_EQ(run(sim, b, input, {4096}, false, false), expected_b);

  // Two threads at once: each call selects its key's file and ciphers under one hold, so neither
  // ever runs in the other's file (where the same id names another key).
  const Octets short_input(input.begin(), input.begin() + 1024);
  const std::vector<std::size_t> calls(64, 16);  // one select and one cipher command each
  const Octets short_a = openssl(EVP_sm4_cbc(), key_a, iv, short_input, true);
  const Octets short_b = openssl(EVP_sm4_cbc(), key_b, iv, short_input, true);
  const auto worker = [&](std::uint32_t key, const Octets* expected, int* wrong) {
    for (int i = 0; i < 20; ++i) {
      sim.set(key, kSm4 | 2 | kEncrypt, iv);
      if (run(sim, key, short_input, calls, false, i % 2 == 1) != *expected) ++*wrong;
    }
  };
  int wrong_a = 0;
  int wrong_b = 0;
  std::thread one(worker, a, &short_a, &wrong_a);
  std::thread two(worker, b, &short_b, &wrong_b);
  one.join();
  two.join();
  EXPECT_EQ(wrong_a, 0);
  EXPECT_EQ(wrong_b, 0);

  // An application key is deleted in its own file too.
  ASSERT_EQ(KV_DEV_SelectMF(sim.device), KVR_SUCCESS);
  EXPECT_EQ(sim.slots->KV_KEY_Destroy(a), KVR_SUCCESS);
  EXPECT_EQ(sim.slots->KV_KEY_Destroy(b), KVR_SUCCESS);
}

TEST(SimSessionKeys, AnApplicationsFileHoldsTenKeys) {
  SessionToken sim;
  const std::uint32_t application = sim.add_application(0x3000, "APP");
  const Octets key(16, 5);
  std::uint32_t handle = 0;
  for (int i = 0; i < 10; ++i) {
    ASSERT_EQ(sim.slots->KV_KEY_ImportSession(application, kSm4 | kInApplication, key.data(), 16, 0, 0, &handle),
              KVR_SUCCESS);
  }
  EXPECT_EQ(sim.slots->KV_KEY_ImportSession(application, kSm4 | kInApplication, key.data(), 16, 0, 0, &handle),
            KVR_SYM_KEY_ID_USED_UP);
  // A freed id is taken again.
  ASSERT_EQ(sim.slots->KV_KEY_Destroy(handle), KVR_SUCCESS);
  EXPECT_EQ(sim.slots->KV_KEY_ImportSession(application, kSm4 | kInApplication, key.data(), 16, 0, 0, &handle),
            KVR_SUCCESS);
}

TEST(SimSessionKeys, TheAlternativeTransferLengthSizesThePieces) {
  // Slot 48 takes it as the command size; slot 142 as the piece itself.
  sim::Personality personality;
  personality.features = 0x100;
  personality.alternative_transfer_limit = 1024;
  SessionToken sim(personality);
  const Octets key(16, 3);
  const Octets iv(16, 4);
  const std::uint32_t handle = sim.import(kSm4, key);
  const Octets input = codec::testing::pattern(3000 / 16 * 16, 1);
  const Octets expected = openssl(EVP_sm4_cbc(), key, iv, input, true);
  for (const bool ex : {false, true}) {
    SCOPED_TRACE(ex ? "slot 142" : "slot 48");
    const std::size_t piece = ex ? 1024 : (1024 - 19 - 16 - 16) / 16 * 16;
    sim.set(handle, kSm4 | 2 | kEncrypt, iv);
    sim.token.clear_trace();
    EXPECT_EQ(run(sim, handle, input, {input.size()}, false, ex), expected);
    const sim::Trace sent = sim.trace_of(ex ? kInsCipherEx : kInsCipher);
    ASSERT_EQ(sent.size(), (input.size() + piece - 1) / piece);
    EXPECT_EQ(sent[0].data_length, 16 + 16 + piece);
  }
  // DES is not one of the kinds that it serves.
  const Octets des_key(8, 9);
  const std::uint32_t des = sim.import(0x10000, des_key);
  sim.set(des, 0x10000 | 1 | kEncrypt, {});
  sim.token.clear_trace();
  EXPECT_EQ(run(sim, des, input, {input.size()}, false, true), openssl(EVP_des_ede3_ecb(), des_key, {}, input, true));
  EXPECT_EQ(sim.trace_of(kInsCipherEx)[0].data_length, 16 + (2048 - 19 - 16) / 8 * 8);
}

// ---- The key record, against a scripted peer ----

class ScriptedKeys {
 public:
  explicit ScriptedKeys(const testing::DeviceSetup& setup, std::uint32_t max_command = 2048, bool type600 = false)
      : peer(setup) {
    store<u32>(MutableBytes(peer.device.info).subspan(devinfo::kMaxCommandData, 4), max_command, Endian::Little);
    if (type600) {
      // The 0x600 profile and frames, through the tagged exchanger of 0x400 (0x600 has none of its own).
      peer.device.library->device_type = 0x600;
      peer.device.codec = std::make_unique<codec::Codec>(
          codec::KV_PROFILE_Type600, codec::Encoder::create(peer.driver.link(0x600, false, codec::kMaxTransfer)),
          codec::Exchanger::create(peer.driver.link(0x400, false, codec::kMaxTransfer)));
    }
    std::uint32_t library = 0;
    EXPECT_EQ(add_library(std::make_shared<LibraryObject>(), &library), 0u);
    device = std::shared_ptr<DeviceObject>(std::shared_ptr<void>{}, &peer.device);  // the peer owns it
    EXPECT_EQ(current_registry()->table<DeviceObject>().add(device, &device_handle), 0u);
  }
  ~ScriptedKeys() { destroy_registry(); }
  ScriptedKeys(const ScriptedKeys&) = delete;
  ScriptedKeys& operator=(const ScriptedKeys&) = delete;

  // What the token would decrypt from an import's data, under the challenge it sent.
  [[nodiscard]] Octets record_of(const testing::SentFrame& frame, const Octets& challenge) const {
    const Octets plain = testing::cbc(testing::Algorithm::Sm4, Bytes(challenge).first(16), Bytes(challenge).subspan(16),
                                      frame.data, false);
    EXPECT_EQ(Octets(plain.begin(), plain.begin() + 4), peer.wire32(68));
    EXPECT_TRUE(std::all_of(plain.begin() + 72, plain.end(), [](std::uint8_t b) { return b == 0; }));
    return {plain.begin() + 4, plain.begin() + 72};
  }

  // A key of the device, as an import makes it, with its parameters set.
  [[nodiscard]] std::uint32_t add_key(std::uint32_t kind, std::uint8_t id, std::uint32_t word, const Octets& iv,
                                      std::uint32_t feedback = 0) const {
    auto key = std::make_shared<KeyObject>();
    key->algorithm = kind;
    key->algorithm_class = kind;
    key->key_id = id;
    key->device = device;
    std::uint32_t handle = 0;
    const Session session(*device);
    EXPECT_EQ(register_key(session, *key, &handle), KVR_SUCCESS);
    KV_CIPHER_PARAM param{};
    param.algorithm = word;
    std::copy(iv.begin(), iv.end(), param.iv);
    param.iv_length = static_cast<std::uint32_t>(iv.size());
    param.feedback = feedback;
    EXPECT_EQ(KV_KEY_SetParam(handle, &param), KVR_SUCCESS);
    return handle;
  }

  testing::ScriptedDevice peer;
  std::shared_ptr<DeviceObject> device;
  std::uint32_t device_handle = 0;
};

TEST(SessionKeyRecord, TravelsUnderTheKeyTransferEncryption) {
  const Octets challenge = codec::testing::pattern(32, 0xC0);
  const Octets key = codec::testing::pattern(36, 0x01);
  for (const bool big : {false, true}) {
    SCOPED_TRACE(big ? "big-endian" : "little-endian");
    ScriptedKeys scripted({.big_endian = big});
    testing::ScriptedDevice& peer = scripted.peer;

    // An SM1 key of 36 bytes sends 32 of them, with key-length code 0x800000.
    peer.answer(challenge);
    peer.answer({0x05});
    std::uint32_t handle = 0;
    ASSERT_EQ(KV_KEY_ImportSession(scripted.device_handle, 0x30000, key.data(), 36, 0, 0, &handle), KVR_SUCCESS);
    ASSERT_EQ(peer.frames(), 2u);
    const testing::SentFrame import = peer.frame(1);
    EXPECT_EQ(import.ins, kInsImport);
    EXPECT_EQ(import.cla, 0x40);  // under the transfer encryption
    EXPECT_EQ(import.p1, 2);
    EXPECT_EQ(import.p2, 0);
    EXPECT_EQ(import.length, 1u);  // the answer's length: the key id
    ASSERT_EQ(import.data.size(), 80u);
    Octets expected(68, 0);
    expected[6] = 0x83;
    expected[9] = 32;
    std::copy_n(key.begin(), 32, expected.begin() + 20);
    EXPECT_EQ(scripted.record_of(import, challenge), expected);
    const auto object = lookup<KeyObject>(handle);
    ASSERT_NE(object, nullptr);
    EXPECT_EQ(object->key_id, 5u);
    EXPECT_EQ(object->key_length_code, 0x800000u);
    EXPECT_EQ(object->directory, 0u);

    // An application's key names its file in the token's order; a full file reports the ids used up.
    auto application = std::make_shared<ApplicationObject>();
    application->device = scripted.device;
    application->file_id = 0x3000;
    std::uint32_t application_handle = 0;
    ASSERT_EQ(current_registry()->table<ApplicationObject>().add(application, &application_handle), 0u);
    peer.driver.sent.clear();
    peer.answer();  // the select of 0x3000/0x2800
    peer.answer(challenge);
    peer.fail(0x6A88);
    EXPECT_EQ(KV_KEY_ImportSession(application_handle, kAes | kInApplication, key.data(), 16, 0, 0, &handle),
              KVR_SYM_KEY_ID_USED_UP);
    ASSERT_EQ(peer.frames(), 3u);
    EXPECT_EQ(peer.frame(0).ins, kInsSelect);
    EXPECT_EQ(peer.frame(0).p1, 8);  // a path from the master file
    EXPECT_EQ(peer.frame(0).data, testing::cat({peer.wire16(0x3000), peer.wire16(0x2800)}));
    expected.assign(68, 0);
    std::copy_n(peer.wire16(0x2800).begin(), 2, expected.begin());
    expected[6] = 0x82;
    expected[9] = 16;
    std::copy_n(key.begin(), 16, expected.begin() + 20);
    EXPECT_EQ(scripted.record_of(peer.frame(2), challenge), expected);
  }
}

// A piece that fails keeps the pieces before it in the output and the IV as they chained it,
// also in place, where the first piece's input is gone by then.
TEST(SessionKeyPieces, AFailedPieceKeepsWhatWentBefore) {
  constexpr std::size_t kPiece = (256 - 19 - 16 - 16) / 16 * 16;  // 192
  const Octets iv = codec::testing::pattern(16, 0x90);
  const Octets input = codec::testing::pattern(2 * kPiece, 0x01);
  const Octets first_out = codec::testing::pattern(kPiece, 0x40);  // what the token answers for the first
  const Octets input_tail = slice(input, kPiece - 16, 16);
  const Octets out_tail = slice(first_out, kPiece - 16, 16);
  Octets keystream(16);
  for (std::size_t i = 0; i < 16; ++i) keystream[i] = static_cast<std::uint8_t>(input_tail[i] ^ out_tail[i]);
  struct Case {
    const char* name;
    std::uint32_t word;
    Octets next_iv;
  };
  const Case cases[] = {
      {"CBC encrypt: the last output block", kSm4 | 2 | kEncrypt, out_tail},
      {"CBC decrypt: the last input block", kSm4 | 2, input_tail},
      {"OFB: the last block's keystream", kSm4 | 4 | kEncrypt, keystream},
  };
  for (const Case& c : cases) {
    for (const bool in_place : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (in_place ? ", in place" : ", two buffers"));
      ScriptedKeys scripted({}, 256);
      const std::uint32_t handle =
          scripted.add_key(kSm4, 3, c.word, iv, c.word == (kSm4 | 4 | kEncrypt) ? 0x6000000 : 0);
      scripted.peer.answer(cat({Octets(32, 0), first_out}));  // 16 bytes and the IV repeated, then the output
      scripted.peer.fail(0x6A88);
      Octets output = in_place ? input : Octets(input.size(), 0xEE);
      const std::uint8_t* from = in_place ? output.data() : input.data();
      EXPECT_EQ(KV_KEY_CipherUpdate(handle, from, static_cast<std::uint32_t>(input.size()), output.data()),
                KVR_NO_SPACE);
      ASSERT_EQ(scripted.peer.frames(), 2u);
      // The second piece went with the IV that the first one chained.
      EXPECT_EQ(slice(scripted.peer.frame(1).data, 16, 16), c.next_iv);
      EXPECT_EQ(slice(output, 0, kPiece), first_out);
      EXPECT_EQ(slice(output, kPiece, kPiece), in_place ? slice(input, kPiece, kPiece) : Octets(kPiece, 0xEE));
      const auto key = lookup<KeyObject>(handle);
      EXPECT_EQ(Octets(key->iv.begin(), key->iv.begin() + 16), c.next_iv);
    }
  }
}

// The frames of the cipher commands: on device type 0x400 the key reference with 13 zeros and
// the IV at byte 16, an answer that repeats them; on 0x600 the key id as a u16 and the IV right
// after it, an answer of the output alone. A device whose command carries no block sends nothing.
TEST(SessionKeyPieces, TheKeyReferenceAndTheAnswerFollowTheDeviceType) {
  const Octets iv = codec::testing::pattern(16, 0x30);
  const Octets input = codec::testing::pattern(32, 0x01);
  const Octets output = codec::testing::pattern(32, 0x60);
  for (const bool ex : {false, true}) {
    SCOPED_TRACE(ex ? "slot 142" : "slot 48");
    const auto slot = ex ? KV_KEY_CipherUpdateEx : KV_KEY_CipherUpdate;
    {
      ScriptedKeys scripted({.big_endian = true});
      const std::uint32_t handle = scripted.add_key(kSm4, 0x42, kSm4 | 2 | kEncrypt, iv);
      scripted.peer.answer(cat({Octets(32, 0), output}));
      Octets got(32);
      ASSERT_EQ(slot(handle, input.data(), 32, got.data()), KVR_SUCCESS);
      EXPECT_EQ(got, output);
      const testing::SentFrame frame = scripted.peer.frame(0);
      EXPECT_EQ(frame.ins, ex ? kInsCipherEx : kInsCipher);
      EXPECT_EQ(frame.length, 64u);
      EXPECT_EQ(frame.data, cat({Octets{0x00, 0x00, 0x42}, Octets(13, 0), iv, input})) << "little-endian, as held";
    }
    {
      ScriptedKeys scripted({}, 2048, true);
      const std::uint32_t handle = scripted.add_key(kSm4, 0x42, kSm4 | 2 | kEncrypt, iv);
      scripted.peer.answer(output);
      Octets got(32);
      ASSERT_EQ(slot(handle, input.data(), 32, got.data()), KVR_SUCCESS);
      EXPECT_EQ(got, output);
      const testing::SentFrame frame = scripted.peer.frame(0);
      EXPECT_EQ(frame.length, 32u) << "the answer's length: the output";
      EXPECT_EQ(frame.data, cat({Octets{0x00, 0x00, 0x42, 0x00}, iv, input, Octets{0x55, 0x02, 0x20, 0x48}}));
    }
    {
      // 40 bytes less 19, the IV and the frame header leave no block.
      ScriptedKeys scripted({}, 40);
      const std::uint32_t handle = scripted.add_key(kSm4, 1, kSm4 | 2 | kEncrypt, iv);
      Octets got(32);
      EXPECT_EQ(slot(handle, input.data(), 32, got.data()), KVR_INTERNAL_ERROR);
      EXPECT_EQ(scripted.peer.frames(), 0u);
    }
  }
}

// On device type 0x600 the special chip cuts SM4 in CFB and OFB at 0xF000 bytes: slot 48 takes
// the frame's own bytes from it, slot 142 takes it as the piece.
TEST(SessionKeyPieces, TheSpecialChipCutsSm4StreamsAt0xF000) {
  for (const bool ex : {false, true}) {
    SCOPED_TRACE(ex ? "slot 142" : "slot 48");
    const std::size_t piece = ex ? 0xF000 : (0xF000 - 19 - 16 - 16) / 16 * 16;
    ScriptedKeys scripted({}, 2048, true);
    scripted.peer.device.special_chip = 1;
    const std::uint32_t handle = scripted.add_key(kSm4, 1, kSm4 | 4 | kEncrypt, Octets(16, 7), 0x6000000);
    const Octets input = codec::testing::pattern(piece + 32, 0x01);
    scripted.peer.answer(codec::testing::pattern(piece, 0x10));
    scripted.peer.answer(codec::testing::pattern(32, 0x20));
    Octets got(input.size());
    const auto slot = ex ? KV_KEY_CipherUpdateEx : KV_KEY_CipherUpdate;
    ASSERT_EQ(slot(handle, input.data(), static_cast<std::uint32_t>(input.size()), got.data()), KVR_SUCCESS);
    ASSERT_EQ(scripted.peer.frames(), 2u);
    EXPECT_EQ(scripted.peer.frame(0).length, piece);
    EXPECT_EQ(scripted.peer.frame(1).length, 32u);
    EXPECT_EQ(got, cat({codec::testing::pattern(piece, 0x10), codec::testing::pattern(32, 0x20)}));
  }
}

}  // namespace
}  // namespace skf::devlib
