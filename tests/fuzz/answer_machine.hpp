// A machine whose token answers come from outside: a drive E: that takes SCSI pass-through
// requests and a smart-card reader, both answered from a list of recorded (or fuzzed) answers.
// With an inner machine it passes every call on and records the answers instead, so that a good
// flow against the simulated token becomes a seed of the fuzzer.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <deque>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "platform/native/machine.hpp"

namespace skf::fuzz {

inline constexpr char kDrive = 'E';
inline constexpr const char* kReader = "Fuzz Reader 0";
inline constexpr const char* kReaderSerial = "FUZZ0001";
inline constexpr std::uint8_t kAtr[] = {0x3B, 0x9F, 0x95, 0x81, 0x31};

using Answer = std::vector<std::uint8_t>;

// The input's answers: records of a u16 length (little-endian) and its bytes; a record cut short
// is taken as it stands.
inline std::deque<Answer> split_answers(std::span<const std::uint8_t> input) {
  std::deque<Answer> answers;
  while (input.size() >= 2) {
    const std::size_t length =
        std::min<std::size_t>(std::size_t{input[0]} | std::size_t{input[1]} << 8, input.size() - 2);
    answers.emplace_back(input.begin() + 2, input.begin() + 2 + static_cast<std::ptrdiff_t>(length));
    input = input.subspan(2 + length);
  }
  return answers;
}

inline void append_answer(std::vector<std::uint8_t>& out, std::span<const std::uint8_t> answer) {
  const std::size_t length = std::min<std::size_t>(answer.size(), 0xFFFF);
  out.push_back(static_cast<std::uint8_t>(length));
  out.push_back(static_cast<std::uint8_t>(length >> 8));
  out.insert(out.end(), answer.begin(), answer.begin() + static_cast<std::ptrdiff_t>(length));
}

class AnswerMachine final : public platform::Machine {
 public:
  // Replays `answers`; once they run out, the token is gone.
  explicit AnswerMachine(std::deque<Answer> answers) : answers_(std::move(answers)) {}
  // Records what `inner` answers.
  explicit AnswerMachine(std::shared_ptr<platform::Machine> inner) : inner_(std::move(inner)) {}

  [[nodiscard]] const std::vector<std::uint8_t>& recorded() const { return recorded_; }
  [[nodiscard]] std::size_t answers_left() const { return answers_.size(); }

  [[nodiscard]] std::string drive_roots() const override { return inner_ ? inner_->drive_roots() : "E:\\"; }
  [[nodiscard]] std::uint32_t drive_type(char letter) const override {
    if (inner_) return inner_->drive_type(letter);
    return letter == kDrive ? kRemovable : kNoRoot;
  }
  std::uint32_t open(const std::string& path, std::uint64_t& id) override {
    if (inner_) return inner_->open(path, id);
    id = 1;
    return path == "\\\\.\\E:" ? 0 : kFileNotFound;
  }
  std::uint32_t control(std::uint64_t id, std::uint32_t code, std::span<const std::uint8_t> in,
                        std::span<std::uint8_t> out, std::uint32_t& returned) override {
    const bool read = code == kScsiPassThrough && in.size() >= kData && in[kDirection] == kDataIn;
    if (inner_) {
      const std::uint32_t result = inner_->control(id, code, in, out, returned);
      if (result == 0 && read && returned >= kData) {
        auto data = out.subspan(kData, returned - kData);
        // The sectors' trailing zeros are padding: replay fills them in again.
        const auto end = std::find_if(data.rbegin(), data.rend(), [](std::uint8_t b) { return b != 0; });
        append_answer(recorded_, data.first(static_cast<std::size_t>(data.rend() - end)));
      }
      return result;
    }
    returned = 0;
    if (code != kScsiPassThrough) return 0;
    if (in.size() < kData || out.size() < kData) return kInvalidParameter;
    std::memmove(out.data(), in.data(), kData);
    out[kScsiStatus] = 0;
    returned = static_cast<std::uint32_t>(kData);
    if (!read) return 0;
    if (answers_.empty()) return kDeviceNotConnected;
    const Answer answer = std::move(answers_.front());
    answers_.pop_front();
    auto data = out.subspan(kData);
    std::fill(data.begin(), data.end(), std::uint8_t{0});
    std::copy_n(answer.begin(), std::min(answer.size(), data.size()), data.begin());
    returned = static_cast<std::uint32_t>(out.size());
    return 0;
  }
  void close(std::uint64_t id) override {
    if (inner_) inner_->close(id);
  }

