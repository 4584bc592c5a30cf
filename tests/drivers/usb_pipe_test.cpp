// The USB pipe transport against a scripted machine: the interface listing it turns into a name
// list, the pipe files it opens, and the whole-sector transfers it makes on them.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "driver_support.hpp"
#include "drivers/usb_pipe.hpp"
#include "platform/native/machine.hpp"
#include "tests/support/sim_machine.hpp"

namespace skf::drivers {
namespace {

constexpr const char* kDevice = "\\\\?\\usb#vid_2f1e&pid_0801#sim0001#{6b2f4e1a-3c57-4d2b-9a61-4b5650495045}";

struct Transfer {
  std::string path;  // the pipe file it went to
  std::vector<std::uint8_t> data;
};

// A machine whose device interfaces are a list, and whose pipe files record every write and
// answer every read with `answer` (0xEE beyond it).
class PipeMachine : public NoVolumes {
 public:
  std::vector<std::string> interfaces;
  std::uint32_t listing_error = 0;
  std::string listed_class;
  std::map<std::string, std::uint32_t> refused;  // pipe paths whose open fails, with the error
  std::vector<std::string> opened;
  std::map<std::uint64_t, std::string> open_files;
  std::vector<Transfer> writes;
  std::vector<Transfer> reads;  // the data of a read is what the caller's buffer received room for
  std::vector<std::uint8_t> answer;
  std::uint32_t read_error = 0;

  void close(std::uint64_t id) override { open_files.erase(id); }

  std::uint32_t device_interfaces(const std::string& interface_class, std::vector<std::string>& paths) override {
    listed_class = interface_class;
    paths = interfaces;
    return listing_error;
  }
  std::uint32_t open_file(const std::string& path, bool unbuffered, std::uint64_t& id) override {
    EXPECT_FALSE(unbuffered) << path;
    opened.push_back(path);
    if (refused.contains(path)) return refused.at(path);
    id = next_id_++;
    open_files[id] = path;
    return 0;
  }
  std::uint32_t write_at_start(std::uint64_t id, std::span<const std::uint8_t> in, std::uint32_t& count) override {
    writes.push_back({open_files.at(id), {in.begin(), in.end()}});
    count = static_cast<std::uint32_t>(in.size());
    return 0;
  }
  std::uint32_t read_at_start(std::uint64_t id, std::span<std::uint8_t> out, std::uint32_t& count) override {
    reads.push_back({open_files.at(id), std::vector<std::uint8_t>(out.size())});
    count = 0;
    if (read_error) return read_error;
    std::fill(out.begin(), out.end(), std::uint8_t{0xEE});
    std::copy_n(answer.begin(), std::min(answer.size(), out.size()), out.begin());
    count = static_cast<std::uint32_t>(out.size());
    return 0;
  }

 private:
  std::uint64_t next_id_ = 1;
};

// The names of a list from EnumDev, up to its empty name, and where that empty name sits.
template <typename Char>
std::vector<std::string> names_of(const Char* list, std::size_t& end) {
  std::vector<std::string> names;
  std::size_t at = 0;
  while (list[at] != 0) {
    std::string name;
    for (; list[at] != 0; ++at) name.push_back(static_cast<char>(list[at]));
    names.push_back(name);
    ++at;
  }
  end = at;
  return names;
}

class UsbPipe : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::install_machine(machine);
    recorded.clear();
    const KV_DRV_PARAM param{.transport_type = KV_DRV_USB_PIPE, .log = &kRecordingLog};
    ASSERT_EQ(KV_PIPE_Create(&param, &context), 0u);
  }
  void TearDown() override {
    KV_PIPE_Destroy(context);
    EXPECT_TRUE(machine->open_files.empty());
    platform::install_machine(nullptr);
  }

  std::shared_ptr<PipeMachine> machine = std::make_shared<PipeMachine>();
  KV_DRV_CTX* context = nullptr;
};

