// RSA and SM2 operations with the token's keys, judged by OpenSSL: it verifies what the simulated
// token signs and decrypts what it encrypts, with pairs the token made in a container and read
// back; the token verifies OpenSSL's signatures and decrypts its ciphertexts and wrapped keys.
#include <gtest/gtest.h>
#include <openssl/asn1.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/rsa.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/kvr.hpp"
#include "devlib/core/application.hpp"
#include "devlib/core/container.hpp"
#include "devlib/core/device_ops.hpp"
#include "devlib/core/pin.hpp"
#include "devlib/core/registry.hpp"
#include "devlib/core/session.hpp"
#include "devlib/function_list.hpp"
#include "devlib/keys/asymmetric.hpp"
#include "devlib/token/file_system.hpp"
#include "devlib/token/secure_messaging.hpp"
#include "key_token.hpp"
#include "support/sim_machine.hpp"
#include "token_support.hpp"

namespace skf::devlib {
namespace {

using skf::testing::InstalledSimMachine;
using testing::cat;
using testing::number;
using testing::Octets;
using testing::openssl_key;
using testing::Pkey;
using testing::put;
using testing::tail;
using testing::text;

constexpr std::uint32_t kSm2 = 0x2000100;    // SM2, 256 bits
constexpr std::uint32_t kRsa = 0x1000800;    // RSA, 2048 bits
constexpr std::uint32_t kInContainer = 0x8;  // of a record; of an operation word: a container key
constexpr std::uint32_t kSigningPair = 0x20000000;
constexpr std::uint32_t kPublic = 0x10000;
constexpr std::uint32_t kBoth = 0x30000;
constexpr std::uint32_t kSign = 0;
constexpr std::uint32_t kVerify = 1;
constexpr std::uint32_t kEncrypt = 2;
constexpr std::uint32_t kDecrypt = 3;
constexpr std::uint32_t kExternal = 0x10;
constexpr std::uint32_t kReturnBlock = 0x40;
constexpr std::uint8_t kInsKeyOp = 0xC1;

// ---- OpenSSL ----

using Context = std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)>;

// The public part of an OpenSSL key as a record of the device library.
KV_ASYMKEY public_record(const EVP_PKEY* key, bool rsa) {
  KV_ASYMKEY record{};
  if (rsa) {
    record.attributes = kRsa | kPublic;
    put(record.rsa.n, number(key, OSSL_PKEY_PARAM_RSA_N, 256));
    put(record.rsa.e, number(key, OSSL_PKEY_PARAM_RSA_E, 256));
  } else {
    record.attributes = kSm2 | kPublic;
    Octets point(65);
    std::size_t length = 0;
    if (EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size(), &length) != 1) {
      throw std::runtime_error("reference SM2 key failed");
    }
    put(record.sm2.x, Octets(point.begin() + 1, point.begin() + 33));
    put(record.sm2.y, Octets(point.begin() + 33, point.end()));
  }
  return record;
}

// An OpenSSL key of a record's public part.
Pkey public_key(const KV_ASYMKEY& record, bool rsa) {
  OSSL_PARAM_BLD* build = OSSL_PARAM_BLD_new();
  BIGNUM* n = nullptr;
  BIGNUM* e = nullptr;
  Octets point{0x04};
  if (rsa) {
    n = BN_bin2bn(record.rsa.n, 256, nullptr);
    e = BN_bin2bn(record.rsa.e, 256, nullptr);
    OSSL_PARAM_BLD_push_BN(build, OSSL_PKEY_PARAM_RSA_N, n);
    OSSL_PARAM_BLD_push_BN(build, OSSL_PKEY_PARAM_RSA_E, e);
  } else {
    point = cat({point, tail(record.sm2.x, 32), tail(record.sm2.y, 32)});
    OSSL_PARAM_BLD_push_utf8_string(build, OSSL_PKEY_PARAM_GROUP_NAME, SN_sm2, 0);
    OSSL_PARAM_BLD_push_octet_string(build, OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size());
  }
  OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(build);
  const Context context(EVP_PKEY_CTX_new_from_name(nullptr, rsa ? "RSA" : "SM2", nullptr), &EVP_PKEY_CTX_free);
  EVP_PKEY* key = nullptr;
  const bool ok = params && context && EVP_PKEY_fromdata_init(context.get()) == 1 &&
                  EVP_PKEY_fromdata(context.get(), &key, EVP_PKEY_PUBLIC_KEY, params) == 1;
  OSSL_PARAM_free(params);
  OSSL_PARAM_BLD_free(build);
  BN_free(n);
  BN_free(e);
  if (!ok) throw std::runtime_error("reference public key failed");
  return Pkey(key);
}

enum class Op { Sign, Verify, Encrypt, Decrypt };

