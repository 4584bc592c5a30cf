// The file system and secure messaging against the simulated token, which judges every MAC,
// protected record and authentication code with its own cryptography: for each cipher index and
// for tokens of both byte orders.
#include <gtest/gtest.h>

#include <array>
#include <string>

#include "base/kvr.hpp"
#include "devlib/core/device.hpp"
#include "devlib/core/device_ops.hpp"
#include "devlib/core/registry.hpp"
#include "devlib/core/session.hpp"
#include "devlib/token/file_system.hpp"
#include "devlib/token/secure_messaging.hpp"
#include "support/sim_machine.hpp"
#include "token_support.hpp"

namespace skf::devlib {
namespace {

using skf::testing::InstalledSimMachine;
using testing::host_id;
using testing::Octets;
using testing::text;

class SimToken {
 public:
  explicit SimToken(const sim::Personality& personality) : token(machine->add_token('E', personality)) {
    KV_LIB_CONFIG config{};
    config.device_type = 0x400;
    std::uint32_t library = 0;
    EXPECT_EQ(KV_LIB_Init(&config, &library), 0u);
    EXPECT_EQ(KV_DEV_Open(library, "E", &handle), 0u);
    device = lookup<DeviceObject>(handle);
  }
  ~SimToken() { destroy_registry(); }
  SimToken(const SimToken&) = delete;
  SimToken& operator=(const SimToken&) = delete;

  [[nodiscard]] sim::TraceEntry last() const { return token.trace().back(); }

  // Device authentication with an SM4 key: the token's challenge, zero-padded and encrypted.
  void authenticate(Bytes key) const {
    std::array<std::uint8_t, 8> challenge{};
    {
      const Session session(*device);
      ASSERT_EQ(KV_DEV_GetChallenge(session, 0, challenge), KVR_SUCCESS);
    }
    Octets padded(challenge.begin(), challenge.end());
    padded.resize(16, 0);
    const Octets proof = testing::ecb(testing::Algorithm::Sm4, key, padded, true);
    ASSERT_EQ(KV_DEV_Auth(handle, proof.data(), static_cast<std::uint32_t>(proof.size())), KVR_SUCCESS);
  }

