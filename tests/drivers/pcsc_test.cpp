// The PC/SC transport: its exchange against a scripted reader (GET RESPONSE bytes, broken
// answers), its open and enumeration against the simulated machine's readers, and the token's
// reader frames through it.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "driver_support.hpp"
#include "drivers/pcsc.hpp"
#include "platform/native/machine.hpp"
#include "support/sim_machine.hpp"

namespace skf::drivers {
namespace {

using Bytes = std::vector<std::uint8_t>;

constexpr std::array<std::uint8_t, 2> kAtrPrefix{0x3B, 0x9F};
const Bytes kAtr{0x3B, 0x9F, 0x95, 0x81, 0x31};

KV_DRV_PARAM reader_param() {
  return KV_DRV_PARAM{.transport_type = KV_DRV_PCSC, .extra = kAtrPrefix.data(), .extra_length = 2};
}

// A context of the driver, destroyed at the end of the test.
struct Driver {
  KV_DRV_CTX* context = nullptr;
  std::uint32_t created;
  explicit Driver(KV_DRV_PARAM param = reader_param()) : created(KV_PCSC_Create(&param, &context)) {}
  ~Driver() { KV_PCSC_Destroy(context); }
  Driver(const Driver&) = delete;
  Driver& operator=(const Driver&) = delete;
};

// What the scripted card's service answers once its script has run out; no answer of the
// driver's own.
constexpr std::uint32_t kScriptEnded = 0x80100016;

// One reader whose card answers each command with the next scripted answer.
class ScriptedReader : public NoVolumes {
 public:
  std::deque<Bytes> answers;
  std::vector<Bytes> commands;
  std::vector<std::size_t> rooms;  // the answer area of each transmit

  std::uint32_t card_establish(std::uint64_t& context) override {
    context = 1;
    return 0;
  }
  std::uint32_t card_list_readers(std::uint64_t, std::string& names) override {
    names = std::string("Reader", 7);
    return 0;
  }
  std::uint32_t card_connect(std::uint64_t, const std::string&, std::uint64_t& card, std::uint32_t& protocol) override {
    card = 7;
    protocol = 2;
    return 0;
  }
  std::uint32_t card_attribute(std::uint64_t, std::uint32_t, std::span<std::uint8_t> buffer,
                               std::uint32_t& length) override {
    std::copy(kAtr.begin(), kAtr.end(), buffer.begin());
    length = static_cast<std::uint32_t>(kAtr.size());
    return 0;
  }
  std::uint32_t card_transmit(std::uint64_t, std::span<const std::uint8_t> command, std::span<std::uint8_t> answer,
                              std::uint32_t& received) override {
    commands.emplace_back(command.begin(), command.end());
    rooms.push_back(answer.size());
    received = 0;
    if (answers.empty()) return kScriptEnded;
    const Bytes next = answers.front();
    answers.pop_front();
    if (next.size() > answer.size()) return 0x80100008;
    std::copy(next.begin(), next.end(), answer.begin());
    received = static_cast<std::uint32_t>(next.size());
    return 0;
  }
};

Bytes data_then(std::size_t count, std::uint8_t first, Bytes status) {
  Bytes out(count);
  for (std::size_t i = 0; i < count; ++i) out[i] = static_cast<std::uint8_t>(first + i);
  out.insert(out.end(), status.begin(), status.end());
  return out;
}

class PcscScripted : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::install_machine(reader);
    driver = std::make_unique<Driver>();
    ASSERT_EQ(driver->created, 0U);
    ASSERT_EQ(KV_PCSC_Open(driver->context, "Reader"), 0U);
  }
  void TearDown() override {
    driver.reset();
    platform::install_machine(nullptr);
  }

  std::uint32_t transmit(Bytes& response, std::uint32_t& length) {
    const Bytes command{0x80, 0xAA, 0x00, 0x00, 0x00};
    return KV_PCSC_Transmit(driver->context, command.data(), 5, response.data(),
                            static_cast<std::uint32_t>(response.size()), &length);
  }

