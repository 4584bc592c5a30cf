/*
 * Gives result codes their names and English texts, and converts between result codes and a
 * token's status words. It all rests on constant tables of code ranges, where a code's distance
 * from the first code of its range picks its value. Names, texts and status words are looked up
 * from the code, while KV_SW_ToResult searches the same chain from the word back to the code, so
 * the order of the rows matters there. A translator object holds function pointers and a view of
 * the shared chain, so creating or destroying one touches no table.
 */
#include "devlib/core/result.hpp"

#include <array>
#include <bit>
#include <cstdio>
#include <memory>
#include <new>

#include "base/kvr.hpp"
#include "base/types.hpp"

namespace {

using skf::i32;
using skf::Range;
using skf::u32;

// Range bounds are signed, so codes are compared as i32. Codes from 0xE8000000 up turn negative
// but keep their ascending order, so a range still runs from its first to its last code. Tables
// and lookups must both convert this way.
constexpr i32 key(u32 code) { return std::bit_cast<i32>(code); }

// The names that the code-name table holds, in its order; other codes are written by value.
struct CodeName {
  u32 code;
  const char* name;
};
// The size is fixed: an extra entry does not compile until the count is raised.
constexpr std::array<CodeName, 25> kNames{{
    {skf::KVR_SUCCESS, "KVR_SUCCESS"},
    {skf::KVR_DEVICE_UNKOWN, "KVR_DEVICE_UNKOWN"},
    {skf::KVR_E_NO_DEVICE_FOUND, "KVR_E_NO_DEVICE_FOUND"},
    {skf::KVR_SCSI_STATUS_ERROR, "KVR_SCSI_STATUS_ERROR"},
    {skf::KVR_INVALID_HANDLE, "KVR_INVALID_HANDLE"},
    {skf::KVR_INVALID_PARAM, "KVR_INVALID_PARAM"},
    {skf::KVR_OBJECT_NOT_FOUND, "KVR_OBJECT_NOT_FOUND"},
    {skf::KVR_OBJECT_ALREADY_EXIST, "KVR_OBJECT_ALREADY_EXIST"},
    {skf::KVR_CTN_TYPE_NOT_MATCH, "KVR_CTN_TYPE_NOT_MATCH"},
    {skf::KVR_DEV_NOT_INITIALIZED, "KVR_DEV_NOT_INITIALIZED"},
    {skf::KVR_BUFFER_TOO_SMALL, "KVR_BUFFER_TOO_SMALL"},
    {skf::KVR_NOT_ENOUGH_MEMORY, "KVR_NOT_ENOUGH_MEMORY"},
    {skf::KVR_INTERNAL_ERROR, "KVR_INTERNAL_ERROR"},
    {skf::KVR_PIN_INVALID, "KVR_PIN_INVALID"},
    {skf::KVR_PIN_INCORRECT, "KVR_PIN_INCORRECT"},
    {skf::KVR_PIN_LOCKED, "KVR_PIN_LOCKED"},
    {skf::KVR_AUTH_FAIL, "KVR_AUTH_FAIL"},
    {skf::KVR_USER_ALREADY_LOGIN, "KVR_USER_ALREADY_LOGIN"},
    {skf::KVR_USER_NEED_LOGIN, "KVR_USER_NEED_LOGIN"},
    {skf::KVR_ALGO_NOT_SUPPORT, "KVR_ALGO_NOT_SUPPORT"},
    {skf::KVR_INVALID_PADDING, "KVR_INVALID_PADDING"},
    {skf::KVR_BAD_SIGNATURE, "KVR_BAD_SIGNATURE"},
    {skf::KVR_CALC_ERROR, "KVR_CALC_ERROR"},
    {skf::KVR_NO_SPACE, "KVR_NO_SPACE"},
    {skf::KVR_CANCELED_BY_USER, "KVR_CANCELED_BY_USER"},
}};

// Texts by code range.
constexpr std::array<const char*, 1> kSuccessText{"success"};
// Entry n belongs to code 0xE8000001 + n, so texts cannot be reordered or left out: 0xE8000007 is
// entry 6, "buffer too small".
constexpr std::array<const char*, 13> kGeneralTexts{
    "invalid handle",
    "invalid param",
    "object not found",
    "object already found",
    "container type not match",
    "device not initialized",
    "buffer too small",
    "not enough memory",
    "internal error",
    "name length error",
    "data length error",
    "unkown error",
    "not support",
};
constexpr std::array<const char*, 7> kPinTexts{
    "pin invalid",        "pin incorrect",   "pin locked",      "auth fail",
    "user already login", "user need login", "authority limit",
};
constexpr std::array<const char*, 5> kAlgoTexts{
    "algo not support", "invalid padding", "bad signature", "calc error", "sym key id used up",
};
constexpr std::array<const char*, 2> kSpaceTexts{"no space", "canceled by user"};
constexpr std::array<const char*, 2> kDeviceTexts{"device return data succ", "device is busy"};
constexpr std::array<const char*, 6> kTransferTexts{
    "write fail", "read fail", "crc error", "id overflow", "name length overflow", "invalid head",
};
constexpr std::array<const char*, 10> kFingerTexts{
    "invalid fingerprint id",
    "image capture error",
    "register id overflow",
    "match failed",
    "finger not leave",
    "finger not touch",
    "id already register",
    "register failed",
    "not register in application",
    "finger name length error",
};
// A row must span as many codes as its array has texts: 0xE8000010 to 0xE8000016 are seven codes
// for seven texts. Codes between the rows, such as 0xE8000017, have no text.
constexpr std::array<Range<const char*>, 8> kTexts{{
    {key(0x00000000), key(0x00000000), kSuccessText},
    {key(0xE8000001), key(0xE800000D), kGeneralTexts},
    {key(0xE8000010), key(0xE8000016), kPinTexts},
    {key(0xE8000020), key(0xE8000024), kAlgoTexts},
    {key(0xE8000030), key(0xE8000031), kSpaceTexts},
    {key(0xE8000040), key(0xE8000041), kDeviceTexts},
    {key(0xE8000050), key(0xE8000055), kTransferTexts},
    {key(0xE8000060), key(0xE8000069), kFingerTexts},
}};

// The status word of each code. A code that is its own status word stands for a tagged answer
// whose 32-bit status field carries the code itself.
constexpr std::array<u32, 16> kObjectWords{
    0xE8000070, 0xE8000071, 0xE8000072, 0xE8000073, 0xE8000074, 0xE8000075, 0xE8000076, 0xE8000077,
    0xE8000078, 0xE8000079, 0xE800007A, 0xE800007B, 0x6F10,     0xE800007D, 0x6F09,     0x6F11,
};
constexpr std::array<u32, 10> kExtensionWords{
    0x7010, 0x7011, 0x7012, 0x7013, 0x7014, 0x7015, 0x7016, 0x7017, 0x7018, 0x7019,
};
// These words run on to 0xE800006F, past the ten codes that have texts. The last word is 0, so a
// status of 0 translates to 0xE800006F.
constexpr std::array<u32, 16> kFingerWords{
    0x7001, 0x7002, 0x7003, 0x7004, 0x7005, 0x7006, 0x7007, 0x7008,
    0x7009, 0x700A, 0x700B, 0x700C, 0x700D, 0x700E, 0x700F, 0x0000,
};
constexpr std::array<u32, 6> kTransferWords{0xE8000050, 0xE8000051, 0x6F00, 0x6581, 0x6700, 0xE8000055};
constexpr std::array<u32, 2> kDeviceWords{0x9000, 0x5A5A};
constexpr std::array<u32, 2> kSpaceWords{0x6A88, 0xE8000031};
constexpr std::array<u32, 5> kAlgoWords{0xE8000020, 0xE8000021, 0xE8000022, 0xE8000023, 0x7802};
// The words at 0xE8000011 and 0xE8000013 serve only the way from code to status; the way back
// stops at 0xE8000010.
constexpr std::array<u32, 7> kPinWords{0x63C0, 0x63C0, 0xE8000012, 0x63C0, 0xE8000014, 0xE8000015, 0x6982};
constexpr std::array<u32, 13> kGeneralWords{
    0xE8000001, 0x6A86,     0x6A82,     0x6A89,     0xE8000005, 0x6284, 0xE8000007,
    0xE8000008, 0xE8000009, 0xE800000A, 0xE800000B, 0x6F00,     0x6D00,
};
constexpr std::array<u32, 1> kSuccessWords{0x9000};

// Searched in this order, so that a status word shared by several codes gives the first: 0x6F00
// gives the CRC error, 0x9000 the device's data answer, 0x63C0 an invalid PIN.
constexpr std::array<Range<u32>, 10> kChain{{
    {key(0xE8000070), key(0xE800007F), kObjectWords},
    {key(0xE8000100), key(0xE8000109), kExtensionWords},
    {key(0xE8000060), key(0xE800006F), kFingerWords},
    {key(0xE8000050), key(0xE8000055), kTransferWords},
    {key(0xE8000040), key(0xE8000041), kDeviceWords},
    {key(0xE8000030), key(0xE8000031), kSpaceWords},
    {key(0xE8000020), key(0xE8000024), kAlgoWords},
    {key(0xE8000010), key(0xE8000016), kPinWords},
    {key(0xE8000001), key(0xE800000D), kGeneralWords},
    {key(0x00000000), key(0x00000000), kSuccessWords},
}};

constexpr u32 kNoTriesLeft = 0x63C0;  // also the bits that every "tries remaining" word carries
// No code of the chain has this value, and as it is not 0 it cannot pass for success.
constexpr u32 kNoResult = 0xFFFF;

// A null translator falls back to the constant chain, so both conversions also work without an
// object.
std::span<const Range<u32>> chain_of(const KV_SW_TRANSLATOR* translator) {
  return translator ? translator->chain : std::span<const Range<u32>>(kChain);
}

}  // namespace

