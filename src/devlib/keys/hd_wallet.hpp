// The token's hierarchical-deterministic wallet (slots 126-135): a wallet file 0x3F02 in the
// current application, BIP-39 mnemonics and BIP-32 derivation paths. The wallet commands select
// no directory: the caller selects the application first.
//
//   slot  command   P1 word  P2 word                data (after the u16 file id 0x3F02)     answer
//   126   seed (35)    0     1 with a passphrase    u16 0, u16 passphrase length             512
//   127   seed (35)    mode  1 with a passphrase    u16 length, index list or data          none
//   128   data (36)    mode  1 with a passphrase    u16 passphrase length                   1024
//   129   data (36)    0x20  1 with data A          u16 length B, u16 length A, B, A        512
//                                                   (A under the key-transfer encryption)
//   130   37           1     0                      none                                    none
//   131   37           0     0                      none                                    none
//   132   38           mode  0                      (no file id) [u16 length A,] u16        128
//                                                   length B, A, B
//   133   41           mode  0                      u16 path bytes, path                    512
//   134   39           mode  0                      u16 path bytes, u16 data length, path,  512
//                                                   data, code of the kept PIN
//   135   40           mode  mode                   u16 path or key length, u16 length A,   none
//                                                   u16 length B, path or key, A, B
//
// A parsed path is one u32 a component, bit 31 set for a hardened one. An index list is u16 word
// indices low byte first, two bytes a word. Lengths and path components go in the token's order.
// The passphrase of slots 126-128 is announced by P2 and its length, never sent.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "base/bytes.hpp"
#include "devlib/core/session.hpp"

namespace skf::devlib {

inline constexpr std::uint16_t kWalletFileId = 0x3F02;
inline constexpr std::uint32_t kWalletFileSize = 1024;
inline constexpr std::size_t kWordCount = 2048;
inline constexpr std::size_t kMaxMnemonicWords = 1024;  // what one seed import carries
inline constexpr std::size_t kMaxExportPath = 5;        // components of a path of slots 133 and 134
inline constexpr std::size_t kMaxPairPath = 32;         // components of a path of slot 135

// The BIP-39 English word list, in the standard's order.
[[nodiscard]] std::span<const std::string_view, kWordCount> bip39_english();

// Makes sure the current directory has a wallet file of 1024 bytes: one that is missing is
// created (rights 0x45, 0x45), one of another size deleted and created again (rights 0, 0).
std::uint32_t KV_HDW_EnsureFile(const Session& token);

// Parses "M/" and components separated by "/" (each a decimal number as strtol reads it, with
// "'" for a hardened index; empty pieces are skipped) into `components`, whose size is the most a
// path may have; `byte_length` receives four bytes a component. KVR_INVALID_PARAM for a text
// that is not such a path or has more components than `components` holds.
std::uint32_t KV_HDW_ParsePath(std::string_view path, std::span<std::uint32_t> components, std::uint32_t& byte_length);

// The mnemonic of an index list (`indices`: two bytes a word; an odd last byte is no word), each
// word followed by one space. The reported `length` is 2S - 1 for words of S letters in all: one
// less than the zero-filled buffer of 2S bytes that `text` receives (freed with slot 4) when it
// is given. KVR_INVALID_PARAM for an empty list or an index from 2048 up.
std::uint32_t KV_HDW_IndicesToWords(Bytes indices, char** text, std::uint32_t* length);

// The index list of a mnemonic: words separated by spaces (runs of spaces and spaces at either
// end are allowed), compared exactly with the list; the text ends at its first NUL. The indices
// go to `indices`, whose size is the most words accepted, and `byte_length` receives two bytes a
// word. KVR_INVALID_PARAM for a word not in the list, no word or more words than `indices` holds.
std::uint32_t KV_HDW_WordsToIndices(std::span<std::uint16_t> indices, std::uint32_t& byte_length,
                                    std::string_view text);

}  // namespace skf::devlib

// Function-list slots by application handle. A passphrase is given when it is not null and its
// length not 0. Texts and data handed out are freed with slot 4.
//
// Slot 126: a new wallet; its mnemonic goes to `text` (when given) and its reported length (as
// KV_HDW_IndicesToWords gives it) to `text_length`.
std::uint32_t KV_HDW_GenMnemonic(std::uint32_t application, const std::uint8_t* passphrase,
                                 std::uint32_t passphrase_length, char** text, std::uint32_t* text_length);
// Slot 127: loads a wallet. Mode (its low two bits) 1: `data` is a mnemonic text; 2 and 3: seed
// material, sent as it is.
std::uint32_t KV_HDW_ImportSeed(std::uint32_t application, std::uint8_t mode, const std::uint8_t* passphrase,
                                std::uint32_t passphrase_length, const std::uint8_t* data, std::uint32_t data_length);
// Slot 128: reads the wallet back. `length` receives the length the answer starts with; with
// `data` given, mode 1 hands out the mnemonic (and its reported length), modes 2 and 3 that many
// bytes of the answer.
std::uint32_t KV_HDW_ExportSeed(std::uint32_t application, std::uint8_t mode, const std::uint8_t* passphrase,
                                std::uint32_t passphrase_length, std::uint8_t** data, std::uint32_t* length);
// Slot 129: data B as it is and data A (optional, at most 1948 bytes) under the key-transfer
// encryption; length A is the length of what travels. The answer is not returned.
std::uint32_t KV_HDW_ImportProtected(std::uint32_t application, const std::uint8_t* data_a, std::uint32_t length_a,
                                     const std::uint8_t* data_b, std::uint32_t length_b);
// Slots 130 and 131: command 37 with P1 1 and 0.
std::uint32_t KV_HDW_Cmd37On(std::uint32_t application);
std::uint32_t KV_HDW_Cmd37Off(std::uint32_t application);
// Slot 132. The mode's low three bits are 1-7; mode 3 sends no length A. `output_length` holds
// the room of `output` and receives the answer's length (0 for none); an answer that does not fit
// gives KVR_BUFFER_TOO_SMALL with the length needed.
std::uint32_t KV_HDW_Cmd38(std::uint32_t application, std::uint32_t mode, const std::uint8_t* data_a,
                           std::uint32_t length_a, const std::uint8_t* data_b, std::uint32_t length_b,
                           std::uint8_t* output, std::uint32_t* output_length);
// Slot 133: the node at a path of at most 5 components. Mode 2 (low three bits) hands out the
// answer as text only (when `text` is given); other modes hand it to `data` and its length to
// `length`, each when given.
std::uint32_t KV_HDW_ExportByPath(std::uint32_t application, std::uint32_t mode, const char* path, std::uint8_t** data,
                                  std::uint32_t* length, char** text);
// Slot 134: `data` holds `*data_length` bytes in a buffer of `capacity`; the answer's length goes
// to `data_length` and its bytes replace the data (when given). An answer longer than the
// capacity gives KVR_NOT_ENOUGH_MEMORY.
std::uint32_t KV_HDW_PathCmd39(std::uint32_t application, std::uint32_t mode, const char* path, std::uint8_t* data,
                               std::uint32_t* data_length, std::uint32_t capacity);
// Slot 135. With the mode's bits 0x30 equal to 0x20 `first` is a path text of at most 32
// components, else key bytes (at most 128).
std::uint32_t KV_HDW_PathCmd40(std::uint32_t application, std::uint32_t mode, const std::uint8_t* first,
                               std::uint32_t first_length, const std::uint8_t* data_a, std::uint32_t length_a,
                               const std::uint8_t* data_b, std::uint32_t length_b);