  std::shared_ptr<ScriptedReader> reader = std::make_shared<ScriptedReader>();
  std::unique_ptr<Driver> driver;
};

TEST_F(PcscScripted, CollectsChunksWithGetResponse) {
  // 61 10: sixteen more bytes wait, fetched with Le 10 over the status word; 61 00 asks for 256.
  reader->answers = {data_then(4, 0xA0, {0x61, 0x10}), data_then(16, 0x10, {0x61, 0x00}),
                     data_then(256, 0x00, {0x90, 0x00})};
  Bytes response(600, 0xEE);
  std::uint32_t length = 0;
  ASSERT_EQ(transmit(response, length), 0U);
  ASSERT_EQ(reader->commands.size(), 3U);
  EXPECT_EQ(reader->commands[1], (Bytes{0x00, 0xC0, 0x00, 0x00, 0x10}));
  EXPECT_EQ(reader->commands[2], (Bytes{0x00, 0xC0, 0x00, 0x00, 0x00}));
  EXPECT_EQ(length, 4U + 16U + 256U + 2U);
  Bytes expected = data_then(4, 0xA0, {});
  const Bytes second = data_then(16, 0x10, {});
  const Bytes third = data_then(256, 0x00, {0x90, 0x00});
  expected.insert(expected.end(), second.begin(), second.end());
  expected.insert(expected.end(), third.begin(), third.end());
  EXPECT_EQ(Bytes(response.begin(), response.begin() + length), expected);
}

TEST_F(PcscScripted, SingleChunkOf16BytesGivesLength18) {
  reader->answers = {{0x61, 0x10}, data_then(16, 0x30, {0x90, 0x00})};
  Bytes response(300, 0);
  std::uint32_t length = 0;
  ASSERT_EQ(transmit(response, length), 0U);
  EXPECT_EQ(reader->commands[1], (Bytes{0x00, 0xC0, 0x00, 0x00, 0x10}));
  EXPECT_EQ(length, 18U);
  EXPECT_EQ(Bytes(response.begin(), response.begin() + 18), data_then(16, 0x30, {0x90, 0x00}));
}

TEST_F(PcscScripted, FailuresAndBrokenAnswersAreErrors) {
  struct Case {
    const char* what;
    std::deque<Bytes> answers;
    std::size_t capacity;
    std::uint32_t result;
  };
  const std::vector<Case> cases{
      {"the card's service fails", {}, 64, kScriptEnded},
      {"the service fails on GET RESPONSE", {Bytes{0x61, 0x08}}, 64, kScriptEnded},
      {"an empty answer", {Bytes{}}, 64, pcsc::kCommError},
      {"one byte", {Bytes{0x90}}, 64, pcsc::kCommError},
      {"a chunk without its status word", {Bytes{0x61, 0x08}, Bytes{0x01}}, 64, pcsc::kCommError},
      {"chunks that bring nothing", {Bytes{0x61, 0x08}, Bytes{0x61, 0x08}}, 64, pcsc::kCommError},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    reader->answers = c.answers;
    Bytes response(c.capacity + 8, 0xEE);
    std::uint32_t length = 0xDEAD;
    EXPECT_EQ(KV_PCSC_Transmit(driver->context, Bytes{0, 0xAA, 0, 0, 0}.data(), 5, response.data(),
                               static_cast<std::uint32_t>(c.capacity), &length),
              c.result);
    EXPECT_EQ(length, 0xDEADU);
    // Nothing lands past the capacity.
    EXPECT_TRUE(std::all_of(response.begin() + static_cast<std::ptrdiff_t>(c.capacity), response.end(),
                            [](std::uint8_t b) { return b == 0xEE; }));
  }
  KV_PCSC_Close(driver->context);
  reader->answers = {{0x90, 0x00}};
  std::uint32_t length = 0;
  Bytes response(64);
  EXPECT_EQ(transmit(response, length), WIN_ERROR_INVALID_PARAMETER);
  EXPECT_EQ(reader->answers.size(), 1U);
}

