#include "services/polling.h"

#include <algorithm>
#include <span>
#include <utility>

#include "gateway/answers.h"
#include "services/service_requests.h"
#include "support/answer_field.h"
#include "support/daily_log.h"
#include "support/platform.h"
#include "support/time_text.h"

namespace qevopay {
namespace {

// Every polling follows a payment or prepayment that may have reached the gateway. A query
// that never went out says nothing about it, so a polling that ends on one answers that the
// outcome is unknown, never that nothing was sent: a caller who read "not sent" would charge
// the customer again.
std::string ServiceAnswerOf(std::string query_answer) {
  if (query_answer == kAnswerNotSent03.str() || query_answer == kAnswerNotSent04.str()) {
    return std::string(kAnswerOutcomeUnknown.str());
  }
  return query_answer;
}

}  // namespace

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
    query.address = subject.base_address;
    query.masked_payment_code = subject.payment_code;
    std::string answer = DoQuery(query);

    AnswerCodes codes =
        ReadReturnCode(answer, polling.searches_return_code, polling.reads_return_msg);
    if (codes.return_code == "01")
      WriteLine(polling.return_code_01_line, answer, subject.payment_code);
    ReadResultCode(answer, &codes);
    const PollingRow* row =
        FirstMatch(codes.return_code == "01" ? polling.result_rows : polling.rows, codes);
    if (row == nullptr || row->cost == kStops) {
      if (row != nullptr) WriteLine(row->line, answer, subject.payment_code);
      return ServiceAnswerOf(std::move(answer));
    }
    WriteLine(row->line, answer, subject.payment_code);
    budget -= std::max(row->cost, 1);
    platform.Pause(polling.pause_after_cycle_ms);
    if (budget <= 0) {
      WriteLine(polling.timeout_line, answer, subject.payment_code);
      return ServiceAnswerOf(std::move(answer));
    }
  }
}

}  // namespace qevopay
