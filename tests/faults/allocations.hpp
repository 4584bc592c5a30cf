// The test binary's global operator new counts the allocations made on the test thread while a
// Counted scope is open, and can make one of them fail with std::bad_alloc.
#pragma once

#include <cstddef>

namespace skf::faults {

struct Allocations {
  std::size_t counted = 0;  // allocations seen in Counted scopes since the last reset()
  std::size_t fail_at = 0;  // this one (from 1) throws; 0: none does
  bool failed = false;      // whether it was reached
};

// The counter of the whole binary; reset() starts a new count with no failure armed.
Allocations& allocations();
void reset_allocations(std::size_t fail_at = 0);

// Counts the allocations of the current thread while it lives.
class Counted {
 public:
  Counted();
  ~Counted();
  Counted(const Counted&) = delete;
  Counted& operator=(const Counted&) = delete;
};

}  // namespace skf::faults
