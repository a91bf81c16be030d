// Tests of the command line, run as a program: exit statuses and printed answers against the
// gateway simulator, what it sends as the scripted test gateway records it, the library's own
// answers as the library makes them, the secrets from files and standard input, the escaping of
// what came from outside, and the log viewer.
#include <cjson/cJSON.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "testing/child_process.h"
#include "testing/test_gateway.h"

namespace {

using qevopay::testing::ChildProcess;
using qevopay::testing::Finished;
using qevopay::testing::Reply;
using qevopay::testing::TestGateway;

// The simulator is started with this merchant and the token below as one pair, and Common sends
// the same two. A call with another token is answered 签名错误, as the wrong-token row expects.
constexpr char kMerchant[] = "M1001";
constexpr char kToken[] = "tok-cli-5d2e";
// The simulator takes this code as paid; the declined row uses one that starts with 11 instead and
// gets 付款码无效.
constexpr char kPaidCode[] = "280000000000000000";

// Runs the program to its end and hands back its status and both outputs. A start that fails is
// recorded without ending the test, so the caller's own checks still run and name the row. Finish
// is given 60 seconds.
Finished Cli(const std::vector<std::string>& arguments, const std::string& input = "") {
  ChildProcess child(QEVOPAY_CLI_EXE, arguments);
  EXPECT_TRUE(child.started());
  child.Feed(input);
  return child.Finish(std::chrono::seconds(60));
}

// The gateway simulator on a free port, with one merchant; prepaid orders are paid by the
// first query.
class Simulator {
 public:
  // Port 0 lets the system choose a free port, so test programs running side by side do not
  // collide. The address is therefore known only from what the simulator prints.
  Simulator()
      : child_(QEVOPAY_GATEWAY_EXE,
               {"--port", "0", "--merchant", std::string(kMerchant) + ":" + kToken,
                "--prepay-paid-after", "0", "--quiet"}) {
    // Reading the line also waits until the simulator has announced itself, so no call goes out
    // too early. If the line opens differently, base_address_ stays empty, which a test can assert
    // on.
    const std::string line = child_.ReadLine();
    const std::string prefix = "listening on ";
    if (line.rfind(prefix, 0) == 0) base_address_ = line.substr(prefix.size());
  }
  // Stopped as a user stops it; one that does not end in time is killed.
  ~Simulator() {
    child_.Signal(SIGTERM);
    child_.Wait();
  }
  const std::string& base_address() const { return base_address_; }

