// The object behind an application handle, the application operations that other exports share,
// and the PIN check of every export that takes a PIN.
#pragma once

#include <cstdint>
#include <memory>
#include <new>
#include <string>
#include <utility>

#include "devlib/core/app_create.hpp"
#include "skf/device.hpp"
#include "skf/export_call.hpp"

namespace skf::api {

// One application handle. Every create and every open makes its own object; only an object that
// created its application carries the name, which a later delete of that name on the same device
// finds. Freeing the object calls nothing: the device library's handle is closed by
// skf_app_close, or goes with the device library's last library object.
struct Application {
  std::string name;               // the created application's name; empty for an opened one
  std::uint32_t application = 0;  // the device library's handle, 0 until created or opened
  std::uint32_t device = 0;       // the device library's handle of the application's device
  const KV_FUNCLIST* fun = nullptr;
};

// The caller's create-file rights (0x00, 0x01, 0x10 or 0xFF) as the device library's access
// code, or -1 for any other value.
[[nodiscard]] std::int32_t skf_access_code(std::uint32_t rights);

// A new object of the device; SAR_MEMORYERR when there is no memory for it.
std::uint32_t skf_app_new(std::unique_ptr<Application>& out, const Device& device);
// Creates the application on the token. A handle that comes with a failure (an application of
// that name exists) is closed again.
std::uint32_t skf_app_create(Application& app, const char* name, const char* admin_pin, std::uint32_t admin_tries,
                             const char* user_pin, std::uint32_t user_tries, std::uint32_t rights);
std::uint32_t skf_app_open(Application& app, const char* name);
// The token's application names (released with slot 4) and, when asked, their number.
std::uint32_t skf_app_enum(const Device& device, char** list, std::uint32_t* count);
std::uint32_t skf_app_delete(const Device& device, const char* name);
// Closes the device library's handle (slot 3); the caller lets go of the object on success.
std::uint32_t skf_app_close(Application& app);

// A PIN text as the token takes it: 6 to 16 bytes, each below 0x80. SAR_PIN_INVALID for a null
// PIN or another byte, SAR_PIN_LEN_RANGE for another length.
[[nodiscard]] std::uint32_t skf_check_pin(const char* pin);

// What an operation inside an application or container ends with. A body may return a plain
// code, which gets the shape's result line; a refusal of the layer's own (a range or room check
// after the lookup) keeps the "return: %s" of the argument checks; a few outcomes end the call
// without any line.
struct Outcome {
  enum class Line { Result, Return, None };
  std::uint32_t code = SAR_OK;
  Line line = Line::Result;

  Outcome(std::uint32_t result) : code(result) {}  // NOLINT(google-explicit-constructor)
  [[nodiscard]] static Outcome refused(std::uint32_t result) { return {result, Line::Return}; }
  [[nodiscard]] static Outcome unlogged(std::uint32_t result) { return {result, Line::None}; }

 private:
  Outcome(std::uint32_t result, Line kind) : code(result), line(kind) {}
};

// Runs body(object) on the Object (an Application or Container of the lists) of a handle, under
// its device's lock (slots 17 and 18), after select(object) has made its directory current: a
// failed select ends the call with its code, so that no command runs in another directory.
// Finishes the export with the body's outcome; a handle that is not one of Object's is
// SAR_INVALIDHANDLEERR.
template <typename Object, typename Handle, typename Select, typename Body>
std::uint32_t on_selected(const ExportCall& call, Handle handle, Select&& select, Body&& body) {
  const auto object = g_layer.lists ? g_layer.lists->table<Object>().lookup(handle_number(handle)) : nullptr;
  if (!object) return call.error(SAR_INVALIDHANDLEERR);
  if (!object->fun) return SAR_INVALIDHANDLEERR;
  object->fun->KV_DEV_Lock(object->device, platform::kWaitForever);
  Outcome outcome = SAR_OK;
  try {
    const std::uint32_t selected = select(*object);
    outcome = selected != 0 ? Outcome{skf_kvr_to_sar(selected)} : Outcome{body(*object)};
  } catch (const std::bad_alloc&) {
    outcome = SAR_MEMORYERR;
  }
  object->fun->KV_DEV_Unlock(object->device);
  switch (outcome.line) {
    case Outcome::Line::Return: return call.returned(outcome.code);
    case Outcome::Line::None: return outcome.code;
    case Outcome::Line::Result: break;
  }
  return call.finish(outcome.code);
}

// on_selected for a device handle, which has nothing to select: for the device exports whose body
// chooses its result line.
template <typename Handle, typename Body>
std::uint32_t on_device_outcome(const ExportCall& call, Handle handle, Body&& body) {
  return on_selected<Device>(
      call, handle, [](const Device&) { return std::uint32_t{0}; }, std::forward<Body>(body));
}

// on_selected for an application handle, selecting the application (slot 27).
template <typename Handle, typename Body>
std::uint32_t on_application(const ExportCall& call, Handle handle, Body&& body) {
  return on_selected<Application>(
      call, handle, [](const Application& app) { return app.fun->KV_APP_Select(app.application); },
      std::forward<Body>(body));
}

}  // namespace skf::api
