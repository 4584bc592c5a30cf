// The removable-drive transport against a scripted machine: the pass-through requests it
// issues, byte for byte, and what it makes of the answers.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "base/build_settings.hpp"
#include "base/bytes.hpp"
#include "driver_support.hpp"
#include "drivers/mass_storage.hpp"
#include "platform/native/machine.hpp"
#include "platform/volume.hpp"

namespace skf::drivers {
namespace {

using platform::DriveType;

// Drives that answer pass-through requests like a token: a block written with 0xC0 is kept,
// and a read with 0xC1 returns the reply to the probe or, otherwise, what `answer` says.
class ScriptedMachine : public ScriptedDrives {
 public:
  std::vector<std::vector<std::uint8_t>> requests;  // the input of every control call
  std::vector<std::size_t> output_sizes;            // and the size of its output
  std::vector<std::uint8_t> answer;                 // data of the next non-probe read

  std::uint32_t control(std::uint64_t id, std::uint32_t code, std::span<const std::uint8_t> in,
                        std::span<std::uint8_t> out, std::uint32_t& returned) override {
    if (code != 0x4D004 || in.size() < 92 || out.size() < 92) return 87;
    requests.emplace_back(in.begin(), in.end());
    output_sizes.push_back(out.size());
    const Drive& drive = drive_of(id);
    const std::uint32_t length = load<u32>(in.subspan(12), Endian::Little);
    std::vector<std::uint8_t> request(in.begin(), in.begin() + 92);
    if (in[36] == 0xC0) {
      written_.assign(in.begin() + 92, in.begin() + 92 + length);
    } else {
      std::vector<std::uint8_t> data(length, 0xEE);
      const bool probe =
          written_.size() >= 16 && std::memcmp(written_.data(), settings::kIdentityProbe.data(), 16) == 0;
      if (probe && drive.token) std::memcpy(data.data(), settings::kIdentityReply.data(), 16);
      if (probe && drive.wrong_reply_byte >= 0) data[static_cast<std::size_t>(drive.wrong_reply_byte)] ^= 0x01;
      if (!probe) std::copy_n(answer.begin(), std::min(answer.size(), data.size()), data.begin());
      std::copy(data.begin(), data.end(), out.begin() + 92);
      written_.clear();  // a read answers the block written before it, once
    }
    std::copy(request.begin(), request.end(), out.begin());
    out[2] = drive.status;
    returned = static_cast<std::uint32_t>(92 + length);
    return 0;
  }

 private:
  std::vector<std::uint8_t> written_;
};

class MassStorage : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::install_machine(machine);
    recorded.clear();
    const KV_DRV_PARAM param{.transport_type = KV_DRV_MASS_STORAGE, .log = &kRecordingLog};
    ASSERT_EQ(KV_MS_Create(&param, &context), 0u);
  }
  void TearDown() override {
    KV_MS_Destroy(context);
    EXPECT_EQ(machine->open_volumes, 0);
    platform::install_machine(nullptr);
  }

  std::shared_ptr<ScriptedMachine> machine = std::make_shared<ScriptedMachine>();
  KV_DRV_CTX* context = nullptr;
};

TEST(DriverFactory, ServesTheRemovableDriveAndRefusesTypesWithoutADriver) {
  const KV_DRV_METH* methods = nullptr;
  ASSERT_EQ(KV_DRV_GetMethods(18, &methods), 0u);
  EXPECT_EQ(methods->SendData, KV_MS_Send);
  EXPECT_EQ(methods->TransmitData, nullptr);
  EXPECT_EQ(methods->SetDevRes, nullptr);
  EXPECT_EQ(methods->LockDev, KV_DRV_Lock);
  for (int type : {0, 17, 19, 32, 96, 112, 255}) {
    const KV_DRV_METH* untouched = &kMassStorageMethods;
    EXPECT_EQ(KV_DRV_GetMethods(static_cast<std::uint8_t>(type), &untouched), 87u) << type;
    EXPECT_EQ(untouched, &kMassStorageMethods);
  }
}

TEST(DriverCore, LockAndFreeTolerateWhatIsNotThere) {
  EXPECT_EQ(KV_DRV_Lock(nullptr, 0), 87u);
  EXPECT_EQ(KV_DRV_Unlock(nullptr), 87u);
  KV_DRV_CTX closed{};
  EXPECT_EQ(KV_DRV_Lock(&closed, 0), 0u);
  EXPECT_EQ(KV_DRV_Unlock(&closed), 0u);
  KV_DRV_FreeMem(nullptr);
  KV_DRV_Destroy(nullptr, KV_MS_Close);
}

