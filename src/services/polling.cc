#include "services/polling.h"

#include <algorithm>

#include "gateway/operations.h"
#include "support/answer_field.h"
#include "support/daily_log.h"
#include "support/platform.h"
#include "support/time_text.h"

namespace qevopay {
namespace {

void WriteLine(const LineSpec& line, std::string_view answer, const PollingSubject& subject) {
  if (line.format != nullptr) WriteLogLine(line.area, *line.format, answer, subject.payment_code);
}

bool Matches(const char* expected, const std::string& value) {
  return expected == nullptr || value == expected;
}

const PollingRow* Decide(const PollingDescription& polling, const PollingSubject& subject,
                         const std::string& answer) {
  const auto row_where = [&](auto&& matches) -> const PollingRow* {
    const auto row = std::find_if(polling.rows.begin(), polling.rows.end(), matches);
    return row == polling.rows.end() ? nullptr : &*row;
  };
  if (polling.searches_return_code && !Contains(answer, "return_code")) {
    return row_where([](const PollingRow& row) { return row.when_no_return_code; });
  }
  const std::string return_code = GetAnswerField("return_code", answer);
  const std::string return_msg =
      polling.reads_return_msg ? GetAnswerField("return_msg", answer) : std::string();
  std::string result_code;
  if (return_code == "01") {
    WriteLine(polling.return_code_01_line, answer, subject);
    result_code = GetAnswerField("result_code", answer);
  }
  return row_where([&](const PollingRow& row) {
    if (row.when_no_return_code || !Matches(row.return_code, return_code)) return false;
    if (row.return_msg != nullptr && return_msg != row.return_msg->str()) return false;
    return return_code != "01" || Matches(row.result_code, result_code);
  });
}

}  // namespace

bool Contains(std::string_view answer, std::string_view key) {
  return answer.find(key) != std::string_view::npos;
}

std::string RunPolling(const PollingDescription& polling, const PollingSubject& subject) {
  Platform& platform = CurrentPlatform();
  int budget = polling.budget;
  while (true) {
    const std::string trace = NewTraceNo();
    const std::string time = TerminalTimeText();
    const std::string out_trade_no = polling.query_by == QueryBy::kOutTradeNoFromAnswer
                                         ? GetAnswerField("out_trade_no", subject.first_answer)
                                         : std::string();
    platform.Pause(polling.pause_before_query_ms);

    OperationValues query;
    query.merchant_no = subject.merchant_no;
    query.terminal_id = subject.terminal_id;
    query.terminal_trace = trace.c_str();
    query.terminal_time = time.c_str();
    const bool by_trace = polling.query_by == QueryBy::kPaymentTraceAndTime;
    query.pay_trace = by_trace ? subject.pay_trace : "";
    query.pay_time = by_trace ? subject.pay_time : "";
    query.out_trade_no = out_trade_no.c_str();
    query.access_token = subject.access_token;
    query.address = subject.query_address;
    query.masked_payment_code = subject.payment_code;
    std::string answer = DoQuery(query);

    const PollingRow* row = Decide(polling, subject, answer);
    if (row == nullptr || row->cost == kStops) {
      if (row != nullptr) WriteLine(row->line, answer, subject);
      return answer;
    }
    WriteLine(row->line, answer, subject);
    budget -= std::max(row->cost, 1);
    platform.Pause(polling.pause_after_cycle_ms);
    if (budget <= 0) {
      WriteLine(polling.timeout_line, answer, subject);
      return answer;
    }
  }
}

}  // namespace qevopay
