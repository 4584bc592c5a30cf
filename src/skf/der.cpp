#include "skf/der.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>

#include "base/bytes.hpp"

namespace skf {
namespace {

constexpr u8 kTagMask = 0x1F;
constexpr u8 kClassMask = 0xC0;
constexpr u8 kHighTagNumber = 0x1F;
constexpr u8 kMoreBytes = 0x80;  // in a high tag number's bytes, and the long form of a length
constexpr u8 kLowSeven = 0x7F;
constexpr u8 kIndefiniteLength = 0x80;
constexpr u32 kMaxTagBeforeShift = 0xFFFFFF;
constexpr std::size_t kMaxLengthBytes = 4;
constexpr u32 kMaxLength = 0x7FFFFFFF;

constexpr u8 kIntegerId = 0x02;
constexpr u8 kSequenceId = 0x30;
constexpr u32 kIntegerTag = 2;
constexpr u32 kBitStringTag = 3;
constexpr u8 kUncompressedPoint = 0x04;

// 1.2.840.113549.1.1.1, rsaEncryption of RFC 8017.
constexpr std::array<u8, 9> kRsaEncryption{0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x01, 0x01};

struct Header {
  u32 flags = 0;  // kDerConstructed, kDerIndefinite, and kDerError when the content runs past the input
  u32 tag = 0;
  u32 cls = 0;
  u32 length = 0;
  std::size_t size = 0;  // identifier and length bytes
};

// The header at the front of `input`, or nullopt when the header itself is malformed or cut off.
std::optional<Header> parse_header(Bytes input) {
  Reader in(input, Endian::Big);
  u8 id = 0;
  if (!in.read(id)) return std::nullopt;
  Header header;
  header.cls = id & kClassMask;
  header.flags = id & kDerConstructed;
  header.tag = id & kTagMask;
  if (header.tag == kHighTagNumber) {
    header.tag = 0;
    u8 piece = 0;
    do {
      if (!in.read(piece) || header.tag > kMaxTagBeforeShift) return std::nullopt;
      header.tag = (header.tag << 7) | (piece & kLowSeven);
    } while ((piece & kMoreBytes) != 0);
  }

  u8 first = 0;
  if (!in.read(first)) return std::nullopt;
  if (first == kIndefiniteLength) {
    header.flags |= kDerIndefinite;
  } else if ((first & kMoreBytes) == 0) {
    header.length = first;
  } else {
    const std::size_t count = first & kLowSeven;
    // The length bytes, and at least one byte after them, lie within the input.
    if (count < 1 || count > kMaxLengthBytes || in.remaining() <= count) return std::nullopt;
    u32 length = 0;
    for (std::size_t i = 0; i < count; ++i) {
      u8 byte = 0;
      if (!in.read(byte)) return std::nullopt;
      length = (length << 8) | byte;
    }
    if (length > kMaxLength) return std::nullopt;
    header.length = length;
  }
  header.size = in.position();
  if (header.length > in.remaining()) header.flags |= kDerError;
  return header;
}

// An element whose header and content lie within its parent.
struct Element {
  Header header;
  Bytes content;
};

// The elements of one parent's content, taken in order. Each must be error-free and fit in what
// remains of the parent.
class Elements {
 public:
  Elements() = default;
  explicit Elements(Bytes content) : rest_(content) {}

  [[nodiscard]] bool next(Element& element) {
    const std::optional<Header> header = parse_header(rest_);
    if (!header || (header->flags & kDerError) != 0) return false;
    element.header = *header;
    element.content = rest_.subspan(header->size, header->length);
    rest_ = rest_.subspan(header->size + header->length);
    return true;
  }

  // The next element's content, entered.
  [[nodiscard]] bool enter(Elements& inner) {
    Element element;
    if (!next(element)) return false;
    inner = Elements(element.content);
    return true;
  }

  [[nodiscard]] Bytes rest() const { return rest_; }

