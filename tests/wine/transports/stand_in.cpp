#define STAND_IN_EXPORTS
#include "stand_in.hpp"

std::uint32_t stand_in_function_list(const KV_FUNCLIST** table) { return KV_GetFuncList(table); }

std::uint32_t stand_in_driver_methods(std::uint8_t transport_type, const KV_DRV_METH** methods) {
  return KV_DRV_GetMethods(transport_type, methods);
}
