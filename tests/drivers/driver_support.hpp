// Pieces the transport tests share: a logging table that records what a driver logs, a machine
// of lettered drives whose control calls each test answers, a machine without volumes for the
// transports that reach their device another way, and a look at a named mutex from elsewhere.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <cctype>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "base/log_table.hpp"
#include "platform/mutex.hpp"
#include "platform/native/machine.hpp"
#include "platform/volume.hpp"

namespace skf::drivers {

// ---- The recording log ----

// A dump as the log received it: its title and the length of its data.
struct Dump {
  std::string tag;
  std::int32_t length;
  bool operator==(const Dump&) const = default;
};
// One entry of the log with its level: a printed text, or a dump's title followed by its length.
struct Logged {
  std::int32_t level;
  std::string text;
  bool operator==(const Logged&) const = default;
};

// What drivers wrote to kRecordingLog since the last clear().
struct RecordedLog {
  std::vector<std::string> lines;  // the printed texts
  std::vector<Dump> dumps;
  std::vector<std::vector<std::uint8_t>> dumped;  // the bytes of each dump
  std::vector<Logged> entries;                    // both, in the order they came
  std::int32_t dump_level = 1;                    // the level every dump is expected at

  void clear(std::int32_t expected_dump_level = 1) {
    lines.clear();
    dumps.clear();
    dumped.clear();
    entries.clear();
    dump_level = expected_dump_level;
  }
};
inline RecordedLog recorded;

// A driver prints at level 1 with the line of the failing check and no file or function name;
// it dumps with line 0.
inline void record_print(std::int32_t level, const char* file, const char* function, std::uint32_t line,
                         const char* format, ...) {
  EXPECT_EQ(level, 1);
  EXPECT_EQ(file, nullptr);
  EXPECT_EQ(function, nullptr);
  EXPECT_NE(line, 0u);
  va_list args;
  va_start(args, format);
  std::array<char, 256> text{};
  std::vsnprintf(text.data(), text.size(), format, args);
  va_end(args);
  recorded.lines.emplace_back(text.data());
  recorded.entries.push_back({level, text.data()});
}
inline void record_dump(std::int32_t level, const char* file, const char* function, std::uint32_t line, const char* tag,
                        const std::uint8_t* bytes, std::int32_t length) {
  EXPECT_EQ(level, recorded.dump_level);
  EXPECT_EQ(file, nullptr);
  EXPECT_EQ(function, nullptr);
  EXPECT_EQ(line, 0u);
  recorded.dumps.push_back({tag, length});
  recorded.dumped.emplace_back(bytes, bytes + std::max(length, 0));
  recorded.entries.push_back({level, std::string(tag) + std::to_string(length)});
}
inline constexpr LOG_FUNCLIST kRecordingLog{.LOG_Open = nullptr,
                                            .LOG_Close = nullptr,
                                            .LOG_Print = record_print,
                                            .LOG_Dump = record_dump,
                                            .LOG_DumpRaw = nullptr,
                                            .LOG_OpenW = nullptr,
                                            .LOG_PrintW = nullptr,
                                            .LOG_DumpW = nullptr};

// ---- Scripted drives ----

// What a test makes of a drive letter: its type, and how the token behind it answers.
struct Drive {
  platform::DriveType type;
  bool token = true;            // answers the identity probe with the maker's reply
  std::uint8_t status = 0;      // SCSI status of every transfer
  std::uint32_t fail_with = 0;  // the pass-through call itself fails with this error
  int wrong_reply_byte = -1;    // a token whose reply to the probe differs in this one byte
};

// A machine of lettered drives whose volumes open as "\\.\X:"; the id of an open volume is its
// letter. Each test answers the control calls its own way.
class ScriptedDrives : public platform::Machine {
 public:
  std::map<char, Drive> drives;
  std::vector<std::string> opened;  // every volume path asked for
  bool lower_case_roots = false;    // the system reports "e:\" rather than "E:\"
  int open_volumes = 0;

  [[nodiscard]] std::string drive_roots() const override {
    std::string roots;
    for (const auto& [letter, drive] : drives) {
      roots += std::string{lower_case_roots ? static_cast<char>(std::tolower(letter)) : letter} + ":\\";
    }
    return roots;
  }
  [[nodiscard]] std::uint32_t drive_type(char letter) const override {
    const auto found = drives.find(static_cast<char>(std::toupper(letter)));
    return static_cast<std::uint32_t>(found == drives.end() ? platform::DriveType::NoRoot : found->second.type);
  }
  std::uint32_t open(const std::string& path, std::uint64_t& id) override {
    opened.push_back(path);
    if (path.size() != 6 || path.compare(0, 4, "\\\\.\\") != 0 || path[5] != ':') return 123;
    const char letter = static_cast<char>(std::toupper(path[4]));
    if (!drives.contains(letter)) return 2;
    id = static_cast<std::uint64_t>(letter);
    ++open_volumes;
    return 0;
  }
  void close(std::uint64_t) override { --open_volumes; }

 protected:
  [[nodiscard]] const Drive& drive_of(std::uint64_t id) const { return drives.at(static_cast<char>(id)); }
};

// ---- No volumes ----

// A machine without drives, whose volumes never open: for the transports that reach their
// device through files or readers.
class NoVolumes : public platform::Machine {
 public:
  [[nodiscard]] std::string drive_roots() const override { return {}; }
  [[nodiscard]] std::uint32_t drive_type(char) const override {
    return static_cast<std::uint32_t>(platform::DriveType::NoRoot);
  }
  std::uint32_t open(const std::string&, std::uint64_t&) override { return 2; }
  std::uint32_t control(std::uint64_t, std::uint32_t, std::span<const std::uint8_t>, std::span<std::uint8_t>,
                        std::uint32_t&) override {
    return 6;  // no volume was ever opened, so no handle is valid
  }
  void close(std::uint64_t) override {}
};

// ---- A mutex seen from another thread ----

// What another thread gets when it tries the named mutex at once: 1460 (a timeout) while this
// thread holds it, 0 when it is free, and then it lets it go again.
inline std::uint32_t other_thread_waits(const std::string& name) {
  platform::Mutex other;
  EXPECT_EQ(other.create(name.c_str()), 0u) << name;
  std::uint32_t waited = 0;
  std::thread([&] {
    waited = other.wait(0);
    if (waited == 0) other.release();
  }).join();
  return waited;
}

}  // namespace skf::drivers
