// The token's command trace: one decoded entry per frame it answered, for tests to read.
#pragma once

#include <cstdint>
#include <cstdio>
#include <ostream>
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

// "00 91 00 01 data 2 expect 82 -> 9000", or "identity -> 9000": how a failing test shows it.
inline std::ostream& operator<<(std::ostream& out, const TraceEntry& e) {
  char line[64];
  if (e.identity) {
    std::snprintf(line, sizeof line, "identity -> %04X", e.status);
  } else {
    std::snprintf(line, sizeof line, "%02X %02X %02X %02X data %u expect %u -> %04X", e.cla, e.ins, e.p1, e.p2,
                  e.data_length, e.expected, e.status);
  }
  return out << line;
}

using Trace = std::vector<TraceEntry>;

}  // namespace sim
