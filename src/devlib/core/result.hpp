// Names and texts of the device library's result codes, and the status-word translator through
// which the response exchangers turn a token's status word into a result code.
#pragma once

#include <cstdint>
#include <span>

#include "base/range_table.hpp"

// Function-list slot 5: KVR_INVALID_PARAM for a null output; otherwise 0, with *name at the
// code's name, or at "0x%08X" of a code without one. That text lives in a buffer of the calling
// thread, valid until the thread's next such call.
std::uint32_t KV_LIB_GetErrorName(std::uint32_t code, const char** name);

// Function-list slot 106: the code's English text, "unknown error" for a code without one.
const char* KV_LIB_GetErrorText(std::uint32_t code);

// One per response exchanger, made by KV_SW_CreateTranslator and freed by its Destroy slot.
struct KV_SW_TRANSLATOR {
  std::uint32_t (*ToResult)(const KV_SW_TRANSLATOR* translator, std::uint32_t status);
  std::uint32_t (*FromResult)(const KV_SW_TRANSLATOR* translator, std::uint32_t code);
  void (*Destroy)(KV_SW_TRANSLATOR* translator);
  // Keyed by result code, valued by status word; searched row by row, each by ascending code.
  std::span<const skf::Range<std::uint32_t>> chain;
};

// A translator over the one chain of status words (the device type does not change it); null
// without memory.
KV_SW_TRANSLATOR* KV_SW_CreateTranslator(std::uint32_t device_type);
void KV_SW_DestroyTranslator(KV_SW_TRANSLATOR* translator);

// The result code of a status word: 0x63C0 exactly (no tries left) is KVR_PIN_LOCKED; a status
// with every bit of 0x63C0 set counts as 0x63C0; otherwise the first code of the chain whose
// status word it is, or 0xFFFF when there is none.
std::uint32_t KV_SW_ToResult(const KV_SW_TRANSLATOR* translator, std::uint32_t status);

// The status word of a result code; 0 for a code the chain does not hold.
std::uint32_t KV_SW_FromResult(const KV_SW_TRANSLATOR* translator, std::uint32_t code);
