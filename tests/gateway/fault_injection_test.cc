// Faults of the network and of the gateway's answers, one table: for each, the exact answer a
// caller of Query gets, and what PayService makes of it when its payment meets the fault and
// every query it sends finds the payment made.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "gateway/operations.h"
#include "services/pay_service.h"
#include "testing/fake_platform.h"
#include "testing/operation_values.h"
#include "testing/test_gateway.h"

namespace qevopay::testing {
namespace {

// What every query of PayService finds: the payment made.
constexpr char kPaidQuery[] =
    R"({"return_code":"01","return_msg":"success","result_code":"01","out_trade_no":"Q-1"})";
// A payment answer that settles the payment at once.
constexpr char kPaidPayment[] =
    R"({"return_code":"01","return_msg":"支付成功","result_code":"01","out_trade_no":"P-1"})";

// A payment answer that says the payment failed.
constexpr char kFailedPayment[] =
    R"({"return_code":"01","return_msg":"余额不足","result_code":"02","out_trade_no":"P-1"})";

const char kNoReply[] = R"({"return_code":"03","return_msg":"返回网络异常"})";
const char kRequestFailed[] = R"({"return_code":"03","return_msg":"请求网络异常"})";
const char kPaymentNotSent[] = R"({"return_code":"04","return_msg":"请求网络异常"})";

// A JSON answer of exactly `size` bytes that settles the payment.
std::string PaidPaymentOfSize(std::size_t size) {
  const std::string open = R"({"return_code":"01","result_code":"01","return_msg":")";
  const std::string close = R"("})";
  return open + std::string(size - open.size() - close.size(), 'x') + close;
}

// A 200 answer with `body` and one header line of our choice before the usual ones.
Reply JsonWithHeader(const std::string& header, const std::string& body) {
  return Reply::Raw("HTTP/1.1 200 OK\r\n" + header +
                    "\r\nContent-Type: application/json;charset=UTF-8\r\nContent-Length: " +
                    std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
}

// An ftp address on a loopback port where nothing listens: never to be tried.
std::string FtpUrl() { return TestGateway::RefusedAddress("ftp://") + "/paid.json"; }

std::string RefusedUrl() { return TestGateway::RefusedAddress() + kQueryPath; }

// The lines PayService writes after its payment request, but for the lines that carry
// addresses, requests or fresh trace numbers: the rows it took, in order.
const std::vector<std::string> kNetworkFailureTrail = {
    "支付网络异常return_code=03,进入异常查询：用pay_trace,pay_time查询",
    "支付请求异常return_code=03,查询返回：return_code=01",
    "支付请求异常,查询返回：result_code=01",
};
const std::vector<std::string> kRefusedTrail = {
    "return_code异常，PayService支付返回:return_code异常"};
const std::vector<std::string> kPaidTrail = {"PayService支付返回:result_code=01支付成功"};
const std::vector<std::string> kFailedTrail = {"PayService支付返回:result_code=02支付失败"};
const std::vector<std::string> kUnreadableTrail = {
    "字段缺失:return_code",
    "return_code异常，PayService支付返回:return_code异常",
};
std::vector<std::string> AbnormalTrail(const std::string& answer) {
  return {
      "支付返回异常：" + answer,
      "支付返回异常,进入异常查询：用pay_trace,pay_time查询",
      "支付返回异常,查询返回：return_code=01",
      "支付返回异常,查询返回：result_code=01",
  };
}

// What a call makes of the fault, told apart by the one standard-error line it writes.
struct Outcome {
  // The library's standard-error line (UTF-8); "" for none.
  std::string error_line;
  // Query's answer (UTF-8, expected in GBK).
  std::string answer;
  // PayService: the rows it took, its queries, and its answer (UTF-8).
  std::vector<std::string> pay_trail;
  int pay_queries = 0;
  std::string pay_answer;
};

// A failure after the request may have reached the gateway: Query answers that no answer
// came, and PayService settles the payment by query.
Outcome OpenAfterFailure(const char* error_line) {
  return {error_line, kNoReply, kNetworkFailureTrail, 1, kPaidQuery};
}

// A completed transfer: what the caller gets, and what PayService makes of it.
Outcome Completed(const std::string& answer, const std::vector<std::string>& pay_trail,
                  int pay_queries, const std::string& pay_answer) {
  return {"", answer, pay_trail, pay_queries, pay_answer};
}

// The payment is paid at once, with nothing to query.
Outcome PaidAtOnce() { return Completed(kPaidPayment, kPaidTrail, 0, kPaidPayment); }

// Redirects with `status` to "/moved", where the payment is answered paid.
std::function<Reply(const RecordedRequest&)> MovedTo(int status) {
  return [status](const RecordedRequest& request) {
    return request.target == "/moved" ? Reply::Json(kPaidPayment)
                                      : Reply::Redirect(status, "/moved");
  };
}

// A gateway that took the first post refuses the repeat that a redirect makes libcurl send.
constexpr char kRepeatRefused[] = R"({"return_code":"02","return_msg":"终端流水号重复"})";

// Redirects with `status` to the same path with "?again", where the request is answered with
// `answer`: the gateway has read it twice.
std::function<Reply(const RecordedRequest&)> RepostedAndAnswered(int status, const char* answer) {
  return [status, answer](const RecordedRequest& request) {
    const std::string path = request.target.substr(0, request.target.find('?'));
    return request.target.ends_with("?again") ? Reply::Json(answer)
                                              : Reply::Redirect(status, path + "?again");
  };
}

// Query's answer to the repeat stands; PayService settles its payment by query instead of
// taking the refusal of a repeat as the payment's answer.
Outcome RepeatRefused() { return {"", kRepeatRefused, kNetworkFailureTrail, 1, kPaidQuery}; }

struct FaultScenario {
  const char* name;
  // The reply to each request of the faulty exchange (in PayService: every request but its
  // queries).
  std::function<Reply(const RecordedRequest&)> reply;
  // The first connection is reset as soon as it is accepted, before a byte is read.
  bool reset_on_accept = false;
  // The calls go to an https address through the gateway as their proxy, so the gateway
  // reads each CONNECT and `reply` answers it.
  bool gateway_is_proxy = false;
  // Methods of the requests the gateway read during the faulty exchange.
  std::vector<std::string> methods;
  // Each call ends in one of these, by its standard-error line.
  std::vector<Outcome> outcomes;
  // The transfer's time limit of both calls: the library's own, or more for a row whose
  // exchange takes long, at least ten times what it needs on a busy machine.
  long transfer_limit_seconds = 20;
};

void PrintTo(const FaultScenario& row, std::ostream* out) { *out << row.name; }

std::vector<std::string> Repeated(const std::string& text, int times) {
  return std::vector<std::string>(static_cast<std::size_t>(times), text);
}

const std::string kBody4095 = PaidPaymentOfSize(4095);
const std::string kBody4096 = PaidPaymentOfSize(4096);

constexpr char kOpen50MiB[] = R"({"return_code":"01","result_code":"01","return_msg":")";
std::string Body50MiB() { return kOpen50MiB + std::string(50 * 1024 * 1024, 'x') + R"("})"; }