TEST(UsbPipeDriver, IsTheTableOfTransportType64Only) {
  const KV_DRV_METH* methods = nullptr;
  ASSERT_EQ(KV_DRV_GetMethods(64, &methods), 0u);
  EXPECT_EQ(methods->CreateDrv, KV_PIPE_Create);
  EXPECT_EQ(methods->EnumDev, KV_PIPE_Enum);
  EXPECT_EQ(methods->OpenDev, KV_PIPE_Open);
  EXPECT_EQ(methods->CreateDrvW, KV_PIPE_Create);
  EXPECT_EQ(methods->EnumDevW, KV_PIPE_EnumW);
  EXPECT_EQ(methods->OpenDevW, KV_PIPE_OpenW);
  EXPECT_EQ(methods->CloseDev, KV_PIPE_Close);
  EXPECT_EQ(methods->SendData, KV_PIPE_Send);
  EXPECT_EQ(methods->RecvData, KV_PIPE_Recv);
  EXPECT_EQ(methods->TransmitData, nullptr);
  EXPECT_EQ(methods->DestroyDrv, KV_PIPE_Destroy);
  EXPECT_EQ(methods->LockDev, KV_DRV_Lock);
  EXPECT_EQ(methods->UnlockDev, KV_DRV_Unlock);
  EXPECT_EQ(methods->FreeMem, KV_DRV_FreeMem);
  EXPECT_EQ(methods->SetDevRes, nullptr);
  KV_DRV_CTX* context = nullptr;
  const KV_DRV_PARAM mass_storage{.transport_type = KV_DRV_MASS_STORAGE};
  EXPECT_EQ(KV_PIPE_Create(&mass_storage, &context), 87u);
  EXPECT_EQ(context, nullptr);
}

TEST_F(UsbPipe, ListsThePresentInterfacesEvenWhenThereIsNone) {
  char* list = nullptr;
  ASSERT_EQ(KV_PIPE_Enum(context, &list), 0u);
  EXPECT_EQ(machine->listed_class, "{6B2F4E1A-3C57-4D2B-9A61-4B5650495045}");
  ASSERT_NE(list, nullptr);
  EXPECT_EQ(list[0], 0);
  KV_DRV_FreeMem(list);

  machine->interfaces = {kDevice, "\\\\?\\usb#vid_2f1e&pid_0801#sim0002#{6b2f4e1a-3c57-4d2b-9a61-4b5650495045}"};
  std::size_t end = 0;
  ASSERT_EQ(KV_PIPE_Enum(context, &list), 0u);
  EXPECT_EQ(names_of(list, end), machine->interfaces);
  KV_DRV_FreeMem(list);
  wchar_t* wide = nullptr;
  ASSERT_EQ(KV_PIPE_EnumW(context, &wide), 0u);
  EXPECT_EQ(names_of(wide, end), machine->interfaces);
  KV_DRV_FreeMem(wide);
  EXPECT_TRUE(machine->opened.empty());  // listing opens no device
}

TEST_F(UsbPipe, AListingThatFailsGivesItsErrorAndNoList) {
  machine->listing_error = 13;
  char* list = nullptr;
  EXPECT_EQ(KV_PIPE_Enum(context, &list), 13u);
  EXPECT_EQ(list, nullptr);
  wchar_t* wide = nullptr;
  EXPECT_EQ(KV_PIPE_EnumW(context, &wide), 13u);
  EXPECT_EQ(wide, nullptr);
  EXPECT_EQ(recorded.lines, (std::vector<std::string>{"ERROR : 0xd", "ERROR : 0xd"}));
}

