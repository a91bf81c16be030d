// Tests of `qevopay recover`: the day log's reader on small fixtures (which payments the log
// shows going out, which of them it settles, what it passes over), and the command against the
// gateway simulator after tills were killed mid-call, with the simulator's request log as the
// ledger of what reached the gateway.
#include <cjson/cJSON.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "day_log.h"
#include "testing/child_process.h"

namespace {

using qevopay::testing::ChildProcess;
using qevopay::testing::Finished;
using qevopay_cli::DayLogReader;
using qevopay_cli::DayLogReading;
using qevopay_cli::LoggedPayment;

// The request builders below spell this number out inside their JSON instead of using the
// constant, and one case swaps it for M9999 to make another merchant's line. Change both together,
// or the reader will take every fixture for a foreign payment.
constexpr char kMerchant[] = "M2801";
// The simulator, the tills, the command line and the token file all get this same value, because a
// prepayment line counts only when its key_sign fits the token.
constexpr char kToken[] = "tok-recover-7f3a";
// Fixtures sign their prepayment lines with this; any other key_sign fails the check.
constexpr char kGoodSign[] = "0123456789ABCDEF0123456789ABCDEF";
// It differs from kGoodSign, and that is all that matters: the check handed to the reader in Read
// is plain equality and computes no signature.
constexpr char kBadSign[] = "FEDCBA9876543210FEDCBA9876543210";

// ---------------------------------------------------------------------------------------------
// The reader, on fixtures.

// `text` with the first `from` replaced by `to`.
std::string Swapped(std::string text, const std::string& from, const std::string& to) {
  // The check is EXPECT and not ASSERT because a fatal assertion needs a function that returns
  // void. The fallback below then matters: replace() at npos would throw, so a missing `from` is
  // reported and the text goes on unchanged.
  const std::size_t at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  return at == std::string::npos ? text : text.replace(at, from.size(), to);
}

// The stamp must carry milliseconds, as in "[2027-01-04 10:00:00.000] ------ ". The reader tests
// use the same line without them as one that has to be passed over.
std::string Line(const std::string& stamp, const std::string& message) {
  return "[" + stamp + "] ------ " + message;
}

// The prefix decides whether the line counts as BarcodePay's or PayService's own payment; the
// members are the same for both. The key_sign of repeated A's would fail the check in Read, yet
// the tests expect these payments to be listed, so the signature check must bear on prepayment
// lines only. The masked auth_no is needed: with the code in the clear the line is passed over.
std::string BarcodeRequest(const std::string& prefix, const std::string& terminal,
                           const std::string& trace, const std::string& time,
                           const std::string& fee) {
  return prefix +
         R"({"pay_ver":"110","pay_type":"000","service_id":"010","merchant_no":"M2801",)"
         R"("terminal_id":")" +
         terminal + R"(","terminal_trace":")" + trace + R"(","terminal_time":")" + time +
         R"(","total_fee":")" + fee +
         R"(","auth_no":"28************1234","key_sign":"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA"})";
}

// `service` selects between two sets of members: when true, order_body, notify_url and attach are
// left out. The tests expect both forms to be read as prepayments, while an unknown extra member
// makes a line unacceptable. `sign` is the one part that Read's check looks at.
std::string PrePayRequest(const std::string& terminal, const std::string& trace,
                          const std::string& time, const std::string& fee, bool service,
                          const std::string& sign = kGoodSign) {
  return std::string("PrePay请求报文:") +
         R"({"pay_ver":"100","pay_type":"010","service_id":"011","merchant_no":"M2801",)"
         R"("terminal_id":")" +
         terminal + R"(","terminal_trace":")" + trace + R"(","terminal_time":")" + time +
         R"(","total_fee":")" + fee + "\"" +
         (service ? "" : R"(,"order_body":"","notify_url":"","attach":"")") + R"(,"key_sign":")" +
         sign + R"("})";
}

// A lookup's request line: Query's (service_id 020), CancelPay's (040) or ClosePay's (041).
std::string QueryRequest(const std::string& prefix, const std::string& terminal,
                         const std::string& trace, const std::string& time,
                         const std::string& out_trade_no, const std::string& pay_trace = "",
                         const std::string& pay_time = "", const std::string& service_id = "020") {
  // A lookup has a trace and time of its own, which its answer carries, and names the payment it
  // asks about separately, by out_trade_no or by pay_trace. The out_trade_no member is written
  // even when there is no number to give.
  std::string members = R"({"pay_ver":"110","pay_type":"000","service_id":")" + service_id +
                        R"(","merchant_no":"M2801","terminal_id":")" + terminal +
                        R"(","terminal_trace":")" + trace + R"(","terminal_time":")" + time +
                        R"(","out_trade_no":")" + out_trade_no + "\"";
  // pay_trace and pay_time go in as a pair or not at all, so a lookup that knows its order only by
  // out_trade_no has neither member.
  if (!pay_trace.empty()) {
    members += R"(,"pay_trace":")" + pay_trace + R"(","pay_time":")" + pay_time + "\"";
  }
  return prefix + members + R"(,"key_sign":"BBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBB"})";
}

// A gateway answer: codes, then the members given as "key":"value" pairs.
std::string Answer(const std::string& prefix, const std::string& codes,
                   const std::vector<std::pair<std::string, std::string>>& members) {
  // `codes` is raw JSON text without braces, so it has to come first and the members follow it
  // with commas. For kInvalidCode and a trace of A3 the result is the prefix, then
  // {"return_code":"02","return_msg":"付款码无效","terminal_trace":"A3"}. Values are not escaped, so
  // fixtures must not put quotes in them.
  std::string text = prefix + "{" + codes;
  for (const auto& [key, value] : members) text += ",\"" + key + "\":\"" + value + "\"";
  return text + "}";
}

