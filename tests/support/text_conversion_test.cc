#include "support/text_conversion.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "support/answer_field.h"
#include "testing/fake_platform.h"

namespace qevopay {
namespace {

using namespace std::string_literals;

// The bytes spelled out: these tests check the conversions that Gbk() and Utf8() rest on.
constexpr char kZhongUtf8[] = "\xE4\xB8\xAD";  // 中
constexpr char kZhongGbk[] = "\xD6\xD0";
constexpr char kWenUtf8[] = "\xE6\x96\x87";  // 文
constexpr char kWenGbk[] = "\xCE\xC4";
constexpr char kReplacement[] = "\xEF\xBF\xBD";  // U+FFFD
// A valid character of four UTF-8 bytes that code page 936 lacks. It becomes a single "?", while
// four invalid bytes would become four.
constexpr char kEmoji[] = "\xF0\x9F\x98\x80";    // U+1F600

// Input and expectation are std::string, not char pointers, so that a case can carry a NUL in its
// middle; such literals need the s suffix, or they would end at the NUL before the converter saw
// it.
struct ConversionCase {
  const char* name;
  std::string input;
  std::string expected;
};

TEST(Utf8ToGbk, Cases) {
  const ConversionCase cases[] = {
      {"empty", "", ""},
      {"ascii", "return_code", "return_code"},
      {"chinese", std::string(kZhongUtf8) + kWenUtf8, std::string(kZhongGbk) + kWenGbk},
      {"euro sign is one byte in code page 936", "\xE2\x82\xAC", "\x80"},
      {"invalid byte",
       "a\xFF"
       "b",
       "a?b"},
      {"each invalid byte gives one ?", "\xFF\xFE\x80", "???"},
      {"lone continuation byte", "x\xBFy", "x?y"},
      {"truncated sequence then ascii",
       "\xE4\xB8"
       "x",
       "??x"},
      {"truncated sequence at the end", std::string("a") + "\xE4\xB8", "a??"},
      {"overlong encoding", "\xC0\xAF", "??"},
      {"surrogate", "\xED\xA0\x80", "???"},
      {"beyond U+10FFFF", "\xF4\x90\x80\x80", "????"},
      {"conversion goes on after a fault", std::string(kZhongUtf8) + "\xFF" + kWenUtf8,
       std::string(kZhongGbk) + "?" + kWenGbk},
      {"emoji gives one ?", std::string("a") + kEmoji + "b", "a?b"},
      {"two emoji give two", std::string(kEmoji) + kEmoji, "??"},
      {"character outside GBK between Chinese", std::string(kZhongUtf8) + "\xE0\xB8\x81" + kWenUtf8,
       std::string(kZhongGbk) + "?" + kWenGbk},
      {"stops at NUL", "ab\0cd"s, "ab"},
      {"stops at NUL after Chinese", std::string(kZhongUtf8) + "\0"s + kWenUtf8, kZhongGbk},
      {"long ascii runs around Chinese",
       "return_code:" + std::string(kZhongUtf8) + "0123456789abcdef" + kWenUtf8 + "x",
       "return_code:" + std::string(kZhongGbk) + "0123456789abcdef" + kWenGbk + "x"},
      {"invalid byte after a long ascii run", "0123456789\xFF", "0123456789?"},
  };
  for (const ConversionCase& c : cases) EXPECT_EQ(Utf8ToGbk(c.input), c.expected) << c.name;
}

// In this direction a fault gives U+FFFD, not "?". A lead byte with an invalid trail costs one
// mark and the trail is read again by itself: 81 20 78 gives U+FFFD, a space and "x".
TEST(GbkToUtf8, Cases) {
  const ConversionCase cases[] = {
      {"empty", "", ""},
      {"ascii", "merchant_no=1", "merchant_no=1"},
      {"chinese", std::string(kZhongGbk) + kWenGbk, std::string(kZhongUtf8) + kWenUtf8},
      {"euro sign", "\x80", "\xE2\x82\xAC"},
      {"invalid byte",
       "a\xFF"
       "b",
       "a"s + kReplacement + "b"},
      {"lead byte without its trail at the end", "a\xD6", "a"s + kReplacement},
      {"lead byte with an invalid trail", "\x81 x", kReplacement + " x"s},
      {"conversion goes on after a fault", std::string(kZhongGbk) + "\xFF" + kWenGbk,
       std::string(kZhongUtf8) + kReplacement + kWenUtf8},
      {"stops at NUL", std::string(kZhongGbk) + "\0"s + kWenGbk, kZhongUtf8},
  };
  for (const ConversionCase& c : cases) EXPECT_EQ(GbkToUtf8(c.input), c.expected) << c.name;
}

// Every two-byte GBK character comes back unchanged from UTF-8.
TEST(GbkToUtf8, EveryTwoByteCharacterRoundTrips) {
  int characters = 0;
  for (int lead = 0x81; lead <= 0xFE; ++lead) {
    // Trail bytes run from 40 to FE without 7F, which makes 190 for each of the 126 lead bytes, or
    // 23940 pairs to try.
    for (int trail = 0x40; trail <= 0xFE; ++trail) {
      if (trail == 0x7F) continue;
      const std::string gbk{static_cast<char>(lead), static_cast<char>(trail)};
      const std::string utf8 = GbkToUtf8(gbk);
      // An unassigned pair has no character to return to, so it is left out of the count instead
      // of failing the test.
      if (utf8.find(kReplacement) != std::string::npos) continue;  // unassigned
      ++characters;
      ASSERT_EQ(Utf8ToGbk(utf8), gbk) << std::hex << lead << ' ' << trail;
    }
  }
  // Keeps the skip above honest: a converter that answered U+FFFD for everything would skip each
  // pair and otherwise pass.
  EXPECT_GT(characters, 20000);
}

// The headers before the object and the line end after it must both go. Inside it only the Chinese
// text changes, from six bytes to four, so the result is two bytes shorter than the
// Content-Length.
TEST(JsonUtf8ToGbk, FullHttpAnswerGivesExactlyTheObject) {
  const std::string object = "{\"return_code\":\"01\",\"return_msg\":\""s + kZhongUtf8 + kWenUtf8 +
                             "\",\"qr_code\":\"https://qr.example/x?a=1&b=2\"}";
  const std::string answer =
      "HTTP/1.1 200 OK\r\n"
      "Content-Type: application/json;charset=UTF-8\r\n"
      "Content-Length: " +
      std::to_string(object.size()) + "\r\n\r\n" + object + "\r\n";
  EXPECT_EQ(JsonUtf8ToGbk(answer), "{\"return_code\":\"01\",\"return_msg\":\""s + kZhongGbk +
                                       kWenGbk +
                                       "\",\"qr_code\":\"https://qr.example/x?a=1&b=2\"}");
}

TEST(JsonUtf8ToGbk, Pieces) {
  const ConversionCase cases[] = {
      {"empty", "", ""},
      {"no brace gives the first byte", "HTTP/1.1 502 Bad Gateway\r\n\r\nBad Gateway", "H"},
      {"a closing brace alone gives the first byte", "x}y", "x"},
      {"flat object", "{\"a\":\"1\"}", "{\"a\":\"1\"}"},
      {"text after the object is dropped", "pre{\"a\":\"1\"}post{\"b\":\"2\"}", "{\"a\":\"1\"}"},
      {"closing brace before the first opening one", "}{\"a\":\"1\"}", "{\"a\":\"1\"}"},
      {"nested object comes back whole", "{\"a\":{\"b\":{\"c\":\"1\"}},\"d\":\"2\"}tail",
       "{\"a\":{\"b\":{\"c\":\"1\"}},\"d\":\"2\"}"},
      {"closing brace inside a string", "{\"msg\":\"a}b\",\"c\":\"1\"}x",
       "{\"msg\":\"a}b\",\"c\":\"1\"}"},
      {"opening brace inside a string", "{\"msg\":\"{{\",\"c\":\"1\"}x",
       "{\"msg\":\"{{\",\"c\":\"1\"}"},
      {"escaped quote inside a string", "{\"msg\":\"say \\\"}\\\" now\",\"c\":\"1\"}x",
       "{\"msg\":\"say \\\"}\\\" now\",\"c\":\"1\"}"},
      {"escaped backslash ends before the quote", "{\"msg\":\"back\\\\\"}x",
       "{\"msg\":\"back\\\\\"}"},
      {"three backslashes escape the quote", "{\"m\":\"x\\\\\\\"}\",\"c\":\"1\"}tail",
       "{\"m\":\"x\\\\\\\"}\",\"c\":\"1\"}"},
      {"escaped quote right after the opening one", "{\"m\":\"\\\"}\"}x", "{\"m\":\"\\\"}\"}"},
      {"brace inside a key", "{\"}\":\"1\"}x", "{\"}\":\"1\"}"},
      {"never closed gives the rest", "HTTP/1.1 200 OK\r\n\r\n{\"a\":{\"b\":\"1\"}",
       "{\"a\":{\"b\":\"1\"}"},
      {"string never closed gives the rest", "{\"a\":\"}}}", "{\"a\":\"}}}"},
      {"stops at NUL", "{\"a\":\"1\0\"}"s, "{\"a\":\"1"},
      {"NUL before the opening brace", "x\0{\"a\":\"1\"}"s, "x"},
      {"invalid bytes inside the object", "{\"a\":\"\xFF\"}", "{\"a\":\"?\"}"},
  };
  for (const ConversionCase& c : cases) EXPECT_EQ(JsonUtf8ToGbk(c.input), c.expected) << c.name;
}

// A piece of more than 4095 bytes is cut at 4095, or just before when that would split a
// UTF-8 character.
TEST(JsonUtf8ToGbk, LongPieceIsCutOnACharacterBoundary) {
  struct CutCase {
    const char* name;
    std::size_t filler;  // ASCII bytes after "{" before `character`
    std::string character;
    std::string expected_tail;
    // Counted in GBK bytes, after conversion, whereas the cut is made on the UTF-8 bytes. With
    // 4091 filler bytes, "{" and the Chinese character make 4092 + 3 = 4095 bytes and just fit;
    // the character then shrinks to two bytes, which gives 4094.
    std::size_t expected_size;
  };
  const CutCase cases[] = {
      {"exactly 4095 bytes closed", 4093, "}", "x}", 4095},
      {"ascii at the limit", 5000, "", "xx", 4095},
      {"Chinese character ends at the limit", 4091, kZhongUtf8, kZhongGbk, 4094},
      {"Chinese character split after its first byte", 4094, kZhongUtf8, "xx", 4095},
      {"Chinese character split after its second byte", 4093, kZhongUtf8, "xx", 4094},
      {"emoji ends at the limit", 4090, kEmoji, "x?", 4092},
      {"emoji split after its first byte", 4094, kEmoji, "xx", 4095},
      {"emoji split after its third byte", 4092, kEmoji, "xx", 4093},
  };
  for (const CutCase& c : cases) {
    // The trailing "y" bytes carry the text past the limit. None may appear in a result, so the
    // expected tails end in the filler or in the character itself.
    const std::string text = "{" + std::string(c.filler, 'x') + c.character + std::string(50, 'y');
    const std::string piece = JsonUtf8ToGbk(text);
    EXPECT_EQ(piece.size(), c.expected_size) << c.name;
    EXPECT_EQ(piece.substr(piece.size() - c.expected_tail.size()), c.expected_tail) << c.name;
    EXPECT_EQ(piece.front(), '{') << c.name;
  }
}

// The limit is in bytes, and a two-byte character that would cross it is dropped whole: two such
// characters cut at 3 leave the first, cut at 1 nothing. The scan has to go from the front, as 80
// stands alone: taken for a lead byte it would pair with the D6 after it and give half a
// character.
TEST(CutGbk, NeverSplitsATwoByteCharacter) {
  struct CutCase {
    std::string gbk;
    std::size_t limit;
    std::string expected;
  };
  const std::string zhongwen = std::string(kZhongGbk) + kWenGbk;
  const CutCase cases[] = {
      {"", 64, ""},
      {"abc", 64, "abc"},
      {"abc", 2, "ab"},
      {zhongwen, 4, zhongwen},
      {zhongwen, 3, kZhongGbk},
      {zhongwen, 1, ""},
      {"a" + zhongwen, 2, "a"},
      {"a" + zhongwen, 3, "a" + std::string(kZhongGbk)},
      {"\x80" + zhongwen, 2, "\x80"},  // the euro sign is one byte
      {"ab\xD6", 3, "ab\xD6"},         // a lead byte without trail counts alone
  };
  for (const CutCase& c : cases) {
    EXPECT_EQ(CutGbk(c.gbk, c.limit), c.expected) << c.gbk.size() << " bytes, limit " << c.limit;
  }
}

// Reads in binary mode so that line ends and invalid bytes reach the converter unchanged. A file
// that can't be opened gives the empty string.
std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Outside inputs, wrapped as the body of an HTTP answer: the cut and the field reader give a
// text within their bounds whatever the body holds.
TEST(JsonUtf8ToGbk, JsonTestSuiteInputsGiveATextAndNoCrash) {
  const std::filesystem::path folder =
      std::filesystem::path(QEVOPAY_TESTDATA_DIR) / "json-test-suite" / "test_parsing";
  if (!std::filesystem::is_directory(folder)) {
    // A run with CI set in its environment must have the inputs, so there their absence is a
    // failure and not a skip that could go unnoticed.
    if (std::getenv("CI") != nullptr) FAIL() << "test inputs missing: " << folder;
    GTEST_SKIP() << "test inputs missing (a plain clone has none): " << folder;
  }
  testing::FakePlatform platform;
  std::vector<std::filesystem::path> files;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    if (entry.is_regular_file()) files.push_back(entry.path());
  }
  // A directory iterator has no fixed order; sorting makes failures come in the same order on each
  // machine.
  std::sort(files.begin(), files.end());
  // An empty folder would otherwise pass without a single check.
  ASSERT_FALSE(files.empty());
  for (const auto& file : files) {
    const std::string body = ReadFile(file);
    const std::string answer =
        "HTTP/1.1 200 OK\r\nContent-Type: application/json;charset=UTF-8\r\n\r\n" + body;
    const std::string gbk = JsonUtf8ToGbk(answer);
    const std::string name = file.filename().string();
    // The headers hold no brace, so a body without one still gives the "H" of "HTTP"; the result
    // is never empty, even for an empty file.
    EXPECT_FALSE(gbk.empty()) << name;
    EXPECT_LE(gbk.size(), kJsonPieceLimit) << name;
    const std::string value = GetAnswerField("return_code", gbk);
    EXPECT_LE(value.size(), kAnswerFieldLimit) << name;

    // A valid ASCII object alone in its file comes back exactly, whatever it nests.
    std::string trimmed = body;
    // For a body of white space alone the search gives npos and this erases everything. The next
    // search then gives npos too, and npos + 1 wraps to 0, which is a valid start for erasing an
    // empty string.
    trimmed.erase(0, trimmed.find_first_not_of(" \t\r\n"));
    trimmed.erase(trimmed.find_last_not_of(" \t\r\n") + 1);
    // Non-ASCII text would come back in other bytes, and a NUL would end the piece early, so
    // neither can be compared with the input. The cast matters where char is signed: there a byte
    // such as E4 is negative and would pass as below 80.
    const bool ascii = std::all_of(body.begin(), body.end(), [](char c) {
      return static_cast<unsigned char>(c) < 0x80 && c != '\0';
    });
    // The suite starts the names of its valid inputs with "y_". Those whose top level is an array
    // are left out, because the piece would start at the first object inside.
    if (name.starts_with("y_") && trimmed.starts_with("{") && ascii) {
      EXPECT_EQ(gbk, trimmed) << name;
    }
  }
}

}  // namespace
}  // namespace qevopay
