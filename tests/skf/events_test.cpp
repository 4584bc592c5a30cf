// The device-event monitor: waits against the simulated machine, whose drive changes reach the
// monitor as the system's broadcasts would, and each device type's rules on synthetic records.
#include <gtest/gtest.h>

#include <array>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "skf/events.hpp"
#include "skf/layer.hpp"
#include "skf/skf.h"
#include "support/sim_machine.hpp"

namespace skf::api {
namespace {

using namespace std::chrono_literals;
using testing::InstalledSimMachine;

struct WaitResult {
  ULONG code = 0;
  std::string name;
  ULONG length = 0;
  ULONG event = 0;
};

class DeviceEvents : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(SKF_Init(), 0u); }
  void TearDown() override {
    skf_event_monitor_release();
    SKF_Uninit();
  }

  // A wait on a thread of its own; `length` is what *pulDevNameLen holds on entry.
  static std::future<WaitResult> start_wait(ULONG length = 0) {
    return std::async(std::launch::async, [length] {
      std::array<char, kEventNameCapacity> name{};
      WaitResult result;
      result.length = length;
      result.code = SKF_WaitForDevEvent(name.data(), &result.length, &result.event);
      result.name = name.data();
      return result;
    });
  }

  // The wait's result once it ends by itself within `within`; else it is cancelled and must say so.
  static WaitResult finish(std::future<WaitResult>& wait, std::chrono::milliseconds within = 3s) {
    if (wait.wait_for(within) != std::future_status::ready) SKF_CancelWaitForDevEvent();
    return wait.get();
  }

  // Lets the wait begin (its device list taken) before the machine changes.
  static void let_the_wait_begin() { std::this_thread::sleep_for(100ms); }

  InstalledSimMachine machine;
};

TEST_F(DeviceEvents, ATokenInsertedDuringAWaitIsReported) {
  machine->add_token('E');
  auto wait = start_wait(kEventNameCapacity);
  let_the_wait_begin();
  machine->add_token('F');
  const WaitResult result = finish(wait);
  EXPECT_EQ(result.code, static_cast<ULONG>(SAR_OK));
  EXPECT_EQ(result.name, "F");
  EXPECT_EQ(result.length, 2u);
  EXPECT_EQ(result.event, 1u);
}

TEST_F(DeviceEvents, DrivesThatAreNoTokenGiveNoEvent) {
  auto wait = start_wait();
  let_the_wait_begin();
  machine->add_drive('G', sim::DriveKind::Removable);
  machine->add_drive('H', sim::DriveKind::Fixed);
  // A fixed drive that is a token still is no removable drive.
  machine->add_token('I', {}, sim::DriveKind::Fixed);
  EXPECT_EQ(finish(wait, 500ms).code, static_cast<ULONG>(SAR_NOT_EVENTERR));
}

TEST_F(DeviceEvents, OnlyARemovalOfAKnownDeviceIsReported) {
  machine->add_token('E');
  machine->add_token('F');
  machine->add_drive('G', sim::DriveKind::Removable);
  auto wait = start_wait();
  let_the_wait_begin();
  machine->unplug('G');  // no token, so not in the list
  std::this_thread::sleep_for(200ms);
  ASSERT_EQ(wait.wait_for(0ms), std::future_status::timeout) << "a drive outside the list was reported";
  machine->unplug('F');
  const WaitResult result = finish(wait);
  EXPECT_EQ(result.code, static_cast<ULONG>(SAR_OK));
  EXPECT_EQ(result.name, "F");
  EXPECT_EQ(result.length, 2u);
  EXPECT_EQ(result.event, 2u);

  // A token that came after the list was taken is not known to this wait: its arrival is what counts.
  auto next = start_wait();
  let_the_wait_begin();
  machine->add_token('H');
  EXPECT_EQ(finish(next).event, 1u);
  auto last = start_wait();
  let_the_wait_begin();
  machine->unplug('E');
  const WaitResult removed = finish(last);
  EXPECT_EQ(removed.name, "E");
  EXPECT_EQ(removed.event, 2u);
}

