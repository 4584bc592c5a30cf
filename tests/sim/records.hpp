// The host's side of the key file, made by hand with libcrypto: records sealed under a MAC
// for each cipher index of secure messaging, the key file's template, device authentication
// under SM4, and the PIN proofs of the system (SM3 of the PIN's digest and a challenge).
#pragma once

#include "host.hpp"

namespace sim::testing {

inline const Bytes kSerial = text("SIM000000001");

inline Bytes derived_key() { return digest(EVP_md5(), kSerial); }

inline bool sixteen_byte_mac(int index) { return index >= 3; }
inline const EVP_CIPHER* mac_cipher(int index) {
  return index == 3 ? EVP_aes_128_cbc() : index == 4 ? EVP_sm4_cbc() : EVP_des_ede3_cbc();
}
inline const EVP_CIPHER* record_cipher(int index) {
  return index == 2 ? EVP_aes_128_ecb() : index == 4 ? EVP_sm4_ecb() : EVP_des_ede3_ecb();
}
inline std::size_t record_block(int index) { return index == 2 || index == 4 ? 16 : 8; }

// CBC-MAC of header and data: plain CBC with the challenge as IV for DES; for AES and SM4 each
// 8-byte block widened to 16 with zeros and the IV likewise. The first 4 bytes of the last block.
inline Bytes host_mac(int index, Bytes key, const Bytes& challenge, Bytes message) {
  message.resize((message.size() + 7) / 8 * 8, 0);
  Bytes iv = challenge;
  if (sixteen_byte_mac(index)) {
    Bytes wide;
    for (std::size_t at = 0; at < message.size(); at += 8) {
      wide.insert(wide.end(), message.begin() + static_cast<std::ptrdiff_t>(at),
                  message.begin() + static_cast<std::ptrdiff_t>(at + 8));
      wide.resize(wide.size() + 8, 0);
    }
    message = wide;
    iv.resize(16, 0);
  } else {
    key = cat(cat(Bytes(key.begin(), key.begin() + 8), Bytes(key.begin(), key.begin() + 8)),
              Bytes(key.begin(), key.begin() + 8));
  }
  Bytes out(message.size() + 32);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int n = 0;
  EVP_EncryptInit_ex(ctx, mac_cipher(index), nullptr, key.data(), iv.data());
  EVP_CIPHER_CTX_set_padding(ctx, 0);
  EVP_EncryptUpdate(ctx, out.data(), &n, message.data(), static_cast<int>(message.size()));
  EVP_CIPHER_CTX_free(ctx);
  const std::size_t last = static_cast<std::size_t>(n) - (sixteen_byte_mac(index) ? 16 : 8);
  return Bytes(out.begin() + static_cast<std::ptrdiff_t>(last), out.begin() + static_cast<std::ptrdiff_t>(last + 4));
}

// Command 14 data for one record: u32 length, record, zeros to 8 (and to the cipher's block),
// encrypted under `key`, then 4 MAC bytes over CLA 40, INS 98, P1, P2 and the ciphertext.
inline Bytes sealed(int index, const Bytes& key, const Bytes& challenge, std::uint8_t p1, std::uint8_t p2,
                    const Bytes& rec) {
  Bytes block(4, 0);
  put32le(block, 0, static_cast<std::uint32_t>(rec.size()));
  block = cat(block, rec);
  block.resize((block.size() + 7) / 8 * 8, 0);
  block.resize((block.size() + record_block(index) - 1) / record_block(index) * record_block(index), 0);
  const Bytes cipher = ecb(record_cipher(index), key, block);
  return cat(cipher, host_mac(index, key, challenge, cat({0x40, 0x98, p1, p2}, cipher)));
}

inline Bytes key_record(std::uint8_t type, std::uint8_t kind, std::uint8_t rights, std::uint8_t use, std::uint8_t tries,
                        const Bytes& key) {
  return cat({0, 1, type, kind, 0x0F, rights, use, tries, static_cast<std::uint8_t>(key.size()), 0xFF, tries, 0}, key);
}

struct Token14 {
  Host& host;
  int index;
  Bytes challenge() { return data_of(host.exchange(frame(0, 0x80, 1, 0, 8), 8)); }
  std::uint32_t send(std::uint8_t p1, std::uint8_t p2, const Bytes& data) {
    return status_of(host.exchange(frame(0x40, 0x98, p1, p2, static_cast<std::uint32_t>(data.size()), data)));
  }
  std::uint32_t write(const Bytes& key, std::uint8_t p1, std::uint8_t p2, const Bytes& rec) {
    return send(p1, p2, sealed(index, key, challenge(), p1, p2, rec));
  }
};

inline const Bytes kMasterFile{0x38, 0x11, 0x11, 0x0F, 0x0F, 0x00, 0x06, 0x00, 'T', 'o', 'l', 'm', 'a', 'r'};
inline Bytes key_file_template() {
  Bytes t{0x18, 0x0F, 0x0F, 0x0F, 0x0F, 0x00, 10, 0x00, 0x00, 0x01, 0, 0, 0x03, 0, 0, 0};
  t.resize(32, 0);
  return cat(t, text("Tolmar ISF"));
}

inline std::uint32_t authenticate(Host& host, const Bytes& key) {
  Bytes plain = data_of(host.exchange(frame(0, 0x80, 0, 0, 8), 8));
  plain.resize(16, 0);
  return status_of(host.exchange(frame(0, 0xA3, 0, 0, 16, ecb(EVP_sm4_ecb(), key, plain))));
}

inline Bytes pin_digest(const std::string& pin) { return digest(EVP_sm3(), text(pin)); }

// The proof of a PIN: SM3(SM3(PIN) || a fresh challenge of P1 0 with `length` bytes).
inline Bytes pin_proof(Host& host, const std::string& pin, std::uint32_t length = 32) {
  const Bytes challenge = data_of(host.exchange(frame(0, 0x80, 0, 0, length), length));
  return digest(EVP_sm3(), cat(pin_digest(pin), challenge));
}

// A new PIN's digest as a change or unblock carries it: ECB under the authorising PIN's digest.
inline Bytes sealed_digest(int index, const std::string& under, const std::string& pin) {
  return ecb(record_cipher(index), pin_digest(under), pin_digest(pin));
}

}  // namespace sim::testing
