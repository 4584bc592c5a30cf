// With the log on, one flow through the exports handles every kind of secret: device
// authentication keys (proved, changed, set by a format), PINs (created, verified, changed,
// unblocked, a wrong one), the codes that prove them, the key-transfer challenges, private keys
// (in envelopes, handed in by the caller, handed out by the token), session keys (set, unwrapped,
// wrapped), plaintext and a fingerprint match. A tap on the wire sees what the token sees, so
// that the PIN codes are worked out with OpenSSL from the challenges that crossed it. None of
// these may appear in the log: as text, as raw bytes, or as hex in either case, spaced or not,
// across line ends. Each secret is searched by every 8-byte window, so that a share of one counts.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "skf/token_exports.hpp"

namespace skf::api {
namespace {

using namespace testing;

constexpr std::size_t kWindow = 8;
constexpr std::uint32_t kScsiPassThrough = 0x4D004;
constexpr std::size_t kRequestData = 92;  // the transfer's bytes follow the pass-through request
constexpr std::uint32_t kRequestTag = 0x48200153;
constexpr std::uint32_t kAnswerTag = 0x48200152;
constexpr std::size_t kFrameHeader = 16;
constexpr std::uint8_t kInsChallenge = 0x80;
constexpr std::uint8_t kInsVerify = 0xA0;

std::uint32_t u32_le(const std::uint8_t* at) {
  return at[0] | (at[1] << 8) | (at[2] << 16) | (static_cast<std::uint32_t>(at[3]) << 24);
}

// The platform machine with the drive and file calls passed on (a drive token needs no reader or
// device interface), and the token's challenges and the verification codes taken from the tagged
// frames as they cross the wire (the token's byte order is little-endian).
class WireTap final : public platform::Machine {
 public:
  explicit WireTap(std::shared_ptr<platform::Machine> inner) : inner_(std::move(inner)) {}

  [[nodiscard]] std::vector<Buffer> challenges() const {
    const std::scoped_lock lock(mutex_);
    return challenges_;
  }
  [[nodiscard]] std::vector<Buffer> verify_codes() const {
    const std::scoped_lock lock(mutex_);
    return verify_codes_;
  }

  std::string drive_roots() const override { return inner_->drive_roots(); }
  std::uint32_t drive_type(char letter) const override { return inner_->drive_type(letter); }
  std::uint32_t open(const std::string& path, std::uint64_t& id) override { return inner_->open(path, id); }
  std::uint32_t control(std::uint64_t id, std::uint32_t code, std::span<const std::uint8_t> in,
                        std::span<std::uint8_t> out, std::uint32_t& returned) override {
    const std::uint32_t result = inner_->control(id, code, in, out, returned);
    if (code == kScsiPassThrough && result == 0 && in.size() >= kRequestData && out.size() >= kRequestData) {
      const std::size_t transfer = u32_le(in.data() + 12);
      const bool write = in[8] == 0;
      const auto block = (write ? in : std::span<const std::uint8_t>(out)).subspan(kRequestData);
      take(block.first(std::min(transfer, block.size())), write);
    }
    return result;
  }
  void close(std::uint64_t id) override { inner_->close(id); }
  bool file_exists(const std::string& path) const override { return inner_->file_exists(path); }
  std::uint32_t create_zeroed_file(const std::string& path, std::uint32_t size) override {
    return inner_->create_zeroed_file(path, size);
  }
  std::uint32_t open_file(const std::string& path, bool unbuffered, std::uint64_t& id) override {
    return inner_->open_file(path, unbuffered, id);
  }
  std::uint32_t write_at_start(std::uint64_t id, std::span<const std::uint8_t> in, std::uint32_t& count) override {
    return inner_->write_at_start(id, in, count);
  }
  std::uint32_t read_at_start(std::uint64_t id, std::span<std::uint8_t> out, std::uint32_t& count) override {
    return inner_->read_at_start(id, out, count);
  }
  std::uint64_t subscribe_changes(platform::DeviceChangeSink sink) override {
    return inner_->subscribe_changes(std::move(sink));
  }
  void unsubscribe_changes(std::uint64_t subscription) override { inner_->unsubscribe_changes(subscription); }
  std::string host_path(const std::string& windows_path) const override { return inner_->host_path(windows_path); }

