// The token's firmware: its state and its command handlers, spread over the files of sim/ by
// subject (frames, file system, binary files, PINs, secure messaging, device commands, digests).
// Internal to sim/.
#pragma once

#include <algorithm>
#include <array>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "sim/token.hpp"
#include "sim/wire.hpp"

namespace sim {

// A record of a key file: a key, a PIN digest or the device-authentication key.
struct KeyRecord {
  std::uint8_t key_type = 0;
  std::uint8_t rights = 0x0F;  // who may overwrite it
  std::uint8_t use = 0;        // the security level it grants when proven
  std::uint8_t max_tries = 0;
  std::uint8_t tries = 0;
  bool still_default = true;  // a PIN as its record was written, not yet changed or unblocked
  Bytes key;
};

// Record kinds of the key file (byte 3 of a record; derived-key records read 0).
namespace record {
inline constexpr std::uint8_t kDerived = 0;
inline constexpr std::uint8_t kUserPin = 1;
inline constexpr std::uint8_t kDeviceKey = 2;
inline constexpr std::uint8_t kAdminPin = 4;
}  // namespace record

inline constexpr std::uint8_t kDirectoryType = 0x38;
inline constexpr std::uint8_t kKeyFileType = 0x18;
inline constexpr std::uint16_t kMasterFile = 0x3F00;
inline constexpr std::uint16_t kKeyFile = 0x3F01;

// A key pair of the device itself (file ids 0), its parts in the layouts of the key files.
struct DeviceKeyPair {
  Bytes public_part;
  Bytes private_part;
  std::uint64_t written = 0;  // when it was last generated or imported (Core::device_pair_writes)
};

// A session key: the algorithm byte it was loaded with (0x81 DES, 0x82 AES, 0x84 SM4) and its value.
struct SessionKey {
  std::uint8_t algorithm = 0;
  Bytes key;
};

struct Node {
  std::uint16_t fid = 0;
  std::uint8_t type = 0;
  std::array<std::uint8_t, 4> rights{};
  std::uint8_t flag = 0;  // byte 5 of the template
  std::string name;
  std::uint32_t size = 0;
  Bytes content;
  std::map<std::uint8_t, KeyRecord> records;        // a key file's records by kind
  std::map<std::uint8_t, SessionKey> session_keys;  // a session-key file's keys by id
  Node* parent = nullptr;
  std::vector<std::unique_ptr<Node>> children;

  [[nodiscard]] bool directory() const { return type == kDirectoryType; }
};

inline std::unique_ptr<Node> make_node(std::uint16_t fid, std::uint8_t type, std::array<std::uint8_t, 4> rights,
                                       std::string name, std::uint32_t size = 0) {
  auto node = std::make_unique<Node>();
  node->fid = fid;
  node->type = type;
  node->rights = rights;
  node->name = std::move(name);
  node->size = size;
  return node;
}

// One command frame as the token received it.
struct Request {
  std::uint8_t cla = 0;
  std::uint8_t ins = 0;
  std::uint8_t p1 = 0;
  std::uint8_t p2 = 0;
  std::uint8_t entry_cla = 0;  // what the profile ORs into every CLA, taken off `cla`; MACs cover it
  std::uint32_t length = 0;    // the header's length field: Le, or the data length
  View body;                   // everything the host wrote after the 16-byte header
  std::uint32_t max_data = 0;  // the token's maximum command data
  std::uint32_t data_length = 0;
  std::uint32_t expected = 0;

  // The length field read as the data length; none when it runs past what was written, beyond
  // what the token takes, or when more than that was written (the rest of the block is zero).
  std::optional<View> data() {
    if (length > body.size() || length > max_data || !blank_from(length)) return std::nullopt;
    data_length = length;
    return body.first(length);
  }
  // The length field read as the expected answer length of a command that carries no data; none
  // when data follows the header.
  std::optional<std::uint32_t> le() {
    expected = length;
    if (!blank_from(0)) return std::nullopt;
    return length;
  }
  // Whether nothing but zeros follows the first `used` bytes of the body.
  [[nodiscard]] bool blank_from(std::size_t used) const {
    return std::all_of(body.begin() + static_cast<std::ptrdiff_t>(std::min(used, body.size())), body.end(),
                       [](std::uint8_t b) { return b == 0; });
  }
};

struct Reply {
  std::uint16_t status = sw::kOk;
  Bytes data;
};

inline Reply status(std::uint16_t word) { return Reply{word, {}}; }

// The CLA modifier bits that ask for an authentication code at the end of the data: with the
// user or administrator PIN (0x20), by fingerprint (0x04), with the administrator PIN (0x10).
inline constexpr std::uint8_t kClaCode = 0x20;
inline constexpr std::uint8_t kClaCodeFingerprint = 0x04;
inline constexpr std::uint8_t kClaCodeAdmin = 0x10;
inline constexpr std::uint8_t kClaPlain = 0x08;
inline constexpr std::uint8_t kClaMac = 0x40;
inline constexpr std::uint8_t kClaCodeBits = kClaCode | kClaCodeFingerprint | kClaCodeAdmin;
inline constexpr std::size_t kCodeSize = 32;          // an authentication code, and a PIN digest
inline constexpr std::uint32_t kLastDigestIndex = 6;  // digest indexes 0-6 all name SM3

struct Token::Core {
  explicit Core(Personality personality);

