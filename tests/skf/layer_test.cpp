// Start-up, logging and the name-list copy-out of the SKF layer, on a machine whose drive C: is a
// folder of the test's own.
#include "skf/layer.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "base/caller_memory.hpp"
#include "skf/result.hpp"
#include "support/sim_machine.hpp"

namespace skf::api {
namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;

class Layer : public ::testing::Test {
 protected:
  void SetUp() override {
    root =
        fs::temp_directory_path() / ("skf-layer-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) +
                                     ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root);
    fs::create_directories(root / "C" / "log");
    // A machine without drives, whose "C:\\..." files live in a folder of the test.
    platform::install_machine(std::make_shared<testing::SimMachine>(std::make_shared<sim::Machine>(), root));
  }
  void TearDown() override {
    SKF_Uninit();
    platform::install_machine(nullptr);
    fs::remove_all(root);
  }
  void write_enable_file(const std::string& text) const {
    std::ofstream(root / "C" / "log" / "skf.txt", std::ios::binary) << text;
  }
  [[nodiscard]] std::string read(const fs::path& file) const {
    std::ifstream in(file, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  fs::path root;
};

TEST_F(Layer, LogsNothingWithoutTheEnableFile) {
  ASSERT_EQ(SKF_Init(), 0u);
  EXPECT_NE(g_layer.log, nullptr);  // the table is there; the log itself stays closed
  EXPECT_STREQ(g_layer.module_tag.data(), "[SKF 1.0.0.1]");
  skf_log("Test", "line\n");
  EXPECT_FALSE(fs::exists(root / "C" / "log" / "skflog.txt"));
  EXPECT_NE(g_layer.fun, nullptr);
  EXPECT_NE(g_layer.lists, nullptr);
}

TEST_F(Layer, TheEnableFileNamesTheLogFile) {
  struct Case {
    std::string enable;
    std::string log_file;  // under the machine's C:
  };
  const Case cases[] = {
      {"C:\\log\\mine.txt\n", "log/mine.txt"},
      {"\n\t\n", "log/skflog.txt"},
      {"", "log/skflog.txt"},
      {"C:\\log\\cr.txt\r\n", "log/cr.txt\r"},  // a carriage return stays part of the path
      // The text ends at its first NUL: the line feed before it goes, what follows is not read.
      {"C:\\log\\nul.txt\n\0rest\t"s, "log/nul.txt"},
      {"\0C:\\log\\x.txt"s, "log/skflog.txt"},
      // 5000 bytes: only the first 1023 are read, so the X at the end never joins the path.
      {"C:\\log\\long.txt" + std::string(4984, '\n') + "X", "log/long.txt"},
  };
  for (const Case& c : cases) {
    write_enable_file(c.enable);
    ASSERT_EQ(SKF_Init(), 0u);
    skf_log("Test", "hello %d\n", 7);
    SKF_Uninit();
    const fs::path file = root / "C" / c.log_file;
    const std::string text = read(file);
    EXPECT_NE(text.find("[SKF 1.0.0.1] FUNC: Test hello 7\r\n"), std::string::npos) << c.log_file << ": " << text;
    fs::remove(file);
  }
}

TEST_F(Layer, CopiesNameListsOut) {
  ASSERT_EQ(SKF_Init(), 0u);
  const auto names = [] {
    char* list = allocate_for_caller<char>(6);
    std::memcpy(list, "A\0BC\0", 6);
    return list;
  };
  std::uint32_t size = 5;
  char buffer[8] = {};
  EXPECT_EQ(skf_copy_name_list(buffer, &size, names()), SAR_NAMELENERR);
  EXPECT_EQ(size, 6u);
  size = 0;
  EXPECT_EQ(skf_copy_name_list(nullptr, &size, names()), SAR_OK);
  EXPECT_EQ(size, 6u);
  size = sizeof buffer;
  EXPECT_EQ(skf_copy_name_list(buffer, &size, names()), SAR_OK);
  EXPECT_EQ(size, 6u);
  EXPECT_EQ(std::string(buffer, 6), std::string("A\0BC\0\0", 6));

  size = 1;
  buffer[0] = 'x';
  EXPECT_EQ(skf_copy_name_list(buffer, &size, nullptr), SAR_OK);
  EXPECT_EQ(size, 2u);
  EXPECT_EQ(buffer[0], 'x');  // too small for the two NULs: left alone
  size = 2;
  EXPECT_EQ(skf_copy_name_list(buffer, &size, nullptr), SAR_OK);
  EXPECT_EQ(std::string(buffer, 2), std::string("\0\0", 2));
}

}  // namespace
}  // namespace skf::api
