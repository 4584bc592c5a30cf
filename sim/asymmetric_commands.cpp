// Operations with the key pairs of key_commands.cpp: the key operation (C1) and the session key
// unwrapped by a private key (E1).
//
// C1: P1 the family code (0 RSA, 1 SM2) with 0x10 when the data carries the key itself; P2 the
// mode plus one (1 private-key operation, 2 verification, 3 public-key encryption, 4 private-key
// decryption) with 0x10 that the host passes through. The data:
//   the key   a u16 key file id of the current directory (token order), 0 for the device's own
//             pair of the family (key_commands.cpp: the one generated or imported last); or
//             the key itself, in the layout of key_commands.cpp (the public part for modes 2 and 3,
//             both parts for 1 and 4) and u16 0
//   u16 L     (token order), then L bytes: SM2 the 32-byte digest to sign or verify, the message
//             to encrypt or the ciphertext C1 (X || Y) || C3 || C2 to decrypt; RSA the block
//             (mode 2 sends L alone: the signature follows)
//   then      the signature of a verification (SM2 r || s, RSA a block of the modulus's size)
// RSA is raw, the host formats its blocks: the private-key operation answers the block to the
// power d, the verification the signature to the power e. SM2 signs with SM3 as its digest's
// hash and encrypts with SM3 as GB/T 32918.4 says. A private key is used only with the rights
// to read its file: the user's code at the end of the data, or the user's login.
//
// E1: P1 the algorithm byte of session_keys.cpp, P2 the family code; the data: u16 private key
// file id, u16 0 (token order), the wrapped key (RSA PKCS#1 v1.5 encryption block, SM2 ciphertext
// C1 || C3 || C2), the code. The key joins the device's session keys; the answer is its id and
// length.
//
// E3: SM2 key exchange of GB/T 32918.3 with SM3 (h = 1). P1 the step less one, P2 the session
// key's algorithm byte (0: none). Step 1 (no data) makes the sponsor's temporary pair: RA (X || Y)
// and rA sealed under a secret of this token, 96 bytes. Step 2, the responder, takes PA, ZA, ZB
// and RA (192 bytes), then u16 private key file id, u16 session-key directory (0, the device's),
// the code; it answers 64 zeros, RB and the new key's id (129 bytes). Step 3, the sponsor, takes
// PB, ZA, ZB, the sealed rA, 32 zeros, RA and RB (320 bytes) and the same fields; it answers 32
// zeros and the key's id. The key is KDF(x || y || ZA || ZB) of the agreed point, 16 bytes.
#include <openssl/asn1.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/rsa.h>

#include <algorithm>
#include <memory>
#include <stdexcept>

#include "sim/core.hpp"
#include "sim/crypto.hpp"
#include "sim/owned.hpp"