// One OpenSSL operation; RSA with PKCS#1 v1.5 and no digest, SM2 on a digest as given. Verify
// gives an empty result when the signature holds, none otherwise.
std::optional<Octets> openssl(const Pkey& key, Op op, const Octets& input, const Octets& signature = {}) {
  const Context context(EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr), &EVP_PKEY_CTX_free);
  const bool rsa = EVP_PKEY_is_a(key.get(), "RSA") == 1;
  int ready = 0;
  switch (op) {
    case Op::Sign: ready = EVP_PKEY_sign_init(context.get()); break;
    case Op::Verify: ready = EVP_PKEY_verify_init(context.get()); break;
    case Op::Encrypt: ready = EVP_PKEY_encrypt_init(context.get()); break;
    case Op::Decrypt: ready = EVP_PKEY_decrypt_init(context.get()); break;
  }
  if (ready != 1 || (rsa && EVP_PKEY_CTX_set_rsa_padding(context.get(), RSA_PKCS1_PADDING) != 1)) {
    throw std::runtime_error("reference operation failed");
  }
  if (op == Op::Verify) {
    if (EVP_PKEY_verify(context.get(), signature.data(), signature.size(), input.data(), input.size()) != 1) {
      return std::nullopt;
    }
    return Octets{};
  }
  const auto call = [&](std::uint8_t* out, std::size_t* length) {
    switch (op) {
      case Op::Sign: return EVP_PKEY_sign(context.get(), out, length, input.data(), input.size());
      case Op::Encrypt: return EVP_PKEY_encrypt(context.get(), out, length, input.data(), input.size());
      default: return EVP_PKEY_decrypt(context.get(), out, length, input.data(), input.size());
    }
  };
  std::size_t length = 0;
  if (call(nullptr, &length) != 1) return std::nullopt;
  Octets out(length);
  if (call(out.data(), &length) != 1) return std::nullopt;
  out.resize(length);
  return out;
}

// RSA's raw public-key operation, the signature to the power e.
Octets raw_public(const Pkey& key, const Octets& signature) {
  const Context context(EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr), &EVP_PKEY_CTX_free);
  std::size_t length = signature.size();
  Octets out(length);
  if (!context || EVP_PKEY_encrypt_init(context.get()) != 1 ||
      EVP_PKEY_CTX_set_rsa_padding(context.get(), RSA_NO_PADDING) != 1 ||
      EVP_PKEY_encrypt(context.get(), out.data(), &length, signature.data(), signature.size()) != 1) {
    throw std::runtime_error("reference public operation failed");
  }
  out.resize(length);
  return out;
}

// SM2 signatures: r || s and DER.
Octets raw_signature(const Octets& der) {
  const std::uint8_t* at = der.data();
  ECDSA_SIG* signature = d2i_ECDSA_SIG(nullptr, &at, static_cast<long>(der.size()));
  Octets out(64);
  const bool ok = signature && BN_bn2binpad(ECDSA_SIG_get0_r(signature), out.data(), 32) == 32 &&
                  BN_bn2binpad(ECDSA_SIG_get0_s(signature), out.data() + 32, 32) == 32;
  ECDSA_SIG_free(signature);
  if (!ok) throw std::runtime_error("reference signature failed");
  return out;
}
Octets der_signature(const Octets& raw) {
  ECDSA_SIG* signature = ECDSA_SIG_new();
  ECDSA_SIG_set0(signature, BN_bin2bn(raw.data(), 32, nullptr), BN_bin2bn(raw.data() + 32, 32, nullptr));
  unsigned char* der = nullptr;
  const int length = i2d_ECDSA_SIG(signature, &der);
  ECDSA_SIG_free(signature);
  Octets out(der, der + std::max(length, 0));
  OPENSSL_free(der);
  return out;
}

// SM2 ciphertexts: C1 || C3 || C2 and OpenSSL's DER, SEQUENCE { x, y, C3, C2 }.
Octets raw_ciphertext(const Octets& der) {
  const std::uint8_t* at = der.data();
  ASN1_SEQUENCE_ANY* items = d2i_ASN1_SEQUENCE_ANY(nullptr, &at, static_cast<long>(der.size()));
  Octets out;
  for (int i = 0; items && i < sk_ASN1_TYPE_num(items); ++i) {
    const ASN1_TYPE* item = sk_ASN1_TYPE_value(items, i);
    if (i < 2) {
      BIGNUM* value = ASN1_INTEGER_to_BN(item->value.integer, nullptr);
      Octets coordinate(32);
      BN_bn2binpad(value, coordinate.data(), 32);
      BN_free(value);
      out = cat({out, coordinate});
    } else {
      out = cat({out, Octets(item->value.octet_string->data,
                             item->value.octet_string->data + item->value.octet_string->length)});
    }
  }
  sk_ASN1_TYPE_pop_free(items, ASN1_TYPE_free);
  return out;
}
Octets der_ciphertext(const Octets& raw) {
  ASN1_SEQUENCE_ANY* items = sk_ASN1_TYPE_new_null();
  for (int i = 0; i < 4; ++i) {
    ASN1_TYPE* item = ASN1_TYPE_new();
    if (i < 2) {
      BIGNUM* value = BN_bin2bn(raw.data() + 32 * i, 32, nullptr);
      ASN1_TYPE_set(item, V_ASN1_INTEGER, BN_to_ASN1_INTEGER(value, nullptr));
      BN_free(value);
    } else {
      ASN1_OCTET_STRING* value = ASN1_OCTET_STRING_new();
      const std::size_t at = i == 2 ? 64 : 96;
      const std::size_t length = i == 2 ? 32 : raw.size() - 96;
      ASN1_OCTET_STRING_set(value, raw.data() + at, static_cast<int>(length));
      ASN1_TYPE_set(item, V_ASN1_OCTET_STRING, value);
    }
    sk_ASN1_TYPE_push(items, item);
  }
  unsigned char* der = nullptr;
  const int length = i2d_ASN1_SEQUENCE_ANY(items, &der);
  sk_ASN1_TYPE_pop_free(items, ASN1_TYPE_free);
  Octets out(der, der + std::max(length, 0));
  OPENSSL_free(der);
  return out;
}

