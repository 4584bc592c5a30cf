// Handles: the u32 numbers by which a layer names its objects to the layer above.
//
// A HandlePool hands out numbers, always the smallest free one from 1. A HandleTable maps numbers
// of one kind to reference-counted objects and keeps their insertion order for searches. Each
// layer owns one pool shared by all its tables, so within a layer a number names one object.
// Objects are held by std::shared_ptr: a lookup returns a reference, so an object that a caller
// is using stays alive after its handle is closed, and a closed handle finds nothing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/kvr.hpp"
#include "base/types.hpp"

namespace skf {

inline constexpr std::uint32_t kLastHandle = 0xFFFFFFFE;

class HandlePool {
 public:
  explicit HandlePool(std::uint32_t last = kLastHandle) : last_(last) {}
  HandlePool(const HandlePool&) = delete;
  HandlePool& operator=(const HandlePool&) = delete;

  // The smallest free number from 1, or 0 when every number up to the last is taken.
  std::uint32_t acquire() {
    std::lock_guard lock(mutex_);
    if (!holes_.empty()) return take_hole();
    if (next_ > last_) return 0;
    return next_++;
  }

  // False when the number is not in use.
  bool release(std::uint32_t number) {
    std::lock_guard lock(mutex_);
    if (number == 0 || number >= next_ || holes_.contains(number)) return false;
    if (number + 1 == next_) {
      --next_;
      // Fold the free numbers just below the new top back into it.
      while (!holes_.empty() && *holes_.rbegin() + 1 == next_) {
        holes_.erase(std::prev(holes_.end()));
        --next_;
      }
    } else {
      holes_.insert(number);
    }
    return true;
  }

  [[nodiscard]] std::size_t in_use() const {
    std::lock_guard lock(mutex_);
    return next_ - 1 - holes_.size();
  }

 private:
  std::uint32_t take_hole() {
    const std::uint32_t number = *holes_.begin();
    holes_.erase(holes_.begin());
    return number;
  }

  mutable std::mutex mutex_;
  std::set<std::uint32_t> holes_;  // free numbers below next_
  std::uint32_t next_ = 1;         // every number from here to last_ is free
  std::uint32_t last_;
};

template <typename T>
class HandleTable {
 public:
  using Pointer = std::shared_ptr<T>;

  explicit HandleTable(HandlePool& pool) : pool_(pool) {}
  HandleTable(const HandleTable&) = delete;
  HandleTable& operator=(const HandleTable&) = delete;
  ~HandleTable() { clear(); }

  // Adds an object with one reference. KVR_INVALID_PARAM for a null or already held object,
  // KVR_INTERNAL_ERROR when no number is free (the table is unchanged then); throws
  // std::bad_alloc.
  std::uint32_t add(Pointer object, std::uint32_t* handle = nullptr) {
    if (!object) return KVR_INVALID_PARAM;
    std::lock_guard lock(mutex_);
    if (by_object_.contains(object.get())) return KVR_INVALID_PARAM;
    const std::uint32_t number = pool_.acquire();
    if (number == 0) return KVR_INTERNAL_ERROR;
    try {
      if (slots_.size() < number) slots_.resize(number);
      by_object_.emplace(object.get(), number);
      order_.emplace(next_order_, number);
    } catch (...) {
      by_object_.erase(object.get());
      pool_.release(number);
      throw;
    }
    slots_[number - 1] = {1, next_order_++, std::move(object)};
    if (handle) *handle = number;
    return KVR_SUCCESS;
  }

  // The object of a handle, or null.
  [[nodiscard]] Pointer lookup(std::uint32_t handle) const {
    std::lock_guard lock(mutex_);
    const Slot* slot = held(handle);
    return slot ? slot->object : nullptr;
  }

  // The first object, in insertion order, for which match(object) is true, with its handle.
  // match runs under the table's lock: it must not use this table.
  template <typename Match>
  [[nodiscard]] std::pair<std::uint32_t, Pointer> find(Match&& match) const {
    std::lock_guard lock(mutex_);
    for (const auto& [order, handle] : order_) {
      const Pointer& object = slots_[handle - 1].object;
      if (match(static_cast<const T&>(*object))) return {handle, object};
    }
    return {0, nullptr};
  }