TEST(DriverCore, CreateRefusesAnotherDriversTypeAndLogsIt) {
  recorded.clear();
  KV_DRV_CTX* context = nullptr;
  const KV_DRV_PARAM cdrom{.transport_type = 0xFF00 | KV_DRV_CDROM, .log = &kRecordingLog};
  EXPECT_EQ(KV_MS_Create(&cdrom, &context), 87u);
  EXPECT_EQ(context, nullptr);
  ASSERT_EQ(recorded.lines.size(), 1u);
  EXPECT_EQ(recorded.lines[0], "ERROR : 0x57");
  // Only the low byte counts.
  const KV_DRV_PARAM overlapped{.transport_type = 0x100 | KV_DRV_MASS_STORAGE_OVERLAPPED};
  ASSERT_EQ(KV_MS_Create(&overlapped, &context), 0u);
  KV_MS_Destroy(context);
}

TEST_F(MassStorage, OpensAfterTheIdentityCheckUnderTheDriveMutex) {
  machine->drives['E'] = {DriveType::Removable, true};
  ASSERT_EQ(KV_MS_Open(context, "E"), 0u);
  ASSERT_NE(context->device_state, nullptr);
  ASSERT_NE(context->device_mutex, nullptr);
  EXPECT_EQ(machine->opened.back(), "\\\\.\\E:");
  // The probe went out as a 512-byte block: 16 pattern bytes, then zeros.
  ASSERT_EQ(machine->requests.size(), 2u);
  const auto& probe = machine->requests[0];
  ASSERT_EQ(probe.size(), 92u + 512u);
  EXPECT_TRUE(std::equal(settings::kIdentityProbe.begin(), settings::kIdentityProbe.end(), probe.begin() + 92));
  EXPECT_TRUE(std::all_of(probe.begin() + 92 + 16, probe.end(), [](std::uint8_t b) { return b == 0; }));

  // The drive's mutex is the one every process opens for that letter.
  ASSERT_EQ(KV_DRV_Lock(context, 0), 0u);
  EXPECT_EQ(other_thread_waits("Global\\KORVEL_DEVICE_MS_E"), 1460u);
  EXPECT_EQ(KV_DRV_Unlock(context), 0u);

  KV_MS_Close(context);
  EXPECT_EQ(context->device_state, nullptr);
  EXPECT_EQ(context->device_mutex, nullptr);
  KV_MS_Close(context);  // harmless when closed
}

// Opening an open context again builds the new device before it lets go of the old one, so a
// lock the caller holds on the drive's mutex lives on; a reopen that fails keeps the old device.
TEST_F(MassStorage, AReopenKeepsTheCallersLockAndAFailedOneKeepsTheDevice) {
  machine->drives['E'] = {DriveType::Removable, true};
  ASSERT_EQ(KV_MS_Open(context, "E"), 0u);
  ASSERT_EQ(KV_DRV_Lock(context, 0), 0u);
  const std::string mutex = "Global\\KORVEL_DEVICE_MS_E";

  ASSERT_EQ(KV_MS_Open(context, "E"), 0u);
  EXPECT_EQ(machine->open_volumes, 1);
  EXPECT_EQ(other_thread_waits(mutex), 1460u);

  const void* state = context->device_state;
  machine->drives['E'].token = false;
  EXPECT_EQ(KV_MS_Open(context, "E"), KVR_DEVICE_UNKOWN);
  EXPECT_EQ(context->device_state, state);
  EXPECT_EQ(machine->open_volumes, 1);
  EXPECT_EQ(other_thread_waits(mutex), 1460u);
  const std::uint8_t byte = 1;
  EXPECT_EQ(KV_MS_Send(context, &byte, 1), 0u);

  EXPECT_EQ(KV_DRV_Unlock(context), 0u);
  EXPECT_EQ(other_thread_waits(mutex), 0u);
}

TEST_F(MassStorage, AWrongReplyLeavesTheContextClosed) {
  machine->drives['F'] = {DriveType::Removable, false};
  // A reply that differs in its first or its 16th byte only.
  machine->drives['G'] = {.type = DriveType::Removable, .token = true, .wrong_reply_byte = 0};
  machine->drives['H'] = {.type = DriveType::Removable, .token = true, .wrong_reply_byte = 15};
  for (const char* name : {"F", "G", "H"}) {
    EXPECT_EQ(KV_MS_Open(context, name), KVR_DEVICE_UNKOWN) << name;
    EXPECT_EQ(context->device_state, nullptr);
    EXPECT_EQ(context->device_mutex, nullptr);
    EXPECT_EQ(machine->open_volumes, 0);
  }
  EXPECT_EQ(KV_MS_Open(context, nullptr), 87u);
  EXPECT_EQ(KV_MS_Open(context, "Q"), 2u);  // no such drive: the system's error
}