namespace sim {

namespace {

constexpr std::uint8_t kRsaFamily = 0;
constexpr std::uint8_t kSm2Family = 1;
constexpr std::uint8_t kKeyInData = 0x10;
constexpr std::uint8_t kPassedThrough = 0x10;
constexpr std::uint8_t kSign = 1;
constexpr std::uint8_t kVerify = 2;
constexpr std::uint8_t kEncrypt = 3;
constexpr std::uint8_t kDecrypt = 4;
constexpr std::size_t kHalf = 32;  // an SM2 coordinate, scalar or digest
constexpr std::size_t kSm2Public = 2 * kHalf;
constexpr std::size_t kSm2Overhead = 3 * kHalf;  // C1 and C3
constexpr std::size_t kBitsWord = 4;
constexpr std::size_t kDeviceSlots = 16;  // as session_keys.cpp keeps them
constexpr std::uint8_t kDes = 0x81;
constexpr std::uint8_t kAes = 0x82;
constexpr std::uint8_t kSm4 = 0x84;
constexpr std::uint32_t kFeatureContainerAuth = 0x1;  // CLA 0x08 is known with it only

struct SequenceFree {
  void operator()(ASN1_SEQUENCE_ANY* sequence) const { sk_ASN1_TYPE_pop_free(sequence, ASN1_TYPE_free); }
};

Bignum bignum(View bytes) { return Bignum(BN_bin2bn(bytes.data(), static_cast<int>(bytes.size()), nullptr)); }

Bytes bytes_of(const BIGNUM* number, std::size_t width) {
  Bytes out(width);
  if (BN_bn2binpad(number, out.data(), static_cast<int>(width)) < 0) throw std::runtime_error("sim: number too long");
  return out;
}

// A key in the layout of the key files: a public part, or a private part (which repeats the
// public values of RSA; SM2's is D alone, with the public part before it when given).
struct KeyParts {
  bool rsa = false;
  View public_part;
  View private_part;
};

// The key as libcrypto's, or none when its parts do not make one.
Pkey pkey_of(const KeyParts& parts) {
  const ParamBuild build(OSSL_PARAM_BLD_new());
  if (!build) throw std::bad_alloc();
  std::vector<Bignum> numbers;  // the builder keeps pointers to these and to the point
  Bytes point;
  const auto push = [&](const char* name, View value) {
    numbers.push_back(bignum(value));
    return numbers.back() && OSSL_PARAM_BLD_push_BN(build.get(), name, numbers.back().get()) == 1;
  };
  bool ok = true;
  const bool with_private = !parts.private_part.empty();
  if (parts.rsa) {
    const View whole = with_private ? parts.private_part : parts.public_part;
    const std::size_t n = get_u32(whole, 0, ByteOrder::Big) / 8;
    const std::size_t h = n / 2;
    ok = push(OSSL_PKEY_PARAM_RSA_N, whole.subspan(kBitsWord, n)) &&
         push(OSSL_PKEY_PARAM_RSA_E, whole.subspan(kBitsWord + n, n));
    if (with_private) {
      std::size_t at = kBitsWord + 3 * n;
      ok = ok && push(OSSL_PKEY_PARAM_RSA_D, whole.subspan(kBitsWord + 2 * n, n));
      for (const char* name : {OSSL_PKEY_PARAM_RSA_FACTOR1, OSSL_PKEY_PARAM_RSA_FACTOR2, OSSL_PKEY_PARAM_RSA_EXPONENT1,
                               OSSL_PKEY_PARAM_RSA_EXPONENT2, OSSL_PKEY_PARAM_RSA_COEFFICIENT1}) {
        ok = ok && push(name, whole.subspan(at, h));
        at += h;
      }
    }
  } else {
    ok = OSSL_PARAM_BLD_push_utf8_string(build.get(), OSSL_PKEY_PARAM_GROUP_NAME, SN_sm2, 0) == 1;
    if (!parts.public_part.empty()) {
      point.push_back(0x04);
      point.insert(point.end(), parts.public_part.begin(), parts.public_part.end());
      ok =
          ok && OSSL_PARAM_BLD_push_octet_string(build.get(), OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size()) == 1;
    }
    if (with_private) ok = ok && push(OSSL_PKEY_PARAM_PRIV_KEY, parts.private_part);
  }
  const Params params(ok ? OSSL_PARAM_BLD_to_param(build.get()) : nullptr);
  const PkeyContext context(EVP_PKEY_CTX_new_from_name(nullptr, parts.rsa ? "RSA" : "SM2", nullptr));
  EVP_PKEY* key = nullptr;
  if (!params || !context || EVP_PKEY_fromdata_init(context.get()) != 1 ||
      EVP_PKEY_fromdata(context.get(), &key, with_private ? EVP_PKEY_KEYPAIR : EVP_PKEY_PUBLIC_KEY, params.get()) !=
          1) {
    return nullptr;
  }
  return Pkey(key);
}

PkeyContext context_of(const Pkey& key) {
  PkeyContext context(EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr));
  if (!context) throw std::bad_alloc();
  return context;
}

enum class Op { Sign, Verify, Encrypt, Decrypt };

// One libcrypto operation; none when it fails (a bad signature, a ciphertext that is not one).
std::optional<Bytes> run(const Pkey& key, Op op, View input, int padding = RSA_NO_PADDING, View signature = {}) {
  const PkeyContext context = context_of(key);
  const bool rsa = EVP_PKEY_is_a(key.get(), "RSA") == 1;
  int ready = 0;
  switch (op) {
    case Op::Sign: ready = EVP_PKEY_sign_init(context.get()); break;
    case Op::Verify: ready = EVP_PKEY_verify_init(context.get()); break;
    case Op::Encrypt: ready = EVP_PKEY_encrypt_init(context.get()); break;
    case Op::Decrypt: ready = EVP_PKEY_decrypt_init(context.get()); break;
  }
  if (ready != 1 || (rsa && EVP_PKEY_CTX_set_rsa_padding(context.get(), padding) != 1)) return std::nullopt;
  if (op == Op::Verify) {
    if (EVP_PKEY_verify(context.get(), signature.data(), signature.size(), input.data(), input.size()) != 1) {
      return std::nullopt;
    }
    return Bytes{};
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
  Bytes out(length);
  if (call(out.data(), &length) != 1) return std::nullopt;
  out.resize(length);
  return out;
}

// ---- SM2 encodings: r || s and C1 || C3 || C2 on the wire, DER for libcrypto ----

std::optional<Bytes> signature_from_der(View der) {
  const std::uint8_t* at = der.data();
  const Signature signature(d2i_ECDSA_SIG(nullptr, &at, static_cast<long>(der.size())));
  if (!signature) return std::nullopt;
  Bytes out = bytes_of(ECDSA_SIG_get0_r(signature.get()), kHalf);
  const Bytes s = bytes_of(ECDSA_SIG_get0_s(signature.get()), kHalf);
  out.insert(out.end(), s.begin(), s.end());
  return out;
}

Bytes signature_to_der(View raw) {
  const Signature signature(ECDSA_SIG_new());
  Bignum r = bignum(raw.first(kHalf));
  Bignum s = bignum(raw.subspan(kHalf, kHalf));
  if (!signature || !r || !s || ECDSA_SIG_set0(signature.get(), r.get(), s.get()) != 1) throw std::bad_alloc();
  static_cast<void>(r.release());
  static_cast<void>(s.release());
  unsigned char* der = nullptr;
  const int length = i2d_ECDSA_SIG(signature.get(), &der);
  if (length <= 0) throw std::bad_alloc();
  Bytes out(der, der + length);
  OPENSSL_free(der);
  return out;
}

// SEQUENCE { x INTEGER, y INTEGER, C3 OCTET STRING, C2 OCTET STRING } to C1 || C3 || C2.
std::optional<Bytes> ciphertext_from_der(View der) {
  const std::uint8_t* at = der.data();
  const std::unique_ptr<ASN1_SEQUENCE_ANY, SequenceFree> items(
      d2i_ASN1_SEQUENCE_ANY(nullptr, &at, static_cast<long>(der.size())));
  if (!items || sk_ASN1_TYPE_num(items.get()) != 4) return std::nullopt;
  Bytes out;
  for (int i = 0; i < 4; ++i) {
    const ASN1_TYPE* item = sk_ASN1_TYPE_value(items.get(), i);
    if (i < 2) {
      if (ASN1_TYPE_get(item) != V_ASN1_INTEGER) return std::nullopt;
      const Bignum number(ASN1_INTEGER_to_BN(item->value.integer, nullptr));
      if (!number) return std::nullopt;
      const Bytes coordinate = bytes_of(number.get(), kHalf);
      out.insert(out.end(), coordinate.begin(), coordinate.end());
    } else {
      if (ASN1_TYPE_get(item) != V_ASN1_OCTET_STRING) return std::nullopt;
      const ASN1_OCTET_STRING* value = item->value.octet_string;
      out.insert(out.end(), value->data, value->data + value->length);
    }
  }
  return out;
}

Bytes ciphertext_to_der(View raw) {
  const std::unique_ptr<ASN1_SEQUENCE_ANY, SequenceFree> items(sk_ASN1_TYPE_new_null());
  if (!items) throw std::bad_alloc();
  const auto add = [&](int type, void* value) {
    ASN1_TYPE* item = ASN1_TYPE_new();
    if (!item) throw std::bad_alloc();
    ASN1_TYPE_set(item, type, value);
    if (sk_ASN1_TYPE_push(items.get(), item) == 0) {
      ASN1_TYPE_free(item);
      throw std::bad_alloc();
    }
  };
  for (std::size_t at = 0; at < kSm2Public; at += kHalf) {
    const Bignum number = bignum(raw.subspan(at, kHalf));
    add(V_ASN1_INTEGER, BN_to_ASN1_INTEGER(number.get(), nullptr));
  }
  for (const View part : {raw.subspan(kSm2Public, kHalf), raw.subspan(kSm2Overhead)}) {
    ASN1_OCTET_STRING* value = ASN1_OCTET_STRING_new();
    if (!value || ASN1_OCTET_STRING_set(value, part.data(), static_cast<int>(part.size())) != 1) throw std::bad_alloc();
    add(V_ASN1_OCTET_STRING, value);
  }
  unsigned char* der = nullptr;
  const int length = i2d_ASN1_SEQUENCE_ANY(items.get(), &der);
  if (length <= 0) throw std::bad_alloc();
  Bytes out(der, der + length);
  OPENSSL_free(der);
  return out;
}

// ---- The key a command names ----

struct Named {
  KeyParts parts;
  Node* file = nullptr;  // a key file of the current directory
};

std::size_t rsa_public_length(std::size_t bits) { return kBitsWord + 2 * (bits / 8); }
std::size_t rsa_private_length(std::size_t bits) { return kBitsWord + 3 * (bits / 8) + 5 * (bits / 16); }

Node* file_in(Node* directory, std::uint16_t id, std::uint8_t type) {
  const auto& files = directory->children;
  const auto found = std::find_if(files.begin(), files.end(), [&](const std::unique_ptr<Node>& n) {
    return !n->directory() && n->fid == id && n->type == type;
  });
  return found == files.end() ? nullptr : found->get();
}

// ---- SM2 key exchange ----

class Curve {
 public:
  Curve() : group_(EC_GROUP_new_by_curve_name(NID_sm2)), context_(BN_CTX_new()) {
    if (!group_ || !context_) throw std::bad_alloc();
  }

  [[nodiscard]] const BIGNUM* order() const { return EC_GROUP_get0_order(group_.get()); }
  [[nodiscard]] BN_CTX* context() const { return context_.get(); }

  // The point X || Y, or none when it is not on the curve.
  [[nodiscard]] std::optional<Point> point(View xy) const {
    Point out(EC_POINT_new(group_.get()));
    const Bignum x = bignum(xy.first(kHalf));
    const Bignum y = bignum(xy.subspan(kHalf, kHalf));
    if (!out || !x || !y) throw std::bad_alloc();
    if (EC_POINT_set_affine_coordinates(group_.get(), out.get(), x.get(), y.get(), context()) != 1) return std::nullopt;
    return out;
  }
  [[nodiscard]] Bytes coordinates(const EC_POINT* p) const {
    const Bignum x(BN_new());
    const Bignum y(BN_new());
    if (!x || !y || EC_POINT_get_affine_coordinates(group_.get(), p, x.get(), y.get(), context()) != 1) {
      throw std::runtime_error("sim: point at infinity");
    }
    Bytes out = bytes_of(x.get(), kHalf);
    const Bytes second = bytes_of(y.get(), kHalf);
    out.insert(out.end(), second.begin(), second.end());
    return out;
  }
  // [k]G when `base` is null, else [k]base.
  [[nodiscard]] Point times(const BIGNUM* k, const EC_POINT* base = nullptr) const {
    Point out(EC_POINT_new(group_.get()));
    if (!out || EC_POINT_mul(group_.get(), out.get(), base ? nullptr : k, base, base ? k : nullptr, context()) != 1) {
      throw std::runtime_error("sim: point multiplication failed");
    }
    return out;
  }
  [[nodiscard]] Point plus(const EC_POINT* a, const EC_POINT* b) const {
    Point out(EC_POINT_new(group_.get()));
    if (!out || EC_POINT_add(group_.get(), out.get(), a, b, context()) != 1) throw std::runtime_error("sim: add");
    return out;
  }

 private:
  Group group_;
  BignumContext context_;
};

// x̄ = 2^127 + (x mod 2^127) of a point's X coordinate.
Bignum x_bar(View xy) {
  Bignum out = bignum(xy.first(kHalf));
  if (!out || BN_mask_bits(out.get(), 127) != 1 || BN_set_bit(out.get(), 127) != 1) throw std::bad_alloc();
  return out;
}

// The agreed key: KDF(x || y || ZA || ZB) of [tA or tB](P + [x̄]R), with t = (d + x̄own · r) mod n.
std::optional<Bytes> agreed_key(const Curve& curve, View own_private, View own_temporary_private,
                                View own_temporary_public, View peer_public, View peer_temporary, View za, View zb,
                                std::size_t length) {
  const auto peer = curve.point(peer_public);
  const auto peer_r = curve.point(peer_temporary);
  if (!peer || !peer_r) return std::nullopt;
  const Bignum d = bignum(own_private);
  const Bignum r = bignum(own_temporary_private);
  const Bignum own_bar = x_bar(own_temporary_public);
  const Bignum peer_bar = x_bar(peer_temporary);
  const Bignum t(BN_new());
  if (!d || !r || !t || BN_mod_mul(t.get(), own_bar.get(), r.get(), curve.order(), curve.context()) != 1 ||
      BN_mod_add(t.get(), t.get(), d.get(), curve.order(), curve.context()) != 1) {
    throw std::bad_alloc();
  }
  const Point shifted = curve.plus(peer->get(), curve.times(peer_bar.get(), peer_r->get()).get());
  const Bytes agreed = curve.coordinates(curve.times(t.get(), shifted.get()).get());
  Bytes z = agreed;
  z.insert(z.end(), za.begin(), za.end());
  z.insert(z.end(), zb.begin(), zb.end());
  Bytes key;
  for (std::uint32_t counter = 1; key.size() < length; ++counter) {
    Bytes block = z;
    append_u32(block, counter, ByteOrder::Big);
    const auto digest = crypto::sm3(block);
    key.insert(key.end(), digest.begin(), digest.end());
  }
  key.resize(length);
  return key;
}

}  // namespace

Reply Token::Core::key_agreement(Request& r) {
  constexpr std::size_t kStep2Data = 192;
  constexpr std::size_t kStep3Data = 320;
  constexpr std::size_t kAgreedKey = 16;
  if ((r.cla & kClaPlain) != 0 && (p.features & kFeatureContainerAuth) == 0) return status(sw::kUnknownCla);
  const std::uint8_t algorithm = r.p2;
  if (r.p1 > 2 || (algorithm != 0 && algorithm != kDes && algorithm != kAes && algorithm != kSm4)) {
    return status(sw::kBadP1P2);
  }
  r.expected = r.length;
  const View body = r.body;
  const Curve curve;
  if (agreement_secret.empty()) agreement_secret = crypto::random_bytes(16);

  if (r.p1 == 0) {  // the sponsor's temporary pair
    if (!r.blank_from(0)) return status(sw::kWrongLength);
    const Bytes random = crypto::random_bytes(kHalf);
    const Bignum k = bignum(random);
    if (!k || BN_mod(k.get(), k.get(), curve.order(), curve.context()) != 1 || BN_is_zero(k.get()) == 1) {
      return status(sw::kConditions);
    }
    const Bytes scalar = bytes_of(k.get(), kHalf);
    Bytes reply = curve.coordinates(curve.times(k.get()).get());
    const Bytes sealed = crypto::ecb(crypto::Cipher::Sm4, agreement_secret, scalar, true);
    reply.insert(reply.end(), sealed.begin(), sealed.end());
    return Reply{sw::kOk, std::move(reply)};
  }

  const std::size_t size = r.p1 == 1 ? kStep2Data : kStep3Data;
  const std::size_t extent = size + 2 + (algorithm != 0 ? 2 : 0) + ((r.cla & kClaCodeBits) != 0 ? kCodeSize : 0);
  if (body.size() < extent || !r.blank_from(extent) || extent > r.max_data) return status(sw::kWrongLength);
  r.data_length = static_cast<std::uint32_t>(extent);
  View data = body.first(extent);
  std::optional<std::uint8_t> granted;
  if (const auto refusal = take_code(r, data, granted)) return status(*refusal);
  Node* file = file_in(current, get_u16(body, size, p.order), 0x1D);
  if (!file || file->content.size() != kHalf) return status(sw::kNotFound);
  if (!permits(file->rights[0], granted)) return status(sw::kSecurity);
  if (algorithm != 0 && get_u16(body, size + 2, p.order) != 0) return status(sw::kNotFound);  // the device's keys only

  const View input = body.first(size);
  Bytes own_random;
  Bytes own_temporary;
  std::optional<Bytes> key;
  if (r.p1 == 1) {  // the responder: PA, ZA, ZB, RA
    const Bytes random = crypto::random_bytes(kHalf);
    const Bignum k = bignum(random);
    if (!k || BN_mod(k.get(), k.get(), curve.order(), curve.context()) != 1 || BN_is_zero(k.get()) == 1) {
      return status(sw::kConditions);
    }
    own_random = bytes_of(k.get(), kHalf);
    own_temporary = curve.coordinates(curve.times(k.get()).get());
    key = agreed_key(curve, file->content, own_random, own_temporary, input.first(kSm2Public),
                     input.subspan(128, kSm2Public), input.subspan(64, kHalf), input.subspan(96, kHalf), kAgreedKey);
  } else {  // the sponsor: PB, ZA, ZB, sealed rA, zeros, RA, RB
    own_random = crypto::ecb(crypto::Cipher::Sm4, agreement_secret, input.subspan(128, kHalf), false);
    own_temporary.assign(input.begin() + 192, input.begin() + 256);
    key = agreed_key(curve, file->content, own_random, own_temporary, input.first(kSm2Public),
                     input.subspan(256, kSm2Public), input.subspan(64, kHalf), input.subspan(96, kHalf), kAgreedKey);
  }
  if (!key) return status(sw::kBadData);
  Reply reply{sw::kOk, Bytes(r.p1 == 1 ? kSm2Public : kHalf, 0)};
  if (r.p1 == 1) reply.data.insert(reply.data.end(), own_temporary.begin(), own_temporary.end());
  if (algorithm == 0) return reply;
  std::uint8_t id = 1;
  while (device_session_keys.contains(id)) ++id;
  if (id > kDeviceSlots) return status(sw::kNoSpace);
  device_session_keys[id] = SessionKey{algorithm, *key};
  reply.data.push_back(id);
  return reply;
}

Reply Token::Core::asymmetric_operation(Request& r) {
  const std::uint8_t family = r.p1 & 0x0F;
  const auto mode = static_cast<std::uint8_t>(r.p2 & ~kPassedThrough);
  if ((family != kRsaFamily && family != kSm2Family) || (r.p1 & ~(0x0F | kKeyInData)) != 0 || mode < kSign ||
      mode > kDecrypt) {
    return status(sw::kBadP1P2);
  }
  if ((r.cla & kClaPlain) != 0 && (p.features & kFeatureContainerAuth) == 0) return status(sw::kUnknownCla);
  const bool rsa = family == kRsaFamily;
  const bool private_use = mode == kSign || mode == kDecrypt;
  // The length field is the answer's length: the data's extent follows from its fields.
  r.expected = r.length;
  const View body = r.body;

  // The key: carried in the data, or a key file.
  KeyParts parts{.rsa = rsa, .public_part = {}, .private_part = {}};
  Node* file = nullptr;
  std::size_t at = 0;
  if ((r.p1 & kKeyInData) != 0) {
    std::size_t public_size = kSm2Public;
    std::size_t private_size = kHalf;
    if (rsa) {
      if (body.size() < kBitsWord) return status(sw::kWrongLength);
      const std::uint32_t bits = get_u32(body, 0, ByteOrder::Big);
      if (bits != 1024 && bits != 2048) return status(sw::kBadData);
      public_size = rsa_public_length(bits);
      private_size = rsa_private_length(bits);
    }
    const std::size_t size = public_size + (private_use ? private_size : 0);
    if (body.size() < size + 2 || get_u16(body, size, p.order) != 0) return status(sw::kWrongLength);
    parts.public_part = body.first(public_size);
    if (private_use) parts.private_part = body.subspan(public_size, private_size);
    at = size + 2;
  } else {
    if (body.size() < 2) return status(sw::kWrongLength);
    const std::uint16_t id = get_u16(body, 0, p.order);
    if (id == 0) {
      // The device's own key of the family (file ids 0 of C0 and C2): the pair of its two slots
      // that was generated or imported last, since the reference does not name a slot.
      const DeviceKeyPair* pair = nullptr;
      for (const std::uint8_t slot : {static_cast<std::uint8_t>(family | 0x10), family}) {
        const auto found = device_pairs.find(slot);
        if (found != device_pairs.end() && found->second.written != 0 &&
            (!pair || found->second.written > pair->written)) {
          pair = &found->second;
        }
      }
      const Bytes* part = pair ? (private_use ? &pair->private_part : &pair->public_part) : nullptr;
      if (!part || part->empty()) return status(sw::kNotFound);
      (private_use ? parts.private_part : parts.public_part) = *part;
    } else {
      const std::uint8_t type = rsa ? (private_use ? 0x1B : 0x1A) : (private_use ? 0x1D : 0x1C);
      file = file_in(current, id, type);
      if (!file || file->content.empty()) return status(sw::kNotFound);
      (private_use ? parts.private_part : parts.public_part) = file->content;
    }
    at = 2;
  }
  const Pkey key = pkey_of(parts);
  if (!key) return status(sw::kBadData);
  const auto n = static_cast<std::size_t>(EVP_PKEY_get_size(key.get()));

  // u16 L, the input (none in an RSA verification), the signature, the code.
  if (body.size() < at + 2) return status(sw::kWrongLength);
  const std::size_t length = get_u16(body, at, p.order);
  at += 2;
  const bool rsa_verify = rsa && mode == kVerify;
  const std::size_t input_size = rsa_verify ? 0 : length;
  const std::size_t signature_size = mode != kVerify ? 0 : rsa ? n : kSm2Public;
  const std::size_t used = at + input_size + signature_size;
  const std::size_t extent = used + ((r.cla & kClaCodeBits) != 0 ? kCodeSize : 0);
  if (body.size() < extent || !r.blank_from(extent) || extent > r.max_data) return status(sw::kWrongLength);
  r.data_length = static_cast<std::uint32_t>(extent);
  View data = body.first(extent);
  std::optional<std::uint8_t> granted;
  if (const auto refusal = take_code(r, data, granted)) return status(*refusal);
  if (file && private_use && !permits(file->rights[0], granted)) return status(sw::kSecurity);
  const View input = body.subspan(at, input_size);
  const View signature = body.subspan(at + input_size, signature_size);

  std::optional<Bytes> output;
  switch (mode) {
    case kSign:
      if (rsa) {
        if (length != n) return status(sw::kWrongLength);
        output = run(key, Op::Decrypt, input);
      } else {
        if (length != kHalf) return status(sw::kWrongLength);
        const auto der = run(key, Op::Sign, input);
        if (der) output = signature_from_der(*der);
      }
      break;
    case kVerify:
      if (rsa) {
        if (length > n) return status(sw::kWrongLength);
        output = run(key, Op::Encrypt, signature);
      } else {
        if (length != kHalf) return status(sw::kWrongLength);
        if (!run(key, Op::Verify, input, RSA_NO_PADDING, signature_to_der(signature))) return status(sw::kBadSignature);
        output = Bytes{};
      }
      break;
    case kEncrypt:
      if (rsa) {
        if (length != n) return status(sw::kWrongLength);
        output = run(key, Op::Encrypt, input);
      } else {
        if (length == 0) return status(sw::kWrongLength);
        const auto der = run(key, Op::Encrypt, input);
        if (der) output = ciphertext_from_der(*der);
      }
      break;
    default:
      if (rsa) {
        if (length != n) return status(sw::kWrongLength);
        output = run(key, Op::Decrypt, input);
      } else {
        if (length <= kSm2Overhead) return status(sw::kWrongLength);
        output = run(key, Op::Decrypt, ciphertext_to_der(input));
      }
      break;
  }
  if (!output) return status(sw::kBadData);
  if (output->size() > r.length && !(mode == kVerify && !rsa)) return status(sw::kWrongLength);
  return Reply{sw::kOk, std::move(*output)};
}

Reply Token::Core::unwrap_session_key(Request& r) {
  const std::uint8_t algorithm = r.p1;
  if ((algorithm != kDes && algorithm != kAes && algorithm != kSm4) || r.p2 > kSm2Family) return status(sw::kBadP1P2);
  if ((r.cla & kClaPlain) != 0 && (p.features & kFeatureContainerAuth) == 0) return status(sw::kUnknownCla);
  const bool rsa = r.p2 == kRsaFamily;
  r.expected = r.length;
  const View body = r.body;
  if (body.size() < 4 || get_u16(body, 2, p.order) != 0) return status(sw::kWrongLength);
  Node* file = file_in(current, get_u16(body, 0, p.order), rsa ? 0x1B : 0x1D);
  if (!file || file->content.empty()) return status(sw::kNotFound);
  const Pkey key = pkey_of(KeyParts{.rsa = rsa, .public_part = {}, .private_part = file->content});
  if (!key) return status(sw::kBadData);
  const std::size_t code = (r.cla & kClaCodeBits) != 0 ? kCodeSize : 0;

  // An RSA block has the modulus's size; an SM2 ciphertext carries a key of one of the
  // algorithm's lengths, and only the right one decrypts.
  std::vector<std::size_t> sizes;
  if (rsa) {
    sizes = {static_cast<std::size_t>(EVP_PKEY_get_size(key.get()))};
  } else if (algorithm == kDes) {
    sizes = {kSm2Overhead + 8, kSm2Overhead + 16, kSm2Overhead + 24};
  } else if (algorithm == kAes) {
    sizes = {kSm2Overhead + 16, kSm2Overhead + 24, kSm2Overhead + 32};
  } else {
    sizes = {kSm2Overhead + 16};
  }
  std::optional<Bytes> value;
  for (const std::size_t size : sizes) {
    const std::size_t extent = 4 + size + code;
    if (body.size() < extent || !r.blank_from(extent) || extent > r.max_data) continue;
    r.data_length = static_cast<std::uint32_t>(extent);
    View data = body.first(extent);
    std::optional<std::uint8_t> granted;
    if (const auto refusal = take_code(r, data, granted)) return status(*refusal);
    if (!permits(file->rights[0], granted)) return status(sw::kSecurity);
    const View wrapped = body.subspan(4, size);
    value = rsa ? run(key, Op::Decrypt, wrapped, RSA_PKCS1_PADDING) : run(key, Op::Decrypt, ciphertext_to_der(wrapped));
    break;
  }
  if (r.data_length == 0) return status(sw::kWrongLength);
  const std::size_t size = value ? value->size() : 0;
  const bool fits = algorithm == kDes   ? size == 8 || size == 16 || size == 24
                    : algorithm == kAes ? size == 16 || size == 24 || size == 32
                                        : size == 16;
  if (!fits) return status(sw::kBadData);
  std::uint8_t id = 1;
  while (device_session_keys.contains(id)) ++id;
  if (id > kDeviceSlots) return status(sw::kNoSpace);
  device_session_keys[id] = SessionKey{algorithm, *value};
  return Reply{sw::kOk, {id, static_cast<std::uint8_t>(size)}};
}

}  // namespace sim
