// The DER readers over vectors worked out by hand.
#include "skf/der.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>

#include "der_test_util.hpp"

namespace skf {
namespace {

using test::Buffer;
using test::cat;
using test::der;

Buffer repeat(u8 value, std::size_t count) { return Buffer(count, value); }

TEST(DerGetObject, HeadersAndTheirFlags) {
  // The expected flags combine 0x20 for a constructed element, 0x01 for an indefinite length and
  // 0x80 for an error. An element that merely runs past the input sets 0x80 but still delivers
  // length, tag and class and moves the cursor; a malformed header does none of this.
  struct Case {
    std::string what;
    Buffer input;
    u32 flags;
    u32 length;
    u32 tag;
    u32 cls;
    std::size_t header;  // how far the cursor moves
  };
  // In the context-specific case, 0xBF has its low five bits set, which announces a high tag. 0x81
  // adds 1 and says that more follows, 0x00 ends it: (1 << 7) | 0 = 128. The top bits give class
  // 0x80, bit 0x20 marks it constructed, and the length byte makes the header four bytes. The
  // largest length carries one byte after its header because a long form with nothing behind it
  // counts as malformed.
  const Case cases[] = {
      {"two length bytes", cat({{0x30, 0x82, 0x01, 0x00}, repeat(0xAB, 256)}), 0x20, 256, 16, 0x00, 4},
      {"indefinite", {0x30, 0x80}, 0x21, 0, 16, 0x00, 2},
      {"short form", {0x04, 0x03, 1, 2, 3}, 0x00, 3, 4, 0x00, 2},
      {"empty content", {0x05, 0x00}, 0x00, 0, 5, 0x00, 2},
      {"one length byte", cat({{0x04, 0x81, 0x80}, repeat(0, 0x80)}), 0x00, 0x80, 4, 0x00, 3},
      {"runs past the input", {0x04, 0x05, 1, 2, 3}, 0x80, 5, 4, 0x00, 2},
      {"constructed, runs past", cat({{0x30, 0x82, 0x01, 0x00}, repeat(0, 10)}), 0xA0, 256, 16, 0x00, 4},
      {"largest length", {0x30, 0x84, 0x7F, 0xFF, 0xFF, 0xFF, 0x00}, 0xA0, 0x7FFFFFFF, 16, 0x00, 6},
      {"context-specific, high tag", {0xBF, 0x81, 0x00, 0x01, 0xAA}, 0x20, 1, 128, 0x80, 4},
      {"application, high tag", {0x5F, 0x20, 0x01, 0xAA}, 0x00, 1, 32, 0x40, 3},
      {"private", {0xC1, 0x00}, 0x00, 0, 1, 0xC0, 2},
  };
  for (const Case& c : cases) {
    const Buffer input = c.input;  // exactly sized
    const u8* cursor = input.data();
    // Values that no case expects, so an output left unwritten fails the comparison.
    u32 length = 0xDEAD;
    u32 tag = 0xDEAD;
    u32 cls = 0xDEAD;
    EXPECT_EQ(der_get_object(&cursor, &length, &tag, &cls, static_cast<i32>(input.size())), c.flags) << c.what;
    EXPECT_EQ(length, c.length) << c.what;
    EXPECT_EQ(tag, c.tag) << c.what;
    EXPECT_EQ(cls, c.cls) << c.what;
    EXPECT_EQ(cursor, input.data() + c.header) << c.what;
  }
}

TEST(DerGetObject, MalformedHeadersLeaveEverythingAsItWas) {
  struct Case {
    std::string what;
    Buffer input;
  };
  // The last case pins the limit on high tags. Four bytes of seven set bits give 0x0FFFFFFF,
  // already above 0xFFFFFF, so the fifth may not be shifted in. A tag within the limit stays below
  // 0x80000000 after the shift. Likewise 0x80000000 is the first length refused, one above the
  // largest that the test before accepts.
  const Case cases[] = {
      {"five length bytes", {0x30, 0x85, 0x00, 0x00, 0x00, 0x01, 0x00, 0xAA}},
      {"127 length bytes", {0x30, 0xFF, 0x00, 0x01}},
      {"no length byte", {0x30}},
      {"length bytes with nothing after them", {0x30, 0x81, 0x05}},
      {"length bytes cut off", {0x30, 0x82, 0x01}},
      {"length above 0x7FFFFFFF", {0x30, 0x84, 0x80, 0x00, 0x00, 0x00, 0x00}},
      {"high tag cut off", {0x1F, 0x81}},
      {"high tag without a length", {0x1F, 0x05}},
      {"high tag above 0xFFFFFF before a shift", {0x1F, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F, 0x00}},
  };
  for (const Case& c : cases) {
    const Buffer input = c.input;
    const u8* cursor = input.data();
    // Small preset values that must survive, since a malformed header may not write its outputs.
    u32 length = 7;
    u32 tag = 7;
    u32 cls = 7;
    EXPECT_EQ(der_get_object(&cursor, &length, &tag, &cls, static_cast<i32>(input.size())), 0x80u) << c.what;
    EXPECT_EQ(cursor, input.data()) << c.what;
    EXPECT_EQ(length, 7u) << c.what;
  }
  // The remaining count, not the buffer, bounds the header.
  const Buffer input{0x04, 0x03, 1, 2, 3};
  const u8* cursor = input.data();
  u32 length = 0;
  u32 tag = 0;
  u32 cls = 0;
  // Four bytes remain: two for the header and two for content that claims three. The header itself
  // is sound, so the cursor moves past it even though the result is an error.
  EXPECT_EQ(der_get_object(&cursor, &length, &tag, &cls, 4), 0x80u);
  EXPECT_EQ(cursor, input.data() + 2);
  // With nothing left, or a negative count, not even the identifier may be read, and the cursor
  // stays where it is.
  for (i32 remaining : {0, -1}) {
    cursor = input.data();
    EXPECT_EQ(der_get_object(&cursor, &length, &tag, &cls, remaining), 0x80u);
    EXPECT_EQ(cursor, input.data());
  }
}

TEST(DerReadInteger, DropsOnlyASignByteAndStaysInsideTheElement) {
  struct Case {
    std::string what;
    Buffer input;
    i32 result;
    Buffer value;
  };
  // A length of 0x0101 is 257 content bytes: the sign byte 00, then C3 and 255 bytes of 5A.
  // Without the sign byte 256 remain, as in a 2048-bit modulus.
  Buffer sign_modulus{0x02, 0x82, 0x01, 0x01, 0x00, 0xC3};
  sign_modulus.resize(4 + 257, 0x5A);
  Buffer modulus_value{0xC3};
  modulus_value.resize(256, 0x5A);
  // A leading 00 is dropped only if the next byte has its top bit set: 00 80 becomes 80, but 00 7F
  // keeps both bytes. FF 80 also comes back unchanged, as the reader gives no meaning to a
  // negative sign. A result of 0 stands for refusal, which is why an empty INTEGER can't be told
  // from a malformed one.
  const Case cases[] = {
      {"single zero", {0x02, 0x01, 0x00}, 1, {0x00}},
      {"zero before a low byte", {0x02, 0x02, 0x00, 0x7F}, 2, {0x00, 0x7F}},
      {"sign byte", {0x02, 0x02, 0x00, 0x80}, 1, {0x80}},
      {"negative", {0x02, 0x02, 0xFF, 0x80}, 2, {0xFF, 0x80}},
      {"257 bytes with a sign byte", sign_modulus, 256, modulus_value},
      {"empty", {0x02, 0x00}, 0, {}},
      {"indefinite", {0x02, 0x80}, 0, {}},
      {"not an INTEGER", {0x03, 0x01, 0x00}, 0, {}},
      {"identifier only", {0x02}, 0, {}},
      {"runs past the input", {0x02, 0x03, 0x01, 0x02}, 0, {}},
      {"malformed length", {0x02, 0x85, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00}, 0, {}},
  };
  for (const Case& c : cases) {
    const Buffer input = c.input;
    const u8* cursor = input.data();
    auto remaining = static_cast<u32>(input.size());
    // Measuring moves nothing.
    EXPECT_EQ(der_read_integer(&cursor, &remaining, nullptr), c.result) << c.what;
    EXPECT_EQ(cursor, input.data()) << c.what;
    // Refused input has no value to read, so only the measuring call applies to it.
    if (c.result == 0) continue;
    // Sized by the measuring call, the way a caller is meant to pair the two calls.
    Buffer out(static_cast<std::size_t>(c.result));
    EXPECT_EQ(der_read_integer(&cursor, &remaining, out.data()), c.result) << c.what;
    EXPECT_EQ(out, c.value) << c.what;
    // The reading call consumes the whole element, header and dropped sign byte included, although
    // its result counts only the value bytes.
    EXPECT_EQ(cursor, input.data() + input.size()) << c.what;
    EXPECT_EQ(remaining, 0u) << c.what;
  }
  // The element must fit in the remaining count, whatever the buffer holds.
  const Buffer input{0x02, 0x02, 0x01, 0x02, 0x02, 0x01, 0x03};
  const u8* cursor = input.data();
  // The first element takes four bytes, so a count of three refuses it although the buffer holds
  // seven.
  u32 remaining = 3;
  EXPECT_EQ(der_read_integer(&cursor, &remaining, nullptr), 0);
  remaining = 7;
  u8 out[2] = {};
  EXPECT_EQ(der_read_integer(&cursor, &remaining, out), 2);
  // 7 - 4 = 3, exactly the second INTEGER, where the cursor now stands. This lets a caller read
  // numbers one after another with the same cursor and count.
  EXPECT_EQ(remaining, 3u);
  EXPECT_EQ(cursor, input.data() + 4);
}

TEST(DerIntToWidth, RightAlignsWithZerosInFront) {
  // The value sits at the front of its field with leftover bytes behind it. The move has to cope
  // with source and destination in the same buffer.
  Buffer field{0x01, 0x02, 0xEE, 0xEE};
  // The result points just past the field, which is where the next field of a blob would begin.
  EXPECT_EQ(der_int_to_width(field.data(), 2, 4), field.data() + 4);
  EXPECT_EQ(field, (Buffer{0x00, 0x00, 0x01, 0x02}));
  field = {0x01, 0x02, 0x03};
  EXPECT_EQ(der_int_to_width(field.data(), 3, 3), field.data() + 3);
  EXPECT_EQ(field, (Buffer{0x01, 0x02, 0x03}));
  // A length of zero is valid and clears the whole field.
  EXPECT_EQ(der_int_to_width(field.data(), 0, 3), field.data() + 3);
  EXPECT_EQ(field, (Buffer{0x00, 0x00, 0x00}));
  field = {0x01, 0x02, 0x03};
  // A value longer than the field, or a negative length, gives null and leaves the bytes alone.
  EXPECT_EQ(der_int_to_width(field.data(), 4, 3), nullptr);
  EXPECT_EQ(der_int_to_width(field.data(), -1, 3), nullptr);
  EXPECT_EQ(field, (Buffer{0x01, 0x02, 0x03}));
}

TEST(DerReverseBytes, ReversesInPlace) {
  // With an odd count the middle byte stays in place.
  Buffer odd{1, 2, 3, 4, 5};
  der_reverse_bytes(odd.data(), 5);
  EXPECT_EQ(odd, (Buffer{5, 4, 3, 2, 1}));
  Buffer even{1, 2, 3, 4};
  der_reverse_bytes(even.data(), 4);
  EXPECT_EQ(even, (Buffer{4, 3, 2, 1}));
  Buffer same{1, 2};
  // Counts of one and zero must change nothing.
  der_reverse_bytes(same.data(), 1);
  der_reverse_bytes(same.data(), 0);
  EXPECT_EQ(same, (Buffer{1, 2}));
}

// A private key with a 4-byte modulus, whose numbers are not those of a real key: the reader
// takes them as they stand. n and p carry sign bytes; dp and qinv are shorter than their fields.
struct HandKey {
  // Each member is a complete element with identifier and length, so a test can swap one for a
  // malformed element and leave the rest intact. The modulus without its sign byte has four bytes,
  // so k = 4: n, e and d get four-byte fields, the other five numbers two bytes each.
  Buffer version{0x02, 0x01, 0x00};
  Buffer n{0x02, 0x05, 0x00, 0xC1, 0xC2, 0xC3, 0xC4};
  Buffer e{0x02, 0x03, 0x01, 0x00, 0x01};
  Buffer d{0x02, 0x04, 0x51, 0x52, 0x53, 0x54};
  Buffer p{0x02, 0x03, 0x00, 0xE1, 0xE2};
  Buffer q{0x02, 0x02, 0x71, 0x72};
  Buffer dp{0x02, 0x01, 0x05};
  Buffer dq{0x02, 0x02, 0x33, 0x34};
  Buffer qinv{0x02, 0x01, 0x07};

