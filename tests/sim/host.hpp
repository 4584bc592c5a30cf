// A hand-made host for the simulated machine: pass-through requests laid out byte by byte as
// the system defines them, tagged frames of device type 0x400, and the host's cryptography
// straight from libcrypto. Nothing here comes from the library.
#pragma once

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "sim/machine.hpp"

namespace sim::testing {

using Bytes = std::vector<std::uint8_t>;

inline void put32le(Bytes& b, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(v >> (8 * i));
}

// The 92-byte request header of one transfer: 56, path 0, target 1, lun 0, CDB 16, sense 24,
// direction, transfer length, time-out 200 or 10, data offset 92, sense offset 60, vendor CDB.
inline Bytes request_header(bool write, std::uint32_t transfer) {
  Bytes r(92, 0);
  r[0] = 56;
  r[4] = 1;
  r[6] = 16;
  r[7] = 24;
  r[8] = write ? 0 : 1;
  put32le(r, 12, transfer);
  put32le(r, 16, write ? 200 : 10);
  r[24] = 92;
  r[32] = 60;
  r[36] = write ? 0xC0 : 0xC1;
  r[40] = 0x04;
  r[44] = static_cast<std::uint8_t>(transfer / 512);
  return r;
}

inline std::uint32_t rounded(std::size_t n) { return static_cast<std::uint32_t>((n + 511) / 512 * 512); }

struct Host {
  Machine& machine;
  std::uint64_t id = 0;
  std::uint32_t error = 0;  // of the last control call

  Host(Machine& m, char letter) : machine(m) {
    const std::string path = std::string("\\\\.\\") + letter + ":";
    EXPECT_EQ(machine.open(path, id), 0U);
  }
  ~Host() { machine.close(id); }

  // One write; returns the SCSI status (0xFF when the control call failed).
  std::uint8_t write(const Bytes& data) {
    Bytes request = request_header(true, rounded(data.size()));
    request.insert(request.end(), data.begin(), data.end());
    request.resize(92 + rounded(data.size()), 0);
    Bytes out(65632, 0);
    std::uint32_t returned = 0;
    error = machine.control(id, kScsiPassThrough, request, out, returned);
    return error ? 0xFF : out[2];
  }

  Bytes read(std::size_t length) {
    Bytes buffer(65632, 0);
    const Bytes header = request_header(false, rounded(length));
    std::copy(header.begin(), header.end(), buffer.begin());
    std::uint32_t returned = 0;
    error = machine.control(id, kScsiPassThrough, buffer, std::span(buffer).first(92 + rounded(length)), returned);
    if (error || buffer[2] != 0) return {};
    return Bytes(buffer.begin() + 92, buffer.begin() + 92 + static_cast<std::ptrdiff_t>(length));
  }

  // A frame out and its answer back (header and `expected` data bytes).
  Bytes exchange(const Bytes& frame, std::size_t expected = 0) {
    EXPECT_EQ(write(frame), 0);
    return read(expected + 16);
  }
};

// A request frame of a little-endian token.
inline Bytes frame(std::uint8_t cla, std::uint8_t ins, std::uint8_t p1, std::uint8_t p2, std::uint32_t length,
                   const Bytes& data = {}) {
  Bytes f{0x53, 0x01, 0x20, 0x48, 0, 0, 0, 0, cla, ins, p1, p2, 0, 0, 0, 0};
  put32le(f, 4, length);
  f.insert(f.end(), data.begin(), data.end());
  return f;
}

// The status word of a little-endian answer.
inline std::uint32_t status_of(const Bytes& answer) {
  if (answer.size() < 12) return 0xFFFFFFFF;
  std::uint32_t word = 0;
  for (std::size_t i = 4; i > 0; --i) word = (word << 8) | answer[8 + i - 1];
  return word;
}

// The answer's data, as long as its length field says (within what was read).
inline Bytes data_of(const Bytes& answer) {
  if (answer.size() < 16) return {};
  std::size_t length = 0;
  for (std::size_t i = 4; i > 0; --i) length = (length << 8) | answer[4 + i - 1];
  length = std::min(length, answer.size() - 16);
  return Bytes(answer.begin() + 16, answer.begin() + 16 + static_cast<std::ptrdiff_t>(length));
}

inline Bytes cat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

inline Bytes text(const std::string& s) { return Bytes(s.begin(), s.end()); }

// libcrypto's ECB, no padding. DES takes key bytes 0-7 (as three-key DES with one key).
inline Bytes ecb(const EVP_CIPHER* cipher, Bytes key, const Bytes& data) {
  if (cipher == EVP_des_ede3_ecb())
    key = cat(cat(Bytes(key.begin(), key.begin() + 8), Bytes(key.begin(), key.begin() + 8)),
              Bytes(key.begin(), key.begin() + 8));
  Bytes out(data.size() + 32);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int n = 0;
  int tail = 0;
  EVP_EncryptInit_ex(ctx, cipher, nullptr, key.data(), nullptr);
  EVP_CIPHER_CTX_set_padding(ctx, 0);
  EVP_EncryptUpdate(ctx, out.data(), &n, data.data(), static_cast<int>(data.size()));
  EVP_EncryptFinal_ex(ctx, out.data() + n, &tail);
  EVP_CIPHER_CTX_free(ctx);
  out.resize(static_cast<std::size_t>(n + tail));
  return out;
}

inline Bytes digest(const EVP_MD* md, const Bytes& data) {
  Bytes out(EVP_MAX_MD_SIZE);
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), out.data(), &n, md, nullptr);
  out.resize(n);
  return out;
}

}  // namespace sim::testing
