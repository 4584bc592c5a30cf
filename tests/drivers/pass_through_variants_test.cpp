// The overlapped, CD-ROM and SD raw-sector transports: against a scripted machine where the bytes
// of each control call matter, and against the simulated machine for what a drive answers.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "base/build_settings.hpp"
#include "base/bytes.hpp"
#include "driver_support.hpp"
#include "drivers/cdrom.hpp"
#include "drivers/mass_storage.hpp"
#include "drivers/overlapped.hpp"
#include "drivers/sd_raw.hpp"
#include "platform/native/machine.hpp"
#include "platform/volume.hpp"
#include "tests/support/sim_machine.hpp"

namespace skf::drivers {
namespace {

using platform::DriveType;

constexpr std::uint32_t kPassThrough = 0x4D004;
constexpr std::uint32_t kLock = 0x90018;
constexpr std::uint32_t kUnlock = 0x9001C;

struct Call {
  std::uint32_t code;
  std::vector<std::uint8_t> in;
  std::size_t out_size;
};

// Drives that record every control call and answer pass-through requests by their data alone:
// a read after the probe was written returns the maker's reply, any other read zeros.
class ScriptedMachine : public ScriptedDrives {
 public:
  std::vector<Call> calls;

  std::uint32_t control(std::uint64_t id, std::uint32_t code, std::span<const std::uint8_t> in,
                        std::span<std::uint8_t> out, std::uint32_t& returned) override {
    calls.push_back({code, {in.begin(), in.end()}, out.size()});
    if (code != kPassThrough) return 0;
    const Drive& drive = drive_of(id);
    if (drive.fail_with) return drive.fail_with;
    const std::uint32_t length = load<u32>(in.subspan(12), Endian::Little);
    std::copy_n(in.begin(), 92, out.begin());
    if (in[8] == 0) {
      probe_written_ = std::equal(settings::kIdentityProbe.begin(), settings::kIdentityProbe.end(), in.begin() + 92);
    } else {
      std::fill_n(out.begin() + 92, length, std::uint8_t{0});
      if (probe_written_ && drive.token) std::copy_n(settings::kIdentityReply.begin(), 16, out.begin() + 92);
      probe_written_ = false;
    }
    out[2] = drive.status;
    returned = 92 + length;
    return 0;
  }
  [[nodiscard]] std::vector<std::uint32_t> codes() const {
    std::vector<std::uint32_t> out;
    for (const Call& call : calls) out.push_back(call.code);
    return out;
  }

 private:
  bool probe_written_ = false;
};

// One row per transport: its table, how it is created, and where its token sits.
struct Transport {
  const char* name;
  std::uint8_t type;
  const KV_DRV_METH* methods;
  DriveType drive;
  std::uint8_t write_opcode;
  std::uint8_t read_opcode;
  bool locks_writes;
  const char* mutex_prefix;
};

const Transport kOverlappedRow{"overlapped", 20,    &kOverlappedMethods,        DriveType::Removable, 0xC0,
                               0xC1,         false, "Global\\KORVEL_DEVICE_MS_"};
const Transport kCdromRow{"CD-ROM", 80,   &kCdromMethods, DriveType::CdRom,
                          0xC0,     0xC1, true,           "Global\\KORVEL_DEVICE_CDROM_"};
const Transport kSdRawRow{"SD raw", 2,    &kSdRawMethods, DriveType::Removable,
                          0x2A,     0x28, true,           "Global\\KORVEL_DEVICE_SD_"};
const Transport kTransports[] = {kOverlappedRow, kCdromRow, kSdRawRow};

class Variants : public ::testing::Test {
 protected:
  void SetUp() override { platform::install_machine(machine); }
  void TearDown() override {
    for (auto& [methods, context] : contexts) methods->DestroyDrv(context);
    EXPECT_EQ(machine->open_volumes, 0);
    platform::install_machine(nullptr);
  }
  KV_DRV_CTX* create(const Transport& t) {
    const KV_DRV_PARAM param{.transport_type = t.type};
    KV_DRV_CTX* context = nullptr;
    EXPECT_EQ(t.methods->CreateDrv(&param, &context), 0u) << t.name;
    contexts.emplace_back(t.methods, context);
    return context;
  }