// A paid answer whose response, headers included, comes to a few bytes under the 1 MiB bound.
std::string BodyUnderTheBound() {
  const std::size_t head = Reply::Json("").raw.size();
  return PaidPaymentOfSize(1024 * 1024 - head - 8);
}

// Invalid UTF-8 (a stray 0xFF, a lead byte before "(") and an emoji, which GBK cannot hold.
const std::string kOddBytes =
    "{\"return_code\":\"01\",\"result_code\":\"01\",\"return_msg\":\"ok\xFF\xC3(\xF0\x9F\x98\x80"
    "支付\"}";
const std::string kOddBytesAsGbk =
    R"({"return_code":"01","result_code":"01","return_msg":"ok??(?支付"})";

std::vector<FaultScenario> Scenarios() {
  return {
      // The connection is reset at accept, before the gateway read a byte. The system had
      // completed the handshake before accept, so what libcurl reports depends on when the
      // reset overtakes it. Mostly it has written the request already and reports a receive
      // (56), send (55) or empty-reply (52) failure: the request may have arrived, the outcome
      // is open. Under load the reset can come while libcurl still checks the new connection:
      // a failure to connect (7), nothing sent, and PayService's payment is answered "04"
      // without a query.
      {.name = "ResetBeforeRequest",
       .reply = [](const RecordedRequest&) { return Reply::Json("{}"); },
       .reset_on_accept = true,
       .methods = {},
       .outcomes = {OpenAfterFailure("返回值:56\n"),
                    OpenAfterFailure("返回值:55\n"),
                    OpenAfterFailure("返回值:52\n"),
                    {"不能连接到remote主机或者代理\n", kRequestFailed, kRefusedTrail, 0,
                     kPaymentNotSent}}},
      {.name = "ResetAfterRequest",
       .reply = [](const RecordedRequest&) { return Reply::ResetAfterRequest(); },
       .methods = {"POST"},
       .outcomes = {OpenAfterFailure("返回值:56\n")}},
      {.name = "ClosedAfterRequest",
       .reply = [](const RecordedRequest&) { return Reply::CloseAfterRequest(); },
       .methods = {"POST"},
       .outcomes = {OpenAfterFailure("返回值:52\n")}},
      {.name = "ClosedMidAnswer",
       .reply =
           [](const RecordedRequest&) {
             return Reply::CloseMidAnswer(R"({"return_code":"01","result_)", 200);
           },
       .methods = {"POST"},
       .outcomes = {OpenAfterFailure("返回值:18\n")}},
      // About 190 bytes in 12 pieces 3 ms apart: some 35 ms of waits, a few tenths of a second
      // where each wait and piece is a round trip to the Wine server, against the library's
      // own limit of 20 s.
      {.name = "DrippedWithinTheLimit",
       .reply =
           [](const RecordedRequest&) { return Reply::Drip(Reply::Json(kPaidPayment).raw, 3, 16); },
       .methods = {"POST"},
       .outcomes = {PaidAtOnce()}},
      // Past the answer's bound of 1 MiB the transfer ends as a write failure (23) after the
      // gateway read the payment: the outcome is open.
      // A MiB takes up to about 1.5 s under Wine on a busy machine: these rows and the next
      // have a limit of 60 s.
      {.name = "FiftyMebibytes",
       .reply = [](const RecordedRequest&) { return Reply::Json(Body50MiB()); },
       .methods = {"POST"},
       .outcomes = {OpenAfterFailure("返回值:23\n")},
       .transfer_limit_seconds = 60},
      {.name = "EndlessChunkedAnswer",
       .reply = [](const RecordedRequest&) { return Reply::Endless(); },
       .methods = {"POST"},
       .outcomes = {OpenAfterFailure("返回值:23\n")},
       .transfer_limit_seconds = 60},
      // Just under the bound with its headers: taken whole; the caller gets its first 4095
      // bytes, which no longer parse.
      {.name = "JustUnderTheBound",
       .reply = [](const RecordedRequest&) { return Reply::Json(BodyUnderTheBound()); },
       .methods = {"POST"},
       .outcomes = {Completed(BodyUnderTheBound().substr(0, 4095), kUnreadableTrail, 0,
                              BodyUnderTheBound().substr(0, 4095))},
       .transfer_limit_seconds = 60},
      // Replies without an HTTP/1.x status line, refused by libcurl (1) after it posted the
      // payment: the outcome is open.
      {.name = "JsonWithoutStatusLine",
       .reply = [](const RecordedRequest&) { return Reply::Raw(kPaidPayment); },
       .methods = {"POST"},
       .outcomes = {OpenAfterFailure("不支持的协议,由URL的头部指定\n")}},
      {.name = "Http12StatusLine",
       .reply =
           [](const RecordedRequest&) {
             std::string raw = Reply::Json(kPaidPayment).raw;
             return Reply::Raw(raw.replace(0, 8, "HTTP/1.2"));
           },
       .methods = {"POST"},
       .outcomes = {OpenAfterFailure("不支持的协议,由URL的头部指定\n")}},
      {.name = "StrayByteBeforeStatusLine",
       .reply =
           [](const RecordedRequest&) {
             return Reply::Raw("\x16" + Reply::Json(kPaidPayment).raw);
           },
       .methods = {"POST"},
       .outcomes = {OpenAfterFailure("不支持的协议,由URL的头部指定\n")}},
      // A redirect to a scheme other than http and https is not followed; the gateway had
      // read the payment.
      {.name = "RedirectToFtp",
       .reply = [](const RecordedRequest&) { return Reply::Redirect(302, FtpUrl()); },
       .methods = {"POST"},
       .outcomes = {OpenAfterFailure("不支持的协议,由URL的头部指定\n")}},
      // Followed 30 times, then libcurl gives up (47): 31 posts of the payment reached the
      // gateway, so the outcome is open.
      {.name = "RedirectLoop",
       .reply = [](const RecordedRequest& request) { return Reply::Redirect(307, request.target); },
       .methods = Repeated("POST", 31),
       .outcomes = {OpenAfterFailure("返回值:47\n")},
       // Thirty-one connections in one transfer take about 2 s under Wine on a busy machine.
       .transfer_limit_seconds = 60},
      {.name = "Found302ToAnotherPath",
       .reply = MovedTo(302),
       .methods = {"POST", "POST"},
       .outcomes = {PaidAtOnce()}},
      {.name = "Moved301ToAnotherPath",
       .reply = MovedTo(301),
       .methods = {"POST", "POST"},
       .outcomes = {PaidAtOnce()}},
      // The gateway names where its result is: fetched.
      {.name = "SeeOther303ToAnotherPath",
       .reply = MovedTo(303),
       .methods = {"POST", "GET"},
       .outcomes = {PaidAtOnce()}},
      // The gateway took the first post and refused the one the redirect sent again.
      {.name = "RepeatRefusedAfter301",
       .reply = RepostedAndAnswered(301, kRepeatRefused),
       .methods = {"POST", "POST"},
       .outcomes = {RepeatRefused()}},
      {.name = "RepeatRefusedAfter302",
       .reply = RepostedAndAnswered(302, kRepeatRefused),
       .methods = {"POST", "POST"},
       .outcomes = {RepeatRefused()}},
      {.name = "RepeatRefusedAfter307",
       .reply = RepostedAndAnswered(307, kRepeatRefused),
       .methods = {"POST", "POST"},
       .outcomes = {RepeatRefused()}},
      {.name = "RepeatRefusedAfter308",
       .reply = RepostedAndAnswered(308, kRepeatRefused),
       .methods = {"POST", "POST"},
       .outcomes = {RepeatRefused()}},
      // An edge's compressed copy reads as the answer itself.
      {.name = "GzipCodedAnswer",
       .reply =
           [](const RecordedRequest&) {
             return Reply::CodedJson(kPaidPayment, Reply::Coding::kGzip);
           },
       .methods = {"POST"},
       .outcomes = {PaidAtOnce()}},
      {.name = "DeflateCodedAnswer",
       .reply =
           [](const RecordedRequest&) {
             return Reply::CodedJson(kPaidPayment, Reply::Coding::kDeflate);
           },
       .methods = {"POST"},
       .outcomes = {PaidAtOnce()}},
      // A proxy refusing the tunnel: nothing reached the gateway, the payment is not sent.
      {.name = "TunnelRefusedByTheProxy",
       .reply = [](const RecordedRequest&) { return Reply::Text("CONNECT refused", 403); },
       .gateway_is_proxy = true,
       .methods = {"CONNECT"},
       .outcomes = {{"返回值:56\n", kRequestFailed, kRefusedTrail, 0, kPaymentNotSent}}},
      {.name = "Temporary307ToAnotherPath",
       .reply = MovedTo(307),
       .methods = {"POST", "POST"},
       .outcomes = {PaidAtOnce()}},
      // The gateway read the payment and answered it before the follow-up was refused
      // (a 302 to a POST may well mean "done, see there"), so the outcome is open.
      {.name = "RedirectToRefusedPort",
       .reply = [](const RecordedRequest&) { return Reply::Redirect(302, RefusedUrl()); },
       .methods = {"POST"},
       .outcomes = {OpenAfterFailure("不能连接到remote主机或者代理\n")}},
      // No JSON at all: the first byte of the status line.
      {.name = "NoContent204",
       .reply =
           [](const RecordedRequest&) {
             return Reply::Raw("HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n");
           },
       .methods = {"POST"},
       .outcomes = {Completed("H", AbnormalTrail("H"), 1, kPaidQuery)}},
      // A "}" ahead of the first "{" is never looked at.
      {.name = "HeaderWithClosingBrace",
       .reply = [](const RecordedRequest&) { return JsonWithHeader("X-Note: a}b", kPaidPayment); },
       .methods = {"POST"},
       .outcomes = {PaidAtOnce()}},
      // The answer is read from the body of the last response: no header holding "{" takes
      // its place.
      {.name = "HeaderWithBracedValue",
       .reply =
           [](const RecordedRequest&) {
             return JsonWithHeader("X-Trace-Context: {span-7}", kPaidPayment);
           },
       .methods = {"POST"},
       .outcomes = {PaidAtOnce()}},
      // What a CDN adds to every response.
      {.name = "ReportToAndNelHeaders",
       .reply =
           [](const RecordedRequest&) {
             return JsonWithHeader(
                 R"(Report-To: {"group":"cf-nel","max_age":604800,"endpoints":[{"url":"https://a.example/report"}]})"
                 "\r\n"
                 R"(NEL: {"success_fraction":0,"report_to":"cf-nel","max_age":604800})",
                 kPaidPayment);
           },
       .methods = {"POST"},
       .outcomes = {PaidAtOnce()}},
      {.name = "EarlyHintsWithBracedLink",
       .reply =
           [](const RecordedRequest&) {
             return Reply::Raw("HTTP/1.1 103 Early Hints\r\nLink: {</a.css>; rel=preload}\r\n\r\n" +
                               Reply::Json(kPaidPayment).raw);
           },
       .methods = {"POST"},
       .outcomes = {PaidAtOnce()}},
      // A header that holds a whole paid answer over a body that says the payment failed.
      {.name = "HeaderHoldingAnAnswer",
       .reply =
           [](const RecordedRequest&) {
             return JsonWithHeader(R"(X-Cache-Answer: {"return_code":"01","result_code":"01"})",
                                   kFailedPayment);
           },
       .methods = {"POST"},
       .outcomes = {Completed(kFailedPayment, kFailedTrail, 0, kFailedPayment)}},
      // A body without JSON under headers with braces: the first byte of the whole answer.
      {.name = "BracedHeaderOverTextBody",
       .reply =
           [](const RecordedRequest&) {
             return Reply::Raw(
                 "HTTP/1.1 200 OK\r\nNEL: {\"max_age\":1}\r\nContent-Length: 2\r\n"
                 "Connection: close\r\n\r\nok");
           },
       .methods = {"POST"},
       .outcomes = {Completed("H", AbnormalTrail("H"), 1, kPaidQuery)}},
      {.name = "Json4095Bytes",
       .reply = [](const RecordedRequest&) { return Reply::Json(kBody4095); },
       .methods = {"POST"},
       .outcomes = {Completed(kBody4095, kPaidTrail, 0, kBody4095)}},
      // One byte over: cut to 4095, the closing brace lost, return_code unreadable.
      {.name = "Json4096Bytes",
       .reply = [](const RecordedRequest&) { return Reply::Json(kBody4096); },
       .methods = {"POST"},
       .outcomes = {Completed(kBody4096.substr(0, 4095), kUnreadableTrail, 0,
                              kBody4096.substr(0, 4095))}},
      {.name = "InvalidUtf8AndEmoji",
       .reply = [](const RecordedRequest&) { return Reply::Json(kOddBytes); },
       .methods = {"POST"},
       .outcomes = {Completed(kOddBytesAsGbk, kPaidTrail, 0, kOddBytesAsGbk)}},
  };
}

// Lines that carry addresses, request texts, fresh traces or whole answers.
bool IsTrailLine(const std::string& message) {
  for (const char* prefix :
       {"PayService请求地址:", "PayService支付请求报文:", "PayService查询请求报文:",
        "PayService查询返回报文:", "PayService支付返回报文:"}) {
    if (message.rfind(Gbk(prefix), 0) == 0) return false;
  }
  return true;
}

std::vector<std::string> InGbk(const std::vector<std::string>& utf8) {
  std::vector<std::string> gbk;
  for (const std::string& text : utf8) gbk.push_back(Gbk(text));
  return gbk;
}

std::vector<std::string> MethodsOf(const std::vector<RecordedRequest>& requests) {
  std::vector<std::string> methods;
  for (const RecordedRequest& request : requests) methods.push_back(request.method);
  return methods;
}

// The scenario's outcome whose standard-error line the call wrote (none, or exactly one).
const Outcome* OutcomeOf(const FaultScenario& row, const std::vector<std::string>& lines) {
  if (lines.size() > 1) return nullptr;
  for (const Outcome& outcome : row.outcomes) {
    if (lines.empty() ? outcome.error_line.empty() : Gbk(outcome.error_line) == lines[0]) {
      return &outcome;
    }
  }
  return nullptr;
}

std::string Describe(const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& line : lines) text += testing::Utf8(line);
  return lines.empty() ? "no line" : text;
}