// The codes alone do not tell an outcome. kPaid, kQrMade, kQueryPaid and kClosed share 01/01, and
// what that means depends on the call that was answered. kInvalidCode, kRepeated and kNotFound
// share return_code 02, yet only the first settles a payment, so the message counts too.
const std::string kPaid = R"("return_code":"01","return_msg":"支付成功","result_code":"01")";
const std::string kFailed = R"("return_code":"01","return_msg":"支付失败","result_code":"02")";
const std::string kPaying = R"("return_code":"01","return_msg":"支付中","result_code":"03")";
const std::string kQrMade = R"("return_code":"01","return_msg":"预支付成功","result_code":"01")";
const std::string kNotFound = R"("return_code":"02","return_msg":"订单信息不存在！")";
const std::string kInvalidCode = R"("return_code":"02","return_msg":"付款码无效")";
const std::string kRepeated = R"("return_code":"02","return_msg":"终端流水号重复")";
const std::string kQueryPaid = R"("return_code":"01","return_msg":"查询成功","result_code":"01")";
const std::string kQueryOpen = R"("return_code":"01","return_msg":"查询成功","result_code":"03")";
const std::string kClosed = R"("return_code":"01","return_msg":"关单成功","result_code":"01")";

// Runs the whole life of a reader: construct for one day, add the lines in file order, then Finish
// once. With `terminal` left at its default the tests expect the payments of both T1 and T2 back.
// The date is that of the payments wanted; lines of the next day may be added as well.
DayLogReading Read(const std::vector<std::string>& lines, const std::string& date = "20270104",
                   const std::string& terminal = "") {
  // The signature check is injected, so these tests need neither a token nor the real signing. The
  // lambda ignores the signed text, which means that they prove the check is obeyed and not that a
  // signature is computed rightly.
  DayLogReader reader(date, kMerchant, terminal,
                      [](std::string_view, std::string_view sign) { return sign == kGoodSign; });
  for (const std::string& line : lines) reader.AddLine(line);
  return reader.Finish();
}

// trace -> what the log settles ("" open), for a compact comparison.
std::map<std::string, std::string> Settled(const DayLogReading& reading) {
  // The key is the trace alone, without the terminal, so the traces within one case must differ
  // even between tills; that is why the interleaved case uses SAME and SAME-2.
  std::map<std::string, std::string> settled;
  for (const LoggedPayment& payment : reading.payments) {
    // Without this check a payment listed twice would overwrite its own entry and the comparison
    // would still pass.
    EXPECT_EQ(settled.count(payment.terminal_trace), 0u) << payment.terminal_trace << " twice";
    settled[payment.terminal_trace] = payment.settled;
  }
  return settled;
}

// Most lines share this one stamp, so those cases turn on the order and the content of the lines.
// A case that depends on elapsed time or on the date writes its own stamp.
const std::string kDay = "2027-01-04 10:00:00.000";

// `settled` must name every payment the reader is to return: the maps are compared whole, so a
// payment too many fails a case just as a missing one does.
struct ReaderCase {
  const char* name;
  std::vector<std::string> lines;
  std::map<std::string, std::string> settled;  // trace -> settled outcome ("" open)
};