  // The order is that of an RSAPrivateKey; the reader tells the numbers apart by position alone.
  [[nodiscard]] Buffer content() const { return cat({version, n, e, d, p, q, dp, dq, qinv}); }
  [[nodiscard]] Buffer encode() const { return der(0x30, {content()}); }
};

// Field by field: n is C1 to C4, e is 00 01 00 01, d is 51 to 54, p is E1 E2, q is 71 72, dp is 00
// 05, dq is 33 34 and qinv is 00 07. The version is checked but not stored.
const Buffer kHandKeyBlob{0xC1, 0xC2, 0xC3, 0xC4, 0x00, 0x01, 0x00, 0x01, 0x51, 0x52, 0x53,
                          0x54, 0xE1, 0xE2, 0x71, 0x72, 0x00, 0x05, 0x33, 0x34, 0x00, 0x07};

TEST(DerRsaPrivateKey, FillsRightAlignedFields) {
  const Buffer key = HandKey{}.encode();
  // 3 + 7 + 5 + 6 + 5 + 4 + 3 + 4 + 3 = 40. The cases that patch key[1] directly depend on this
  // one-byte length.
  ASSERT_EQ(key[1], 0x28);  // 40 content bytes, as counted by hand
  u32 length = 0;
  ASSERT_EQ(der_rsa_prikey_to_blob(key.data(), static_cast<u32>(key.size()), nullptr, &length), 1u);
  EXPECT_EQ(length, 22u);  // 11k/2 for k = 4

  Buffer out(22);  // exactly the capacity
  length = 22;
  ASSERT_EQ(der_rsa_prikey_to_blob(key.data(), static_cast<u32>(key.size()), out.data(), &length), 1u);
  EXPECT_EQ(length, 22u);
  EXPECT_EQ(out, kHandKeyBlob);
}

TEST(DerRsaPrivateKey, RefusesBeforeWriting) {
  struct Case {
    std::string what;
    Buffer input;
    // The exact size of the blob, so that cases which don't set it fail for their input and not
    // for lack of room.
    u32 capacity = 22;
  };
  // Encodes the key again after the change, so the outer length fits and the refusal must come
  // from the changed field itself.
  auto with = [](auto change) {
    HandKey key;
    change(key);
    return key.encode();
  };
  const Buffer good = HandKey{}.encode();
  Buffer short_sequence = good;
  // 40 - 3 = 37: the bytes of qinv are still in the input, so a reader that checked only against
  // the input's end would accept them.
  short_sequence[1] = static_cast<u8>(good[1] - HandKey{}.qinv.size());  // qinv lies outside the sequence
  Buffer indefinite = good;
  indefinite[1] = 0x80;
  Buffer not_a_sequence = good;
  not_a_sequence[0] = 0x31;
  // The oversized numbers start with a nonzero byte, so no sign byte can be dropped to make them
  // fit: e has five bytes for a field of four, p three for a field of two. The oversized qinv
  // matters most, because it comes last: a reader that wrote fields as it went would have filled
  // seven by then.
  const Case cases[] = {
      {"e longer than k", with([](HandKey& k) { k.e = {0x02, 0x05, 0x01, 0x00, 0x00, 0x00, 0x01}; })},
      {"d longer than k", with([](HandKey& k) { k.d = {0x02, 0x05, 0x01, 0x51, 0x52, 0x53, 0x54}; })},
      {"p longer than k/2", with([](HandKey& k) {
         k.p = {0x02, 0x03, 0x01, 0xE1, 0xE2};
       })},
      {"the last field longer than its field", with([](HandKey& k) {
         k.qinv = {0x02, 0x03, 0x07, 0x07, 0x07};
       })},
      {"empty dq", with([](HandKey& k) {
         k.dq = {0x02, 0x00};
       })},
      {"dq not an INTEGER", with([](HandKey& k) {
         k.dq = {0x04, 0x02, 0x33, 0x34};
       })},
      {"qinv missing", with([](HandKey& k) { k.qinv = {}; })},
      {"empty version", with([](HandKey& k) {
         k.version = {0x02, 0x00};
       })},
      {"version not an INTEGER", with([](HandKey& k) {
         k.version = {0x04, 0x01, 0x00};
       })},
      {"empty modulus", with([](HandKey& k) {
         k.n = {0x02, 0x00};
       })},
      {"a sequence shorter than its fields", short_sequence},
      {"indefinite sequence", indefinite},
      {"not a SEQUENCE", not_a_sequence},
      {"sequence of one byte", {0x30, 0x01, 0x02}},
      {"empty", {}},
      {"output one byte short", good, 21},
  };
  for (const Case& c : cases) {
    const Buffer input = c.input;
    Buffer out(c.capacity, 0xEE);
    u32 length = c.capacity;
    EXPECT_EQ(der_rsa_prikey_to_blob(input.data(), static_cast<u32>(input.size()), out.data(), &length), 0u) << c.what;
    // The filler must be intact, which shows that all checks come before the first write.
    EXPECT_EQ(out, Buffer(c.capacity, 0xEE)) << c.what;
  }
}

TEST(DerRsaPrivateKey, EveryPrefixAndEveryMutationStaysInside) {
  const Buffer good = HandKey{}.encode();
  for (std::size_t size = 0; size < good.size(); ++size) {
    const Buffer prefix(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(size));
    u32 length = 22;
    Buffer out(22);
    // The size query must refuse a cut key as well, not only the call that writes.
    EXPECT_EQ(der_rsa_prikey_to_blob(prefix.data(), static_cast<u32>(size), nullptr, &length), 0u) << size;
    EXPECT_EQ(der_rsa_prikey_to_blob(prefix.data(), static_cast<u32>(size), out.data(), &length), 0u) << size;
  }
  for (std::size_t at = 0; at < good.size(); ++at) {
    for (u8 value : test::kMutations) {
      Buffer input = good;
      input[at] = value;
      Buffer out(22);
      u32 length = 22;
      // Changing a byte inside a number still leaves a readable key, so success is allowed as long
      // as the length stays within the 22 bytes offered.
      if (der_rsa_prikey_to_blob(input.data(), static_cast<u32>(input.size()), out.data(), &length) == 1) {
        EXPECT_LE(length, 22u);
      }
    }
  }
}

// A certificate skeleton: the reader looks at positions, not at the names or dates.
Buffer certificate(const Buffer& key_info, bool with_version = true) {
  // The explicit version wrapper holds INTEGER 2, which stands for version 3.
  const Buffer version = der(0xA0, {{0x02, 0x01, 0x02}});
  const Buffer serial{0x02, 0x01, 0x01};
  const Buffer empty = der(0x30);
  // The four empty sequences take the places of signature algorithm, issuer, validity and subject.
  // The key is thus the seventh field with a version and the sixth without, and the reader has to
  // allow for both.
  const Buffer tbs = with_version ? der(0x30, {version, serial, empty, empty, empty, empty, key_info})
                                  : der(0x30, {serial, empty, empty, empty, empty, key_info});
  // The signature algorithm and a signature without any bits complete the outer sequence.
  return der(0x30, {tbs, empty, {0x03, 0x01, 0x00}});
}

// The RSA identifier has nine content bytes, the elliptic-curve one seven.
const Buffer kRsaOid{0x06, 0x09, 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x01, 0x01};
const Buffer kEcOid{0x06, 0x07, 0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x02, 0x01};
const Buffer kSm2Curve{0x06, 0x08, 0x2A, 0x81, 0x1C, 0xCF, 0x55, 0x01, 0x82, 0x2D};
const Buffer kNull{0x05, 0x00};

Buffer rsa_key_info(const Buffer& modulus, const Buffer& exponent) {
  // The algorithm comes first, then a BIT STRING. Its leading 00 says that no bits are unused; the
  // sequence of modulus and exponent follows.
  return der(0x30, {der(0x30, {kRsaOid, kNull}), der(0x03, {{0x00}, der(0x30, {modulus, exponent})})});
}
Buffer ec_key_info(const Buffer& point) {
  // Here the point follows the unused-bits byte directly, with no sequence around it.
  return der(0x30, {der(0x30, {kEcOid, kSm2Curve}), der(0x03, {{0x00}, point})});
}

// Nine content bytes, of which the leading 00 is a sign byte: the key read from it has eight.
const Buffer kModulus{0x02, 0x09, 0x00, 0x81, 0x82, 0x83, 0x84, 0x85, 0x86, 0x87, 0x88};
const Buffer kExponent{0x02, 0x03, 0x01, 0x00, 0x01};
// 04 marks an uncompressed point, X is 11 12 and Y is 21 22. Two-byte coordinates are enough
// because the reader only halves what follows the marker.
const Buffer kPoint{0x04, 0x11, 0x12, 0x21, 0x22};

struct PublicKey {
  u32 result = 0;
  Buffer key;
  Buffer exponent;
};

PublicKey read_key(const Buffer& cert, u32 capacity = 1024) {
  const Buffer input = cert;
  // The filler reveals bytes the reader didn't write, such as the exponent of an elliptic-curve
  // key.
  PublicKey out{0, Buffer(capacity, 0xEE), Buffer(4, 0xEE)};
  u32 length = capacity;
  out.result =
      der_cert_get_pubkey(input.data(), static_cast<u32>(input.size()), out.key.data(), &length, out.exponent.data());
  // Cut to the reported length only on success; after a refusal the key keeps its full capacity of
  // filler, so check `result` before using it.
  if (out.result == 1) out.key.resize(length);
  return out;
}

TEST(DerCertificate, ReadsRsaAndEllipticCurveKeysWithAndWithoutVersion) {
  for (bool with_version : {true, false}) {
    const PublicKey rsa = read_key(certificate(rsa_key_info(kModulus, kExponent), with_version));
    ASSERT_EQ(rsa.result, 1u) << with_version;
    // The sign byte is gone and the eight remaining bytes are reversed.
    EXPECT_EQ(rsa.key, (Buffer{0x88, 0x87, 0x86, 0x85, 0x84, 0x83, 0x82, 0x81})) << with_version;
    // The exponent is reversed too and filled with zeros at the end: 01 00 01 becomes 01 00 01 00.
    EXPECT_EQ(rsa.exponent, (Buffer{0x01, 0x00, 0x01, 0x00})) << with_version;

    const PublicKey ec = read_key(certificate(ec_key_info(kPoint), with_version));
    ASSERT_EQ(ec.result, 1u) << with_version;
    // Each half is turned round on its own: 11 12 becomes 12 11, and 21 22 becomes 22 21.
    EXPECT_EQ(ec.key, (Buffer{0x12, 0x11, 0x22, 0x21})) << with_version;
    EXPECT_EQ(ec.exponent, Buffer(4, 0xEE)) << with_version;  // no exponent for such a key
  }
  // A modulus whose length is a multiple of 8 keeps its first byte; a one-byte exponent.
  const PublicKey plain = read_key(certificate(rsa_key_info({0x02, 0x08, 1, 2, 3, 4, 5, 6, 7, 8}, {0x02, 0x01, 0x03})));
  ASSERT_EQ(plain.result, 1u);
  EXPECT_EQ(plain.key, (Buffer{8, 7, 6, 5, 4, 3, 2, 1}));
  EXPECT_EQ(plain.exponent, (Buffer{0x03, 0x00, 0x00, 0x00}));
}

TEST(DerCertificate, SizeQueryAndCapacity) {
  Buffer point{0x04};
  // Consecutive values make each byte's place visible: X is 1 to 32, Y is 33 to 64.
  for (u8 i = 1; i <= 64; ++i) point.push_back(i);
  const Buffer cert = certificate(ec_key_info(point));
  u32 length = 0;
  // A null output asks for the size only, and the exponent may be null as well.
  EXPECT_EQ(der_cert_get_pubkey(cert.data(), static_cast<u32>(cert.size()), nullptr, &length, nullptr), 1u);
  EXPECT_EQ(length, 64u);
  EXPECT_EQ(read_key(cert, 63).result, 0u);
  const PublicKey fits = read_key(cert, 64);
  ASSERT_EQ(fits.result, 1u);
  for (u8 i = 0; i < 32; ++i) {
    // key[0] is 32 and key[31] is 1; the second half runs from 64 down to 33.
    EXPECT_EQ(fits.key[i], 32 - i);
    EXPECT_EQ(fits.key[32 + i], 64 - i);
  }

  const Buffer rsa = certificate(rsa_key_info(kModulus, kExponent));
  EXPECT_EQ(der_cert_get_pubkey(rsa.data(), static_cast<u32>(rsa.size()), nullptr, &length, nullptr), 1u);
  // The size query already leaves out the sign byte, so the capacity it suggests is exact: 7 is
  // refused below and 8 accepted.
  EXPECT_EQ(length, 8u);
  EXPECT_EQ(read_key(rsa, 7).result, 0u);
  EXPECT_EQ(read_key(rsa, 8).result, 1u);
}

TEST(DerCertificate, RefusesWhatIsNotAKeyItCanRead) {
  // Differs from kRsaOid only in its last byte, so a check of the length or the first bytes alone
  // would take it for an RSA key.
  const Buffer sha1_rsa_oid{0x06, 0x09, 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x01, 0x05};
  const Buffer serial{0x02, 0x01, 0x01};
  struct Case {
    std::string what;
    Buffer cert;
  };
  // Most cases change one element and let the helpers compute the lengths around it, so the
  // refusal is due to that element. In the case with a field short, the key stands fifth where the
  // reader looks for it sixth.
  const Case cases[] = {
      {"compressed point", certificate(ec_key_info({0x03, 0x11, 0x12}))},
      {"no point at all", certificate(ec_key_info({}))},
      {"exponent of five bytes", certificate(rsa_key_info(kModulus, {0x02, 0x05, 0x01, 0x00, 0x00, 0x00, 0x01}))},
      {"exponent not an INTEGER", certificate(rsa_key_info(kModulus, {0x04, 0x03, 0x01, 0x00, 0x01}))},
      {"no exponent", certificate(rsa_key_info(kModulus, {}))},
      {"modulus not an INTEGER", certificate(rsa_key_info({0x04, 0x02, 0x01, 0x02}, kExponent))},
      {"key not in a BIT STRING",
       certificate(der(0x30, {der(0x30, {kEcOid, kSm2Curve}), der(0x04, {{0x00}, kPoint})}))},
      {"BIT STRING without its unused-bits byte", certificate(der(0x30, {der(0x30, {kEcOid, kSm2Curve}), der(0x03)}))},
      {"algorithm without parameters",
       certificate(der(0x30, {der(0x30, {kRsaOid}), der(0x03, {{0x00}, der(0x30, {kModulus, kExponent})})}))},
      // Another nine-byte identifier reads as an elliptic-curve key, which it is not.
      {"another algorithm", certificate(der(0x30, {der(0x30, {sha1_rsa_oid, kNull}),
                                                   der(0x03, {{0x00}, der(0x30, {kModulus, kExponent})})}))},
      {"a field short", der(0x30, {der(0x30, {serial, der(0x30), der(0x30), der(0x30), ec_key_info(kPoint)})})},
      {"empty", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(read_key(c.cert).result, 0u) << c.what;

  // An element running past its parent, though not past the input.
  Buffer cert = certificate(ec_key_info(kPoint));
  const Buffer spki = ec_key_info(kPoint);
  // Finds where the key information starts; the byte after its identifier is its length.
  const auto at = std::search(cert.begin(), cert.end(), spki.begin(), spki.end()) - cert.begin();
  // The content is 21 + 8 = 29 bytes, so the length becomes 28 and the BIT STRING ends one byte
  // beyond its parent. The outer lengths are unchanged, so only a check against the parent can
  // notice.
  cert[static_cast<std::size_t>(at) + 1] = static_cast<u8>(spki[1] - 1);  // one byte short for its BIT STRING
  EXPECT_EQ(read_key(cert).result, 0u);
}

TEST(DerCertificate, EveryPrefixAndEveryMutationStaysInside) {
  // One key of each kind, one certificate with a version and one without.
  for (const Buffer& good : {certificate(rsa_key_info(kModulus, kExponent)), certificate(ec_key_info(kPoint), false)}) {
    for (std::size_t size = 0; size < good.size(); ++size) {
      const Buffer prefix(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(size));
      EXPECT_EQ(read_key(prefix).result, 0u) << size;
    }
    for (std::size_t at = 0; at < good.size(); ++at) {
      for (u8 value : test::kMutations) {
        Buffer input = good;
        input[at] = value;
        // The unchanged RSA key needs eight bytes and the elliptic-curve key four, so each
        // capacity is an exact fit for one of them, and four is too small for the RSA key.
        for (u32 capacity : {8u, 4u}) {
          const PublicKey key = read_key(input, capacity);
          if (key.result == 1) {
            EXPECT_LE(key.key.size(), capacity);
          }
        }
      }
    }
  }
}

TEST(CertPublicKeyCompare, EqualLengthDifferenceOrUnreadable) {
  const Buffer cert = certificate(rsa_key_info(kModulus, kExponent));
  const auto size = static_cast<u32>(cert.size());
  // kModulus without its sign byte, reversed as the reader delivers it.
  const Buffer same{0x88, 0x87, 0x86, 0x85, 0x84, 0x83, 0x82, 0x81};
  EXPECT_EQ(skf_cert_pubkey_cmp(cert.data(), size, same.data(), 8), 0);
  Buffer other = same;
  // Only the last byte differs, so a comparison that stopped early would miss it.
  other[7] = 0x80;
  EXPECT_NE(skf_cert_pubkey_cmp(cert.data(), size, other.data(), 8), 0);
  // The six bytes given match the start of the key, yet a different length has a result of its
  // own, 2.
  EXPECT_EQ(skf_cert_pubkey_cmp(cert.data(), size, same.data(), 6), 2);
  // A certificate cut by one byte can't be read, which gives -1 and not a mismatch.
  EXPECT_EQ(skf_cert_pubkey_cmp(cert.data(), size - 1, same.data(), 8), -1);
  // Complete as a certificate, but its compressed point is no key the reader accepts, so the
  // result is again -1.
  const Buffer unreadable = certificate(ec_key_info({0x03, 0x11, 0x12}));
  EXPECT_EQ(skf_cert_pubkey_cmp(unreadable.data(), static_cast<u32>(unreadable.size()), same.data(), 8), -1);
}

}  // namespace
}  // namespace skf
