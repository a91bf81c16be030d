// The table of what each answer means per function: its shape, its texts, and the readings of
// every answer against it by the C++ header and by the command line's exit statuses (the
// Python package and the README are checked against the same rows through
// answer_meanings_dump).
#include "services/answer_meanings.h"

#include <cjson/cJSON.h>
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <utility>
#include <vector>

#include "answer_reading.h"
#include "gateway/answers.h"
#include "qevopay.hpp"
#include "support/text_conversion.h"

namespace qevopay::testing {
namespace {

const char* const kFunctions[] = {"BarcodePay", "PrePay", "Query",      "CancelPay",
                                  "ClosePay",   "Refund", "PayService", "PrepayService"};
const std::string kBlankAnswer(4095, ' ');
// The terminal_trace the answers are read for: the call's own.
const std::string kCallTrace = "CALLTRACE1";

std::vector<const AnswerMeaningRow*> RowsOf(std::string_view function) {
  std::vector<const AnswerMeaningRow*> rows;
  for (const AnswerMeaningRow& row : AnswerMeanings()) {
    if (row.function == function) rows.push_back(&row);
  }
  return rows;
}

std::string StringMember(const cJSON* object, const char* name) {
  const cJSON* member = cJSON_GetObjectItemCaseSensitive(object, name);
  return cJSON_IsString(member) ? member->valuestring : "";
}

// The table read as its header says: the library's texts and the blank answer first, then the
// gateway's codes, then the row for any other answer. The call's terminal_trace is kCallTrace.
const AnswerMeaningRow& ReadByTable(std::string_view function, const std::string& gbk) {
  const std::vector<const AnswerMeaningRow*> rows = RowsOf(function);
  for (const AnswerMeaningRow* row : rows) {
    if (row->source == AnswerSource::kLibrary && gbk == row->text) return *row;
    if (row->source == AnswerSource::kBlank && gbk == kBlankAnswer) return *row;
  }
  cJSON* parsed = cJSON_Parse(GbkToUtf8(gbk).c_str());
  const AnswerMeaningRow* found = nullptr;
  if (cJSON_IsObject(parsed) &&
      cJSON_IsString(cJSON_GetObjectItemCaseSensitive(parsed, "return_code"))) {
    const std::string return_code = StringMember(parsed, "return_code");
    for (const AnswerMeaningRow* row : rows) {
      if (row->source != AnswerSource::kGateway || return_code != row->return_code) continue;
      if (return_code == "01" && row->result_code != nullptr &&
          StringMember(parsed, "result_code") != row->result_code) {
        continue;
      }
      if (row->return_msg != nullptr && StringMember(parsed, "return_msg") != row->return_msg) {
        continue;
      }
      if (row->echoes_call_trace && StringMember(parsed, "terminal_trace") != kCallTrace) {
        continue;
      }
      found = row;
      break;
    }
  }
  cJSON_Delete(parsed);
  if (found != nullptr) return *found;
  return *rows.back();
}

std::string CodesAnswer(const char* return_code, const char* result_code,
                        const std::string& return_msg, const std::string& trace = "") {
  std::string json =
      std::string(R"({"return_code":")") + return_code + R"(","return_msg":")" + return_msg + "\"";
  if (result_code != nullptr) json += std::string(R"(,"result_code":")") + result_code + "\"";
  if (!trace.empty()) json += R"(,"terminal_trace":")" + trace + "\"";
  return Utf8ToGbk(json + "}");
}

// Every answer a function might hand back, in GBK: each library text of the table (under every
// function, not only its own), the blank answer, the codes of every row, and answers that no
// row names.
std::vector<std::string> Samples() {
  std::vector<std::string> samples = {kBlankAnswer, "H", "{}", Utf8ToGbk(R"({"return_code":"05"})"),
                                      Utf8ToGbk(R"({"return_code":"01"})"),
                                      Utf8ToGbk(R"({"return_msg":"x"})"),
                                      // "订单信息不存在！" as \u escapes.
                                      R"({"return_code":"02","return_msg":"\u8ba2\u5355\u4fe1)"
                                      R"(\u606f\u4e0d\u5b58\u5728\uff01"})"};
  for (const AnswerMeaningRow& row : AnswerMeanings()) {
    if (row.source == AnswerSource::kLibrary) samples.emplace_back(row.text);
    if (row.source != AnswerSource::kGateway) continue;
    const std::string message = row.return_msg != nullptr ? row.return_msg : "x";
    // With no terminal_trace, the call's own, and a query's.
    for (const std::string& trace : {std::string(), kCallTrace, std::string("QUERYTRACE")}) {
      samples.push_back(CodesAnswer(row.return_code, row.result_code, message, trace));
      if (row.result_code == nullptr) {
        samples.push_back(CodesAnswer(row.return_code, "77", message, trace));
        samples.push_back(CodesAnswer(row.return_code, "01", message, trace));
      }
      samples.push_back(CodesAnswer(row.return_code, row.result_code, "订单信息不存在！", trace));
    }
  }
  return samples;
}