// An answer is tied to its payment by trace, or through a chain of lookups. A payment without a
// conclusive answer has to stay open, since recover asks the gateway only about those; one wrongly
// taken as settled would never be asked about.
TEST(RecoverReader, WhatTheLogSettles) {
  const std::string pay = "PayService支付请求报文:";
  const std::string barcode = "BarcodePay请求参数:";
  // The unknown-outcome line (return_code 03) names no trace, so its place and time must do. In
  // the first case it is stamped 20 seconds after the other lines: A4 stays open, and A1 to A3
  // keep their answers. In the second it has the same stamp as the answer before it, and so takes
  // back B1's failure and B3's refusal.
  const std::vector<ReaderCase> cases = {
      {"a BarcodePay paid, one failed, one refused, one without answer",
       {Line(kDay, BarcodeRequest(barcode, "T1", "A1", "20270104100000", "100")),
        Line(kDay, Answer("BarcodePay返回报文:", kPaid,
                          {{"terminal_id", "T1"},
                           {"out_trade_no", "O1"},
                           {"terminal_trace", "A1"},
                           {"terminal_time", "20270104100000"}})),
        Line(kDay, BarcodeRequest(barcode, "T1", "A2", "20270104100001", "100")),
        Line(kDay, Answer("BarcodePay返回报文:", kFailed,
                          {{"terminal_trace", "A2"}, {"terminal_time", "20270104100001"}})),
        Line(kDay, BarcodeRequest(barcode, "T1", "A3", "20270104100002", "100")),
        Line(kDay, Answer("BarcodePay返回报文:", kInvalidCode, {{"terminal_trace", "A3"}})),
        Line(kDay, BarcodeRequest(barcode, "T1", "A4", "20270104100003", "100")),
        // A4's answer did not come within the transfer's 20 seconds.
        Line("2027-01-04 10:00:20.000",
             "BarcodePay返回:{\"return_code\":\"03\",\"return_msg\":\"返回网络异常\"}")},
       {{"A1", "paid"}, {"A2", "failed"}, {"A3", "refused"}, {"A4", ""}}},
      // A redirect re-posted the payment: the repeat's answer is logged, then the library's
      // unknown outcome; another till's lines may stand between the two.
      {"a payment's answer followed by the unknown outcome of a re-post",
       {Line(kDay, BarcodeRequest(barcode, "T1", "B1", "20270104100000", "100")),
        Line(kDay, Answer("BarcodePay返回报文:", kFailed,
                          {{"terminal_trace", "B1"}, {"terminal_time", "20270104100000"}})),
        Line(kDay, BarcodeRequest(barcode, "T2", "B2", "20270104100001", "100")),
        Line(kDay, "BarcodePay返回:{\"return_code\":\"03\",\"return_msg\":\"返回网络异常\"}"),
        Line(kDay, PrePayRequest("T1", "B3", "20270104100002", "300", false)),
        Line(kDay, Answer("PrePay返回报文:", kInvalidCode,
                          {{"terminal_trace", "B3"}, {"terminal_time", "20270104100002"}})),
        Line(kDay, "PrePay返回:{\"return_code\":\"03\",\"return_msg\":\"返回网络异常\"}")},
       {{"B1", ""}, {"B2", ""}, {"B3", ""}}},
      {"PayService's refusal of its own payment settles it; a refused query's does not",
       {Line(kDay, BarcodeRequest(pay, "T1", "V1", "20270104100000", "100")),
        Line(kDay, Answer("PayService支付返回报文:", kInvalidCode, {{"terminal_trace", "V1"}})),
        Line(kDay, BarcodeRequest(pay, "T1", "V2", "20270104100001", "100")),
        Line(kDay, QueryRequest("PayService查询请求报文:", "T1", "Q-v", "20270104100006", "", "V2",
                                "20270104100001")),
        Line(kDay,
             Answer("PayService支付返回报文:", R"("return_code":"02","return_msg":"签名错误")",
                    {{"terminal_trace", "Q-v"}, {"terminal_time", "20270104100006"}}))},
       {{"V1", "refused"}, {"V2", ""}}},
      {"a refusal of a repeated trace settles nothing: the gateway holds the first post",
       {Line(kDay, BarcodeRequest(barcode, "T1", "R1", "20270104100000", "100")),
        Line(kDay, Answer("BarcodePay返回报文:", kRepeated, {{"terminal_trace", "R1"}}))},
       {{"R1", ""}}},
      {"PrePay's result_code 01 made the QR code; nothing is paid",
       {Line(kDay, PrePayRequest("T1", "Q1", "20270104100000", "300", false)),
        Line(kDay, Answer("PrePay返回报文:", kQrMade,
                          {{"out_trade_no", "O9"},
                           {"terminal_trace", "Q1"},
                           {"terminal_time", "20270104100000"}}))},
       {{"Q1", ""}}},
      {"a query's 订单信息不存在！ says nothing, also as PayService's closing answer",
       {Line(kDay, BarcodeRequest(pay, "T1", "N1", "20270104100000", "100")),
        Line(kDay, QueryRequest("PayService查询请求报文:", "T1", "Q-a", "20270104100005", "", "N1",
                                "20270104100000")),
        Line(kDay, Answer("PayService查询返回报文:", kNotFound, {{"terminal_trace", "Q-a"}})),
        Line(kDay, Answer("PayService支付返回报文:", kNotFound, {{"terminal_trace", "Q-a"}}))},
       {{"N1", ""}}},
      {"a service's queries by out_trade_no settle it once an answer tied it to its order",
       {Line(kDay, PrePayRequest("T1", "S1", "20270104100000", "500", true)),
        Line(kDay, Answer("PrePay返回报文:", kQrMade,
                          {{"out_trade_no", "O5"},
                           {"terminal_trace", "S1"},
                           {"terminal_time", "20270104100000"}})),
        Line(kDay, Answer("PayService查询返回报文:", kQueryPaid,
                          {{"out_trade_no", "O5"},
                           {"terminal_trace", "Q-b"},
                           {"terminal_time", "20270104100009"}})),
        Line(kDay, QueryRequest("PayService查询请求报文:", "T1", "Q-b", "20270104100009", "O5"))},
       {{"S1", "paid"}}},
      {"a still-paying query answer and a later closing",
       {Line(kDay, PrePayRequest("T1", "C1", "20270104100000", "500", false)),
        Line(kDay, QueryRequest("Query查询请求报文:", "T1", "Q-c", "20270104100010", "", "C1",
                                "20270104100000")),
        Line(kDay, Answer("Query查询返回报文:", kQueryOpen,
                          {{"terminal_trace", "Q-c"}, {"terminal_time", "20270104100010"}})),
        Line(kDay, QueryRequest("ClosePay关单请求报文:", "T1", "Q-d", "20270104100011", "", "C1",
                                "20270104100000", "041")),
        Line(kDay, Answer("ClosePay关单返回报文:", kClosed,
                          {{"terminal_trace", "Q-d"}, {"terminal_time", "20270104100011"}}))},
       {{"C1", "closed"}}},
      {"two tills interleaved with one trace each: every answer finds its own till's payment",
       {Line(kDay, BarcodeRequest(pay, "T1", "SAME", "20270104100000", "100")),
        Line(kDay, BarcodeRequest(pay, "T2", "SAME-2", "20270104100000", "200")),
        Line(kDay, Answer("PayService支付返回报文:", kPaid,
                          {{"terminal_id", "T2"},
                           {"terminal_trace", "SAME-2"},
                           {"terminal_time", "20270104100000"}})),
        Line(kDay, Answer("PayService支付返回报文:", kQueryOpen,
                          {{"terminal_id", "T1"},
                           {"terminal_trace", "SAME"},
                           {"terminal_time", "20270104100000"}}))},
       {{"SAME", ""}, {"SAME-2", "paid"}}},
      {"payments of another merchant and of other days are not the day's",
       {Line(kDay, BarcodeRequest(pay, "T1", "D1", "20270104100000", "100")),
        Line("2027-01-03 23:59:59.990", BarcodeRequest(pay, "T1", "D0", "20270103235959", "100")),
        Line("2027-01-05 00:00:00.010", BarcodeRequest(pay, "T1", "D2", "20270105000000", "100")),
        Line(kDay,
             Swapped(BarcodeRequest(pay, "T1", "X1", "20270104100000", "100"), "M2801", "M9999"))},
       {{"D1", ""}}},
  };
  // In the S1 case the query's answer stands in the log before its request line, and the payment
  // must still be found paid. In the V2 case the refusal carries the trace Q-v of the query and
  // not V2, so it says nothing about the payment, although its prefix is that of PayService's
  // payment answers.
  for (const ReaderCase& c : cases) {
    // All the cases run in one test, so the name is attached to any failure below, including the
    // duplicate check inside Settled.
    SCOPED_TRACE(c.name);
    // Every case is read for the default date 20270104, which is what drops D0 and D2 from the
    // last one.
    EXPECT_EQ(Settled(Read(c.lines)), c.settled);
  }
}