// The list is 1024 bytes; a path is listed only where it, its NUL and the final empty name fit.
TEST_F(UsbPipe, LeavesOutPathsThatNoLongerFitTheList) {
  const std::string short_path = "\\\\?\\short";
  struct Case {
    std::vector<std::size_t> lengths;  // the paths, by length
    std::vector<std::size_t> listed;   // the indexes of those listed
  } cases[] = {
      {{1022}, {0}}, {{1023}, {}}, {{1023, 9}, {1}}, {{300, 301, 302, 303, 9}, {0, 1, 2, 4}}, {{511, 510, 5}, {0, 1}},
  };
  for (const Case& c : cases) {
    machine->interfaces.clear();
    for (std::size_t i = 0; i < c.lengths.size(); ++i) {
      machine->interfaces.push_back("\\\\?\\" + std::string(c.lengths[i] - 4, static_cast<char>('a' + i)));
    }
    std::vector<std::string> expected;
    for (const std::size_t i : c.listed) expected.push_back(machine->interfaces[i]);
    char* list = nullptr;
    ASSERT_EQ(KV_PIPE_Enum(context, &list), 0u);
    std::size_t end = 0;
    EXPECT_EQ(names_of(list, end), expected) << c.lengths.size();
    EXPECT_LT(end, 1024u);
    KV_DRV_FreeMem(list);
  }
}

TEST_F(UsbPipe, OpensBothPipesUnderTheDeviceMutex) {
  ASSERT_EQ(KV_PIPE_Open(context, kDevice), 0u);
  ASSERT_NE(context->device_state, nullptr);
  ASSERT_NE(context->device_mutex, nullptr);
  const std::string device(kDevice);
  EXPECT_EQ(machine->opened, (std::vector<std::string>{device + "\\PIPE01", device + "\\PIPE00"}));

  // The mutex is named from the path after "\\?\", as every process names it.
  ASSERT_EQ(KV_DRV_Lock(context, 0), 0u);
  EXPECT_EQ(other_thread_waits("Global\\usb#vid_2f1e&pid_0801#sim0001#{6b2f4e1a-3c57-4d2b-9a61-4b5650495045}"), 1460u);
  EXPECT_EQ(KV_DRV_Unlock(context), 0u);

  KV_PIPE_Close(context);
  EXPECT_EQ(context->device_state, nullptr);
  EXPECT_EQ(context->device_mutex, nullptr);
  EXPECT_TRUE(machine->open_files.empty());
  KV_PIPE_Close(context);  // harmless when closed

  // The wide form opens the same files.
  machine->opened.clear();
  const std::wstring wide(device.begin(), device.end());
  ASSERT_EQ(KV_PIPE_OpenW(context, wide.c_str()), 0u);
  EXPECT_EQ(machine->opened, (std::vector<std::string>{device + "\\PIPE01", device + "\\PIPE00"}));
}

TEST_F(UsbPipe, AFailedOpenLeavesTheContextClosed) {
  const std::string device(kDevice);
  struct Case {
    const char* name;
    std::string refused_pipe;  // "" none
    std::uint32_t result;
    std::size_t opens;  // pipe files tried
  } cases[] = {
      {nullptr, "", 0xFFFFFFFF, 0},
      {"\\\\?", "", 87, 0},  // shorter than the prefix the mutex name leaves out
      {kDevice, device + "\\PIPE01", 5, 1},
      {kDevice, device + "\\PIPE00", 2, 2},
  };
  for (const Case& c : cases) {
    machine->refused.clear();
    machine->opened.clear();
    recorded.lines.clear();
    if (!c.refused_pipe.empty()) machine->refused[c.refused_pipe] = c.result;
    EXPECT_EQ(KV_PIPE_Open(context, c.name), c.result) << c.refused_pipe;
    EXPECT_EQ(machine->opened.size(), c.opens);
    EXPECT_TRUE(machine->open_files.empty()) << "the command pipe is closed again";
    EXPECT_EQ(context->device_state, nullptr);
    EXPECT_EQ(context->device_mutex, nullptr);
    char expected[32];
    std::snprintf(expected, sizeof expected, "ERROR : 0x%x", c.result);
    EXPECT_EQ(recorded.lines, std::vector<std::string>{expected});
  }
  EXPECT_EQ(KV_PIPE_OpenW(context, nullptr), 0xFFFFFFFFu);
  const wchar_t beyond_a_byte[] = {L'\\', L'\\', L'?', L'\\', static_cast<wchar_t>(0x4E2D), 0};
  EXPECT_EQ(KV_PIPE_OpenW(context, beyond_a_byte), 87u);
  EXPECT_EQ(context->device_mutex, nullptr);
}