 private:
  Bytes rest_;
};

struct Integer {
  Bytes value;               // the content, without a sign byte in front of a high byte
  std::size_t element_size;  // header and content
};

// The INTEGER at the front of `input`; an indefinite length reads as an empty integer.
std::optional<Integer> parse_integer(Bytes input) {
  if (input.size() < 2 || input[0] != kIntegerId) return std::nullopt;
  const std::optional<Header> header = parse_header(input);
  if (!header || (header->flags & kDerError) != 0) return std::nullopt;
  Bytes value = input.subspan(header->size, header->length);
  if (value.size() >= 2 && value[0] == 0x00 && value[1] >= 0x80) value = value.subspan(1);
  return Integer{value, header->size + header->length};
}

// The next INTEGER of a sequence's content, and moves past it.
[[nodiscard]] bool next_integer(Reader& fields, Bytes& value) {
  const std::optional<Integer> integer = parse_integer(fields.rest());
  if (!integer) return false;
  value = integer->value;
  return fields.skip(integer->element_size);
}

void reverse(MutableBytes bytes) { std::reverse(bytes.begin(), bytes.end()); }

u32 ec_public_key(Bytes bits, u8* key, u32& key_length) {
  Reader in(bits);
  u8 form = 0;
  if (!in.read(form) || form != kUncompressedPoint) return 0;
  const Bytes point = in.rest();
  const auto length = static_cast<u32>(point.size());
  if (key == nullptr) {
    key_length = length;
    return 1;
  }
  if (key_length < length) return 0;
  key_length = length;
  const MutableBytes out(key, point.size());
  std::ranges::copy(point, out.begin());
  const std::size_t half = point.size() / 2;
  reverse(out.first(half));
  reverse(out.subspan(half, half));
  return 1;
}

u32 rsa_public_key(Bytes bits, u8* key, u32& key_length, u8* exponent) {
  Elements outer(bits);
  Elements numbers;
  Element modulus;
  if (!outer.enter(numbers) || !numbers.next(modulus) || modulus.header.tag != kIntegerTag) return 0;
  Bytes n = modulus.content;
  // A 1024- or 2048-bit modulus carries a sign byte in front.
  if (n.size() % 8 != 0) n = n.subspan(1);
  const auto length = static_cast<u32>(n.size());
  if (key == nullptr) {
    key_length = length;
    return 1;
  }
  if (key_length < length) return 0;
  Element e;
  if (!numbers.next(e) || e.header.tag != kIntegerTag || e.content.size() > 4) return 0;

  key_length = length;
  const MutableBytes out(key, n.size());
  std::ranges::copy(n, out.begin());
  reverse(out);
  if (exponent != nullptr) {
    std::memset(exponent, 0, 4);
    std::ranges::copy(e.content, exponent);
  }
  return 1;
}

}  // namespace

u32 der_get_object(const u8** cursor, u32* length, u32* tag, u32* cls, i32 remaining) {
  if (cursor == nullptr || *cursor == nullptr || length == nullptr || tag == nullptr || cls == nullptr ||
      remaining <= 0) {
    return kDerError;
  }
  const std::optional<Header> header = parse_header({*cursor, static_cast<std::size_t>(remaining)});
  if (!header) return kDerError;
  *length = header->length;
  *tag = header->tag;
  *cls = header->cls;
  *cursor += header->size;
  return header->flags;
}

i32 der_read_integer(const u8** cursor, u32* remaining, u8* output) {
  if (cursor == nullptr || *cursor == nullptr || remaining == nullptr) return 0;
  const std::optional<Integer> integer = parse_integer({*cursor, *remaining});
  if (!integer) return 0;
  if (output != nullptr) {
    std::ranges::copy(integer->value, output);
    *cursor += integer->element_size;
    *remaining -= static_cast<u32>(integer->element_size);
  }
  return static_cast<i32>(integer->value.size());
}

u8* der_int_to_width(u8* field, i32 count, i32 width) {
  if (field == nullptr || count < 0 || count > width) return nullptr;
  const MutableBytes out(field, static_cast<std::size_t>(width));
  const auto fill = static_cast<std::size_t>(width - count);
  // The ranges overlap: shift the number to the end of the field, then zero what it left.
  std::shift_right(out.begin(), out.end(), static_cast<std::ptrdiff_t>(fill));
  std::fill_n(out.begin(), fill, u8{0});
  return field + width;
}

void der_reverse_bytes(u8* buffer, u32 count) {
  if (buffer == nullptr) return;
  reverse({buffer, count});
}

u32 der_rsa_prikey_to_blob(const u8* der, u32 der_length, u8* output, u32* output_length) {
  if (der == nullptr || output_length == nullptr) return 0;
  const Bytes input(der, der_length);
  if (input.empty() || input[0] != kSequenceId) return 0;
  const std::optional<Header> sequence = parse_header(input);
  if (!sequence || sequence->flags != kDerConstructed || sequence->length < 2) return 0;
  Reader fields(input.subspan(sequence->size, sequence->length));

  Bytes version;
  Bytes modulus;
  if (!next_integer(fields, version) || version.empty()) return 0;
  if (!next_integer(fields, modulus) || modulus.empty()) return 0;
  const std::size_t k = modulus.size();
  const std::size_t half = k / 2;
  const u64 query_length = (u64{11} * k) / 2;
  const u64 written = u64{3} * k + u64{5} * half;
  if (query_length > std::numeric_limits<u32>::max()) return 0;
  if (output == nullptr) {
    *output_length = static_cast<u32>(query_length);
    return 1;
  }

  // Every number is read and measured against its field before anything is written.
  const std::array<std::size_t, 8> widths{k, k, k, half, half, half, half, half};  // n e d p q dp dq qinv
  std::array<Bytes, 8> numbers{modulus};
  for (std::size_t i = 1; i < numbers.size(); ++i) {
    if (!next_integer(fields, numbers[i])) return 0;
  }
  for (std::size_t i = 0; i < numbers.size(); ++i) {
    if (numbers[i].empty() || numbers[i].size() > widths[i]) return 0;
  }
  if (written > *output_length) return 0;

  Writer out({output, static_cast<std::size_t>(written)});
  for (std::size_t i = 0; i < numbers.size(); ++i) out.fill(0, widths[i] - numbers[i].size()).put(numbers[i]);
  *output_length = static_cast<u32>(out.size());
  return out.ok() ? 1 : 0;
}

u32 der_cert_get_pubkey(const u8* cert, u32 cert_length, u8* key, u32* key_length, u8* exponent) {
  if (cert == nullptr || key_length == nullptr) return 0;
  Elements top({cert, cert_length});
  Elements certificate;
  Elements tbs;
  if (!top.enter(certificate) || !certificate.enter(tbs)) return 0;

  // The to-be-signed fields up to the subject public key information: the explicit version,
  // serial number, signature algorithm, issuer, validity, subject; the version may be absent.
  Element field;
  if (!tbs.next(field)) return 0;
  const Header& first = field.header;
  const bool has_version = (first.flags & kDerConstructed) != 0 && first.cls == kDerContextSpecific && first.tag == 0;
  const int key_field = has_version ? 7 : 6;
  for (int i = 1; i < key_field; ++i) {
    if (!tbs.next(field)) return 0;
  }

  Elements key_info(field.content);
  Elements algorithm;
  Element oid;
  Element parameters;
  Element bit_string;
  if (!key_info.enter(algorithm) || !algorithm.next(oid) || !algorithm.next(parameters)) return 0;
  const bool rsa = std::ranges::equal(oid.content, kRsaEncryption);
  if (!key_info.next(bit_string) || bit_string.header.tag != kBitStringTag) return 0;
  Reader bits(bit_string.content);
  if (!bits.skip(1)) return 0;  // the count of unused bits
  return rsa ? rsa_public_key(bits.rest(), key, *key_length, exponent) : ec_public_key(bits.rest(), key, *key_length);
}

i32 skf_cert_pubkey_cmp(const u8* cert, u32 cert_length, const u8* key, i32 key_length) {
  std::array<u8, 1024> extracted{};
  std::array<u8, 4> exponent{};
  auto length = static_cast<u32>(extracted.size());
  if (der_cert_get_pubkey(cert, cert_length, extracted.data(), &length, exponent.data()) == 0) return -1;
  if (static_cast<i64>(length) != key_length) {
    const i64 difference = static_cast<i64>(length) - key_length;
    return static_cast<i32>(
        std::clamp<i64>(difference, std::numeric_limits<i32>::min(), std::numeric_limits<i32>::max()));
  }
  if (length == 0) return 0;
  if (key == nullptr) return -1;
  return std::memcmp(extracted.data(), key, length);
}

}  // namespace skf