// The chain has three links: PrePay's answer ties M1 to order O7, the query's request ties Q-m to
// O7, and the paid answer names only Q-m. Drop any of them and M1 would stay open.
TEST(RecoverReader, ACallAcrossMidnightIsSettledFromTheNextDaysLines) {
  // The prepayment went out at 23:59:59.9; its paid query answer lies in the next day's file.
  const std::vector<std::string> lines = {
      Line("2027-01-04 23:59:59.900", PrePayRequest("T1", "M1", "20270104235959", "700", true)),
      Line("2027-01-04 23:59:59.902", Answer("PrePay返回报文:", kQrMade,
                                             {{"out_trade_no", "O7"},
                                              {"terminal_trace", "M1"},
                                              {"terminal_time", "20270104235959"}})),
      Line("2027-01-05 00:00:04.700",
           QueryRequest("PayService查询请求报文:", "T1", "Q-m", "20270105000004", "O7")),
      Line("2027-01-05 00:00:04.701",
           Answer("PayService查询返回报文:", kQueryPaid,
                  {{"terminal_trace", "Q-m"}, {"terminal_time", "20270105000004"}})),
  };
  const DayLogReading day = Read(lines, "20270104");
  // This has to be fatal, because the next lines index payments[0].
  ASSERT_EQ(day.payments.size(), 1u);
  EXPECT_EQ(day.payments[0].settled, "paid");
  EXPECT_EQ(day.payments[0].out_trade_no, "O7");
  // The next day does not claim it again.
  EXPECT_TRUE(Read(lines, "20270105").payments.empty());
}

// The reader must refuse altered or foreign lines, as --settle acts on what it returns. Each
// fixture departs from a genuine line in one respect, so that a rule that stops working shows up
// as one extra trace in the result.
TEST(RecoverReader, PassesOverLinesTheLibraryDidNotWrite) {
  const std::string pay = "PayService支付请求报文:";
  const std::vector<std::string> lines = {
      // A prepayment line without the merchant's signature.
      Line(kDay, PrePayRequest("T1", "F1", "20270104100000", "100", false, kBadSign)),
      // Raw controls: a line spliced by another process.
      Line(kDay, BarcodeRequest(pay, "T1", "F2", "20270104100000", "100")) + "\x1b[2J",
      Line(kDay, BarcodeRequest(pay, "T1", "F3\r", "20270104100000", "100")),
      // The payment code in the clear: the library masks it in every request line.
      Line(kDay, Swapped(BarcodeRequest(pay, "T1", "F4", "20270104100000", "100"),
                         "28************1234", "280000000000001234")),
      // A member the library never writes.
      Line(kDay, Swapped(BarcodeRequest(pay, "T1", "F5", "20270104100000", "100"), "{",
                         R"({"extra":"1",)")),
      // A forged answer that would settle a payment sent by the log.
      Line(kDay, BarcodeRequest(pay, "T1", "G1", "20270104100000", "100")),
      Line(kDay, Answer("PayService支付返回报文:", kPaid, {{"terminal_trace", "G1"}})) + "\x07",
      // A message that only looks like a request line: it is not at the line's start.
      Line(kDay, "口碑参数:" + BarcodeRequest(pay, "T1", "F6", "20270104100000", "100")),
      // A stamp of another shape.
      "[2027-01-04 10:00:00] ------ " + BarcodeRequest(pay, "T1", "F7", "20270104100000", "100"),
  };
  // G1's request line is genuine and must be listed, but as open: its paid answer ends in a raw
  // control character and so may not settle it.
  const DayLogReading reading = Read(lines);
  EXPECT_EQ(Settled(reading), (std::map<std::string, std::string>{{"G1", ""}}));
  // Of the nine lines one is accepted and six are counted as refused, so two of the eight passed
  // over are not counted. A new fixture here changes this figure only if it is of the counted
  // kind.
  EXPECT_EQ(reading.refused_lines, 6);
  EXPECT_EQ(reading.lines, static_cast<int>(lines.size()));
}

// ---------------------------------------------------------------------------------------------
// The command, against the simulator.

class Simulator {
 public:
  // Port 0 lets the system choose a free port, so simulators of parallel test runs do not collide;
  // the real address is known only from the child's output. A high `prepay_paid_after`, such as
  // the 99 used below, keeps prepayments unpaid for the length of a test.
  explicit Simulator(const std::string& request_log, int prepay_paid_after = 3)
      : child_(QEVOPAY_GATEWAY_EXE,
               {"--port", "0", "--merchant", std::string(kMerchant) + ":" + kToken,
                "--prepay-paid-after", std::to_string(prepay_paid_after), "--request-log",
                request_log, "--quiet"}) {
    // Reading this line also serves as the wait for start-up: the child announces its address
    // before a till or a command is pointed at it.
    const std::string line = child_.ReadLine();
    const std::string prefix = "listening on ";
    // With any other first line the address stays empty. The tests check for that before they run
    // recover against a simulator, since a constructor cannot use a fatal assertion.
    if (line.rfind(prefix, 0) == 0) base_address_ = line.substr(prefix.size());
  }
  // Waiting after the signal reaps the child and makes sure that it has ended when the scope
  // closes. The test of a payment that never reached a gateway depends on this: it uses the
  // address only after its simulator is gone.
  ~Simulator() {
    child_.Signal(SIGTERM);
    child_.Wait();
  }
  const std::string& base_address() const { return base_address_; }

 private:
  ChildProcess child_;
  std::string base_address_;
};

// One request the simulator logged.
struct Logged {
  // RequestLog fills these by position, so the order here must match its push_back. Members that a
  // request did not have come out empty. `reply` starts with the return code and a space, which
  // the killed-till test uses to tell refusals.
  std::string path, terminal_id, trace, time, fee, out_trade_no, pay_trace, reply;
};

// Reads the file afresh on every call, so a test can compare the ledger before and after a command
// while the simulator keeps running. A file that does not exist yields no requests.
std::vector<Logged> RequestLog(const std::string& path) {
  std::vector<Logged> requests;
  std::ifstream file(path);
  std::string line;
  while (std::getline(file, line)) {
    cJSON* record = cJSON_Parse(line.c_str());
    // A line that does not parse as JSON is skipped, so an incomplete last line does not end the
    // test.
    if (record == nullptr) continue;
    const cJSON* members = cJSON_GetObjectItem(record, "members");
    // cJSON returns null for an absent member and cJSON_IsString accepts null, so a request
    // without, say, pay_trace gives an empty string.
    const auto member = [&](const char* name) -> std::string {
      const cJSON* item = cJSON_GetObjectItem(members, name);
      return cJSON_IsString(item) ? item->valuestring : "";
    };
    const cJSON* reply = cJSON_GetObjectItem(record, "reply");
    requests.push_back({cJSON_GetObjectItem(record, "path")->valuestring, member("terminal_id"),
                        member("terminal_trace"), member("terminal_time"), member("total_fee"),
                        member("out_trade_no"), member("pay_trace"),
                        cJSON_IsString(reply) ? reply->valuestring : ""});
    // The strings were copied into the vector above; `members` and `reply` point into this record
    // and are invalid from here on.
    cJSON_Delete(record);
  }
  return requests;
}

