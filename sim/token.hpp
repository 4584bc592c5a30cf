// One simulated token: the device behind a drive letter. The machine hands it the blocks that
// the host writes with the vendor command 0xC0 and asks it for the blocks read with 0xC1; in
// between the token checks the identity probe or runs the command frame it was given. Tests
// steer it (busy, corrupted or unreachable) and read what it did.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "sim/personality.hpp"
#include "sim/trace.hpp"

namespace sim {

// How the next answer is damaged.
enum class Corruption { WrongTag, Short, BadStatus };

class Token {
 public:
  explicit Token(Personality personality);
  ~Token();
  Token(const Token&) = delete;
  Token& operator=(const Token&) = delete;

  [[nodiscard]] const Personality& personality() const;

  // What the token answered, in order.
  [[nodiscard]] Trace trace() const;
  void clear_trace();

  // The next `answers` reads of a command answer report busy (0x5A5A) before the real answer.
  void make_busy(unsigned answers);
  // The next command answer is damaged.
  void corrupt_next(Corruption corruption);
  // While set, every control call on the token's volume fails as with a removed device.
  void set_unreachable(bool unreachable);
  [[nodiscard]] bool unreachable() const;

  // What the host sent with the management command (P1 7, P2 1), and how often it asked to erase.
  [[nodiscard]] std::vector<std::vector<std::uint8_t>> management_writes() const;
  [[nodiscard]] unsigned management_erases() const;
  [[nodiscard]] std::uint8_t device_parameter() const;
  [[nodiscard]] bool device_authenticated() const;
  [[nodiscard]] unsigned device_key_tries() const;  // 0 when the token has no device key
  [[nodiscard]] std::string label() const;          // the master file's name ("" when blank)

  // What the token keeps of a key, for tests: the content of the key file at this path of file
  // ids from the master file, or a part of the device's pair of this P1 (family code, with 0x10
  // for the first pair); empty when there is none.
  [[nodiscard]] std::vector<std::uint8_t> key_file(const std::vector<std::uint16_t>& path) const;
  [[nodiscard]] std::vector<std::uint8_t> device_key(std::uint8_t p1, bool private_part) const;

  // The sensor of the fingerprint module: a finger, as the data that tells it from other fingers,
  // rests on it until it is lifted.
  void touch_sensor(std::vector<std::uint8_t> finger);
  void lift_finger();
  // The 6 bytes of information that the module reports (zeros until set).
  void set_fingerprint_module(std::vector<std::uint8_t> info);

  // Power lost and back: the security state, the challenges and the current directory reset.
  void power_cycle();

  // The transport side. `write` takes the data of one 0xC0 command, `read` fills the data of one
  // 0xC1 command; both return the SCSI status (0 good).
  std::uint8_t write(std::span<const std::uint8_t> data);
  std::uint8_t read(std::span<std::uint8_t> data);
  // The reader side: one APDU (device types 0x200, 0x201) or 0x202 frame in, its answer out,
  // ending in the status word.
  std::vector<std::uint8_t> transmit(std::span<const std::uint8_t> command);

  struct Core;  // the firmware: state and command handlers

 private:
  mutable std::mutex mutex_;
  std::unique_ptr<Core> core_;
};

}  // namespace sim
