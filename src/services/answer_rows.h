// The rows by which the services decide what a gateway answer means. A table's rows are tried
// in order and the first whose pattern matches the answer's codes applies; the codes are read
// as GetAnswerField reads them, each missing one with its line in the log.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "support/gbk_text.h"

namespace qevopay {

struct AnswerPattern {
  // Matches an answer that holds no "return_code" at all (a plain search), and only that.
  bool when_no_return_code = false;
  // The return_code it matches, or nullptr for any.
  const char* return_code = nullptr;
  // The return_msg it matches, or nullptr for any.
  const GbkText* return_msg = nullptr;
  // The result_code it matches, or nullptr for any; compared for return_code "01" only.
  const char* result_code = nullptr;
};

struct AnswerCodes {
  bool has_return_code = true;
  std::string return_code;
  std::string return_msg;   // read only where a table asks for it
  std::string result_code;  // read only for return_code "01"
};

// Whether `answer` holds `key` anywhere (a plain, case-sensitive search).
bool Contains(std::string_view answer, std::string_view key);

// return_code, and return_msg where `reads_return_msg`. Where `searches_return_code` and the
// answer holds no "return_code", nothing is read and has_return_code is false.
AnswerCodes ReadReturnCode(std::string_view answer, bool searches_return_code,
                           bool reads_return_msg);

// result_code, for return_code "01"; otherwise nothing is read.
void ReadResultCode(std::string_view answer, AnswerCodes* codes);

bool Matches(const AnswerPattern& pattern, const AnswerCodes& codes);

// The first row whose `match` matches, or nullptr.
template <typename Row>
const Row* FirstMatch(std::span<const Row> rows, const AnswerCodes& codes) {
  for (const Row& row : rows) {
    if (Matches(row.match, codes)) return &row;
  }
  return nullptr;
}

}  // namespace qevopay
