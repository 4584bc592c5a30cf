// The device library's handles: seven typed tables over one number pool, so a number names at
// most one object of the library. The registry exists from the first library object to the
// release of the last one; creating and destroying it are serialised, since the exports above
// run on their callers' threads. Lock order: the registry's guard, a table, the pool.
//
// Objects are destroyed outside every lock, so a destructor may close handles; it had better let
// go through its own references, since while a registry is destroyed the current registry is
// another one (or none), where the number may name some other object.
#pragma once

#include <cstdint>
#include <memory>

#include "base/handle_table.hpp"
#include "devlib/core/library.hpp"

namespace skf::devlib {

struct DeviceObject;
struct KeyObject;
struct HashObject;
struct ApplicationObject;
struct ContainerObject;
struct FileObject;

// In kind order 0 to 6: a close by handle alone tries them in this order.
using Registry =
    HandleRegistry<LibraryObject, DeviceObject, KeyObject, HashObject, ApplicationObject, ContainerObject, FileObject>;

// The current registry, or null. A caller that holds the result may go on using it (and the
// objects it looked up) while another thread destroys the registry.
std::shared_ptr<Registry> current_registry();

// Forgets the registry and lets go of every object it holds.
void destroy_registry();

// At the end of the process: the registry is left to the system, so that nothing is destroyed
// and no lock is waited for (a stopped thread may hold one).
void abandon_registry();

// Registers a library object in the registry, made when there is none: 0, KVR_INTERNAL_ERROR
// when the registry cannot be made, or the table's result; throws std::bad_alloc. Serialised
// with release_library, so an object registered here never goes with a registry being destroyed.
std::uint32_t add_library(const std::shared_ptr<LibraryObject>& object, std::uint32_t* handle);

// Drops one reference of a library object; the last library object takes the registry with it,
// and every object that is still registered. A handle of no library object releases nothing.
void release_library(std::uint32_t handle);

// The object of a handle in its kind's table, or null (also when there is no registry).
template <typename T>
std::shared_ptr<T> lookup(std::uint32_t handle) {
  const auto registry = current_registry();
  return registry ? registry->table<T>().lookup(handle) : nullptr;
}

}  // namespace skf::devlib
