// PayService's three pollings, driven through PayService: each row's lines, cost and stop,
// the budgets, the pauses, and what each query asks by.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <map>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "gateway/operations.h"
#include "services/pay_service.h"
#include "services/service_test_support.h"
#include "support/time_text.h"
#include "testing/fake_platform.h"
#include "testing/test_gateway.h"

namespace qevopay::testing {
namespace {

// Runs the payment service against a local test gateway and a fake platform, and checks the three
// ways it polls for the outcome of an undecided payment. A Polling value holds the payment answer
// that starts a polling and the log lines and pauses it should give. Serve scripts the gateway,
// Pay makes the call, and Expected builds the log to compare with. The gateway must be scripted
// before the call, as Pay returns with the final answer after the polling has ended. The row tests
// vary one answer, the budget test repeats one answer until time-out, and the last two tests check
// the members and signatures of the queries.
constexpr char kTrace[] = "PAYTRACE0001";
// Lies on another date than the scripted clock, which starts at 20240506070810, so a payment time
// that was replaced by the current time shows up in the comparison.
constexpr char kTime[] = "20240102030405";
// The polling ends once the summed costs reach or pass this value: answers of cost 4 allow 4
// queries, and answers of cost 6 allow 3, since 12 is still below 16 and 18 is not.
constexpr int kBudget = 16;

// The full-width exclamation mark belongs to the match: the rows that leave it out expect the
// polling to stop instead of going on.
const std::string kNotFound = R"({"return_code":"02","return_msg":"订单信息不存在！"})";
// Being a raw string, it keeps the backslashes, so the gateway sends the escapes as they stand.
// The rows expect the same log line and cost as for kNotFound, which holds only if the message is
// decoded before it is compared.
const std::string kNotFoundEscaped =
    R"({"return_code":"02","return_msg":"\u8ba2\u5355\u4fe1\u606f\u4e0d\u5b58\u5728\uff01"})";

// Describes one polling as data, so that the same row and budget checks can run over all three.
// The instances below fill it by position, so a new or moved field must be matched in each of
// them.
struct Polling {
  const char* name;
  Reply payment;  // the payment answer that starts it
  Lines entry;    // the service's lines that announce it
  // Pause ahead of a query; pause_after follows an answer that lets the polling go on. Both go to
  // RowRun and BudgetRun, which work out the expected list of pauses.
  int pause_before;
  int pause_after;
  Lines still_paying;  // the row lines of an answer with result_code "03"
  // Logged after the last cycle when the budget runs out, and before the answer line if there is
  // one.
  std::string timeout_line;
  // Whether the call closes its log with the "PayService支付返回报文:" line carrying the final answer.
  // It is false for kAbnormal alone.
  bool answer_line;
};

// Started by a payment answer with return_code "03". The order number is unknown at this point, so
// the queries ask by the payment's own trace and time.
const Polling kNetwork{
    "network-failure polling",
    Reply::Json(R"({"return_code":"03","return_msg":"系统繁忙"})"),
    {"支付网络异常return_code=03,进入异常查询：用pay_trace,pay_time查询"},
    1500,
    3200,
    {"支付请求异常return_code=03,查询返回：return_code=01",
     "支付请求异常,查询返回：result_code=03支付中,继续查询"},
    "支付网络异常,query异常查询超时:",
    true,
};

// Started by an answer without a return_code. The first entry line shows just the leading "H" of
// "Hello". The time-out line has the same text as the one in kNetwork, so that line does not tell
// the two pollings apart.
const Polling kAbnormal{
    "abnormal-answer polling",
    Reply::Text("Hello"),
    {"支付返回异常：H", "支付返回异常,进入异常查询：用pay_trace,pay_time查询"},
    1500,
    3200,
    {"支付返回异常,查询返回：return_code=01",
     "支付返回异常,查询返回：result_code=03支付中,继续查询"},
    "支付网络异常,query异常查询超时:",
    false,
};

// Started by an accepted payment that is still in progress. Its answer carries out_trade_no "T9",
// which QueriesByOrderNumber expects to find again in the queries.
const Polling kPaying{
    "paying polling",
    Reply::Json(R"({"return_code":"01","return_msg":"x","result_code":"03","out_trade_no":"T9"})"),
    {"PayService支付返回：result_code=03支付中，用out_trade_no查询"},
    500,
    4200,
    kPayingStillPaying,
    kPayingTimeout,
    true,
};

std::string Pay(const std::string& base_address, const char* trace = kTrace,
                const char* time = kTime) {
  // The defaults give a fixed trace and time. Passing empty strings instead makes the service
  // generate its own, as QueriesByTraceNumber checks.
  return PayService(PayServiceValues(
      {.terminal_trace = trace, .terminal_time = time, .base_address = base_address}));
}

// Answers the payment with the polling's payment answer and the n-th query (from 1) with
// query(n); from the 40th query on with return_code "05", which stops every polling, so a
// polling that never ends fails instead of hanging.
void Serve(TestGateway& gateway, const Polling& polling, std::function<Reply(int)> query) {
  // The 40th query lies well beyond a correct run: the cheapest answers cost 1, so a budget of 16
  // ends after at most 16 queries. Return_code "05" is a kStop row in the tables of all three
  // pollings.
  ServeBounded(gateway, kBarcodePayPath, polling.payment, std::move(query),
               Reply::Json(R"({"return_code":"05","return_msg":"stop"})"));
}

// The log, with the payment's and the queries' request and answer lines as markers.
Lines ServiceLines(const FakePlatform& platform) {
  return MarkedLines(platform, kPayServiceMarkers);
}

// The members of every query the gateway received, in order (all string members).
std::vector<std::map<std::string, std::string>> Queries(const TestGateway& gateway) {
  std::vector<std::map<std::string, std::string>> queries;
  for (const RecordedRequest& request : QueryRequests(gateway)) {
    queries.push_back(Members(request.body));
  }
  return queries;
}

// The expected log of a PayService call that runs `polling` through these cycles.
Lines Expected(const TestGateway& gateway, const Polling& polling, const Lines& cycles,
               bool timed_out, const std::string& answer) {
  // The address line is compared in full, with the base address of this gateway, while the payment
  // request shrinks to its marker.
  Lines lines = {"PayService请求地址:" + gateway.base_address() + kBarcodePayPath, "<payment>"};
  lines.insert(lines.end(), polling.entry.begin(), polling.entry.end());
  lines.insert(lines.end(), cycles.begin(), cycles.end());
  // The order matters, since the logs are compared line by line: cycles first, then the time-out
  // line, then the answer line.
  if (timed_out) lines.push_back(polling.timeout_line);
  if (polling.answer_line) lines.push_back("PayService支付返回报文:" + answer);
  return lines;
}

// Each row under FirstQueryMeets, with the budget of 16.
void CheckRows(const Polling& polling, std::span<const RowCase> rows) {
  for (const RowCase& row : rows) {
    SCOPED_TRACE(std::string(polling.name) + ": " + row.name);
    // A fresh platform and gateway for every row, because log lines, pauses and requests add up in
    // them and the checks below expect those of a single call.
    FakePlatform platform;
    TestGateway gateway;
    Serve(gateway, polling, FirstQueryMeets(row));
    const std::string answer = Pay(gateway.base_address());

    // RowRun turns the row's lines and cost into the whole expected run: queries, cycles, pauses,
    // time-out and final answer. A wrong cost therefore shows up as a wrong number of queries,
    // even when the row's own log line is right.
    const PollingRun run =
        RowRun(row, kBudget, polling.still_paying, polling.pause_before, polling.pause_after);
    EXPECT_EQ(Utf8(answer), run.answer);
    EXPECT_EQ(static_cast<int>(Queries(gateway).size()), run.queries);
    EXPECT_EQ(ServiceLines(platform),
              Expected(gateway, polling, run.cycles, run.timed_out, run.answer));
    EXPECT_EQ(platform.pauses(), run.pauses);
  }
}

TEST(NetworkFailurePolling, Rows) {
  // The cost shows in how many queries still fit: a cost of 6 leaves 10 of the 16 for answers that
  // cost 1, and a cost of 4 leaves 12. Here a missing return_code and "04" cost 6, while "03"
  // costs 4, whether the gateway sent it or the connection was closed after the request. A "02"
  // goes on only with the exact order-not-found message, and an accepted answer with an unknown or
  // missing result_code goes on at cost 1.
  const RowCase rows[] = {
      {"no return_code",
       {Answer::kText, "Hello"},
       {"支付网络异常return_code=03,查询返回：H异常,继续pay_trace,pay_time查询"},
       6},
      {"04",
       {Answer::kJson, R"({"return_code":"04","return_msg":"x"})"},
       {"支付网络异常return_code=03,查询返回：return_code=04,继续pay_trace,pay_time查询"},
       6},
      {"03 from the gateway",
       {Answer::kJson, R"({"return_code":"03","return_msg":"x"})"},
       {"支付网络异常return_code=03,查询返回：return_code=03,继续pay_trace,pay_time查询"},
       4},
      {"03 of a query closed after the request",
       {Answer::kClosed, ""},
       {"支付网络异常return_code=03,查询返回：return_code=03,继续pay_trace,pay_time查询"},
       4},
      {"02 order not found",
       {Answer::kJson, kNotFound},
       {"支付网络异常return_code=03,查询返回：return_code=02,订单信息不存在！继续查询"},
       6},
      {"02 order not found, escaped",
       {Answer::kJson, kNotFoundEscaped},
       {"支付网络异常return_code=03,查询返回：return_code=02,订单信息不存在！继续查询"},
       6},
      {"02 with another return_msg",
       {Answer::kJson, R"({"return_code":"02","return_msg":"订单信息不存在"})"},
       {"支付网络异常return_code=03,查询返回：return_code=02"},
       kStop},
      {"02 without return_msg",
       {Answer::kJson, R"({"return_code":"02"})"},
       {"字段缺失:return_msg", "支付网络异常return_code=03,查询返回：return_code=02"},
       kStop},
      {"01 with 03", {Answer::kJson, kStillPaying}, kNetwork.still_paying, 1},
      {"01 with 02",
       {Answer::kJson, R"({"return_code":"01","return_msg":"x","result_code":"02"})"},
       {"支付请求异常return_code=03,查询返回：return_code=01",
        "支付请求异常,查询返回：result_code=02"},
       kStop},
      {"01 with 99",
       {Answer::kJson, R"({"return_code":"01","return_msg":"x","result_code":"99"})"},
       {"支付请求异常return_code=03,查询返回：return_code=01",
        "支付请求异常,查询返回：result_code=99"},
       kStop},
      {"01 with 01",
       {Answer::kJson, kPaid},
       {"支付请求异常return_code=03,查询返回：return_code=01",
        "支付请求异常,查询返回：result_code=01"},
       kStop},
      {"01 with another result_code costs 1",
       {Answer::kJson, R"({"return_code":"01","return_msg":"x","result_code":"88"})"},
       {"支付请求异常return_code=03,查询返回：return_code=01"},
       1},
      {"01 without result_code costs 1",
       {Answer::kJson, R"({"return_code":"01","return_msg":"x"})"},
       {"支付请求异常return_code=03,查询返回：return_code=01", "字段缺失:result_code"},
       1},
      {"another return_code",
       {Answer::kJson, R"({"return_code":"05","return_msg":"x"})"},
       {"支付网络异常return_code未知,查询返回：return_code未知"},
       kStop},
  };
  CheckRows(kNetwork, rows);
}

TEST(AbnormalAnswerPolling, Rows) {
  // The costs differ from the network-failure table: a missing return_code and "04" cost 4 here
  // instead of 6, while order not found stays at 6. The log texts differ too, down to the comma
  // after the order-not-found message, so lines can't be copied from one table to the other.
  const RowCase rows[] = {
      {"no return_code",
       {Answer::kText, "Hello"},
       {"支付返回异常,查询返回：H异常,继续pay_trace,pay_time查询"},
       4},
      {"04",
       {Answer::kJson, R"({"return_code":"04","return_msg":"x"})"},
       {"支付返回异常,查询返回：return_code=04,继续pay_trace,pay_time查询"},
       4},
      {"03 from the gateway",
       {Answer::kJson, R"({"return_code":"03","return_msg":"x"})"},
       {"支付返回异常,查询返回：return_code=03,继续pay_trace,pay_time查询"},
       4},
      {"03 of a query closed after the request",
       {Answer::kClosed, ""},
       {"支付返回异常,查询返回：return_code=03,继续pay_trace,pay_time查询"},
       4},
      {"02 order not found",
       {Answer::kJson, kNotFound},
       {"支付返回异常,查询返回：return_code=02,订单信息不存在！,继续pay_trace,pay_time查询"},
       6},
      {"02 order not found, escaped",
       {Answer::kJson, kNotFoundEscaped},
       {"支付返回异常,查询返回：return_code=02,订单信息不存在！,继续pay_trace,pay_time查询"},
       6},
      {"02 with another return_msg",
       {Answer::kJson, R"({"return_code":"02","return_msg":"订单信息不存在"})"},
       {"支付返回异常,查询返回：return_code=02"},
       kStop},
      {"01 with 03", {Answer::kJson, kStillPaying}, kAbnormal.still_paying, 1},
      {"01 with 02",
       {Answer::kJson, R"({"return_code":"01","return_msg":"x","result_code":"02"})"},
       {"支付返回异常,查询返回：return_code=01", "支付返回异常,查询返回：result_code=02"},
       kStop},
      {"01 with 99",
       {Answer::kJson, R"({"return_code":"01","return_msg":"x","result_code":"99"})"},
       {"支付返回异常,查询返回：return_code=01", "支付返回异常,查询返回：result_code=99"},
       kStop},
      {"01 with 01",
       {Answer::kJson, kPaid},
       {"支付返回异常,查询返回：return_code=01", "支付返回异常,查询返回：result_code=01"},
       kStop},
      {"01 with another result_code costs 1",
       {Answer::kJson, R"({"return_code":"01","return_msg":"x","result_code":"88"})"},
       {"支付返回异常,查询返回：return_code=01"},
       1},
      {"another return_code",
       {Answer::kJson, R"({"return_code":"05","return_msg":"x"})"},
       {"支付网络异常return_code未知,查询返回：return_code未知"},
       kStop},
  };
  CheckRows(kAbnormal, rows);
}

TEST(PayingPolling, Rows) {
  // The line of an answer without return_code is formed in 256 bytes: room for 195 bytes of
  // the answer.
  const std::string long_without_code = R"({"code":")" + std::string(300, 'm') + R"("})";
  // The argument is the cost of a failed query in the shared rows. It agrees with the Budgets
  // test, where closed queries end after 4 of them (4 x 4 = 16); the prepayment tests pass 5 and
  // get 3 queries out of a budget of 15.
  std::vector<RowCase> rows = PayingPollingRows(4);
  // Adds the rows that the shared ones don't cover. The long answer is 311 bytes (9 + 300 + 2), so
  // its expected line keeps the 9 leading bytes and 186 of the "m"s. It is plain ASCII, so the cut
  // can't split a character.
  rows.insert(rows.end(),
              {
                  {"no return_code", {Answer::kText, "Hello"}, {"03支付中query查询网络异常:H"}, 4},
                  {"long answer without return_code",
                   {Answer::kJson, long_without_code},
                   {"03支付中query查询网络异常:" + long_without_code.substr(0, 195)},
                   4},
                  {"02 order not found",
                   {Answer::kJson, kNotFound},
                   {"03支付中query查询返回：return_code=02,订单信息不存在！，继续查询"},
                   6},
                  {"02 order not found, escaped",
                   {Answer::kJson, kNotFoundEscaped},
                   {"03支付中query查询返回：return_code=02,订单信息不存在！，继续查询"},
                   6},
                  {"02 with another return_msg",
                   {Answer::kJson, R"({"return_code":"02","return_msg":"订单信息不存在"})"},
                   {"03支付中query查询返回：return_code=02"},
                   kStop},
                  {"another return_code",
                   {Answer::kJson, R"({"return_code":"05","return_msg":"x"})"},
                   {"03支付中query查询返回：return_code异常"},
                   kStop},
              });
  CheckRows(kPaying, rows);
}

// Every query answered alike until the budget of 16 is spent: the time-out line comes after
// the pause of the last cycle, and the last query answer is the answer.
TEST(PayServicePollings, Budgets) {
  const struct {
    // Points to the shared constant instead of copying it; the constants outlive the table.
    const Polling* polling;
    const char* name;
    Answer every;
    // The lines that one cycle adds besides the query markers. They are empty for the paying
    // polling with an unknown result_code, which logs nothing of its own for that answer yet still
    // pays 1 for it.
    Lines lines;
    // Written out by hand and not derived from a cost, so it checks the budget independently of
    // the row tables: 16 / 4 gives 4, cost 6 gives 3 (6, 12, 18), and cost 1 gives 16.
    int queries;
  } cases[] = {
      {&kNetwork,
       "every query closed after the request",
       {Answer::kClosed, ""},
       {"支付网络异常return_code=03,查询返回：return_code=03,继续pay_trace,pay_time查询"},
       4},
      {&kAbnormal,
       "every query closed after the request",
       {Answer::kClosed, ""},
       {"支付返回异常,查询返回：return_code=03,继续pay_trace,pay_time查询"},
       4},
      {&kPaying,
       "every query closed after the request",
       {Answer::kClosed, ""},
       {"03支付中query查询返回网络异常:" + kNoReply},
       4},
      {&kNetwork,
       "order not found, escaped",
       {Answer::kJson, kNotFoundEscaped},
       {"支付网络异常return_code=03,查询返回：return_code=02,订单信息不存在！继续查询"},
       3},
      {&kAbnormal,
       "order not found, escaped",
       {Answer::kJson, kNotFoundEscaped},
       {"支付返回异常,查询返回：return_code=02,订单信息不存在！,继续pay_trace,pay_time查询"},
       3},
      {&kPaying,
       "order not found, escaped",
       {Answer::kJson, kNotFoundEscaped},
       {"03支付中query查询返回：return_code=02,订单信息不存在！，继续查询"},
       3},
      {&kNetwork, "still paying", {Answer::kJson, kStillPaying}, kNetwork.still_paying, 16},
      {&kAbnormal, "still paying", {Answer::kJson, kStillPaying}, kAbnormal.still_paying, 16},
      {&kPaying, "still paying", {Answer::kJson, kStillPaying}, kPaying.still_paying, 16},
      {&kNetwork,
       "endless unknown result_code",
       {Answer::kJson, R"({"return_code":"01","return_msg":"x","result_code":"88"})"},
       {"支付请求异常return_code=03,查询返回：return_code=01"},
       16},
      {&kAbnormal,
       "endless unknown result_code",
       {Answer::kJson, R"({"return_code":"01","return_msg":"x","result_code":"88"})"},
       {"支付返回异常,查询返回：return_code=01"},
       16},
      {&kPaying,
       "endless unknown result_code",
       {Answer::kJson, R"({"return_code":"01","return_msg":"x","result_code":"88"})"},
       {},
       16},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.polling->name) + ": " + c.name);
    FakePlatform platform;
    TestGateway gateway;
    // The query number is ignored, as each answer is the same. Capturing by reference works
    // because c outlives the gateway, which is destroyed at the end of each turn of the loop.
    Serve(gateway, *c.polling, [&](int) { return ReplyFor(c.every); });
    const std::string answer = Pay(gateway.base_address());