  InstalledSimMachine machine;
  sim::Token& token;
  std::uint32_t handle = 0;
  std::shared_ptr<DeviceObject> device;
};

struct Variant {
  std::uint32_t cipher_index;
  sim::ByteOrder order;
};

class SimSecureMessaging : public ::testing::TestWithParam<Variant> {};
INSTANTIATE_TEST_SUITE_P(Token, SimSecureMessaging,
                         ::testing::Values(Variant{1, sim::ByteOrder::Little}, Variant{2, sim::ByteOrder::Little},
                                           Variant{3, sim::ByteOrder::Little}, Variant{4, sim::ByteOrder::Little},
                                           Variant{1, sim::ByteOrder::Big}, Variant{2, sim::ByteOrder::Big},
                                           Variant{3, sim::ByteOrder::Big}, Variant{4, sim::ByteOrder::Big}),
                         [](const auto& test) {
                           return "CipherIndex" + std::to_string(test.param.cipher_index) +
                                  (test.param.order == sim::ByteOrder::Big ? "BigEndian" : "LittleEndian");
                         });

TEST_P(SimSecureMessaging, TheTokenAcceptsRecordsCodesAndNewValues) {
  sim::Personality personality;
  personality.sm_cipher_index = GetParam().cipher_index;
  personality.order = GetParam().order;
  SimToken sim(personality);
  ASSERT_NE(sim.device, nullptr);
  sim.authenticate(personality.device_key);  // the master file takes directories from the device's owner
  const Session token(*sim.device);
  std::uint32_t state = 0;
  ASSERT_EQ(KV_DEV_QueryByte(token, state), KVR_SUCCESS);
  EXPECT_EQ(state, 1u);
  const auto select_master = [&] { return KV_FS_Select(token, kSelectFileId, host_id(kMasterFileId), nullptr); };

  // Two applications, then one without a name: it takes the next id and is named after it.
  for (const char* name : {"first", "second"}) {
    ASSERT_EQ(select_master(), KVR_SUCCESS);
    ASSERT_EQ(KV_FS_CreateObject(token, {.kind = 4, .name = name, .file_id = KV_FS_GetFid(token, 4)}), KVR_SUCCESS);
  }
  ASSERT_EQ(select_master(), KVR_SUCCESS);
  const std::uint16_t id = KV_FS_GetFid(token, 4);
  EXPECT_EQ(id, 0x3002);
  ASSERT_EQ(KV_FS_CreateObject(token, {.kind = 4, .file_id = id}), KVR_SUCCESS);
  ASSERT_EQ(select_master(), KVR_SUCCESS);
  KV_FILEINFO info{};
  ASSERT_EQ(KV_FS_Select(token, kSelectDirectoryName, text("app12290"), &info), KVR_SUCCESS);
  EXPECT_EQ(info.file_id, 0x3002);
  EXPECT_EQ(file_name(info), "app12290");
  EXPECT_EQ(sim.last().expected, 82u);

  // Its key file and records: the token checks each record's MAC and layout.
  ASSERT_EQ(KV_FS_CreateObject(token, {.kind = 5, .size = 256, .file_id = 0x3F01}), KVR_SUCCESS);
  const bool des_records = GetParam().cipher_index == 1 || GetParam().cipher_index == 3;
  const auto key_type = static_cast<std::uint8_t>(GetParam().cipher_index);
  ASSERT_EQ(KV_SM_WriteKeyRecord(token, kRecordAppDerived, key_type, {}, 0, 6, 0x0F), KVR_SUCCESS);
  EXPECT_EQ(sim.last().p2, 1);
  EXPECT_EQ(sim.last().data_length, des_records ? 28u : 36u);
  std::array<std::uint8_t, 32> admin{}, user{};
  ASSERT_EQ(KV_SM_Digest(*sim.device, text("87654321"), admin), KVR_SUCCESS);
  ASSERT_EQ(KV_SM_Digest(*sim.device, text("12345678"), user), KVR_SUCCESS);
  ASSERT_EQ(KV_SM_WriteKeyRecord(token, kRecordAdminPin, key_type, admin, 4, 6, 0x45), KVR_SUCCESS);
  ASSERT_EQ(KV_SM_WriteKeyRecord(token, kRecordUserPin, key_type, user, 2, 6, 0x0F), KVR_SUCCESS);

  // Creating a container needs the user's code: the token checks it against its PIN record.
  const auto kept = [&](std::string_view pin) {
    std::array<std::uint8_t, kKeptValueSize> buffer{}, out{};
    std::copy(pin.begin(), pin.end(), buffer.begin());
    EXPECT_EQ(KV_SM_Encrypt(*sim.device, sim.device->mem_key.span(), buffer, out), KVR_SUCCESS);
    return out;
  };
  const auto create_container = [&](std::optional<std::string_view> pin) {
    const auto value = kept(pin.value_or(""));
    const Authorisation authorisation{.kept_value = pin ? Bytes(value) : Bytes{},
                                      .kept_length = static_cast<std::uint32_t>(pin.value_or("").size())};
    const std::uint32_t result =
        KV_FS_CreateObject(token, {.kind = 2, .file_id = KV_FS_GetFid(token, 2), .authorisation = authorisation});
    if (result == KVR_SUCCESS) {
      EXPECT_EQ(KV_FS_Select(token, kSelectParent, {}, nullptr), KVR_SUCCESS);
    }
    return result;
  };
  EXPECT_EQ(create_container("12345678"), KVR_SUCCESS);
  EXPECT_EQ(create_container(std::nullopt), KVR_AUTHORITY_LIMIT);
  EXPECT_EQ(create_container("99999999"), KVR_AUTHORITY_LIMIT);

  // A new PIN value: the old PIN no longer proves anything, the new one does.
  std::array<std::uint8_t, 32> changed{};
  ASSERT_EQ(KV_SM_Digest(*sim.device, text("00000000"), changed), KVR_SUCCESS);
  ASSERT_EQ(KV_SM_InstallPin(token, kRecordUserPin, changed), KVR_SUCCESS);
  EXPECT_EQ(create_container("12345678"), KVR_AUTHORITY_LIMIT);
  EXPECT_EQ(create_container("00000000"), KVR_SUCCESS);

  // Deleting a container by name takes the code too.
  const auto value = kept("00000000");
  const Authorisation authorisation{.kept_value = value, .kept_length = 8};
  EXPECT_EQ(KV_FS_DeleteFile(token, kDeleteDirectoryByName | kDeleteContainerFlag, text("df8193"), {}),
            KVR_AUTHORITY_LIMIT);
  EXPECT_EQ(KV_FS_DeleteFile(token, kDeleteDirectoryByName | kDeleteContainerFlag, text("df8193"), authorisation),
            KVR_SUCCESS);
  EXPECT_EQ(KV_FS_DeleteFile(token, kDeleteDirectoryByName, text("df8193"), authorisation), KVR_OBJECT_NOT_FOUND);

  // A 6-byte value: a 16-byte protected block and 4 MAC bytes.
  ASSERT_EQ(KV_SM_InstallPin(token, kRecordUserPin, text("654321")), KVR_SUCCESS);
  EXPECT_EQ(sim.last().data_length, 20u);
}

TEST(SimFileSystem, SlotsReachTheTokensFileSystem) {
  for (const sim::ByteOrder order : {sim::ByteOrder::Little, sim::ByteOrder::Big}) {
    sim::Personality personality;
    personality.order = order;
    personality.features = devinfo::kFeatureSecondListing;
    SimToken sim(personality);
    const std::uint32_t device = sim.handle;

    ASSERT_EQ(KV_DEV_EraseFS(device), KVR_SUCCESS);
    EXPECT_EQ(sim.token.label(), "");
    ASSERT_EQ(KV_FS_CreateObjectByHandle(device, 0, 0, "Token", 0, 0x3F00, 0, 0, nullptr, 0, 0, 0), KVR_SUCCESS);
    EXPECT_EQ(sim.token.label(), "Token");
    ASSERT_EQ(KV_FS_CreateObjectByHandle(device, 1, 256, nullptr, 0, 0x3F01, 0, 0, nullptr, 0, 0, 0), KVR_SUCCESS);
    // The master file's records, as a format writes them: the derived key, then the device key.
    ASSERT_EQ(KV_SM_WriteKeyRecordByHandle(device, kRecordDerived, 9, nullptr, 0, 0, 6), KVR_SUCCESS);
    const Octets device_key = text("0123456789abcdef");
    ASSERT_EQ(KV_SM_WriteKeyRecordByHandle(device, kRecordDeviceKey, 2, device_key.data(), 16, 1, 6), KVR_SUCCESS);
    sim.authenticate(device_key);
    ASSERT_EQ(KV_FS_CreateObjectByHandle(device, 6, 300, nullptr, 0, 0x2F01, 0, 0, nullptr, 0, 0, 0), KVR_SUCCESS);

    KV_FILEINFO info{};
    const Octets master = host_id(kMasterFileId);
    ASSERT_EQ(KV_FS_SelectByHandle(device, kSelectFileId, master.data(), 2, &info), KVR_SUCCESS);
    EXPECT_EQ(sim.last().expected, 82u);
    EXPECT_EQ(file_name(info), "Token");
    EXPECT_EQ(info.type, 0x38);
    const Octets public_key = host_id(0x2F01);
    ASSERT_EQ(KV_FS_SelectByHandle(device, kSelectFileId, public_key.data(), 2, &info), KVR_SUCCESS);
    EXPECT_EQ(sim.last().expected, 96u);
    EXPECT_EQ(info.file_id, 0x2F01);
    EXPECT_EQ(info.type, 0x1A);
    EXPECT_EQ(info.size, 300u);
    EXPECT_EQ(file_name(info), "Tolmar ISF");

    {
      const Session token(*sim.device);
      std::array<std::uint8_t, 64> listing{};
      std::uint32_t length = 0;
      ASSERT_EQ(KV_FS_ListEntries(token, 1, 0, listing, length), KVR_SUCCESS);  // the files
      EXPECT_EQ(length, 8u);
      EXPECT_EQ(KV_DEV_ResetSecurity(token), KVR_SUCCESS);
      std::array<std::uint8_t, 32> random{};
      EXPECT_EQ(KV_DEV_GetChallenge(token, 0, random), KVR_SUCCESS);
    }

    ASSERT_EQ(KV_FS_DeleteFileByHandle(device, kDeleteByIds, public_key.data(), 2, nullptr, 0, 0), KVR_SUCCESS);
    EXPECT_EQ(KV_FS_SelectByHandle(device, kSelectFileId, public_key.data(), 2, &info), KVR_OBJECT_NOT_FOUND);
    std::uint32_t state = 7;
    EXPECT_EQ(KV_DEV_QueryByteByHandle(device, &state), KVR_SUCCESS);
    EXPECT_EQ(state, 1u);

    // Names: 65 characters are refused before anything is sent; 64 are the longest.
    const std::size_t commands = sim.token.trace().size();
    const std::string too_long(65, 'a');
    EXPECT_EQ(KV_FS_CreateObjectByHandle(device, 4, 0, too_long.c_str(), 0, 0x3000, 0, 0, nullptr, 0, 0, -1),
              KVR_INVALID_LENGTH);
    EXPECT_EQ(sim.token.trace().size(), commands);
    const std::string longest(64, 'b');
    ASSERT_EQ(KV_FS_CreateObjectByHandle(device, 4, 0, longest.c_str(), 0, 0x3000, 0, 0, nullptr, 0, 0, -1),
              KVR_SUCCESS);
    ASSERT_EQ(KV_FS_SelectByHandle(device, kSelectFileId, master.data(), 2, nullptr), KVR_SUCCESS);
    ASSERT_EQ(KV_FS_SelectByHandle(device, kSelectDirectoryName, reinterpret_cast<const std::uint8_t*>(longest.data()),
                                   64, &info),
              KVR_SUCCESS);
    EXPECT_EQ(file_name(info), longest);

    // The application's key records and a new PIN value, by device handle.
    ASSERT_EQ(KV_FS_CreateObjectByHandle(device, 5, 256, nullptr, 0, 0x3F01, 0, 0, nullptr, 0, 0, 0), KVR_SUCCESS);
    EXPECT_EQ(KV_SM_WriteKeyRecordByHandle(device, kRecordAppDerived, 4, nullptr, 0, 0, 6), KVR_SUCCESS);
    const Octets digest = testing::sm3(text("12345678"));
    EXPECT_EQ(KV_SM_WriteKeyRecordByHandle(device, kRecordUserPin, 4, digest.data(), 32, 2, 6), KVR_SUCCESS);
    EXPECT_EQ(KV_SM_InstallPinByHandle(device, 1, digest.data(), 32), KVR_SUCCESS);
    EXPECT_EQ(KV_SM_InstallPinByHandle(device, 1, digest.data(), 61), KVR_INVALID_LENGTH);

    std::array<std::uint8_t, 16> derived{};
    ASSERT_EQ(KV_DEV_GetDerivedKey(device, derived.data()), KVR_SUCCESS);
    EXPECT_EQ(Octets(derived.begin(), derived.end()), testing::md5(Bytes(personality.serial).first(12)));
  }
}

TEST(SimFileSystem, UnknownHandlesAndMissingArguments) {
  const InstalledSimMachine machine;
  std::uint8_t bytes[64] = {};
  std::uint16_t ids[4] = {};
  std::uint32_t length = sizeof ids;
  std::uint32_t value = 0;
  KV_FILEINFO info{};
  // Erase, select and create report an unknown device as an invalid handle; the other slots give
  // the handle table's own code, 0xE8000009.
  EXPECT_EQ(KV_DEV_EraseFS(77), KVR_INVALID_HANDLE);
  EXPECT_EQ(KV_FS_SelectByHandle(77, 0, bytes, 2, &info), KVR_INVALID_HANDLE);
  EXPECT_EQ(KV_FS_CreateObjectByHandle(77, 4, 0, nullptr, 0, 0x3000, 0, 0, nullptr, 0, 0, 0), KVR_INVALID_HANDLE);
  EXPECT_EQ(KV_FS_DeleteFileByHandle(77, 0, bytes, 2, nullptr, 0, 0), 0xE8000009u);
  EXPECT_EQ(KV_DEV_QueryByteByHandle(77, &value), 0xE8000009u);
  EXPECT_EQ(KV_FS_ListFidsByHandle(77, ids, &length), 0xE8000009u);
  EXPECT_EQ(KV_SM_WriteKeyRecordByHandle(77, 9, 4, nullptr, 0, 0, 6), 0xE8000009u);
  EXPECT_EQ(KV_DEV_GetDerivedKey(77, bytes), 0xE8000009u);
  EXPECT_EQ(KV_SM_InstallPinByHandle(77, 1, bytes, 6), 0xE8000009u);
  EXPECT_EQ(KV_SM_EncryptByHandle(77, bytes, 16, bytes, 16, bytes), KVR_INVALID_HANDLE);

  EXPECT_EQ(KV_FS_SelectByHandle(77, 0, nullptr, 2, &info), KVR_INVALID_PARAM);
  EXPECT_EQ(KV_DEV_QueryByteByHandle(77, nullptr), KVR_INVALID_PARAM);
  EXPECT_EQ(KV_FS_ListFidsByHandle(77, nullptr, &length), KVR_INVALID_PARAM);
  EXPECT_EQ(KV_FS_ListFidsByHandle(77, ids, nullptr), KVR_INVALID_PARAM);
  EXPECT_EQ(KV_DEV_GetDerivedKey(77, nullptr), KVR_INVALID_PARAM);
  EXPECT_EQ(KV_SM_InstallPinByHandle(77, 1, nullptr, 6), KVR_INVALID_PARAM);
  EXPECT_EQ(KV_SM_WriteKeyRecordByHandle(77, 1, 4, nullptr, 4, 0, 6), KVR_INVALID_PARAM);
}

}  // namespace
}  // namespace skf::devlib
