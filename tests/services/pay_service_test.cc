// PayService's payment step: the outcome table, the payment's transfer failures, the bounds it
// checks before sending. The pollings' own rows and budgets are in polling_test.cc.
#include "services/pay_service.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "gateway/operations.h"
#include "services/service_test_support.h"
#include "testing/fake_platform.h"
#include "testing/test_gateway.h"

namespace qevopay::testing {
namespace {

const std::string kPaid =
    R"({"return_code":"01","return_msg":"支付成功","result_code":"01","out_trade_no":"T9"})";
// Step 7's line is formed in 128 bytes: room for 79 bytes of the payment answer.
const std::string kLongWithoutCode = R"({"code":")" + std::string(100, 'c') + R"("})";

// The lines of a polling whose first query finds the payment paid.
const Lines kNetworkPollingPaid = {"<query>", "<query answer>",
                                   "支付请求异常return_code=03,查询返回：return_code=01",
                                   "支付请求异常,查询返回：result_code=01"};
const Lines kAbnormalPollingPaid = {"<query>", "<query answer>",
                                    "支付返回异常,查询返回：return_code=01",
                                    "支付返回异常,查询返回：result_code=01"};
const Lines kPayingPollingPaid = {"<query>", "<query answer>",
                                  "03支付中query查询01返回结果:result_code=01"};

std::string Pay(const ServiceCall& call) { return PayService(PayServiceValues(call)); }

// Answers the payment with `payment` and every query with `query`; from the 40th query on
// with return_code "05", which stops every polling, so a polling that never ends fails.
void Serve(TestGateway& gateway, Reply payment, Reply query) {
  ServeBounded(
      gateway, kBarcodePayPath, std::move(payment), [query](int) { return query; },
      Reply::Json(R"({"return_code":"05","return_msg":"stop"})"));
}

int QueryCount(const TestGateway& gateway) {
  return static_cast<int>(QueryRequests(gateway).size());
}

// The log, with the payment's and the queries' request and answer lines as markers.
Lines ServiceLines(const FakePlatform& platform) {
  return MarkedLines(platform, kPayServiceMarkers);
}

// The whole log, as written.
std::string RawLog(FakePlatform& platform) {
  std::string text;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(platform.LogRoot())) {
    if (!entry.is_regular_file()) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    text.append(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  return text;
}

std::string AddressLine(const std::string& base_address) {
  return "PayService请求地址:" + base_address + kBarcodePayPath;
}

// The answer line leaves room for 4038 bytes of answer in its 4096-byte area.
std::string AnswerLine(const std::string& answer) {
  return "PayService支付返回报文:" + answer.substr(0, 4038);
}

struct OutcomeCase {
  const char* name;
  Reply payment;
  Lines row_lines;      // the service's lines after the payment's request line
  Lines polling_lines;  // a polling whose first query answers kPaid, or none
  std::vector<int> pauses;
  std::string answer;
  bool answer_line = true;
};

TEST(PayService, OutcomeTable) {
  const OutcomeCase cases[] = {
      {"03 from the gateway: network-failure polling",
       Reply::Json(R"({"return_code":"03","return_msg":"系统繁忙"})"),
       {"支付网络异常return_code=03,进入异常查询：用pay_trace,pay_time查询"},
       kNetworkPollingPaid,
       {1500},
       kPaid},
      {"02",
       Reply::Json(R"({"return_code":"02","return_msg":"参数错误"})"),
       {"02PayService支付返回:return_code=02"},
       {},
       {},
       R"({"return_code":"02","return_msg":"参数错误"})"},
      {"01 with 99",
       Reply::Json(R"({"return_code":"01","return_msg":"x","result_code":"99"})"),
       {"01通讯正常PayService支付返回：result_code=99"},
       {},
       {},
       R"({"return_code":"01","return_msg":"x","result_code":"99"})"},
      {"01 with 03: paying polling",
       Reply::Json(
           R"({"return_code":"01","return_msg":"x","result_code":"03","out_trade_no":"T9"})"),
       {"PayService支付返回：result_code=03支付中，用out_trade_no查询"},
       kPayingPollingPaid,
       {500},
       kPaid},
      {"01 with 01",
       Reply::Json(kPaid),
       {"PayService支付返回:result_code=01支付成功"},
       {},
       {},
       kPaid},
      {"01 with 02",
       Reply::Json(R"({"return_code":"01","return_msg":"x","result_code":"02"})"),
       {"PayService支付返回:result_code=02支付失败"},
       {},
       {},
       R"({"return_code":"01","return_msg":"x","result_code":"02"})"},
      {"01 with another result_code: the blank answer",
       Reply::Json(R"({"return_code":"01","return_msg":"x","result_code":"88"})"),
       {},
       {},
       {},
       kBlank},
      {"01 without result_code: the blank answer",
       Reply::Json(R"({"return_code":"01","return_msg":"x"})"),
       {"字段缺失:result_code"},
       {},
       {},
       kBlank},
      {"another return_code",
       Reply::Json(R"({"return_code":"05","return_msg":"x"})"),
       {"return_code异常，PayService支付返回:return_code异常"},
       {},
       {},
       R"({"return_code":"05","return_msg":"x"})"},
      {"no JSON: abnormal-answer polling, no answer line",
       Reply::Text("Hello"),
       {"支付返回异常：H", "支付返回异常,进入异常查询：用pay_trace,pay_time查询"},
       kAbnormalPollingPaid,
       {1500},
       kPaid,
       false},
      {"long JSON without return_code: abnormal-answer polling, the answer cut in its line",
       Reply::Json(kLongWithoutCode),
       {"支付返回异常：" + kLongWithoutCode.substr(0, 79),
        "支付返回异常,进入异常查询：用pay_trace,pay_time查询"},
       kAbnormalPollingPaid,
       {1500},
       kPaid,
       false},
  };
  for (const OutcomeCase& c : cases) {
    SCOPED_TRACE(c.name);
    FakePlatform platform;
    TestGateway gateway;
    Serve(gateway, c.payment, Reply::Json(kPaid));
    const std::string answer = Pay({.base_address = gateway.base_address()});

    EXPECT_EQ(Utf8(answer), c.answer);
    Lines expected =
        Concat({{AddressLine(gateway.base_address()), "<payment>"}, c.row_lines, c.polling_lines});
    if (c.answer_line) expected.push_back(AnswerLine(c.answer));
    EXPECT_EQ(ServiceLines(platform), expected);
    EXPECT_EQ(platform.pauses(), c.pauses);
    EXPECT_EQ(QueryCount(gateway), c.polling_lines.empty() ? 0 : 1);
    EXPECT_TRUE(RawLog(platform).ends_with('\n'));
  }
}

// The payment's transfer ends without an answer: one that may have reached the gateway is
// settled by queries, one that never went out is answered as it is.
TEST(PayService, PaymentTransferFailures) {
  const struct {
    const char* name;
    Reply payment;
    bool refused;
  } cases[] = {
      {"timed out", Reply::NeverAnswer(), false},
      {"closed after the request", Reply::CloseAfterRequest(), false},
      {"connection refused", {}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakePlatform platform;
    platform.SetTransferTimeoutSeconds(1);
    TestGateway gateway;
    Serve(gateway, c.payment, Reply::Json(kPaid));
    const std::string base = c.refused ? TestGateway::RefusedAddress() : gateway.base_address();
    const std::string answer = Pay({.base_address = base});

    if (c.refused) {
      EXPECT_EQ(Utf8(answer), kRequestFailed);
      EXPECT_EQ(ServiceLines(platform),
                (Lines{AddressLine(base), "<payment>",
                       "return_code异常，PayService支付返回:return_code异常",
                       AnswerLine(kRequestFailed)}));
      EXPECT_EQ(platform.pauses(), std::vector<int>{});
      EXPECT_EQ(gateway.request_count(), 0);
    } else {
      EXPECT_EQ(Utf8(answer), kPaid);
      EXPECT_EQ(ServiceLines(platform),
                Concat({{AddressLine(base), "<payment>",
                         "支付网络异常return_code=03,进入异常查询：用pay_trace,pay_time查询"},
                        kNetworkPollingPaid,
                        {AnswerLine(kPaid)}}));
      EXPECT_EQ(platform.pauses(), std::vector<int>{1500});
      EXPECT_EQ(QueryCount(gateway), 1);
    }
  }
}

// Once the payment may have reached the gateway, a polling whose queries never go out ends
// on the answer that the outcome is unknown, never on the queries' own "not sent": the
// gateway may hold the payment paid. The pollings' rows and lines stay those of each answer.
TEST(PayService, QueriesThatNeverGoOutLeaveTheOutcomeUnknown) {
  const struct {
    const char* name;
    Reply payment;
    std::string row_line;   // the line of every query that did not go out
    std::string last_line;  // the answer line, or the time-out line of a polling without one
  } cases[] = {
      {"payment closed after the request", Reply::CloseAfterRequest(),
       "支付网络异常return_code=03,查询返回：return_code=03,继续pay_trace,pay_time查询",
       AnswerLine(kNoReply)},
      {"payment answered without return_code", Reply::Text("Hello"),
       "支付返回异常,查询返回：return_code=03,继续pay_trace,pay_time查询",
       "支付网络异常,query异常查询超时:"},
      {"payment still paying", Reply::Json(kStillPaying),
       "03支付中query查询返回网络异常:" + kQueryNotSent, AnswerLine(kNoReply)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    NetworkDownAfterFirstPause platform;
    TestGateway gateway;
    Serve(gateway, c.payment, Reply::Json(kPaid));
    const std::string answer = Pay({.base_address = gateway.base_address()});

    EXPECT_EQ(Utf8(answer), kNoReply);
    EXPECT_EQ(QueryCount(gateway), 0);
    const Lines lines = ServiceLines(platform);
    EXPECT_EQ(CountOf(lines, c.row_line), 4);
    EXPECT_EQ(lines.back(), c.last_line);
  }
}

// A call whose texts would not fit its areas, or whose queries might not fit theirs, is
// refused before anything is sent or logged; its answer line is its only line.
TEST(PayService, RefusesWhatMightNotFit) {
  const struct {
    const char* name;
    std::size_t base_address_length;
    std::size_t trace_length;
    std::size_t time_length;
    std::size_t credentials_length;  // merchant_no, terminal_id and access_token together
  } cases[] = {
      {"base address of 104 bytes", 104, 12, 14, 13},
      {"terminal_trace of 33 bytes", 40, 33, 14, 13},
      {"terminal_time of 16 bytes", 40, 12, 16, 13},
      {"credentials of 274 bytes", 40, 12, 14, 274},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakePlatform platform;
    TestGateway gateway;
    Serve(gateway, Reply::Json(kPaid), Reply::Json(kPaid));
    const std::string base = gateway.base_address();
    const std::size_t token_length = c.credentials_length - 8;
    const std::string answer = Pay({
        .merchant_no = "M001",
        .terminal_id = "T001",
        .terminal_trace = std::string(c.trace_length, 't'),
        .terminal_time = std::string(c.time_length, '2'),
        .access_token = std::string(token_length, 'k'),
        .base_address = base + "/" + std::string(c.base_address_length - base.size() - 1, 'p'),
    });

    EXPECT_EQ(Utf8(answer), kOversize);
    EXPECT_EQ(ServiceLines(platform), Lines{AnswerLine(kOversize)});
    EXPECT_EQ(gateway.request_count(), 0);
    EXPECT_EQ(platform.pauses(), std::vector<int>{});
  }
}

// At their limits the texts are sent, and so is every query they lead to: a base address of
// 103 bytes fills the payment address's 128-byte area; credentials of 273 bytes with a trace
// and time at their limits fill a query by trace number's 512-byte sign area, and with a
// 64-byte out_trade_no nearly fill that of a query by order number.
TEST(PayService, TextsAtTheirLimitsAreSent) {
  const std::string order_number(64, 'o');
  const struct {
    const char* name;
    std::size_t base_address_length;
    std::size_t credentials_length;
    Reply payment;
  } cases[] = {
      {"base address of 103 bytes", 103, 13, Reply::Json(R"({"return_code":"03"})")},
      {"credentials of 273 bytes, query by trace number", 40, 273,
       Reply::Json(R"({"return_code":"03"})")},
      {"credentials of 273 bytes, query by order number", 40, 273,
       Reply::Json(R"({"return_code":"01","result_code":"03","out_trade_no":")" + order_number +
                   R"("})")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakePlatform platform;
    TestGateway gateway;
    Serve(gateway, c.payment, Reply::Json(kPaid));
    const std::string base = gateway.base_address();
    const std::string path = "/" + std::string(c.base_address_length - base.size() - 1, 'p');
    const std::string answer = Pay({
        .merchant_no = "M001",
        .terminal_id = "T001",
        .terminal_trace = std::string(32, 't'),
        .terminal_time = std::string(15, '2'),
        .access_token = std::string(c.credentials_length - 8, 'k'),
        .base_address = base + path,
    });

    EXPECT_EQ(Utf8(answer), kPaid);
    const std::vector<RecordedRequest> requests = gateway.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].target, path + kBarcodePayPath);
    EXPECT_EQ(requests[1].target, path + kQueryPath);
    EXPECT_EQ(ServiceLines(platform).front(), AddressLine(base + path));
  }
}

}  // namespace
}  // namespace qevopay::testing