TEST_F(DeviceEvents, AnArrivalBetweenWaitsIsReportedByTheNextWaitAndKeptForAShortBuffer) {
  machine->add_token('E');
  auto first = start_wait();
  let_the_wait_begin();
  EXPECT_EQ(finish(first, 100ms).code, static_cast<ULONG>(SAR_NOT_EVENTERR));
  machine->add_token('F');  // the monitor exists; nobody waits

  // Too small a buffer gives the size, and the event stays pending.
  std::array<char, 8> name{};
  ULONG length = 1;
  ULONG event = 0;
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(SKF_WaitForDevEvent(name.data(), &length, &event), static_cast<ULONG>(SAR_BUFFER_TOO_SMALL));
  EXPECT_EQ(length, 2u);
  length = 2;
  EXPECT_EQ(SKF_WaitForDevEvent(name.data(), &length, &event), static_cast<ULONG>(SAR_OK));
  EXPECT_LT(std::chrono::steady_clock::now() - started, 1s) << "the pending event was not reported at once";
  EXPECT_STREQ(name.data(), "F");
  EXPECT_EQ(event, 1u);

  // A removal while nobody waits is no event: no list covered it.
  machine->unplug('F');
  auto after = start_wait();
  EXPECT_EQ(finish(after, 300ms).code, static_cast<ULONG>(SAR_NOT_EVENTERR));
}

TEST_F(DeviceEvents, ACancelEndsTheWaitAtOnce) {
  auto wait = start_wait();
  let_the_wait_begin();
  const auto cancelled = std::chrono::steady_clock::now();
  EXPECT_EQ(SKF_CancelWaitForDevEvent(), static_cast<ULONG>(SAR_OK));
  ASSERT_EQ(wait.wait_for(1s), std::future_status::ready);
  EXPECT_EQ(wait.get().code, static_cast<ULONG>(SAR_NOT_EVENTERR));
  // 20 ms of polling and 10 ms of settling, with room for a loaded machine.
  EXPECT_LT(std::chrono::steady_clock::now() - cancelled, 100ms);
}

TEST_F(DeviceEvents, EveryArgumentIsRequired) {
  std::array<char, 8> name{};
  ULONG length = 0;
  ULONG event = 0;
  EXPECT_EQ(SKF_WaitForDevEvent(nullptr, &length, &event), static_cast<ULONG>(SAR_INVALIDPARAMERR));
  EXPECT_EQ(SKF_WaitForDevEvent(name.data(), nullptr, &event), static_cast<ULONG>(SAR_INVALIDPARAMERR));
  EXPECT_EQ(SKF_WaitForDevEvent(name.data(), &length, nullptr), static_cast<ULONG>(SAR_INVALIDPARAMERR));
}

// ---- The rules of each device type, on records made by hand.

std::string interface_path(const char* bus, const char* product, const char* instance = "#7&2A4F&0&1#{guid}") {
  return std::string("\\\\?\\") + bus + "#VID_" + settings::kVendorId + "&PID_" + product + instance;
}

platform::DeviceChange volume(std::uint32_t event, std::uint32_t mask) {
  return {.event = event, .record_type = platform::kVolumeRecord, .unit_mask = mask, .path = {}};
}
platform::DeviceChange interface(std::uint32_t event, std::string path) {
  return {.event = event, .record_type = platform::kInterfaceRecord, .unit_mask = 0, .path = std::move(path)};
}

constexpr std::uint32_t kIn = platform::kDeviceArrival;
constexpr std::uint32_t kOut = platform::kDeviceRemoveComplete;
constexpr std::uint32_t kC = 1U << 2;
constexpr std::uint32_t kF = 1U << 5;
constexpr std::uint32_t kG = 1U << 6;
constexpr std::uint32_t kH = 1U << 7;