// PKCS#1 v1.5 blocks of 256 bytes, laid out by hand: type 1 (signature) and type 2 (encryption).
Octets block_type1(const Octets& data) { return cat({{0x00, 0x01}, Octets(253 - data.size(), 0xFF), {0x00}, data}); }
Octets block_type2(const Octets& data) { return cat({{0x00, 0x02}, Octets(253 - data.size(), 0x5A), {0x00}, data}); }

// The sponsor's side of SM2 key exchange (GB/T 32918.3, h = 1, SM3), worked with OpenSSL's
// curve arithmetic: K = KDF(xU || yU || ZA || ZB, 16) with U = [tA](PB + [x̄2]RB),
// tA = dA + x̄1 · rA mod n and x̄ = 2^127 + (x mod 2^127).
struct Sponsor {
  Octets d, r, pa, ra;  // scalars, and points as X || Y
};

BIGNUM* bn(const Octets& bytes, std::size_t at = 0, std::size_t length = 32) {
  return BN_bin2bn(bytes.data() + at, static_cast<int>(length), nullptr);
}

Octets xy_of(const EC_GROUP* group, const EC_POINT* point, BN_CTX* context) {
  BIGNUM* x = BN_new();
  BIGNUM* y = BN_new();
  Octets out(64);
  EC_POINT_get_affine_coordinates(group, point, x, y, context);
  BN_bn2binpad(x, out.data(), 32);
  BN_bn2binpad(y, out.data() + 32, 32);
  BN_free(x);
  BN_free(y);
  return out;
}

Sponsor make_sponsor() {
  Sponsor out;
  EC_GROUP* group = EC_GROUP_new_by_curve_name(NID_sm2);
  BN_CTX* context = BN_CTX_new();
  for (Octets* scalar : {&out.d, &out.r}) {
    BIGNUM* k = BN_new();
    BN_rand_range(k, EC_GROUP_get0_order(group));
    scalar->resize(32);
    BN_bn2binpad(k, scalar->data(), 32);
    EC_POINT* point = EC_POINT_new(group);
    EC_POINT_mul(group, point, k, nullptr, nullptr, context);
    (scalar == &out.d ? out.pa : out.ra) = xy_of(group, point, context);
    EC_POINT_free(point);
    BN_free(k);
  }
  BN_CTX_free(context);
  EC_GROUP_free(group);
  return out;
}

Octets sponsors_key(const Sponsor& a, const Octets& pb, const Octets& rb, const Octets& za, const Octets& zb) {
  EC_GROUP* group = EC_GROUP_new_by_curve_name(NID_sm2);
  BN_CTX* context = BN_CTX_new();
  const auto bar = [](const Octets& point) {
    BIGNUM* x = bn(point);
    BN_mask_bits(x, 127);
    BN_set_bit(x, 127);
    return x;
  };
  BIGNUM* x1 = bar(a.ra);
  BIGNUM* x2 = bar(rb);
  BIGNUM* t = BN_new();
  BIGNUM* d = bn(a.d);
  BIGNUM* r = bn(a.r);
  BN_mod_mul(t, x1, r, EC_GROUP_get0_order(group), context);
  BN_mod_add(t, t, d, EC_GROUP_get0_order(group), context);
  EC_POINT* p = EC_POINT_new(group);
  EC_POINT* q = EC_POINT_new(group);
  BIGNUM* px = bn(pb);
  BIGNUM* py = bn(pb, 32);
  BIGNUM* qx = bn(rb);
  BIGNUM* qy = bn(rb, 32);
  EC_POINT_set_affine_coordinates(group, p, px, py, context);
  EC_POINT_set_affine_coordinates(group, q, qx, qy, context);
  EC_POINT_mul(group, q, nullptr, q, x2, context);
  EC_POINT_add(group, p, p, q, context);
  EC_POINT_mul(group, p, nullptr, p, t, context);
  const Octets u = xy_of(group, p, context);
  for (BIGNUM* value : {x1, x2, t, d, r, px, py, qx, qy}) BN_free(value);
  EC_POINT_free(p);
  EC_POINT_free(q);
  BN_CTX_free(context);
  EC_GROUP_free(group);
  const Octets key = testing::sm3(cat({u, za, zb, {0, 0, 0, 1}}));
  return {key.begin(), key.begin() + 16};
}

// ---- The token ----

// A token with an application "APP" whose user PIN is "12345678", verified, and a container
// "keys" as the current directory.
class AsymToken : public testing::KeyToken {
 public:
  // A pair made by the token in the container, its public part read back (slot 57).
  [[nodiscard]] KV_ASYMKEY make_pair(std::uint32_t attributes) const {
    KV_ASYMKEY record{};
    record.attributes = attributes | kInContainer | kBoth;
    EXPECT_EQ(slots->KV_KEY_GenKeyPair(container, &record), KVR_SUCCESS);
    KV_ASYMKEY back{};
    back.attributes = attributes | kInContainer | kPublic;
    EXPECT_EQ(slots->KV_KEY_ExportPublic(container, &back), KVR_SUCCESS);
    return back;
  }

