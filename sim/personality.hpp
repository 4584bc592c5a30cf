// What makes one simulated token differ from another: its byte order, its cipher and digest
// indexes, its feature flags and limits, the texts and serial number of its device information,
// its capacity, and the constants of its firmware protocol. A token is built from one of these.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace sim {

enum class ByteOrder { Little, Big };

// One record of the extended device information: u32 tag, u32 length, value.
struct Tlv {
  std::uint32_t tag = 0;
  std::vector<std::uint8_t> value;
};

struct Personality {
  // The device type whose frames the token speaks: 0x400 (tagged frames in vendor SCSI commands),
  // 0x100 and 0x102 (SD mailbox file), 0x101 (SD sectors), 0x200 and 0x201 (ISO APDUs through a
  // reader), 0x202 (its own frame through a reader), 0x800 (USB pipes) or 0x900 (CD-ROM).
  std::uint32_t device_type = 0x400;
  ByteOrder order = ByteOrder::Little;

  // Device information record.
  std::uint32_t version = 1;  // 2 or more announces the extended information
  std::array<std::uint32_t, 6> symmetric_caps{0x3, 0x7, 0x1, 0x3, 0, 0};  // DES, AES, SM1, SM4, SM6, SSF33
  std::uint32_t hash_caps = 0x0B;                                         // SM3, SHA-1, SHA-256
  std::uint32_t asymmetric_caps = 0x0F;                                   // RSA and SM2
  std::uint32_t device_auth_algorithm = 4;                                // 1 DES, 3 AES, 4 SM4
  std::uint32_t key_transfer_cipher = 4;
  std::uint32_t sm_digest_index = 0;
  std::uint32_t sm_cipher_index = 4;  // 1-4
  std::uint32_t max_command_data = 2048;
  std::uint32_t max_ecc_data = 256;
  std::uint32_t features = 0;
  std::uint32_t alternative_transfer_limit = 0;  // meaningful with feature 0x100
  std::string chip_model = "KV-SIM-CHIP";
  std::string firmware = "KV-SIM V1.2";
  std::string further_text = "simulated token";
  std::vector<std::uint8_t> serial{0x53, 0x49, 0x4D, 0x30, 0x30, 0x30, 0x30, 0x30, 0x30, 0x30, 0x30, 0x31};
  std::string printable_serial = "SIM000000001";
  std::vector<Tlv> extended;  // returned when version >= 2

  // Capacity: how many directories, and how many elementary files besides its key file, one
  // directory holds; and the bytes of all files together.
  std::uint32_t files_per_directory = 64;
  std::uint32_t total_bytes = 256 * 1024;

  // A blank token has no file system (no master file) until one is created.
  bool blank = false;
  // The master file's name and the device-authentication key of a token that is not blank.
  std::string label = "Tolmar";
  std::vector<std::uint8_t> device_key{0x31, 0x32, 0x33, 0x34, 0x35, 0x36, 0x37, 0x38,
                                       0x31, 0x32, 0x33, 0x34, 0x35, 0x36, 0x37, 0x38};
  std::uint8_t device_key_tries = 6;

  // Constants of the firmware protocol.
  std::array<std::uint8_t, 16> identity_probe{'K', 'V', '-', 'P', 'R', 'O', 'B', 'E',
                                              '-', 'S', 'K', 'F', '-', '0', '0', '1'};
  std::array<std::uint8_t, 16> identity_reply{'K', 'V', '-', 'T', 'O', 'K', 'E', 'N',
                                              '-', 'S', 'K', 'F', '-', 'A', 'C', 'K'};
  std::uint8_t erase_guard_p1 = 0x45;
  std::uint8_t erase_guard_p2 = 0x52;
};

// The 304-byte device information record as the token sends it (every u32 in its byte order),
// with the free space it has now.
std::vector<std::uint8_t> device_information(const Personality& personality, std::uint32_t free_bytes);
// The extended information: the TLV records in the token's byte order.
std::vector<std::uint8_t> extended_information(const Personality& personality);

}  // namespace sim
