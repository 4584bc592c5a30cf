// A hostile token: every answer that the library reads from the token comes from the fuzzer's
// input, on the real flows through the exports (tagged frames) and the function list (APDUs to a
// reader). The first byte chooses the flow; the rest are the answers, each a u16 length and its
// bytes, in the order the library asks for them. Seeds are recorded good traffic
// (token_answers_record).
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "answer_machine.hpp"
#include "sim/personality.hpp"
#include "token_flows.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const auto flow = static_cast<skf::fuzz::Flow>(data[0] & 1);
  auto machine = std::make_shared<skf::fuzz::AnswerMachine>(skf::fuzz::split_answers(std::span(data + 1, size - 1)));
  skf::platform::install_machine(machine);
  static const sim::Personality personality{};
  const std::span<const std::uint8_t, 16> key(personality.device_key.data(), 16);
  if (flow == skf::fuzz::Flow::Tagged) {
    skf::fuzz::run_tagged_flow(key);
  } else {
    skf::fuzz::run_apdu_flow(key);
  }
  skf::platform::install_machine(nullptr);
  return 0;
}