std::string KindName(Kind kind) {
  switch (kind) {
    case Kind::gateway:
      return "gateway";
    case Kind::unknown:
      return "unknown";
    case Kind::not_sent:
      return "not sent";
    case Kind::transfer_failed:
      return "transfer failed";
    case Kind::too_long:
      return "too long";
    case Kind::prepay_failed:
      return "prepay failed";
    case Kind::blank:
      return "blank";
    case Kind::not_json:
      return "not JSON";
  }
  return "?";
}

std::string MeaningOf(qevopay::Meaning meaning) {
  switch (meaning) {
    case qevopay::Meaning::paid:
      return MeaningName(AnswerMeaning::kPaid);
    case qevopay::Meaning::qr_code_made:
      return MeaningName(AnswerMeaning::kQrCodeMade);
    case qevopay::Meaning::done:
      return MeaningName(AnswerMeaning::kDone);
    case qevopay::Meaning::failed:
      return MeaningName(AnswerMeaning::kFailed);
    case qevopay::Meaning::refused:
      return MeaningName(AnswerMeaning::kRefused);
    case qevopay::Meaning::unknown:
      return MeaningName(AnswerMeaning::kUnknown);
    case qevopay::Meaning::not_sent:
      return MeaningName(AnswerMeaning::kNotSent);
    case qevopay::Meaning::too_long:
      return MeaningName(AnswerMeaning::kTooLong);
  }
  return "?";
}

TEST(AnswerMeanings, EveryFunctionHasItsRowsAndEndsWithAnyOtherAnswer) {
  std::set<std::string> named;
  for (const char* function : kFunctions) {
    SCOPED_TRACE(function);
    const std::vector<const AnswerMeaningRow*> rows = RowsOf(function);
    ASSERT_FALSE(rows.empty());
    EXPECT_EQ(rows.back()->source, AnswerSource::kOther);
    EXPECT_EQ(rows.back()->meaning, AnswerMeaning::kUnknown);
    std::set<std::string_view> texts;
    for (const AnswerMeaningRow* row : rows) {
      EXPECT_NE(row->note, nullptr);
      if (row->source == AnswerSource::kOther) {
        EXPECT_EQ(row, rows.back());
      }
      if (row->source == AnswerSource::kLibrary) {
        EXPECT_TRUE(texts.insert(row->text).second) << GbkToUtf8(row->text);
        EXPECT_NE(row->kind, nullptr);
      }
      if (row->source == AnswerSource::kGateway) {
        EXPECT_NE(row->return_code, nullptr);
      } else {
        EXPECT_FALSE(row->echoes_call_trace);
      }
    }
    named.insert(function);
  }
  for (const AnswerMeaningRow& row : AnswerMeanings()) {
    EXPECT_TRUE(named.count(row.function)) << row.function;
  }
}

TEST(AnswerMeanings, LibraryTextsAreTheLibrarysAnswers) {
  EXPECT_EQ(GbkToUtf8(kAnswerPrepayFailedNoReturnCode.str()),
            R"({"return_code":"02","return_msg":"prepay预支付异常:return_code为空"})");
  EXPECT_EQ(GbkToUtf8(kAnswerPrepayFailedReturnCode03.str()),
            R"({"return_code":"02","return_msg":"prepay预支付异常:return_code异常"})");
  const std::set<std::string_view> answers = {kAnswerOutcomeUnknown.str(),
                                              kAnswerNotSent03.str(),
                                              kAnswerNotSent04.str(),
                                              kAnswerTransferFailed.str(),
                                              kAnswerTooLong.str(),
                                              kAnswerPrepayFailedNoReturnCode.str(),
                                              kAnswerPrepayFailedReturnCode03.str()};
  EXPECT_EQ(BlankAnswer(), kBlankAnswer);
  for (const AnswerMeaningRow& row : AnswerMeanings()) {
    if (row.source == AnswerSource::kLibrary) {
      EXPECT_TRUE(answers.count(row.text)) << row.function << ": " << GbkToUtf8(row.text);
    }
  }
}