  // Slot 58 with a container key (no record) or the caller's record; the output and its length.
  std::uint32_t operate(std::uint32_t word, const KV_ASYMKEY* key, const Octets& input, Octets& output) const {
    if (output.empty()) output.resize(512);
    auto length = static_cast<std::uint32_t>(output.size());
    const std::uint32_t handle = (word & kInContainer) != 0 ? container : device_handle;
    const std::uint32_t result = slots->KV_KEY_AsymOperation(
        handle, word, key, input.data(), static_cast<std::uint32_t>(input.size()), output.data(), &length);
    output.resize(result == KVR_SUCCESS ? length : output.size());
    return result;
  }
  [[nodiscard]] std::size_t key_ops() const {
    const sim::Trace trace = token.trace();
    return static_cast<std::size_t>(
        std::count_if(trace.begin(), trace.end(), [](const sim::TraceEntry& e) { return e.ins == kInsKeyOp; }));
  }
};

// A scripted peer behind a device handle, for commands whose bytes are known but not how the token
// works behind them.
struct ScriptedKeys {
  ScriptedKeys() {
    std::uint32_t library = 0;
    EXPECT_EQ(add_library(std::make_shared<LibraryObject>(), &library), KVR_SUCCESS);
    EXPECT_EQ(current_registry()->table<DeviceObject>().add(device, &handle), KVR_SUCCESS);
  }
  ~ScriptedKeys() { destroy_registry(); }
  ScriptedKeys(const ScriptedKeys&) = delete;
  ScriptedKeys& operator=(const ScriptedKeys&) = delete;

  [[nodiscard]] static std::size_t keys() { return current_registry()->table<KeyObject>().size(); }
  // The last frame deleted the device's key `id`.
  void expect_deleted(std::uint8_t id) const {
    const auto frame = peer.frame(peer.frames() - 1);
    EXPECT_EQ(frame.ins, 0xB1);
    ASSERT_GE(frame.data.size(), 3u);
    EXPECT_EQ(Octets(frame.data.begin(), frame.data.begin() + 3), (Octets{0x00, 0x00, id}));
  }

  testing::ScriptedDevice peer;
  std::shared_ptr<DeviceObject> device{std::shared_ptr<void>{}, &peer.device};
  std::uint32_t handle = 0;
};

// Command 31: only its bytes are known, not how the token wraps the key.
TEST(ScriptedAsymmetric, ANewKeyWrappedForARecordsPublicKeyComesBackAfterTheAnswersHead) {
  ScriptedKeys scripted;
  testing::ScriptedDevice& peer = scripted.peer;
  const std::uint32_t handle = scripted.handle;

  KV_ASYMKEY record{};
  record.attributes = kSm2 | kPublic;
  const Octets x = codec::testing::pattern(32, 0x10);
  const Octets y = codec::testing::pattern(32, 0x50);
  put(record.sm2.x, x);
  put(record.sm2.y, y);
  const Octets wrapped = codec::testing::pattern(128, 0x80);
  constexpr std::uint32_t kSm1 = 0x30000;
  peer.answer(cat({{0x07, 0x00, 0x00, 0x00}, wrapped}));
  Octets output(128);
  auto length = static_cast<std::uint32_t>(output.size());
  std::uint32_t key = 0;
  ASSERT_EQ(KV_KEY_ImportObject(handle, &record, kSm1, 32, output.data(), &length, &key), KVR_SUCCESS);
  EXPECT_EQ(length, 128u);
  EXPECT_EQ(output, wrapped);
  const auto made = lookup<KeyObject>(key);
  ASSERT_NE(made, nullptr);
  EXPECT_EQ(made->key_id, 7);
  EXPECT_EQ(made->key_length_code, 0x800000u);  // SM1 with 32 bytes
  EXPECT_EQ(made->directory, 0);

  // The request: INS E2, the public part alone, room for the key length + 132 bytes.
  ASSERT_EQ(peer.frames(), 1u);
  const auto frame = peer.frame(0);
  EXPECT_EQ(frame.ins, 0xE2);
  EXPECT_EQ(frame.length, 32u + 132u);
  EXPECT_EQ(Octets(frame.data.begin(), frame.data.begin() + 64), cat({x, y}));

  // Room for less than the wrapped key: its size, nothing written, and the key the token made
  // for it deleted again.
  peer.answer(cat({{0x08, 0x00, 0x00, 0x00}, wrapped}));
  peer.answer();
  Octets small(64, 0xEE);
  length = 64;
  key = 0;
  const std::size_t keys = ScriptedKeys::keys();
  EXPECT_EQ(KV_KEY_ImportObject(handle, &record, kSm1, 32, small.data(), &length, &key), KVR_BUFFER_TOO_SMALL);
  EXPECT_EQ(length, 128u);
  EXPECT_EQ(small, Octets(64, 0xEE));
  EXPECT_EQ(key, 0u);
  EXPECT_EQ(ScriptedKeys::keys(), keys);
  ASSERT_EQ(peer.frames(), 3u);
  scripted.expect_deleted(8);

  // A key length beyond the byte of P2 it goes to: refused before anything is sent.
  EXPECT_EQ(KV_KEY_ImportObject(handle, &record, kSm1, 0x120, output.data(), &length, &key), KVR_INVALID_PARAM);
  EXPECT_EQ(peer.frames(), 3u);
}

