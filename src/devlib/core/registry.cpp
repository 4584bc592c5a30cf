#include "devlib/core/registry.hpp"

#include <mutex>
#include <new>

namespace skf::devlib {

namespace {
std::mutex registry_guard;
std::shared_ptr<Registry>& registry_slot() {
  static std::shared_ptr<Registry> registry;
  return registry;
}
}  // namespace

std::shared_ptr<Registry> current_registry() {
  const std::lock_guard lock(registry_guard);
  return registry_slot();
}

std::shared_ptr<Registry> open_registry() {
  const std::lock_guard lock(registry_guard);
  auto& registry = registry_slot();
  if (!registry) {
    try {
      registry = std::make_shared<Registry>();
    } catch (const std::bad_alloc&) {
      return nullptr;
    }
  }
  return registry;
}

void destroy_registry() {
  std::shared_ptr<Registry> gone;
  {
    const std::lock_guard lock(registry_guard);
    gone.swap(registry_slot());
  }
  // Emptied outside the guard: an object's destructor may ask for the registry.
  if (gone) gone->clear();
}

}  // namespace skf::devlib
