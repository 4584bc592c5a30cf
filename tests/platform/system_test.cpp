#include "platform/system.hpp"

#include <gtest/gtest.h>

#include <array>
#include <chrono>

namespace skf::platform {
namespace {

TEST(OsVersion, CodesFollowTheVersionTable) {
  struct Case {
    OsVersionInfo info;
    std::int32_t code;
  };
  const Case cases[] = {
      {{5, 0, 2195, 1, 0}, 50},
      {{5, 1, 2600, 1, 0}, 51},
      {{5, 2, 3790, 1, 0}, 521},
      {{5, 2, 3790, 3, 0x8000}, 522},
      {{5, 2, 3790, 3, 0x8001}, 523},
      {{6, 0, 6002, 1, 0}, 600000},
      {{6, 0, 6002, 3, 0}, 600001},
      {{6, 1, 7601, 1, 0}, 617601},
      {{6, 1, 7601, 2, 0}, 610001},
      {{6, 2, 9200, 1, 0}, 629200},
      {{6, 2, 9200, 3, 0}, 620001},
      {{6, 3, 9600, 1, 0}, 639600},
      {{6, 3, 9600, 3, 0}, 630001},
      {{10, 0, 19045, 1, 0}, 10019045},
      {{10, 0, 20348, 3, 0}, 10000001},
      {{6, 4, 9841, 1, 0}, 0},
      {{10, 1, 1, 1, 0}, 0},
      {{5, 10, 0, 1, 0}, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(os_version_code(c.info), c.code)
        << c.info.major << "." << c.info.minor << " type " << int{c.info.product_type};
  }
  // The running system is Windows 10 or later, on Wine as in the simulated machine.
  EXPECT_GE(KV_SYS_GetOsVersion(), 10000000);
}

TEST(ReverseBytes, ReversesInPlaceAndIgnoresShortLengths) {
  std::array<std::uint8_t, 5> odd{1, 2, 3, 4, 5};
  KV_SYS_ReverseBytes(odd.data(), 5);
  EXPECT_EQ(odd, (std::array<std::uint8_t, 5>{5, 4, 3, 2, 1}));
  std::array<std::uint8_t, 4> even{1, 2, 3, 4};
  KV_SYS_ReverseBytes(even.data(), 4);
  EXPECT_EQ(even, (std::array<std::uint8_t, 4>{4, 3, 2, 1}));
  for (std::int32_t length : {0, 1, -3}) {
    std::array<std::uint8_t, 3> same{1, 2, 3};
    KV_SYS_ReverseBytes(same.data(), length);
    EXPECT_EQ(same, (std::array<std::uint8_t, 3>{1, 2, 3})) << length;
  }
}

TEST(Delay, WaitsAtLeastTheRequestedTime) {
  using Clock = std::chrono::steady_clock;
  for (std::int64_t us : {0LL, -5LL, 2000LL, 100000LL, 100999LL}) {
    const auto start = Clock::now();
    KV_SYS_DelayUs(us);
    const auto took = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start).count();
    // Above 100 ms the delay sleeps whole milliseconds: 100,999 us sleeps 100 ms.
    const std::int64_t floor = us > 100000 ? us / 1000 * 1000 : us;
    EXPECT_GE(took, floor) << us;
    EXPECT_LT(took, floor + 200000) << us;
  }
}

TEST(Random, FillsFromTheSystemGenerator) {
  std::array<std::uint8_t, 64> a{}, b{};
  ASSERT_TRUE(random_bytes(a));
  ASSERT_TRUE(random_bytes(b));
  EXPECT_NE(a, b);
  EXPECT_TRUE(random_bytes({}));
}

TEST(Clock, LocalTimeIsPlausible) {
  const LocalTime now = local_time();
  EXPECT_GE(now.year, 2024);
  EXPECT_GE(now.month, 1);
  EXPECT_LE(now.month, 12);
  EXPECT_LT(now.millisecond, 1000);
  EXPECT_NE(current_thread_id(), 0u);
}

}  // namespace
}  // namespace skf::platform