// The gateway's address, or, for a scenario through the gateway as the proxy, an https address
// on a refused port with the proxy set for this process.
std::string AddressOf(const FaultScenario& row, const TestGateway& gateway) {
  if (!row.gateway_is_proxy) return gateway.base_address();
  testing::SetEnvironment("https_proxy", gateway.base_address());
  testing::SetEnvironment("no_proxy", "");
  testing::SetEnvironment("NO_PROXY", "");
  return TestGateway::RefusedAddress("https://");
}

class FaultInjectionTest : public ::testing::TestWithParam<FaultScenario> {};

TEST_P(FaultInjectionTest, QueryAnswerAndPayServiceOutcome) {
  const FaultScenario& row = GetParam();
  FakePlatform platform;
  platform.SetTransferTimeoutSeconds(row.transfer_limit_seconds);

  // Query meets the fault.
  {
    TestGateway gateway;
    if (row.reset_on_accept) gateway.Enqueue(Reply::ResetBeforeRequest());
    gateway.SetHandler([&row](const RecordedRequest& request, int) { return row.reply(request); });
    const std::string address = AddressOf(row, gateway);

    const std::string answer = Query(testing::LookupValues("QUERY0001", address.c_str()));
    const std::vector<std::string> errors = platform.standard_error_lines();
    const Outcome* outcome = OutcomeOf(row, errors);
    ASSERT_NE(outcome, nullptr) << "Query wrote " << Describe(errors);
    EXPECT_TRUE(answer == Gbk(outcome->answer))
        << "answer of " << answer.size() << " bytes: " << answer.substr(0, 200);
    EXPECT_EQ(MethodsOf(gateway.requests()), row.methods);
  }

  // PayService's payment meets the fault; its queries find the payment made.
  const std::size_t lines_before = platform.LogMessages().size();
  const std::size_t errors_before = platform.standard_error_lines().size();
  TestGateway gateway;
  if (row.reset_on_accept) gateway.Enqueue(Reply::ResetBeforeRequest());
  gateway.SetHandler([&row](const RecordedRequest& request, int) {
    return request.target == kQueryPath ? Reply::Json(kPaidQuery) : row.reply(request);
  });
  const std::string address = AddressOf(row, gateway);

  const std::string answer = PayService(testing::PaymentValues("PAY0001", address.c_str()));
  const std::vector<std::string> all_errors = platform.standard_error_lines();
  const std::vector<std::string> errors(all_errors.begin() + errors_before, all_errors.end());
  const Outcome* outcome = OutcomeOf(row, errors);
  ASSERT_NE(outcome, nullptr) << "PayService wrote " << Describe(errors);
  EXPECT_TRUE(answer == Gbk(outcome->pay_answer))
      << "answer of " << answer.size() << " bytes: " << answer.substr(0, 200);

  std::vector<RecordedRequest> payment_requests;
  int queries = 0;
  for (const RecordedRequest& request : gateway.requests()) {
    if (request.target == kQueryPath) {
      ++queries;
    } else {
      payment_requests.push_back(request);
    }
  }
  EXPECT_EQ(MethodsOf(payment_requests), row.methods);
  EXPECT_EQ(queries, outcome->pay_queries);
  EXPECT_EQ(platform.pauses(),
            outcome->pay_queries > 0 ? std::vector<int>{1500} : std::vector<int>{});

  std::vector<std::string> trail;
  const std::vector<std::string> messages = platform.LogMessages();
  for (std::size_t i = lines_before; i < messages.size(); ++i) {
    if (IsTrailLine(messages[i])) trail.push_back(messages[i]);
  }
  EXPECT_EQ(trail, InGbk(outcome->pay_trail));
}

