// What the SKF layer holds for the whole process, from a successful load to the unload: the two
// tables of the device library, the version tag that every log line carries, the handle lists of
// the objects behind the exported handles, and the mutex that serialises device enumeration.
#pragma once

#include <array>
#include <cstdarg>
#include <cstdint>
#include <memory>

#include "base/build_settings.hpp"
#include "base/handle_table.hpp"
#include "base/log_table.hpp"
#include "devlib/function_list.hpp"
#include "platform/mutex.hpp"

namespace skf::api {

struct Device;
struct Application;
struct Container;
struct Spare;  // created and destroyed with the others; nothing is ever put in it
struct CryptoObject;

// The layer's five lists over the layer's own number pool (an SKF handle and a device-library
// handle may have the same value).
using Lists = HandleRegistry<Device, Application, Container, Spare, CryptoObject>;

struct Layer {
  Layer() = default;
  Layer(const Layer&) = delete;
  Layer& operator=(const Layer&) = delete;
  // Static destruction at the end of the process leaves the lists to the system, as the unload
  // does: the device library's own statics may be gone by then.
  ~Layer() { static_cast<void>(lists.release()); }

  const LOG_FUNCLIST* log = nullptr;  // null while logging is off
  const KV_FUNCLIST* fun = nullptr;
  std::array<char, 512> module_tag{};  // "[SKF a.b.c.d]"
  std::unique_ptr<Lists> lists;
};

// Written only while the library is loaded and unloaded; read without locks in between.
extern Layer g_layer;

// The device type this build gives the device library: the build setting.
inline constexpr std::uint32_t g_type = settings::kDeviceType;

// Table getters: type 1 the logging table, type 2 the device library's function list; any other
// type stores null and returns 0.
std::uint32_t skf_load_table(std::uint32_t type, const void** table);

// Start-up and teardown; the DLL entry is their only caller.
std::uint32_t SKF_Init();
std::uint32_t SKF_Uninit();
// At the end of the process: closes the log and waits for nothing.
void skf_process_exit();

// Opens the log when the log-enable file exists; always 0.
std::uint32_t skf_log_enable(const LOG_FUNCLIST* log);

// "[SKF a.b.c.d]" from the product version of the library's own file; 0, or the system's error.
std::uint32_t skf_get_version_tag(char* out, std::size_t capacity);

// A device-library library object for one enumeration or one device; the mapped result.
std::uint32_t skf_lib_init(const KV_FUNCLIST* fun, std::uint32_t* library);

// The session mutex "SKF_2.0", taken only around device enumeration.
void skf_g_mutex_create();
void skf_g_mutex_close();
void skf_g_mutex_lock();
void skf_g_mutex_unlock();

// Copies a name list of the device library out to the caller and releases it (slot 4): a null
// buffer asks for the size, a short one gives SAR_NAMELENERR with the size needed, no list gives
// two NULs and size 2. `size` is never null.
std::uint32_t skf_copy_name_list(char* buffer, std::uint32_t* size, char* list);

// Writes one line of the layer's log: level 1, the version tag as the file, the function's name.
void skf_log(const char* function, const char* format, ...) SKF_PRINTF_FORMAT(2, 3);
void skf_vlog(const char* function, const char* format, va_list args) SKF_PRINTF_FORMAT(2, 0);

}  // namespace skf::api
