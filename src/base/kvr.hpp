// Result codes of the device library (KVR_*). Transports may also pass Windows error codes
// (87, 8, 1460) and smart-card codes through unchanged.
#pragma once

#include <cstdint>

namespace skf {

inline constexpr std::uint32_t KVR_SUCCESS = 0x00000000;
inline constexpr std::uint32_t KVR_DEVICE_UNKOWN = 0xE6000001;
inline constexpr std::uint32_t KVR_E_NO_DEVICE_FOUND = 0xE6000002;
inline constexpr std::uint32_t KVR_SCSI_STATUS_ERROR = 0xE6000003;
inline constexpr std::uint32_t KVR_INVALID_HANDLE = 0xE8000001;
inline constexpr std::uint32_t KVR_INVALID_PARAM = 0xE8000002;
inline constexpr std::uint32_t KVR_OBJECT_NOT_FOUND = 0xE8000003;
inline constexpr std::uint32_t KVR_OBJECT_ALREADY_EXIST = 0xE8000004;
inline constexpr std::uint32_t KVR_CTN_TYPE_NOT_MATCH = 0xE8000005;
inline constexpr std::uint32_t KVR_DEV_NOT_INITIALIZED = 0xE8000006;
inline constexpr std::uint32_t KVR_BUFFER_TOO_SMALL = 0xE8000007;
inline constexpr std::uint32_t KVR_NOT_ENOUGH_MEMORY = 0xE8000008;
inline constexpr std::uint32_t KVR_INTERNAL_ERROR = 0xE8000009;
inline constexpr std::uint32_t KVR_NAME_LENGTH_ERROR = 0xE800000A;
inline constexpr std::uint32_t KVR_DATA_LENGTH_ERROR = 0xE800000B;
inline constexpr std::uint32_t KVR_UNKOWN_ERROR = 0xE800000C;
inline constexpr std::uint32_t KVR_NOT_SUPPORT = 0xE800000D;
inline constexpr std::uint32_t KVR_PIN_INVALID = 0xE8000010;
inline constexpr std::uint32_t KVR_PIN_INCORRECT = 0xE8000011;
inline constexpr std::uint32_t KVR_PIN_LOCKED = 0xE8000012;
inline constexpr std::uint32_t KVR_AUTH_FAIL = 0xE8000013;
inline constexpr std::uint32_t KVR_USER_ALREADY_LOGIN = 0xE8000014;
inline constexpr std::uint32_t KVR_USER_NEED_LOGIN = 0xE8000015;
inline constexpr std::uint32_t KVR_AUTHORITY_LIMIT = 0xE8000016;
inline constexpr std::uint32_t KVR_AUTHORITY_LOCKED = 0xE8000017;
inline constexpr std::uint32_t KVR_ALGO_NOT_SUPPORT = 0xE8000020;
inline constexpr std::uint32_t KVR_INVALID_PADDING = 0xE8000021;
inline constexpr std::uint32_t KVR_BAD_SIGNATURE = 0xE8000022;
inline constexpr std::uint32_t KVR_CALC_ERROR = 0xE8000023;
inline constexpr std::uint32_t KVR_SYM_KEY_ID_USED_UP = 0xE8000024;
inline constexpr std::uint32_t KVR_NO_SPACE = 0xE8000030;
inline constexpr std::uint32_t KVR_CANCELED_BY_USER = 0xE8000031;
inline constexpr std::uint32_t KVR_DEVICE_DATA_OK = 0xE8000040;
inline constexpr std::uint32_t KVR_DEVICE_BUSY = 0xE8000041;
inline constexpr std::uint32_t KVR_WRITE_FAIL = 0xE8000050;
inline constexpr std::uint32_t KVR_READ_FAIL = 0xE8000051;
inline constexpr std::uint32_t KVR_CRC_ERROR = 0xE8000052;
inline constexpr std::uint32_t KVR_ID_OVERFLOW = 0xE8000053;
inline constexpr std::uint32_t KVR_INVALID_LENGTH = 0xE8000054;
inline constexpr std::uint32_t KVR_INVALID_HEAD = 0xE8000055;
inline constexpr std::uint32_t KVR_APP_NOT_FOUND = 0xE8000070;
inline constexpr std::uint32_t KVR_CTN_NOT_FOUND = 0xE8000071;
inline constexpr std::uint32_t KVR_KEY_NOT_FOUND = 0xE8000072;
inline constexpr std::uint32_t KVR_FILE_NOT_FOUND = 0xE8000073;
inline constexpr std::uint32_t KVR_CERT_NOT_FOUND = 0xE8000074;
inline constexpr std::uint32_t KVR_APP_EXISTS = 0xE8000075;
inline constexpr std::uint32_t KVR_CTN_EXISTS = 0xE8000076;
inline constexpr std::uint32_t KVR_FILE_EXISTS = 0xE8000078;
inline constexpr std::uint32_t KVR_FILE_WRITE_FAIL = 0xE8000079;
inline constexpr std::uint32_t KVR_FILE_READ_FAIL = 0xE800007A;
inline constexpr std::uint32_t KVR_GEN_RANDOM_FAIL = 0xE800007B;
inline constexpr std::uint32_t KVR_HASH_FAIL = 0xE800007C;

// Windows error codes that cross the layers unchanged.
inline constexpr std::uint32_t WIN_ERROR_NOT_ENOUGH_MEMORY = 8;
inline constexpr std::uint32_t WIN_ERROR_INVALID_PARAMETER = 87;
inline constexpr std::uint32_t WIN_ERROR_TIMEOUT = 1460;

}  // namespace skf