    const PollingRun run =
        BudgetRun(c.every, c.lines, c.queries, c.polling->pause_before, c.polling->pause_after);
    EXPECT_EQ(Utf8(answer), run.answer);
    EXPECT_EQ(static_cast<int>(Queries(gateway).size()), run.queries);
    EXPECT_EQ(ServiceLines(platform),
              Expected(gateway, *c.polling, run.cycles, run.timed_out, run.answer));
    EXPECT_EQ(platform.pauses(), run.pauses);
  }
}

// Makes GUIDs that differ at both ends: n = 2 gives data1 0xA0000002 and a last byte of 2.
// Distinct GUIDs let a test tell which one a trace number was made from.
Guid GuidNo(int n) {
  Guid guid;
  guid.data1 = 0xA0000000u + static_cast<std::uint32_t>(n);
  guid.data4[7] = static_cast<std::uint8_t>(n);
  return guid;
}

// Three queries (still paying, still paying, paid); the clock moves on with every query and
// every trace number comes from its own GUID.
struct ScriptedRun {
  // Declared before the gateway, so it is destroyed after it and is still there for as long as the
  // gateway may run the handler. The handler also holds this, so a ScriptedRun must stay where it
  // was built and not be copied or moved.
  FakePlatform platform;
  TestGateway gateway;
  std::string answer;