  std::uint32_t card_establish(std::uint64_t& context) override {
    if (inner_) return inner_->card_establish(context);
    context = 1;
    return 0;
  }
  void card_release(std::uint64_t context) override {
    if (inner_) inner_->card_release(context);
  }
  std::uint32_t card_list_readers(std::uint64_t context, std::string& names) override {
    if (inner_) return inner_->card_list_readers(context, names);
    names = std::string(kReader) + '\0';
    return 0;
  }
  std::uint32_t card_connect(std::uint64_t context, const std::string& reader, std::uint64_t& card,
                             std::uint32_t& protocol) override {
    if (inner_) return inner_->card_connect(context, reader, card, protocol);
    card = 1;
    protocol = kProtocolT1;
    return reader == kReader ? 0 : kCardUnknownReader;
  }
  std::uint32_t card_attribute(std::uint64_t card, std::uint32_t attribute, std::span<std::uint8_t> buffer,
                               std::uint32_t& length) override {
    if (inner_) return inner_->card_attribute(card, attribute, buffer, length);
    const std::string serial = kReaderSerial;
    const std::span<const std::uint8_t> value =
        attribute == kAttributeAtr ? std::span<const std::uint8_t>(kAtr)
                                   : std::span(reinterpret_cast<const std::uint8_t*>(serial.data()), serial.size());
    length = 0;
    if (value.size() > buffer.size()) return kCardInsufficientBuffer;
    std::copy(value.begin(), value.end(), buffer.begin());
    length = static_cast<std::uint32_t>(value.size());
    return 0;
  }
  std::uint32_t card_transmit(std::uint64_t card, std::span<const std::uint8_t> command, std::span<std::uint8_t> answer,
                              std::uint32_t& received) override {
    if (inner_) {
      const std::uint32_t result = inner_->card_transmit(card, command, answer, received);
      if (result == 0) append_answer(recorded_, answer.first(received));
      return result;
    }
    received = 0;
    if (answers_.empty()) return kCardRemoved;
    const Answer next = std::move(answers_.front());
    answers_.pop_front();
    if (next.size() > answer.size()) return kCardInsufficientBuffer;
    std::copy(next.begin(), next.end(), answer.begin());
    received = static_cast<std::uint32_t>(next.size());
    return 0;
  }
  void card_disconnect(std::uint64_t card) override {
    if (inner_) inner_->card_disconnect(card);
  }

 private:
  // The system's SCSI pass-through request (x64 layout): its status, direction and data offsets.
  static constexpr std::uint32_t kScsiPassThrough = 0x4D004;
  static constexpr std::size_t kScsiStatus = 2;
  static constexpr std::size_t kDirection = 8;
  static constexpr std::uint8_t kDataIn = 1;
  static constexpr std::size_t kData = 92;
  static constexpr std::uint32_t kNoRoot = 1;
  static constexpr std::uint32_t kRemovable = 2;
  static constexpr std::uint32_t kFileNotFound = 2;
  static constexpr std::uint32_t kInvalidParameter = 87;
  static constexpr std::uint32_t kDeviceNotConnected = 1167;
  static constexpr std::uint32_t kProtocolT1 = 2;
  static constexpr std::uint32_t kAttributeAtr = 0x00090303;
  static constexpr std::uint32_t kCardInsufficientBuffer = 0x80100008;
  static constexpr std::uint32_t kCardUnknownReader = 0x80100009;
  static constexpr std::uint32_t kCardRemoved = 0x80100069;

  std::shared_ptr<platform::Machine> inner_;
  std::deque<Answer> answers_;
  std::vector<std::uint8_t> recorded_;
};

}  // namespace skf::fuzz