  Personality p;
  std::unique_ptr<Node> mf;
  Node* current = nullptr;       // the current directory
  Node* current_file = nullptr;  // the current elementary file, if any
  Bytes auth_challenge;          // the last challenge of P1 0
  Bytes mac_challenge;           // the last challenge of P1 1
  bool device_authenticated = false;
  std::map<const Node*, std::uint8_t> pin_levels;  // per application: the level a PIN verification gave
  std::uint32_t used_bytes = 0;
  std::uint8_t device_parameter = 0;
  std::vector<Bytes> management_writes;
  std::map<std::uint8_t, DeviceKeyPair> device_pairs;  // by P1 of the key commands
  std::uint64_t device_pair_writes = 0;
  std::map<std::uint8_t, SessionKey> device_session_keys;  // by key id
  unsigned management_erases = 0;
  Bytes agreement_secret;  // seals the sponsor's temporary key between the steps of an agreement

  Trace trace;
  unsigned busy = 0;
  std::optional<Corruption> corruption;
  bool unreachable = false;
  Bytes answer;  // what the next read returns
  bool answer_is_identity = false;

  // apdu_frames.cpp
  Bytes chained;  // data of the chained APDUs until the command they belong to arrives
  std::uint8_t chain_next = 0;
  Bytes transmit(View command);

  // frames.cpp
  void take_block(View block);
  void give_block(std::span<std::uint8_t> out);
  [[nodiscard]] Bytes frame(const Reply& reply) const;
  Bytes encode(const Reply& reply);  // the frame, damaged when a corruption is pending
  Reply execute(Request& request);

  // file_system.cpp
  void build_file_system();
  Reply select(Request& request);
  Reply create(Request& request);
  Reply remove(Request& request);
  Reply list(Request& request);
  Reply set_label(Request& request);
  Reply erase(Request& request);
  [[nodiscard]] Node* application_of(Node* directory) const;
  [[nodiscard]] Node* key_file(Node* directory) const;
  [[nodiscard]] bool permits(std::uint8_t rights, std::optional<std::uint8_t> granted) const;
  void reset_volatile();

  // binary_files.cpp
  Reply read_binary(Request& request);
  Reply write_binary(Request& request);

  // pin_commands.cpp
  Reply pin_info(Request& request);
  Reply verify_pin(Request& request);
  Reply change_pin(Request& request);
  Reply unblock_pin(Request& request);
  [[nodiscard]] KeyRecord* pin_record(std::uint8_t kind) const;  // of the current application
  // Checks a proof of `pin` and counts the try: none when it holds, else the status word.
  std::optional<std::uint16_t> try_pin(KeyRecord& pin, View code);

  // secure_messaging.cpp
  Reply challenge(Request& request);
  Reply write_record(Request& request);
  // Splits off and checks the authentication code that the CLA asks for: the level it grants
  // (none without a code), or the status word of a refusal.
  std::optional<std::uint16_t> take_code(const Request& request, View& data, std::optional<std::uint8_t>& granted);
  // Whether `code` is SM3(SM3(PIN) || the last challenge of P1 0) for the digest that `pin` keeps.
  [[nodiscard]] bool proves(const KeyRecord& pin, View code) const;
  // ECB decryption with the secure-messaging cipher of the device (none for an unknown index).
  [[nodiscard]] std::optional<Bytes> decrypt(View key, View data) const;
  [[nodiscard]] Bytes derived_key() const;

  // key_commands.cpp
  Reply generate_pair(Request& request);
  Reply import_pair(Request& request);
  Reply read_key(Request& request);
  // The key-transfer decryption under the last challenge of P1 1: the payload that the encrypted
  // `data` carries after its u32 length, or the status word of a refusal.
  std::optional<std::uint16_t> unwrap_transfer(View data, Bytes& payload) const;

  // asymmetric_commands.cpp
  Reply asymmetric_operation(Request& request);
  Reply unwrap_session_key(Request& request);
  Reply key_agreement(Request& request);

  // session_keys.cpp
  Reply import_session_key(Request& request);
  Reply session_cipher(Request& request);
  Reply delete_session_key(Request& request);

  // digest_commands.cpp
  Reply digest(Request& request);  // INS B4: P2 chooses one of the four below
  Reply digest_init(Request& request);
  Reply digest_update(Request& request);
  Reply digest_final(Request& request);
  Reply z_value(Request& request);

  // device_commands.cpp
  Reply device_info(Request& request);
  Reply query_byte(Request& request);
  Reply reset_security(Request& request);
  Reply device_auth(Request& request);
  Reply internal_auth(Request& request);
  Reply manage(Request& request);
  Reply device_param(Request& request);
  [[nodiscard]] KeyRecord* device_key();

  // fingerprint_commands.cpp
  struct Fingerprint {
    std::uint8_t id = 0;
    Bytes name;  // 32 bytes
    Bytes finger;
  };
  std::map<const Node*, std::vector<Fingerprint>> fingerprints;  // per application, in enrolment order
  std::map<const Node*, Bytes> finger_values;                    // per application: the value that a match hands over
  std::optional<Bytes> sensor;                                   // the finger on the sensor
  Bytes fingerprint_module = Bytes(6, 0);                        // the module's information
  Reply fp_register(Request& request);
  Reply fp_match(Request& request);
  Reply fp_unregister(Request& request);
  Reply fp_list(Request& request);
  Reply fp_info(Request& request);
  Reply fp_status(Request& request);
  // The level that `code` grants when it proves the current application's fingerprint value (the
  // user PIN's, as that PIN's code would); none when it does not.
  [[nodiscard]] std::optional<std::uint8_t> fingerprint_level(View code) const;
};

}  // namespace sim