// These two paths are the requests that create an order. Queries, reversals and closings carry
// traces of their own and must not be counted as payments when the ledger is compared with the
// list.
bool IsPayment(const Logged& request) {
  return request.path == "/qevo/pay/110/barcodepay" || request.path == "/qevo/pay/100/prepay";
}

// ParseRecover fills this by position as well. `standing` is the command's own wording, such as
// "paid", "closed", "still open" or "not at the gateway", and the tests compare it literally.
struct Listed {
  std::string function, terminal_id, trace, time, standing;
  bool settled_in_log = false;
};

std::vector<Listed> ParseRecover(const std::string& out) {
  std::vector<Listed> listed;
  cJSON* root = cJSON_Parse(out.c_str());
  // Output that is not JSON is reported with its first 400 characters. The function then still
  // runs through: the lookup and the loop do nothing on null, cJSON_Delete accepts it, and the
  // caller gets an empty list.
  EXPECT_NE(root, nullptr) << out.substr(0, 400);
  const cJSON* item = nullptr;
  cJSON_ArrayForEach(item, cJSON_GetObjectItem(root, "payments")) {
    const auto text = [&](const char* name) {
      return std::string(cJSON_GetObjectItem(item, name)->valuestring);
    };
    listed.push_back({text("function"), text("terminal_id"), text("terminal_trace"),
                      text("terminal_time"), text("standing"),
                      cJSON_IsTrue(cJSON_GetObjectItem(item, "settled_in_log")) != 0});
  }
  cJSON_Delete(root);
  return listed;
}

// Each test gets a directory of its own with the log root, the token file and the simulator's
// request log. Requests are logged beside the log root and not below it, so recover does not come
// across them.
class RecoverProgram : public ::testing::Test {
 protected:
  // The process id and the test name keep parallel runs apart. A directory left behind by an
  // earlier process with the same id is removed first, because old log lines would show up as
  // payments.
  void SetUp() override {
    dir_ = ::testing::TempDir() + "recover_" + std::to_string(getpid()) + "_" +
           ::testing::UnitTest::GetInstance()->current_test_info()->name();
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_ + "/log");
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // any child reads the token.
    std::ofstream(dir_ + "/token") << kToken << "\n";
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // `looks` is given as text and defaults to three, with only 5 ms between looks to keep the tests
  // short. `more` is appended after the fixed options; the tests use it for --settle.
  Finished Recover(const std::string& base, const std::string& date,
                   std::vector<std::string> more = {}, const std::string& looks = "3") {
    std::vector<std::string> arguments = {"recover",
                                          "--base-address",
                                          base,
                                          "--merchant-no",
                                          kMerchant,
                                          "--date",
                                          date,
                                          "--log-root",
                                          dir_ + "/log",
                                          "--access-token-file",
                                          dir_ + "/token",
                                          "--json",
                                          "--looks",
                                          looks,
                                          "--interval-ms",
                                          "5"};
    arguments.insert(arguments.end(), more.begin(), more.end());
    ChildProcess child(QEVOPAY_CLI_EXE, arguments);
    EXPECT_TRUE(child.started());
    return child.Finish(std::chrono::seconds(60));
  }

  // Starts tills, kills each at a random moment after its first call began (a till that starts
  // slowly, under an emulator or on a busy machine, still gets to its calls) and starts the
  // next, until `calls` calls have begun or the time is up; returns the calls begun.
  int KillTills(const std::string& base, int tills, int calls, const std::string& start = "") {
    // The fixed seed makes the sequence of delays the same in every run. Where a kill lands within
    // a call still depends on scheduling, so the checks may not rely on particular counts.
    std::mt19937 random(20270104);
    int begun = 0;
    // Raised for every till started, over all rounds, so no two tills are given the same seed, not
    // even a till and its successor with the same terminal id.
    int seed = 1;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    std::vector<std::unique_ptr<ChildProcess>> running(tills);
    // Both limits are tested only between rounds, so the count can overshoot: at 299 of 300 calls
    // another full round of tills starts.
    while (begun < calls && std::chrono::steady_clock::now() < deadline) {
      for (int t = 0; t < tills; ++t) {
        std::vector<std::string> arguments = {
            base,   dir_ + "/log",           kMerchant,
            kToken, "T" + std::to_string(t), std::to_string(seed++)};
        // With `start` given, as yyyymmddhhmmss and milliseconds, the till runs on a clock
        // beginning there. The midnight test uses this to reach both days without waiting for
        // them.
        if (!start.empty()) arguments.push_back(start);
        running[t] = std::make_unique<ChildProcess>(QEVOPAY_TILL_EXE, arguments);
      }
      for (auto& till : running) {
        // Waits up to 10 seconds for each till's first "CALL ". A till that does not get there in
        // time is not counted here but is killed with the rest.
        if (till->ReadLine(std::chrono::seconds(10)).rfind("CALL ", 0) == 0) ++begun;
      }
      // The round runs on for 5 to 124 ms together, and each till then gets up to 14 ms more
      // before its kill, so the tills of a round die at different points of their calls.
      std::this_thread::sleep_for(std::chrono::milliseconds(5 + random() % 120));
      for (auto& till : running) {
        std::this_thread::sleep_for(std::chrono::milliseconds(random() % 15));
        till->Signal(SIGKILL);
        const Finished finished = till->Finish(std::chrono::seconds(10));
        // Guards the premise of these tests: the till must have died of the signal. One that had
        // ended by itself would have left a finished log.
        EXPECT_TRUE(WIFSIGNALED(finished.wait_status));
        // Counts the further calls found in the till's output. Searching on from at + 1 finds each
        // occurrence once.
        for (std::size_t at = finished.out.find("CALL "); at != std::string::npos;
             at = finished.out.find("CALL ", at + 1)) {
          ++begun;
        }
        till.reset();
      }
    }
    return begun;
  }

  std::string dir_;
};