// Agreement mode 2 with a session-key class: the answer's last byte is the new key's id.
TEST(ScriptedAsymmetric, AnAgreedKeyWhoseAnswerDoesNotFitIsDeletedAgain) {
  ScriptedKeys scripted;
  constexpr std::uint32_t kSm4Class = 0x40000;
  const Octets data = codec::testing::pattern(192, 0x01);
  const Octets answer = cat({codec::testing::pattern(128, 0x40), {0x05}});
  scripted.peer.answer(answer);
  scripted.peer.answer();
  Octets output(131, 0xEE);  // one byte short of the answer and a handle
  auto length = static_cast<std::uint32_t>(output.size());
  EXPECT_EQ(KV_KEY_EccAgree(scripted.handle, kSm4Class | 2, data.data(), 192, output.data(), &length),
            KVR_BUFFER_TOO_SMALL);
  EXPECT_EQ(length, 132u);
  EXPECT_EQ(output, Octets(131, 0xEE));
  EXPECT_EQ(ScriptedKeys::keys(), 0u);
  ASSERT_EQ(scripted.peer.frames(), 2u);
  EXPECT_EQ(scripted.peer.frame(0).ins, 0xE3);
  scripted.expect_deleted(5);

  // With room, the answer without its id and then the handle of a key that is the device's.
  scripted.peer.answer(answer);
  output.resize(132);
  length = 132;
  ASSERT_EQ(KV_KEY_EccAgree(scripted.handle, kSm4Class | 2, data.data(), 192, output.data(), &length), KVR_SUCCESS);
  EXPECT_EQ(length, 129u);
  EXPECT_EQ(Octets(output.begin(), output.begin() + 128), Octets(answer.begin(), answer.begin() + 128));
  std::uint32_t handle = 0;
  std::memcpy(&handle, output.data() + 128, 4);
  const auto made = lookup<KeyObject>(handle);
  ASSERT_NE(made, nullptr);
  EXPECT_EQ(made->key_id, 5);
  EXPECT_EQ(made->directory, 0);
  EXPECT_EQ(made->application, nullptr);

  // Class 0x30000 with 0x100 on a container: the key is its application's, in 0x2800, and the
  // request ends with the key file 0x2F06 and the session-key file.
  auto application = std::make_shared<ApplicationObject>();
  application->device = scripted.device;
  auto container = std::make_shared<ContainerObject>();
  container->application = application;
  std::uint32_t container_handle = 0;
  ASSERT_EQ(current_registry()->table<ContainerObject>().add(container, &container_handle), KVR_SUCCESS);
  scripted.peer.answer(answer);
  length = 132;
  ASSERT_EQ(
      KV_KEY_EccAgree(container_handle, 0x30000 | 0x100 | kInContainer | 2, data.data(), 192, output.data(), &length),
      KVR_SUCCESS);
  EXPECT_EQ(length, 129u);
  const auto frame = scripted.peer.frame(scripted.peer.frames() - 1);
  ASSERT_GE(frame.data.size(), 196u);
  EXPECT_EQ(Octets(frame.data.begin() + 192, frame.data.begin() + 196), (Octets{0x06, 0x2F, 0x00, 0x28}));
  std::memcpy(&handle, output.data() + 128, 4);
  const auto owned = lookup<KeyObject>(handle);
  ASSERT_NE(owned, nullptr);
  EXPECT_EQ(owned->application, application);
  EXPECT_EQ(owned->directory, 0x2800);
  EXPECT_EQ(owned->key_length_code, 0x800000u);  // SM1, 32 bytes
  EXPECT_EQ(owned->flags, 0x100u);
}

// The bit length of an RSA key that its owner's word does not know: one query (command 28, file
// id 0 twice for a device key, 4 bytes), kept in the owner's word for the next operation.
TEST(ScriptedAsymmetric, AnUnknownRsaBitLengthIsAskedForOnce) {
  ScriptedKeys scripted;
  testing::ScriptedDevice& peer = scripted.peer;
  scripted.device->key_word = 0;
  const Octets block = codec::testing::pattern(128, 0x30);
  peer.answer({0x00, 0x00, 0x04, 0x00});
  peer.answer(codec::testing::pattern(128, 0x90));
  Octets output(256);
  auto length = static_cast<std::uint32_t>(output.size());
  constexpr std::uint32_t kRsaFamily = 0x1000000;
  ASSERT_EQ(
      KV_KEY_AsymOperation(scripted.handle, kRsaFamily | kSign, nullptr, block.data(), 128, output.data(), &length),
      KVR_SUCCESS);
  EXPECT_EQ(length, 128u);
  EXPECT_EQ(scripted.device->key_word & 0xF00, 0x400u);
  ASSERT_EQ(peer.frames(), 2u);
  const auto query = peer.frame(0);
  EXPECT_EQ(query.ins, 0xC3);
  EXPECT_EQ(query.length, 4u);
  EXPECT_EQ(Octets(query.data.begin(), query.data.begin() + 4), Octets(4, 0));
  EXPECT_EQ(peer.frame(1).ins, kInsKeyOp);

  peer.answer(codec::testing::pattern(128, 0x91));
  length = static_cast<std::uint32_t>(output.size());
  ASSERT_EQ(
      KV_KEY_AsymOperation(scripted.handle, kRsaFamily | kSign, nullptr, block.data(), 128, output.data(), &length),
      KVR_SUCCESS);
  ASSERT_EQ(peer.frames(), 3u);
  EXPECT_EQ(peer.frame(2).ins, kInsKeyOp);

  // A failed query is the operation's result, and nothing else is sent.
  scripted.device->key_word = 0;
  peer.fail(0x6A82);
  EXPECT_EQ(
      KV_KEY_AsymOperation(scripted.handle, kRsaFamily | kSign, nullptr, block.data(), 128, output.data(), &length),
      KVR_OBJECT_NOT_FOUND);  // 6A82
  EXPECT_EQ(peer.frames(), 4u);
}