std::uint32_t KV_LIB_GetErrorName(std::uint32_t code, const char** name) {
  if (!name) return skf::KVR_INVALID_PARAM;
  for (const CodeName& entry : kNames) {
    if (entry.code == code) {
      *name = entry.name;
      return 0;
    }
  }
  // Per thread, so that the text outlives the call and threads do not overwrite each other's. Ten
  // characters and the terminator fit into twelve.
  thread_local std::array<char, 12> text{};  // "0x" and eight digits
  std::snprintf(text.data(), text.size(), "0x%08X", code);
  *name = text.data();
  return 0;
}

// Never returns null. The texts are literals, so the caller must not free them.
const char* KV_LIB_GetErrorText(std::uint32_t code) {
  const char* text = skf::range_lookup<const char*>(kTexts, key(code));
  return text ? text : "unknown error";
}

// Ownership passes to the caller with release(); the object goes back through its Destroy slot.
KV_SW_TRANSLATOR* KV_SW_CreateTranslator(std::uint32_t /*device_type*/) {
  try {
    return std::make_unique<KV_SW_TRANSLATOR>(KV_SW_TRANSLATOR{
                                                  .ToResult = KV_SW_ToResult,
                                                  .FromResult = KV_SW_FromResult,
                                                  .Destroy = KV_SW_DestroyTranslator,
                                                  .chain = kChain,
                                              })
        .release();
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

// Takes the pointer back into the kind of owner that allocated it; null does nothing.
void KV_SW_DestroyTranslator(KV_SW_TRANSLATOR* translator) { std::unique_ptr<KV_SW_TRANSLATOR>{translator}.reset(); }

// The position of the word in its row gives the code: 0x6A82 is the third general word, hence
// 0xE8000003. 0x63C3 is folded to 0x63C0 and gives 0xE8000010. The mask also folds words outside
// 0x63Cx that have the same bits set, such as 0x6FC0.
std::uint32_t KV_SW_ToResult(const KV_SW_TRANSLATOR* translator, std::uint32_t status) {
  if (status == kNoTriesLeft) return skf::KVR_PIN_LOCKED;
  // A mask test, not a test of the top twelve bits: 0x63C1-0x63CF (tries remaining) are 0x63C0.
  if ((status & kNoTriesLeft) == kNoTriesLeft) status = kNoTriesLeft;
  for (const Range<u32>& row : chain_of(translator)) {
    for (std::size_t at = 0; at < row.values.size(); ++at) {
      if (row.values[at] == status) return std::bit_cast<u32>(row.first) + static_cast<u32>(at);
    }
  }
  return kNoResult;
}

// Not the inverse of KV_SW_ToResult where codes share a word: 0xE800000C gives 0x6F00, which
// translates back to 0xE8000052.
std::uint32_t KV_SW_FromResult(const KV_SW_TRANSLATOR* translator, std::uint32_t code) {
  return skf::range_lookup<u32>(chain_of(translator), key(code));
}