 private:
  ChildProcess child_;
  std::string base_address_;
};

// Takes the first list by value and appends to that copy, so shared lists such as `common` and
// `prepay` stay as they are for the next row. The order matters to callers: the subcommand has to
// lead, so it goes in the first list.
std::vector<std::string> Join(std::vector<std::string> first,
                              const std::vector<std::string>& then) {
  first.insert(first.end(), then.begin(), then.end());
  return first;
}

// The options every call needs, the token given on the command line.
std::vector<std::string> Common(const std::string& base_address) {
  // These include a token, so a row that takes its token from a file or standard input has to
  // spell its options out instead; joined with these it would be refused for naming two sources.
  return {"--merchant-no",  kMerchant, "--terminal-id",  "T01",
          "--access-token", kToken,    "--base-address", base_address};
}

// cJSON's layout of a member, as the command line prints valid answers.
std::string Member(const std::string& key, const std::string& value) {
  // A tab follows the colon, so Member("total_fee", "5") gives "total_fee":, a tab, then "5". The
  // value is put in unescaped: a caller expecting an escape in the output must pass it as printed,
  // backslash included.
  return "\"" + key + "\":\t\"" + value + "\"";
}

// A trace of its own for each payment: the simulator refuses a repeated trace and time.
std::string FreshTrace() {
  // The counter keeps traces apart within one test program and the process id between programs
  // running at once: process 4711 gets CLI4711T1, then CLI4711T2.
  static int count = 0;
  return "CLI" + std::to_string(getpid()) + "T" + std::to_string(++count);
}

// The members of a recorded JSON body: value, or nullopt when the member is absent.
std::optional<std::string> BodyMember(const std::string& body, const char* key) {
  // A body that is no JSON gives a null root, which cJSON's lookups and delete accept, so the
  // result is nullopt just as for an absent member. A member that is not a string gives nullopt
  // too.
  cJSON* root = cJSON_Parse(body.c_str());
  const cJSON* item = cJSON_GetObjectItemCaseSensitive(root, key);
  std::optional<std::string> value;
  // The text belongs to the parsed tree, so it is copied out before the tree is deleted.
  if (cJSON_IsString(item)) value = item->valuestring;
  cJSON_Delete(root);
  return value;
}

// One simulator serves the whole table, and its orders carry over from row to row. Moving a query,
// refund, cancel or close above the payment it names would make it fail.
TEST(CliProgram, ExitStatusesAndAnswersAgainstTheSimulator) {
  Simulator simulator;
  ASSERT_FALSE(simulator.base_address().empty());
  const std::vector<std::string> common = Common(simulator.base_address());
  // Fixed, because later rows must name an order by the same trace and time that made it. The
  // orders stay distinct through their traces.
  constexpr char kTime[] = "20261225100000";
  // Drawn before the table because each of these three traces is needed more than once: first to
  // make an order, then to find it. The first order is paid with 5, which the query expects back,
  // and then refunded by 2.
  const std::string refunded = FreshTrace();
  const std::string cancelled = FreshTrace();
  const std::string closed = FreshTrace();
  // Both texts are looked for as substrings, and an empty one is found in anything. A row with an
  // empty `err` therefore does not claim that standard error was silent.
  struct Case {
    const char* name;
    std::vector<std::string> arguments;
    int status;
    std::string out;  // found in standard output
    std::string err;  // found in standard error
  };
  // The expected statuses are 0 for done, 5 for a failed or refused call and 2 for a command line
  // the program rejects. A repeated amount is rejected rather than resolved: with 1 and 100000
  // both given, picking either could charge a sum the user did not mean.
  const std::vector<Case> cases = {
      // Orders made by the first three rows, then found by their trace and time.
      {"barcodepay paid",
       Join({"barcodepay", "--terminal-trace", refunded, "--terminal-time", kTime, "--auth-no",
             kPaidCode, "--total-fee", "5", "--goods-detail", "矿泉水"},
            common),
       0, Member("return_msg", "支付成功"), ""},
      {"another barcodepay paid",
       Join({"barcodepay", "--terminal-trace", cancelled, "--terminal-time", kTime, "--auth-no",
             kPaidCode, "--total-fee", "1"},
            common),
       0, Member("return_msg", "支付成功"), ""},
      {"prepay",
       Join({"prepay", "--pay-type", "010", "--terminal-trace", closed, "--terminal-time", kTime,
             "--total-fee", "3", "--order-body", "早餐"},
            common),
       0, Member("return_msg", "预支付成功"), ""},
      {"query",
       Join({"query", "--terminal-trace", FreshTrace(), "--pay-trace", refunded, "--pay-time",
             kTime},
            common),
       0, Member("total_fee", "5"), ""},
      {"refund",
       Join({"refund", "--terminal-trace", FreshTrace(), "--refund-fee", "2", "--pay-trace",
             refunded, "--pay-time", kTime},
            common),
       0, Member("return_msg", "退款成功"), ""},
      {"cancelpay",
       Join({"cancelpay", "--terminal-trace", FreshTrace(), "--pay-trace", cancelled, "--pay-time",
             kTime},
            common),
       0, Member("return_msg", "撤销成功"), ""},
      {"closepay",
       Join({"closepay", "--terminal-trace", FreshTrace(), "--pay-trace", closed, "--pay-time",
             kTime},
            common),
       0, Member("return_msg", "关单成功"), ""},
      {"barcodepay declined",
       Join({"barcodepay", "--terminal-trace", FreshTrace(), "--auth-no", "110000000000000000",
             "--total-fee", "1"},
            common),
       5, Member("return_msg", "付款码无效"), ""},
      {"query of an unknown order",
       Join({"query", "--terminal-trace", FreshTrace(), "--out-trade-no", "20990101000000000009"},
            common),
       5, Member("return_msg", "订单信息不存在！"), ""},
      {"payservice paid", Join({"payservice", "--auth-no", kPaidCode, "--total-fee", "2"}, common),
       0, Member("result_code", "01"), ""},
      {"prepayservice paid",
       Join({"prepayservice", "--pay-type", "010", "--total-fee", "3"}, common), 0,
       "QR code: https://qr.qevopay.invalid/", ""},
      {"a wrong token: the gateway's answer",
       {"query", "--merchant-no", kMerchant, "--terminal-id", "T01", "--access-token", "wrong",
        "--terminal-trace", FreshTrace(), "--out-trade-no", "1", "--base-address",
        simulator.base_address()},
       5,
       Member("return_msg", "签名错误"),
       ""},
      {"help", {"--help"}, 0, "Exit status, by what the answer means for its function: 0 done", ""},
      {"a subcommand's help", {"payservice", "--help"}, 0, "--auth-no-stdin", ""},
      {"nothing", {}, 2, "usage: qevopay", ""},
      {"unknown subcommand", {"pay"}, 2, "", "unknown subcommand 'pay'"},
      {"unknown option", Join({"query", "--bogus", "1"}, common), 2, "", "unknown option --bogus"},
      {"a value missing", {"barcodepay", "--total-fee"}, 2, "", "option --total-fee needs a value"},
      {"an argument without option", {"query", "M1001"}, 2, "", "unexpected argument 'M1001'"},
      {"no base address", {"query", "--out-trade-no", "1"}, 2, "", "--base-address is required"},
      {"a repeated amount",
       Join({"barcodepay", "--auth-no", kPaidCode, "--total-fee", "1", "--total-fee", "100000"},
            common),
       2, "", "option --total-fee given more than once"},
      {"a repeated amount, once with =",
       Join({"barcodepay", "--total-fee=1", "--auth-no", kPaidCode, "--total-fee", "100000"},
            common),
       2, "", "option --total-fee given more than once"},
      {"a repeated flag",
       {"query", "--access-token-stdin", "--access-token-stdin"},
       2,
       "",
       "option --access-token-stdin given more than once"},
      {"two sources of the token",
       Join({"query", "--access-token-file", "/nonexistent/token"}, common), 2, "",
       "give only one of --access-token, --access-token-file and --access-token-stdin"},
      {"two sources of the payment code",
       Join({"barcodepay", "--auth-no", kPaidCode, "--auth-no-stdin"}, common), 2, "",
       "give only one of --auth-no, --auth-no-file and --auth-no-stdin"},
      {"a payment code where none is taken", Join({"query", "--auth-no-stdin"}, common), 2, "",
       "unknown option --auth-no-stdin"},
      {"an unreadable token file",
       {"query", "--access-token-file", "/nonexistent/token", "--base-address",
        simulator.base_address()},
       2,
       "",
       "cannot read the token from /nonexistent/token"},
      {"an unreadable payment code file",
       Join({"payservice", "--auth-no-file", "/nonexistent/code"}, common), 2, "",
       "cannot read the payment code from /nonexistent/code"},
      {"no token on stdin",
       {"query", "--access-token-stdin", "--base-address", "http://x"},
       2,
       "",
       "no token on standard input"},
  };
  for (const Case& c : cases) {
    const Finished finished = Cli(c.arguments);
    EXPECT_EQ(finished.status, c.status) << c.name << "\n" << finished.out << finished.err;
    EXPECT_NE(finished.out.find(c.out), std::string::npos) << c.name << "\n" << finished.out;
    EXPECT_NE(finished.err.find(c.err), std::string::npos) << c.name << "\n" << finished.err;
    // Status 2 is the program's own error, so no answer may have been printed beside it; a
    // return_code in the output would mean that a call was made after all.
    if (c.status == 2) {
      EXPECT_EQ(finished.out.find("return_code"), std::string::npos) << c.name;
    }
  }
}

// Each of the library's own answers, made by the library itself against a loopback gateway or a
// refused port, exits with what it means for its function: 3 outcome unknown, 4 not sent, 5
// failed, 6 too long. A gateway answer with the same codes and message but more members is the
// gateway's "03": outcome unknown too.
TEST(CliProgram, TheLibrarysOwnAnswersExitByWhatTheyMean) {
  TestGateway gateway;
  // Two ways for a call to go wrong: at this address the connection is refused, so nothing is
  // delivered, while the answering gateway takes the request and then replies, or hangs up, as the
  // row says.
  const std::string refused = TestGateway::RefusedAddress();
  const std::string answering = gateway.base_address();
  // 19 characters of address and 120 of path make 139, more than the library accepts. Status 6
  // shows that the length was what stopped the call; a refused connection would make barcodepay
  // exit with 4.
  const std::string too_long = "http://127.0.0.1:1/" + std::string(120, 'a');
  // An empty `reply` queues nothing, which suits the rows whose request never arrives at the
  // gateway. `code` and `message` are the first two members the printed answer must hold.
  struct Case {
    const char* name;
    std::vector<std::string> arguments;
    std::string base_address;
    std::optional<Reply> reply;
    int status;
    std::string code;
    std::string message;
  };
  const std::vector<std::string> prepay = {"--pay-type", "010", "--total-fee", "1"};
  // The return_code alone does not settle the status. A refused connection gives "03" for both
  // barcodepay and refund, yet the first exits with 4 and the second with 3; "04" stands for not
  // sent in prepay and for too long in barcodepay. The function and the message decide, and the
  // two network messages differ merely in word order.
  const std::vector<Case> cases = {
      {"barcodepay refused", {"barcodepay"}, refused, {}, 4, "03", "请求网络异常"},
      {"query refused", {"query", "--out-trade-no", "1"}, refused, {}, 4, "03", "请求网络异常"},
      {"prepay refused", Join({"prepay"}, prepay), refused, {}, 4, "04", "请求网络异常"},
      {"refund refused", {"refund", "--out-trade-no", "1"}, refused, {}, 3, "03", "网络请求异常"},
      {"cancelpay refused",
       {"cancelpay", "--out-trade-no", "1"},
       refused,
       {},
       3,
       "03",
       "网络请求异常"},
      {"closepay refused",
       {"closepay", "--out-trade-no", "1"},
       refused,
       {},
       3,
       "03",
       "网络请求异常"},
      {"barcodepay unanswered",
       {"barcodepay"},
       answering,
       Reply::CloseAfterRequest(),
       3,
       "03",
       "返回网络异常"},
      {"barcodepay too long", {"barcodepay"}, too_long, {}, 6, "04", "请求参数超长"},
      {"prepayservice without return_code", Join({"prepayservice"}, prepay), answering,
       Reply::Json(R"({"return_msg":"x"})"), 5, "02", "prepay预支付异常:return_code为空"},
      {"prepayservice busy", Join({"prepayservice"}, prepay), answering,
       Reply::Json(R"({"return_code":"03","return_msg":"busy"})"), 5, "02",
       "prepay预支付异常:return_code异常"},
      {"the gateway's look-alike",
       {"barcodepay"},
       answering,
       Reply::Json(R"({"return_code":"03","return_msg":"返回网络异常","terminal_trace":"A"})"),
       3,
       "03",
       "返回网络异常"},
  };
  for (const Case& c : cases) {
    // Queued before the program starts, because Cli returns once the program has ended and the
    // reply would then come too late.
    if (c.reply) gateway.Enqueue(*c.reply);
    const Finished finished = Cli(Join(c.arguments, Common(c.base_address)));
    EXPECT_EQ(finished.status, c.status) << c.name << "\n" << finished.out << finished.err;
    // The match starts at the opening brace, so return_code must be the first member and
    // return_msg the second. It stops short of the closing brace, which lets the look-alike row
    // pass with its extra terminal_trace.
    EXPECT_NE(finished.out.find("{\n\t" + Member("return_code", c.code) + ",\n\t" +
                                Member("return_msg", c.message)),
              std::string::npos)
        << c.name << "\n"
        << finished.out;
  }
}

// Follows the trace and time that a service makes when none are given: they must be the ones sent,
// the ones printed, and good enough to find the payment again. Without them a user could not query
// a payment whose outcome is unknown.
TEST(CliProgram, TheServicesSendAndPrintATraceAndTimeOfTheirOwn) {
  // The blank answer (a prepayment answered with an unknown return_code) names them too.
  TestGateway gateway;
  gateway.Enqueue(Reply::Json(R"({"return_code":"05"})"));
  const Finished blank = Cli(Join({"prepayservice", "--pay-type", "010", "--total-fee", "1"},
                                  Common(gateway.base_address())));
  EXPECT_EQ(blank.status, 3) << blank.out << blank.err;
  // Ends the test here if nothing was recorded, since the next line reads the first request.
  ASSERT_EQ(gateway.request_count(), 1);
  const std::string body = gateway.requests()[0].body;
  const std::string trace = BodyMember(body, "terminal_trace").value_or("");
  const std::string time = BodyMember(body, "terminal_time").value_or("");
  // A member missing from the body was turned into an empty text above, which fails this pattern,
  // so absence and a wrong form are both reported with the body.
  EXPECT_TRUE(std::regex_match(trace, std::regex("[0-9A-F]{32}"))) << body;
  EXPECT_TRUE(std::regex_match(time, std::regex("[0-9]{14}"))) << body;
  // The whole output is compared, built from the values read off the wire. Printing a trace other
  // than the one sent would fail here even if it had the right form.
  EXPECT_EQ(blank.out, "pay_trace=" + trace + " pay_time=" + time +
                           "\n(blank answer: no outcome applied; query the payment by "
                           "--pay-trace " +
                           trace + " --pay-time " + time + ")\n");

  // A payment by PayService is found by the trace and time it printed; one given stays.
  Simulator simulator;
  const std::vector<std::string> common = Common(simulator.base_address());
  // The amount of 7 serves as a mark: the query below must bring it back, which shows that it
  // found this payment.
  const Finished paid =
      Cli(Join({"payservice", "--auth-no", kPaidCode, "--total-fee", "7"}, common));
  EXPECT_EQ(paid.status, 0) << paid.out << paid.err;
  std::smatch printed;
  // Kept in a variable of its own because the match results point into it and are read later, when
  // the query is put together. The gateway's answer follows on the lines after it.
  const std::string first_line = paid.out.substr(0, paid.out.find('\n'));
  ASSERT_TRUE(std::regex_match(first_line, printed,
                               std::regex("pay_trace=([0-9A-F]{32}) pay_time=([0-9]{14})")))
      << paid.out;
  // The query has a fresh trace of its own; the printed pair goes into --pay-trace and --pay-time,
  // which name the payment being looked for.
  const Finished found = Cli(Join({"query", "--terminal-trace", FreshTrace(), "--pay-trace",
                                   printed[1].str(), "--pay-time", printed[2].str()},
                                  common));
  EXPECT_NE(found.out.find(Member("result_code", "01")), std::string::npos) << found.out;
  EXPECT_NE(found.out.find(Member("total_fee", "7")), std::string::npos) << found.out;

  // A trace and time from the command line must come through unchanged, both in the first printed
  // line and in the answer. Finding the text at position 0 proves that it opens the output.
  const std::string given = FreshTrace();
  const Finished own = Cli(Join({"payservice", "--terminal-trace", given, "--terminal-time",
                                 "20261225120000", "--auth-no", kPaidCode, "--total-fee", "1"},
                                common));
  EXPECT_EQ(own.out.rfind("pay_trace=" + given + " pay_time=20261225120000\n", 0), 0u) << own.out;
  EXPECT_NE(own.out.find(Member("terminal_trace", given)), std::string::npos) << own.out;
}

// pay_trace and pay_time absent from the command line are "not given" (NULL): no member on the
// wire; given empty, Refund sends them empty.
TEST(CliProgram, PayFieldsGivenAndAbsent) {
  TestGateway gateway;
  // A handler gives the same success to each request, so the rows need no queued replies and all
  // exit with 0, whichever of the four functions they call.
  gateway.SetHandler(
      [](const auto&, int) { return Reply::Json(R"({"return_code":"01","result_code":"01"})"); });
  const std::vector<std::string> given = {"--pay-trace", "P-1", "--pay-time", "20261225090000"};
  const std::vector<std::string> empty = {"--pay-trace", "", "--pay-time", ""};
  // An absent member and an empty one are different results here: std::nullopt does not compare
  // equal to an optional holding "". The refund row with empty values depends on that.
  struct Case {
    std::vector<std::string> arguments;
    std::optional<std::string> pay_trace;
    std::optional<std::string> pay_time;
  };
  const std::vector<Case> cases = {
      {Join({"query", "--out-trade-no", "O-1"}, given), "P-1", "20261225090000"},
      {{"query", "--out-trade-no", "O-1"}, std::nullopt, std::nullopt},
      {Join({"refund", "--refund-fee", "1", "--out-trade-no", "O-1"}, given), "P-1",
       "20261225090000"},
      {Join({"refund", "--refund-fee", "1", "--out-trade-no", "O-1"}, empty), "", ""},
      {{"refund", "--refund-fee", "1", "--out-trade-no", "O-1"}, std::nullopt, std::nullopt},
      {Join({"cancelpay", "--out-trade-no", "O-1"}, given), "P-1", "20261225090000"},
      {{"cancelpay", "--out-trade-no", "O-1"}, std::nullopt, std::nullopt},
      {Join({"closepay", "--out-trade-no", "O-1"}, given), "P-1", "20261225090000"},
      {{"closepay", "--out-trade-no", "O-1"}, std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    // The gateway keeps its records across the rows. A count grown by exactly one means that the
    // last record belongs to this row and not to an earlier one.
    const int before = gateway.request_count();
    const Finished finished = Cli(Join(c.arguments, Common(gateway.base_address())));
    EXPECT_EQ(finished.status, 0) << c.arguments[0] << finished.err;
    ASSERT_EQ(gateway.request_count(), before + 1) << c.arguments[0];
    const std::string body = gateway.requests().back().body;
    EXPECT_EQ(BodyMember(body, "pay_trace"), c.pay_trace) << body;
    EXPECT_EQ(BodyMember(body, "pay_time"), c.pay_time) << body;
    // Present in each row, this member also proves that the body could be parsed; otherwise an
    // unreadable body would pass for one without pay_trace and pay_time.
    EXPECT_EQ(BodyMember(body, "out_trade_no"), "O-1") << body;
  }
}

// A payment succeeds here only if the token is read exactly, since a stray line end in it would
// spoil the signature. Both files and the standard input carry line ends for that reason.
TEST(CliProgram, TheTokenAndThePaymentCodeFromAFileOrStandardInput) {
  Simulator simulator;
  const std::string directory = ::testing::TempDir() + "cli_secrets_" + std::to_string(getpid());
  std::filesystem::create_directories(directory);
  const std::string token_file = directory + "/token";
  const std::string code_file = directory + "/code";
  // The two files end differently, one in CR LF and one in LF, to cover both. Each stream is a
  // temporary that closes at the end of its statement, so the bytes are on disk before the program
  // reads them.
  std::ofstream(token_file) << kToken << "\r\n";
  std::ofstream(code_file) << kPaidCode << "\n";
  struct Case {
    const char* name;
    std::vector<std::string> sources;
    std::string input;
  };
  // When both secrets come from standard input, the token is the first line and the code the
  // second, whatever the order of the options. The fourth row gives --auth-no-stdin first and
  // still feeds the token first. The last row shows that the final line needs no line end.
  const std::vector<Case> cases = {
      {"both from files", {"--access-token-file", token_file, "--auth-no-file", code_file}, ""},
      {"token from stdin, code from a file",
       {"--access-token-stdin", "--auth-no-file", code_file},
       std::string(kToken) + "\n"},
      {"token from a file, code from stdin",
       {"--access-token-file", token_file, "--auth-no-stdin"},
       std::string(kPaidCode) + "\n"},
      {"both from stdin, the token first",
       {"--auth-no-stdin", "--access-token-stdin"},
       std::string(kToken) + "\r\n" + kPaidCode + "\r\n"},
      {"both from stdin, the last line unended",
       {"--access-token-stdin", "--auth-no-stdin"},
       std::string(kToken) + "\n" + kPaidCode},
  };
  for (const Case& c : cases) {
    // The options are written out without Common, whose --access-token would be a second source of
    // the token. The trace is fresh for each row because all of them pay at the same simulator.
    const Finished finished = Cli(
        Join({"barcodepay", "--merchant-no", kMerchant, "--terminal-id", "T01", "--terminal-trace",
              FreshTrace(), "--total-fee", "1", "--base-address", simulator.base_address()},
             c.sources),
        c.input);
    EXPECT_EQ(finished.status, 0) << c.name << finished.err;
    EXPECT_NE(finished.out.find(Member("return_msg", "支付成功")), std::string::npos)
        << c.name << "\n"
        << finished.out;
  }
  // One line is fed where two are wanted: the token takes it and nothing is left for the code. The
  // program must stop with its own error rather than go on with an empty code.
  const Finished short_input = Cli({"barcodepay", "--access-token-stdin", "--auth-no-stdin",
                                    "--base-address", simulator.base_address()},
                                   std::string(kToken) + "\n");
  EXPECT_EQ(short_input.status, 2);
  EXPECT_NE(short_input.err.find("no payment code on standard input"), std::string::npos)
      << short_input.err;
  std::filesystem::remove_all(directory);
}

// The payment code file holds the code alone, on one line: exactly one LF or CR LF at its end
// is dropped, and whatever else would go out as part of the code is refused before anything is
// sent, as is a path that is no regular file (a FIFO must not hold the program).
TEST(CliProgram, ThePaymentCodeFileHoldsTheCodeAloneOnOneLine) {
  TestGateway gateway;
  gateway.SetHandler(
      [](const auto&, int) { return Reply::Json(R"({"return_code":"01","result_code":"01"})"); });
  const std::string directory = ::testing::TempDir() + "cli_code_file_" + std::to_string(getpid());
  // A folder left by an earlier process with the same id could still hold the FIFO, and mkfifo
  // fails on a path that exists.
  std::filesystem::remove_all(directory);
  std::filesystem::create_directories(directory);
  const std::string code = kPaidCode;
  const std::string longest(62, '2');  // with its CR LF, 64 bytes
  struct Case {
    const char* name;
    std::string content;
    std::optional<std::string> sent;  // the auth_no that goes out, or nullopt: refused
    std::string reason;
  };
  // The limit of 64 bytes counts the line end: 62 digits with CR LF make 64 and pass, 63 with CR
  // LF make 65 and are refused. A CR is dropped only together with the LF after it, so a final CR
  // alone counts as inside the line. The NUL is added as a std::string of length 1, because a
  // plain literal would end there.
  const std::vector<Case> cases = {
      {"no line end", code, code, ""},
      {"a LF", code + "\n", code, ""},
      {"a CR LF", code + "\r\n", code, ""},
      {"64 bytes", longest + "\r\n", longest, ""},
      {"65 bytes", longest + "2\r\n", std::nullopt, "it is over 64 bytes"},
      {"65 bytes without line end", std::string(65, '2'), std::nullopt, "it is over 64 bytes"},
      {"a byte order mark", "\xEF\xBB\xBF" + code + "\n", std::nullopt,
       "it starts with a byte order mark"},
      {"a trailing blank", code + " \n", std::nullopt, "it holds a blank"},
      {"a leading blank", " " + code, std::nullopt, "it holds a blank"},
      {"a tab", code + "\t\r\n", std::nullopt, "it holds a blank"},
      {"a second CR", code + "\r\r\n", std::nullopt, "it holds a CR inside its line"},
      {"a CR without LF", code + "\r", std::nullopt, "it holds a CR inside its line"},
      {"a CR inside", "2800\r" + code.substr(4), std::nullopt, "it holds a CR inside its line"},
      {"a NUL inside", "2800" + std::string(1, '\0') + code.substr(4), std::nullopt,
       "it holds a NUL byte"},
      {"an empty file", "", std::nullopt, "its first line is empty"},
      {"an empty first line", "\n" + code + "\n", std::nullopt, "its first line is empty"},
      {"an empty first line, CR LF", "\r\n" + code, std::nullopt, "its first line is empty"},
      {"a second line", code + "\nignored\n", std::nullopt, "it holds a second line"},
      {"an empty second line", code + "\n\n", std::nullopt, "it holds a second line"},
  };
  const std::string path = directory + "/code";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Binary mode writes the line ends as they stand in the table, and truncation removes the
    // previous row's longer content.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << c.content;
    const int before = gateway.request_count();
    const Finished finished = Cli(Join({"barcodepay", "--auth-no-file", path, "--total-fee", "1"},
                                       Common(gateway.base_address())));
    if (c.sent) {
      EXPECT_EQ(finished.status, 0) << finished.err;
      ASSERT_EQ(gateway.request_count(), before + 1);
      EXPECT_EQ(BodyMember(gateway.requests().back().body, "auth_no"), c.sent);
    } else {
      EXPECT_EQ(finished.status, 2);
      EXPECT_EQ(finished.out, "");
      // The complete error text is compared, with nothing on standard output and an unchanged
      // request count, so a refused file leads neither to a payment nor to a partial answer.
      EXPECT_EQ(finished.err, "qevopay barcodepay: the payment code file " + path +
                                  " is refused: " + c.reason + "\n");
      EXPECT_EQ(gateway.request_count(), before);
    }
  }

  const std::string fifo = directory + "/fifo";
  // Nobody writes to this FIFO, so a plain blocking open for reading would wait without end. The
  // program has to look at the kind of path before it waits for content.
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  struct Unread {
    std::string path;
    std::string reason;
  };
  // These paths cannot be read as a code file at all, so the message says "cannot read" with a
  // reason, unlike the files above, which were read and then refused for their content.
  for (const Unread& c : std::vector<Unread>{{fifo, "it is not a regular file"},
                                             {directory, "it is a folder"},
                                             {directory + "/none", "No such file or directory"}}) {
    SCOPED_TRACE(c.path);
    const Finished finished = Cli(Join({"payservice", "--auth-no-file", c.path, "--total-fee", "1"},
                                       Common(gateway.base_address())));
    EXPECT_EQ(finished.status, 2);
    EXPECT_EQ(finished.err, "qevopay payservice: cannot read the payment code from " + c.path +
                                ": " + c.reason + "\n");
  }
  // Four rows of the first table are accepted: no line end, LF, CR LF and 64 bytes. A total that
  // is still 4 shows that none of the three unreadable paths caused a request.
  EXPECT_EQ(gateway.request_count(), 4);
  std::filesystem::remove_all(directory);
}

// Answers, QR codes and log lines come from outside: no control and no format character reaches
// the terminal raw.
TEST(CliProgram, ControlsFromTheGatewayAreEscaped) {
  TestGateway gateway;
  struct Case {
    const char* name;
    std::vector<std::string> arguments;
    std::vector<Reply> replies;
    std::string out;
    int status;  // "01" without result_code, or no JSON: outcome unknown (3)
  };
  const std::vector<std::string> prepay = {"prepayservice", "--pay-type", "010", "--total-fee",
                                           "1"};
  // The first answer is cut off before its closing quote, so it is no JSON and its raw bytes must
  // be escaped as plain text. In the next two rows the controls arrive as JSON escapes, which
  // parsing turns into real characters, so they must be escaped again when printed. Ordinary text
  // stays readable: 成功 is printed as such between two escaped format characters.
  const std::vector<Case> cases = {
      {"an unclosed answer",
       {"query", "--out-trade-no", "1"},
       {Reply::Text("{\"return_code\":\"01\",\"return_msg\":\"\x1b]0;PWNED\x07\x1b[2J\x7f")},
       "\\u001b]0;PWNED\\u0007\\u001b[2J\\u007f",
       3},
      {"escapes in valid JSON",
       {"query", "--out-trade-no", "1"},
       {Reply::Json(R"({"return_code":"01","return_msg":"\u009b2J\u001b[0m\u007f\u0085"})")},
       "{\n\t" + Member("return_code", "01") + ",\n\t" +
           Member("return_msg", "\\u009b2J\\u001b[0m\\u007f\\u0085") + "\n}\n",
       3},
      // A right-to-left override and a zero-width space, as a gateway may write them.
      {"format characters in valid JSON",
       {"query", "--out-trade-no", "1"},
       {Reply::Json(R"({"return_code":"01","return_msg":"\u202e\u6210\u529f\u200b"})")},
       Member("return_msg", "\\u202e成功\\u200b"),
       3},
      // The library hands the QR-code text over in GBK, which holds no C1 control.
      {"a QR code",
       prepay,
       {Reply::Json(R"({"return_code":"01","result_code":"01","out_trade_no":"O-9",)"
                    R"("qr_code":"\u001b[2Jhttps://qr.invalid/\u007f9"})"),
        Reply::Json(R"({"return_code":"01","result_code":"01","out_trade_no":"O-9"})")},
       "QR code: \\u001b[2Jhttps://qr.invalid/\\u007f9\n",
       0},
  };
  for (const Case& c : cases) {
    // The QR code row queues two replies, the first of them carrying the code; they are queued in
    // the order in which they are to be served.
    for (const Reply& reply : c.replies) gateway.Enqueue(reply);
    const Finished finished = Cli(Join(c.arguments, Common(gateway.base_address())));
    EXPECT_EQ(finished.status, c.status) << c.name << finished.err;
    EXPECT_NE(finished.out.find(c.out), std::string::npos) << c.name << "\n" << finished.out;
    // The longer entries are UTF-8: C2 9B is U+009B, C2 85 is U+0085, E2 80 AE is U+202E and E2 80
    // 8B is U+200B. All are looked for in each row, whichever it sent. Tab and LF are left out
    // because the printed layout itself uses them.
    for (const char* raw :
         {"\x1b", "\x07", "\x7f", "\xc2\x9b", "\xc2\x85", "\xe2\x80\xae", "\xe2\x80\x8b"}) {
      EXPECT_EQ(finished.out.find(raw), std::string::npos) << c.name << "\n" << finished.out;
    }
  }
}

// The viewer finds a day's file from the root and the date alone: 20261224 leads to the folder
// 202612 and the file 20261224.log in it.
TEST(CliProgram, TheLogViewerByDateAndMatch) {
  const std::string root = ::testing::TempDir() + "cli_log_" + std::to_string(getpid());
  std::filesystem::create_directories(root + "/202612");
  // GBK bytes as the library writes them: "支付" is D6 A7 B8 B6. A member of the log's group
  // wrote a control sequence into the last line.
  std::ofstream(root + "/202612/20261224.log", std::ios::binary)
      << "[2026-12-24 10:00:00.001] ------ BarcodePay\xd6\xa7\xb8\xb6 trace-A\r\n"
      << "[2026-12-24 10:00:01.002] ------ Query trace-B\n"
      << "[2026-12-24 10:00:02.003] ------ \x1b]0;PWNED\x07\x1b[2J trace-C\n";
  const std::vector<std::string> base = {"log", "--log-root", root};
  // Differs from the stored line in two ways: the GBK bytes come out as UTF-8, and the CR LF has
  // become a single LF.
  const std::string line_a = "[2026-12-24 10:00:00.001] ------ BarcodePay支付 trace-A\n";
  const std::string line_b = "[2026-12-24 10:00:01.002] ------ Query trace-B\n";
  const std::string line_c =
      "[2026-12-24 10:00:02.003] ------ \\u001b]0;PWNED\\u0007\\u001b[2J trace-C\n";
  struct Case {
    std::vector<std::string> arguments;
    int status;
    std::string out;
    std::string err;
  };
  // The pattern 支付 is given in UTF-8 while the file holds GBK, so both must be in one encoding
  // when compared. A day without a matching line is no error and exits with 0 and no output; a
  // missing file exits with 1, and a date of seven digits with 2, like other misuse.
  const std::vector<Case> cases = {
      {{"--date", "20261224"}, 0, line_a + line_b + line_c, ""},
      {{"--date", "20261224", "--match", "trace-B"}, 0, line_b, ""},
      {{"--date=20261224", "--match", "支付"}, 0, line_a, ""},
      {{"--date", "20261224", "--match", "PWNED"}, 0, line_c, ""},
      {{"--date", "20261224", "--match", "nothing"}, 0, "", ""},
      {{"--date", "20261223"}, 1, "", "no log file " + root + "/202612/20261223.log"},
      {{"--date", "2026122"}, 2, "", "--date wants yyyymmdd"},
      {{"--date", "20261224", "--date", "20261223"}, 2, "", "option --date given more than once"},
      {{"--date", "20261224", "--bogus", "1"}, 2, "", "unknown option --bogus"},
  };
  for (const Case& c : cases) {
    const Finished finished = Cli(Join(base, c.arguments));
    // Each row has at least two arguments, so index 1 exists. It labels a failure with the date,
    // or with "--match" in the row that writes the date after an equals sign.
    EXPECT_EQ(finished.status, c.status) << c.arguments[1] << finished.err;
    // Standard output is compared whole, so an extra or unfiltered line fails, while the error
    // text below need only contain the expected part.
    EXPECT_EQ(finished.out, c.out) << c.arguments[1];
    EXPECT_NE(finished.err.find(c.err), std::string::npos) << finished.err;
  }
  std::filesystem::remove_all(root);
}

}  // namespace
