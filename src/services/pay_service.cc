/*
 * Charges a customer's code once and, where the answer leaves the outcome open, queries the order
 * until it is settled or the polling gives up. PayService() first checks that the payment and the
 * later queries fit their areas, then fixes the payment's trace and time, sends it and sorts the
 * answer through kOutcomeRows. The chosen outcome hands back the payment's answer, a blank answer
 * or the result of one of three pollings. The checks have to come before the payment, because a
 * query that turned out too long afterwards would leave a charge nobody could ask about.
 */
#include "services/pay_service.h"

#include <cstring>
#include <span>

#include "gateway/answers.h"
#include "gateway/operation_flow.h"
#include "gateway/signature.h"
#include "services/answer_rows.h"
#include "services/paying_polling.h"
#include "services/polling.h"
#include "services/service_requests.h"
#include "support/daily_log.h"
#include "support/time_text.h"

namespace qevopay {
namespace {

// Applies to the payment's trace and time, which come back as pay_trace and pay_time in the sign
// text of each query by trace. A trace of 32 characters is accepted and one of 33 refused.
constexpr std::size_t kPaymentTraceLimit = 32;
constexpr std::size_t kPaymentTimeLimit = 15;
// Room for merchant_no, terminal_id and access_token in the 512-byte sign area of a query by
// trace number: the template's fixed bytes, the query's own trace and time, the payment's
// trace and time at their limits, and the NUL.
constexpr std::size_t kQueryCredentialsLimit =
    512 - 1 - FixedBytesOf(sign_template::kQueryWithPayFields) - kTraceNoLength -
    kTerminalTimeLength - kPaymentTraceLimit - kPaymentTimeLimit;
// 512 less the NUL and the 145 fixed bytes leaves 366, and the payment's 32 and 15 leave 319; the
// query's own trace and time take the other 46. A changed template or length stops the build here.
static_assert(kQueryCredentialsLimit == 273);

const GbkText kAddressText("[%s] ------ PayService请求地址:%s\n");
const LineSpec kAddressLine{&kAddressText, 256};
const GbkText kAnswerText("[%s] ------ PayService支付返回报文:%s\n");
const LineSpec kAnswerLine{&kAnswerText, 4096};
// Rows that name this message stand before the plain "02" row in all three pollings. An order not
// found yet keeps the polling going, while any other "02" stops it.
const GbkText kOrderNotFound("订单信息不存在！");

// --- Outcome of the payment -------------------------------------------------------------

enum class Outcome {
  // The payment's answer settles the call, or is handed back for the caller to judge: "02", an
  // unknown return_code, or "01" with "01", "02" or "99".
  kPaymentAnswer,
  // A "01" whose result_code is none of "01", "02", "03" and "99".
  kBlankAnswer,
  // The payment's answer holds no return_code, so the order is looked up by the payment's trace
  // and time.
  kAbnormalAnswerPolling,
  kNetworkFailurePolling,
  // The customer is still paying ("01" with "03"); the gateway has the order, so it is queried by
  // its out_trade_no.
  kPayingPolling,
};

// Ties a pattern of the payment's codes to its log lines and to what PayService() does next.
// FirstMatch() reads the member `match` by name, so it cannot be renamed here alone.
struct OutcomeRow {
  AnswerPattern match;
  // Written in turn; a second "%s" takes the payment's answer.
  LineSpec line;
  LineSpec second_line;
  Outcome outcome;
};

const GbkText kPaymentNoReturnCodeLine("[%s] ------ 支付返回异常：%s\n");
const GbkText kPaymentNoReturnCodeQueryLine(
    "[%s] ------ 支付返回异常,进入异常查询：用pay_trace,pay_time查询\n");
const GbkText kPaymentNetworkLine(
    "[%s] ------ 支付网络异常return_code=03,进入异常查询：用pay_trace,pay_time查询\n");
const GbkText kPayment02Line("[%s] ------ 02PayService支付返回:return_code=02\n");
const GbkText kPayment99Line("[%s] ------ 01通讯正常PayService支付返回：result_code=99\n");
const GbkText kPaymentPayingLine(
    "[%s] ------ PayService支付返回：result_code=03支付中，用out_trade_no查询\n");
const GbkText kPaymentPaidLine("[%s] ------ PayService支付返回:result_code=01支付成功\n");
const GbkText kPaymentFailedLine("[%s] ------ PayService支付返回:result_code=02支付失败\n");
const GbkText kPaymentUnknownLine(
    "[%s] ------ return_code异常，PayService支付返回:return_code异常\n");

// Order decides: the bare "01" row must follow the four with a result_code, and the empty pattern
// must stay last. For example, "01" with "05" passes the four and gets the blank answer, while
// return_code "07" reaches the last row and returns as it came.
const OutcomeRow kOutcomeRows[] = {
    // No "return_code" anywhere in the answer (a page that is no JSON, an empty body): the
    // payment may still have been taken, so it is queried by its trace and time.
    {{.when_no_return_code = true},
     {&kPaymentNoReturnCodeLine, 128},
     {&kPaymentNoReturnCodeQueryLine, 256},
     Outcome::kAbnormalAnswerPolling},
    {{.return_code = "03"}, {&kPaymentNetworkLine, 256}, {}, Outcome::kNetworkFailurePolling},
    {{.return_code = "02"}, {&kPayment02Line, 256}, {}, Outcome::kPaymentAnswer},
    {{.return_code = "01", .result_code = "99"},
     {&kPayment99Line, 256},
     {},
     Outcome::kPaymentAnswer},
    {{.return_code = "01", .result_code = "03"},
     {&kPaymentPayingLine, 256},
     {},
     Outcome::kPayingPolling},
    {{.return_code = "01", .result_code = "01"},
     {&kPaymentPaidLine, 256},
     {},
     Outcome::kPaymentAnswer},
    {{.return_code = "01", .result_code = "02"},
     {&kPaymentFailedLine, 256},
     {},
     Outcome::kPaymentAnswer},
    {{.return_code = "01"}, {}, {}, Outcome::kBlankAnswer},
    {{}, {&kPaymentUnknownLine, 256}, {}, Outcome::kPaymentAnswer},
};

// The answer is first searched for "return_code"; the last row matches whatever its codes are.
const OutcomeRow& DecideOutcome(const std::string& payment_answer) {
  // Asks for the search for "return_code", which the first row relies on, but not for return_msg,
  // as no outcome row names one.
  AnswerCodes codes = ReadReturnCode(payment_answer, true, false);
  // Has to follow ReadReturnCode(), because it reads a result_code only when codes already holds
  // return_code "01".
  ReadResultCode(payment_answer, &codes);
  // The row type is spelled out because it cannot be deduced from a plain array. The pointer is
  // not null, as the last row's empty pattern matches any codes.
  return *FirstMatch<OutcomeRow>(kOutcomeRows, codes);
}

// --- The three pollings -----------------------------------------------------------------

const GbkText kNetworkNoReturnCode(
    "[%s] ------ 支付网络异常return_code=03,查询返回：H异常,继续pay_trace,pay_time查询\n");
const GbkText kNetwork04(
    "[%s] ------ "
    "支付网络异常return_code=03,查询返回：return_code=04,继续pay_trace,pay_time查询\n");
const GbkText kNetwork03(
    "[%s] ------ "
    "支付网络异常return_code=03,查询返回：return_code=03,继续pay_trace,pay_time查询\n");
const GbkText kNetwork02NotFound(
    "[%s] ------ 支付网络异常return_code=03,查询返回：return_code=02,订单信息不存在！继续查询\n");
const GbkText kNetwork02("[%s] ------ 支付网络异常return_code=03,查询返回：return_code=02\n");
const GbkText kNetwork01("[%s] ------ 支付请求异常return_code=03,查询返回：return_code=01\n");
const GbkText kNetwork01Paying(
    "[%s] ------ 支付请求异常,查询返回：result_code=03支付中,继续查询\n");
const GbkText kNetwork01Failed("[%s] ------ 支付请求异常,查询返回：result_code=02\n");
const GbkText kNetwork01Unknown("[%s] ------ 支付请求异常,查询返回：result_code=99\n");
const GbkText kNetwork01Paid("[%s] ------ 支付请求异常,查询返回：result_code=01\n");
// Also the last row's line in the polling after an abnormal answer, so a change of wording shows
// in both logs.
const GbkText kNetworkOther("[%s] ------ 支付网络异常return_code未知,查询返回：return_code未知\n");
const GbkText kNetworkTimeout("[%s] ------ 支付网络异常,query异常查询超时:\n");

// The last row has no pattern and so takes any codes left over. There is no row for "01": its line
// and its result rows stand in the description below.
const PollingRow kNetworkFailureRows[] = {
    {.match = {.when_no_return_code = true}, .cost = 6, .line = {&kNetworkNoReturnCode, 128}},
    {.match = {.return_code = "04"}, .cost = 6, .line = {&kNetwork04, 128}},
    {.match = {.return_code = "03"}, .cost = 4, .line = {&kNetwork03, 128}},
    {.match = {.return_code = "02", .return_msg = &kOrderNotFound},
     .cost = 6,
     .line = {&kNetwork02NotFound, 128}},
    {.match = {.return_code = "02"}, .cost = kStops, .line = {&kNetwork02, 128}},
    {.cost = kStops, .line = {&kNetworkOther, 128}},
};

// The texts go in as paying, failed, unknown, paid, which is not the order of the codes. All four
// have one type, so a swap would compile and log the wrong state.
constinit const ResultRows kNetworkFailureResultRows(kNetwork01Paying, kNetwork01Failed,
                                                     kNetwork01Unknown, kNetwork01Paid, 128);

// Queries by the payment's own trace and time, since an answer with return_code "03" gives no
// order number to rely on. The two pauses add up to 4700 ms a cycle, besides the time the query
// takes.
const PollingDescription kNetworkFailurePolling{
    .budget = 16,
    .pause_before_query_ms = 1500,
    .pause_after_cycle_ms = 3200,
    .query_by = QueryBy::kPaymentTraceAndTime,
    .searches_return_code = true,
    .reads_return_msg = true,
    .return_code_01_line = {&kNetwork01, 128},
    .rows = kNetworkFailureRows,
    .result_rows = kNetworkFailureResultRows.rows(),
    .timeout_line = {&kNetworkTimeout, 256},
};

const GbkText kAbnormalNoReturnCode(
    "[%s] ------ 支付返回异常,查询返回：H异常,继续pay_trace,pay_time查询\n");
const GbkText kAbnormal04(
    "[%s] ------ 支付返回异常,查询返回：return_code=04,继续pay_trace,pay_time查询\n");
const GbkText kAbnormal03(
    "[%s] ------ 支付返回异常,查询返回：return_code=03,继续pay_trace,pay_time查询\n");
const GbkText kAbnormal02NotFound(
    "[%s] ------ "
    "支付返回异常,查询返回：return_code=02,订单信息不存在！,继续pay_trace,pay_time查询\n");
const GbkText kAbnormal02("[%s] ------ 支付返回异常,查询返回：return_code=02\n");
const GbkText kAbnormal01("[%s] ------ 支付返回异常,查询返回：return_code=01\n");
const GbkText kAbnormal01Paying(
    "[%s] ------ 支付返回异常,查询返回：result_code=03支付中,继续查询\n");
const GbkText kAbnormal01Failed("[%s] ------ 支付返回异常,查询返回：result_code=02\n");
const GbkText kAbnormal01Unknown("[%s] ------ 支付返回异常,查询返回：result_code=99\n");
const GbkText kAbnormal01Paid("[%s] ------ 支付返回异常,查询返回：result_code=01\n");

// Differs from the network rows in cost as well as in text: no return_code and "04" cost 4 here
// and 6 there.
const PollingRow kAbnormalAnswerRows[] = {
    {.match = {.when_no_return_code = true}, .cost = 4, .line = {&kAbnormalNoReturnCode, 128}},
    {.match = {.return_code = "04"}, .cost = 4, .line = {&kAbnormal04, 128}},
    {.match = {.return_code = "03"}, .cost = 4, .line = {&kAbnormal03, 128}},
    {.match = {.return_code = "02", .return_msg = &kOrderNotFound},
     .cost = 6,
     .line = {&kAbnormal02NotFound, 128}},
    {.match = {.return_code = "02"}, .cost = kStops, .line = {&kAbnormal02, 128}},
    {.cost = kStops, .line = {&kNetworkOther, 128}},
};

constinit const ResultRows kAbnormalAnswerResultRows(kAbnormal01Paying, kAbnormal01Failed,
                                                     kAbnormal01Unknown, kAbnormal01Paid, 128);

const PollingDescription kAbnormalAnswerPolling{
    .budget = 16,
    .pause_before_query_ms = 1500,
    .pause_after_cycle_ms = 3200,
    .query_by = QueryBy::kPaymentTraceAndTime,
    .searches_return_code = true,
    .reads_return_msg = true,
    .return_code_01_line = {&kAbnormal01, 128},
    .rows = kAbnormalAnswerRows,
    .result_rows = kAbnormalAnswerResultRows.rows(),
    .timeout_line = {&kNetworkTimeout, 256},
};

const GbkText kPayingNoReturnCode("[%s] ------ 03支付中query查询网络异常:%s\n");
const GbkText kPaying02NotFound(
    "[%s] ------ 03支付中query查询返回：return_code=02,订单信息不存在！，继续查询\n");
const GbkText kPayingOther("[%s] ------ 03支付中query查询返回：return_code异常\n");

// Several lines come from paying_polling.h, so a change to them there also changes this log.
const PollingRow kPayingRows[] = {
    {.match = {.when_no_return_code = true}, .cost = 4, .line = {&kPayingNoReturnCode, 256}},
    {.match = {.return_code = "04"}, .cost = 5, .line = kPayingQuery04Line},
    {.match = {.return_code = "03"}, .cost = 4, .line = kPayingQuery03Line},
    {.match = {.return_code = "02", .return_msg = &kOrderNotFound},
     .cost = 6,
     .line = {&kPaying02NotFound, 1024}},
    {.match = {.return_code = "02"}, .cost = kStops, .line = kPayingQuery02Line},
    {.cost = kStops, .line = {&kPayingOther, 1024}},
};

// The order number is taken from the payment's answer, which reached us with "01" and "03". The
// first query comes sooner than in the other pollings, after 500 ms, yet the pauses again add up
// to 4700 ms.
const PollingDescription kPayingPolling{
    .budget = 16,
    .pause_before_query_ms = 500,
    .pause_after_cycle_ms = 4200,
    .query_by = QueryBy::kOutTradeNoFromAnswer,
    .searches_return_code = true,
    .reads_return_msg = true,
    .return_code_01_line = {},
    .rows = kPayingRows,
    .result_rows = PayingQueryResultRows(),
    .timeout_line = kPayingQueryTimeoutLine,
};

// Whether every request the call may send fits its areas (the payment's address with its
// sign text, below).
bool CallFits(const OperationValues& values) {
  // std::strlen needs a real, NUL-terminated text, so an unused member has to be "" and not null.
  const auto length = [](const char* text) { return std::strlen(text); };
  if (!AddressFits(DoQueryOperation(), values)) return false;
  if (length(values.terminal_trace) > kPaymentTraceLimit ||
      length(values.terminal_time) > kPaymentTimeLimit) {
    return false;
  }
  // The three share one area, so only their sum counts: lengths of 15, 8 and 250 make 273 and
  // pass, one byte more is refused.
  if (length(values.merchant_no) + length(values.terminal_id) + length(values.access_token) >
      kQueryCredentialsLimit) {
    return false;
  }
  // The payment with a trace and time filled in at their largest.
  static constexpr char kLongestTrace[] = "00000000000000000000000000000000";
  static constexpr char kLongestTime[] = "000000000000000";
  static_assert(sizeof kLongestTrace - 1 == kPaymentTraceLimit);
  static_assert(sizeof kLongestTime - 1 == kPaymentTimeLimit);
  OperationValues payment = values;
  // An empty trace or time is filled in by PayService() only later, so it is measured here at its
  // limit; measured as empty, a payment could pass and then outgrow its area.
  if (*payment.terminal_trace == '\0') payment.terminal_trace = kLongestTrace;
  if (*payment.terminal_time == '\0') payment.terminal_time = kLongestTime;
  return RequestFits(DoBarcodePayOperation(), payment);
}

}  // namespace

std::string PayService(const OperationValues& values) {
  // Returns before anything is sent, which is what lets kAnswerTooLong mean that nothing was
  // charged.
  if (!CallFits(values)) {
    WriteLine(kAnswerLine, kAnswerTooLong.str());
    return std::string(kAnswerTooLong.str());
  }

  WriteLine(kAddressLine, RequestAddress(DoBarcodePayOperation(), values), values.auth_no);
  // Made once and kept for the whole call: the payment and the queries must carry the same trace
  // and time, or the queries would ask about another order.
  const std::string payment_trace =
      *values.terminal_trace != '\0' ? values.terminal_trace : NewTraceNo();
  const std::string payment_time =
      *values.terminal_time != '\0' ? values.terminal_time : TerminalTimeText();
  std::string answer = BlankAnswer();

  // A copy, so the caller's values stay as they were. The pointers set below refer to the two
  // strings above, which outlive both the payment and the polling.
  OperationValues payment = values;
  payment.terminal_trace = payment_trace.c_str();
  payment.terminal_time = payment_time.c_str();
  const std::string payment_answer = DoBarcodePay(payment);

  // What a polling needs to find this payment again; first_answer is where the paying polling gets
  // the out_trade_no.
  PollingSubject subject{
      .merchant_no = values.merchant_no,
      .terminal_id = values.terminal_id,
      .access_token = values.access_token,
      .base_address = values.address,
      .pay_trace = payment_trace.c_str(),
      .pay_time = payment_time.c_str(),
      .first_answer = payment_answer,
      .payment_code = values.auth_no,
  };

  const OutcomeRow& row = DecideOutcome(payment_answer);
  WriteLine(row.line, payment_answer, values.auth_no);
  WriteLine(row.second_line, payment_answer, values.auth_no);
  switch (row.outcome) {
    case Outcome::kPaymentAnswer:
      answer = payment_answer;
      break;
    // `answer` still holds the blank text it was given before the payment.
    case Outcome::kBlankAnswer:
      break;
    case Outcome::kAbnormalAnswerPolling:
      // The polling's lines end this call's log: no answer line follows them.
      return RunPolling(kAbnormalAnswerPolling, subject);
    case Outcome::kNetworkFailurePolling:
      answer = RunPolling(kNetworkFailurePolling, subject);
      break;
    case Outcome::kPayingPolling:
      answer = RunPolling(kPayingPolling, subject);
      break;
  }
  WriteLine(kAnswerLine, answer, values.auth_no);
  return answer;
}

}  // namespace qevopay