 private:
  void take(std::span<const std::uint8_t> block, bool write) {
    if (block.size() < kFrameHeader) return;
    const std::uint32_t length = u32_le(block.data() + 4);
    if (length > block.size() - kFrameHeader) return;
    const Buffer data(block.begin() + kFrameHeader, block.begin() + kFrameHeader + length);
    const std::scoped_lock lock(mutex_);
    if (write && u32_le(block.data()) == kRequestTag) {
      last_ins_ = block[9];
      if (last_ins_ == kInsVerify) verify_codes_.push_back(data);
    } else if (!write && u32_le(block.data()) == kAnswerTag && last_ins_ == kInsChallenge && !data.empty()) {
      challenges_.push_back(data);
    }
  }

  std::shared_ptr<platform::Machine> inner_;
  mutable std::mutex mutex_;
  std::uint8_t last_ins_ = 0;
  std::vector<Buffer> challenges_;
  std::vector<Buffer> verify_codes_;
};

// Puts the tap between the library and the machine that the fixture below installed.
template <typename Fixture>
class Tapped : public Fixture {
 protected:
  void SetUp() override {
    tap_ = std::make_shared<WireTap>(platform::installed_machine());
    platform::install_machine(tap_);
    Fixture::SetUp();
  }
  std::shared_ptr<WireTap> tap_;
};

class LogSecrets : public WithLog<Tapped<TokenExports>> {
 protected:
  LogSecrets() : WithLog("secrets") {}
};

Buffer bytes_of(std::string_view text) { return {text.begin(), text.end()}; }

Buffer concat(Buffer a, const Buffer& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

Buffer number(const EVP_PKEY* key, const char* name) {
  BIGNUM* bn = nullptr;
  EXPECT_EQ(EVP_PKEY_get_bn_param(key, name, &bn), 1) << name;
  Buffer out(static_cast<std::size_t>(BN_num_bytes(bn)));
  BN_bn2bin(bn, out.data());
  BN_free(bn);
  return out;
}

// A private key's secret numbers, as OpenSSL holds them.
std::vector<Buffer> private_numbers(const EVP_PKEY* key) {
  if (!EVP_PKEY_is_a(key, "RSA")) return {number(key, OSSL_PKEY_PARAM_PRIV_KEY)};
  std::vector<Buffer> numbers;
  for (const char* name :
       {OSSL_PKEY_PARAM_RSA_D, OSSL_PKEY_PARAM_RSA_FACTOR1, OSSL_PKEY_PARAM_RSA_FACTOR2, OSSL_PKEY_PARAM_RSA_EXPONENT1,
        OSSL_PKEY_PARAM_RSA_EXPONENT2, OSSL_PKEY_PARAM_RSA_COEFFICIENT1}) {
    numbers.push_back(number(key, name));
  }
  return numbers;
}

// Every `width`-character window of `text`.
std::unordered_set<std::string_view> windows(std::string_view text, std::size_t width) {
  std::unordered_set<std::string_view> all;
  for (std::size_t at = 0; at + width <= text.size(); ++at) all.insert(text.substr(at, width));
  return all;
}

std::string hex(std::span<const std::uint8_t> bytes) {
  static constexpr std::string_view kDigits = "0123456789ABCDEF";
  std::string out;
  for (const std::uint8_t b : bytes) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 0x0F]);
  }
  return out;
}

struct Secret {
  std::string what;
  Buffer bytes;
};