  std::shared_ptr<ScriptedMachine> machine = std::make_shared<ScriptedMachine>();
  std::vector<std::pair<const KV_DRV_METH*, KV_DRV_CTX*>> contexts;
};

TEST(VariantTables, TheFactoryServesEachTableWithItsDriversSlots) {
  struct Row {
    std::uint8_t type;
    const KV_DRV_METH* table;
    KV_DRV_METH slots;
  };
  const Row rows[] = {
      {20,
       &kOverlappedMethods,
       {KV_MS_Create, KV_MSO_Enum, KV_MSO_Open, KV_MS_Create, KV_MSO_EnumW, KV_MSO_OpenW, KV_MSO_Close, KV_MSO_Send,
        KV_MSO_Recv, nullptr, KV_MSO_Destroy, KV_DRV_Lock, KV_DRV_Unlock, KV_DRV_FreeMem, nullptr}},
      {80,
       &kCdromMethods,
       {KV_CDROM_Create, KV_CDROM_Enum, KV_CDROM_Open, KV_CDROM_Create, KV_CDROM_EnumW, KV_CDROM_OpenW, KV_CDROM_Close,
        KV_CDROM_Send, KV_CDROM_Recv, nullptr, KV_CDROM_Destroy, KV_DRV_Lock, KV_DRV_Unlock, KV_DRV_FreeMem, nullptr}},
      {2,
       &kSdRawMethods,
       {KV_SDS_Create, KV_SDS_Enum, KV_SDS_Open, KV_SDS_Create, KV_SDS_EnumW, KV_SDS_OpenW, KV_SDS_Close, KV_SDS_Send,
        KV_SDS_Recv, nullptr, KV_SDS_Destroy, KV_DRV_Lock, KV_DRV_Unlock, KV_DRV_FreeMem, nullptr}},
  };
  for (const Row& row : rows) {
    const KV_DRV_METH* got = nullptr;
    ASSERT_EQ(KV_DRV_GetMethods(row.type, &got), 0u);
    EXPECT_EQ(got, row.table);
    EXPECT_EQ(std::memcmp(got, &row.slots, sizeof(KV_DRV_METH)), 0) << int{row.type};
  }
}

TEST(VariantTables, EachCreateTakesItsOwnTransportTypesOnly) {
  struct Row {
    std::uint32_t (*create)(const KV_DRV_PARAM*, KV_DRV_CTX**);
    std::uint64_t type;
    std::uint32_t expected;
  };
  const Row rows[] = {
      {KV_CDROM_Create, 80, 0}, {KV_CDROM_Create, 0x7750, 0}, {KV_CDROM_Create, 18, 87}, {KV_CDROM_Create, 2, 87},
      {KV_SDS_Create, 1, 0},    {KV_SDS_Create, 2, 0},        {KV_SDS_Create, 0x302, 0}, {KV_SDS_Create, 80, 87},
      {KV_SDS_Create, 18, 87},  {KV_MS_Create, 20, 0},  // the overlapped transport's create is that of the removable
                                                        // drive
  };
  for (const Row& row : rows) {
    const KV_DRV_PARAM param{.transport_type = row.type};
    KV_DRV_CTX* context = nullptr;
    EXPECT_EQ(row.create(&param, &context), row.expected) << row.type;
    EXPECT_EQ(context != nullptr, row.expected == 0);
    KV_DRV_Destroy(context, KV_MS_Close);
  }
}

// A 600-byte send is two sectors; worked out by hand: the command block of the write, then that
// of a 100-byte read (one sector). The SD card's is WRITE(10)/READ(10) of block 1024 (bytes 2-5
// 00 00 04 00, count at 7-8); the vendor block has 0x04 at byte 4 and the count at byte 8.
TEST_F(Variants, CommandBlocksAndTheVolumeLockAroundEachWrite) {
  for (const Transport& t : kTransports) {
    SCOPED_TRACE(t.name);
    machine->drives = {{'E', {t.drive}}};
    KV_DRV_CTX* context = create(t);
    ASSERT_EQ(t.methods->OpenDev(context, "E"), 0u);
    machine->calls.clear();

    const std::vector<std::uint8_t> data(600, 0xA5);
    ASSERT_EQ(t.methods->SendData(context, data.data(), 600), 0u);
    std::vector<std::uint8_t> answer(100, 0x77);
    std::uint32_t count = 0;
    ASSERT_EQ(t.methods->RecvData(context, answer.data(), 100, &count), 0u);

    const std::vector<std::uint32_t> expected_codes =
        t.locks_writes ? std::vector<std::uint32_t>{kLock, kPassThrough, kUnlock, kPassThrough}
                       : std::vector<std::uint32_t>{kPassThrough, kPassThrough};
    ASSERT_EQ(machine->codes(), expected_codes);
    if (t.locks_writes) {
      EXPECT_TRUE(machine->calls[0].in.empty() && machine->calls[0].out_size == 0);
      EXPECT_TRUE(machine->calls[2].in.empty() && machine->calls[2].out_size == 0);
    }
    const auto& write = machine->calls[t.locks_writes ? 1 : 0];
    const auto& read = machine->calls.back();
    const std::vector<std::uint8_t> write_cdb = {t.write_opcode, 0, 0, 0, 4, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0};
    const std::vector<std::uint8_t> read_cdb = {t.read_opcode, 0, 0, 0, 4, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(std::vector<std::uint8_t>(write.in.begin() + 36, write.in.begin() + 52), write_cdb);
    EXPECT_EQ(std::vector<std::uint8_t>(read.in.begin() + 36, read.in.begin() + 52), read_cdb);
    // The rest of the request is that of the removable drive: 1024 bytes to the device in 200 s,
    // 512 from it in 10 s, the data after the request and the whole buffer on the other side.
    EXPECT_EQ(write.in.size(), 92u + 1024u);
    EXPECT_EQ(write.out_size, 65632u);
    EXPECT_EQ(write.in[8], 0);
    EXPECT_EQ(load<u32>(Bytes(write.in).subspan(12), Endian::Little), 1024u);
    EXPECT_EQ(load<u32>(Bytes(write.in).subspan(16), Endian::Little), 200u);
    EXPECT_TRUE(std::all_of(write.in.begin() + 92, write.in.begin() + 692, [](std::uint8_t b) { return b == 0xA5; }));
    EXPECT_TRUE(std::all_of(write.in.begin() + 692, write.in.end(), [](std::uint8_t b) { return b == 0; }));
    EXPECT_EQ(read.in.size(), 65632u);
    EXPECT_EQ(read.out_size, 92u + 512u);
    EXPECT_EQ(read.in[8], 1);
    EXPECT_EQ(load<u32>(Bytes(read.in).subspan(16), Endian::Little), 10u);
    EXPECT_TRUE(std::all_of(answer.begin(), answer.end(), [](std::uint8_t b) { return b == 0; }));
  }
}

// The unlock follows the pass-through call before its outcome is looked at: after a failed SCSI
// status, and after a failed call too, so that no failure leaves the volume locked.
TEST_F(Variants, AWriteUnlocksTheVolumeWhateverItsOutcome) {
  struct Case {
    Drive drive;
    std::uint32_t expected;
  };
  for (const Transport* t : {&kCdromRow, &kSdRawRow}) {
    for (const Case c : {Case{{t->drive, true, 2}, KVR_SCSI_STATUS_ERROR}, Case{{t->drive, true, 0, 31}, 31}}) {
      SCOPED_TRACE(t->name);
      machine->drives = {{'E', {t->drive}}};
      KV_DRV_CTX* context = create(*t);
      ASSERT_EQ(t->methods->OpenDev(context, "E"), 0u);
      machine->drives['E'] = c.drive;
      machine->calls.clear();
      const std::uint8_t byte = 1;
      EXPECT_EQ(t->methods->SendData(context, &byte, 1), c.expected);
      EXPECT_EQ(machine->codes(), (std::vector<std::uint32_t>{kLock, kPassThrough, kUnlock}));
      t->methods->CloseDev(context);
    }
  }
}

TEST_F(Variants, EachOpenHoldsItsDrivesMutexByTheLetterAsGiven) {
  for (const Transport& t : kTransports) {
    for (const char* letter : {"E", "e"}) {
      SCOPED_TRACE(std::string(t.name) + " " + letter);
      machine->drives = {{'E', {t.drive}}};
      KV_DRV_CTX* context = create(t);
      const std::wstring wide(1, static_cast<wchar_t>(letter[0]));
      for (const bool narrow : {true, false}) {
        ASSERT_EQ(narrow ? t.methods->OpenDev(context, letter) : t.methods->OpenDevW(context, wide.c_str()), 0u);
        ASSERT_EQ(KV_DRV_Lock(context, 0), 0u);
        EXPECT_EQ(other_thread_waits(std::string(t.mutex_prefix) + letter), 1460u);
        EXPECT_EQ(KV_DRV_Unlock(context), 0u);
        EXPECT_EQ(other_thread_waits(std::string(t.mutex_prefix) + letter), 0u);
        t.methods->CloseDev(context);
      }
    }
  }
}

TEST_F(Variants, AFailedOpenLeavesTheContextClosed) {
  struct Case {
    const Transport* transport;
    Drive drive;
    const char* name;
    std::uint32_t expected;
  };
  const Case cases[] = {
      {&kOverlappedRow, {DriveType::Removable, false}, "E", KVR_DEVICE_UNKOWN},
      {&kCdromRow, {DriveType::CdRom, false}, "E", KVR_DEVICE_UNKOWN},
      {&kCdromRow, {DriveType::CdRom, true, 2}, "E", KVR_SCSI_STATUS_ERROR},
      {&kOverlappedRow, {DriveType::Removable}, "Q", 2},  // no such drive: the system's error
      {&kSdRawRow, {DriveType::Removable}, "Q", 2},
      {&kSdRawRow, {DriveType::Removable}, nullptr, 87},
      {&kCdromRow, {DriveType::CdRom}, nullptr, 87},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.transport->name) + " " + (c.name ? c.name : "null"));
    machine->drives = {{'E', c.drive}};
    KV_DRV_CTX* context = create(*c.transport);
    EXPECT_EQ(c.transport->methods->OpenDev(context, c.name), c.expected);
    EXPECT_EQ(context->device_state, nullptr);
    EXPECT_EQ(context->device_mutex, nullptr);
    EXPECT_EQ(machine->open_volumes, 0);
  }
}

TEST_F(Variants, TheCdromListKeepsTheCaseTheSystemReports) {
  machine->lower_case_roots = true;
  machine->drives = {{'E', {DriveType::Removable}}, {'H', {DriveType::CdRom}}, {'J', {DriveType::CdRom}}};
  KV_DRV_CTX* cdrom = create(kCdromRow);
  char* list = nullptr;
  ASSERT_EQ(KV_CDROM_Enum(cdrom, &list), 0u);
  EXPECT_EQ(std::string(list, 5), std::string("h\0j\0\0", 5));
  KV_DRV_FreeMem(list);
  wchar_t* wide = nullptr;
  ASSERT_EQ(KV_CDROM_EnumW(cdrom, &wide), 0u);
  EXPECT_EQ(std::wstring(wide, 5), std::wstring(L"h\0j\0\0", 5));
  KV_DRV_FreeMem(wide);

  KV_DRV_CTX* sd = create(kSdRawRow);
  ASSERT_EQ(KV_SDS_Enum(sd, &list), 0u);
  EXPECT_EQ(std::string(list, 3), std::string("E\0\0", 3));
  KV_DRV_FreeMem(list);
}

// The simulated machine: tokens of the types each transport serves, a token of another type,
// and drives that are no token at all.
class SimulatedDrives : public ::testing::Test {
 protected:
  void SetUp() override {
    machine->add_drive('C', sim::DriveKind::Fixed);
    machine->add_drive('D', sim::DriveKind::CdRom);  // an optical drive
    machine->add_token('E');                         // 0x400
    machine->add_drive('F', sim::DriveKind::Removable);
    machine->add_token('G', personality(0x900), sim::DriveKind::CdRom);
    machine->add_token('H', personality(0x101));
  }
  static sim::Personality personality(std::uint32_t device_type) {
    sim::Personality p;
    p.device_type = device_type;
    return p;
  }
  KV_DRV_CTX* create(const Transport& t) {
    const KV_DRV_PARAM param{.transport_type = t.type};
    KV_DRV_CTX* context = nullptr;
    EXPECT_EQ(t.methods->CreateDrv(&param, &context), 0u);
    return context;
  }
  // The narrow and the wide list of a transport, as one narrow text.
  static std::string listed(const Transport& t, KV_DRV_CTX* context, bool wide) {
    std::string names;
    if (wide) {
      wchar_t* list = nullptr;
      if (t.methods->EnumDevW(context, &list) != 0) return "none";
      for (const wchar_t* at = list; *at; at += 2) names.push_back(static_cast<char>(*at));
      KV_DRV_FreeMem(list);
    } else {
      char* list = nullptr;
      if (t.methods->EnumDev(context, &list) != 0) return "none";
      for (const char* at = list; *at; at += 2) names.push_back(*at);
      KV_DRV_FreeMem(list);
    }
    return names;
  }

