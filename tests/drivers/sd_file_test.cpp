// The SD mailbox-file transport against the simulated machine, whose cards answer in their
// mailbox file and whose unbuffered handles take whole sectors only. A recording layer between
// the driver and the machine shows each transfer as the file sees it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/build_settings.hpp"
#include "base/kvr.hpp"
#include "driver_support.hpp"
#include "drivers/sd_file.hpp"
#include "drivers/sd_raw.hpp"
#include "platform/mutex.hpp"
#include "sim/machine.hpp"
#include "support/sim_machine.hpp"

namespace skf::drivers {
namespace {

constexpr char kMailbox[] = "mailbox.bin";
constexpr wchar_t kWideMailbox[] = L"mailbox.bin";

// The file calls as they reach the machine: direction, the bytes, and whether the memory they
// came from or went to is sector-aligned, as unbuffered transfers need.
struct Transfer {
  bool write;
  std::vector<std::uint8_t> data;
  bool aligned;
};

class RecordingMachine final : public platform::Machine {
 public:
  explicit RecordingMachine(std::shared_ptr<sim::Machine> machine) : inner_(std::move(machine)) {}

  std::vector<Transfer> transfers;
  std::vector<std::string> opened;  // file paths, unbuffered ones marked with a leading '!'

  [[nodiscard]] std::string drive_roots() const override { return inner_.drive_roots(); }
  [[nodiscard]] std::uint32_t drive_type(char letter) const override { return inner_.drive_type(letter); }
  std::uint32_t open(const std::string& path, std::uint64_t& id) override { return inner_.open(path, id); }
  std::uint32_t control(std::uint64_t id, std::uint32_t code, std::span<const std::uint8_t> in,
                        std::span<std::uint8_t> out, std::uint32_t& returned) override {
    return inner_.control(id, code, in, out, returned);
  }
  void close(std::uint64_t id) override { inner_.close(id); }
  [[nodiscard]] bool file_exists(const std::string& path) const override { return inner_.file_exists(path); }
  std::uint32_t create_zeroed_file(const std::string& path, std::uint32_t size) override {
    return inner_.create_zeroed_file(path, size);
  }
  std::uint32_t open_file(const std::string& path, bool unbuffered, std::uint64_t& id) override {
    opened.push_back((unbuffered ? "!" : "") + path);
    return inner_.open_file(path, unbuffered, id);
  }
  std::uint32_t write_at_start(std::uint64_t id, std::span<const std::uint8_t> in, std::uint32_t& count) override {
    transfers.push_back({true, {in.begin(), in.end()}, aligned(in.data())});
    return inner_.write_at_start(id, in, count);
  }
  std::uint32_t read_at_start(std::uint64_t id, std::span<std::uint8_t> out, std::uint32_t& count) override {
    const std::uint32_t result = inner_.read_at_start(id, out, count);
    transfers.push_back({false, {out.begin(), out.end()}, aligned(out.data())});
    return result;
  }

 private:
  static bool aligned(const void* at) { return reinterpret_cast<std::uintptr_t>(at) % 512 == 0; }
  testing::SimMachine inner_;
};

sim::Personality sd_card() {
  sim::Personality personality;
  personality.device_type = 0x100;
  return personality;
}

bool all_zero(const std::vector<std::uint8_t>& bytes, std::size_t from = 0) {
  return std::all_of(bytes.begin() + static_cast<std::ptrdiff_t>(from), bytes.end(),
                     [](std::uint8_t b) { return b == 0; });
}

class SdFile : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::install_machine(recorder);
    const KV_DRV_PARAM param{.transport_type = KV_DRV_SD_FILE, .extra = kMailbox};
    ASSERT_EQ(KV_SDF_Create(&param, &context), 0u);
  }
  void TearDown() override {
    KV_SDF_Destroy(context);
    EXPECT_EQ(machine->open_handles(), 0u);
    platform::install_machine(nullptr);
  }

  std::shared_ptr<sim::Machine> machine = std::make_shared<sim::Machine>();
  std::shared_ptr<RecordingMachine> recorder = std::make_shared<RecordingMachine>(machine);
  KV_DRV_CTX* context = nullptr;
};