TEST(SimAsymmetric, Sm2SignaturesCrossWithOpenSsl) {
  AsymToken sim;
  const KV_ASYMKEY pair = sim.make_pair(kSm2 | kSigningPair);
  const Pkey token_key = public_key(pair, false);
  const Octets digest = testing::sm3(text("message"));

  // A 20-byte value is signed as if left-padded to 32 bytes.
  for (const Octets& value : {digest, Octets(digest.begin(), digest.begin() + 20)}) {
    Octets signature;
    ASSERT_EQ(sim.operate(kSm2 | kSigningPair | kInContainer | kSign, nullptr, value, signature), KVR_SUCCESS);
    ASSERT_EQ(signature.size(), 64u);
    const Octets padded = cat({Octets(32 - value.size(), 0), value});
    EXPECT_TRUE(openssl(token_key, Op::Verify, padded, der_signature(signature)));
    Octets own = signature;
    EXPECT_EQ(sim.operate(kSm2 | kInContainer | kVerify, nullptr, value, own), KVR_SUCCESS);  // always 0x2F07
  }

  // OpenSSL's signature holds for the token with OpenSSL's key as the record, and not once changed.
  const Pkey theirs = openssl_key("SM2");
  const KV_ASYMKEY record = public_record(theirs.get(), false);
  Octets signature = raw_signature(*openssl(theirs, Op::Sign, digest));
  EXPECT_EQ(sim.operate(kSm2 | kVerify, &record, digest, signature), KVR_SUCCESS);
  signature[40] ^= 1;
  EXPECT_NE(sim.operate(kSm2 | kVerify, &record, digest, signature), KVR_SUCCESS);

  // 33 bytes is no SM2 digest; a caller's key is not sent for a private-key operation (it would
  // travel in the clear): both refused before anything is sent.
  const std::size_t sent = sim.key_ops();
  Octets output;
  EXPECT_EQ(sim.operate(kSm2 | kInContainer | kSign, nullptr, Octets(33, 1), output), KVR_INVALID_PARAM);
  KV_ASYMKEY with_private = record;
  with_private.attributes |= kBoth;
  for (const std::uint32_t mode : {kSign, kDecrypt}) {
    EXPECT_EQ(sim.operate(kSm2 | kExternal | mode, &with_private, Octets(112, 1), output), KVR_NOT_SUPPORT);
  }
  EXPECT_EQ(sim.key_ops(), sent);
}

TEST(SimAsymmetric, Sm2CiphertextsCrossWithOpenSsl) {
  AsymToken sim;
  const KV_ASYMKEY pair = sim.make_pair(kSm2);
  const Octets message = text("a message of some forty bytes, not more");

  // OpenSSL's ciphertext for the container's key: the token decrypts it.
  const Octets ciphertext = raw_ciphertext(*openssl(public_key(pair, false), Op::Encrypt, message));
  ASSERT_EQ(ciphertext.size(), message.size() + 96);
  Octets plain;
  ASSERT_EQ(sim.operate(kSm2 | kInContainer | kDecrypt, nullptr, ciphertext, plain), KVR_SUCCESS);
  EXPECT_EQ(plain, message);
  EXPECT_EQ(sim.operate(kSm2 | kInContainer | kDecrypt, nullptr, Octets(96, 1), plain), KVR_INVALID_PARAM);

  // The token's ciphertext for OpenSSL's key: OpenSSL decrypts it.
  const Pkey theirs = openssl_key("SM2");
  const KV_ASYMKEY record = public_record(theirs.get(), false);
  Octets sealed;
  ASSERT_EQ(sim.operate(kSm2 | kEncrypt, &record, message, sealed), KVR_SUCCESS);
  ASSERT_EQ(sealed.size(), message.size() + 96);
  EXPECT_EQ(openssl(theirs, Op::Decrypt, der_ciphertext(sealed)), message);
}

TEST(SimAsymmetric, RsaBlocksCrossWithOpenSsl) {
  AsymToken sim;
  const KV_ASYMKEY pair = sim.make_pair(kRsa);
  const Pkey token_key = public_key(pair, true);
  const Pkey theirs = openssl_key("RSA", 2048);
  const KV_ASYMKEY record = public_record(theirs.get(), true);
  const Octets digest = testing::sm3(text("message"));

  // The token signs the block the host formatted; OpenSSL verifies it.
  Octets signature;
  ASSERT_EQ(sim.operate(kRsa | kInContainer | kSign, nullptr, block_type1(digest), signature), KVR_SUCCESS);
  ASSERT_EQ(signature.size(), 256u);
  EXPECT_TRUE(openssl(token_key, Op::Verify, digest, signature));

  // OpenSSL's signature recovers the block it signed; one byte off is a bad signature.
  Octets theirs_signature = *openssl(theirs, Op::Sign, digest);
  EXPECT_EQ(sim.operate(kRsa | kVerify, &record, block_type1(digest), theirs_signature), KVR_SUCCESS);
  Octets wrong = block_type1(digest);
  wrong[255] ^= 1;
  EXPECT_EQ(sim.operate(kRsa | kVerify, &record, wrong, theirs_signature), KVR_BAD_SIGNATURE);

  // Asked for the result block, it compares nothing: the block replaces the signature.
  Octets returned = theirs_signature;
  ASSERT_EQ(sim.operate(kRsa | kVerify | kReturnBlock, &record, wrong, returned), KVR_SUCCESS);
  EXPECT_EQ(returned, raw_public(theirs, theirs_signature));
  returned = signature;  // the token's own signature recovers the block it signed
  ASSERT_EQ(sim.operate(kRsa | kVerify | kReturnBlock, &pair, wrong, returned), KVR_SUCCESS);
  EXPECT_EQ(returned, block_type1(digest));

  // OpenSSL encrypts for the container's key; the token gives back the whole type-2 block.
  const Octets message = text("session key bytes");
  Octets block;
  ASSERT_EQ(sim.operate(kRsa | kInContainer | kDecrypt, nullptr, *openssl(token_key, Op::Encrypt, message), block),
            KVR_SUCCESS);
  ASSERT_EQ(block.size(), 256u);
  EXPECT_EQ(Octets(block.begin(), block.begin() + 2), (Octets{0x00, 0x02}));
  EXPECT_EQ(Octets(block.end() - static_cast<std::ptrdiff_t>(message.size()) - 1, block.end()), cat({{0x00}, message}));

  // The token encrypts a block for OpenSSL's key; OpenSSL decrypts it.
  Octets sealed;
  ASSERT_EQ(sim.operate(kRsa | kEncrypt, &record, block_type2(message), sealed), KVR_SUCCESS);
  EXPECT_EQ(openssl(theirs, Op::Decrypt, sealed), message);
  EXPECT_EQ(sim.operate(kRsa | kEncrypt, &record, Octets(200, 1), sealed), KVR_INVALID_PARAM);
}

