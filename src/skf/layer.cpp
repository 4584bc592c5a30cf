#include "skf/layer.hpp"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <new>
#include <span>

#include "devlib/core/log.hpp"
#include "devlib/core/registry.hpp"
#include "platform/file.hpp"
#include "platform/module.hpp"
#include "skf/result.hpp"

namespace skf::api {

Layer g_layer;

namespace {

constexpr const char* kLogEnableFile = "C:\\log\\skf.txt";
constexpr const char* kDefaultLogFile = "C:\\log\\skflog.txt";
constexpr std::size_t kLogEnableCapacity = 1024;  // read at most 1023 bytes, so the text ends with a NUL

platform::Mutex g_mutex;  // "SKF_2.0"

}  // namespace

void skf_vlog(const char* function, const char* format, va_list args) {
  const LOG_FUNCLIST* log = g_layer.log;
  if (!log) return;
  // Formatted here, so that the table's slot sees a plain text; a message the log would refuse
  // (4096 characters or more) is not written.
  std::array<char, 4096> message{};
  const int length = std::vsnprintf(message.data(), message.size(), format, args);
  if (length < 0 || static_cast<std::size_t>(length) >= message.size()) return;
  log->LOG_Print(1, g_layer.module_tag.data(), function, 0, "%s", message.data());
}

void skf_log(const char* function, const char* format, ...) {
  va_list args;
  va_start(args, format);
  skf_vlog(function, format, args);
  va_end(args);
}

std::uint32_t skf_load_table(std::uint32_t type, const void** table) {
  if (!table) return SAR_INVALIDPARAMERR;
  *table = nullptr;
  switch (type) {
    case 1: {
      const LOG_FUNCLIST* log = nullptr;
      const std::uint32_t result = LOG_GetFuncList(&log);
      *table = log;
      return result;
    }
    case 2: {
      const KV_FUNCLIST* fun = nullptr;
      const std::uint32_t result = KV_GetFuncList(&fun);
      *table = fun;
      return result;
    }
    default: return 0;
  }
}

std::uint32_t skf_log_enable(const LOG_FUNCLIST* log) {
  if (!log || !platform::file_exists(kLogEnableFile)) return 0;
  std::array<char, kLogEnableCapacity> text{};
  platform::read_file_head(kLogEnableFile, std::as_writable_bytes(std::span(text).first(text.size() - 1)));
  // The text ends at its first NUL; the last byte of the buffer is always one.
  std::size_t length = std::strlen(text.data());
  // Line feeds and tabs at the end go; a carriage return stays part of the path.
  while (length > 0 && (text[length - 1] == '\n' || text[length - 1] == '\t')) --length;
  text[length] = '\0';
  log->LOG_Open(3, length > 0 ? text.data() : kDefaultLogFile, "log");
  return 0;
}

std::uint32_t skf_get_version_tag(char* out, std::size_t capacity) {
  std::array<std::uint16_t, 4> version{};
  if (const std::uint32_t error = platform::own_product_version(version)) return error;
  std::snprintf(out, capacity, "[SKF %d.%d.%d.%d]", version[0], version[1], version[2], version[3]);
  return 0;
}

std::uint32_t skf_lib_init(const KV_FUNCLIST* fun, std::uint32_t* library) {
  KV_LIB_CONFIG config{};
  config.device_type = g_type;
  config.log = g_layer.log;
  return skf_kvr_to_sar(fun->KV_LIB_Init(&config, library));
}

void skf_g_mutex_create() { g_mutex.create("SKF_2.0"); }
void skf_g_mutex_close() { g_mutex.close(); }

void skf_g_mutex_lock() {
  skf_log("skf_g_mutex_lock", "mutex = %p\n", g_mutex.handle());
  static_cast<void>(g_mutex.wait());
}

void skf_g_mutex_unlock() {
  skf_log("skf_g_mutex_unlock", "mutex = %p\n", g_mutex.handle());
  g_mutex.release();
}

std::uint32_t skf_copy_name_list(char* buffer, std::uint32_t* size, char* list) {
  if (!list) {
    if (buffer && *size >= 2) buffer[0] = buffer[1] = '\0';
    *size = 2;
    return SAR_OK;
  }
  std::size_t total = 0;
  while (list[total] != '\0') total += std::strlen(list + total) + 1;
  total += 1;
  const auto needed = static_cast<std::uint32_t>(total);
  std::uint32_t result = SAR_OK;
  if (buffer && *size < needed) {
    result = SAR_NAMELENERR;
  } else if (buffer) {
    std::memcpy(buffer, list, total);
  }
  g_layer.fun->KV_LIB_Free(list);
  *size = needed;
  return result;
}

std::uint32_t SKF_Uninit() {
  if (g_layer.log) {
    g_layer.log->LOG_Close();
    g_layer.log = nullptr;
  }
  // Every handle is released and every object freed with its list.
  g_layer.lists.reset();
  return 0;
}

void skf_process_exit() {
  if (g_layer.log) g_layer.log->LOG_Close();
  g_layer.log = nullptr;
  // The lists are left to the system: freeing their objects could wait on a lock that a thread
  // of the ending process held when it was stopped.
  static_cast<void>(g_layer.lists.release());
  devlib::abandon_registry();
}

std::uint32_t SKF_Init() {
  const auto fail = [](std::uint32_t code) {
    SKF_Uninit();
    return code;
  };
  const void* table = nullptr;
  if (const std::uint32_t error = skf_load_table(1, &table)) return fail(error);
  g_layer.log = static_cast<const LOG_FUNCLIST*>(table);
  skf_log_enable(g_layer.log);
  if (const std::uint32_t error = skf_get_version_tag(g_layer.module_tag.data(), g_layer.module_tag.size())) {
    return fail(error);
  }
  if (const std::uint32_t error = skf_load_table(2, &table)) return fail(error);
  g_layer.fun = static_cast<const KV_FUNCLIST*>(table);
  try {
    g_layer.lists = std::make_unique<Lists>();
  } catch (const std::bad_alloc&) {
    return fail(SAR_MEMORYERR);
  }
  skf_log("SKF_Init", "g_type = %#x\n", g_type);
  skf_log("SKF_Init", "return: %s", skf_err_name(SAR_OK));
  return 0;
}

}  // namespace skf::api
