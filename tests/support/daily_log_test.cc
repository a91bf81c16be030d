#include "support/daily_log.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "support/gbk_text.h"
#include "support/log_file.h"
#include "support/log_test_support.h"
#include "testing/fake_platform.h"

namespace qevopay::testing {
namespace {

namespace fs = std::filesystem;

// `text` as a day file holds it: each line feed as the platform stores it ("\r\n" on Windows).
std::string Stored(const std::string& text) {
  std::string stored;
  for (const char c : text) {
    if (c == '\n') {
      stored += kStoredLineEnd;
    } else {
      stored += c;
    }
  }
  return stored;
}

TEST(WriteLog, MissingRootIsMadeAndTheLineLandsInTheDayFile) {
  FakePlatform platform;
  platform.SetNow(At(2024, 3, 5));
  ASSERT_FALSE(fs::exists(platform.LogRoot()));

  WriteLog("[x] ------ first\n");

  const fs::path file = fs::path(platform.LogRoot()) / "202403" / "20240305.log";
  EXPECT_EQ(ReadFile(file), Stored("[x] ------ first\n"));
  EXPECT_EQ(platform.LogLines(), std::vector<std::string>{"[x] ------ first"});
}

TEST(WriteLog, EveryMissingLevelOfADeepRootIsMadeTopDown) {
  RootedPlatform platform("/qevoPay/deep/log");
  platform.SetNow(At(2023, 11, 30));

  WriteLog("line\n");

  EXPECT_EQ(ReadFile(fs::path(platform.LogRoot()) / "202311" / "20231130.log"), Stored("line\n"));
}

TEST(WriteLog, AppendsAndKeepsWhatTheFileHolds) {
  FakePlatform platform;
  platform.SetNow(At(2024, 3, 5));
  const fs::path folder = MakeDayFileWithOldLine(platform);

  WriteLog("second\n");
  WriteLog(Gbk("第三\n"));

  EXPECT_EQ(ReadFile(folder / "20240305.log"), "old line\n" + Stored("second\n" + Gbk("第三\n")));
}

TEST(WriteLog, NewDayAndNewMonthGetTheirOwnFiles) {
  FakePlatform platform;
  platform.SetNow(At(2024, 1, 31, 23, 59, 59, 999));
  WriteLog("january\n");
  platform.SetNow(At(2024, 2, 1, 0, 0, 0, 0));
  WriteLog("february\n");
  platform.SetNow(At(2024, 2, 2, 0, 0, 0, 0));
  WriteLog("next day\n");

  const fs::path root = platform.LogRoot();
  EXPECT_EQ(ReadFile(root / "202401" / "20240131.log"), Stored("january\n"));
  EXPECT_EQ(ReadFile(root / "202402" / "20240201.log"), Stored("february\n"));
  EXPECT_EQ(ReadFile(root / "202402" / "20240202.log"), Stored("next day\n"));
}

TEST(WriteLog, AddsNoLineFeedOfItsOwn) {
  FakePlatform platform;
  platform.SetNow(At(2024, 3, 5));
  WriteLog("one");
  WriteLog("two");
  WriteLog("");
  EXPECT_EQ(ReadFile(fs::path(platform.LogRoot()) / "202403" / "20240305.log"), "onetwo");
}

TEST(WriteLog, StopsAtTheLinesNul) {
  FakePlatform platform;
  platform.SetNow(At(2024, 3, 5));
  WriteLog(std::string("kept\0lost\n", 10));
  EXPECT_EQ(ReadFile(fs::path(platform.LogRoot()) / "202403" / "20240305.log"), "kept");
}

TEST(WriteLog, RootThatCannotBeMadeLosesTheLineAndReturns) {
  RootedPlatform platform("/blocker/log");
  platform.SetNow(At(2024, 3, 5));
  std::ofstream(platform.base(), std::ios::binary) << "a regular file";

  WriteLog("lost\n");

  EXPECT_TRUE(fs::is_regular_file(platform.base()));
  EXPECT_EQ(ReadFile(platform.base()), "a regular file");
}

// A folder where the day file should be loses every line on every system. The first line lost
// on a day is said on standard error, naming the path; so is the first written again; a loss of
// the same day after that is not said twice, one of the next day is.
TEST(WriteLog, ALostLineIsSaidOnceADayAndSoIsTheFirstWrittenAgain) {
  FakePlatform platform;
  const fs::path folder = fs::path(platform.LogRoot()) / "202403";
  const std::string day_file = (folder / "20240305.log").make_preferred().string();
  fs::create_directories(folder / "20240305.log");
  platform.SetNow(At(2024, 3, 5));

  WriteLog("lost\n");
  WriteLog("lost too\n");
  fs::remove(folder / "20240305.log");
  WriteLog("written\n");
  WriteLog("written too\n");
  EXPECT_EQ(platform.LogMessages(), (std::vector<std::string>{"written", "written too"}));
  fs::remove(folder / "20240305.log");
  fs::create_directories(folder / "20240305.log");
  WriteLog("lost again the same day\n");
  fs::create_directories(folder / "20240306.log");
  platform.SetNow(At(2024, 3, 6));
  WriteLog("lost the next day\n");
  fs::remove(folder / "20240306.log");
  WriteLog("written the next day\n");

  const std::vector<std::string> lines = platform.standard_error_lines();
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_TRUE(
      lines[0].starts_with("qevopay: log lines are lost (said once a day): " + day_file + ": "))
      << lines[0];
  EXPECT_EQ(lines[1], "qevopay: log lines are written again: " + day_file + "\n");
  EXPECT_TRUE(lines[2].starts_with("qevopay: log lines are lost (said once a day): " +
                                   (folder / "20240306.log").make_preferred().string() + ": "))
      << lines[2];
  EXPECT_EQ(lines[3], "qevopay: log lines are written again: " +
                          (folder / "20240306.log").make_preferred().string() + "\n");
  for (const std::string& line : lines) EXPECT_TRUE(line.ends_with("\n")) << line;
}

TEST(FormatLogLine, FillsTimeAndValue) {
  FakePlatform platform;
  platform.SetNow(At(2024, 3, 5, 9, 8, 7, 6));
  const GbkText format("[%s] ------ 请求报文:%s\n");

  EXPECT_EQ(FormatLogLine(512, format, "{\"a\":\"%s\"}"),
            "[2024-03-05 09:08:07.006] ------ " + Gbk("请求报文:") + "{\"a\":\"%s\"}\n");
  EXPECT_EQ(FormatLogLine(512, format, std::string("v\0w", 3)),
            "[2024-03-05 09:08:07.006] ------ " + Gbk("请求报文:") + "v\n");
  EXPECT_EQ(FormatLogLine(512, GbkText("[%s] ------ 开始\n"), "ignored"),
            "[2024-03-05 09:08:07.006] ------ " + Gbk("开始") + "\n");
}

// A line that does not fit its area with its NUL keeps area - 1 bytes, the last its line feed.
TEST(FormatLogLine, OverlongLineIsCutAndStillEndsInItsLineFeed) {
  FakePlatform platform;
  platform.SetNow(At(2024, 3, 5));
  const GbkText format("[%s] ------ value:%s\n");
  const std::string opening = "[2024-03-05 09:08:07.006] ------ value:";
  const std::string whole = opening + std::string(100, 'v') + "\n";
  struct AreaCase {
    std::size_t area;
    std::string expected;
  };
  const AreaCase cases[] = {
      {whole.size() + 1, whole},  // fits exactly with its NUL
      {whole.size(), whole.substr(0, whole.size() - 2) + "\n"},
      {64, whole.substr(0, 62) + "\n"},
      {512, whole},
      {2, "\n"},
      {1, ""},  // no room even for the line feed
  };
  for (const AreaCase& c : cases) {
    const std::string line = FormatLogLine(c.area, format, std::string(100, 'v'));
    EXPECT_EQ(line, c.expected) << "area " << c.area;
    EXPECT_LE(line.size() + 1, c.area);
  }
}

// The cut never leaves half of a GBK character before the line feed.
TEST(FormatLogLine, CutKeepsWholeGbkCharacters) {
  FakePlatform platform;
  platform.SetNow(At(2024, 3, 5));
  const GbkText format("[%s] ------ %s\n");
  const std::string opening = "[2024-03-05 09:08:07.006] ------ ";  // 33 bytes
  const std::string value = "a" + Gbk("中文中文中文");              // 13 bytes
  // 33 + 13 + 1 = 47 bytes; an area of 40 leaves 38 before the line feed: "a" and two whole
  // characters, since the third would start at 38 and need two bytes.
  EXPECT_EQ(FormatLogLine(40, format, value), opening + "a" + Gbk("中文") + "\n");
  EXPECT_EQ(FormatLogLine(41, format, value), opening + "a" + Gbk("中文") + "\n");
  EXPECT_EQ(FormatLogLine(42, format, value), opening + "a" + Gbk("中文中") + "\n");
}

TEST(WriteLine, WritesTheFormattedLine) {
  FakePlatform platform;
  platform.SetNow(At(2024, 12, 31, 23, 59, 58, 7));
  const GbkText format("[%s] ------ 字段缺失:%s\n");
  WriteLine({&format, 512}, "result_code");
  // A line without a format is not written.
  WriteLine({}, "result_code");
  EXPECT_EQ(ReadFile(fs::path(platform.LogRoot()) / "202412" / "20241231.log"),
            Stored("[2024-12-31 23:59:58.007] ------ " + Gbk("字段缺失:result_code") + "\n"));
  EXPECT_EQ(platform.LogMessages(), std::vector<std::string>{Gbk("字段缺失:result_code")});
}

// Values are masked and escaped in their lines; the format's own bytes are not.
TEST(FormatLogLine, ValueIsMaskedAndHoldsNoControlBytes) {
  FakePlatform platform;
  platform.SetNow(At(2024, 3, 5, 9, 8, 7, 6));
  const GbkText format("[%s] ------ 返回:%s\n");
  const std::string opening = "[2024-03-05 09:08:07.006] ------ " + Gbk("返回:");
  struct Case {
    std::string value;
    std::string payment_code;
    std::string shown;
  };
  const Case cases[] = {
      // Well-formed answers stand byte for byte.
      {R"({"return_code":"01","return_msg":"ok"})", "",
       R"({"return_code":"01","return_msg":"ok"})"},
      {Gbk(R"({"return_msg":"支付成功"})"), "134567890123456789",
       Gbk(R"({"return_msg":"支付成功"})")},
      {"a\nb\rc\td", "", "a\\nb\\rc\\td"},
      {"x\n[2024-03-05 09:08:07.006] ------ forged", "",
       "x\\n[2024-03-05 09:08:07.006] ------ forged"},
      {std::string("\x01\x1f\x7f", 3), "", "\\u0001\\u001f\\u007f"},
      // Every occurrence of the call's payment code that stands alone, and only of it.
      {R"({"auth_no":"134567890123456789","echo":"134567890123456789"})", "134567890123456789",
       R"({"auth_no":"13************6789","echo":"13************6789"})"},
      {R"({"auth_no":"134567890123456780"})", "134567890123456789",
       R"({"auth_no":"134567890123456780"})"},
      {"code=134567890123,x", "134567890123", "code=13******0123,x"},
      // Inside a longer run of letters or digits it is some other number.
      {"P134567890123456789 1345678901234567890 134567890123456789", "134567890123456789",
       "P134567890123456789 1345678901234567890 13************6789"},
      // Codes under 12 bytes are masked only as the request line's member, never as echoes:
      // their bytes stand in order numbers, times and signatures.
      {R"({"auth_no":"123456","out_trade_no":"P123456"})", "123456",
       R"({"auth_no":"123456","out_trade_no":"P123456"})"},
      {"13456789012 20240102", "13456789012", "13456789012 20240102"},
      {R"({"terminal_time":"20240101","key_sign":"1a1"})", "1",
       R"({"terminal_time":"20240101","key_sign":"1a1"})"},
      // Masked first, then escaped.
      {"134567890123456789\n", "134567890123456789", "13************6789\\n"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FormatLogLine(4096, format, c.value, c.payment_code), opening + c.shown + "\n")
        << c.value;
  }
}

// Values are read eight bytes at a time: a control byte is found wherever it stands in a long
// value, beside GBK bytes whose low bits look like control bytes (0x80, 0x9F, 0xA0, 0xFF).
TEST(FormatLogLine, ControlByteIsEscapedAtEveryPositionOfALongValue) {
  FakePlatform platform;
  platform.SetNow(At(2024, 3, 5, 9, 8, 7, 6));
  const GbkText format("[%s] ------ %s\n");
  const std::string opening = "[2024-03-05 09:08:07.006] ------ ";
  const std::string plain =
      "ab\x80\x9F\xA0\xFF~ cd\xB0\xA1"
      "efgh\x81\x40ij";
  for (const char control : {'\x00', '\x01', '\x1F', '\x7F'}) {
    for (std::size_t at = 0; at <= plain.size(); ++at) {
      std::string value = plain;
      value.insert(at, 1, control);
      if (control == '\x00') {
        // A value ends at its NUL.
        EXPECT_EQ(FormatLogLine(4096, format, value), opening + plain.substr(0, at) + "\n");
        continue;
      }
      const std::string escaped = control == '\x7F'   ? "\\u007f"
                                  : control == '\x01' ? "\\u0001"
                                                      : "\\u001f";
      EXPECT_EQ(FormatLogLine(4096, format, value),
                opening + plain.substr(0, at) + escaped + plain.substr(at) + "\n")
          << at;
    }
  }
  EXPECT_EQ(FormatLogLine(4096, format, plain), opening + plain + "\n");
}

// The payment code as it stands in a log line.
TEST(MaskPaymentCode, KeepsTheFirstTwoAndLastFourBytes) {
  const struct {
    const char* code;
    const char* masked;
  } cases[] = {
      {"", ""},
      {"1", "*"},
      {"123456", "******"},
      {"1234567", "12*4567"},
      {"134567890123456789", "13************6789"},
  };
  for (const auto& c : cases) EXPECT_EQ(MaskPaymentCode(c.code), c.masked) << c.code;
}

}  // namespace
}  // namespace qevopay::testing