TEST(SimAsymmetric, WrappedSessionKeysUnwrapIntoKeysThatCipherAsOpenSsl) {
  AsymToken sim;
  const Octets key = codec::testing::pattern(16, 0x21);
  const Octets data = codec::testing::pattern(32, 0x90);
  const Octets expected = testing::ecb(testing::Algorithm::Sm4, key, data, true);
  constexpr std::uint32_t kSm4Ecb = 0x40000;  // SM4 (kind 4); ECB and encryption are set below
  for (const std::uint32_t family : {kRsa, kSm2}) {
    SCOPED_TRACE(family);
    const bool rsa = family == kRsa;
    const KV_ASYMKEY pair = sim.make_pair(family);
    Octets wrapped = *openssl(public_key(pair, rsa), Op::Encrypt, key);
    if (!rsa) wrapped = raw_ciphertext(wrapped);
    std::uint32_t handle = 0;
    ASSERT_EQ(sim.slots->KV_KEY_UnwrapSessionKey(sim.container, kSm4Ecb | family, wrapped.data(),
                                                 static_cast<std::uint32_t>(wrapped.size()), &handle),
              KVR_SUCCESS);
    const KV_CIPHER_PARAM param{.algorithm = kSm4Ecb | 0x81, .iv = {}, .iv_length = 0, .feedback = 0};
    ASSERT_EQ(KV_KEY_SetParam(handle, &param), KVR_SUCCESS);
    Octets out(data.size());
    ASSERT_EQ(KV_KEY_CipherUpdate(handle, data.data(), static_cast<std::uint32_t>(data.size()), out.data()),
              KVR_SUCCESS);
    EXPECT_EQ(out, expected);
  }
}

TEST(SimAsymmetric, PrivateKeysAreUsedOnlyWithTheUsersPin) {
  AsymToken sim;
  const KV_ASYMKEY pair = sim.make_pair(kSm2);
  const Octets digest = testing::sm3(text("message"));
  const Octets ciphertext = raw_ciphertext(*openssl(public_key(pair, false), Op::Encrypt, digest));
  const Octets wrapped_key = raw_ciphertext(*openssl(public_key(pair, false), Op::Encrypt, Octets(16, 0x47)));
  sim.logout();
  Octets output;
  EXPECT_EQ(sim.operate(kSm2 | kInContainer | kSign, nullptr, digest, output), KVR_AUTHORITY_LIMIT);
  EXPECT_EQ(sim.operate(kSm2 | kInContainer | kDecrypt, nullptr, ciphertext, output), KVR_AUTHORITY_LIMIT);
  std::uint32_t handle = 0;
  EXPECT_EQ(sim.slots->KV_KEY_UnwrapSessionKey(sim.container, 0x40000 | kSm2, wrapped_key.data(),
                                               static_cast<std::uint32_t>(wrapped_key.size()), &handle),
            KVR_AUTHORITY_LIMIT);
  // The public key needs no PIN.
  Octets sealed;
  EXPECT_EQ(sim.operate(kSm2 | kInContainer | kEncrypt, nullptr, digest, sealed), KVR_SUCCESS);
  sim.login();
  EXPECT_EQ(sim.operate(kSm2 | kInContainer | kDecrypt, nullptr, sealed, output), KVR_SUCCESS);
  EXPECT_EQ(output, digest);
}