TEST_F(PcscScripted, LogsEachConnectAndDumpsAtLevel3) {
  recorded.clear(3);  // the exchange is dumped at level 3
  KV_DRV_PARAM param = reader_param();
  param.log = &kRecordingLog;
  Driver logging(param);
  ASSERT_EQ(KV_PCSC_Open(logging.context, "Reader"), 0U);
  const Bytes command{0x80, 0xAA, 0x00, 0x00, 0x04};
  Bytes response(64);
  std::uint32_t length = 0;
  reader->answers = {{0x61, 0x04}, data_then(4, 0, {0x90, 0x00})};
  ASSERT_EQ(KV_PCSC_Transmit(logging.context, command.data(), 5, response.data(), 64, &length), 0U);
  // The answer's data may be a key or plaintext: only its status word reaches the log.
  ASSERT_EQ(recorded.dumped.size(), 3U);
  EXPECT_EQ(recorded.dumped[2], (Bytes{0x90, 0x00}));
  reader->answers = {{0x90}};
  EXPECT_EQ(KV_PCSC_Transmit(logging.context, command.data(), 5, response.data(), 64, &length), pcsc::kCommError);
  // The GET RESPONSE command itself is not dumped; its answer is. A command shows its 5-byte
  // header and an answer its status word: the 6-byte chunk shows 2 bytes.
  EXPECT_EQ(recorded.entries, (std::vector<Logged>{{1, "SCardConnectA Dev:Reader"},
                                                   {3, "OUT DATA: \r\n5"},
                                                   {3, "IN DATA: \r\n2"},
                                                   {3, "IN DATA: \r\n2"},
                                                   {3, "OUT DATA: \r\n5"},
                                                   {3, "IN DATA: \r\n1"},
                                                   {1, "ERROR : 0x80100013"}}));
}

TEST_F(PcscScripted, ChunksGetTheCapacityLeft) {
  // 34 bytes of room after the first answer's 10 data bytes: a chunk of 32 and 90 00 just fits.
  reader->answers = {data_then(10, 0, {0x61, 0x20}), data_then(32, 0x40, {0x90, 0x00})};
  Bytes response(52, 0xEE);
  std::uint32_t length = 0;
  ASSERT_EQ(KV_PCSC_Transmit(driver->context, Bytes{0, 0xAA, 0, 0, 0}.data(), 5, response.data(), 44, &length), 0U);
  EXPECT_EQ(reader->rooms, (std::vector<std::size_t>{44, 34}));
  EXPECT_EQ(length, 44U);
  EXPECT_EQ(response[44], 0xEE);
  // Never more than 260 at a time, however much room is left.
  reader->answers = {{0x61, 0x00}, data_then(256, 0, {0x90, 0x00})};
  reader->rooms.clear();
  Bytes large(1024, 0);
  ASSERT_EQ(KV_PCSC_Transmit(driver->context, Bytes{0, 0xAA, 0, 0, 0}.data(), 5, large.data(), 1024, &length), 0U);
  EXPECT_EQ(reader->rooms, (std::vector<std::size_t>{1024, 260}));
  EXPECT_EQ(length, 258U);
}

// The simulated machine's readers.
class PcscReaders : public ::testing::Test {
 protected:
  static sim::Personality iso(std::uint32_t type = 0x200) {
    sim::Personality p;
    p.device_type = type;
    return p;
  }

  testing::InstalledSimMachine machine;
};

