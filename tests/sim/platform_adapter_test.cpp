// The simulated machine behind the native platform layer, through the adapter tests install.
#include <gtest/gtest.h>

#include "platform/volume.hpp"
#include "support/sim_machine.hpp"

namespace skf::testing {
namespace {

TEST(SimPlatformAdapter, PlatformLayerReachesTheSimulatedDrives) {
  const InstalledSimMachine machine;
  machine->add_token('E');
  machine->add_drive('C', sim::DriveKind::Fixed);
  char roots[16] = {};
  EXPECT_EQ(platform::logical_drive_strings(std::span<char>(roots)), 8U);
  EXPECT_EQ(std::string(roots, 8), std::string("C:\\\0E:\\\0", 8));
  EXPECT_EQ(platform::drive_type("E:\\"), platform::DriveType::Removable);

  platform::VolumeHandle volume = nullptr;
  ASSERT_EQ(platform::volume_open("\\\\.\\E:", volume), 0U);
  std::uint32_t returned = 1;
  EXPECT_EQ(platform::volume_control(volume, sim::kLockVolume, {}, {}, returned), 0U);
  platform::volume_close(volume);
  EXPECT_EQ(machine->open_handles(), 0U);
}

}  // namespace
}  // namespace skf::testing
