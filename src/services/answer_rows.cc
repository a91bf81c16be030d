/*
 * Reads the codes out of a gateway answer and tests them against the pattern of one table row.
 */
#include "services/answer_rows.h"

#include "support/answer_field.h"

namespace qevopay {

bool Contains(std::string_view answer, std::string_view key) {
  return answer.find(key) != std::string_view::npos;
}

AnswerCodes ReadReturnCode(std::string_view answer, bool searches_return_code,
                           bool reads_return_msg) {
  AnswerCodes codes;
  if (searches_return_code && !Contains(answer, "return_code")) {
    codes.has_return_code = false;
    return codes;
  }
  codes.return_code = GetAnswerField("return_code", answer);
  if (reads_return_msg) codes.return_msg = GetAnswerField("return_msg", answer);
  return codes;
}

void ReadResultCode(std::string_view answer, AnswerCodes* codes) {
  if (codes->return_code == "01") codes->result_code = GetAnswerField("result_code", answer);
}

bool Matches(const AnswerPattern& pattern, const AnswerCodes& codes) {
  // The two kinds never cross: a row for answers without return_code matches nothing else, and
  // even an empty pattern fails when has_return_code is false.
  if (!codes.has_return_code || pattern.when_no_return_code) {
    return !codes.has_return_code && pattern.when_no_return_code;
  }
  if (pattern.return_code != nullptr && codes.return_code != pattern.return_code) return false;
  if (pattern.return_msg != nullptr && codes.return_msg != pattern.return_msg->str()) {
    return false;
  }
  // The pattern's result_code is ignored unless return_code is 01, so a pattern naming just
  // result_code 03 also matches return_code 04.
  return codes.return_code != "01" || pattern.result_code == nullptr ||
         codes.result_code == pattern.result_code;
}

}  // namespace qevopay