// The cells on which a double charge or an unpaid sale hangs, spelled out.
TEST(AnswerMeanings, CellsThatDecideMoney) {
  struct Cell {
    const char* function;
    std::string answer;
    AnswerMeaning meaning;
  };
  const Cell cells[] = {
      {"BarcodePay", kAnswerNotSent03.c_str(), AnswerMeaning::kNotSent},
      {"PayService", kAnswerNotSent04.c_str(), AnswerMeaning::kNotSent},
      {"PayService", kAnswerNotSent03.c_str(), AnswerMeaning::kUnknown},
      {"PrepayService", kAnswerNotSent03.c_str(), AnswerMeaning::kUnknown},
      {"PrepayService", kAnswerNotSent04.c_str(), AnswerMeaning::kUnknown},
      {"PayService", kBlankAnswer, AnswerMeaning::kUnknown},
      {"PrepayService", kBlankAnswer, AnswerMeaning::kUnknown},
      {"Refund", kAnswerTransferFailed.c_str(), AnswerMeaning::kUnknown},
      {"PrePay", CodesAnswer("01", "01", "x"), AnswerMeaning::kQrCodeMade},
      {"Query", CodesAnswer("01", "01", "x"), AnswerMeaning::kPaid},
      {"PayService", CodesAnswer("01", "99", "x"), AnswerMeaning::kUnknown},
      {"PayService", CodesAnswer("02", nullptr, "订单信息不存在！"), AnswerMeaning::kUnknown},
      {"PayService", CodesAnswer("02", nullptr, "余额不足", kCallTrace), AnswerMeaning::kRefused},
      {"PayService", CodesAnswer("02", nullptr, "签名错误", "QUERYTRACE"), AnswerMeaning::kUnknown},
      {"PayService", CodesAnswer("02", nullptr, "余额不足"), AnswerMeaning::kUnknown},
      {"PayService", CodesAnswer("02", nullptr, "订单信息不存在！", kCallTrace),
       AnswerMeaning::kUnknown},
      {"BarcodePay", CodesAnswer("02", nullptr, "余额不足"), AnswerMeaning::kRefused},
      {"PrepayService", CodesAnswer("02", nullptr, "x", kCallTrace), AnswerMeaning::kRefused},
      {"PrepayService", CodesAnswer("02", nullptr, "x", "QUERYTRACE"), AnswerMeaning::kUnknown},
      {"PrepayService", kAnswerPrepayFailedReturnCode03.c_str(), AnswerMeaning::kFailed},
  };
  for (const Cell& cell : cells) {
    EXPECT_EQ(ReadByTable(cell.function, cell.answer).meaning, cell.meaning)
        << cell.function << ": " << GbkToUtf8(cell.answer);
  }
}

TEST(AnswerMeanings, CppHeaderReadsEveryAnswerAsTheTable) {
  const std::vector<std::string> samples = Samples();
  for (const char* function : kFunctions) {
    for (const std::string& sample : samples) {
      const AnswerMeaningRow& row = ReadByTable(function, sample);
      const Answer answer = detail::ReadAnswer(function, sample.c_str(), Stamp{kCallTrace, "1"});
      SCOPED_TRACE(std::string(function) + ": " + GbkToUtf8(sample) + " -> " + row.note);
      EXPECT_EQ(MeaningOf(answer.meaning()), MeaningName(row.meaning));
      EXPECT_EQ(answer.paid(), row.meaning == AnswerMeaning::kPaid);
      EXPECT_EQ(answer.uncertain(), row.meaning == AnswerMeaning::kUnknown);
      EXPECT_EQ(answer.ok(), row.meaning == AnswerMeaning::kPaid ||
                                 row.meaning == AnswerMeaning::kDone ||
                                 row.meaning == AnswerMeaning::kQrCodeMade);
      switch (row.source) {
        case AnswerSource::kLibrary:
        case AnswerSource::kBlank:
          EXPECT_EQ(KindName(answer.kind()), row.kind);
          break;
        case AnswerSource::kGateway:
          EXPECT_EQ(answer.kind(), Kind::gateway);
          break;
        case AnswerSource::kOther:
          EXPECT_TRUE(answer.kind() == Kind::gateway || answer.kind() == Kind::not_json ||
                      answer.kind() == Kind::blank);
          break;
      }
    }
  }
}

