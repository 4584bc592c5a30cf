// Secure messaging (slots 99, 100 and 102): the device cipher and digest, authentication codes,
// command MACs, and the protected key and value records of command 14.
//
// With a 16-byte-block cipher (AES, SM4) the protected block is zero-padded to a multiple of 16
// bytes before it is encrypted, and the MAC steps of AES and SM4 are alike: the chaining value is
// a whole block (the 8-byte challenge, then eight zero bytes) and each 8-byte block of the message
// enters a step zero-extended to 16 bytes. So no key byte leaves unencrypted and every byte sent is
// one the library wrote.
#include "devlib/token/secure_messaging.hpp"

#include <openssl/md5.h>

#include <algorithm>
#include <array>

#include "base/range_table.hpp"
#include "crypto/aes.hpp"
#include "crypto/des.hpp"
#include "crypto/sm3.hpp"
#include "crypto/sm4.hpp"
#include "devlib/token/file_system.hpp"

namespace skf::devlib {

using codec::Command;

namespace {

constexpr std::size_t kSerialBytes = 12;  // of the serial number, for the derived key
constexpr std::size_t kMacStep = 8;       // message bytes per MAC step
constexpr std::size_t kMaxMacData = 124;  // the header and the data fit 128 bytes
constexpr std::size_t kMaxBlock = 16;
constexpr std::size_t kKeyRecordHead = 12;
constexpr std::size_t kValueRecordHead = 4;
// The longest record (12 + 52, or 4 + 60) with its length, padded to whole 16-byte blocks.
constexpr std::size_t kMaxProtected = 80;
constexpr std::uint32_t kWriteKeyRecord = 2;
constexpr std::uint32_t kWriteValue = 1;
constexpr std::uint32_t kChallengeCode = 0;
constexpr std::uint32_t kChallengeMac = 1;

// One MAC step: chain = E(key, chain XOR block), the 8-byte block zero-extended to the chain's
// size, which is the cipher's block.
using MacStep = void (*)(Bytes key, MutableBytes chain, Bytes block);
// ECB over whole blocks.
using EcbCrypt = void (*)(Bytes key, Bytes input, MutableBytes output);
using Digest = void (*)(Bytes input, std::span<std::uint8_t, 32> digest);

struct MacEntry {
  MacStep step = nullptr;
  std::size_t block = 0;
};

struct EcbEntry {
  EcbCrypt crypt = nullptr;
  std::size_t block = 0;
  std::size_t key = 0;  // key bytes taken
};

// A step's input: the message block followed by zeros up to the cipher's block.
std::array<std::uint8_t, kMaxBlock> step_input(Bytes block) {
  std::array<std::uint8_t, kMaxBlock> in{};
  std::ranges::copy(block, in.begin());
  return in;
}

void des_cbc_mac(Bytes key, MutableBytes chain, Bytes block) {
  const auto in = step_input(block);
  std::array<std::uint8_t, 8> out{};
  KV_DES_CbcCrypt(in.data(), out.data(), out.size(), key.data(), chain.data(), 1);
  std::ranges::copy(out, chain.begin());
}

void aes_cbc_mac(Bytes key, MutableBytes chain, Bytes block) {
  const auto in = step_input(block);
  std::array<std::uint8_t, 16> out{};
  KV_AES_Cbc(in.data(), out.data(), out.size(), key.data(), 16, chain.data(), 1);
  std::ranges::copy(out, chain.begin());
}

void sm4_cbc_mac(Bytes key, MutableBytes chain, Bytes block) {
  const auto in = step_input(block);
  std::array<std::uint8_t, 16> out{};
  KV_SM4_Cbc(key.data(), 16, chain.data(), 16, in.data(), out.data(), 16, 0);
  std::ranges::copy(out, chain.begin());
}

void des_ecb_encrypt(Bytes key, Bytes input, MutableBytes output) {
  KV_DES_EcbCrypt(input.data(), output.data(), input.size(), key.data(), 1);
}
void des_ecb_decrypt(Bytes key, Bytes input, MutableBytes output) {
  KV_DES_EcbCrypt(input.data(), output.data(), input.size(), key.data(), 0);
}
void aes_ecb_encrypt(Bytes key, Bytes input, MutableBytes output) {
  KV_AES_Ecb(input.data(), output.data(), input.size(), key.data(), 16, 1);
}
void aes_ecb_decrypt(Bytes key, Bytes input, MutableBytes output) {
  KV_AES_Ecb(input.data(), output.data(), input.size(), key.data(), 16, 0);
}
void sm4_ecb_encrypt(Bytes key, Bytes input, MutableBytes output) {
  KV_SM4_Ecb(key.data(), 16, input.data(), output.data(), static_cast<std::uint32_t>(input.size()), 0);
}
void sm4_ecb_decrypt(Bytes key, Bytes input, MutableBytes output) {
  KV_SM4_Ecb(key.data(), 16, input.data(), output.data(), static_cast<std::uint32_t>(input.size()), 1);
}

constexpr MacEntry kDesMac{des_cbc_mac, 8};
constexpr MacEntry kAesMac{aes_cbc_mac, 16};
constexpr MacEntry kSm4Mac{sm4_cbc_mac, 16};
constexpr EcbEntry kDesEncrypt{des_ecb_encrypt, 8, 8};
constexpr EcbEntry kDesDecrypt{des_ecb_decrypt, 8, 8};
constexpr EcbEntry kAesEncrypt{aes_ecb_encrypt, 16, 16};
constexpr EcbEntry kAesDecrypt{aes_ecb_decrypt, 16, 16};
constexpr EcbEntry kSm4Encrypt{sm4_ecb_encrypt, 16, 16};
constexpr EcbEntry kSm4Decrypt{sm4_ecb_decrypt, 16, 16};

// The three cipher tables by the secure-messaging cipher index 1-4. Indexes 2 and 3 pair a MAC of
// one algorithm with records of the other.
constexpr std::array kMacSteps{kDesMac, kDesMac, kAesMac, kSm4Mac};
constexpr std::array kEncryption{kDesEncrypt, kAesEncrypt, kDesEncrypt, kSm4Encrypt};
constexpr std::array kDecryption{kDesDecrypt, kAesDecrypt, kDesDecrypt, kSm4Decrypt};
constexpr std::array<Range<MacEntry>, 1> kMacTable{{{1, 4, kMacSteps}}};
constexpr std::array<Range<EcbEntry>, 1> kEncryptTable{{{1, 4, kEncryption}}};
constexpr std::array<Range<EcbEntry>, 1> kDecryptTable{{{1, 4, kDecryption}}};

// The digest table by digest index 0-6: SM3 throughout.
constexpr std::array<Digest, 7> kDigests{KV_SM_Sm3, KV_SM_Sm3, KV_SM_Sm3, KV_SM_Sm3, KV_SM_Sm3, KV_SM_Sm3, KV_SM_Sm3};
constexpr std::array<Range<Digest>, 1> kDigestTable{{{0, 6, kDigests}}};

std::int32_t table_key(std::uint32_t index) { return index > 0x7FFFFFFFu ? -1 : static_cast<std::int32_t>(index); }

template <typename V>
V entry_of(std::span<const Range<V>> table, const DeviceObject& device, std::size_t offset) {
  return range_lookup<V>(table, table_key(device.info_u32(offset)));
}

MacEntry mac_entry(const DeviceObject& device) { return entry_of<MacEntry>(kMacTable, device, devinfo::kSmCipher); }
EcbEntry encryption(const DeviceObject& device) {
  return entry_of<EcbEntry>(kEncryptTable, device, devinfo::kSmCipher);
}
EcbEntry decryption(const DeviceObject& device) {
  return entry_of<EcbEntry>(kDecryptTable, device, devinfo::kSmCipher);
}
Digest digest_of(const DeviceObject& device) { return entry_of<Digest>(kDigestTable, device, devinfo::kSmDigest); }

constexpr std::size_t round_up(std::size_t value, std::size_t unit) { return (value + unit - 1) / unit * unit; }

std::uint8_t key_type_code(std::uint32_t key_type) {
  return key_type >= 1 && key_type <= 4 ? static_cast<std::uint8_t>(0x10 + key_type) : 0;
}

// Protects a record under `key` and writes it with command 14: the record's u32 length (device
// order), the record and zeros up to whole blocks, encrypted; then the first 4 bytes of its MAC.
std::uint32_t write_protected(const Session& token, Bytes key, Bytes record, std::uint32_t p1, std::uint32_t p2) {
  const DeviceObject& device = token.device();
  const EcbEntry cipher = encryption(device);
  if (!cipher.crypt) return KVR_INTERNAL_ERROR;
  const std::size_t length = round_up(round_up(4 + record.size(), 8), cipher.block);
  SecretArray<kMaxProtected> plain;
  Writer(plain.span(), device.word_order()).put(static_cast<u32>(record.size())).put(record);
  std::array<std::uint8_t, kMaxProtected> sealed{};
  cipher.crypt(key, Bytes(plain.span()).first(length), MutableBytes(sealed).first(length));
  std::array<std::uint8_t, kMacSize> mac{};
  if (const std::uint32_t failed =
          KV_SM_Mac(token, key, Bytes(sealed).first(length), codec::build_flag::kProtected, p1, p2, mac)) {
    return failed;
  }
  const std::array pieces{Bytes(sealed).first(length), Bytes(mac).first(4)};
  return token
      .send({.id = Command::WriteKeyRecord, .flags = codec::build_flag::kProtected, .p1 = p1, .p2 = p2, .data = pieces})
      .result();
}

}  // namespace

SecretArray<kDerivedKeySize> derived_key(const DeviceObject& device) {
  SecretArray<kDerivedKeySize> key;
  MD5(device.info.data() + devinfo::kSerial, kSerialBytes, key.data());
  return key;
}

void KV_SM_Sm3(Bytes input, std::span<std::uint8_t, 32> digest) {
  KV_SM3_Digest(input.data(), static_cast<std::int32_t>(input.size()), digest.data());
}

std::uint32_t KV_SM_Digest(const DeviceObject& device, Bytes input, std::span<std::uint8_t, 32> digest) {
  const Digest function = digest_of(device);
  if (!function) return KVR_INTERNAL_ERROR;
  function(input, digest);
  return KVR_SUCCESS;
}

std::uint32_t KV_SM_Encrypt(const DeviceObject& device, Bytes key, Bytes input, MutableBytes output) {
  const EcbEntry cipher = encryption(device);
  if (!cipher.crypt) return KVR_INTERNAL_ERROR;
  if (key.size() < cipher.key || output.size() < input.size()) return KVR_INVALID_PARAM;
  // A partial block would be left as it is: plaintext, or whatever the output held.
  if (input.size() % cipher.block != 0) return KVR_INVALID_LENGTH;
  cipher.crypt(key, input, output.first(input.size()));
  return KVR_SUCCESS;
}

std::uint32_t KV_SM_Mac(const Session& token, Bytes key, Bytes data, std::uint32_t flags, std::uint32_t p1,
                        std::uint32_t p2, std::span<std::uint8_t, kMacSize> mac) {
  const DeviceObject& device = token.device();
  const MacEntry step = mac_entry(device);
  if (!step.step || !device.codec) return KVR_INTERNAL_ERROR;
  if (key.size() < kMaxBlock) return KVR_INVALID_PARAM;
  if (data.size() > kMaxMacData) return KVR_INVALID_LENGTH;

  const codec::Header header = device.codec->header(flags, Command::WriteKeyRecord, p1, p2);
  std::array<std::uint8_t, 4 + kMaxMacData> message{};
  Writer(message).put(header.cla).put(header.ins).put(header.p1).put(header.p2).put(data);
  const std::size_t length = round_up(4 + data.size(), kMacStep);

  std::array<std::uint8_t, kMaxBlock> chain{};  // the challenge, then zeros to the cipher's block
  if (const std::uint32_t failed = KV_DEV_GetChallenge(token, kChallengeMac, MutableBytes(chain).first(kMacStep))) {
    return failed;
  }
  for (std::size_t at = 0; at < length; at += kMacStep) {
    step.step(key, MutableBytes(chain).first(step.block), Bytes(message).subspan(at, kMacStep));
  }
  std::copy_n(chain.begin(), mac.size(), mac.begin());
  return KVR_SUCCESS;
}

std::uint32_t KV_SM_AuthCode(const Session& token, Bytes kept_value, std::uint32_t value_length,
                             std::span<std::uint8_t, kAuthCodeSize> code) {
  if (kept_value.size() < kKeptValueSize || value_length == 0 || value_length > kKeptValueSize) {
    return KVR_INVALID_PARAM;
  }
  const DeviceObject& device = token.device();
  const EcbEntry cipher = decryption(device);
  const Digest digest = digest_of(device);
  if (!cipher.crypt || !digest) return KVR_INTERNAL_ERROR;

  SecretArray<kKeptValueSize> secret;
  cipher.crypt(device.mem_key.span(), kept_value.first(kKeptValueSize), secret.span());
  SecretArray<64> input;  // digest(secret) || challenge
  const std::span<std::uint8_t, 64> both = input.span();
  if (const std::uint32_t failed = KV_DEV_GetChallenge(token, kChallengeCode, both.last<32>())) return failed;
  digest(Bytes(secret.span()).first(value_length), both.first<32>());
  digest(both, code);
  return KVR_SUCCESS;
}

std::uint32_t KV_SM_WriteKeyRecord(const Session& token, std::uint32_t record_kind, std::uint32_t key_type, Bytes key,
                                   std::uint32_t use, std::uint32_t tries, std::uint8_t rights) {
  const bool derived = record_kind == kRecordDerived || record_kind == kRecordAppDerived;
  if (!derived && key.size() > kMaxRecordKey) return KVR_INVALID_LENGTH;
  const DeviceObject& device = token.device();
  const SecretArray<kDerivedKeySize> device_key = derived_key(device);
  const Bytes value = derived ? Bytes(device_key.span()).first(8) : key;
  const std::uint32_t kind = record_kind == kRecordAppDerived ? 0 : record_kind;

  SecretArray<kKeyRecordHead + kMaxRecordKey> record;
  Writer out(record.span(), device.word_order());
  out.put(u8{0})
      .put(u8{1})
      .put(key_type_code(key_type))
      .put(static_cast<u8>(kind))
      .put(u8{0x0F})
      .put(rights)
      .put(static_cast<u8>(use))
      .put(static_cast<u8>(tries))
      .put(static_cast<u8>(value.size()))
      .put(u8{0xFF})
      .put(static_cast<u16>(tries))
      .put(value);
  // The master file's derived-key record is protected by sixteen zero bytes.
  const SecretArray<kDerivedKeySize> zeros;
  const Bytes protection = record_kind == kRecordDerived ? Bytes(zeros.span()) : Bytes(device_key.span());
  return write_protected(token, protection, out.written(), kWriteKeyRecord, kind);
}

std::uint32_t KV_SM_InstallPin(const Session& token, std::uint8_t value_kind, Bytes value) {
  if (value_kind == 0) return KVR_INVALID_PARAM;
  if (value.size() > kMaxInstalledValue) return KVR_INVALID_LENGTH;
  SecretArray<kValueRecordHead + kMaxInstalledValue> record;
  Writer out(record.span());
  out.put(value_kind).put(u8{1}).put(static_cast<u8>(value.size())).put(u8{0}).put(value);
  const SecretArray<kDerivedKeySize> key = derived_key(token.device());
  return write_protected(token, key.span(), out.written(), kWriteValue, value_kind);
}

}  // namespace skf::devlib