TEST(DeviceEventRules, EachDeviceTypeRegistersItsInterfaceClass) {
  const std::map<std::uint32_t, const settings::InterfaceClass*> expected{{0x400, nullptr},
                                                                          {0x900, nullptr},
                                                                          {0x101, nullptr},
                                                                          {0xA00, nullptr},
                                                                          {0x800, &settings::kPipeInterfaceClass},
                                                                          {0x801, &settings::kSecondPipeInterfaceClass},
                                                                          {0x300, &settings::kHidInterfaceClass},
                                                                          {0x200, &settings::kReaderInterfaceClass},
                                                                          {0x203, &settings::kReaderInterfaceClass}};
  for (const auto& [type, interface_class] : expected) {
    EXPECT_EQ(event_rule(type).interface_class, interface_class) << std::hex << type;
  }
}

// C fixed, F and G removable, H a CD-ROM; the readers "R1" (known) and "R2" (new) are present.
EventSystem hand_made_system() {
  return {.drive_type =
              [](char letter) {
                switch (letter) {
                  case 'C': return platform::DriveType::Fixed;
                  case 'F':
                  case 'G': return platform::DriveType::Removable;
                  case 'H': return platform::DriveType::CdRom;
                  default: return platform::DriveType::NoRoot;
                }
              },
          .present_names =
              [] {
                return NameList{"R1", "R2"};
              }};
}

TEST(DeviceEventRules, EachDeviceTypeCountsItsOwnArrivalsAndRemovals) {
  const EventSystem system = hand_made_system();
  const std::string pipe = interface_path("USB", settings::kPipeProductId);
  const std::string second_pipe = interface_path("USB", settings::kSecondPipeProductId);
  const std::string hid = interface_path("HID", settings::kTokenProductId);
  const std::string reader = interface_path("USB", settings::kTokenProductId);
  std::string lower_pipe = pipe;
  for (char& c : lower_pipe) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // The same device on another port: the first 25 characters are those of the known path.
  const std::string second_pipe_elsewhere = interface_path("USB", settings::kSecondPipeProductId, "#9&FFFF&0&4#{x}");
  // The path up to the product id is 25 characters: the 25th decides, the 26th does not.
  ASSERT_EQ(interface_path("USB", settings::kSecondPipeProductId, "").size(), 25u);
  std::string differs_at_25 = second_pipe;
  differs_at_25[24] = differs_at_25[24] == '0' ? '9' : '0';
  std::string differs_at_26 = second_pipe;
  differs_at_26[25] = '$';

  struct Case {
    std::uint32_t type;
    platform::DeviceChange change;
    NameList known;
    std::optional<std::string> name;
  };
  const std::vector<Case> cases{
      // Removable-drive tokens: the lowest removable letter; a known letter that went.
      {0x400, volume(kIn, kC | kG | kF), {}, "F"},
      {0x400, volume(kIn, kC | kH), {}, std::nullopt},
      {0x400, interface(kIn, pipe), {}, std::nullopt},
      {0x400, volume(kOut, kF | kG), {"g"}, "G"},
      {0x400, volume(kOut, kF), {"G"}, std::nullopt},
      // CD-ROM tokens.
      {0x900, volume(kIn, kF | kH), {}, "H"},
      {0x900, volume(kIn, kF), {}, std::nullopt},
      {0x900, volume(kOut, kH), {"H"}, "H"},
      // Any drive at all.
      {0x100, volume(kIn, kH | kC), {}, "C"},
      {0x102, volume(kIn, kG), {}, "G"},
      {0x500, volume(kIn, kC), {}, "C"},
      {0x600, volume(kIn, kC), {}, "C"},
      {0x700, volume(kIn, kC), {}, "C"},
      {0xA00, volume(kIn, kC), {}, "C"},
      {0x101, volume(kOut, kC), {"C"}, "C"},
      // The first pipe driver: its interfaces by path, in any case; volumes do not count.
      {0x800, interface(kIn, lower_pipe), {}, lower_pipe},
      {0x800, interface(kIn, second_pipe), {}, std::nullopt},
      {0x800, interface(kIn, hid), {}, std::nullopt},
      {0x800, volume(kIn, kF), {}, std::nullopt},
      {0x800, interface(kOut, lower_pipe), {pipe}, pipe},
      {0x800, interface(kOut, second_pipe), {pipe}, std::nullopt},
      {0x800, volume(kOut, kF), {"F"}, std::nullopt},
      // The second pipe driver: its interfaces, and any drive; removals by the path's start.
      {0x801, interface(kIn, second_pipe), {}, second_pipe},
      {0x801, interface(kIn, pipe), {}, std::nullopt},
      {0x801, volume(kIn, kC), {}, "C"},
      {0x801, interface(kOut, second_pipe_elsewhere), {second_pipe}, second_pipe},
      {0x801, interface(kOut, pipe), {second_pipe}, std::nullopt},
      {0x801, interface(kOut, differs_at_25), {second_pipe}, std::nullopt},
      {0x801, interface(kOut, differs_at_26), {second_pipe}, second_pipe},
      {0x801, volume(kOut, kF), {"F"}, "F"},
      // HID tokens.
      {0x300, interface(kIn, hid), {}, hid},
      {0x300, interface(kIn, reader), {}, std::nullopt},
      {0x300, volume(kIn, kF), {}, std::nullopt},
      {0x300, interface(kOut, hid), {hid}, hid},
      {0x300, volume(kOut, kF), {"F"}, std::nullopt},
      // Readers: named by the reader list, not by the path.
      {0x200, interface(kIn, reader), {"R1"}, "R2"},
      {0x203, interface(kIn, pipe), {"R1"}, std::nullopt},
      {0x201, volume(kIn, kF), {}, std::nullopt},
      {0x202, interface(kOut, reader), {"R1", "R3"}, "R3"},
      {0x200, interface(kOut, reader), {"R1"}, std::nullopt},
      {0x200, interface(kOut, hid), {"R3"}, std::nullopt},
      {0x200, volume(kOut, kF), {"F"}, std::nullopt},
  };
  for (const Case& c : cases) {
    const EventRule& rule = event_rule(c.type);
    const auto name = c.change.event == kIn ? arrival_name(rule, c.change, system, &c.known)
                                            : removed_name(rule, c.change, system, c.known);
    EXPECT_EQ(name, c.name) << std::hex << "type 0x" << c.type << " event 0x" << c.change.event << " mask 0x"
                            << c.change.unit_mask << " path " << c.change.path;
  }
  // Broadcasts other than arrival and removal complete mean nothing.
  EXPECT_EQ(arrival_name(event_rule(0x400), volume(0x8003, kF), system, nullptr), std::nullopt);
  EXPECT_EQ(removed_name(event_rule(0x400), volume(0x8001, kF), system, {"F"}), std::nullopt);
}

