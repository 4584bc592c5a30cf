// The shape every export follows, written once: the argument line, the handle lookup, the device
// lock, the select, the operation, the unlock and the result line. An export states only what is
// its own (on_device, for device handles, is in device.hpp):
//
//   ULONG DEVAPI SKF_GetDevInfo(DEVHANDLE hDev, DEVINFO* pDevInfo) {
//     const ExportCall call{__func__, "\r\n\thDev = %d\r\n\tpInfo = %p\r\n\t", ...};
//     if (!pDevInfo) return call.returned(SAR_INVALIDPARAMERR);
//     return on_device(call, hDev, [&](Device& device) { return skf_dev_get_info(device, pDevInfo); });
//   }
//
// No exception crosses an export: running out of memory becomes SAR_MEMORYERR.
#pragma once

#include <cstdint>
#include <new>
#include <utility>

#include "skf/layer.hpp"
#include "skf/result.hpp"

namespace skf::api {

// The handle number in the low 32 bits of a pointer-sized handle.
template <typename Handle>
std::uint32_t handle_number(Handle handle) {
  return static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(handle));
}

// How argument lines show a handle, a text, and an in/out length (-1 when its pointer is null).
inline int shown(HANDLE handle) { return static_cast<int>(handle_number(handle)); }
inline const char* shown(const char* text) { return text ? text : "(null)"; }
inline int shown_length(const ULONG* length) { return length ? static_cast<int>(*length) : -1; }

// The u32 of a caller's ULONG length, written back when the scope ends.
class Length {
 public:
  explicit Length(ULONG* out) : out_(out), value_(static_cast<std::uint32_t>(*out)) {}
  Length(const Length&) = delete;
  Length& operator=(const Length&) = delete;
  ~Length() { *out_ = value_; }
  std::uint32_t& operator*() { return value_; }
  std::uint32_t* get() { return &value_; }

 private:
  ULONG* out_;
  std::uint32_t value_;
};

// Runs `body`, turning an allocation failure into SAR_MEMORYERR.
template <typename Body>
std::uint32_t guarded(Body&& body) {
  try {
    return std::forward<Body>(body)();
  } catch (const std::bad_alloc&) {
    return SAR_MEMORYERR;
  }
}

class ExportCall {
 public:
  // Writes the argument line (the format lists the arguments, each as CR LF, tab, name, " = " and
  // a conversion; a PIN's place holds six asterisks).
  ExportCall(const char* function, const char* format, ...) SKF_PRINTF_FORMAT(3, 4);
  // An export that writes no argument line.
  explicit ExportCall(const char* function) : function_(function) {}
  ExportCall(const ExportCall&) = delete;
  ExportCall& operator=(const ExportCall&) = delete;

  [[nodiscard]] const char* function() const { return function_; }

  // "return: %s" for SAR_OK, "error code: %s" otherwise; returns the code.
  std::uint32_t finish(std::uint32_t code) const;
  // "return: %s" whatever the code.
  std::uint32_t returned(std::uint32_t code) const;
  // "error code: %s".
  std::uint32_t error(std::uint32_t code) const;

  // A further line of the export, such as an output value.
  void line(const char* format, ...) const SKF_PRINTF_FORMAT(2, 3);

  // Finds the object of `handle` in its list; a miss is logged as "error code: %s" with
  // SAR_INVALIDHANDLEERR. Then runs body(object) guarded and finishes with its result.
  template <typename Object, typename Handle, typename Body>
  std::uint32_t with(Handle handle, Body&& body) const {
    const auto object = g_layer.lists ? g_layer.lists->table<Object>().lookup(handle_number(handle)) : nullptr;
    if (!object) return error(SAR_INVALIDHANDLEERR);
    return finish(guarded([&] { return body(*object); }));
  }

 private:
  const char* function_;
};

}  // namespace skf::api
