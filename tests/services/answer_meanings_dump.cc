// Prints the table of what each answer means per function as JSON (UTF-8), for the tests of
// the wrappers that are not C++: the Python package, the README and the callers' guide read
// their answers against every row.
//
// Each row: function, source ("library", "blank", "gateway", "other"), text (the library's
// answer in UTF-8) and text_gbk (its bytes in hexadecimal; for the blank answer too, so that the
// wrappers check their copies of both against the core), kind, return_code, result_code,
// return_msg (null where any matches), echoes_call_trace (true where only an answer whose
// terminal_trace is the call's own matches), meaning, note.
#include <cjson/cJSON.h>

#include <cstdio>
#include <string>

#include "gateway/answers.h"
#include "services/answer_meanings.h"
#include "support/text_conversion.h"

namespace {

const char* SourceName(qevopay::AnswerSource source) {
  switch (source) {
    case qevopay::AnswerSource::kLibrary:
      return "library";
    case qevopay::AnswerSource::kBlank:
      return "blank";
    case qevopay::AnswerSource::kGateway:
      return "gateway";
    case qevopay::AnswerSource::kOther:
      return "other";
  }
  return "other";
}

std::string Hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string hex;
  for (const char byte : bytes) {
    hex += kDigits[static_cast<unsigned char>(byte) >> 4];
    hex += kDigits[static_cast<unsigned char>(byte) & 0xf];
  }
  return hex;
}

void AddText(cJSON* row, const char* name, const char* text) {
  if (text != nullptr) {
    cJSON_AddStringToObject(row, name, text);
  } else {
    cJSON_AddNullToObject(row, name);
  }
}

}  // namespace

int main() {
  cJSON* rows = cJSON_CreateArray();
  for (const qevopay::AnswerMeaningRow& meaning : qevopay::AnswerMeanings()) {
    cJSON* row = cJSON_CreateObject();
    cJSON_AddStringToObject(row, "function", meaning.function);
    cJSON_AddStringToObject(row, "source", SourceName(meaning.source));
    const bool own = meaning.source == qevopay::AnswerSource::kLibrary;
    const std::string text = own ? qevopay::GbkToUtf8(meaning.text) : std::string();
    AddText(row, "text", own ? text.c_str() : nullptr);
    const bool blank = meaning.source == qevopay::AnswerSource::kBlank;
    const std::string hex = Hex(blank ? qevopay::BlankAnswer() : meaning.text);
    AddText(row, "text_gbk", own || blank ? hex.c_str() : nullptr);
    AddText(row, "kind", meaning.kind);
    AddText(row, "return_code", meaning.return_code);
    AddText(row, "result_code", meaning.result_code);
    AddText(row, "return_msg", meaning.return_msg);
    cJSON_AddBoolToObject(row, "echoes_call_trace", meaning.echoes_call_trace);
    cJSON_AddStringToObject(row, "meaning", qevopay::MeaningName(meaning.meaning));
    cJSON_AddStringToObject(row, "note", meaning.note);
    cJSON_AddItemToArray(rows, row);
  }
  char* printed = cJSON_Print(rows);
  const bool written = printed != nullptr && std::fputs(printed, stdout) >= 0 &&
                       std::fputs("\n", stdout) >= 0 && std::fflush(stdout) == 0;
  cJSON_free(printed);
  cJSON_Delete(rows);
  return written ? 0 : 1;
}
