// The log file's bytes, read back exactly. Both builds write the file in text mode, so a line end
// of the library (CR LF) reaches the file as CR CR LF and a bare LF as CR LF. The header's clock
// cannot be fixed, so its shape is matched and the thread id compared.
#include "devlib/core/log.hpp"

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <climits>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/kvr.hpp"
#include "platform/mutex.hpp"
#include "platform/system.hpp"

namespace {

namespace fs = std::filesystem;

constexpr std::uint32_t kFolderFailed = 0xFFFFFFFF;
constexpr std::uint32_t kErrorPathNotFound = 3;
constexpr std::uint32_t kErrorAccessDenied = 5;

const std::uint8_t kBytes[] = {
    0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x0E, 0x0F, 0x10,
    0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17, 0x18, 0x19, 0x1A, 0x1B, 0x1C, 0x1D, 0x1E, 0x1F, 0xA0,
};
constexpr char kHex32[] =
    "00 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F 10 11 12 13 14 15 16 17 18 19 1A 1B 1C 1D 1E 1F";

std::string visible(const std::string& text) {
  std::string shown;
  for (const char c : text) {
    if (c == '\r') {
      shown += "\\r";
    } else if (c == '\n') {
      shown += "\\n\n";
    } else {
      shown += c;
    }
  }
  return shown;
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::string hex(std::uint32_t value) {
  std::array<char, 16> text{};
  std::snprintf(text.data(), text.size(), "%x", value);
  return text.data();
}

// A header: "0x<thread id> <yyyy-mm-dd hh:mm:ss.mmm> ".
const std::regex& header_pattern() {
  static const std::regex pattern(
      R"(0x([0-9a-f]+) \d{4}-(0[1-9]|1[0-2])-(0[1-9]|[12]\d|3[01]) ([01]\d|2[0-3]):[0-5]\d:[0-5]\d\.\d{3} )");
  return pattern;
}

// The length of the header at `at`, and the thread id it names; none when there is no header.
std::optional<std::pair<std::size_t, std::string>> header_at(const std::string& content, std::size_t at) {
  std::smatch match;
  if (!std::regex_search(content.cbegin() + static_cast<std::ptrdiff_t>(at), content.cend(), match, header_pattern(),
                         std::regex_constants::match_continuous)) {
    return std::nullopt;
  }
  return std::pair{static_cast<std::size_t>(match.length(0)), match[1].str()};
}

struct Record {
  std::string text;    // what follows the header, exactly
  bool header = true;  // false for a raw dump
};

// The file holds exactly these records, in order, each header written by this thread.
testing::AssertionResult holds(const std::string& content, const std::vector<Record>& records) {
  const std::string thread = hex(skf::platform::current_thread_id());
  std::size_t at = 0;
  for (std::size_t i = 0; i < records.size(); ++i) {
    if (records[i].header) {
      const auto header = header_at(content, at);
      if (!header) return testing::AssertionFailure() << "no header for record " << i << " in\n" << visible(content);
      if (header->second != thread) {
        return testing::AssertionFailure() << "record " << i << " names thread " << header->second;
      }
      at += header->first;
    }
    if (content.compare(at, records[i].text.size(), records[i].text) != 0) {
      return testing::AssertionFailure() << "record " << i << " should be\n"
                                         << visible(records[i].text) << "\nin\n"
                                         << visible(content);
    }
    at += records[i].text.size();
  }
  if (at != content.size()) return testing::AssertionFailure() << "more than expected in\n" << visible(content);
  return testing::AssertionSuccess();
}

class Log : public testing::Test {
 protected:
  void SetUp() override {
    LOG_Close();
    const std::string name = testing::UnitTest::GetInstance()->current_test_info()->name();
    dir_ = fs::temp_directory_path() / ("skf-log-" + hex(skf::platform::current_thread_id()) + "-" + name);
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    saved_cwd_ = fs::current_path();
    fs::current_path(dir_);  // for the relative paths
  }
  void TearDown() override {
    LOG_Close();
    fs::current_path(saved_cwd_);
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }

  [[nodiscard]] std::string file(const std::string& name) const { return (dir_ / name).string(); }
  [[nodiscard]] std::string content(const std::string& name = "skf.txt") const { return read_file(dir_ / name); }
  std::uint32_t open(std::int32_t level = 3, const std::string& name = "skf.txt") {
    return LOG_Open(level, file(name).c_str(), "log");
  }

  fs::path dir_;
  fs::path saved_cwd_;
};

TEST_F(Log, LinesCarryTheGivenFieldsAndEndWithALineEnd) {
  ASSERT_EQ(open(), 0u);
  LOG_Print(1, "core_dev", "KV_DEV_Open", 42, "open %s: 0x%x", "dev", 0x1Fu);
  LOG_Print(1, nullptr, nullptr, 0, "x\n");  // ends with LF: no line end added
  LOG_Print(1, nullptr, "f", 0, "x");
  LOG_Print(1, "[SKF 1.0.0.1]", nullptr, 7, "%s", "");
  LOG_Print(1, nullptr, nullptr, 0, "a\r\nb");
  const LOG_FUNCLIST* table = nullptr;
  ASSERT_EQ(LOG_GetFuncList(&table), 0u);  // closes the log
  ASSERT_EQ(table->LOG_Open(3, file("skf.txt").c_str(), "log"), 0u);
  table->LOG_Print(1, "drv", nullptr, 0xFFFFFFFF, "ERROR : 0x%x", 87u);
  EXPECT_TRUE(holds(content(), {
                                   {"FILE: core_dev FUNC: KV_DEV_Open LINE: 42 open dev: 0x1f\r\r\n"},
                                   {"x\r\n"},
                                   {"FUNC: f x\r\r\n"},
                                   {"FILE: [SKF 1.0.0.1] LINE: 7 \r\r\n"},
                                   {"a\r\r\nb\r\r\n"},
                                   {"FILE: drv LINE: -1 ERROR : 0x57\r\r\n"},
                               }));
}

TEST_F(Log, WritesOnlyAtOrBelowTheLevelItWasOpenedWith) {
  LOG_Print(1, nullptr, nullptr, 0, "before the log is open");
  EXPECT_FALSE(fs::exists(file("skf.txt")));
  ASSERT_EQ(open(3), 0u);
  for (const std::int32_t level : {1, 3, 4, -1, INT32_MIN, INT32_MAX}) {
    LOG_Print(level, nullptr, nullptr, 0, "level %d", level);
    LOG_PrintW(level, nullptr, nullptr, 0, L"wide %d", level);
    LOG_Dump(level, nullptr, nullptr, 0, nullptr, kBytes, 1);
    LOG_DumpRaw(level, kBytes + 1, 1);
    LOG_DumpW(level, nullptr, nullptr, 0, nullptr, kBytes + 2, 1);
  }
  const auto written = [](std::int32_t level) {
    const std::string n = std::to_string(level);
    return std::vector<Record>{
        {"level " + n + "\r\r\n"}, {"wide " + n + "\r\r\n"}, {"00 \r\r\n"}, {"01 \r\r\n", false}, {"02 \r\r\n"}};
  };
  std::vector<Record> expected;
  for (const std::int32_t level : {1, 3, -1, INT32_MIN}) {
    const auto records = written(level);
    expected.insert(expected.end(), records.begin(), records.end());
  }
  EXPECT_TRUE(holds(content(), expected));
}

TEST_F(Log, MessagesOfUpTo4095CharactersAreWritten) {
  ASSERT_EQ(open(), 0u);
  const std::string fits(4095, 'a');
  const std::string too_long(4096, 'b');
  LOG_Print(1, nullptr, nullptr, 0, "%s", fits.c_str());
  LOG_Print(1, nullptr, nullptr, 0, "%s", too_long.c_str());
  LOG_Print(1, nullptr, nullptr, 0, "%s%s", fits.c_str(), "\n");  // 4096 with its LF
  const std::wstring wide_fits(4095, L'c');
  const std::wstring wide_too_long(4096, L'd');
  LOG_PrintW(1, nullptr, nullptr, 0, L"%ls", wide_fits.c_str());
  LOG_PrintW(1, nullptr, nullptr, 0, L"%ls", wide_too_long.c_str());
  EXPECT_TRUE(holds(content(), {{fits + "\r\r\n"}, {std::string(4095, 'c') + "\r\r\n"}}));
}

TEST_F(Log, DumpsWriteLinesOf32Bytes) {
  ASSERT_EQ(open(), 0u);
  LOG_Dump(1, "drv", "SendData", 9, "OUT DATA: \r\n", kBytes, 33);
  LOG_Dump(1, nullptr, nullptr, 0, nullptr, kBytes, 32);
  LOG_Dump(1, nullptr, nullptr, 0, "IN DATA: \r\n", kBytes, 0);
  LOG_Dump(1, nullptr, "f", 0, nullptr, kBytes, -1);
  LOG_Dump(1, nullptr, nullptr, 0, "null bytes", nullptr, 5);
  const std::uint8_t raw[] = {0xAB, 0xCD, 0xEF};
  LOG_DumpRaw(1, raw, 3);
  LOG_DumpRaw(1, raw, 0);
  LOG_DumpW(1, L"drv", L"RecvData", 0, L"IN DATA: \r\n", kBytes + 31, 2);
  const std::string hex32 = kHex32;
  EXPECT_TRUE(
      holds(content(), {
                           {"[log] FILE: drv FUNC: SendData LINE: 9 OUT DATA: \r\r\n " + hex32 + "\r\r\nA0 \r\r\n"},
                           {hex32 + "\r\r\n\r\r\n"},
                           {"[log] IN DATA: \r\r\n \r\r\n"},
                           {"FUNC: f \r\r\n"},
                           {"[log] null bytes \r\r\n"},
                           {"AB CD EF \r\r\n", false},
                           {"\r\r\n", false},
                           {"[log] FILE: drv FUNC: RecvData IN DATA: \r\r\n 1F A0 \r\r\n"},
                       }));
}

TEST_F(Log, ASecondOpenKeepsTheFirstFileLevelAndModule) {
  ASSERT_EQ(open(3, "skf.txt"), 0u);
  EXPECT_EQ(LOG_Open(5, file("other.txt").c_str(), "other"), 0u);
  EXPECT_EQ(LOG_OpenW(5, (dir_ / "wide.txt").wstring().c_str(), L"wide"), 0u);
  LOG_Print(4, nullptr, nullptr, 0, "above the first level");
  LOG_Dump(3, nullptr, nullptr, 0, "tag", kBytes, 1);
  EXPECT_TRUE(holds(content(), {{"[log] tag 00 \r\r\n"}}));
  EXPECT_FALSE(fs::exists(file("other.txt")));
  EXPECT_FALSE(fs::exists(file("wide.txt")));
}

TEST_F(Log, OpenCreatesTheLastFolderOfThePathOnly) {
  fs::create_directory(dir_ / "taken");
  struct Case {
    const char* path;  // relative to the test's folder
    std::uint32_t result;
    const char* made;  // the file, or the folder, that is there afterwards
  };
  const Case cases[] = {
      {"logs\\skf.txt", 0, "logs/skf.txt"},
      {"made/skf.txt", 0, "made/skf.txt"},
      {"plain.txt", 0, "plain.txt"},
      {".\\dot.txt", 0, "dot.txt"},
      {"two\\levels\\skf.txt", kFolderFailed, nullptr},
      // Cut at the last "\": "cut" is made, and the file cannot be opened in the missing "sub".
      {"cut\\sub/skf.txt", kErrorPathNotFound, "cut"},
      {"taken", kErrorAccessDenied, nullptr},  // a folder cannot be opened as the log file
  };
  for (const Case& c : cases) {
    EXPECT_EQ(LOG_Open(3, c.path, "log"), c.result) << c.path;
    if (c.made) {
      EXPECT_TRUE(fs::exists(dir_ / c.made)) << c.path;
    }
    LOG_Close();
  }
  EXPECT_FALSE(fs::exists(dir_ / "two"));

  // A failed open leaves the log closed: the next open takes effect and the line is written.
  ASSERT_EQ(LOG_Open(3, "two\\levels\\skf.txt", "log"), kFolderFailed);
  LOG_Print(1, nullptr, nullptr, 0, "nowhere");
  ASSERT_EQ(LOG_Open(3, "plain.txt", "log"), 0u);
  LOG_Print(1, nullptr, nullptr, 0, "here");
  EXPECT_TRUE(holds(content("plain.txt"), {{"here\r\r\n"}}));
}

TEST_F(Log, APathMustFitTheMutexName) {
  // "Global\", 252 characters of path and the NUL fill the 260-byte name.
  const std::string too_long = "long\\" + std::string(248, 'n');
  ASSERT_EQ(too_long.size(), 253u);
  EXPECT_EQ(LOG_Open(3, too_long.c_str(), "log"), skf::WIN_ERROR_INVALID_PARAMETER);
  const std::wstring wide_too_long(too_long.begin(), too_long.end());
  EXPECT_EQ(LOG_OpenW(3, wide_too_long.c_str(), L"log"), skf::WIN_ERROR_INVALID_PARAMETER);
  EXPECT_EQ(LOG_Open(3, nullptr, "log"), skf::WIN_ERROR_INVALID_PARAMETER);
  EXPECT_FALSE(fs::exists(dir_ / "long")) << "nothing is created";

  const std::string fits = "long\\" + std::string(247, 'y');
  ASSERT_EQ(LOG_Open(3, fits.c_str(), "log"), 0u);
  LOG_Print(1, nullptr, nullptr, 0, "fits");
  EXPECT_TRUE(holds(read_file(dir_ / "long" / std::string(247, 'y')), {{"fits\r\r\n"}}));
}

TEST_F(Log, LinesWaitForTheMutexNamedAfterThePath) {
  ASSERT_EQ(LOG_Open(3, "logs\\skf.txt", "log"), 0u);
  skf::platform::Mutex held;
  ASSERT_EQ(held.create("Global\\logs-skf.txt"), 0u);
  ASSERT_EQ(held.wait(0), 0u);
  std::thread writer([] { LOG_Print(1, nullptr, nullptr, 0, "after the release"); });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(content("logs/skf.txt"), "") << "written while another holder had the mutex";
  EXPECT_EQ(KV_SYS_MutexRelease(held.handle()), 0u);
  writer.join();
  EXPECT_NE(content("logs/skf.txt").find("after the release\r\r\n"), std::string::npos);
}

TEST_F(Log, LinesOfSeveralThreadsStayWhole) {
  ASSERT_EQ(open(), 0u);
  constexpr int kThreads = 4;
  constexpr int kLines = 100;
  const std::string padding(300, 'x');
  std::vector<std::thread> threads;
  threads.reserve(kThreads);
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kLines; ++i) LOG_Print(1, "file", "func", 1, "t%d %d %s", t, i, padding.c_str());
    });
  }
  for (auto& thread : threads) thread.join();

  const std::string text = content();
  const std::regex body("FILE: file FUNC: func LINE: 1 t(\\d) (\\d+) x{300}\r\r\n");
  std::map<std::string, int> next;  // by thread id in the header
  std::map<int, std::string> owner;
  std::size_t at = 0;
  int lines = 0;
  while (at < text.size()) {
    const auto header = header_at(text, at);
    ASSERT_TRUE(header) << "at " << at << ": " << visible(text.substr(at, 80));
    at += header->first;
    std::smatch match;
    ASSERT_TRUE(std::regex_search(text.cbegin() + static_cast<std::ptrdiff_t>(at), text.cend(), match, body,
                                  std::regex_constants::match_continuous))
        << "at " << at << ": " << visible(text.substr(at, 80));
    const int t = std::stoi(match[1].str());
    auto [known, fresh] = owner.try_emplace(t, header->second);
    EXPECT_EQ(known->second, header->second) << "each writer names its own thread";
    EXPECT_EQ(std::stoi(match[2].str()), next[header->second]++) << "a thread's lines keep their order";
    at += static_cast<std::size_t>(match.length(0));
    ++lines;
  }
  EXPECT_EQ(lines, kThreads * kLines);
}

