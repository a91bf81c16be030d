// The Windows platform behind the seam: day files below a drive with "\r\n" line ends, trace
// numbers from CoCreateGuid, and the system's ANSI code page as the local character set.
#include <gtest/gtest.h>
#include <windows.h>

#include <cctype>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "support/daily_log.h"
#include "support/gbk_text.h"
#include "support/log_file.h"
#include "support/log_test_support.h"
#include "support/text_conversion.h"
#include "support/time_text.h"
#include "testing/fake_platform.h"

namespace qevopay::testing {
namespace {

namespace fs = std::filesystem;

// A log root three levels below the fake's own folder, which lies on a drive.
class DeepRootPlatform : public FakePlatform {
 public:
  DeepRootPlatform()
      : root_((fs::path(FakePlatform::LogRoot()).parent_path() / "qevoPay" / "deep" / "log")
                  .string()) {}
  const std::string& LogRoot() override { return root_; }

 private:
  std::string root_;
};

TEST(WindowsLog, EveryLevelBelowTheDriveIsMadeAndLinesEndInCrLf) {
  DeepRootPlatform platform;
  LocalTime now;
  now.year = 2024;
  now.month = 3;
  now.day = 5;
  platform.SetNow(now);
  ASSERT_EQ(platform.LogRoot()[1], ':');
  ASSERT_FALSE(fs::exists(platform.LogRoot()));

  WriteLog("first\n");
  WriteLog(Gbk("第二\n"));

  // CreateDirectory makes one level only, so the month folder exists only if every level
  // above it was made first.
  const fs::path file = fs::path(platform.LogRoot()) / "202403" / "20240305.log";
  EXPECT_EQ(ReadFile(file), "first\r\n" + Gbk("第二") + "\r\n");
}

TEST(WindowsLog, CreateDirChainTakesTheDriveAndBackslashes) {
  FakePlatform platform;
  const std::string base = fs::path(platform.LogRoot()).parent_path().string();
  const std::string chain = base + "\\a\\b\\c";

  CreateDirChain(chain);

  EXPECT_TRUE(fs::is_directory(base + "\\a\\b\\c"));
  EXPECT_EQ(std::string(kStoredLineEnd), "\r\n");
}

// The build names the root with "/"; the library joins and makes the log's levels with
// backslashes, so its root must stand with them.
TEST(WindowsLog, TheBuiltInRootIsOnDriveDWithBackslashes) {
  EXPECT_EQ(DefaultPlatform().LogRoot(), "d:\\qevoPay\\log");
}

// What a trap below the log root aims at, found unchanged after the call: "missing", the
// names a folder holds, or a file's bytes.
std::string Snapshot(const fs::path& path) {
  std::error_code error;
  if (fs::is_directory(path, error)) {
    std::string names = "folder:";
    for (const auto& entry : fs::directory_iterator(path))
      names += entry.path().filename().string();
    return names;
  }
  if (!fs::exists(path, error)) return "missing";
  return "file:" + ReadFile(path);
}

// Links made with Windows' own calls at the next day file and the next month folder (the month
// folder 202403 made by the day before). Wine's CreateSymbolicLinkW answers TRUE and makes
// nothing, so there only the hard link is tried; the links Wine shows of a Linux folder are the
// UnixLinks case.
TEST(WindowsLog, ALinkOrASecondNameBelowTheRootLosesTheLine) {
  RootedPlatform platform("/qevoPay/log");
  platform.SetNow(At(2024, 3, 4));
  WriteLog("yesterday\n");
  const fs::path root = platform.LogRoot();
  const fs::path other = platform.base() / "other.txt";
  const fs::path folder = platform.base() / "other-folder";
  std::ofstream(other, std::ios::binary) << "another program's\n";
  fs::create_directories(folder);

  struct Trap {
    const char* name;
    fs::path at;
    fs::path target;
    LocalTime day;
    bool hard_link;
  };
  const Trap traps[] = {
      {"hard link at the day file", root / "202403" / "20240305.log", other, At(2024, 3, 5), true},
      {"symbolic link at the day file", root / "202403" / "20240306.log", other, At(2024, 3, 6),
       false},
      {"dangling link at the day file", root / "202403" / "20240307.log",
       platform.base() / "made.log", At(2024, 3, 7), false},
      {"symbolic link at the month folder", root / "202404", folder, At(2024, 4, 1), false},
  };
  for (const Trap& trap : traps) {
    SCOPED_TRACE(trap.name);
    if (trap.hard_link) {
      ASSERT_TRUE(CreateHardLinkW(trap.at.c_str(), trap.target.c_str(), nullptr));
    } else {
      const DWORD flags = fs::is_directory(trap.target) ? SYMBOLIC_LINK_FLAG_DIRECTORY : 0;
      CreateSymbolicLinkW(trap.at.c_str(), trap.target.c_str(), flags);
      if (GetFileAttributesW(trap.at.c_str()) == INVALID_FILE_ATTRIBUTES) continue;
    }
    const std::string before = Snapshot(trap.target);
    const std::size_t said_before = platform.standard_error_lines().size();
    platform.SetNow(trap.day);

    WriteLog("payment\n");

    EXPECT_EQ(Snapshot(trap.target), before);
    // Said on standard error once, naming the path.
    const std::vector<std::string> said = platform.standard_error_lines();
    ASSERT_EQ(said.size(), said_before + 1);
    EXPECT_TRUE(said.back().starts_with(
        "qevopay: log lines are lost (said once a day): " + trap.at.string() + ": "))
        << said.back();
    if (trap.hard_link) {
      EXPECT_TRUE(said.back().ends_with(": a second name (hard link) of the file exists\n"))
          << said.back();
    }
  }
  EXPECT_EQ(ReadFile(root / "202403" / "20240304.log"), "yesterday\r\n");
}

// Wine shows a Linux link to a folder as a reparse point, and a dangling one or a FIFO as
// nothing it can open: the test's command (tests/windows/CMakeLists.txt) places them below
// d:\qevopay-unix-links\log, the month folder 202404 a link to a folder beside the root, the day
// file 20240305.log a dangling link, 20240306.log a FIFO without a reader. Wine follows a
// Linux link to a file without showing it, so that one is not among them.
TEST(UnixLinks, TheLineIsLostAtOnceAndNothingIsMadeElsewhere) {
  class UnixLinksPlatform : public FakePlatform {
   public:
    const std::string& LogRoot() override { return root_; }

   private:
    std::string root_ = "d:\\qevopay-unix-links\\log";
  } platform;
  const fs::path base = "d:\\qevopay-unix-links";
  ASSERT_TRUE(fs::is_directory(base / "log" / "202403")) << "the traps are missing";
  const LocalTime days[] = {At(2024, 4, 1), At(2024, 3, 5), At(2024, 3, 6)};
  for (const LocalTime& day : days) {
    SCOPED_TRACE(day.day);
    platform.SetNow(day);
    const auto started = std::chrono::steady_clock::now();

    WriteLog("payment\n");

    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2));
  }
  EXPECT_EQ(Snapshot(base / "elsewhere"), "folder:");
  EXPECT_EQ(Snapshot(base / "made.log"), "missing");
}

