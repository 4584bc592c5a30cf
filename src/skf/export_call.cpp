#include "skf/export_call.hpp"

#include <cstdarg>

namespace skf::api {

ExportCall::ExportCall(const char* function, const char* format, ...) : function_(function) {
  va_list args;
  va_start(args, format);
  skf_vlog(function_, format, args);
  va_end(args);
}

void ExportCall::line(const char* format, ...) const {
  va_list args;
  va_start(args, format);
  skf_vlog(function_, format, args);
  va_end(args);
}

std::uint32_t ExportCall::finish(std::uint32_t code) const { return code == SAR_OK ? returned(code) : error(code); }

std::uint32_t ExportCall::returned(std::uint32_t code) const {
  line("return: %s", skf_err_name(code));
  return code;
}

std::uint32_t ExportCall::error(std::uint32_t code) const {
  line("error code: %s", skf_err_name(code));
  return code;
}

}  // namespace skf::api
