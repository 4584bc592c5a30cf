// A simulated token ready for key work, shared by the key tests: an application "APP" whose user
// PIN is "12345678" and, verified, a container "keys" as the current directory, reached through a
// library object of the product's device type.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <memory>
#include <string_view>

#include "base/kvr.hpp"
#include "devlib/core/application.hpp"
#include "devlib/core/container.hpp"
#include "devlib/core/device_ops.hpp"
#include "devlib/core/pin.hpp"
#include "devlib/core/registry.hpp"
#include "devlib/core/session.hpp"
#include "devlib/function_list.hpp"
#include "devlib/token/file_system.hpp"
#include "devlib/token/secure_messaging.hpp"
#include "support/sim_machine.hpp"
#include "token_support.hpp"

namespace skf::devlib::testing {

inline constexpr std::string_view kUserPin = "12345678";

class KeyToken {
 public:
  explicit KeyToken(const sim::Personality& personality = {}) : token(machine->add_token('E', personality)) {
    KV_LIB_CONFIG config{};
    config.device_type = 0x400;
    EXPECT_EQ(KV_LIB_Init(&config, &library), 0u);
    EXPECT_EQ(KV_DEV_Open(library, "E", &device_handle), 0u);
    device = lookup<DeviceObject>(device_handle);
    EXPECT_EQ(KV_GetFuncList(&slots), KVR_SUCCESS);
    make_application();
    EXPECT_EQ(KV_DEV_SelectMF(device_handle), KVR_SUCCESS);
    EXPECT_EQ(KV_APP_Open(device_handle, "APP", &application), KVR_SUCCESS);
    login();
    EXPECT_EQ(KV_APP_Select(application), KVR_SUCCESS);
    EXPECT_EQ(KV_CTN_Create(application, "keys", &container), KVR_SUCCESS);
    EXPECT_EQ(KV_CTN_Select(container), KVR_SUCCESS);
  }
  ~KeyToken() { destroy_registry(); }
  KeyToken(const KeyToken&) = delete;
  KeyToken& operator=(const KeyToken&) = delete;

  void login(std::uint32_t flags = kPinUser) const {
    ASSERT_EQ(KV_PIN_Verify(application, flags, reinterpret_cast<const std::uint8_t*>(kUserPin.data()),
                            static_cast<std::uint32_t>(kUserPin.size()), nullptr),
              KVR_SUCCESS);
  }
  void logout() const { ASSERT_EQ(KV_APP_ClearSecureState(application), KVR_SUCCESS); }

  // What the token keeps in a key file of the container.
  [[nodiscard]] Octets file(std::uint16_t id) const { return token.key_file({0x3000, 0x2000, id}); }
  [[nodiscard]] std::uint32_t file_bits() const {
    std::uint32_t bits = 0;
    EXPECT_EQ(KV_CTN_GetType(container, &bits), KVR_SUCCESS);
    return bits;
  }
  [[nodiscard]] std::uint32_t key_word() const { return lookup<ContainerObject>(container)->key_word; }
  [[nodiscard]] sim::Trace trace_of(std::uint8_t ins) const {
    sim::Trace out;
    for (const auto& entry : token.trace()) {
      if (entry.ins == ins) out.push_back(entry);
    }
    return out;
  }

  skf::testing::InstalledSimMachine machine;
  sim::Token& token;
  const KV_FUNCLIST* slots = nullptr;
  std::uint32_t library = 0;
  std::uint32_t device_handle = 0;
  std::shared_ptr<DeviceObject> device;
  std::uint32_t application = 0;
  std::uint32_t container = 0;

 private:
  void make_application() const {
    const Session session(*device);
    std::array<std::uint8_t, 8> challenge{};
    ASSERT_EQ(KV_DEV_GetChallenge(session, 0, challenge), KVR_SUCCESS);
    Octets padded(challenge.begin(), challenge.end());
    padded.resize(16, 0);
    const Octets proof = ecb(Algorithm::Sm4, token.personality().device_key, padded, true);
    ASSERT_EQ(KV_DEV_Auth(device_handle, proof.data(), 16), KVR_SUCCESS);
    ASSERT_EQ(KV_FS_Select(session, kSelectFileId, skf::devlib::host_id(kMasterFileId), nullptr), KVR_SUCCESS);
    ASSERT_EQ(KV_FS_CreateObject(session, {.kind = 4, .name = "APP", .file_id = 0x3000}), KVR_SUCCESS);
    ASSERT_EQ(KV_FS_CreateObject(session, {.kind = 5, .size = 256, .file_id = 0x3F01}), KVR_SUCCESS);
    ASSERT_EQ(KV_SM_WriteKeyRecord(session, kRecordAppDerived, 4, {}, 0, 6, 0x0F), KVR_SUCCESS);
    ASSERT_EQ(KV_SM_WriteKeyRecord(session, kRecordUserPin, 4, sm3(text(kUserPin)), 2, 6, 0x25), KVR_SUCCESS);
    ASSERT_EQ(KV_DEV_ResetSecurity(session), KVR_SUCCESS);
  }
};

}  // namespace skf::devlib::testing
