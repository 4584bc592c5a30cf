// Positional DER readers (X.690) for what hosts hand the layer in encoded form: a PKCS#1
// RSAPrivateKey (RFC 8017, A.1.2) becomes the fixed-width fields of the device library's RSA key
// record, and an X.509 certificate (RFC 5280) yields its subject public key. They check only what
// they need to find their fields; every length read from the input is checked against what
// remains of its parent element before it is used, and nothing is written before it is measured
// against its field.
#pragma once

#include "base/types.hpp"

namespace skf {

// Flags returned by der_get_object.
inline constexpr u32 kDerConstructed = 0x20;
inline constexpr u32 kDerIndefinite = 0x01;
inline constexpr u32 kDerError = 0x80;  // alone: a malformed header; added: content runs past the input

// The context-specific class, as it stands in bits 7-6 of the identifier byte.
inline constexpr u32 kDerContextSpecific = 0x80;

// Reads one element header from the `remaining` bytes at *cursor: stores the content length, tag
// number and class, moves *cursor past the header and returns the constructed and indefinite
// flags, with kDerError added when the content runs past the input. A malformed header returns
// kDerError alone and leaves everything as it was.
u32 der_get_object(const u8** cursor, u32* length, u32* tag, u32* cls, i32 remaining);

// Reads an INTEGER that lies within the *remaining bytes at *cursor and returns its length, a sign
// byte in front of a high byte not counted; 0 for anything else, and for an empty integer. A null
// `output` only measures. Otherwise `output` must hold the measured length: the content is copied
// there and *cursor and *remaining move past the element.
i32 der_read_integer(const u8** cursor, u32* remaining, u8* output);

// Right-aligns the `count` bytes at the front of `field` in a field of `width` bytes, with zero
// bytes in front, and returns field + width; nullptr, with nothing changed, when count is negative
// or above the width.
u8* der_int_to_width(u8* field, i32 count, i32 width);

// Reverses `count` bytes in place.
void der_reverse_bytes(u8* buffer, u32 count);

// Reads a PKCS#1 RSAPrivateKey into n, e, d of k bytes each and p, q, dp, dq, qinv of k/2 bytes
// each, big-endian and right-aligned, where k is the length of the modulus. With a null `output`
// stores 11k/2 in *output_length. Otherwise *output_length is the capacity of `output` on entry
// and the bytes written (3k + 5(k/2)) on return. Returns 1, or 0 with nothing written when the
// input is not such a key, a number is empty or longer than its field, or the output is too small.
u32 der_rsa_prikey_to_blob(const u8* der, u32 der_length, u8* output, u32* output_length);

// Reads a certificate's subject public key: for RSA the modulus least significant byte first, and
// the public exponent's bytes at the start of the zeroed 4-byte `exponent` (when given); for any
// other key the X and Y halves of the uncompressed point, each least significant byte first.
// *key_length is the capacity of `key` on entry and the key's length on return; a null `key`
// only stores the length. Returns 1, or 0 when the key cannot be read or does not fit.
u32 der_cert_get_pubkey(const u8* cert, u32 cert_length, u8* key, u32* key_length, u8* exponent);

// Compares the certificate's public key, in the form der_cert_get_pubkey gives it, with `key`:
// 0 when equal, -1 when the certificate's key cannot be read, otherwise the difference of the
// lengths or the byte comparison of the keys.
i32 skf_cert_pubkey_cmp(const u8* cert, u32 cert_length, const u8* key, i32 key_length);

}  // namespace skf
