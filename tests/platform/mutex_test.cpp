// Mutex behaviour that holds on both builds; the cross-process cases are in mutex_process_test.
#include "platform/mutex.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "base/kvr.hpp"

namespace skf::platform {
namespace {

TEST(Mutex, NullAndInvalidHandlesActUnlocked) {
  const auto invalid = reinterpret_cast<MutexHandle>(~std::uintptr_t{0});
  for (MutexHandle handle : {MutexHandle{nullptr}, invalid}) {
    EXPECT_EQ(KV_SYS_MutexWait(handle, 0), 0u);
    EXPECT_EQ(KV_SYS_MutexRelease(handle), 0u);
    EXPECT_EQ(KV_SYS_MutexClose(handle), 0u);
  }
}

TEST(Mutex, IsRecursiveForItsOwnerAndTimesOutForOthers) {
  Mutex mutex;
  ASSERT_EQ(mutex.create("Global\\skf-test-recursive"), 0u);
  ASSERT_EQ(mutex.wait(0), 0u);
  ASSERT_EQ(mutex.wait(0), 0u);
  std::uint32_t other = 0;
  std::thread([&] { other = mutex.wait(50); }).join();
  EXPECT_EQ(other, WIN_ERROR_TIMEOUT);
  EXPECT_EQ(mutex.release(), 0u);
  std::thread([&] { other = mutex.wait(0); }).join();
  EXPECT_EQ(other, WIN_ERROR_TIMEOUT) << "one release of two must keep it owned";
  // A release by a thread that does not own it fails with ERROR_NOT_OWNER, and changes nothing.
  constexpr std::uint32_t kNotOwner = 288;
  std::thread([&] { other = mutex.release(); }).join();
  EXPECT_EQ(other, kNotOwner);
  EXPECT_EQ(mutex.release(), 0u);
  EXPECT_EQ(mutex.release(), kNotOwner);
}

TEST(Mutex, OneNameIsOneMutexAndCreateReplacesTheSlot) {
  Mutex first, second;
  ASSERT_EQ(first.create(L"Global\\skf-test-shared"), 0u);
  ASSERT_EQ(second.create("Global\\skf-test-shared"), 0u);
  ASSERT_EQ(first.wait(0), 0u);
  std::uint32_t other = 0;
  std::thread([&] { other = second.wait(0); }).join();
  EXPECT_EQ(other, WIN_ERROR_TIMEOUT);
  EXPECT_EQ(first.release(), 0u);

  // Creating into a slot that holds a handle closes the old one; unnamed mutexes are distinct.
  ASSERT_EQ(second.create(static_cast<const char*>(nullptr)), 0u);
  ASSERT_EQ(first.wait(0), 0u);
  std::thread([&] { other = second.wait(0); }).join();
  EXPECT_EQ(other, 0u);
  EXPECT_EQ(first.release(), 0u);
}

TEST(Mutex, AnAbandonedMutexGoesToTheNextWaiter) {
  Mutex mutex;
  ASSERT_EQ(mutex.create("Global\\skf-test-abandoned"), 0u);
  std::thread([&] { ASSERT_EQ(mutex.wait(0), 0u); }).join();  // ends still owning it
  EXPECT_EQ(mutex.wait(1000), 0u);
  std::uint32_t other = 0;
  std::thread([&] { other = mutex.wait(0); }).join();
  EXPECT_EQ(other, WIN_ERROR_TIMEOUT) << "the waiter now owns it";
  EXPECT_EQ(mutex.release(), 0u);
}

TEST(Mutex, SerialisesThreads) {
  Mutex mutex;
  ASSERT_EQ(mutex.create(static_cast<const wchar_t*>(nullptr)), 0u);
  int counter = 0;
  std::atomic<bool> overlap{false};
  std::atomic<int> inside{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 500; ++i) {
        MutexHold hold(mutex);
        ASSERT_TRUE(hold.owns());
        if (inside.fetch_add(1) != 0) overlap = true;
        ++counter;
        inside.fetch_sub(1);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(counter, 2000);
  EXPECT_FALSE(overlap);
}

}  // namespace
}  // namespace skf::platform