TEST_F(MassStorage, WritesOneRequestOfWholeSectors) {
  machine->drives['E'] = {DriveType::Removable, true};
  ASSERT_EQ(KV_MS_Open(context, "e"), 0u);
  EXPECT_EQ(machine->opened.back(), "\\\\.\\e:");  // the letter as given, in the mutex name too
  ASSERT_EQ(KV_DRV_Lock(context, 0), 0u);
  EXPECT_EQ(other_thread_waits("Global\\KORVEL_DEVICE_MS_e"), 1460u);
  EXPECT_EQ(KV_DRV_Unlock(context), 0u);
  const std::uint8_t data[3] = {0xA1, 0xA2, 0xA3};
  ASSERT_EQ(KV_MS_Send(context, data, 1), 0u);
  const auto& request = machine->requests.back();
  ASSERT_EQ(request.size(), 92u + 512u);
  EXPECT_EQ(machine->output_sizes.back(), 65632u);  // the whole buffer comes back
  // The request worked out by hand: size 56, target 1, CDB length 16, sense 24, direction 0,
  // 512 bytes, 200 s, data at 92, sense at 60, then C0 00 00 00 04 00 00 00 01.
  const std::vector<std::uint8_t> expected_head = {
      0x38, 0x00, 0x00, 0x00, 0x01, 0x00, 0x10, 0x18, 0x00, 0x00, 0x00, 0x00,  // 0-11
      0x00, 0x02, 0x00, 0x00, 0xC8, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,  // 12-23
      0x5C, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x3C, 0x00, 0x00, 0x00,  // 24-35
      0xC0, 0x00, 0x00, 0x00, 0x04, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00,  // 36-47
      0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,  // 48-59
  };
  EXPECT_EQ(std::vector<std::uint8_t>(request.begin(), request.begin() + 60), expected_head);
  EXPECT_EQ(request[92], 0xA1);
  EXPECT_TRUE(std::all_of(request.begin() + 93, request.end(), [](std::uint8_t b) { return b == 0; }));

  struct Case {
    std::uint32_t length;
    std::uint8_t sectors;
  };
  std::vector<std::uint8_t> big(65536, 0x5A);
  for (const Case c : {Case{512, 1}, Case{513, 2}, Case{65536, 0x80}}) {
    ASSERT_EQ(KV_MS_Send(context, big.data(), c.length), 0u) << c.length;
    EXPECT_EQ(machine->requests.back()[44], c.sectors) << c.length;
    EXPECT_EQ(load<u32>(Bytes(machine->requests.back()).subspan(12), Endian::Little), c.sectors * 512u);
  }
  // More than the data area holds is never issued.
  const auto issued = machine->requests.size();
  big.push_back(0);
  EXPECT_EQ(KV_MS_Send(context, big.data(), 65537), 87u);
  EXPECT_EQ(machine->requests.size(), issued);
}

TEST_F(MassStorage, NoEarlierTransferLingersInTheBuffer) {
  // Each send starts from a buffer of zeros, as if it were cleared whole: what a long transfer or
  // an answer left there never reaches a later request, whose input is the whole buffer on a read.
  machine->drives['E'] = {DriveType::Removable, true};
  ASSERT_EQ(KV_MS_Open(context, "E"), 0u);
  const std::vector<std::uint8_t> big(65536, 0x5A);
  ASSERT_EQ(KV_MS_Send(context, big.data(), 65536), 0u);
  machine->answer.assign(4096, 0x11);
  std::vector<std::uint8_t> out(4096);
  std::uint32_t count = 0;
  ASSERT_EQ(KV_MS_Recv(context, out.data(), 4096, &count), 0u);
  const std::uint8_t one = 0xA1;
  ASSERT_EQ(KV_MS_Send(context, &one, 1), 0u);
  ASSERT_EQ(KV_MS_Recv(context, out.data(), 16, &count), 0u);
  const auto& request = machine->requests.back();
  ASSERT_EQ(request.size(), 65632u);
  EXPECT_EQ(request[92], 0xA1);
  EXPECT_TRUE(std::all_of(request.begin() + 93, request.end(), [](std::uint8_t b) { return b == 0; }));
}

