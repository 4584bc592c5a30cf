#include "devlib/core/registry.hpp"

#include <cstddef>
#include <mutex>
#include <new>

#include "base/kvr.hpp"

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

void destroy_registry() {
  std::shared_ptr<Registry> gone;
  {
    const std::lock_guard lock(registry_guard);
    gone.swap(registry_slot());
  }
  // Emptied outside the guard: an object's destructor may ask for the registry.
  if (gone) gone->clear();
}

void abandon_registry() {
  // Moved, without the guard (the other threads of the process are gone, perhaps holding it), into
  // storage that is never destroyed: destroying the registry could wait for a lock.
  alignas(std::shared_ptr<Registry>) static std::byte abandoned[sizeof(std::shared_ptr<Registry>)];
  ::new (static_cast<void*>(abandoned)) std::shared_ptr<Registry>(std::move(registry_slot()));
}

std::uint32_t add_library(const std::shared_ptr<LibraryObject>& object, std::uint32_t* handle) {
  const std::lock_guard lock(registry_guard);
  auto& registry = registry_slot();
  const bool made = !registry;
  if (made) {
    try {
      registry = std::make_shared<Registry>();
    } catch (const std::bad_alloc&) {
      return KVR_INTERNAL_ERROR;
    }
  }
  // A registry made for an object that could not be added goes again: it holds nothing.
  try {
    const std::uint32_t added = registry->table<LibraryObject>().add(object, handle);
    if (added != 0 && made) registry.reset();
    return added;
  } catch (const std::bad_alloc&) {
    if (made) registry.reset();
    throw;
  }
}

void release_library(std::uint32_t handle) {
  // Both outlive the guard, the library object the longest: the objects opened through it are
  // destroyed before its driver.
  std::shared_ptr<LibraryObject> object;
  std::shared_ptr<Registry> gone;
  {
    const std::lock_guard lock(registry_guard);
    auto& registry = registry_slot();
    if (!registry) return;
    auto& libraries = registry->table<LibraryObject>();
    object = libraries.lookup(handle);
    if (!object) return;
    if (libraries.size() > 1) {
      libraries.remove_object(object.get());
      return;
    }
    gone.swap(registry);
  }
  gone->clear();
}

}  // namespace skf::devlib
