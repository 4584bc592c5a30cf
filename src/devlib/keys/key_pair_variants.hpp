// More ways to make and use a container's key pairs (slots 136, 137, 141 and 154): pairs the
// token derives from a mnemonic, one it makes and returns or one the caller gives; a private-key
// command that takes caller data and a second key; and deleting a pair's key files.
//
//   command             P1 word, P2 word    data                                     answer
//   mnemonic pair (69)  attributes, 0       public id, private id, code              the new mnemonic's
//                                                                                    word indices
//                       attributes, 1       public id, private id, word indices,     none
//                                           code
//   container key (70)  record's family, 0  u16 private key file, u16 data length,   SM2 the data length,
//                                           data, record's payload without file      RSA-1024 128, else
//                                           ids, code (flag 1)                       256
//
// A mnemonic is BIP-39 English words separated by spaces; on the wire each word is its u16 index
// in the word list. A generation reads the public part back (command 28) unless the attributes
// carry 0x40000, as slot 55 does, and a failure deletes the key files that the call made.
#pragma once

#include <cstdint>

#include "devlib/keys/key_files.hpp"

// Function-list slots. The container must be the current directory (slot 39).
// Slot 136: the token makes the pair and the mnemonic it comes from. With `mnemonic` given, the
// mnemonic's text (each word followed by a space) is handed over, to be freed with slot 4.
std::uint32_t KV_CTN_GenKeyPairEx(std::uint32_t container, KV_ASYMKEY* record, char** mnemonic);
// Slot 137: the token makes the pair from the caller's mnemonic, at most 1024 words of the list.
std::uint32_t KV_CTN_GenKeyPairEx2(std::uint32_t container, KV_ASYMKEY* record, const char* mnemonic);
// Slot 141: the container's private key (of the signing pair with 0x20000000 in the record's
// attributes) works on `data` with the record's key. `output_length` holds the room of `output`
// (null: only the length) and receives the answer's length; an answer beyond the room gives
// KVR_NOT_ENOUGH_MEMORY and nothing is written. A record with a private part is KVR_NOT_SUPPORT
// and nothing is sent: the record travels as it is, and its private part would be in the clear.
std::uint32_t KV_CTN_KeyCommand70(std::uint32_t container, const KV_ASYMKEY* record, const std::uint8_t* data,
                                  std::uint32_t length, std::uint8_t* output, std::uint32_t* output_length);
// Slot 154: deletes the key files of the parts that `attributes` names (family, 0x10000 public,
// 0x20000 private, 0x20000000 the signing pair). A private part needs the application's kept PIN
// (KVR_USER_NEED_LOGIN without one); a part that is not there is KVR_KEY_NOT_FOUND. The
// container's key word stays as it is.
std::uint32_t KV_CTN_DeleteAsymKey(std::uint32_t container, std::uint32_t attributes);
