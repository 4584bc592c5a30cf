// Memory that a layer hands to the layer above (name lists, certificates, key-id lists), which
// gives it back through that layer's free operation. One allocator serves every layer.
#pragma once

#include <cstddef>
#include <memory>

namespace skf {

// A zeroed block of `count` elements; throws std::bad_alloc.
template <typename T>
T* allocate_for_caller(std::size_t count) {
  auto bytes = std::make_unique<std::byte[]>(count * sizeof(T));
  return reinterpret_cast<T*>(bytes.release());
}

// Releases a block of allocate_for_caller; null is accepted.
inline void free_for_caller(void* block) { std::unique_ptr<std::byte[]> owner(static_cast<std::byte*>(block)); }

}  // namespace skf
