// Replaces every form of the global operator new and delete, so that what the library allocates
// with new on the test thread is counted and the armed allocation fails as a full heap would.
// Memory comes from malloc, which LeakSanitizer watches as before.
#include "faults/allocations.hpp"

#include <cstdlib>
#include <new>

namespace skf::faults {

namespace {

// Each replaced operator new goes through one gate that decides whether the request is counted,
// refused or simply served. The gate needs two things: this per-thread flag, raised by a Counted
// scope, and one process-wide record holding the count and the armed number. A test resets the
// record, opens scopes around the calls it studies, then reads the record before resetting again.
thread_local bool counting = false;

Allocations& state() {
  static Allocations all;
  return all;
}

// False when this allocation is the one to fail.
bool allowed() {
  if (!counting) return true;
  Allocations& all = state();
  // The count is at least 1 here, so a fail_at of 0 never matches. With fail_at 3, the third
  // request is refused and the fourth succeeds, which lets a caller retry after the failure.
  if (++all.counted != all.fail_at) return true;
  all.failed = true;
  return false;
}

void* allocate(std::size_t size, std::size_t alignment = 0) {
  if (!allowed()) return nullptr;
  // malloc(0) may return null, which would pass for a failed allocation.
  if (size == 0) size = 1;
  if (alignment == 0) return std::malloc(size);  // NOLINT(cppcoreguidelines-no-malloc)
  // The size is rounded up to a multiple of the alignment, as aligned_alloc expects: 100 bytes at
  // alignment 64 become 128.
  return std::aligned_alloc(alignment, (size + alignment - 1) / alignment * alignment);
}

void* allocate_or_throw(std::size_t size, std::size_t alignment = 0) {
  void* memory = allocate(size, alignment);
  if (!memory) throw std::bad_alloc();
  return memory;
}

}  // namespace

Allocations& allocations() { return state(); }

// Replaces the whole record, so the count and the failed flag are cleared too; read them first.
void reset_allocations(std::size_t fail_at) { state() = Allocations{.fail_at = fail_at}; }

// A flag, not a depth: scopes must not nest, since the inner one's end would stop the outer one's
// counting.
Counted::Counted() { counting = true; }
Counted::~Counted() { counting = false; }

}  // namespace skf::faults

using skf::faults::allocate;
using skf::faults::allocate_or_throw;

// NOLINTBEGIN(cppcoreguidelines-no-malloc, misc-new-delete-overloads)
void* operator new(std::size_t size) { return allocate_or_throw(size); }
void* operator new[](std::size_t size) { return allocate_or_throw(size); }
// Here an armed failure reaches the caller as null; a throw would end the program through
// noexcept.
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return allocate(size); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return allocate(size); }
void* operator new(std::size_t size, std::align_val_t alignment) {
  return allocate_or_throw(size, static_cast<std::size_t>(alignment));
}
void* operator new[](std::size_t size, std::align_val_t alignment) {
  return allocate_or_throw(size, static_cast<std::size_t>(alignment));
}
void* operator new(std::size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept {
  return allocate(size, static_cast<std::size_t>(alignment));
}
void* operator new[](std::size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept {
  return allocate(size, static_cast<std::size_t>(alignment));
}

// free takes memory from both malloc and aligned_alloc, and null, so every form below can ignore
// its size and alignment.
void operator delete(void* memory) noexcept { std::free(memory); }
void operator delete[](void* memory) noexcept { std::free(memory); }
void operator delete(void* memory, std::size_t) noexcept { std::free(memory); }
void operator delete[](void* memory, std::size_t) noexcept { std::free(memory); }
void operator delete(void* memory, const std::nothrow_t&) noexcept { std::free(memory); }
void operator delete[](void* memory, const std::nothrow_t&) noexcept { std::free(memory); }
void operator delete(void* memory, std::align_val_t) noexcept { std::free(memory); }
void operator delete[](void* memory, std::align_val_t) noexcept { std::free(memory); }
void operator delete(void* memory, std::size_t, std::align_val_t) noexcept { std::free(memory); }
void operator delete[](void* memory, std::size_t, std::align_val_t) noexcept { std::free(memory); }
void operator delete(void* memory, std::align_val_t, const std::nothrow_t&) noexcept { std::free(memory); }
void operator delete[](void* memory, std::align_val_t, const std::nothrow_t&) noexcept { std::free(memory); }
// NOLINTEND(cppcoreguidelines-no-malloc, misc-new-delete-overloads)
