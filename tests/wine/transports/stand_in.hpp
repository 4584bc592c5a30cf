// The stand-in for skf.dll in the transport tests: a DLL of that name (in its own folder) holding
// the device library and every transport driver, so that the shim redirects their system calls
// as it does the product's. It hands out the device library's function list and the drivers'
// method tables; everything a host calls through them runs inside this DLL.
#pragma once

#include <cstdint>

#include "devlib/function_list.hpp"
#include "drivers/driver.hpp"

#ifdef STAND_IN_EXPORTS
#define STAND_IN_API extern "C" __declspec(dllexport)
#else
#define STAND_IN_API extern "C" __declspec(dllimport)
#endif

STAND_IN_API std::uint32_t stand_in_function_list(const KV_FUNCLIST** table);
STAND_IN_API std::uint32_t stand_in_driver_methods(std::uint8_t transport_type, const KV_DRV_METH** methods);
