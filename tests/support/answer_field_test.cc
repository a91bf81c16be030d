/*
 * Pins down how GetAnswerField reads a string member out of a GBK answer: the value it gives, the
 * cut at 64 bytes, and the log line written when nothing usable is found. Cases are written in
 * UTF-8 and converted on the way in, and expectations are converted the same way. The table and
 * the one-letter test go through Check, which compares both value and log. The last two tests call
 * the function directly, one for a cut inside a character and one for repeated reads under a
 * single platform.
 */
#include "support/answer_field.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testing/fake_platform.h"

namespace qevopay {
namespace {

using testing::FakePlatform;
using testing::Gbk;

struct FieldCase {
  const char* name;
  std::string answer;  // readable UTF-8, handed over in GBK
  const char* key;
  // A single space stands for a missing value, while a member that is present but empty gives ""
  // and logs nothing.
  std::string expected;  // readable UTF-8, expected in GBK
  bool missing_line;     // one missing-field line naming the key
};

void Check(const FieldCase& c) {
  // Made anew for each case and before the read, so the log compared below holds this case's lines
  // alone.
  FakePlatform platform;
  EXPECT_EQ(GetAnswerField(c.key, Gbk(c.answer)), Gbk(c.expected)) << c.name;
  const std::vector<std::string> expected_lines =
      c.missing_line ? std::vector<std::string>{Gbk(std::string("字段缺失:") + c.key)}
                     : std::vector<std::string>{};
  EXPECT_EQ(platform.LogMessages(), expected_lines) << c.name;
}

TEST(GetAnswerField, Cases) {
  const std::string value64(64, 'q');
  // Two rows differ only in whether the exact key text occurs anywhere: {"Return_Code":"01"} alone
  // misses return_code, but the same member is found once return_msg's value contains
  // "return_code". The 65-byte row ends in z, so a lost cut would show as an extra z.
  const FieldCase cases[] = {
      {"member found", R"({"return_code":"01","result_code":"03"})", "result_code", "03", false},
      {"missing key", R"({"return_code":"02","return_msg":"订单信息不存在！"})", "result_code", " ",
       true},
      {"empty value", R"({"return_code":"01","result_code":""})", "result_code", "", false},
      {"duplicate members give the first", R"({"result_code":"01","result_code":"02"})",
       "result_code", "01", false},
      {"key found in a value, member found without regard to case",
       R"({"Return_Code":"01","return_msg":"return_code有误"})", "return_code", "01", false},
      {"member spelled in other case only", R"({"Return_Code":"01"})", "return_code", " ", true},
      {"Chinese value", R"({"return_code":"02","return_msg":"订单信息不存在！"})", "return_msg",
       "订单信息不存在！", false},
      {"value of exactly 64 bytes", R"({"qr_code":")" + value64 + R"("})", "qr_code", value64,
       false},
      {"value of 65 bytes is cut to 64", R"({"qr_code":")" + value64 + R"(z"})", "qr_code", value64,
       false},
      {"value written with escapes",
       R"({"return_msg":"\u8ba2\u5355\u4fe1\u606f\u4e0d\u5b58\u5728\uff01"})", "return_msg",
       "订单信息不存在！", false},
      {"escaped quote and backslash", R"({"return_msg":"a\"b\\c"})", "return_msg", "a\"b\\c",
       false},
      {"text before the object is skipped", " \r\n\t{\"return_code\":\"01\"}", "return_code", "01",
       false},
      {"number value", R"({"return_code":1})", "return_code", " ", true},
      {"null value", R"({"return_code":null})", "return_code", " ", true},
      {"true value", R"({"return_code":true})", "return_code", " ", true},
      {"object value", R"({"return_code":{"a":"01"}})", "return_code", " ", true},
      {"array value", R"({"return_code":["01"]})", "return_code", " ", true},
      {"answer is an array", R"(["return_code","01"])", "return_code", " ", true},
      {"not JSON", "return_code=01&return_msg=ok", "return_code", " ", true},
      {"object cut before its end", R"({"return_code":"01","data":{"a":"b")", "return_code", " ",
       true},
      {"key only in a nested object", R"({"data":{"return_code":"01"}})", "return_code", " ", true},
  };
  for (const FieldCase& c : cases) Check(c);
}

// "H" is what is left of an answer without JSON: no key is found in it.
TEST(GetAnswerField, OneLetterAnswerGivesTheMissingValueForEveryKey) {
  for (const char* key : {"return_code", "return_msg", "result_code", "out_trade_no", "qr_code"}) {
    Check({"H", "H", key, " ", true});
  }
}

// "a" and 32 Chinese characters take 65 GBK bytes; 64 would end inside the last character.
TEST(GetAnswerField, CutNeverSplitsAGbkCharacter) {
  std::string characters;
  for (int i = 0; i < 32; ++i) characters += "中";
  const std::string answer = R"({"return_msg":"a)" + characters + R"("})";
  FakePlatform platform;
  const std::string value = GetAnswerField("return_msg", Gbk(answer));
  // The substring counts UTF-8 bytes, three per character, so 31 * 3 keeps 31 whole characters. In
  // GBK they take two bytes each: 1 + 31 * 2 = 63, one short of the limit.
  EXPECT_EQ(value, Gbk("a" + characters.substr(0, 31 * 3)));
  EXPECT_EQ(value.size(), 63u);
}

TEST(GetAnswerField, EveryMissingReadWritesItsOwnLine) {
  // One platform spans both reads, so a second miss of the same key that went unlogged would leave
  // one line instead of two.
  FakePlatform platform;
  const std::string answer = Gbk(R"({"return_code":"02"})");
  EXPECT_EQ(GetAnswerField("result_code", answer), " ");
  EXPECT_EQ(GetAnswerField("result_code", answer), " ");
  EXPECT_EQ(platform.LogMessages(),
            (std::vector<std::string>{Gbk("字段缺失:result_code"), Gbk("字段缺失:result_code")}));
}

}  // namespace
}  // namespace qevopay
