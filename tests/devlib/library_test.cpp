#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "base/kvr.hpp"
#include "devlib/core/registry.hpp"
#include "devlib/function_list.hpp"

namespace skf::devlib {
namespace {

KV_LIB_CONFIG config_for(std::uint32_t device_type) {
  KV_LIB_CONFIG config{};
  config.device_type = device_type;
  return config;
}

class Library : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(KV_GetFuncList(&fun), 0u); }
  void TearDown() override { destroy_registry(); }
  const KV_FUNCLIST* fun = nullptr;
};

TEST_F(Library, TheTableHoldsItsSlotsInOrder) {
  EXPECT_EQ(KV_GetFuncList(nullptr), KVR_INVALID_PARAM);
  const auto* slots = reinterpret_cast<void* const*>(fun);
  EXPECT_EQ(slots[0], reinterpret_cast<void*>(&KV_LIB_Init));
  EXPECT_EQ(slots[4], reinterpret_cast<void*>(&KV_LIB_Free));
  EXPECT_EQ(slots[104], reinterpret_cast<void*>(&KV_DES_EcbCrypt));
  EXPECT_EQ(slots[106], reinterpret_cast<void*>(&KV_LIB_GetErrorText));
  for (int empty : {43, 44, 62, 63, 64, 65, 66, 67, 68, 69, 70, 71, 79}) EXPECT_EQ(slots[empty], nullptr) << empty;
  EXPECT_EQ(fun->KV_Param_Init(), KVR_NOT_SUPPORT);
  EXPECT_EQ(fun->KV_LIB_Free(nullptr), 0u);
}

TEST_F(Library, ChoosesTheTransportByDeviceType) {
  std::uint32_t handle = 0;
  const KV_LIB_CONFIG removable = config_for(0x400);
  ASSERT_EQ(fun->KV_LIB_Init(&removable, &handle), 0u);
  const auto object = lookup<LibraryObject>(handle);
  ASSERT_NE(object, nullptr);
  const KV_DRV_METH* mass_storage = nullptr;
  ASSERT_EQ(KV_DRV_GetMethods(18, &mass_storage), 0u);
  EXPECT_EQ(object->methods, mass_storage);
  ASSERT_NE(object->context, nullptr);
  EXPECT_EQ(object->context->device_state, nullptr);  // created closed

  // Types whose transport has no driver, and types outside the table, fail as the factory does.
  for (std::uint32_t type : {0x203u, 0x300u, 0x500u, 0x600u, 0x700u, 0x801u, 0xA00u, 0x103u, 0u, 0xFFFFFFFFu}) {
    const KV_LIB_CONFIG other = config_for(type);
    std::uint32_t unused = 0;
    EXPECT_EQ(fun->KV_LIB_Init(&other, &unused), 87u) << std::hex << type;
  }
  EXPECT_EQ(fun->KV_LIB_Init(&removable, nullptr), KVR_INVALID_PARAM);
}

// The mailbox transport of 0x100 and 0x102 needs the mailbox file's name from the type
// parameter: without one the library refuses before the driver sees the call (which would answer
// 87). The raw-sector transport of 0x101 does not read it.
TEST_F(Library, TheMailboxTypesNeedTheirFileName) {
  const KV_DRV_METH* mailbox = nullptr;
  const KV_DRV_METH* sectors = nullptr;
  ASSERT_EQ(KV_DRV_GetMethods(KV_DRV_SD_FILE, &mailbox), 0u);
  ASSERT_EQ(KV_DRV_GetMethods(KV_DRV_SD_RAW, &sectors), 0u);
  const char* name = "mailbox.bin";
  for (std::uint32_t type : {0x100u, 0x102u}) {
    KV_LIB_CONFIG config = config_for(type);
    std::uint32_t handle = 0;
    EXPECT_EQ(fun->KV_LIB_Init(&config, &handle), KVR_INVALID_PARAM) << std::hex << type;
    EXPECT_EQ(handle, 0u);
    std::memcpy(config.type_parameter, &name, sizeof name);
    ASSERT_EQ(fun->KV_LIB_Init(&config, &handle), 0u) << std::hex << type;
    EXPECT_EQ(lookup<LibraryObject>(handle)->methods, mailbox);
    EXPECT_EQ(fun->KV_LIB_Uninit(handle), 0u);
  }
  const KV_LIB_CONFIG raw = config_for(0x101);
  std::uint32_t handle = 0;
  ASSERT_EQ(fun->KV_LIB_Init(&raw, &handle), 0u);
  EXPECT_EQ(lookup<LibraryObject>(handle)->methods, sectors);
}

TEST_F(Library, ReleasesOneObjectOrTheWholeRegistry) {
  const KV_LIB_CONFIG config = config_for(0x400);
  std::uint32_t first = 0, second = 0;
  ASSERT_EQ(fun->KV_LIB_Init(&config, &first), 0u);
  ASSERT_EQ(fun->KV_LIB_Init(&config, &second), 0u);
  EXPECT_EQ(first, 1u);
  EXPECT_EQ(second, 2u);
  std::weak_ptr<LibraryObject> watch = lookup<LibraryObject>(first);

  EXPECT_EQ(fun->KV_LIB_Uninit(999), 0u);  // unknown: nothing is released
  EXPECT_NE(lookup<LibraryObject>(second), nullptr);
  EXPECT_EQ(fun->KV_LIB_Uninit(first), 0u);
  EXPECT_TRUE(watch.expired());
  EXPECT_NE(lookup<LibraryObject>(second), nullptr);

  // The last library object takes every registered object with it.
  auto registry = current_registry();
  ASSERT_NE(registry, nullptr);
  std::uint32_t other = 0;
  ASSERT_EQ(registry->table<LibraryObject>().add(std::make_shared<LibraryObject>(), &other), 0u);
  EXPECT_EQ(fun->KV_LIB_Uninit(second), 0u);  // two in the table: only this one goes
  EXPECT_EQ(lookup<LibraryObject>(second), nullptr);
  EXPECT_EQ(fun->KV_LIB_Uninit(other), 0u);
  EXPECT_EQ(current_registry(), nullptr);
  registry.reset();
}

TEST_F(Library, ConcurrentLibrariesStayRegisteredUntilReleased) {
  // Registering and releasing are serialised with the making and the destroying of the registry:
  // a library object never lands in a registry that another thread is taking down.
  const KV_LIB_CONFIG config = config_for(0x400);
  std::atomic<int> lost{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 500; ++i) {
        std::uint32_t handle = 0;
        if (fun->KV_LIB_Init(&config, &handle) != 0 || !lookup<LibraryObject>(handle)) ++lost;
        fun->KV_LIB_Uninit(handle);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(lost, 0);
}

TEST_F(Library, ClosesHandlesOfAnyKind) {
  const KV_LIB_CONFIG config = config_for(0x400);
  std::uint32_t handle = 0;
  ASSERT_EQ(fun->KV_LIB_Init(&config, &handle), 0u);
  EXPECT_EQ(fun->KV_LIB_CloseHandle(0), KVR_INVALID_PARAM);
  EXPECT_EQ(fun->KV_LIB_CloseHandle(handle), 0u);
  EXPECT_EQ(fun->KV_LIB_CloseHandle(handle), KVR_INTERNAL_ERROR);
}

}  // namespace
}  // namespace skf::devlib