TEST_F(SdFile, OpensTheMailboxUnbufferedAfterTheIdentityCheck) {
  sim::Token& token = machine->add_sd_card('E', "MAILBOX.BIN", sd_card());  // names compare in any case
  ASSERT_EQ(KV_SDF_Open(context, "E"), 0u);
  ASSERT_NE(context->device_state, nullptr);
  ASSERT_NE(context->device_mutex, nullptr);
  EXPECT_EQ(recorder->opened, std::vector<std::string>{"!E:\\mailbox.bin"});
  // The probe went out as one sector, and its answer came back from the same place.
  ASSERT_EQ(recorder->transfers.size(), 2u);
  const Transfer& probe = recorder->transfers[0];
  ASSERT_TRUE(probe.write);
  ASSERT_EQ(probe.data.size(), 512u);
  EXPECT_TRUE(std::equal(settings::kIdentityProbe.begin(), settings::kIdentityProbe.end(), probe.data.begin()));
  EXPECT_TRUE(all_zero(probe.data, settings::kIdentityProbe.size()));
  EXPECT_FALSE(recorder->transfers[1].write);
  EXPECT_EQ(recorder->transfers[1].data.size(), 512u);
  ASSERT_EQ(token.trace().size(), 1u);
  EXPECT_TRUE(token.trace()[0].identity);

  KV_SDF_Close(context);
  EXPECT_EQ(context->device_state, nullptr);
  EXPECT_EQ(context->device_mutex, nullptr);
  KV_SDF_Close(context);  // harmless when closed
}

// The caller's buffers hold the frame only: the driver stages whole sectors in aligned memory of
// its own. The vectors below are exactly as long as the frame, so that reading or writing past
// them shows under the address sanitizer.
TEST_F(SdFile, MovesWholeSectorsThroughItsOwnBuffer) {
  machine->add_sd_card('E', kMailbox, sd_card());
  ASSERT_EQ(KV_SDF_Open(context, "E"), 0u);
  recorder->transfers.clear();

  std::vector<std::uint8_t> frame(20, 0);
  std::copy(settings::kIdentityProbe.begin(), settings::kIdentityProbe.end(), frame.begin());
  ASSERT_EQ(KV_SDF_Send(context, frame.data(), 20), 0u);
  ASSERT_EQ(recorder->transfers.size(), 1u);
  EXPECT_EQ(recorder->transfers[0].data.size(), 512u);
  EXPECT_TRUE(recorder->transfers[0].aligned);
  EXPECT_TRUE(std::equal(frame.begin(), frame.end(), recorder->transfers[0].data.begin()));
  EXPECT_TRUE(all_zero(recorder->transfers[0].data, 20));

  std::vector<std::uint8_t> answer(20, 0xEE);
  std::uint32_t count = 0;
  ASSERT_EQ(KV_SDF_Recv(context, answer.data(), 20, &count), 0u);
  EXPECT_EQ(count, 512u);
  EXPECT_EQ(recorder->transfers[1].data.size(), 512u);
  EXPECT_TRUE(recorder->transfers[1].aligned);
  // The token answered the probe: the reply, then zeros.
  EXPECT_TRUE(std::equal(settings::kIdentityReply.begin(), settings::kIdentityReply.end(), answer.begin()));
  EXPECT_TRUE(all_zero(answer, settings::kIdentityReply.size()));

  struct Case {
    std::uint32_t length;
    std::size_t moved;
  };
  std::vector<std::uint8_t> big(65536, 0x5A);
  for (const Case c : {Case{1, 512}, Case{512, 512}, Case{513, 1024}, Case{65536, 65536}}) {
    ASSERT_EQ(KV_SDF_Send(context, big.data(), c.length), 0u) << c.length;
    EXPECT_EQ(recorder->transfers.back().data.size(), c.moved) << c.length;
    ASSERT_EQ(KV_SDF_Recv(context, big.data(), c.length, &count), 0u) << c.length;
    EXPECT_EQ(count, c.moved) << c.length;
  }
  // The mailbox holds 65,536 bytes: a longer transfer is never issued.
  const auto issued = recorder->transfers.size();
  big.push_back(0);
  EXPECT_EQ(KV_SDF_Send(context, big.data(), 65537), 87u);
  EXPECT_EQ(KV_SDF_Recv(context, big.data(), 65537, &count), 87u);
  EXPECT_EQ(recorder->transfers.size(), issued);
}

TEST_F(SdFile, TheNarrowOpenCreatesAMissingMailboxTheWideOneDoesNot) {
  machine->add_sd_card('E', kMailbox, sd_card());
  machine->remove_file("E:\\mailbox.bin");

  KV_DRV_CTX* wide = nullptr;
  const KV_DRV_PARAM wide_param{.transport_type = KV_DRV_SD_FILE, .extra = kWideMailbox};
  ASSERT_EQ(KV_SDF_CreateW(&wide_param, &wide), 0u);
  EXPECT_EQ(KV_SDF_OpenW(wide, L"E"), 2u);  // the system's file-not-found
  EXPECT_EQ(wide->device_state, nullptr);
  EXPECT_FALSE(machine->file_content("E:\\mailbox.bin").has_value());

  ASSERT_EQ(KV_SDF_Open(context, "E"), 0u);
  const auto created = machine->file_content("E:\\mailbox.bin");
  ASSERT_TRUE(created.has_value());
  EXPECT_EQ(created->size(), 65536u);
  EXPECT_TRUE(all_zero(*created));

  // The wide twin opens it now that it is there.
  EXPECT_EQ(KV_SDF_OpenW(wide, L"E"), 0u);
  KV_SDF_Destroy(wide);
}