  ScriptedRun(const Polling& polling, const char* trace, const char* time) {
    // Must come before the call: this is the time, 20240506070810, that the payment and the first
    // query see.
    platform.SetNow(ClockAt(0));
    // Four cover the longest case: one for a payment without a given trace and three for the
    // queries. With a given trace the last one stays unused.
    for (int n = 0; n < 4; ++n) platform.QueueGuid(GuidNo(n));
    Serve(gateway, polling, [this](int query) {
      // The clock moves before the reply is returned, so the next query is formed at the new time.
      // Query 1 is therefore stamped with second 10, query 2 with 11 and query 3 with 12.
      platform.SetNow(ClockAt(query));
      return Reply::Json(query < 3 ? kStillPaying : kPaid);
    });
    answer = Pay(gateway.base_address(), trace, time);
  }

  std::map<std::string, std::string> Payment() const {
    // The payment is the first request of a run; at() throws if nothing was sent.
    return Members(gateway.requests().at(0).body);
  }
};

// The two pollings by trace number send the payment's trace and time as pay_trace and
// pay_time with an empty out_trade_no, signed over all three; each query has its own fresh
// terminal_trace and terminal_time. With empty parameters the payment's fresh ones are sent.
TEST(PayServicePollings, QueriesByTraceNumber) {
  for (const Polling* polling : {&kNetwork, &kAbnormal}) {
    for (const bool given : {true, false}) {
      SCOPED_TRACE(std::string(polling->name) + (given ? ", trace and time given" : ", empty"));
      // Empty strings stand for a trace and time that the caller left out.
      ScriptedRun run(*polling, given ? kTrace : "", given ? kTime : "");
      const auto payment = run.Payment();
      // Without a given trace, the payment takes the first queued GUID. The queries must then
      // repeat that generated value as pay_trace and not make another.
      const std::string pay_trace = given ? kTrace : FormatTraceNo(GuidNo(0));
      const std::string pay_time = given ? kTime : "20240506070810";
      EXPECT_EQ(payment.at("terminal_trace"), pay_trace);
      EXPECT_EQ(payment.at("terminal_time"), pay_time);
      EXPECT_EQ(Utf8(run.answer), kPaid);

      const auto queries = Queries(run.gateway);
      // An ASSERT, because the loop below indexes three elements and would read past the end of a
      // shorter list.
      ASSERT_EQ(queries.size(), 3u);
      for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        const auto& query = queries[i];
        // Shifted by one when the payment itself has used up GUID 0: the queries then take 1 to 3
        // instead of 0 to 2.
        const std::string trace = FormatTraceNo(GuidNo(given ? i : i + 1));
        const std::string time = "202405060708" + std::to_string(10 + i);
        EXPECT_EQ(query.at("terminal_trace"), trace);
        EXPECT_EQ(query.at("terminal_time"), time);
        EXPECT_EQ(query.at("pay_trace"), pay_trace);
        EXPECT_EQ(query.at("pay_time"), pay_time);
        // Checks that the member is present before its value is read: it has to be sent empty, not
        // left out, and at() would throw on a missing one.
        ASSERT_EQ(query.count("out_trade_no"), 1u);
        EXPECT_EQ(query.at("out_trade_no"), "");
        // The signed text lists the members by name in alphabetical order, keeps the empty
        // out_trade_no, and ends with the access token. Trace and time are those of this query, so
        // a signature reused from an earlier query fails here.
        EXPECT_EQ(query.at("key_sign"),
                  KeySignOf("merchant_no=M001&out_trade_no=&pay_time=" + pay_time +
                            "&pay_trace=" + pay_trace +
                            "&pay_type=000&pay_ver=110&service_id=020&terminal_id=T001&"
                            "terminal_time=" +
                            time + "&terminal_trace=" + trace + "&access_token=token"));
      }
    }
  }
}