// The second vendor driver's token is opened two seconds after its interface came; others at once.
TEST(DeviceEventMonitor, OnlyTheSecondPipeDriverPausesBeforeTheOpenTest) {
  struct Case {
    std::uint32_t type;
    platform::DeviceChange change;
    std::string name;
    std::chrono::milliseconds at_least;
    std::chrono::milliseconds below;
  };
  const std::vector<Case> cases{
      {0x801, interface(kIn, interface_path("USB", settings::kSecondPipeProductId)),
       interface_path("USB", settings::kSecondPipeProductId), 2000ms, 3000ms},
      {0x400, volume(kIn, kF), "F", 0ms, 1000ms},
  };
  for (const Case& c : cases) {
    std::promise<std::chrono::steady_clock::time_point> opened;
    auto monitor = EventMonitor::create(event_rule(c.type), hand_made_system(), [&opened](const std::string&) {
      opened.set_value(std::chrono::steady_clock::now());
      return true;
    });
    ASSERT_NE(monitor, nullptr);
    monitor->begin_wait(NameList{});
    const auto came = std::chrono::steady_clock::now();
    monitor->receive(c.change);
    monitor->dispatch();
    auto open_time = opened.get_future();
    ASSERT_EQ(open_time.wait_for(5s), std::future_status::ready) << std::hex << c.type;
    const auto paused = open_time.get() - came;
    EXPECT_GE(paused, c.at_least) << std::hex << c.type;
    EXPECT_LT(paused, c.below) << std::hex << c.type;
    monitor->drain();
    std::uint32_t needed = 0;
    const auto event = monitor->take(0, needed);
    ASSERT_TRUE(event.has_value()) << std::hex << c.type;
    EXPECT_EQ(event->kind, kInserted);
    EXPECT_EQ(event->name, c.name);
    monitor->end_wait();
  }
}