TEST_F(PcscReaders, EnumerationLeavesOutCardsWithAnotherAtr) {
  machine->add_reader("Reader A", "SERIAL-A", kAtr, iso());
  machine->add_reader("Reader B", "SERIAL-B", {0x3B, 0x8F, 0x80}, iso());
  machine->add_reader("Reader C", "SERIAL-C", kAtr, iso());
  Driver driver;
  ASSERT_EQ(driver.created, 0U);
  EXPECT_EQ(KV_PCSC_Open(driver.context, "Reader B"), KVR_DEVICE_UNKOWN);
  EXPECT_EQ(driver.context->device_state, nullptr);
  char* list = nullptr;
  ASSERT_EQ(KV_PCSC_Enum(driver.context, &list), 0U);
  EXPECT_EQ(std::string(list, 19), std::string("Reader A\0Reader C\0\0", 19));
  KV_DRV_FreeMem(list);
  wchar_t* wide = nullptr;
  ASSERT_EQ(KV_PCSC_EnumW(driver.context, &wide), 0U);
  EXPECT_EQ(std::wstring(wide, 19), std::wstring(L"Reader A\0Reader C\0", 18) + L'\0');
  KV_DRV_FreeMem(wide);
  EXPECT_EQ(driver.context->device_state, nullptr);
}

TEST_F(PcscReaders, EnumerationErrors) {
  Driver driver;
  char* list = nullptr;
  // No reader: the listing's own error.
  EXPECT_EQ(KV_PCSC_Enum(driver.context, &list), pcsc::kNoReaders);
  // Readers, but none with our card.
  machine->add_reader("Other", "X", {0x3B, 0x00}, iso());
  EXPECT_EQ(KV_PCSC_Enum(driver.context, &list), KVR_E_NO_DEVICE_FOUND);
  EXPECT_EQ(list, nullptr);
  EXPECT_EQ(KV_PCSC_Enum(driver.context, nullptr), WIN_ERROR_INVALID_PARAMETER);
}

TEST_F(PcscReaders, CreateTakesTypes16And96Only) {
  for (const std::uint64_t type : {0x10ULL, 0x60ULL, 0xFF10ULL}) {
    KV_DRV_PARAM param = reader_param();
    param.transport_type = type;
    Driver driver(param);
    EXPECT_EQ(driver.created, 0U) << type;
  }
  for (const std::uint64_t type : {0x01ULL, 0x12ULL, 0x40ULL, 0x1011ULL}) {
    KV_DRV_PARAM param = reader_param();
    param.transport_type = type;
    Driver driver(param);
    EXPECT_EQ(driver.created, WIN_ERROR_INVALID_PARAMETER) << type;
    EXPECT_EQ(driver.context, nullptr);
  }
  EXPECT_EQ(machine->open_card_handles(), 0U);
}

TEST_F(PcscReaders, OpenChecksTheAtrAgainstAnOwnedCopyOfThePrefix) {
  machine->add_reader("Reader", "S", kAtr, iso());
  std::array<std::uint8_t, 2> prefix = kAtrPrefix;
  KV_DRV_PARAM param = reader_param();
  param.extra = prefix.data();
  Driver driver(param);
  prefix = {0x3B, 0x00};
  EXPECT_EQ(KV_PCSC_Open(driver.context, "Reader"), 0U);
  // Fewer than two configured bytes match no card.
  for (const std::uint32_t length : {0U, 1U}) {
    param.extra_length = length;
    Driver short_prefix(param);
    EXPECT_EQ(KV_PCSC_Open(short_prefix.context, "Reader"), KVR_DEVICE_UNKOWN) << length;
    EXPECT_EQ(short_prefix.context->device_state, nullptr);
    EXPECT_EQ(short_prefix.context->device_mutex, nullptr);
  }
  KV_PCSC_Close(driver.context);
  EXPECT_EQ(machine->open_card_handles(), 1U);  // the first driver's context
}

