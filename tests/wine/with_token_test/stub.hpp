// The stand-in for skf.dll in the with-token tests: a DLL of that name (in its own folder) whose
// exports reach the drive and volume functions through the platform layer and the removable-drive
// transport, exactly as the product does, so that the shim treats it as the product.
#pragma once

#include <cstdint>

#ifdef STUB_EXPORTS
#define STUB_API extern "C" __declspec(dllexport)
#else
#define STUB_API extern "C" __declspec(dllimport)
#endif

STUB_API std::uint32_t stub_drive_strings(char* buffer, std::uint32_t capacity);
STUB_API std::uint32_t stub_drive_strings_w(wchar_t* buffer, std::uint32_t capacity);
STUB_API std::uint32_t stub_drive_type(const char* root);
STUB_API std::uint32_t stub_drive_type_w(const wchar_t* root);
STUB_API std::uint32_t stub_volume_open(const char* path, void** volume);
STUB_API std::uint32_t stub_volume_open_w(const wchar_t* path, void** volume);
STUB_API std::uint32_t stub_volume_control(void* volume, std::uint32_t code, const std::uint8_t* in,
                                           std::uint32_t in_size, std::uint8_t* out, std::uint32_t out_size,
                                           std::uint32_t* returned);
STUB_API void stub_volume_close(void* volume);
// The removable-drive transport: the drive letters it finds ("E", NUL-separated, in `letters`),
// and opening one (the identity check included). Both return its result code.
STUB_API std::uint32_t stub_enumerate(char* letters, std::uint32_t capacity);
STUB_API std::uint32_t stub_open(const char* name);