// The day's date of the local clock, as the tills' lines carry it.
std::string Today() {
  // Local time is needed and not UTC: near midnight the two dates differ in most zones, and
  // recover would then be sent to another day's file.
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char text[16];
  std::strftime(text, sizeof text, "%Y%m%d", &local);
  return text;
}

// Compares three accounts of one run: the simulator's request log, recover's list and, after
// --settle, a second list. The first recover run only looks, which shows that looking changes
// nothing; the second settles, and the third confirms it.
TEST_F(RecoverProgram, AfterKilledTillsFindsEveryPaymentOnceAndSettleLeavesNoneOpen) {
  // Prepayments stay unpaid: what the tills left open is closed.
  Simulator simulator(dir_ + "/requests.jsonl", 99);
  ASSERT_FALSE(simulator.base_address().empty());
  const auto started = std::chrono::steady_clock::now();
  const int begun = KillTills(simulator.base_address(), 6, 300);
  const auto killed = std::chrono::steady_clock::now();
  // Lower than the 300 calls asked for, so that a slow machine which runs into KillTills' deadline
  // still passes, yet high enough for the comparison to mean something.
  ASSERT_GE(begun, 100);
  // A killed till may stop between its log line and its post: the log names more payments
  // than reached the gateway, never fewer.
  std::set<std::pair<std::string, std::string>> reached;  // terminal_id, trace
  std::set<std::pair<std::string, std::string>> ordered;  // those the gateway holds an order of
  for (const Logged& request : RequestLog(dir_ + "/requests.jsonl")) {
    if (!IsPayment(request)) continue;
    // A failed insert means that one terminal and trace reached the gateway twice, and the
    // comparisons by that pair below would no longer be sound.
    EXPECT_TRUE(reached.emplace(request.terminal_id, request.trace).second) << request.trace;
    // A reply beginning "02 " is a refusal, after which the gateway holds no order. Such a payment
    // must be listed too, but may stand as "not at the gateway".
    if (request.reply.rfind("02 ", 0) != 0) ordered.emplace(request.terminal_id, request.trace);
  }
  // Marks the end of the tills' requests; what comes after this index was sent by recover.
  const std::size_t requests_before = RequestLog(dir_ + "/requests.jsonl").size();

  const Finished look = Recover(simulator.base_address(), Today());
  // Status 7 is allowed because unpaid prepayments may rightly still be open after a mere look.
  // Status 8 is not: the simulator is running, so every question must get an answer.
  ASSERT_TRUE(look.status == 0 || look.status == 7) << look.status << look.err;
  const std::vector<Listed> listed = ParseRecover(look.out);
  std::set<std::pair<std::string, std::string>> found;
  int open = 0, settled_in_log = 0;
  for (const Listed& payment : listed) {
    EXPECT_TRUE(found.emplace(payment.terminal_id, payment.trace).second)
        << payment.trace << " listed twice";
    if (payment.settled_in_log) ++settled_in_log;
    if (payment.standing == "still open") ++open;
    // What the gateway holds is only what reached it.
    if (payment.standing != "not at the gateway" && payment.standing != "settled in the log") {
      // Any standing learnt from the gateway needs an order there. "not at the gateway" needs the
      // opposite, checked next, so a wrong verdict fails in either direction.
      EXPECT_TRUE(ordered.count({payment.terminal_id, payment.trace}))
          << payment.trace << " " << payment.standing;
    }
    if (payment.standing == "not at the gateway") {
      EXPECT_FALSE(ordered.count({payment.terminal_id, payment.trace})) << payment.trace;
    }
  }
  // Checked in this direction only: a payment that is listed but did not reach the gateway is
  // legitimate.
  for (const auto& payment : reached) {
    EXPECT_TRUE(found.count(payment)) << payment.second << " reached the gateway, not listed";
  }
  // Without --settle nothing is reversed or closed.
  for (const Logged& request : RequestLog(dir_ + "/requests.jsonl")) {
    // This covers the whole request log, so it holds for the tills' own requests too.
    EXPECT_NE(request.path, "/qevo/pay/110/cancel");
    EXPECT_NE(request.path, "/qevo/pay/110/close");
  }
  const std::size_t requests_of_look =
      RequestLog(dir_ + "/requests.jsonl").size() - requests_before;

  const auto settle_started = std::chrono::steady_clock::now();
  const Finished settle = Recover(simulator.base_address(), Today(), {"--settle"});
  const auto settled = std::chrono::steady_clock::now();
  // 0 means that every payment of the day is settled, so with --settle neither 7 nor 8 may remain.
  EXPECT_EQ(settle.status, 0) << settle.err;
  for (const Listed& payment : ParseRecover(settle.out)) {
    EXPECT_NE(payment.standing, "still open") << payment.trace;
    EXPECT_NE(payment.standing, "not answered") << payment.trace;
  }
  // The ledger agrees: every order the gateway took is paid, failed, cancelled or closed.
  const Finished again = Recover(simulator.base_address(), Today(), {}, "1");
  // One look is enough here, since after the settling nothing should be left that needs time.
  EXPECT_EQ(again.status, 0) << again.err;

  int queries = 0, reversals = 0, closings = 0;
  const std::vector<Logged> requests = RequestLog(dir_ + "/requests.jsonl");
  // Starting at requests_before leaves out the tills' own queries; the figures add up all three
  // runs of recover.
  for (std::size_t i = requests_before; i < requests.size(); ++i) {
    queries += requests[i].path == "/qevo/pay/110/query";
    reversals += requests[i].path == "/qevo/pay/110/cancel";
    closings += requests[i].path == "/qevo/pay/110/close";
  }
  // The figures of the run, for the record.
  std::printf(
      "killed-till run: %d calls begun by 6 tills in %.1f s; %zu payments in the log, %zu "
      "reached the gateway, %d settled in the log, %zu asked, %d still open after the looks; "
      "recover: %zu requests to look (%.1f s), --settle %.1f s; in all %d queries, %d "
      "reversals, %d closings\n",
      begun, std::chrono::duration<double>(killed - started).count(), listed.size(), reached.size(),
      settled_in_log, listed.size() - settled_in_log, open, requests_of_look,
      std::chrono::duration<double>(settle_started - killed).count(),
      std::chrono::duration<double>(settled - settle_started).count(), queries, reversals,
      closings);
}