  // The handle of an object, or 0.
  [[nodiscard]] std::uint32_t handle_of(const T* object) const {
    std::lock_guard lock(mutex_);
    const auto found = by_object_.find(object);
    return found == by_object_.end() ? 0 : found->second;
  }

  // Adds a reference to a held object; false when the table does not hold it.
  bool add_ref(const T* object) {
    std::lock_guard lock(mutex_);
    const auto found = by_object_.find(object);
    if (found == by_object_.end()) return false;
    ++slots_[found->second - 1].references;
    return true;
  }

  // Drops one reference by object. The result is the number of references left: 0 when the
  // object went away or was not held. The table lets go of the object; the caller's own
  // reference (if any) keeps it alive.
  std::uint32_t remove_object(const T* object) {
    Pointer released;  // outlives the lock: a destructor may use handles of its own
    std::lock_guard lock(mutex_);
    const auto found = by_object_.find(object);
    if (found == by_object_.end()) return 0;
    return drop(found->second, released);
  }

  // Drops one reference by handle; false when the table does not hold the handle.
  bool close(std::uint32_t handle) {
    Pointer released;
    std::lock_guard lock(mutex_);
    if (!held(handle)) return false;
    drop(handle, released);
    return true;
  }

  [[nodiscard]] std::size_t size() const {
    std::lock_guard lock(mutex_);
    return order_.size();
  }

  // Lets go of every object and gives every number back to the pool.
  void clear() {
    std::vector<Slot> gone;
    {
      std::lock_guard lock(mutex_);
      for (const auto& [order, handle] : order_) pool_.release(handle);
      order_.clear();
      by_object_.clear();
      gone.swap(slots_);
    }
    // Objects are destroyed outside the lock: a destructor may close handles of its own.
  }

 private:
  struct Slot {
    std::uint32_t references = 0;  // 0: the number is not in this table
    std::uint64_t order = 0;       // insertion sequence
    Pointer object;
  };

  [[nodiscard]] const Slot* held(std::uint32_t handle) const {
    if (handle == 0 || handle > slots_.size()) return nullptr;
    const Slot& slot = slots_[handle - 1];
    return slot.references > 0 ? &slot : nullptr;
  }

  std::uint32_t drop(std::uint32_t handle, Pointer& released) {
    Slot& slot = slots_[handle - 1];
    if (--slot.references > 0) return slot.references;
    pool_.release(handle);
    order_.erase(slot.order);
    by_object_.erase(slot.object.get());
    released = std::move(slot.object);
    slot = {};
    return 0;
  }

  HandlePool& pool_;
  mutable std::mutex mutex_;
  // Indexed by handle - 1: a lookup is one step, whatever the number of handles.
  std::vector<Slot> slots_;
  std::map<std::uint64_t, std::uint32_t> order_;  // insertion sequence -> handle
  std::unordered_map<const T*, std::uint32_t> by_object_;
  std::uint64_t next_order_ = 0;
};

// The typed tables of one layer over one pool, so that a number names at most one object.
template <typename... Kinds>
class HandleRegistry {
 public:
  HandleRegistry() : tables_(pool_for<Kinds>()...) {}
  HandleRegistry(const HandleRegistry&) = delete;
  HandleRegistry& operator=(const HandleRegistry&) = delete;

  template <typename T>
  [[nodiscard]] HandleTable<T>& table() {
    return std::get<HandleTable<T>>(tables_);
  }

  // Closes a handle in the first table, in kind order, that holds it; false when none does.
  bool close_any(std::uint32_t handle) {
    return std::apply([handle](auto&... table) { return (table.close(handle) || ...); }, tables_);
  }

  [[nodiscard]] const HandlePool& pool() const { return pool_; }

  // Lets go of every object of every table.
  void clear() {
    std::apply([](auto&... table) { (table.clear(), ...); }, tables_);
  }

 private:
  template <typename>
  HandlePool& pool_for() {
    return pool_;
  }

  HandlePool pool_;  // declared first: the tables give their numbers back to it
  std::tuple<HandleTable<Kinds>...> tables_;
};

}  // namespace skf
