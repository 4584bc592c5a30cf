// The device object: one open token. It names the library object whose driver reaches the
// token, the token's command codec, the byte order in which the token exchanges numbers, the
// cached device information and extended information, and the in-memory key under which
// PIN-derived values are kept.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/bytes.hpp"
#include "base/secret.hpp"
#include "devlib/codec/codec.hpp"
#include "devlib/core/attribute_list.hpp"
#include "devlib/core/library.hpp"
#include "devlib/core/registry.hpp"

std::uint32_t KV_DEV_Enum(std::uint32_t library, char** list);
std::uint32_t KV_DEV_Open(std::uint32_t library, const char* name, std::uint32_t* device);

namespace skf::devlib {

inline constexpr std::uint32_t kTagDevice = 0x48444556;  // 'HDEV'

// The device information record (KV_DEVINFO) that command 0 returns: a wire format. The u32
// fields at kFixedFields are put into host order on receipt; the other bytes stay as received.
namespace devinfo {
inline constexpr std::size_t kSize = 304;
inline constexpr std::size_t kMark = 0;  // 0x12345678 in the token's order
inline constexpr std::size_t kVersion = 4;
inline constexpr std::size_t kSymmetricCaps = 8;  // six u32: DES, AES, SM1, SM4, SM6, SSF33
inline constexpr std::size_t kHashCaps = 40;
inline constexpr std::size_t kAsymmetricCaps = 48;
inline constexpr std::size_t kDevAuthAlgorithm = 56;
inline constexpr std::size_t kKeyTransferCipher = 64;
inline constexpr std::size_t kSmDigest = 68;
inline constexpr std::size_t kSmCipher = 72;
inline constexpr std::size_t kTotalSpace = 76;
inline constexpr std::size_t kFreeSpace = 80;
inline constexpr std::size_t kMaxCommandData = 84;
inline constexpr std::size_t kMaxEccData = 88;
inline constexpr std::size_t kFeatures = 128;
inline constexpr std::size_t kChipModel = 132;  // 32 bytes of text
inline constexpr std::size_t kFirmware = 164;   // 32 bytes of text
inline constexpr std::size_t kExtraText = 196;  // 32 bytes of text
inline constexpr std::size_t kSerialLength = 228;
inline constexpr std::size_t kSerial = 232;
inline constexpr std::size_t kSerialSize = 16;
inline constexpr std::size_t kPrintableSerialLength = 248;
inline constexpr std::size_t kPrintableSerial = 252;  // 40 bytes
inline constexpr std::size_t kAltTransfer = 300;
inline constexpr std::array<std::size_t, 25> kFixedFields{4,  24, 28, 32, 36, 40,  44,  48,  52,  56,  60,  64, 68,
                                                          72, 76, 80, 84, 88, 124, 128, 228, 248, 292, 296, 300};
inline constexpr std::uint32_t kMaxCommandDataLimit = 0x10000;

// Feature flags at kFeatures.
inline constexpr std::uint32_t kFeatureContainerAuth = 0x1;
inline constexpr std::uint32_t kFeatureAltTransfer = 0x100;  // kAltTransfer is valid
// 0x200, fingerprint list entries of 37 bytes: kFeatureLongFingerEntries (fingerprint.hpp).
inline constexpr std::uint32_t kFeatureCallerRights = 0x400;
inline constexpr std::uint32_t kFeatureSecondListing = 0x800;
}  // namespace devinfo

using DeviceInfo = std::array<std::uint8_t, devinfo::kSize>;

// Byte-order flags of a device.
inline constexpr std::uint16_t kOrderSwapWords = 1;  // the token's u32 order differs from the host's
inline constexpr std::uint16_t kOrderDeviceBigEndian = 2;
inline constexpr std::uint16_t kOrderHostBigEndian = 4;  // never set: the library runs little-endian

struct DeviceObject {
  std::uint32_t tag = kTagDevice;
  // The family (mask 0x7000000) and bit-length (mask 0xF00) bits of the keys made or read on it.
  std::uint32_t key_word = 0;
  std::uint32_t special_chip = 0;  // the chip model contains "4820T-V"
  std::uint32_t handle = 0;
  DeviceInfo info{};
  std::string name;
  std::shared_ptr<LibraryObject> library;
  std::unique_ptr<codec::Codec> codec;
  std::uint16_t order_flags = 0;
  bool swap_words = false;   // SwapWord reverses each u32 field
  bool swap_numbers = true;  // SwapNumber reverses big numbers
  std::uintptr_t shared_value = 0;
  // Opens of this device through other library objects: each holds a reference of this device's
  // library object, which goes with that open's close. Guarded by opens_guard, which also keeps
  // a close from taking the last reference while a second open adds one.
  std::mutex opens_guard;
  std::uint32_t shared_opens = 0;
  SecretArray<32> mem_key;
  std::vector<std::uint8_t> extended;
  std::unique_ptr<AttributeList> attributes;

  // A u32 field of the cached information (already in host order when the field is fixed).
  [[nodiscard]] std::uint32_t info_u32(std::size_t offset) const {
    return load<u32>(Bytes(info).subspan(offset, 4), Endian::Little);
  }
  [[nodiscard]] bool has_feature(std::uint32_t flag) const { return (info_u32(devinfo::kFeatures) & flag) != 0; }

  // The device's byte-order functions: SwapWord for u32 fields, SwapNumber for key numbers.
  void swap_word(MutableBytes field) const;
  void swap_number(MutableBytes number) const;
  // The order of the u16 and u32 fields that the token exchanges.
  [[nodiscard]] Endian word_order() const { return swap_words ? Endian::Big : Endian::Little; }
  [[nodiscard]] std::uint32_t device_type() const { return library ? library->device_type : 0; }
  // The most data one command carries, as the device information says, held to one frame.
  [[nodiscard]] std::uint32_t command_data() const {
    return std::min(info_u32(devinfo::kMaxCommandData), codec::kMaxTransfer);
  }
  // Device types behind a card reader, which read files in pieces of at most 251 bytes.
  [[nodiscard]] bool reader_attached() const {
    const std::uint32_t type = device_type();
    return type == 0x200 || type == 0x201 || type == 0x203;
  }
  // A u32 in the order the token exchanges it; the swap is its own inverse, so this also reads one.
  [[nodiscard]] std::uint32_t to_device(std::uint32_t value) const;

  // What the codec needs of this device.
  [[nodiscard]] codec::DeviceLink link() const;
};

// The search callback of opening: an object without a name never matches.
[[nodiscard]] bool KV_DEV_CompareName(const DeviceObject& device, const char* name);

// Chooses SwapWord, SwapNumber and the order flags from the byte-order mark; -1 for an unknown
// mark.
std::int32_t KV_DEV_SetByteOrder(DeviceObject& device);

// Drops one open of a registered device: the number of opens left, or at the last the token
// closed through its driver and 0; KVR_INVALID_PARAM when the device is not registered. A close
// (slot 16) passes `with_library`: it also lets go of the library reference of a shared open.
std::uint32_t drop_open(Registry& registry, DeviceObject& device, bool with_library);

// Reads (or re-reads) the device information and the extended information, under the transport
// lock.
std::uint32_t KV_DEV_Info(DeviceObject& device);

}  // namespace skf::devlib