INSTANTIATE_TEST_SUITE_P(Faults, FaultInjectionTest, ::testing::ValuesIn(Scenarios()),
                         [](const auto& info) { return std::string(info.param.name); });

// A base address of another scheme than http and https is refused before anything is read or
// sent: a local file that holds a paid answer does not make the payment paid.
TEST(SchemeTest, FileBaseAddressIsRefusedBeforeSending) {
  FakePlatform platform;
  const std::filesystem::path base =
      std::filesystem::temp_directory_path() / ("qevopay-file-base-" + std::to_string(getpid()));
  for (const char* path : {kBarcodePayPath, kQueryPath}) {
    const std::filesystem::path file = base.string() + path;
    std::filesystem::create_directories(file.parent_path());
    std::ofstream(file) << kPaidPayment;
  }
  const std::string address = "file://" + base.string();
  const OperationValues values = testing::PaymentValues("PAY0001", address.c_str());

  EXPECT_EQ(PayService(values), Gbk(kPaymentNotSent));
  EXPECT_EQ(BarcodePay(values), Gbk(kRequestFailed));
  EXPECT_EQ(Query(values), Gbk(kRequestFailed));
  EXPECT_EQ(platform.standard_error_lines(),
            std::vector<std::string>(3, Gbk("不支持的协议,由URL的头部指定\n")));
  EXPECT_TRUE(platform.pauses().empty());
  std::filesystem::remove_all(base);
}

}  // namespace
}  // namespace qevopay::testing
