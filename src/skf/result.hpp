// Result codes of the exports (SAR_* of GM/T 0016, and the vendor's VR_* codes), their names for
// the log, and the map from device-library codes (KVR_*) to export codes.
#pragma once

#include <array>
#include <cstddef>

#include "base/types.hpp"

namespace skf {

// --- Export result codes ------------------------------------------------------------------------
// GM/T 0016 codes.
inline constexpr u32 SAR_OK = 0x00000000;
inline constexpr u32 SAR_FAIL = 0x0A000001;
inline constexpr u32 SAR_UNKOWNERR = 0x0A000002;
inline constexpr u32 SAR_NOTSUPPORTYETERR = 0x0A000003;
inline constexpr u32 SAR_FILEERR = 0x0A000004;
inline constexpr u32 SAR_INVALIDHANDLEERR = 0x0A000005;
inline constexpr u32 SAR_INVALIDPARAMERR = 0x0A000006;
inline constexpr u32 SAR_READFILEERR = 0x0A000007;
inline constexpr u32 SAR_WRITEFILEERR = 0x0A000008;
inline constexpr u32 SAR_NAMELENERR = 0x0A000009;
inline constexpr u32 SAR_KEYUSAGEERR = 0x0A00000A;
inline constexpr u32 SAR_MODULUSLENERR = 0x0A00000B;
inline constexpr u32 SAR_NOTINITIALIZEERR = 0x0A00000C;
inline constexpr u32 SAR_OBJERR = 0x0A00000D;
inline constexpr u32 SAR_MEMORYERR = 0x0A00000E;
inline constexpr u32 SAR_TIMEOUTERR = 0x0A00000F;
inline constexpr u32 SAR_INDATALENERR = 0x0A000010;
inline constexpr u32 SAR_INDATAERR = 0x0A000011;
inline constexpr u32 SAR_GENRANDERR = 0x0A000012;
inline constexpr u32 SAR_HASHOBJERR = 0x0A000013;
inline constexpr u32 SAR_HASHERR = 0x0A000014;
inline constexpr u32 SAR_GENRSAKEYERR = 0x0A000015;
inline constexpr u32 SAR_RSAMODULUSLENERR = 0x0A000016;
inline constexpr u32 SAR_CSPIMPRTPUBKEYERR = 0x0A000017;
inline constexpr u32 SAR_RSAENCERR = 0x0A000018;
inline constexpr u32 SAR_RSADECERR = 0x0A000019;
inline constexpr u32 SAR_HASHNOTEQUALERR = 0x0A00001A;
inline constexpr u32 SAR_KEYNOTFOUNTERR = 0x0A00001B;
inline constexpr u32 SAR_CERTNOTFOUNTERR = 0x0A00001C;
inline constexpr u32 SAR_NOTEXPORTERR = 0x0A00001D;
inline constexpr u32 SAR_DECRYPTPADERR = 0x0A00001E;
inline constexpr u32 SAR_MACLENERR = 0x0A00001F;
inline constexpr u32 SAR_BUFFER_TOO_SMALL = 0x0A000020;
inline constexpr u32 SAR_KEYINFOTYPEERR = 0x0A000021;
inline constexpr u32 SAR_NOT_EVENTERR = 0x0A000022;
inline constexpr u32 SAR_DEVICE_REMOVED = 0x0A000023;
inline constexpr u32 SAR_PIN_INCORRECT = 0x0A000024;
inline constexpr u32 SAR_PIN_LOCKED = 0x0A000025;
inline constexpr u32 SAR_PIN_INVALID = 0x0A000026;
inline constexpr u32 SAR_PIN_LEN_RANGE = 0x0A000027;
inline constexpr u32 SAR_USER_ALREADY_LOGGED_IN = 0x0A000028;
inline constexpr u32 SAR_USER_PIN_NOT_INITIALIZED = 0x0A000029;
inline constexpr u32 SAR_USER_TYPE_INVALID = 0x0A00002A;
inline constexpr u32 SAR_APPLICATION_NAME_INVALID = 0x0A00002B;
inline constexpr u32 SAR_APPLICATION_EXISTS = 0x0A00002C;
inline constexpr u32 SAR_USER_NOT_LOGGED_IN = 0x0A00002D;
inline constexpr u32 SAR_APPLICATION_NOT_EXISTS = 0x0A00002E;
inline constexpr u32 SAR_FILE_ALREADY_EXIST = 0x0A00002F;
inline constexpr u32 SAR_NO_ROOM = 0x0A000030;
inline constexpr u32 SAR_FILE_NOT_EXIST = 0x0A000031;
inline constexpr u32 SAR_REACH_MAX_CONTAINER_COUNT = 0x0A000032;
// Fingerprint module codes.
inline constexpr u32 VR_FP_ID_INVALIED = 0x0B000001;
inline constexpr u32 VR_FP_IMAGE_ERROR = 0x0B000002;
inline constexpr u32 VR_FP_MATCH_ERROR = 0x0B000003;
inline constexpr u32 VR_FP_NOT_LEAVE = 0x0B000004;
inline constexpr u32 VR_FP_NOT_TOUCH = 0x0B000005;
inline constexpr u32 VR_FP_NOT_FOUND = 0x0B000006;
inline constexpr u32 VR_FP_MAX_ID_ERROR = 0x0B000007;
inline constexpr u32 VR_FP_ALREADY_REGISTER = 0x0B000008;
inline constexpr u32 VR_FP_REGISTER_ERROR = 0x0B000009;
inline constexpr u32 VR_FP_NOT_REGISTER_IN_APP = 0x0B00000A;
inline constexpr u32 VR_FP_NAME_LENGTH_ERROR = 0x0B00000B;
inline constexpr u32 VR_FP_ONLY_RECORD_UPDATE = 0x0B00000C;
inline constexpr u32 VR_FP_APP_RECORD_EMPTY = 0x0B00000D;
inline constexpr u32 VR_FP_RECORD_EMPTY = 0x0B00000E;
inline constexpr u32 VR_FP_REMOVE_FAIL = 0x0B00000F;
inline constexpr u32 VR_FP_FIG_TOUCH_ERR = 0x0B000010;
inline constexpr u32 VR_FP_ID_EROLL_POST_ERR = 0x0B000011;
inline constexpr u32 VR_FP_ALG_LIB_ERR = 0x0B000012;
inline constexpr u32 VR_FP_ALG_TMP_UP_ERR = 0x0B000013;
inline constexpr u32 VR_FP_INIT_ERR = 0x0B000014;
inline constexpr u32 VR_FP_ENRCNT_SET_ERR = 0x0B000015;
inline constexpr u32 VR_FP_CANCEL_ENROLL_ERR = 0x0B000016;
inline constexpr u32 VR_FP_RANDOM_ERR = 0x0B000017;
inline constexpr u32 VR_FP_NO_TMP_PIN = 0x0B000018;
inline constexpr u32 VR_FP_TMP_PIN_NOT_FOUND = 0x0B000019;
inline constexpr u32 VR_FP_TMP_PIN_ERR = 0x0B00001A;
inline constexpr u32 VR_FP_ID_APP_NO_CONFIG = 0x0B00001B;
// Vendor operation codes.
inline constexpr u32 VR_OP_NOT_FOUND = 0x0C000001;
// --- End of the export result codes -------------------------------------------------------------

// One row of the name table; `reserved` is always 0.
struct SkfResultName {
  const char* name;
  u32 code;
  u32 reserved;
};

inline constexpr std::size_t kSkfResultCount = 79;

// Every export code with its name as the log writes it, in code order.
extern const std::array<SkfResultName, kSkfResultCount> skf_result_names;

// The name of `code` for the log, or "0x%08X" for a code without a row. The text of a code
// without a row lives in storage of the calling thread, valid until that thread's next call.
const char* skf_err_name(u32 code);

// The export code for a device-library result. Every other value, including every code that is
// already an export code, gives SAR_UNKOWNERR: pass each device-library result through once.
u32 skf_kvr_to_sar(u32 kvr);

}  // namespace skf
