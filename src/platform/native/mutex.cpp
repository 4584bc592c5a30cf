// Mutexes of the native build. The simulated machine is one process, so a named mutex is an
// entry of a process-wide registry. Windows semantics are kept: recursion for the owner, waits
// with a time-out, and abandonment: a thread that ends while holding a mutex gives it up, and
// the next waiter acquires it.
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/kvr.hpp"
#include "platform/mutex.hpp"

namespace {

constexpr std::uint32_t kErrorNotOwner = 288;  // ERROR_NOT_OWNER

struct State {
  std::mutex guard;
  std::condition_variable released;
  std::thread::id owner;
  std::uint32_t depth = 0;
};

// What a handle points at: one open reference to a mutex's state.
struct Opened {
  std::shared_ptr<State> state;
};

std::mutex registry_guard;
std::map<std::wstring, std::weak_ptr<State>>& registry() {
  static std::map<std::wstring, std::weak_ptr<State>> names;
  return names;
}

// Mutexes the current thread holds; at thread exit they are abandoned to the next waiter.
struct Holdings {
  std::vector<std::weak_ptr<State>> held;
  ~Holdings() {
    for (auto& weak : held) {
      if (auto state = weak.lock()) {
        std::lock_guard lock(state->guard);
        if (state->owner == std::this_thread::get_id()) {
          state->owner = {};
          state->depth = 0;
          state->released.notify_one();
        }
      }
    }
  }
};
thread_local Holdings holdings;

bool is_null(skf::platform::MutexHandle mutex) {
  return mutex == nullptr || mutex == reinterpret_cast<skf::platform::MutexHandle>(~std::uintptr_t{0});
}

std::uint32_t create(skf::platform::MutexHandle* slot, const std::wstring* name) {
  if (!slot) return skf::WIN_ERROR_INVALID_PARAMETER;
  if (*slot) KV_SYS_MutexClose(*slot);
  *slot = nullptr;
  std::shared_ptr<State> state;
  if (name) {
    std::lock_guard lock(registry_guard);
    std::erase_if(registry(), [](const auto& entry) { return entry.second.expired(); });
    auto& entry = registry()[*name];
    state = entry.lock();
    if (!state) {
      state = std::make_shared<State>();
      entry = state;
    }
  } else {
    state = std::make_shared<State>();
  }
  *slot = std::make_unique<Opened>(Opened{std::move(state)}).release();
  return 0;
}

}  // namespace

std::uint32_t KV_SYS_MutexCreateA(skf::platform::MutexHandle* slot, const char* name) {
  try {
    if (!name) return create(slot, nullptr);
    const std::string narrow(name);
    const std::wstring wide(narrow.begin(), narrow.end());
    return create(slot, &wide);
  } catch (const std::bad_alloc&) {
    return skf::WIN_ERROR_NOT_ENOUGH_MEMORY;
  }
}

std::uint32_t KV_SYS_MutexCreateW(skf::platform::MutexHandle* slot, const wchar_t* name) {
  try {
    if (!name) return create(slot, nullptr);
    const std::wstring wide(name);
    return create(slot, &wide);
  } catch (const std::bad_alloc&) {
    return skf::WIN_ERROR_NOT_ENOUGH_MEMORY;
  }
}

std::uint32_t KV_SYS_MutexClose(skf::platform::MutexHandle mutex) {
  if (!is_null(mutex)) std::unique_ptr<Opened>(static_cast<Opened*>(mutex)).reset();
  return 0;
}

std::uint32_t KV_SYS_MutexWait(skf::platform::MutexHandle mutex, std::uint32_t timeout_ms) {
  if (is_null(mutex)) return 0;
  State& state = *static_cast<Opened*>(mutex)->state;
  const auto self = std::this_thread::get_id();
  std::unique_lock lock(state.guard);
  if (state.owner == self) {
    ++state.depth;
    return 0;
  }
  const auto free = [&] { return state.depth == 0; };
  if (timeout_ms == skf::platform::kWaitForever) {
    state.released.wait(lock, free);
  } else if (!state.released.wait_for(lock, std::chrono::milliseconds(timeout_ms), free)) {
    return skf::WIN_ERROR_TIMEOUT;
  }
  state.owner = self;
  state.depth = 1;
  try {
    holdings.held.push_back(static_cast<Opened*>(mutex)->state);
  } catch (const std::bad_alloc&) {
    state.owner = {};
    state.depth = 0;
    return skf::WIN_ERROR_NOT_ENOUGH_MEMORY;
  }
  return 0;
}

std::uint32_t KV_SYS_MutexRelease(skf::platform::MutexHandle mutex) {
  if (is_null(mutex)) return 0;
  const auto& shared = static_cast<Opened*>(mutex)->state;
  State& state = *shared;
  std::lock_guard lock(state.guard);
  if (state.owner != std::this_thread::get_id() || state.depth == 0) return kErrorNotOwner;
  if (--state.depth == 0) {
    state.owner = {};
    std::erase_if(holdings.held, [&](const std::weak_ptr<State>& weak) {
      return !weak.owner_before(shared) && !shared.owner_before(weak);
    });
    state.released.notify_one();
  }
  return 0;
}
