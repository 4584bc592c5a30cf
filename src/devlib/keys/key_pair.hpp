// Key pairs on the token (slots 55-57): generating RSA and SM2 pairs, importing pairs and reading
// keys back, for the key files of a container or for the device itself (a pair the token makes
// for the host, with file ids 0). Also the container authorisation that every command on a
// container's private keys carries.
//
//   command        P1 word, P2 word   data                                   answer
//   generate (26)  attributes         public id, private id, code            none
//   import (27)    attributes         payload (encrypted with a private      none
//                                     part, flag 2), code
//   read (28)      read attributes    public id, private id, code            the parts asked for
#pragma once

#include <cstdint>
#include <functional>

#include "base/bytes.hpp"
#include "base/secret.hpp"
#include "devlib/core/application.hpp"
#include "devlib/core/session.hpp"
#include "devlib/keys/key_files.hpp"
#include "devlib/token/secure_messaging.hpp"

namespace skf::devlib {

// How a command on a container's keys proves the user: its build flags (codec::build_flag) and the
// code its data ends with.
struct KeyAuthorisation {
  std::uint32_t flags = 0;
  bool with_code = false;
  SecretArray<kAuthCodeSize> code;

  [[nodiscard]] Bytes code_bytes() const { return with_code ? Bytes(code.span()) : Bytes{}; }
};

// The container authorisation. While the application keeps a verified PIN, the command ends with
// its authentication code, flagged 8 when that PIN was verified by fingerprint, else 1. Without
// one it carries no code and flag 4 on a device with feature 0x1 (0 elsewhere); so does it when
// the code cannot be computed, and the token then refuses what needs the code.
[[nodiscard]] KeyAuthorisation container_authorisation(const Session& token, const ApplicationObject& application);

struct ContainerObject;

// Sends the command that makes a container's pair on the token, given the pair's two key file ids
// (in the token's order) and the container authorisation; gives the command's result.
using PairCommand = std::function<std::uint32_t(Bytes ids, const KeyAuthorisation& authorisation)>;

// Generates a pair in the container's key files as slot 55 does (the files made where missing,
// the container authorisation, the key word, the public part read back unless 0x40000), with
// `command` sending the generation itself. A failure deletes the key files that this call made.
std::uint32_t generate_in_container(const Session& token, ContainerObject& container, KV_ASYMKEY& record,
                                    const PairCommand& command);

}  // namespace skf::devlib

// Function-list slots. A container key (attribute 0x8) is reached by a container handle, a device
// key by a device handle; the container must be the current directory (slot 39).
std::uint32_t KV_KEY_GenKeyPair(std::uint32_t handle, KV_ASYMKEY* record);
std::uint32_t KV_KEY_ImportKeyPair(std::uint32_t handle, const KV_ASYMKEY* record);
// Reads the parts that the record's attributes ask for into it, by a container handle; the
// record's container flag chooses the container's key files or the device's key.
std::uint32_t KV_KEY_ExportPublic(std::uint32_t container, KV_ASYMKEY* record);