// The paying polling reads out_trade_no from the payment answer in every cycle and sends it
// alone, signed without the pay fields; a payment answer without it gives one blank and one
// missing-field line per cycle.
TEST(PayServicePollings, QueriesByOrderNumber) {
  // Copies kPaying except for its name and the payment answer, so differences in the log come from
  // the absent out_trade_no.
  const Polling without_order_number{
      "paying polling, payment answer without out_trade_no",
      Reply::Json(R"({"return_code":"01","return_msg":"x","result_code":"03"})"),
      kPaying.entry,
      kPaying.pause_before,
      kPaying.pause_after,
      kPaying.still_paying,
      kPaying.timeout_line,
      true,
  };
  for (const Polling* polling : {&kPaying, &without_order_number}) {
    SCOPED_TRACE(polling->name);
    // Compares addresses, not contents: it tells which of the two pollings this turn runs.
    const bool given = polling == &kPaying;
    ScriptedRun run(*polling, kTrace, kTime);
    EXPECT_EQ(Utf8(run.answer), kPaid);

    // A missing member is read as one blank, and that blank is what the query sends.
    const std::string out_trade_no = given ? "T9" : " ";
    const auto queries = Queries(run.gateway);
    ASSERT_EQ(queries.size(), 3u);
    for (int i = 0; i < 3; ++i) {
      SCOPED_TRACE(i);
      // The payment's trace was given, so it takes no GUID and query i uses GUID i.
      ExpectQueryByOrderNumber(queries[i], FormatTraceNo(GuidNo(i)),
                               "202405060708" + std::to_string(10 + i), out_trade_no);
    }

    Lines cycles;
    for (int i = 0; i < 3; ++i) {
      // The missing-field line precedes the cycle's own lines, since the order number is read
      // before the query is built. It appears three times, once for each query.
      if (!given) cycles.push_back("字段缺失:out_trade_no");
      // The first two cycles log the still-paying lines and the third the paid one. The answer
      // text passed here is kPaid throughout, as answers show up in the compared log as markers.
      AddCycle(cycles, {Answer::kJson, kPaid},
               i < 2 ? kPaying.still_paying : Lines{"03支付中query查询01返回结果:result_code=01"});
    }
    // No time-out is expected: two still-paying answers cost 2 of the 16 before the paid one ends
    // the polling.
    EXPECT_EQ(ServiceLines(run.platform), Expected(run.gateway, *polling, cycles, false, kPaid));
  }
}

}  // namespace
}  // namespace qevopay::testing
