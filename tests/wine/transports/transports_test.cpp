// Each transport's system calls under Wine, in a host run by scripts/with-token with one device of
// every kind on the simulated machine (see CMakeLists.txt for the server's options). Through the
// device library's function list, every device type finds its device, opens it and reads its
// device information; the overlapped driver, which no device type selects, is driven through
// its method table, and so are the drivers' wide forms. What a token reports comes from the machine's set-up: the
// tokens' printable serial numbers count them in the order they were added.
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "stand_in.hpp"

namespace {

const KV_FUNCLIST& functions() {
  static const KV_FUNCLIST* const table = [] {
    const KV_FUNCLIST* found = nullptr;
    return stand_in_function_list(&found) == 0 ? found : nullptr;
  }();
  return *table;
}

// The names of an enumeration: NUL-terminated, up to an empty one.
template <typename Char>
std::vector<std::basic_string<Char>> names_of(const Char* list) {
  std::vector<std::basic_string<Char>> names;
  for (const Char* at = list; at && *at; at += std::char_traits<Char>::length(at) + 1) names.emplace_back(at);
  return names;
}

// A transport's method table and a new context of its driver, by the narrow or the wide create.
void create_driver(const KV_DRV_PARAM& param, bool wide, const KV_DRV_METH*& methods, KV_DRV_CTX*& context) {
  ASSERT_EQ(stand_in_driver_methods(static_cast<std::uint8_t>(param.transport_type), &methods), 0U);
  ASSERT_EQ((wide ? methods->CreateDrvW : methods->CreateDrv)(&param, &context), 0U);
}

bool ends_with_ignoring_case(const std::string& text, const std::string& end) {
  return text.size() >= end.size() && _stricmp(text.c_str() + text.size() - end.size(), end.c_str()) == 0;
}

enum class Parameter { None, MailboxFile, AtrPrefix };

struct Row {
  const char* title;
  std::uint32_t device_type;
  // The device to open: its name, or the end of the only name listed (the interface class of a
  // pipe device, whose path the machine made).
  const char* device;
  Parameter parameter;
  const char* value;  // the mailbox file's name, or the card's leading answer-to-reset bytes
  const char* serial;
};

void PrintTo(const Row& row, std::ostream* out) { *out << row.title; }

class Transport : public testing::TestWithParam<Row> {};

TEST_P(Transport, FindsOpensAndReadsTheDeviceInformation) {
  const Row& row = GetParam();
  const KV_FUNCLIST& f = functions();
  ASSERT_NE(&f, nullptr);

  KV_LIB_CONFIG config{};
  config.device_type = row.device_type;
  std::vector<std::uint8_t> prefix;  // u32 length, then the bytes
  const void* value = nullptr;
  if (row.parameter == Parameter::MailboxFile) value = row.value;
  if (row.parameter == Parameter::AtrPrefix) {
    const auto length = static_cast<std::uint32_t>(std::strlen(row.value));
    prefix.resize(sizeof length + length);
    std::memcpy(prefix.data(), &length, sizeof length);
    std::memcpy(prefix.data() + sizeof length, row.value, length);
    value = prefix.data();
  }
  std::memcpy(config.type_parameter, &value, sizeof value);
  std::uint32_t library = 0;
  ASSERT_EQ(f.KV_LIB_Init(&config, &library), 0U);

  char* list = nullptr;
  ASSERT_EQ(f.KV_DEV_Enum(library, &list), 0U);
  const std::vector<std::string> names = names_of(list);
  f.KV_LIB_Free(list);
  std::string name = row.device;
  if (name.starts_with("{")) {
    ASSERT_EQ(names.size(), 1U);
    EXPECT_TRUE(ends_with_ignoring_case(names[0], name)) << names[0];
    name = names[0];
  } else {
    EXPECT_NE(std::find(names.begin(), names.end(), name), names.end()) << "not listed";
  }

  std::uint32_t device = 0;
  ASSERT_EQ(f.KV_DEV_Open(library, name.c_str(), &device), 0U);
  std::array<std::uint8_t, 304> info{};
  EXPECT_EQ(f.KV_DEV_GetInfo(device, info.data()), 0U);
  // The printable serial number: its u32 length at 248, the text from 252.
  std::uint32_t length = 0;
  std::memcpy(&length, info.data() + 248, sizeof length);
  ASSERT_LE(length, 40U);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(info.data() + 252), length), row.serial);
  EXPECT_EQ(f.KV_DEV_Close(device), 0U);
  f.KV_LIB_Uninit(library);
}