// Each transfer is whole sectors at offset 0 of its pipe, staged so that the caller's buffer,
// of exactly its length here, is neither read nor written past that length.
TEST_F(UsbPipe, MovesWholeSectorsThroughItsOwnBuffer) {
  ASSERT_EQ(KV_PIPE_Open(context, kDevice), 0u);
  const std::string device(kDevice);
  const PublicPayload whole_dumps;
  const struct {
    std::uint32_t length;
    std::size_t sectors;
  } cases[] = {{513, 2}, {10, 1}, {512, 1}, {1, 1}};
  std::uint8_t fill = 0x10;
  for (const auto& c : cases) {
    machine->writes.clear();
    machine->reads.clear();
    recorded.dumps.clear();
    const std::vector<std::uint8_t> command(c.length, fill);
    ASSERT_EQ(KV_PIPE_Send(context, command.data(), c.length), 0u);
    ASSERT_EQ(machine->writes.size(), 1u);
    EXPECT_EQ(machine->writes[0].path, device + "\\PIPE01");
    std::vector<std::uint8_t> sectors(c.sectors * 512, 0);  // zeros after the data, whatever went before
    std::fill_n(sectors.begin(), c.length, fill);
    EXPECT_EQ(machine->writes[0].data, sectors) << c.length;

    machine->answer.assign(c.sectors * 512, 0);
    for (std::size_t i = 0; i < machine->answer.size(); ++i) machine->answer[i] = static_cast<std::uint8_t>(i);
    std::vector<std::uint8_t> buffer(c.length);
    std::uint32_t count = 0;
    ASSERT_EQ(KV_PIPE_Recv(context, buffer.data(), c.length, &count), 0u);
    ASSERT_EQ(machine->reads.size(), 1u);
    EXPECT_EQ(machine->reads[0].path, device + "\\PIPE00");
    EXPECT_EQ(machine->reads[0].data.size(), c.sectors * 512);
    EXPECT_TRUE(std::equal(buffer.begin(), buffer.end(), machine->answer.begin()));
    EXPECT_EQ(count, c.length);
    // The command as the caller gave it; the answer as the whole sectors that were read.
    const auto length = static_cast<std::int32_t>(c.length);
    const auto sectors_read = static_cast<std::int32_t>(c.sectors * 512);
    EXPECT_EQ(recorded.dumps, (std::vector<Dump>{{"OUT DATA: \r\n", length}, {"IN DATA: \r\n", sectors_read}}));
    fill = static_cast<std::uint8_t>(fill + 0x10);
  }
  EXPECT_TRUE(recorded.lines.empty());
}

TEST_F(UsbPipe, TransfersNeedAnOpenDeviceAndReturnThePipesErrorUnlogged) {
  std::uint8_t block[16] = {};
  std::uint32_t count = 7;
  EXPECT_EQ(KV_PIPE_Send(context, block, sizeof block), 87u);
  EXPECT_EQ(KV_PIPE_Recv(context, block, sizeof block, &count), 87u);
  EXPECT_EQ(KV_PIPE_Send(nullptr, block, sizeof block), 87u);
  EXPECT_TRUE(machine->writes.empty());

  ASSERT_EQ(KV_PIPE_Open(context, kDevice), 0u);
  recorded.lines.clear();
  machine->read_error = 1167;
  EXPECT_EQ(KV_PIPE_Recv(context, block, sizeof block, &count), 1167u);
  EXPECT_EQ(count, 0u);
  EXPECT_TRUE(recorded.lines.empty());
  EXPECT_TRUE(recorded.dumps.empty());
}