TEST_F(MassStorage, ReadsTheAnswerAndRefusesAFailedScsiStatus) {
  machine->drives['E'] = {DriveType::Removable, true};
  ASSERT_EQ(KV_MS_Open(context, "E"), 0u);
  machine->answer.assign(600, 0x11);
  std::vector<std::uint8_t> out(120, 0x77);
  std::uint32_t count = 0;
  ASSERT_EQ(KV_MS_Recv(context, out.data(), 100, &count), 0u);
  // The whole buffer goes in, the request and one sector come back. The request worked out by
  // hand: as for a write, but direction 1 (from the device), 10 s, and C1.
  const auto& request = machine->requests.back();
  ASSERT_EQ(request.size(), 65632u);
  EXPECT_EQ(machine->output_sizes.back(), 92u + 512u);
  const std::vector<std::uint8_t> expected_head = {
      0x38, 0x00, 0x00, 0x00, 0x01, 0x00, 0x10, 0x18, 0x01, 0x00, 0x00, 0x00,  // 0-11
      0x00, 0x02, 0x00, 0x00, 0x0A, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,  // 12-23
      0x5C, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x3C, 0x00, 0x00, 0x00,  // 24-35
      0xC1, 0x00, 0x00, 0x00, 0x04, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00,  // 36-47
      0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,  // 48-59
  };
  EXPECT_EQ(std::vector<std::uint8_t>(request.begin(), request.begin() + 60), expected_head);
  EXPECT_EQ(count, 92u + 512u);
  EXPECT_TRUE(std::all_of(out.begin(), out.begin() + 100, [](std::uint8_t b) { return b == 0x11; }));
  EXPECT_TRUE(std::all_of(out.begin() + 100, out.end(), [](std::uint8_t b) { return b == 0x77; }));

  machine->drives['E'].status = 2;  // check condition
  std::vector<std::uint8_t> untouched(100, 0x33);
  EXPECT_EQ(KV_MS_Recv(context, untouched.data(), 100, &count), KVR_SCSI_STATUS_ERROR);
  EXPECT_TRUE(std::all_of(untouched.begin(), untouched.end(), [](std::uint8_t b) { return b == 0x33; }));
  EXPECT_EQ(KV_MS_Send(context, untouched.data(), 100), KVR_SCSI_STATUS_ERROR);

  KV_MS_Close(context);
  EXPECT_EQ(KV_MS_Recv(context, out.data(), 100, &count), 87u);
}

TEST_F(MassStorage, DumpsShowOnlyTheHeaderUnlessThePayloadIsPublic) {
  machine->drives['E'] = {DriveType::Removable, true};
  ASSERT_EQ(KV_MS_Open(context, "E"), 0u);
  recorded.dumps.clear();
  std::vector<std::uint8_t> frame(48, 0x42);
  std::uint32_t count = 0;
  ASSERT_EQ(KV_MS_Send(context, frame.data(), 48), 0u);
  {
    const PublicPayload shown;
    ASSERT_EQ(KV_MS_Send(context, frame.data(), 48), 0u);
    ASSERT_EQ(KV_MS_Recv(context, frame.data(), 40, &count), 0u);
  }
  ASSERT_EQ(KV_MS_Send(context, frame.data(), 48), 0u);
  ASSERT_EQ(KV_MS_Recv(context, frame.data(), 40, &count), 0u);
  const std::string out = "OUT DATA: \r\n";
  const std::string in = "IN DATA: \r\n";
  EXPECT_EQ(recorded.dumps, (std::vector<Dump>{{out, 16}, {out, 48}, {in, 40}, {out, 16}, {in, 16}}));
}

TEST_F(MassStorage, ListsTheRemovableTokensInUpperCase) {
  machine->drives['C'] = {DriveType::Fixed, true};
  machine->drives['E'] = {DriveType::Removable, true};
  machine->drives['F'] = {DriveType::Removable, false};
  machine->drives['G'] = {DriveType::Removable, true};
  machine->drives['H'] = {DriveType::CdRom, true};
  char* list = nullptr;
  ASSERT_EQ(KV_MS_Enum(context, &list), 0u);
  EXPECT_EQ(std::string(list, 5), std::string("E\0G\0\0", 5));
  KV_DRV_FreeMem(list);
  EXPECT_EQ(context->device_state, nullptr);  // the enumeration leaves the context closed

  wchar_t* wide = nullptr;
  ASSERT_EQ(KV_MS_EnumW(context, &wide), 0u);
  EXPECT_EQ(std::wstring(wide, 5), std::wstring(L"E\0G\0\0", 5));
  KV_DRV_FreeMem(wide);

  // Roots the system reports in lower case are listed in upper case.
  machine->lower_case_roots = true;
  ASSERT_EQ(KV_MS_Enum(context, &list), 0u);
  EXPECT_EQ(std::string(list, 5), std::string("E\0G\0\0", 5));
  KV_DRV_FreeMem(list);

  machine->drives.erase('E');
  machine->drives.erase('G');
  list = nullptr;
  EXPECT_EQ(KV_MS_Enum(context, &list), KVR_E_NO_DEVICE_FOUND);
  EXPECT_EQ(list, nullptr);
  EXPECT_EQ(KV_MS_Enum(context, nullptr), 87u);
  EXPECT_EQ(KV_MS_Enum(nullptr, &list), 87u);
}

}  // namespace
}  // namespace skf::drivers