TEST_F(PcscReaders, DevicePathNamesTheReaderBySerial) {
  machine->add_reader("Reader A", "SN0001", kAtr, iso());
  machine->add_reader("Reader B", "SN0002", kAtr, iso());
  machine->add_reader("Reader C", "ABCDEFGHIJKLMNOPQRSTUVWXYZ012345-one", kAtr, iso());
  const std::string prefix = "\\\\?\\usb#vid_1234&pid_5678#";
  ASSERT_EQ(prefix.size(), kPcscPathPrefix);
  Driver driver;
  std::array<char, kPcscReaderName> reader{};
  ASSERT_EQ(KV_PCSC_FindReader(driver.context, (prefix + "sn0002").c_str(), reader.data()), 0U);
  EXPECT_STREQ(reader.data(), "Reader B");
  EXPECT_EQ(KV_PCSC_Open(driver.context, (prefix + "SN0002").c_str()), 0U);
  std::array<wchar_t, kPcscReaderName> wide{};
  ASSERT_EQ(KV_PCSC_FindReaderW(driver.context, L"\\\\?\\usb#vid_1234&pid_5678#Sn0001", wide.data()), 0U);
  EXPECT_EQ(std::wstring(wide.data()), L"Reader A");
  EXPECT_EQ(KV_PCSC_Open(driver.context, (prefix + "SN0003").c_str()), pcsc::kUnknownReader);
  EXPECT_EQ(KV_PCSC_Open(driver.context, (prefix + "SN000").c_str()), pcsc::kUnknownReader);
  // No more than 32 characters of the serial count.
  ASSERT_EQ(
      KV_PCSC_FindReader(driver.context, (prefix + "abcdefghijklmnopqrstuvwxyz012345-two").c_str(), reader.data()), 0U);
  EXPECT_STREQ(reader.data(), "Reader C");
  // A reader that cannot be connected ends the search, though a later one matches.
  machine->fail_connects(0x80100017, 1);
  EXPECT_EQ(KV_PCSC_FindReader(driver.context, (prefix + "SN0002").c_str(), reader.data()), 0x80100017U);
  // Shorter than the prefix: nothing to compare, and nothing read past the name.
  EXPECT_EQ(KV_PCSC_Open(driver.context, "\\\\?\\usb#vid_1234"), WIN_ERROR_INVALID_PARAMETER);
  EXPECT_EQ(KV_PCSC_FindReaderW(driver.context, L"\\x", wide.data()), WIN_ERROR_INVALID_PARAMETER);
}