TEST(AnswerMeanings, CppHeaderKnowsTheLibraryTextsOfEachFunctionAndNoOthers) {
  std::set<std::pair<std::string, std::string>> table;
  for (const AnswerMeaningRow& row : AnswerMeanings()) {
    if (row.source == AnswerSource::kLibrary) {
      table.emplace(row.function, std::string(row.text) + "/" + row.kind);
    }
  }
  std::set<std::pair<std::string, std::string>> header;
  for (const detail::OwnAnswer& own : detail::kOwnAnswers) {
    header.emplace(own.function, std::string(own.gbk) + "/" + KindName(own.kind));
  }
  EXPECT_EQ(header, table);
}

// The header's copies of the library's answers carry the core's texts under the core's names,
// and its meaning names are the table's.
TEST(AnswerMeanings, CppHeaderCopiesTheCoresAnswersAndNames) {
  const std::pair<std::string_view, const GbkText*> copies[] = {
      {detail::kOutcomeUnknownGbk, &kAnswerOutcomeUnknown},
      {detail::kNotSent03Gbk, &kAnswerNotSent03},
      {detail::kNotSent04Gbk, &kAnswerNotSent04},
      {detail::kTransferFailedGbk, &kAnswerTransferFailed},
      {detail::kTooLongGbk, &kAnswerTooLong},
      {detail::kPrepayFailedNoReturnCodeGbk, &kAnswerPrepayFailedNoReturnCode},
      {detail::kPrepayFailedReturnCode03Gbk, &kAnswerPrepayFailedReturnCode03},
  };
  for (const auto& [copy, core] : copies) EXPECT_EQ(copy, core->str()) << GbkToUtf8(core->str());
  EXPECT_EQ(detail::kBlankAnswerSize, kBlankAnswerSize);
  for (const qevopay::Meaning meaning :
       {qevopay::Meaning::paid, qevopay::Meaning::qr_code_made, qevopay::Meaning::done,
        qevopay::Meaning::failed, qevopay::Meaning::refused, qevopay::Meaning::unknown,
        qevopay::Meaning::not_sent, qevopay::Meaning::too_long}) {
    EXPECT_EQ(qevopay::meaning_name(meaning), MeaningOf(meaning));
  }
}

// The statuses README and the program's help give for each meaning.
int ExitStatusFor(AnswerMeaning meaning) {
  switch (meaning) {
    case AnswerMeaning::kPaid:
    case AnswerMeaning::kQrCodeMade:
    case AnswerMeaning::kDone:
      return 0;
    case AnswerMeaning::kUnknown:
      return 3;
    case AnswerMeaning::kNotSent:
      return 4;
    case AnswerMeaning::kFailed:
    case AnswerMeaning::kRefused:
      return 5;
    case AnswerMeaning::kTooLong:
      return 6;
  }
  return -1;
}

TEST(AnswerMeanings, CommandLineExitsAsTheTable) {
  const std::vector<std::string> samples = Samples();
  for (const char* function : kFunctions) {
    for (const std::string& sample : samples) {
      const AnswerMeaningRow& row = ReadByTable(function, sample);
      SCOPED_TRACE(std::string(function) + ": " + GbkToUtf8(sample) + " -> " + row.note);
      EXPECT_EQ(qevopay_cli::AnswerExitStatus(function, sample.c_str(), kCallTrace.c_str()),
                ExitStatusFor(row.meaning));
      EXPECT_EQ(qevopay_cli::IsLibraryAnswer(function, sample.c_str()),
                row.source == AnswerSource::kLibrary);
    }
  }
}

}  // namespace
}  // namespace qevopay::testing