// ---- The log lines of the two exports.

class LoggedDeviceEvents : public DeviceEvents {
 protected:
  void SetUp() override {
    const auto* test = ::testing::UnitTest::GetInstance();
    root_ = std::filesystem::temp_directory_path() /
            ("skf-events-" + std::to_string(test->random_seed()) + test->current_test_info()->name());
    std::filesystem::remove_all(root_);
    std::filesystem::create_directories(root_ / "C" / "log");
    std::ofstream(root_ / "C" / "log" / "skf.txt") << "C:\\log\\events.txt";
    platform::install_machine(std::make_shared<testing::SimMachine>(shared_machine_, root_));
    DeviceEvents::SetUp();
  }
  void TearDown() override {
    DeviceEvents::TearDown();
    std::filesystem::remove_all(root_);
  }

  // The log, with the file's CR CR LF line ends back as the library wrote them.
  [[nodiscard]] std::string log() const {
    std::ifstream in(root_ / "C" / "log" / "events.txt", std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    std::string all = text.str();
    for (std::size_t at = 0; (at = all.find("\r\r\n", at)) != std::string::npos;) all.erase(at++, 1);
    return all;
  }

 private:
  // The fixture's machine, shared with the installed adapter that also serves the log's folder.
  std::shared_ptr<sim::Machine> shared_machine_{std::shared_ptr<void>{}, &*machine};
  std::filesystem::path root_;
};

TEST_F(LoggedDeviceEvents, EachWaitWritesItsArgumentsItsEventAndItsResult) {
  machine->add_token('E');
  auto inserted = start_wait(8);
  let_the_wait_begin();
  machine->add_token('F');
  ASSERT_EQ(finish(inserted).code, static_cast<ULONG>(SAR_OK));
  auto removed = start_wait(0);
  let_the_wait_begin();
  machine->unplug('F');
  ASSERT_EQ(finish(removed).code, static_cast<ULONG>(SAR_OK));
  auto cancelled = start_wait(0);
  let_the_wait_begin();
  ASSERT_EQ(finish(cancelled, 0ms).code, static_cast<ULONG>(SAR_NOT_EVENTERR));
  machine->add_token('G');
  std::array<char, 8> name{};
  ULONG length = 1;
  ULONG event = 0;
  ASSERT_EQ(SKF_WaitForDevEvent(name.data(), &length, &event), static_cast<ULONG>(SAR_BUFFER_TOO_SMALL));
  ASSERT_EQ(SKF_WaitForDevEvent(name.data(), nullptr, &event), static_cast<ULONG>(SAR_INVALIDPARAMERR));

  const std::string text = log();
  const std::string wait = "FUNC: SKF_WaitForDevEvent ";
  const std::vector<std::string> lines{
      wait + "\r\n\tszDevName = ",
      "\r\n\t*pulDevNameLen = 8\r\n\tpulEvent = ",
      wait + "Event = Insert",
      wait + "return: SAR_OK",
      "\r\n\t*pulDevNameLen = 0\r\n\tpulEvent = ",
      wait + "Event = Remove",
      wait + "return: SAR_OK",
      "FUNC: SKF_CancelWaitForDevEvent return: SAR_OK",
      wait + "error code: SAR_NOT_EVENTERR",
      "\r\n\t*pulDevNameLen = 1\r\n\tpulEvent = ",
      wait + "error code: SAR_BUFFER_TOO_SMALL",
      "\r\n\t*pulDevNameLen = -1\r\n\tpulEvent = ",
      wait + "return: SAR_INVALIDPARAMERR",
  };
  std::size_t at = 0;
  for (const std::string& line : lines) {
    const std::size_t found = text.find(line, at);
    ASSERT_NE(found, std::string::npos) << "missing, or out of order: " << line << "\nin:\n" << text;
    at = found + line.size();
  }
  EXPECT_EQ(text.find("FUNC: SKF_CancelWaitForDevEvent \r\n"), std::string::npos) << "the cancel has no argument line";
}

}  // namespace
}  // namespace skf::api