TEST_F(LogSecrets, NoSecretOfAFullFlowReachesTheLog) {
  std::vector<Secret> secrets;
  const auto keep = [&](std::string what, const Buffer& bytes) { secrets.push_back({std::move(what), bytes}); };
  const sim::Personality personality{};
  keep("device key", personality.device_key);
  keep("fixture admin PIN", bytes_of("admin-pin"));
  keep("fixture user PIN", bytes_of(kUserPin));

  // The device authentication key changed, and the new one proved.
  const Buffer new_device_key = random_bytes(16);
  keep("new device key", new_device_key);
  ASSERT_EQ(SKF_ChangeDevAuthKey(device, new_device_key.data(), 16), SAR_OK);
  {
    const auto object = g_layer.lists->table<Device>().lookup(handle_number(device));
    Buffer challenge(16, 0);
    ASSERT_EQ(object->fun->KV_DEV_GenRandom(object->device, challenge.data(), 8), 0u);
    const Buffer proof = sm4_ecb(new_device_key, challenge);
    keep("device authentication data", proof);
    ASSERT_EQ(SKF_DevAuth(device, proof.data(), 16), SAR_OK);
  }

  // PINs: created, a wrong one, verified, changed, unblocked.
  const std::vector<std::string> pins{"Adm#9kQz!", "Usr$4vWp", "Wrg@8nPs", "Chg%7hLm", "Adn&2xRt", "Unb*5jYc"};
  std::vector<std::string> all_pins{"admin-pin", kUserPin};
  for (const std::string& pin : pins) {
    keep("PIN " + pin, bytes_of(pin));
    all_pins.push_back(pin);
  }
  HAPPLICATION vault = nullptr;
  ASSERT_EQ(SKF_CreateApplication(device, "VAULT", pins[0].c_str(), 5, pins[1].c_str(), 5, 0xFF, &vault), SAR_OK);
  ULONG tries = 0;
  EXPECT_EQ(SKF_VerifyPIN(vault, kUserType, pins[2].c_str(), &tries), SAR_PIN_INCORRECT);
  ASSERT_EQ(SKF_VerifyPIN(vault, kUserType, pins[1].c_str(), &tries), SAR_OK);
  ASSERT_EQ(SKF_ChangePIN(vault, kUserType, pins[1].c_str(), pins[3].c_str(), &tries), SAR_OK);
  ASSERT_EQ(SKF_VerifyPIN(vault, 0, pins[0].c_str(), &tries), SAR_OK);
  ASSERT_EQ(SKF_ChangePIN(vault, 0, pins[0].c_str(), pins[4].c_str(), &tries), SAR_OK);
  ASSERT_EQ(SKF_UnblockPIN(vault, pins[4].c_str(), pins[5].c_str(), &tries), SAR_OK);
  ASSERT_EQ(SKF_VerifyPIN(vault, kUserType, pins[5].c_str(), &tries), SAR_OK);

  // Private keys: the signing pairs, and an exchange pair of each family in an envelope.
  const HCONTAINER sm2 = create(vault, "sm2");
  const HCONTAINER rsa = create(vault, "rsa");
  const Pkey sm2_signing = sm2_key();
  const Pkey sm2_exchange = sm2_key();
  const Pkey rsa_signing = rsa_key(1024);
  const Pkey rsa_exchange = rsa_key(1024);
  for (const EVP_PKEY* key : {sm2_signing.get(), sm2_exchange.get(), rsa_signing.get(), rsa_exchange.get()}) {
    for (const Buffer& value : private_numbers(key)) keep("private key number", value);
  }
  import_pair(sm2, sm2_signing.get(), true);
  import_pair(rsa, rsa_signing.get(), true);
  const Buffer sm2_envelope_key = random_bytes(16);
  keep("SM2 envelope key", sm2_envelope_key);
  Buffer envelope = sm2_envelope(sm2_signing.get(), sm2_exchange.get(), sm2_envelope_key);
  ASSERT_EQ(SKF_ImportECCKeyPair(sm2, reinterpret_cast<ENVELOPEDKEYBLOB*>(envelope.data())), SAR_OK);
  const Buffer rsa_envelope_key = random_bytes(16);
  keep("RSA envelope key", rsa_envelope_key);
  {
    unsigned char* der = nullptr;
    const int length = i2d_PrivateKey(rsa_exchange.get(), &der);
    Buffer numbers(der, der + std::max(length, 0));
    OPENSSL_free(der);
    numbers.resize((numbers.size() + 15) / 16 * 16, 0);
    const Buffer wrapped = public_encrypt(rsa_signing.get(), rsa_envelope_key);
    const Buffer encrypted = sm4_ecb(rsa_envelope_key, numbers);
    ASSERT_EQ(SKF_ImportRSAKeyPair(rsa, SGD_SM4_ECB, wrapped.data(), static_cast<ULONG>(wrapped.size()),
                                   encrypted.data(), static_cast<ULONG>(encrypted.size())),
              SAR_OK);
  }

  // Session keys: set in the clear, unwrapped by each exchange pair, and one the token wraps for us.
  std::vector<std::pair<HANDLE, Buffer>> session_keys;
  {
    const Buffer key = random_bytes(16);
    HANDLE handle = nullptr;
    ASSERT_EQ(SKF_SetSymmKey(device, key.data(), SGD_SM4_ECB, &handle), SAR_OK);
    session_keys.emplace_back(handle, key);
  }
  for (const auto& [container, exchange] : {std::pair{sm2, sm2_exchange.get()}, std::pair{rsa, rsa_exchange.get()}}) {
    const Buffer key = random_bytes(16);
    Buffer wrapped = public_encrypt(exchange, key);
    if (container == sm2) wrapped = cipher_blob_of(wrapped);
    HANDLE handle = nullptr;
    ASSERT_EQ(SKF_ImportSessionKey(container, SGD_SM4_ECB, wrapped.data(), static_cast<ULONG>(wrapped.size()), &handle),
              SAR_OK);
    session_keys.emplace_back(handle, key);
  }
  {
    const Pkey recipient = sm2_key();
    const ECCPUBLICKEYBLOB recipient_blob = sm2_blob(recipient.get());
    Buffer wrapped(164 + 16);
    HANDLE handle = nullptr;
    ASSERT_EQ(SKF_ECCExportSessionKey(sm2, SGD_SM4_ECB, &recipient_blob,
                                      reinterpret_cast<ECCCIPHERBLOB*>(wrapped.data()), &handle),
              SAR_OK);
    const std::optional<Buffer> key = sm2_decrypt(recipient.get(), der_of(wrapped));
    EXPECT_TRUE(key);
    session_keys.emplace_back(handle, key.value_or(Buffer{}));
  }

  // Plaintext through each key both ways, and through the digest.
  Buffer plain(64);
  for (std::size_t i = 0; i < plain.size(); ++i) plain[i] = static_cast<std::uint8_t>(0x8B + 29 * i);
  keep("plaintext", plain);
  for (const auto& [handle, key] : session_keys) {
    keep("session key", key);
    BLOCKCIPHERPARAM param{};
    ASSERT_EQ(SKF_EncryptInit(handle, param), SAR_OK);
    Buffer cipher(plain.size());
    ULONG length = static_cast<ULONG>(cipher.size());
    ASSERT_EQ(SKF_Encrypt(handle, plain.data(), static_cast<ULONG>(plain.size()), cipher.data(), &length), SAR_OK);
    EXPECT_EQ(cipher, sm4_ecb(key, plain)) << "the session key is the one the test knows";
    ASSERT_EQ(SKF_DecryptInit(handle, param), SAR_OK);
    Buffer back(plain.size());
    length = static_cast<ULONG>(back.size());
    ASSERT_EQ(SKF_Decrypt(handle, cipher.data(), static_cast<ULONG>(cipher.size()), back.data(), &length), SAR_OK);
    EXPECT_EQ(back, plain);
    EXPECT_EQ(SKF_CloseHandle(handle), SAR_OK);
  }
  HANDLE hash = nullptr;
  ASSERT_EQ(SKF_DigestInit(device, SGD_SM3, nullptr, nullptr, 0, &hash), SAR_OK);
  Buffer digest(32);
  ULONG digest_length = 32;
  ASSERT_EQ(SKF_Digest(hash, plain.data(), static_cast<ULONG>(plain.size()), digest.data(), &digest_length), SAR_OK);
  EXPECT_EQ(digest, sm3(plain));

  // A fingerprint enrolled and matched in place of the PIN.
  const Buffer finger = random_bytes(24);
  keep("fingerprint", finger);
  VFPIDNAME record{};
  record.id = 3;
  std::strncpy(record.name, "thumb", sizeof record.name);
  token().touch_sensor(finger);
  EXPECT_EQ(V_FP_Register(vault, &record), SAR_OK);
  EXPECT_EQ(V_FP_Match(vault, nullptr), SAR_OK);
  token().lift_finger();
  SKF_CloseContainer(sm2);
  SKF_CloseContainer(rsa);

  // Private keys that the caller hands in, or that the token hands out, and what they decipher.
  {
    const Pkey outside = sm2_key();
    ECCPRIVATEKEYBLOB outside_blob{};
    outside_blob.BitLen = 256;
    put_number(outside.get(), OSSL_PKEY_PARAM_PRIV_KEY, outside_blob.PrivateKey, 32);
    keep("caller's SM2 private key", private_numbers(outside.get())[0]);
    const Buffer cipher = cipher_blob_of(public_encrypt(outside.get(), plain));
    Buffer back(plain.size());
    auto length = static_cast<ULONG>(back.size());
    ASSERT_EQ(SKF_ExtECCDecrypt(device, &outside_blob, reinterpret_cast<const ECCCIPHERBLOB*>(cipher.data()),
                                back.data(), &length),
              SAR_OK);
    EXPECT_EQ(back, plain);
    RSAPRIVATEKEYBLOB made{};
    ASSERT_EQ(SKF_GenExtRSAKey(device, 1024, &made), SAR_OK);
    // A 1024-bit pair fills the last 128 bytes of the exponent's field and the last 64 of the others.
    const auto tail = [](std::span<const BYTE> field, std::size_t size) {
      const auto last = field.last(size);
      return Buffer(last.begin(), last.end());
    };
    keep("generated RSA private exponent", tail(made.PrivateExponent, 128));
    for (const std::span<const BYTE> field :
         {std::span<const BYTE>(made.Prime1), std::span<const BYTE>(made.Prime2),
          std::span<const BYTE>(made.Prime1Exponent), std::span<const BYTE>(made.Prime2Exponent),
          std::span<const BYTE>(made.Coefficient)}) {
      keep("generated RSA private number", tail(field, 64));
    }
  }

  // The token formatted with a new device key and PINs, which then prove themselves.
  {
    const Buffer format_key = random_bytes(16);
    keep("formatted device key", format_key);
    const std::vector<std::string> format_pins{"Fad^3gTy", "Fus~6dWq"};
    for (const std::string& pin : format_pins) {
      keep("PIN " + pin, bytes_of(pin));
      all_pins.push_back(pin);
    }
    VFORMATPARAM format{};
    format.pbDevAuthKey = format_key.data();
    format.szAppName = "FRESH";
    format.szAdminPin = format_pins[0].c_str();
    format.szUserPin = format_pins[1].c_str();
    format.ulAdminPinRetry = 4;
    format.ulUserPinRetry = 4;
    ASSERT_EQ(V_Control(device, V_CTRL_FORMAT_DEV, &format, nullptr), SAR_OK);
    HAPPLICATION fresh = nullptr;
    ASSERT_EQ(SKF_OpenApplication(device, "FRESH", &fresh), SAR_OK);
    ASSERT_EQ(SKF_VerifyPIN(fresh, 0, format_pins[0].c_str(), &tries), SAR_OK);
    ASSERT_EQ(SKF_VerifyPIN(fresh, kUserType, format_pins[1].c_str(), &tries), SAR_OK);
  }

  // PIN digests, and the code of every PIN for every challenge that crossed the wire: whatever
  // proved a PIN is among them.
  const std::vector<Buffer> challenges = tap_->challenges();
  for (const Buffer& challenge : challenges) keep("challenge (a transfer key)", challenge);
  std::unordered_set<std::string> codes;
  for (const std::string& pin : all_pins) {
    const Buffer pin_digest = sm3(bytes_of(pin));
    keep("digest of PIN " + pin, pin_digest);
    for (const Buffer& challenge : challenges) {
      const Buffer code = sm3(concat(pin_digest, challenge));
      keep("code of PIN " + pin, code);
      codes.insert(hex(code));
    }
  }
  const std::vector<Buffer> verified = tap_->verify_codes();
  ASSERT_GE(verified.size(), 5u);
  for (const Buffer& code : verified) EXPECT_TRUE(codes.contains(hex(code))) << "a verification's code: " << hex(code);

  // The log as written, and as one run of upper-case hex digits without spaces or line ends.
  const std::string text = log();
  ASSERT_NE(text.find("FUNC: SKF_ImportRSAKeyPair return: SAR_OK"), std::string::npos);
  ASSERT_NE(text.find("OUT DATA: "), std::string::npos) << "the frames' dumps are on";
  std::string digits;
  for (const char c : text) {
    if (!std::isspace(static_cast<unsigned char>(c))) digits.push_back(static_cast<char>(std::toupper(c)));
  }
  const auto raw_windows = windows(text, kWindow);
  const auto hex_windows = windows(digits, 2 * kWindow);
  for (const Secret& secret : secrets) {
    ASSERT_GE(secret.bytes.size(), kWindow) << secret.what;
    for (std::size_t at = 0; at + kWindow <= secret.bytes.size(); ++at) {
      const auto window = std::span(secret.bytes).subspan(at, kWindow);
      const std::string raw(window.begin(), window.end());
      const std::string as_hex = hex(window);
      EXPECT_FALSE(raw_windows.contains(raw)) << secret.what << " at byte " << at << " appears in the log";
      EXPECT_FALSE(hex_windows.contains(as_hex)) << secret.what << " at byte " << at << " appears as hex: " << as_hex;
      if (raw_windows.contains(raw) || hex_windows.contains(as_hex)) break;
    }
  }
}

}  // namespace
}  // namespace skf::api