TEST_F(PcscReaders, ConnectRetries) {
  machine->add_reader("Reader", "S", kAtr, iso());
  struct Case {
    std::uint32_t error;
    unsigned failures;
    std::uint32_t result;
    unsigned attempts;
  };
  // A restarting service gets 10 attempts, each with a fresh context; a removed card 5.
  const std::vector<Case> cases{{pcsc::kServiceStopped, 9, 0, 10},
                                {pcsc::kServiceStopped, 10, pcsc::kServiceStopped, 10},
                                {pcsc::kRemovedCard, 4, 0, 5},
                                {pcsc::kRemovedCard, 5, pcsc::kRemovedCard, 5},
                                {0x80100017, 1, 0x80100017, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    SCOPED_TRACE(c.failures);
    Driver driver;
    const unsigned before = machine->connect_attempts();
    machine->fail_connects(c.error, c.failures);
    EXPECT_EQ(KV_PCSC_Open(driver.context, "Reader"), c.result);
    EXPECT_EQ(machine->connect_attempts() - before, c.attempts);
    EXPECT_EQ(driver.context->device_state != nullptr, c.result == 0);
    // Each context given up for a fresh one was released: the last and the card are left.
    EXPECT_EQ(machine->open_card_handles(), c.result == 0 ? 2U : 1U);
    machine->fail_connects(0, 0);
  }
  // The wide open tries once.
  Driver driver;
  machine->fail_connects(pcsc::kRemovedCard, 1);
  EXPECT_EQ(KV_PCSC_OpenW(driver.context, L"Reader"), pcsc::kRemovedCard);
  EXPECT_EQ(KV_PCSC_OpenW(driver.context, L"Reader"), 0U);
}

TEST_F(PcscReaders, DeviceMutexIsNamedAfterTheReader) {
  machine->add_reader("Sim Reader 0", "S", kAtr, iso());
  Driver driver;
  ASSERT_EQ(KV_PCSC_Open(driver.context, "Sim Reader 0"), 0U);
  ASSERT_EQ(KV_DRV_Lock(driver.context, platform::kWaitForever), 0U);
  EXPECT_EQ(other_thread_waits("Global\\KORVEL_DEVICE_Sim_Reader_0"), WIN_ERROR_TIMEOUT);
  EXPECT_EQ(KV_DRV_Unlock(driver.context), 0U);
  KV_PCSC_Close(driver.context);
  EXPECT_EQ(machine->open_card_handles(), 1U);  // the driver's context alone
}

// The token in a reader answers its device-information command, in chunks when the reader
// hands them out so, and a PIN verification with its own status word.
TEST_F(PcscReaders, TokenAnswersThroughTheReader) {
  for (const std::uint32_t type : {0x200U, 0x201U, 0x202U}) {
    SCOPED_TRACE(type);
    sim::Personality p = iso(type);
    sim::Token& token = machine->add_reader("Reader", "S", kAtr, p);
    machine->answer_in_chunks("Reader", 100);
    Driver driver;
    ASSERT_EQ(KV_PCSC_Open(driver.context, "Reader"), 0U);

    Bytes info;
    Bytes verify;
    std::size_t data_at = 0;
    if (type == 0x202) {
      // 6 bytes the token does not read, CLA INS P1 P2, u32 length; 502 bytes at least.
      info = {0, 0, 0, 0, 0, 0, 0x80, 0xAA, 0x00, 0x00, 0x30, 0x01, 0x00, 0x00};
      info.resize(502, 0);
      verify = {0, 0, 0, 0, 0, 0, 0x00, 0x20, 0x00, 0x00, 0x20, 0x00, 0x00, 0x00};
      verify.resize(14 + 32, 0x5C);
      verify.resize(502, 0);
      data_at = 6;
    } else {
      // Le 304 goes out as its low byte, with as many zero bytes behind it.
      info = {0x80, 0xAA, 0x00, 0x00, 0x30};
      info.resize(5 + 0x30, 0);
      verify = {0x00, 0x20, 0x00, 0x00, 0x20};
      verify.resize(5 + 32, 0x5C);
    }
    Bytes response(2048, 0);
    std::uint32_t length = 0;
    ASSERT_EQ(KV_PCSC_Transmit(driver.context, info.data(), static_cast<std::uint32_t>(info.size()), response.data(),
                               2048, &length),
              0U);
    const std::size_t header = type == 0x202 ? 6 : 0;
    ASSERT_EQ(length, header + 304 + 2);
    EXPECT_EQ(Bytes(response.begin() + static_cast<std::ptrdiff_t>(data_at),
                    response.begin() + static_cast<std::ptrdiff_t>(data_at + 4)),
              (Bytes{0x78, 0x56, 0x34, 0x12}));  // the byte-order mark of a little-endian token
    EXPECT_EQ(Bytes(response.begin() + length - 2, response.begin() + length), (Bytes{0x90, 0x00}));
    if (type == 0x202) {
      EXPECT_EQ(Bytes(response.begin() + 2, response.begin() + 6), (Bytes{0x32, 0x01, 0x00, 0x00}));  // 306
    }

    ASSERT_EQ(KV_PCSC_Transmit(driver.context, verify.data(), static_cast<std::uint32_t>(verify.size()),
                               response.data(), 2048, &length),
              0U);
    // The master file holds no PIN: the token's 6A 82.
    EXPECT_EQ(Bytes(response.begin() + length - 2, response.begin() + length), (Bytes{0x6A, 0x82}));
    const sim::Trace trace = token.trace();
    ASSERT_EQ(trace.size(), 2U);
    EXPECT_EQ(trace[0].ins, 0xAA);
    EXPECT_EQ(trace[0].expected, 304U);
    EXPECT_EQ(trace[1].ins, 0x20);
    EXPECT_EQ(trace[1].data_length, 32U);
  }
}

}  // namespace
}  // namespace skf::drivers
