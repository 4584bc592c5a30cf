// Key-transfer encryption and the padded software encryption that session-key import shares.
#include "devlib/keys/transfer.hpp"

#include <algorithm>
#include <array>

#include "base/kvr.hpp"
#include "base/range_table.hpp"
#include "base/secret.hpp"
#include "crypto/aes.hpp"
#include "crypto/des.hpp"
#include "crypto/sm4.hpp"
#include "devlib/token/file_system.hpp"

namespace skf::devlib {

namespace {

constexpr std::uint32_t kChallengeP1 = 1;
constexpr std::size_t kChallengeSize = 32;
constexpr std::size_t kHalf = 16;
constexpr std::size_t kDesKey = 8;
constexpr std::uint32_t kLengthPrefix = 4;

std::uint32_t size32(std::size_t size) { return static_cast<std::uint32_t>(size); }

// One cipher adapter: CBC encryption of whole blocks (the length a multiple of the block) from
// `input` to `output` of the same size. False when the key or IV is too short for it.
using Adapter = bool (*)(Bytes input, MutableBytes output, Bytes key, Bytes iv);

bool KV_SOFT_Encrypt1(Bytes input, MutableBytes output, Bytes key, Bytes iv) {
  if (key.size() < kDesKey || iv.size() < kDesKey) return false;
  KV_DES_CbcCrypt(input.data(), output.data(), input.size(), key.data(), iv.data(), 1);
  return true;
}

bool KV_SOFT_Encrypt3(Bytes input, MutableBytes output, Bytes key, Bytes iv) {
  if ((key.size() != 16 && key.size() != 24 && key.size() != 32) || iv.size() < kHalf) return false;
  std::array<std::uint8_t, kHalf> chain{};  // the AES mode updates its IV
  std::copy_n(iv.begin(), kHalf, chain.begin());
  KV_AES_Cbc(input.data(), output.data(), input.size(), key.data(), size32(key.size()), chain.data(), 1);
  return true;
}

bool KV_SOFT_Encrypt4(Bytes input, MutableBytes output, Bytes key, Bytes iv) {
  if (key.size() < kHalf || iv.size() < kHalf) return false;
  return KV_SM4_Cbc(key.data(), kHalf, iv.data(), kHalf, input.data(), output.data(), size32(input.size()), 0) == 1;
}

constexpr std::array<Adapter, 6> kAdapters{KV_SOFT_Encrypt1, KV_SOFT_Encrypt1, KV_SOFT_Encrypt3,
                                           KV_SOFT_Encrypt4, KV_SOFT_Encrypt1, KV_SOFT_Encrypt1};
constexpr std::array<Range<Adapter>, 1> kCiphers{{{1, 6, kAdapters}}};

Adapter adapter_of(std::uint32_t cipher_index) {
  return cipher_index > 6 ? nullptr : range_lookup<Adapter>(kCiphers, static_cast<std::int32_t>(cipher_index));
}

std::uint32_t round_up(std::uint32_t length, std::uint32_t block) { return (length + block - 1) / block * block; }

}  // namespace

std::uint32_t transfer_block(std::uint32_t cipher_index) { return cipher_index == 1 ? 8 : 16; }

std::uint32_t transfer_size(const DeviceObject& device, std::uint32_t length) {
  return round_up(length + kLengthPrefix, transfer_block(device.info_u32(devinfo::kKeyTransferCipher)));
}

std::uint32_t KV_SOFT_PadEncrypt(std::uint32_t cipher_index, Bytes data, MutableBytes output, Bytes key, Bytes iv) {
  const Adapter adapter = adapter_of(cipher_index);
  if (!adapter) return KVR_INTERNAL_ERROR;
  if (data.size() > kMaxTransferOutput) return KVR_INVALID_PARAM;
  const std::uint32_t padded = round_up(size32(data.size()), transfer_block(cipher_index));
  if (padded > kMaxTransferOutput || output.size() < padded) return KVR_INVALID_PARAM;
  SecretBytes plain(padded, 0);
  std::ranges::copy(data, plain.begin());
  return adapter(plain, output.first(padded), key, iv) ? KVR_SUCCESS : KVR_INVALID_PARAM;
}

std::uint32_t KV_KEY_WrapForTransfer(const Session& token, Bytes data, MutableBytes output,
                                     std::uint32_t* output_length) {
  const DeviceObject& device = token.device();
  if (data.size() > kMaxTransferData) return KVR_INVALID_PARAM;
  const std::uint32_t length = size32(data.size());
  const std::uint32_t cipher_index = device.info_u32(devinfo::kKeyTransferCipher);
  if (!adapter_of(cipher_index)) return KVR_INTERNAL_ERROR;
  const std::uint32_t wrapped = transfer_size(device, length);
  if (output.size() < wrapped) return KVR_INVALID_PARAM;

  SecretArray<kChallengeSize> challenge;
  if (const std::uint32_t failed = KV_DEV_GetChallenge(token, kChallengeP1, challenge.span())) return failed;
  SecretBytes plain(kLengthPrefix + length);
  store<u32>(MutableBytes(plain).first(kLengthPrefix), device.to_device(length), Endian::Little);
  std::ranges::copy(data, plain.begin() + kLengthPrefix);
  const Bytes key = Bytes(challenge.span()).first(kHalf);
  const Bytes iv = Bytes(challenge.span()).subspan(kHalf);
  if (const std::uint32_t failed = KV_SOFT_PadEncrypt(cipher_index, plain, output, key, iv)) return failed;
  if (output_length) *output_length = wrapped;
  return KVR_SUCCESS;
}

}  // namespace skf::devlib
