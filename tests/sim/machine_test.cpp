// The simulated machine: drives, volumes, and the pass-through request checked field by field.
#include <gtest/gtest.h>

#include "host.hpp"

namespace sim::testing {
namespace {

TEST(SimMachine, DrivesVolumesAndUnplugging) {
  Machine machine;
  machine.add_drive('C', DriveKind::Fixed);
  machine.add_token('e');
  machine.add_drive('F', DriveKind::Removable);
  machine.add_drive('G', DriveKind::CdRom);
  EXPECT_EQ(machine.drive_roots(), "C:\\E:\\F:\\G:\\");
  EXPECT_EQ(machine.drive_type('C'), 3U);
  EXPECT_EQ(machine.drive_type('e'), 2U);
  EXPECT_EQ(machine.drive_type('G'), 5U);
  EXPECT_EQ(machine.drive_type('Z'), 1U);

  std::uint64_t id = 0;
  EXPECT_EQ(machine.open("E:", id), win::kInvalidName);
  EXPECT_EQ(machine.open("\\\\.\\Z:", id), win::kFileNotFound);
  ASSERT_EQ(machine.open("\\\\.\\e:", id), 0U);
  Bytes none;
  std::uint32_t returned = 7;
  EXPECT_EQ(machine.control(id, kLockVolume, none, none, returned), 0U);
  EXPECT_EQ(machine.control(id, kUnlockVolume, none, none, returned), 0U);
  EXPECT_EQ(machine.control(id, 0x70000, none, none, returned), win::kInvalidFunction);
  EXPECT_EQ(machine.control(id + 100, kLockVolume, none, none, returned), win::kInvalidHandle);

  machine.unplug('E');
  EXPECT_EQ(machine.drive_roots(), "C:\\F:\\G:\\");
  EXPECT_EQ(machine.control(id, kLockVolume, none, none, returned), win::kDeviceNotConnected);
  std::uint64_t again = 0;
  EXPECT_EQ(machine.open("\\\\.\\E:", again), win::kFileNotFound);
  machine.plug('E');
  EXPECT_EQ(machine.control(id, kLockVolume, none, none, returned), win::kDeviceNotConnected);  // stale handle
  ASSERT_EQ(machine.open("\\\\.\\E:", again), 0U);
  EXPECT_EQ(machine.control(again, kLockVolume, none, none, returned), 0U);

  machine.token('E')->set_unreachable(true);
  EXPECT_EQ(machine.control(again, kLockVolume, none, none, returned), win::kDeviceNotConnected);
  machine.close(id);
  machine.close(again);
  EXPECT_EQ(machine.open_handles(), 0U);
}

TEST(SimMachine, IdentityProbeIsAnsweredOnlyByTokens) {
  Machine machine;
  machine.add_token('E');
  machine.add_drive('F', DriveKind::Removable);
  Bytes probe = text("KV-PROBE-SKF-001");
  probe.resize(512, 0);

  Host token(machine, 'E');
  ASSERT_EQ(token.write(probe), 0);
  Bytes expected = text("KV-TOKEN-SKF-ACK");
  expected.resize(512, 0);
  EXPECT_EQ(token.read(512), expected);
  ASSERT_EQ(machine.token('E')->trace().size(), 1U);
  EXPECT_TRUE(machine.token('E')->trace()[0].identity);

  Bytes wrong = probe;
  wrong[15] = '2';
  ASSERT_EQ(token.write(wrong), 0);
  EXPECT_NE(token.read(512), expected);

  Host stick(machine, 'F');
  EXPECT_EQ(stick.write(probe), 0x02);  // CHECK CONDITION: no vendor commands here
  EXPECT_EQ(stick.error, 0U);
}

// One field of a well-formed write request changed: the system refuses the request.
TEST(SimMachine, MalformedPassThroughRequestsAreRefused) {
  struct Case {
    const char* what;
    std::size_t at;
    std::uint8_t value;
  };
  const Case cases[] = {
      {"request length", 0, 60}, {"SCSI status preset", 2, 1},
      {"path id", 3, 1},         {"target id", 4, 0},
      {"logical unit", 5, 1},    {"CDB length", 6, 12},
      {"sense length", 7, 32},   {"direction", 8, 2},
      {"padding", 10, 1},        {"transfer not sectors", 12, 0x10},
      {"time-out", 16, 10},      {"data offset", 24, 96},
      {"sense offset", 32, 64},  {"filler", 56, 1},
  };
  Machine machine;
  machine.add_token('E');
  std::uint64_t id = 0;
  ASSERT_EQ(machine.open("\\\\.\\E:", id), 0U);
  for (const Case& c : cases) {
    Bytes request = request_header(true, 512);
    request.resize(92 + 512, 0);
    request[c.at] = c.value;
    Bytes out(65632, 0);
    std::uint32_t returned = 0;
    EXPECT_EQ(machine.control(id, kScsiPassThrough, request, out, returned), win::kInvalidParameter) << c.what;
  }
  // Input shorter or longer than the header and the transfer.
  Bytes out(65632, 0);
  std::uint32_t returned = 0;
  Bytes request = request_header(true, 1024);
  request.resize(92 + 512, 0);
  EXPECT_EQ(machine.control(id, kScsiPassThrough, request, out, returned), win::kInvalidParameter);
  EXPECT_EQ(machine.control(id, kScsiPassThrough, std::span(request).first(60), out, returned), win::kInvalidParameter);
  // A read whose output does not match its transfer length.
  Bytes read = request_header(false, 512);
  read.resize(65632, 0);
  EXPECT_EQ(machine.control(id, kScsiPassThrough, read, std::span(out).first(92 + 1024), returned),
            win::kInvalidParameter);

  // A well-formed request with a command block the token does not know: CHECK CONDITION.
  for (const auto& [at, value] : {std::pair<std::size_t, std::uint8_t>{36, 0xC1}, {40, 0}, {44, 2}, {37, 1}}) {
    request = request_header(true, 512);
    request.resize(92 + 512, 0);
    request[at] = value;
    ASSERT_EQ(machine.control(id, kScsiPassThrough, request, out, returned), 0U);
    EXPECT_EQ(out[2], 0x02) << "CDB byte " << at - 36;
  }
  EXPECT_TRUE(machine.token('E')->trace().empty());
  machine.close(id);
}

}  // namespace
}  // namespace sim::testing
