#include "tests/wine/shim/handles.hpp"

#include <map>

#include "tests/wine/shim/connection.hpp"

namespace shim {

namespace {

SRWLOCK handles_lock = SRWLOCK_INIT;
// Made on first use and never destroyed: a DLL that unloads after this one may still close one.
std::map<HANDLE, ServedHandle>* handles = nullptr;

}  // namespace

HANDLE add_handle(const ServedHandle& served) {
  const HANDLE handle = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (!handle) {
    exchange(request(served.kind == HandleKind::Volume ? Op::Close : Op::FileClose).u64(served.id));
    return INVALID_HANDLE_VALUE;
  }
  const ExclusiveLock hold(handles_lock);
  if (!handles) handles = new std::map<HANDLE, ServedHandle>;  // NOLINT(cppcoreguidelines-owning-memory)
  (*handles)[handle] = served;
  return handle;
}

std::optional<ServedHandle> find_handle(HANDLE handle) {
  const ExclusiveLock hold(handles_lock);
  if (!handles) return std::nullopt;
  const auto found = handles->find(handle);
  if (found == handles->end()) return std::nullopt;
  return found->second;
}

void set_position(HANDLE handle, std::uint64_t position) {
  const ExclusiveLock hold(handles_lock);
  if (!handles) return;
  if (const auto found = handles->find(handle); found != handles->end()) found->second.position = position;
}

std::optional<ServedHandle> remove_handle(HANDLE handle) {
  const ExclusiveLock hold(handles_lock);
  if (!handles) return std::nullopt;
  const auto found = handles->find(handle);
  if (found == handles->end()) return std::nullopt;
  const ServedHandle served = found->second;
  handles->erase(found);
  return served;
}

}  // namespace shim