// The devices as CMakeLists.txt puts them on the machine, in that order (E: is the first token).
INSTANTIATE_TEST_SUITE_P(
    EveryDeviceType, Transport,
    testing::Values(Row{"SdMailboxCreated", 0x100, "F", Parameter::MailboxFile, "KVMAIL.BIN", "SIM000000002"},
                    Row{"SdSectors", 0x101, "G", Parameter::None, nullptr, "SIM000000003"},
                    Row{"SdMailbox", 0x102, "H", Parameter::MailboxFile, "KVSD.DAT", "SIM000000004"},
                    Row{"ReaderIso", 0x200, "Sim Reader A", Parameter::AtrPrefix, "\x3B\x88", "SIM000000007"},
                    Row{"ReaderIsoSecond", 0x201, "Sim Reader C", Parameter::AtrPrefix, "\x3B\x88", "SIM000000009"},
                    Row{"ReaderOwnFrame", 0x202, "Sim Reader B", Parameter::AtrPrefix, "\x3B\x88", "SIM000000008"},
                    Row{"RemovableDrive", 0x400, "E", Parameter::None, nullptr, "SIM000000001"},
                    Row{"UsbPipes", 0x800, "{6b2f4e1a-3c57-4d2b-9a61-4b5650495045}", Parameter::None, nullptr,
                        "SIM000000006"},
                    Row{"CdRom", 0x900, "I", Parameter::None, nullptr, "SIM000000005"}),
    [](const testing::TestParamInfo<Row>& case_info) { return std::string(case_info.param.title); });

// Transport 20 on the token in E:, through its own method table: the enumeration and open (with
// the identity check) by overlapped control calls, then one transfer. An all-zero block is no
// frame: the token answers it with a frame whose status is 6F00.
TEST(OverlappedTransport, OpensChecksAndTransfers) {
  const KV_DRV_METH* methods = nullptr;
  KV_DRV_CTX* context = nullptr;
  ASSERT_NO_FATAL_FAILURE(create_driver({.transport_type = 20}, false, methods, context));

  char* list = nullptr;
  ASSERT_EQ(methods->EnumDev(context, &list), 0U);
  const std::vector<std::string> names = names_of(list);
  methods->FreeMem(list);
  EXPECT_NE(std::find(names.begin(), names.end(), "E"), names.end());

  ASSERT_EQ(methods->OpenDev(context, "E"), 0U);
  std::vector<std::uint8_t> block(512);
  EXPECT_EQ(methods->SendData(context, block.data(), static_cast<std::uint32_t>(block.size())), 0U);
  std::uint32_t count = 0;
  EXPECT_EQ(methods->RecvData(context, block.data(), static_cast<std::uint32_t>(block.size()), &count), 0U);
  EXPECT_EQ(block[8], 0x00);
  EXPECT_EQ(block[9], 0x6F);
  methods->CloseDev(context);
  methods->DestroyDrv(context);
}

// The wide forms of every driver that has them, through its method table: the wide create (for
// the mailbox transport, with the file name as a wide string), enumeration and open.
struct WideRow {
  const char* title;
  std::uint8_t transport_type;
  const wchar_t* device;
  const void* extra;
  std::uint32_t extra_length;
};

void PrintTo(const WideRow& row, std::ostream* out) { *out << row.title; }

class WideTransport : public testing::TestWithParam<WideRow> {};

TEST_P(WideTransport, FindsAndOpens) {
  const WideRow& row = GetParam();
  const KV_DRV_METH* methods = nullptr;
  KV_DRV_CTX* context = nullptr;
  ASSERT_NO_FATAL_FAILURE(
      create_driver({.transport_type = row.transport_type, .extra = row.extra, .extra_length = row.extra_length}, true,
                    methods, context));

  wchar_t* list = nullptr;
  ASSERT_EQ(methods->EnumDevW(context, &list), 0U);
  const std::vector<std::wstring> names = names_of(list);
  methods->FreeMem(list);
  EXPECT_NE(std::find(names.begin(), names.end(), row.device), names.end()) << "not listed";
  EXPECT_EQ(methods->OpenDevW(context, row.device), 0U);
  methods->CloseDev(context);
  methods->DestroyDrv(context);
}

constexpr std::uint8_t kAtrPrefix[] = {0x3B, 0x88};

INSTANTIATE_TEST_SUITE_P(
    EveryWideForm, WideTransport,
    testing::Values(WideRow{"SdMailbox", 1, L"H", L"KVSD.DAT", 0}, WideRow{"SdSectors", 2, L"G", nullptr, 0},
                    WideRow{"Reader", 16, L"Sim Reader A", kAtrPrefix, sizeof kAtrPrefix},
                    WideRow{"RemovableDrive", 18, L"E", nullptr, 0}, WideRow{"Overlapped", 20, L"E", nullptr, 0},
                    WideRow{"CdRom", 80, L"I", nullptr, 0}),
    [](const testing::TestParamInfo<WideRow>& case_info) { return std::string(case_info.param.title); });

}  // namespace
