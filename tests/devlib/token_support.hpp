// What the token tests share: OpenSSL as the reference for every expected cipher, digest and MAC
// value, and a device object whose token is a scripted peer (frames recorded, answers played).
#pragma once

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.hpp"
#include "codec/scripted_driver.hpp"
#include "devlib/codec/codec.hpp"
#include "devlib/core/device.hpp"
#include "devlib/core/library.hpp"

namespace skf::devlib::testing {

using codec::testing::Octets;
using codec::testing::ScriptedDriver;

// ---- OpenSSL as the reference ----

enum class Algorithm { Des, Aes, Sm4 };

inline std::size_t block_of(Algorithm algorithm) { return algorithm == Algorithm::Des ? 8 : 16; }

// Data through an OpenSSL cipher without padding; a null IV where the mode takes none.
inline Octets evp_cipher(const EVP_CIPHER* cipher, const std::uint8_t* key, const std::uint8_t* iv, Bytes data,
                         bool encrypt) {
  Octets out(data.size() + 16);
  EVP_CIPHER_CTX* context = EVP_CIPHER_CTX_new();
  int written = 0;
  int tail = 0;
  const bool ok = context && EVP_CipherInit_ex(context, cipher, nullptr, key, iv, encrypt ? 1 : 0) == 1 &&
                  EVP_CIPHER_CTX_set_padding(context, 0) == 1 &&
                  EVP_CipherUpdate(context, out.data(), &written, data.data(), static_cast<int>(data.size())) == 1 &&
                  EVP_CipherFinal_ex(context, out.data() + written, &tail) == 1;
  EVP_CIPHER_CTX_free(context);
  if (!ok) throw std::runtime_error("reference cipher failed");
  out.resize(static_cast<std::size_t>(written + tail));
  return out;
}

// ECB or CBC over whole blocks, without padding (a null IV is ECB). Single DES is three-key DES
// with one key three times.
inline Octets block_cipher(Algorithm algorithm, Bytes key, const std::uint8_t* iv, Bytes data, bool encrypt) {
  std::array<std::uint8_t, 24> des_key{};
  const EVP_CIPHER* cipher = nullptr;
  const std::uint8_t* key_bytes = key.data();
  const bool chained = iv != nullptr;
  switch (algorithm) {
    case Algorithm::Des:
      for (std::size_t i = 0; i < 24; ++i) des_key[i] = key[i % 8];
      cipher = chained ? EVP_des_ede3_cbc() : EVP_des_ede3_ecb();
      key_bytes = des_key.data();
      break;
    case Algorithm::Aes: cipher = chained ? EVP_aes_128_cbc() : EVP_aes_128_ecb(); break;
    case Algorithm::Sm4: cipher = chained ? EVP_sm4_cbc() : EVP_sm4_ecb(); break;
  }
  return evp_cipher(cipher, key_bytes, iv, data, encrypt);
}

inline Octets ecb(Algorithm algorithm, Bytes key, Bytes data, bool encrypt) {
  return block_cipher(algorithm, key, nullptr, data, encrypt);
}
// The IV holds at least one block.
inline Octets cbc(Algorithm algorithm, Bytes key, Bytes iv, Bytes data, bool encrypt) {
  return block_cipher(algorithm, key, iv.data(), data, encrypt);
}

inline Octets digest(const EVP_MD* md, Bytes data) {
  Octets out(EVP_MAX_MD_SIZE);
  unsigned int length = 0;
  if (EVP_Digest(data.data(), data.size(), out.data(), &length, md, nullptr) != 1) {
    throw std::runtime_error("reference digest failed");
  }
  out.resize(length);
  return out;
}
inline Octets sm3(Bytes data) { return digest(EVP_sm3(), data); }
inline Octets md5(Bytes data) { return digest(EVP_md5(), data); }

// A CBC-MAC from ECB: the message is zero-padded to whole 8-byte blocks; the chain starts as the
// 8-byte IV followed by zeros to the cipher's block, each 8-byte block of the message is XORed
// into its first 8 bytes and the chain is encrypted.
inline Octets cbc_mac(Algorithm algorithm, Bytes key, Bytes iv, Bytes data) {
  Octets message(data.begin(), data.end());
  message.resize((message.size() + 7) / 8 * 8, 0);
  Octets chain(block_of(algorithm), 0);
  std::copy(iv.begin(), iv.end(), chain.begin());
  for (std::size_t at = 0; at < message.size(); at += 8) {
    for (std::size_t i = 0; i < 8; ++i) chain[i] ^= message[at + i];
    chain = ecb(algorithm, key, chain, true);
  }
  chain.resize(8);
  return chain;
}

inline Octets text(std::string_view value) { return {value.begin(), value.end()}; }
inline Octets cat(std::initializer_list<Octets> parts) { return codec::testing::join(parts); }
inline Octets slice(const Octets& bytes, std::size_t at, std::size_t length) {
  return {bytes.begin() + static_cast<std::ptrdiff_t>(at), bytes.begin() + static_cast<std::ptrdiff_t>(at + length)};
}
// A file id as the simulated token keeps it in a path (little-endian).
inline Octets host_id(std::uint16_t id) { return {static_cast<std::uint8_t>(id), static_cast<std::uint8_t>(id >> 8)}; }

// ---- OpenSSL keys, and the fields of key records ----

struct PkeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

// A fresh key of `type`; RSA of `bits` where bits is not 0.
inline Pkey openssl_key(const char* type, int bits = 0) {
  const std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> context(
      EVP_PKEY_CTX_new_from_name(nullptr, type, nullptr), &EVP_PKEY_CTX_free);
  EVP_PKEY* key = nullptr;
  if (!context || EVP_PKEY_keygen_init(context.get()) != 1 ||
      (bits != 0 && EVP_PKEY_CTX_set_rsa_keygen_bits(context.get(), bits) != 1) ||
      EVP_PKEY_generate(context.get(), &key) != 1) {
    throw std::runtime_error("reference key generation failed");
  }
  return Pkey(key);
}

// The number `name` of `key`, big-endian in `width` bytes.
inline Octets number(const EVP_PKEY* key, const char* name, std::size_t width) {
  BIGNUM* value = nullptr;
  Octets out(width);
  const bool ok = EVP_PKEY_get_bn_param(key, name, &value) == 1 &&
                  BN_bn2binpad(value, out.data(), static_cast<int>(width)) == static_cast<int>(width);
  BN_clear_free(value);
  if (!ok) throw std::runtime_error("reference key parameter failed");
  return out;
}

// A record field's last `length` bytes, and a value put right-aligned into a zeroed field.
template <std::size_t N>
Octets tail(const std::uint8_t (&field)[N], std::size_t length = N) {
  return {std::end(field) - static_cast<std::ptrdiff_t>(length), std::end(field)};
}
template <std::size_t N>
void put(std::uint8_t (&field)[N], const Octets& value) {
  std::copy(value.begin(), value.end(), std::end(field) - static_cast<std::ptrdiff_t>(value.size()));
}

// ---- A device over a scripted peer ----

struct DeviceSetup {
  std::uint32_t cipher_index = 4;
  std::uint32_t transfer_index = 4;  // the key-transfer cipher
  std::uint32_t digest_index = 0;
  std::uint32_t features = 0;
  bool big_endian = false;
  Octets serial = text("SCRIPTED0001");
};

// One frame the library sent, as the token would read it.
struct SentFrame {
  std::uint8_t cla = 0;
  std::uint8_t ins = 0;
  std::uint8_t p1 = 0;
  std::uint8_t p2 = 0;
  std::uint32_t length = 0;  // the length field: Le, or the data length
  Octets data;               // everything after the 16-byte header
};

class ScriptedDevice {
 public:
  explicit ScriptedDevice(const DeviceSetup& setup = {}) : big_(setup.big_endian) {
    methods_ = codec::testing::scripted::kMethods;
    methods_.LockDev = [](KV_DRV_CTX*, std::uint32_t) -> std::uint32_t { return 0; };
    methods_.UnlockDev = [](KV_DRV_CTX*) -> std::uint32_t { return 0; };
    const codec::DeviceLink link = driver.link(0x400, setup.big_endian, 2048);
    library_ = std::make_shared<LibraryObject>();
    library_->device_type = 0x400;
    library_->methods = &methods_;
    library_->context = link.context;
    device.library = library_;
    device.swap_words = setup.big_endian;
    device.codec = codec::Codec::create(link);
    const auto put = [&](std::size_t offset, std::uint32_t value) {
      store<u32>(MutableBytes(device.info).subspan(offset, 4), value, Endian::Little);
    };
    put(devinfo::kMark, 0x12345678);
    put(devinfo::kSmCipher, setup.cipher_index);
    put(devinfo::kKeyTransferCipher, setup.transfer_index);
    put(devinfo::kSmDigest, setup.digest_index);
    put(devinfo::kFeatures, setup.features);
    std::copy(setup.serial.begin(), setup.serial.end(), device.info.begin() + devinfo::kSerial);
    for (std::size_t i = 0; i < device.mem_key.size(); ++i) device.mem_key[i] = static_cast<std::uint8_t>(0xA0 + i);
  }