  testing::InstalledSimMachine machine;
};

TEST_F(SimulatedDrives, EachTransportListsTheDrivesItCanOpen) {
  struct Case {
    const Transport* transport;
    std::string expected;
  };
  // The overlapped driver finds the token of vendor commands only; the CD-ROM driver the CD-ROM
  // token, not the optical drive; the SD driver checks nothing and lists every removable drive.
  for (const Case& c : {Case{&kOverlappedRow, "E"}, Case{&kCdromRow, "G"}, Case{&kSdRawRow, "EFH"}}) {
    SCOPED_TRACE(c.transport->name);
    KV_DRV_CTX* context = create(*c.transport);
    for (const bool wide : {false, true}) EXPECT_EQ(listed(*c.transport, context, wide), c.expected);
    EXPECT_EQ(context->device_state, nullptr);
    EXPECT_EQ(machine->open_handles(), 0u);
    c.transport->methods->DestroyDrv(context);
  }

  machine->unplug('G');
  KV_DRV_CTX* context = create(kCdromRow);
  char* list = nullptr;
  EXPECT_EQ(KV_CDROM_Enum(context, &list), KVR_E_NO_DEVICE_FOUND);
  EXPECT_EQ(list, nullptr);
  KV_CDROM_Destroy(context);
}

// The identity probe and its reply make the round trip through each transport's commands: the
// SD card takes them at block 1024, and each write of the CD-ROM and SD drivers is bracketed by
// one lock and one unlock of its volume.
TEST_F(SimulatedDrives, FramesReachTheTokenThroughEachTransport) {
  struct Case {
    const Transport* transport;
    char letter;
    bool wide;
    unsigned locks;  // lock and unlock requests after the open and one exchange
  };
  const Case cases[] = {
      {&kOverlappedRow, 'E', false, 0}, {&kOverlappedRow, 'E', true, 0}, {&kCdromRow, 'G', false, 2},
      {&kCdromRow, 'G', true, 2},       {&kSdRawRow, 'H', false, 1},     {&kSdRawRow, 'H', true, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.transport->name) + (c.wide ? " wide" : ""));
    const auto before = machine->volume_lock_requests(c.letter);
    KV_DRV_CTX* context = create(*c.transport);
    const std::wstring wide(1, static_cast<wchar_t>(c.letter));
    const char narrow[2] = {c.letter, 0};
    ASSERT_EQ(
        c.wide ? c.transport->methods->OpenDevW(context, wide.c_str()) : c.transport->methods->OpenDev(context, narrow),
        0u);
    EXPECT_EQ(KV_DRV_Handshake(context, c.transport->methods->SendData, c.transport->methods->RecvData), 0u);
    const auto after = machine->volume_lock_requests(c.letter);
    EXPECT_EQ(after.locks - before.locks, c.locks);
    EXPECT_EQ(after.unlocks - before.unlocks, c.locks);
    c.transport->methods->DestroyDrv(context);
  }
  EXPECT_EQ(machine->open_handles(), 0u);
}

// A token answers only the commands of its own kind: the SD card no vendor command, the others
// no WRITE(10); a removable drive that is no token opens under the SD driver but answers nothing.
TEST_F(SimulatedDrives, ATokenRefusesTheCommandsOfAnotherKind) {
  KV_DRV_CTX* sd = create(kSdRawRow);
  const std::uint8_t byte = 1;
  for (const char* letter : {"E", "F"}) {
    ASSERT_EQ(KV_SDS_Open(sd, letter), 0u) << letter;
    EXPECT_EQ(KV_SDS_Send(sd, &byte, 1), KVR_SCSI_STATUS_ERROR) << letter;
  }
  KV_SDS_Destroy(sd);
  KV_DRV_CTX* overlapped = create(kOverlappedRow);
  EXPECT_EQ(KV_MSO_Open(overlapped, "H"), KVR_SCSI_STATUS_ERROR);
  EXPECT_EQ(overlapped->device_state, nullptr);
  KV_MSO_Destroy(overlapped);
  EXPECT_EQ(machine->open_handles(), 0u);
}

}  // namespace
}  // namespace skf::drivers
