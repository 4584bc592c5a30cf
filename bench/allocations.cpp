// The program's operator new and delete over malloc and free, with a count. In a file of their
// own: where the compiler sees a replacement inlined beside its callers, it takes the free after a
// new for a mismatched pair.
#include "allocations.hpp"

#include <atomic>
#include <cstdlib>
#include <new>

namespace {

std::atomic<std::uint64_t> g_allocations{0};

}  // namespace

// The replacements stand in for the system's allocator, so they manage raw memory themselves.
// NOLINTBEGIN(cppcoreguidelines-no-malloc,cppcoreguidelines-owning-memory)
void* operator new(std::size_t size) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* memory = std::malloc(size == 0 ? 1 : size)) return memory;
  throw std::bad_alloc();
}
void operator delete(void* memory) noexcept { std::free(memory); }
void operator delete(void* memory, std::size_t /*size*/) noexcept { std::free(memory); }
// NOLINTEND(cppcoreguidelines-no-malloc,cppcoreguidelines-owning-memory)

namespace skf::bench {

std::uint64_t allocations_so_far() { return g_allocations.load(std::memory_order_relaxed); }

}  // namespace skf::bench