  // The token's next answer: success with data, or a failing status word.
  void answer(const Octets& data = {}) { driver.reply({.bytes = codec::testing::tagged(0x9000, data, big_)}); }
  void fail(std::uint32_t status) { driver.reply({.bytes = codec::testing::tagged(status, {}, big_)}); }

  [[nodiscard]] std::size_t frames() const { return driver.sent.size(); }
  [[nodiscard]] SentFrame frame(std::size_t index) const {
    const Octets& bytes = driver.sent.at(index);
    SentFrame out;
    out.length = load<u32>(Bytes(bytes).subspan(4, 4), big_ ? Endian::Big : Endian::Little);
    out.cla = bytes[8];
    out.ins = bytes[9];
    out.p1 = bytes[10];
    out.p2 = bytes[11];
    out.data.assign(bytes.begin() + 16, bytes.end());
    return out;
  }

  // A u16 or u32 as the token exchanges it.
  [[nodiscard]] Octets wire16(std::uint16_t value) const {
    Octets out(2);
    store<skf::u16>(out, value, big_ ? Endian::Big : Endian::Little);
    return out;
  }
  [[nodiscard]] Octets wire32(std::uint32_t value) const {
    Octets out(4);
    store<skf::u32>(out, value, big_ ? Endian::Big : Endian::Little);
    return out;
  }

  ScriptedDriver driver;
  DeviceObject device;

 private:
  bool big_;
  KV_DRV_METH methods_{};
  std::shared_ptr<LibraryObject> library_;
};

// The control information of an existing file, as the token answers a select.
inline Octets file_fcp(std::uint16_t id, std::uint16_t size) {
  Octets fcp(96, 0);
  fcp[4] = 0x1B;
  fcp[7] = static_cast<std::uint8_t>(id);
  fcp[8] = static_cast<std::uint8_t>(id >> 8);
  fcp[17] = static_cast<std::uint8_t>(size);
  fcp[18] = static_cast<std::uint8_t>(size >> 8);
  return fcp;
}

// One 68-byte entry of a directory listing: id, type, name length and name.
inline Octets named_entry(const ScriptedDevice& token, std::uint16_t id, std::uint8_t type, std::string_view name) {
  Octets out = token.wire16(id);
  out.push_back(type);
  out.push_back(static_cast<std::uint8_t>(name.size()));
  out.insert(out.end(), name.begin(), name.end());
  out.resize(68, 0);
  return out;
}

}  // namespace skf::devlib::testing