using skf::Bytes;
using skf::devlib::Session;

namespace {

// What the handle table reports for a handle it does not hold, which these slots pass on.
constexpr std::uint32_t kUnknownDevice = skf::KVR_INTERNAL_ERROR;

}  // namespace

std::uint32_t KV_SM_EncryptByHandle(std::uint32_t device, const std::uint8_t* key, std::uint32_t key_length,
                                    const std::uint8_t* input, std::uint32_t length, std::uint8_t* output) {
  if (!key || ((!input || !output) && length != 0)) return skf::KVR_INVALID_PARAM;
  const auto object = skf::devlib::lookup<skf::devlib::DeviceObject>(device);
  if (!object) return skf::KVR_INVALID_HANDLE;
  return skf::devlib::KV_SM_Encrypt(*object, Bytes(key, key_length), Bytes(input, input ? length : 0),
                                    skf::MutableBytes(output, output ? length : 0));
}

std::uint32_t KV_SM_WriteKeyRecordByHandle(std::uint32_t device, std::uint32_t record_kind, std::uint32_t key_type,
                                           const std::uint8_t* key, std::uint32_t key_length, std::uint32_t use,
                                           std::uint32_t tries) {
  if (!key && key_length != 0) return skf::KVR_INVALID_PARAM;
  return skf::devlib::with_device(
      device,
      [&](const Session& token) {
        return skf::devlib::KV_SM_WriteKeyRecord(token, record_kind, key_type, Bytes(key, key ? key_length : 0), use,
                                                 tries, 0x0F);
      },
      kUnknownDevice);
}

std::uint32_t KV_DEV_GetDerivedKey(std::uint32_t device, std::uint8_t* key) {
  if (!key) return skf::KVR_INVALID_PARAM;
  const auto object = skf::devlib::lookup<skf::devlib::DeviceObject>(device);
  if (!object) return kUnknownDevice;
  const auto derived = skf::devlib::derived_key(*object);
  std::ranges::copy(derived.span(), key);
  return skf::KVR_SUCCESS;
}

std::uint32_t KV_SM_InstallPinByHandle(std::uint32_t device, std::uint8_t value_kind, const std::uint8_t* value,
                                       std::uint32_t length) {
  if (!value && length != 0) return skf::KVR_INVALID_PARAM;
  return skf::devlib::with_device(
      device,
      [&](const Session& token) {
        return skf::devlib::KV_SM_InstallPin(token, value_kind, Bytes(value, value ? length : 0));
      },
      kUnknownDevice);
}