// The two days are recovered separately and their lists put together. A payment begun just before
// midnight, with its answer in the next day's file, must be in exactly one of them.
TEST_F(RecoverProgram, TillsAcrossMidnightLeaveEachPaymentToOneDay) {
  Simulator simulator(dir_ + "/requests.jsonl");
  ASSERT_FALSE(simulator.base_address().empty());
  // Every till's clock starts 50 ms before midnight; most are killed after it.
  KillTills(simulator.base_address(), 3, 40, "20261231235959950");
  // The dates straddle a year's end, so the files also lie in different month directories. If
  // either file were missing, the tills did not cross midnight and the rest would prove nothing.
  ASSERT_TRUE(std::filesystem::exists(dir_ + "/log/202612/20261231.log"));
  ASSERT_TRUE(std::filesystem::exists(dir_ + "/log/202701/20270101.log"));
  const Finished before = Recover(simulator.base_address(), "20261231", {"--settle"});
  const Finished after = Recover(simulator.base_address(), "20270101", {"--settle"});
  EXPECT_EQ(before.status, 0) << before.err;
  EXPECT_EQ(after.status, 0) << after.err;
  // One set serves both days, so a payment claimed by both fails the insert. Joining terminal and
  // trace without a separator is unambiguous because the three tills have ids of equal length, T0
  // to T2.
  std::set<std::string> found;
  for (const Finished* day : {&before, &after}) {
    for (const Listed& payment : ParseRecover(day->out)) {
      EXPECT_TRUE(found.insert(payment.terminal_id + payment.trace).second) << payment.trace;
    }
  }
  // Completes the argument: the insert above rules out two owners, and this rules out none for
  // whatever reached the gateway.
  for (const Logged& request : RequestLog(dir_ + "/requests.jsonl")) {
    if (IsPayment(request)) {
      EXPECT_TRUE(found.count(request.terminal_id + request.trace)) << request.trace;
    }
  }
}

// The library's own lines of one call, made by the command line (whose log lies below the
// build's root) and found there by the call's trace: real lines, which a test then copies into
// its own day file, whole or altered.
std::vector<std::string> CallLines(const std::vector<std::string>& arguments,
                                   const std::string& trace) {
  // The exit status is not checked on purpose: some of these calls are meant to end without a
  // success, and only the lines they log are wanted. Finish must come before the file is read, so
  // that all the lines are there.
  ChildProcess child(QEVOPAY_CLI_EXE, arguments);
  EXPECT_TRUE(child.started());
  child.Finish(std::chrono::seconds(60));
  std::ifstream file(std::string(QEVOPAY_BUILD_LOG_ROOT) + "/" + Today().substr(0, 6) + "/" +
                     Today() + ".log");
  std::vector<std::string> lines;
  std::string line;
  while (std::getline(file, line)) {
    // The quotes make this a match of the whole value: a search for "NF12" does not find a line of
    // "NF123". Request and answer both carry the trace, so both are collected.
    if (line.find("\"" + trace + "\"") != std::string::npos) lines.push_back(line);
  }
  EXPECT_FALSE(lines.empty()) << trace;
  return lines;
}

// With a payment code the call gets --auth-no, without one it gets --pay-type. Terminal and time
// are the same for every payment made here, so the trace must tell them apart. The time lies on
// today's date because the tests recover today.
std::vector<std::string> Payment(const char* function, const std::string& base,
                                 const std::string& trace, const std::string& fee,
                                 const std::string& code = "") {
  std::vector<std::string> arguments = {function,
                                        "--merchant-no",
                                        kMerchant,
                                        "--terminal-id",
                                        "T01",
                                        "--terminal-trace",
                                        trace,
                                        "--terminal-time",
                                        Today() + "101500",
                                        "--total-fee",
                                        fee,
                                        "--access-token",
                                        kToken,
                                        "--base-address",
                                        base};
  if (!code.empty()) {
    arguments.push_back("--auth-no");
    arguments.push_back(code);
  } else {
    arguments.push_back("--pay-type");
    arguments.push_back("010");
  }
  return CallLines(arguments, trace);
}

// Appends, so several calls build up one day file in the order of the calls, and recover's list is
// expected in that same order. Binary mode writes the bytes unchanged, which matters for lines
// with control characters.
void WriteDay(const std::string& root, const std::vector<std::string>& lines) {
  std::filesystem::create_directories(root + "/" + Today().substr(0, 6));
  std::ofstream file(root + "/" + Today().substr(0, 6) + "/" + Today() + ".log",
                     std::ios::binary | std::ios::app);
  for (const std::string& line : lines) file << line << "\n";
}

int Requests(const std::string& request_log, const std::string& path) {
  int count = 0;
  for (const Logged& request : RequestLog(request_log)) count += request.path == path;
  return count;
}

// Three payments that the log leaves open must end in three different ways. "NF" is not found
// twice and then paid, which just fits into the three looks that Recover makes by default.
TEST_F(RecoverProgram, APrePaysQrCodeIsNoPaymentOneNotFoundSaysNothingAndNoneIsMadeUp) {
  Simulator simulator(dir_ + "/requests.jsonl", 99);
  ASSERT_FALSE(simulator.base_address().empty());
  // The process id goes into every trace because the command line's log, unlike the test's
  // directory, is shared between runs, and CallLines searches it by trace.
  const std::string id = std::to_string(getpid());
  // The gateway answers the payment "busy" (return_code 03), then "订单信息不存在！" to two
  // queries, then finds it paid.
  WriteDay(dir_ + "/log",
           Payment("barcodepay", simulator.base_address(), "NF" + id, "100", "200200000000001234"));
  WriteDay(dir_ + "/log", Payment("prepay", simulator.base_address(), "QR" + id, "200"));
  // A payment whose request line was written but which never reached a gateway (its own
  // stopped before the post, as a till killed between the two leaves it).
  std::string gone;
  {
    Simulator stopped(dir_ + "/stopped.jsonl");
    // The address is copied out, as the simulator and its string end with this block.
    gone = stopped.base_address();
  }
  WriteDay(dir_ + "/log", Payment("barcodepay", gone, "NS" + id, "300", "280000000000001234"));
  const Finished settle = Recover(simulator.base_address(), Today(), {"--settle"});
  // A payment that the gateway does not hold counts as settled, so "NS" does not raise the status.
  EXPECT_EQ(settle.status, 0) << settle.err;
  const std::vector<Listed> listed = ParseRecover(settle.out);
  ASSERT_EQ(listed.size(), 3u) << settle.out;
  EXPECT_EQ(listed[0].trace, "NF" + id);
  EXPECT_EQ(listed[0].standing, "paid");
  EXPECT_EQ(listed[1].trace, "QR" + id);
  EXPECT_EQ(listed[1].standing, "closed");
  EXPECT_EQ(listed[2].trace, "NS" + id);
  EXPECT_EQ(listed[2].standing, "not at the gateway");
  // "NF" was paid and "NS" has no order, so neither may be reversed; the one closing below belongs
  // to the unpaid QR code.
  EXPECT_EQ(Requests(dir_ + "/requests.jsonl", "/qevo/pay/110/cancel"), 0);
  EXPECT_EQ(Requests(dir_ + "/requests.jsonl", "/qevo/pay/110/close"), 1);
}