TEST(WindowsTraceNo, CoCreateGuidGivesTheMixedCaseForm) {
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    const std::string trace = NewTraceNo();
    ASSERT_EQ(trace.size(), 32u);
    for (std::size_t c = 0; c < trace.size(); ++c) {
      const bool lower_group = c >= 12 && c < 16;
      const char digit = trace[c];
      ASSERT_TRUE(std::isdigit(static_cast<unsigned char>(digit)) ||
                  (lower_group ? (digit >= 'a' && digit <= 'f') : (digit >= 'A' && digit <= 'F')))
          << trace;
    }
    // A random GUID has version 4, the first digit of Data3.
    EXPECT_EQ(trace[12], '4') << trace;
    seen.insert(trace);
  }
  EXPECT_EQ(seen.size(), 200u);
}

TEST(CodePage936, ChineseRoundTripsAndAnEmojiBecomesQuestionMarks) {
  ASSERT_EQ(GetACP(), 936u);
  const std::string utf8 = "\xE4\xB8\xAD\xE6\x96\x87";  // 中文
  const std::string gbk = "\xD6\xD0\xCE\xC4";
  EXPECT_EQ(Utf8ToGbk(utf8), gbk);
  EXPECT_EQ(GbkToUtf8(gbk), utf8);
  EXPECT_EQ(JsonUtf8ToGbk("HTTP/1.1 200 OK\r\n\r\n{\"m\":\"" + utf8 + "\"}"),
            "{\"m\":\"" + gbk + "\"}");

  const std::string emoji = Utf8ToGbk("a\xF0\x9F\x98\x80z");
  ASSERT_GE(emoji.size(), 3u);
  EXPECT_EQ(emoji.front(), 'a');
  EXPECT_EQ(emoji.back(), 'z');
  EXPECT_EQ(emoji.substr(1, emoji.size() - 2).find_first_not_of('?'), std::string::npos) << emoji;
}

// What the system's conversions promise for bad input: a text comes back, and a conversion
// stops at the NUL.
TEST(CodePage936, InvalidInputStillGivesAText) {
  const std::string bad[] = {"\xFF",
                             "a\x81",
                             "\xC3",
                             "\xED\xA0\x80",
                             "\xF4\x90\x80\x80",
                             "\x81\x20",
                             std::string("ok\0gone", 7)};
  for (const std::string& text : bad) {
    EXPECT_EQ(GbkToUtf8(text).find('\0'), std::string::npos);
    EXPECT_EQ(Utf8ToGbk(text).find('\0'), std::string::npos);
  }
  EXPECT_EQ(Utf8ToGbk(std::string("ok\0gone", 7)), "ok");
  EXPECT_EQ(GbkToUtf8(""), "");
}

// Run with LC_ALL=en_US.UTF-8 (code page 1252) by its own CTest test.
TEST(CodePage1252, ConversionFollowsTheSystemAndOwnTextsStayGbk) {
  ASSERT_EQ(GetACP(), 1252u);
  EXPECT_EQ(Utf8ToGbk("caf\xC3\xA9"), "caf\xE9");
  EXPECT_EQ(GbkToUtf8("caf\xE9"), "caf\xC3\xA9");
  EXPECT_EQ(Utf8ToGbk("\xE4\xB8\xAD"), "?");
  EXPECT_EQ(GbkText("\xE4\xB8\xAD\xE6\x96\x87").str(), "\xD6\xD0\xCE\xC4");
}

}  // namespace
}  // namespace qevopay::testing
