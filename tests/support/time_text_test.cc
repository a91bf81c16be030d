#include "support/time_text.h"

#include <gtest/gtest.h>

#include <optional>
#include <regex>
#include <string>

#include "testing/fake_platform.h"

namespace qevopay {
namespace {

using testing::At;
using testing::FakePlatform;

// Builds a GUID from its four parts as they are written in the tables. The list must not be longer
// than data4, as the loop doesn't check; the callers here give eight bytes.
Guid MakeGuid(std::uint32_t data1, std::uint16_t data2, std::uint16_t data3,
              std::initializer_list<std::uint8_t> data4) {
  Guid guid;
  guid.data1 = data1;
  guid.data2 = data2;
  guid.data3 = data3;
  int i = 0;
  for (const std::uint8_t byte : data4) guid.data4[i++] = byte;
  return guid;
}

// Upper-case hexadecimal digits everywhere but characters 13 to 16 (Data3), which are lower.
bool IsTraceNo(const std::string& text) {
  static const std::regex kTraceNo("^[0-9A-F]{12}[0-9a-f]{4}[0-9A-F]{16}$");
  return std::regex_match(text, kTraceNo);
}

// Checks the form only: a month of 99 would pass. That is enough where the clock's value isn't
// known beforehand.
bool IsLogTime(const std::string& text) {
  static const std::regex kLogTime(R"(^\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{3}$)");
  return std::regex_match(text, kLogTime);
}

// Runs first in its process: no trace number has been made yet, so a failing generator gives
// the empty text.
TEST(NewTraceNo, FailureBeforeAnyTraceNumberGivesTheEmptyText) {
  FakePlatform platform;
  // A queued nullopt makes the next GUID request fail.
  platform.QueueGuid(std::nullopt);
  EXPECT_EQ(NewTraceNo(), "");
}

// Each part keeps its leading zeros, so the text has 8 + 4 + 4 + 16 = 32 digits. In the second
// case 0x000C gives "000c", lower case as the third part, while the byte 0x0D after it gives "0D".
TEST(FormatTraceNo, Table) {
  struct TraceCase {
    Guid guid;
    const char* expected;
  };
  const TraceCase cases[] = {
      {MakeGuid(0xABCDEFAB, 0xCDEF, 0xABCD, {0xEF, 0xAB, 0xCD, 0xEF, 0xFA, 0xBC, 0xDE, 0xAF}),
       "ABCDEFABCDEFabcdEFABCDEFFABCDEAF"},
      {MakeGuid(0x0000000A, 0x000B, 0x000C, {0x00, 0x01, 0x0D, 0x00, 0x00, 0x00, 0x00, 0x0E}),
       "0000000A000B000c00010D000000000E"},
      {MakeGuid(0, 0, 0, {0, 0, 0, 0, 0, 0, 0, 0}), "00000000000000000000000000000000"},
      {MakeGuid(0xFFFFFFFF, 0xFFFF, 0xFFFF, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}),
       "FFFFFFFFFFFFffffFFFFFFFFFFFFFFFF"},
      {MakeGuid(0x12345678, 0x9ABC, 0xDEF0, {0x12, 0x34, 0x56, 0x78, 0x9A, 0xBC, 0xDE, 0xF0}),
       "123456789ABCdef0123456789ABCDEF0"},
  };
  for (const TraceCase& c : cases) EXPECT_EQ(FormatTraceNo(c.guid), c.expected);
}

// The terminal time drops the milliseconds, and the log time pads them to three digits: 7 gives
// ".007" and 90 gives ".090".
TEST(FormatTimes, Table) {
  struct TimeCase {
    LocalTime time;
    const char* terminal;
    const char* log;
  };
  const TimeCase cases[] = {
      {At(2024, 1, 2, 3, 4, 5, 7), "20240102030405", "2024-01-02 03:04:05.007"},
      {At(2024, 1, 2, 3, 4, 5, 0), "20240102030405", "2024-01-02 03:04:05.000"},
      {At(2024, 12, 31, 23, 59, 59, 999), "20241231235959", "2024-12-31 23:59:59.999"},
      {At(2000, 10, 10, 10, 10, 10, 10), "20001010101010", "2000-10-10 10:10:10.010"},
      {At(2038, 9, 9, 0, 0, 0, 90), "20380909000000", "2038-09-09 00:00:00.090"},
  };
  for (const TimeCase& c : cases) {
    EXPECT_EQ(FormatTerminalTime(c.time), c.terminal);
    EXPECT_EQ(FormatLogTime(c.time), c.log);
  }
}

TEST(TimeTexts, ReadThePlatformClock) {
  FakePlatform platform;
  platform.SetNow(At(2024, 5, 6, 7, 8, 9, 7));
  EXPECT_EQ(LogTimeText(), "2024-05-06 07:08:09.007");
  EXPECT_EQ(TerminalTimeText(), "20240506070809");
  // Moving the clock shows that the text is made anew for each call and not kept from the one
  // before.
  platform.SetNow(At(2024, 5, 6, 7, 8, 10, 0));
  EXPECT_EQ(LogTimeText(), "2024-05-06 07:08:10.000");
}

TEST(TimeTexts, RealClockGivesWellFormedTexts) {
  const std::string log = LogTimeText();
  const std::string terminal = TerminalTimeText();
  EXPECT_TRUE(IsLogTime(log)) << log;
  EXPECT_TRUE(std::regex_match(terminal, std::regex("^[0-9]{14}$"))) << terminal;
}

TEST(NewTraceNo, FormatsThePlatformsGuid) {
  FakePlatform platform;
  platform.QueueGuid(
      MakeGuid(0x0123ABCD, 0x00EF, 0x0A0B, {0xC0, 0xD1, 0xE2, 0xF3, 0x04, 0x15, 0x26, 0x37}));
  EXPECT_EQ(NewTraceNo(), "0123ABCD00EF0a0bC0D1E2F304152637");
}

// Two failures in a row show that a repeated number remains the latest one.
TEST(NewTraceNo, GeneratorFailureRepeatsTheLatestTraceNumber) {
  FakePlatform platform;
  platform.QueueGuid(MakeGuid(0xAAAAAAAA, 0xBBBB, 0xCCCC, {1, 2, 3, 4, 5, 6, 7, 8}));
  platform.QueueGuid(std::nullopt);
  platform.QueueGuid(std::nullopt);
  const std::string first = NewTraceNo();
  EXPECT_EQ(first, "AAAAAAAABBBBcccc0102030405060708");
  EXPECT_EQ(NewTraceNo(), first);
  EXPECT_EQ(NewTraceNo(), first);

  // A fresh number from the real generator replaces it.
  const std::string second = NewTraceNo();
  EXPECT_NE(second, first);
  platform.QueueGuid(std::nullopt);
  // The failure now repeats the second number, not the first: each success replaces what is kept.
  EXPECT_EQ(NewTraceNo(), second);
}

// The real generator gives random RFC 4122 GUIDs, in the digits of their standard text form.
TEST(NewTraceNo, RealGeneratorGivesFreshRandomGuids) {
  const std::string first = NewTraceNo();
  const std::string second = NewTraceNo();
  EXPECT_NE(first, second);
  for (const std::string& trace : {first, second}) {
    EXPECT_TRUE(IsTraceNo(trace)) << trace;
    EXPECT_EQ(trace[12], '4') << trace;                                          // version 4
    EXPECT_NE(std::string("89AB").find(trace[16]), std::string::npos) << trace;  // variant
  }
}

}  // namespace
}  // namespace qevopay
