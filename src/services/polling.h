// The one query cycle behind every polling of the services: a fresh trace number and time,
// a pause, one DoQuery, and a decision by the polling's table of rows (answer_rows.h). Budgets,
// pauses, rows and log lines are data.
#pragma once

#include <array>
#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "gateway/operation_flow.h"
#include "services/answer_rows.h"
#include "support/gbk_text.h"

namespace qevopay {

// A row's cost when it stops the polling.
inline constexpr int kStops = -1;

// One row of a polling's table.
struct PollingRow {
  AnswerPattern match = {};
  // What going on costs from the budget, or kStops. A cost below 1 counts as 1, so that
  // every polling ends within its budget whatever the gateway answers.
  int cost = kStops;
  // Its log line; a second "%s" takes the query answer.
  LineSpec line;
};

// The rows by result_code that a query's answer with return_code "01" is read by: still paying
// ("03") goes on at a cost of 1; failed ("02"), unknown ("99") and paid ("01") stop, each with
// its line; any other result_code goes on without a line.
class ResultRows {
 public:
  constexpr ResultRows(const GbkText& still_paying, const GbkText& failed, const GbkText& unknown,
                       const GbkText& paid, std::size_t area)
      : rows_{{{.match = {.result_code = "03"}, .cost = 1, .line = {&still_paying, area}},
               {.match = {.result_code = "02"}, .cost = kStops, .line = {&failed, area}},
               {.match = {.result_code = "99"}, .cost = kStops, .line = {&unknown, area}},
               {.match = {.result_code = "01"}, .cost = kStops, .line = {&paid, area}},
               {.cost = 0, .line = {}}}} {}

  std::span<const PollingRow> rows() const { return rows_; }

 private:
  std::array<PollingRow, 5> rows_;
};

enum class QueryBy {
  kPaymentTraceAndTime,   // pay_trace and pay_time of the payment, out_trade_no empty
  kOutTradeNoFromAnswer,  // out_trade_no read afresh from the first answer in every cycle
};

struct PollingDescription {
  int budget;
  int pause_before_query_ms;
  int pause_after_cycle_ms;
  QueryBy query_by;
  // Whether an answer is first searched for "return_code"; without the search a missing
  // return_code reads as the missing-field value.
  bool searches_return_code;
  bool reads_return_msg;
  // Written for return_code "01" before result_code is read.
  LineSpec return_code_01_line;
  // The rows for every answer but one with return_code "01", and those for that one, by its
  // result_code.
  std::span<const PollingRow> rows;
  std::span<const PollingRow> result_rows;
  LineSpec timeout_line;
};

// What a polling asks about, from the service's call.
struct PollingSubject {
  const char* merchant_no;
  const char* terminal_id;
  const char* access_token;
  const char* base_address;       // the call's, below which the queries go to Query's path
  const char* pay_trace;          // for kPaymentTraceAndTime
  const char* pay_time;           // for kPaymentTraceAndTime
  std::string_view first_answer;  // for kOutTradeNoFromAnswer
  const char* payment_code = "";  // masked in every line the polling writes
};

// Runs the polling until a row stops it or the budget is spent; returns the last query answer,
// or the unknown-outcome answer where that query never went out.
std::string RunPolling(const PollingDescription& polling, const PollingSubject& subject);

}  // namespace qevopay