TEST_F(SdFile, AFailedOpenLeavesTheContextClosed) {
  sim::Personality stranger = sd_card();
  stranger.identity_reply[15] ^= 0x01;
  machine->add_sd_card('F', kMailbox, stranger);
  // An ordinary stick: the mailbox is made there, and what comes back is the probe itself.
  machine->add_drive('G', sim::DriveKind::Removable);
  struct Case {
    const char* name;
    std::uint32_t result;
  };
  for (const Case c : {Case{"F", KVR_DEVICE_UNKOWN}, Case{"G", KVR_DEVICE_UNKOWN}, Case{"Q", 3u}}) {
    EXPECT_EQ(KV_SDF_Open(context, c.name), c.result) << c.name;
    EXPECT_EQ(context->device_state, nullptr);
    EXPECT_EQ(context->device_mutex, nullptr);
    EXPECT_EQ(machine->open_handles(), 0u);
  }
  EXPECT_EQ(KV_SDF_Open(context, nullptr), 87u);
  EXPECT_EQ(KV_SDF_Open(nullptr, "F"), 87u);

  // With no file open the file calls fail, as the system's do on no handle.
  const std::uint8_t byte = 1;
  std::uint32_t count = 0;
  EXPECT_EQ(KV_SDF_Send(context, &byte, 1), 6u);
  EXPECT_EQ(KV_SDF_Recv(context, nullptr, 0, &count), 6u);
}

// The raw-sector transport takes the same mutex for a drive letter: whichever holds it keeps the
// other out.
TEST_F(SdFile, SharesTheDriveMutexWithTheRawSectorTransport) {
  machine->add_sd_card('E', kMailbox, sd_card());
  KV_DRV_CTX* raw = nullptr;
  const KV_DRV_PARAM raw_param{.transport_type = KV_DRV_SD_RAW};
  ASSERT_EQ(KV_SDS_Create(&raw_param, &raw), 0u);
  ASSERT_EQ(KV_SDS_Open(raw, "E"), 0u);
  ASSERT_EQ(KV_SDF_Open(context, "E"), 0u);

  ASSERT_EQ(KV_DRV_Lock(context, 0), 0u);
  std::uint32_t raw_waited = 0;
  std::thread([&] { raw_waited = KV_DRV_Lock(raw, 0); }).join();
  EXPECT_EQ(raw_waited, 1460u);
  EXPECT_EQ(other_thread_waits("Global\\KORVEL_DEVICE_SD_E"), 1460u);
  EXPECT_EQ(KV_DRV_Unlock(context), 0u);
  EXPECT_EQ(other_thread_waits("Global\\KORVEL_DEVICE_SD_E"), 0u);
  KV_SDS_Destroy(raw);
}

// The device library opens an open device again while it holds the device's lock: the lock
// outlives the reopen, and a reopen that fails keeps the device that was open.
TEST_F(SdFile, AReopenKeepsTheCallersLockAndAFailedOneKeepsTheDevice) {
  machine->add_sd_card('E', kMailbox, sd_card());
  ASSERT_EQ(KV_SDF_Open(context, "E"), 0u);
  ASSERT_EQ(KV_DRV_Lock(context, 0), 0u);
  ASSERT_EQ(KV_SDF_Open(context, "E"), 0u);
  EXPECT_EQ(machine->open_handles(), 1u);
  EXPECT_EQ(other_thread_waits("Global\\KORVEL_DEVICE_SD_E"), 1460u);

  const void* state = context->device_state;
  machine->remove_file("E:\\mailbox.bin");  // the reopen makes a new file, which is no mailbox
  machine->add_drive('E', sim::DriveKind::Removable);
  EXPECT_EQ(KV_SDF_Open(context, "E"), KVR_DEVICE_UNKOWN);
  EXPECT_EQ(context->device_state, state);
  EXPECT_EQ(other_thread_waits("Global\\KORVEL_DEVICE_SD_E"), 1460u);
  EXPECT_EQ(KV_DRV_Unlock(context), 0u);
  EXPECT_EQ(other_thread_waits("Global\\KORVEL_DEVICE_SD_E"), 0u);
  // The old handle belongs to the card that went away.
  const std::uint8_t byte = 1;
  EXPECT_EQ(KV_SDF_Send(context, &byte, 1), 1167u);
}