TEST(SimAsymmetric, TwoContainersAgreeOnOneKey) {
  AsymToken sim;
  constexpr std::uint32_t kSm4Class = 0x40000;
  const KV_ASYMKEY sponsor = sim.make_pair(kSm2);
  std::uint32_t responder_container = 0;
  ASSERT_EQ(KV_APP_Select(sim.application), KVR_SUCCESS);
  ASSERT_EQ(KV_CTN_Create(sim.application, "peer", &responder_container), KVR_SUCCESS);
  ASSERT_EQ(KV_CTN_Select(responder_container), KVR_SUCCESS);
  KV_ASYMKEY responder{};
  responder.attributes = kSm2 | kInContainer | kBoth;
  ASSERT_EQ(KV_KEY_GenKeyPair(responder_container, &responder), KVR_SUCCESS);
  const Octets za = testing::sm3(text("sponsor"));
  const Octets zb = testing::sm3(text("responder"));
  const auto public_of = [](const KV_ASYMKEY& key) { return cat({tail(key.sm2.x, 32), tail(key.sm2.y, 32)}); };

  // The sponsor's temporary key, from the device.
  Octets first(96);
  auto length = static_cast<std::uint32_t>(first.size());
  ASSERT_EQ(KV_KEY_EccAgree(sim.device_handle, 1, nullptr, 0, first.data(), &length), KVR_SUCCESS);
  ASSERT_EQ(length, 96u);
  const Octets ra(first.begin(), first.begin() + 64);

  // The responder: its temporary key and its session key's handle after 128 bytes.
  Octets second = cat({public_of(sponsor), za, zb, ra});
  second.resize(192);
  length = 192;
  ASSERT_EQ(KV_KEY_EccAgree(responder_container, kSm4Class | 0x80A, second.data(), 192, second.data(), &length),
            KVR_SUCCESS);
  ASSERT_EQ(length, 129u);
  const Octets rb(second.begin() + 64, second.begin() + 128);
  std::uint32_t responder_key = 0;
  std::memcpy(&responder_key, second.data() + 128, 4);

  // The sponsor's key.
  ASSERT_EQ(KV_CTN_Select(sim.container), KVR_SUCCESS);
  Octets third = cat({public_of(responder), za, zb, Octets(first.begin() + 64, first.end()), Octets(32, 0), ra, rb});
  length = 320;
  ASSERT_EQ(KV_KEY_EccAgree(sim.container, kSm4Class | 0x80B, third.data(), 320, third.data(), &length), KVR_SUCCESS);
  ASSERT_EQ(length, 33u);
  std::uint32_t sponsor_key = 0;
  std::memcpy(&sponsor_key, third.data() + 32, 4);

  // Both keys encrypt alike; a responder that was told another Z agrees on another key.
  const Octets data = codec::testing::pattern(32, 0x11);
  const auto encrypt = [&](std::uint32_t handle) {
    const KV_CIPHER_PARAM param{.algorithm = kSm4Class | 0x81, .iv = {}, .iv_length = 0, .feedback = 0};
    EXPECT_EQ(KV_KEY_SetParam(handle, &param), KVR_SUCCESS);
    Octets out(data.size());
    EXPECT_EQ(KV_KEY_CipherUpdate(handle, data.data(), static_cast<std::uint32_t>(data.size()), out.data()),
              KVR_SUCCESS);
    return out;
  };
  const Octets ciphered = encrypt(sponsor_key);
  EXPECT_NE(ciphered, data);
  EXPECT_EQ(encrypt(responder_key), ciphered);
  ASSERT_EQ(KV_CTN_Select(responder_container), KVR_SUCCESS);
  Octets other = cat({public_of(sponsor), za, testing::sm3(text("someone else")), ra});
  length = 192;
  ASSERT_EQ(KV_KEY_EccAgree(responder_container, kSm4Class | 0x80A, other.data(), 192, other.data(), &length),
            KVR_SUCCESS);
  std::uint32_t other_key = 0;
  std::memcpy(&other_key, other.data() + 128, 4);
  EXPECT_NE(encrypt(other_key), ciphered);

  // The responder's key is the one that a sponsor working by the standard derives.
  const Sponsor outside = make_sponsor();
  Octets fourth = cat({outside.pa, za, zb, outside.ra});
  length = 192;
  ASSERT_EQ(KV_KEY_EccAgree(responder_container, kSm4Class | 0x80A, fourth.data(), 192, fourth.data(), &length),
            KVR_SUCCESS);
  std::uint32_t outside_key = 0;
  std::memcpy(&outside_key, fourth.data() + 128, 4);
  const Octets derived =
      sponsors_key(outside, public_of(responder), Octets(fourth.begin() + 64, fourth.begin() + 128), za, zb);
  EXPECT_EQ(encrypt(outside_key), testing::ecb(testing::Algorithm::Sm4, derived, data, true));
}

// A device key is referred to as key 0, which names neither of the device's two SM2 slots: the
// token uses the pair that was put there last.
TEST(SimAsymmetric, TheDevicesKeyIsThePairImportedLast) {
  AsymToken sim;
  const Pkey first = openssl_key("SM2");
  const Pkey second = openssl_key("SM2");
  const auto import = [&](const Pkey& key, std::uint32_t pair) {
    KV_ASYMKEY record = public_record(key.get(), false);
    record.attributes = kSm2 | kBoth | pair;
    put(record.sm2.d, number(key.get(), OSSL_PKEY_PARAM_PRIV_KEY, 32));
    ASSERT_EQ(sim.slots->KV_KEY_ImportKeyPair(sim.device_handle, &record), KVR_SUCCESS);
  };
  const Octets digest = testing::sm3(text("device key"));
  const auto signed_by = [&](const Pkey& key) {
    Octets signature;
    EXPECT_EQ(sim.operate(kSm2 | kSign, nullptr, digest, signature), KVR_SUCCESS);
    return openssl(key, Op::Verify, digest, der_signature(signature)).has_value();
  };
  import(first, 0);
  import(second, kSigningPair);
  EXPECT_TRUE(signed_by(second));
  EXPECT_FALSE(signed_by(first));
  import(first, 0);
  EXPECT_TRUE(signed_by(first));
}

}  // namespace
}  // namespace skf::devlib