// The orders are real and open at the simulator, so an altered line that got through would lead to
// a real reversal or closing, and the request log would show it.
TEST_F(RecoverProgram, LinesTheLibraryDidNotWriteMakeItActOnNothing) {
  Simulator simulator(dir_ + "/requests.jsonl", 99);
  ASSERT_FALSE(simulator.base_address().empty());
  const std::string id = std::to_string(getpid());
  // Open orders at the gateway that another program sent (its lines lie in another log).
  const std::vector<std::string> prepay =
      Payment("prepay", simulator.base_address(), "HP" + id, "300");
  const std::vector<std::string> paying =
      Payment("barcodepay", simulator.base_address(), "HB" + id, "500", "299900000000001234");
  const std::vector<std::string> spliced =
      Payment("barcodepay", simulator.base_address(), "HC" + id, "500", "299900000000001234");
  std::vector<std::string> forged;
  // The prepayment's line with a key_sign made without the token.
  for (std::string line : prepay) {
    const std::size_t sign = line.find("\"key_sign\":\"");
    // The search text is 12 characters long, so sign + 12 is the first character of the value. A 0
    // becomes 1 and anything else becomes 0, so the signature is changed whatever it was. Lines
    // without a key_sign are copied as they are.
    if (sign != std::string::npos) line[sign + 12] = line[sign + 12] == '0' ? '1' : '0';
    forged.push_back(line);
  }
  // The payment's line with another amount than the order the gateway holds.
  for (const std::string& line : paying) forged.push_back(Swapped(line, "\"500\"", "\"400\""));
  // Raw controls: another process spliced the line.
  for (const std::string& line : spliced) forged.push_back(line + "\x1b[1A");
  WriteDay(dir_ + "/log", forged);

  const Finished settle = Recover(simulator.base_address(), Today(), {"--settle"});
  // The "HB" order is still open at the gateway, and recover may not touch it, so the day cannot
  // count as settled even with --settle.
  EXPECT_EQ(settle.status, 7) << settle.err;
  EXPECT_NE(settle.err.find("passed over"), std::string::npos) << settle.err;
  const std::vector<Listed> listed = ParseRecover(settle.out);
  // "HP" fails its signature and "HC" has control characters, so neither is read as a payment.
  // "HB" is well formed and gets through; its 400 is found out only against the 500 of the
  // gateway's order.
  ASSERT_EQ(listed.size(), 1u) << settle.out;
  EXPECT_EQ(listed[0].trace, "HB" + id);
  EXPECT_EQ(listed[0].standing, "not the logged order");
  // Together with the next line this is the point of the test: --settle was given, and still
  // nothing was reversed or closed.
  EXPECT_EQ(Requests(dir_ + "/requests.jsonl", "/qevo/pay/110/cancel"), 0);
  EXPECT_EQ(Requests(dir_ + "/requests.jsonl", "/qevo/pay/110/close"), 0);
}

// No case here gets as far as needing an answer from the gateway: each stops at an option or at
// the day file, or has a day without payments. The address therefore does not need a server.
TEST_F(RecoverProgram, ClearErrors) {
  const std::vector<std::string> base = {"recover", "--base-address", "http://127.0.0.1:9",
                                         "--merchant-no", kMerchant};
  const auto run = [&](std::vector<std::string> more) {
    std::vector<std::string> arguments = base;
    arguments.insert(arguments.end(), more.begin(), more.end());
    ChildProcess child(QEVOPAY_CLI_EXE, arguments);
    return child.Finish(std::chrono::seconds(30));
  };
  const std::string root = dir_ + "/log";
  // Written in the one-argument form with "=", while the other options are passed as two
  // arguments, so both forms are covered.
  const std::string token = "--access-token-file=" + dir_ + "/token";
  struct Case {
    std::vector<std::string> more;
    int status;
    std::string err;
  };
  std::filesystem::create_directories(root + "/202701");
  std::ofstream(root + "/202701/20270102.log") << "";
  // A directory under a day file's name exists but cannot be read as a file, even by root, which a
  // test based on permissions could not ensure. It has to give "cannot read" and not "no log
  // file".
  std::filesystem::create_directories(root + "/202701/20270110.log");
  // The first case lacks the token and its day has no file either, so status 2 also fixes the
  // order: usage is checked before the log is looked for. The last case is an empty day, which
  // counts as settled.
  const std::vector<Case> cases = {
      {{"--log-root", root, "--date", "20270101"}, 2, "give the token"},
      {{"--log-root", root, "--date", "20270101", token}, 1, "no log file"},
      {{"--log-root", root, "--date", "20270110", token}, 1, "cannot read"},
      {{"--log-root", root, "--date", "2027-01-02", token}, 2, "--date wants yyyymmdd"},
      {{"--log-root", root, "--date", "20270102", token, "--looks", "0"}, 2, "--looks"},
      {{"--log-root", root, "--date", "20270102", token, "--what=1"}, 2, "unknown option"},
      {{"--log-root", root, "--date", "20270102", token}, 0, ""},
  };
  for (const Case& c : cases) {
    const Finished finished = run(c.more);
    EXPECT_EQ(finished.status, c.status) << c.err;
    EXPECT_NE(finished.err.find(c.err), std::string::npos) << finished.err;
  }
}

}  // namespace