TEST_F(Log, WideTwinsConvertAndTreatAnEmptyStringAsAbsent) {
  ASSERT_EQ(LOG_OpenW(3, (dir_ / "skf.txt").wstring().c_str(), L"wlog"), 0u);
  LOG_PrintW(1, L"file", L"", 5, L"n=%d %ls", 7, L"abc");
  LOG_PrintW(1, nullptr, nullptr, 0, L"%ls", L"");
  LOG_PrintW(1, nullptr, nullptr, 0, L"x\n");
  LOG_DumpW(1, L"", L"func", 0, L"", kBytes + 1, 1);  // an empty tag is no tag
  LOG_DumpW(1, nullptr, nullptr, 0, L"tag", kBytes + 2, 1);
  EXPECT_TRUE(holds(content(), {
                                   {"FILE: file LINE: 5 n=7 abc\r\r\n"},
                                   {"\r\r\n"},
                                   {"x\r\n"},
                                   {"FUNC: func 01 \r\r\n"},
                                   {"[wlog] tag 02 \r\r\n"},
                               }));
  LOG_Close();
  EXPECT_EQ(LOG_OpenW(3, L"", L"log"), skf::WIN_ERROR_INVALID_PARAMETER) << "an empty path is no path";
}

TEST_F(Log, TheTableGivesTheOperationsAndClosesAnOpenLog) {
  EXPECT_EQ(LOG_GetFuncList(nullptr), skf::WIN_ERROR_INVALID_PARAMETER);
  const LOG_FUNCLIST* table = nullptr;
  ASSERT_EQ(LOG_GetFuncList(&table), 0u);
  ASSERT_NE(table, nullptr);
  EXPECT_EQ(table->LOG_Open, &LOG_Open);
  EXPECT_EQ(table->LOG_Close, &LOG_Close);
  EXPECT_EQ(table->LOG_Print, &LOG_Print);
  EXPECT_EQ(table->LOG_Dump, &LOG_Dump);
  EXPECT_EQ(table->LOG_DumpRaw, &LOG_DumpRaw);
  EXPECT_EQ(table->LOG_OpenW, &LOG_OpenW);
  EXPECT_EQ(table->LOG_PrintW, &LOG_PrintW);
  EXPECT_EQ(table->LOG_DumpW, &LOG_DumpW);

  ASSERT_EQ(table->LOG_Open(3, file("first.txt").c_str(), "log"), 0u);
  table->LOG_Print(1, nullptr, nullptr, 0, "first");
  const LOG_FUNCLIST* again = nullptr;
  ASSERT_EQ(LOG_GetFuncList(&again), 0u);
  EXPECT_EQ(again, table);
  LOG_Print(1, nullptr, nullptr, 0, "after");
  EXPECT_TRUE(holds(content("first.txt"), {{"first\r\r\n"}}));
  // The first file is closed, not forgotten: Windows deletes no file that is still open.
  std::error_code error;
  EXPECT_TRUE(fs::remove(file("first.txt"), error)) << error.message();
  ASSERT_EQ(table->LOG_Open(3, file("second.txt").c_str(), "log"), 0u);
  table->LOG_Print(1, nullptr, nullptr, 0, "second");
  table->LOG_Close();
  table->LOG_Print(1, nullptr, nullptr, 0, "closed");
  EXPECT_TRUE(holds(content("second.txt"), {{"second\r\r\n"}}));
}

}  // namespace
