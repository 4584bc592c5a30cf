// The token's command trace: one decoded entry per frame it answered, for tests to read.
#pragma once

#include <cstdint>
#include <vector>

namespace sim {

struct TraceEntry {
  bool identity = false;  // the identity probe, not a command frame
  std::uint8_t cla = 0;
  std::uint8_t ins = 0;
  std::uint8_t p1 = 0;
  std::uint8_t p2 = 0;
  std::uint32_t data_length = 0;  // command data the token took
  std::uint32_t expected = 0;     // answer length the host asked for (0: none)
  std::uint16_t status = 0;

  bool operator==(const TraceEntry&) const = default;
};

using Trace = std::vector<TraceEntry>;

}  // namespace sim