TEST_F(SdFile, TheCreateTakesTheFileNameInItsOwnWidth) {
  machine->add_sd_card('E', kMailbox, sd_card());
  KV_DRV_CTX* other = nullptr;
  const KV_DRV_PARAM nameless{.transport_type = KV_DRV_SD_FILE};
  EXPECT_EQ(KV_SDF_Create(&nameless, &other), 87u);
  EXPECT_EQ(KV_SDF_CreateW(&nameless, &other), 87u);
  const KV_DRV_PARAM raw{.transport_type = KV_DRV_SD_RAW, .extra = kMailbox};
  EXPECT_EQ(KV_SDF_Create(&raw, &other), 87u);
  EXPECT_EQ(other, nullptr);

  const KV_DRV_METH* methods = nullptr;
  ASSERT_EQ(KV_DRV_GetMethods(KV_DRV_SD_FILE, &methods), 0u);
  const KV_DRV_PARAM wide_param{.transport_type = KV_DRV_SD_FILE, .extra = kWideMailbox};
  ASSERT_EQ(methods->CreateDrvW(&wide_param, &other), 0u);
  EXPECT_EQ(methods->OpenDevW(other, L"E"), 0u);
  // A name of one width is no name for an open of the other.
  EXPECT_EQ(methods->OpenDev(other, "E"), 87u);
  EXPECT_EQ(methods->OpenDevW(context, L"E"), 87u);
  methods->DestroyDrv(other);
}

// Failures are logged as they are returned; a send dumps the caller's bytes, a receive the
// whole sectors the file moved (its count), not the caller's length.
TEST_F(SdFile, LogsFailuresAndDumpsWhatMoved) {
  machine->add_sd_card('E', kMailbox, sd_card());
  recorded.clear();
  KV_DRV_CTX* logged = nullptr;
  const KV_DRV_PARAM raw{.transport_type = KV_DRV_SD_RAW, .log = &kRecordingLog, .extra = kMailbox};
  EXPECT_EQ(KV_SDF_Create(&raw, &logged), 87u);
  const KV_DRV_PARAM param{.transport_type = KV_DRV_SD_FILE, .log = &kRecordingLog, .extra = kMailbox};
  ASSERT_EQ(KV_SDF_Create(&param, &logged), 0u);
  const std::uint8_t byte = 1;
  EXPECT_EQ(KV_SDF_Send(logged, &byte, 1), 6u);
  EXPECT_EQ(KV_SDF_Open(logged, "Q"), 3u);
  EXPECT_EQ(recorded.lines, (std::vector<std::string>{"ERROR : 0x57", "ERROR : 0x6", "ERROR : 0x3"}));

  ASSERT_EQ(KV_SDF_Open(logged, "E"), 0u);
  recorded.dumps.clear();
  {
    const PublicPayload shown;
    std::vector<std::uint8_t> frame(20, 0);
    std::uint32_t count = 0;
    ASSERT_EQ(KV_SDF_Send(logged, frame.data(), 20), 0u);
    ASSERT_EQ(KV_SDF_Recv(logged, frame.data(), 20, &count), 0u);
  }
  EXPECT_EQ(recorded.dumps, (std::vector<Dump>{{"OUT DATA: \r\n", 20}, {"IN DATA: \r\n", 512}}));
  KV_SDF_Destroy(logged);
}

TEST_F(SdFile, ListsTheRemovableCardsInUpperCase) {
  machine->add_drive('C', sim::DriveKind::Fixed);
  machine->add_sd_card('E', kMailbox, sd_card());
  machine->add_drive('F', sim::DriveKind::Removable);
  machine->add_sd_card('G', kMailbox, sd_card());
  char* list = nullptr;
  ASSERT_EQ(KV_SDF_Enum(context, &list), 0u);
  EXPECT_EQ(std::string(list, 5), std::string("E\0G\0\0", 5));
  KV_DRV_FreeMem(list);
  EXPECT_EQ(context->device_state, nullptr);
  EXPECT_EQ(machine->open_handles(), 0u);

  KV_DRV_CTX* wide = nullptr;
  const KV_DRV_PARAM wide_param{.transport_type = KV_DRV_SD_FILE, .extra = kWideMailbox};
  ASSERT_EQ(KV_SDF_CreateW(&wide_param, &wide), 0u);
  wchar_t* wide_list = nullptr;
  ASSERT_EQ(KV_SDF_EnumW(wide, &wide_list), 0u);
  EXPECT_EQ(std::wstring(wide_list, 5), std::wstring(L"E\0G\0\0", 5));
  KV_DRV_FreeMem(wide_list);
  KV_SDF_Destroy(wide);

  machine->unplug('E');
  machine->unplug('G');
  list = nullptr;
  EXPECT_EQ(KV_SDF_Enum(context, &list), KVR_E_NO_DEVICE_FOUND);
  EXPECT_EQ(list, nullptr);
}

}  // namespace
}  // namespace skf::drivers