// The simulated machine's pipe devices, as the driver finds and drives them: listed by class,
// reached through whole-sector transfers (the identity exchange stands for any frame), and gone
// when unplugged.
TEST(UsbPipeOnTheSimulatedMachine, FindsOpensAndExchangesWithAToken) {
  const testing::InstalledSimMachine machine;
  sim::Personality pipe_token;
  pipe_token.device_type = 0x800;
  machine->add_pipe_device(kDevice, pipe_token);
  const std::string other_class = "\\\\?\\usb#vid_2f1e&pid_0802#sim0003#{6b2f4e1b-3c57-4d2b-9a61-4b5650495032}";
  const std::string unplugged = "\\\\?\\usb#vid_2f1e&pid_0801#sim0002#{6B2F4E1A-3C57-4D2B-9A61-4B5650495045}";
  machine->add_pipe_device(other_class, pipe_token);
  machine->add_pipe_device(unplugged, pipe_token);
  machine->unplug_pipe_device(unplugged);

  KV_DRV_CTX* context = nullptr;
  const KV_DRV_PARAM param{.transport_type = KV_DRV_USB_PIPE};
  ASSERT_EQ(KV_PIPE_Create(&param, &context), 0u);
  char* list = nullptr;
  ASSERT_EQ(KV_PIPE_Enum(context, &list), 0u);
  std::size_t end = 0;
  EXPECT_EQ(names_of(list, end), std::vector<std::string>{kDevice});
  KV_DRV_FreeMem(list);

  ASSERT_EQ(KV_PIPE_Open(context, kDevice), 0u);
  EXPECT_EQ(machine->open_pipe_handles(), 2u);
  EXPECT_EQ(KV_DRV_Handshake(context, KV_PIPE_Send, KV_PIPE_Recv), 0u);
  EXPECT_EQ(KV_PIPE_Open(context, unplugged.c_str()), 2u);

  machine->unplug_pipe_device(kDevice);
  const std::uint8_t block[16] = {};
  EXPECT_EQ(KV_PIPE_Send(context, block, sizeof block), 1167u);
  KV_PIPE_Destroy(context);
  EXPECT_EQ(machine->open_pipe_handles(), 0u);
}

// The simulated pipes take what a bulk pipe of the token takes, and refuse the rest.
TEST(UsbPipeOnTheSimulatedMachine, PipesMoveWholeSectorsAtOffsetZeroInTheirOwnDirection) {
  sim::Machine machine;
  machine.add_pipe_device(kDevice);
  const std::string device(kDevice);
  std::uint64_t commands = 0;
  std::uint64_t answers = 0;
  ASSERT_EQ(machine.open_pipe(device + "\\PIPE01", commands), 0u);
  ASSERT_EQ(machine.open_pipe(device + "\\pipe00", answers), 0u);
  std::uint64_t neither = 0;
  EXPECT_EQ(machine.open_pipe(device + "\\PIPE02", neither), 2u);
  std::vector<std::uint8_t> sector(512);
  std::uint32_t count = 0;
  EXPECT_EQ(machine.write_pipe(commands, 0, std::span(sector).first(10), count), 87u);
  EXPECT_EQ(machine.write_pipe(commands, 512, sector, count), 87u);
  EXPECT_EQ(machine.write_pipe(commands, 0, {}, count), 87u);
  EXPECT_EQ(machine.read_pipe(commands, 0, sector, count), 1u);
  EXPECT_EQ(machine.write_pipe(answers, 0, sector, count), 1u);
  EXPECT_EQ(machine.write_pipe(commands, 0, sector, count), 0u);
  EXPECT_EQ(count, 512u);
  EXPECT_EQ(machine.read_pipe(answers, 0, sector, count), 0u);
  EXPECT_EQ(count, 512u);
  machine.close(commands);
  machine.close(answers);
  EXPECT_EQ(machine.open_pipe_handles(), 0u);
}

}  // namespace
}  // namespace skf::drivers
