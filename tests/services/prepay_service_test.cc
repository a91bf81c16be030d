// PrepayService: the prepayment table, the QR-code buffer, the polling's rows and budget, and
// the bounds checked before sending. A reader of the QR code on another thread:
// tests/concurrency/qr_code_reader_test.cc.
#include "services/prepay_service.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "gateway/operations.h"
#include "services/service_test_support.h"
#include "support/time_text.h"
#include "testing/fake_platform.h"
#include "testing/test_gateway.h"

namespace qevopay::testing {
namespace {

constexpr int kBudget = 15;

const std::string kReturnCodeAbnormal =
    R"({"return_code":"02","return_msg":"prepay预支付异常:return_code异常"})";
const std::string kReturnCodeEmpty =
    R"({"return_code":"02","return_msg":"prepay预支付异常:return_code为空"})";
const std::string kQrCode = "https://qr.example/q/8a7b6c";
const std::string kPrepaid = R"({"return_code":"01","return_msg":"ok","result_code":"01",)"
                             R"("out_trade_no":"T9","qr_code":")" +
                             kQrCode + R"("})";

const Lines kPrepaidLines = {"<prepay address>", "<prepay>", "<prepay answer>",
                             "prepay预支付成功，返回二维码串:" + kQrCode};

// A QR-code buffer filled with "x", so that every byte the service writes shows.
struct QrBuffer {
  char bytes[kQrCodeBufferSize];
  QrBuffer() { std::memset(bytes, 'x', sizeof bytes); }
  bool Untouched() const {
    return std::all_of(std::begin(bytes), std::end(bytes), [](char c) { return c == 'x'; });
  }
  // Holds `text` and its NUL, and nothing else was written.
  bool HoldsOnly(const std::string& text) const {
    if (text.size() + 1 > sizeof bytes) return false;
    if (std::memcmp(bytes, text.c_str(), text.size() + 1) != 0) return false;
    return std::all_of(bytes + text.size() + 1, std::end(bytes), [](char c) { return c == 'x'; });
  }
};

// Answers the prepayment with `prepayment` and the n-th query (from 1) with query(n); from
// the 40th query on with return_code "02", which stops the polling, so a polling that never
// ends fails instead of hanging.
void Serve(TestGateway& gateway, Reply prepayment, std::function<Reply(int)> query) {
  ServeBounded(gateway, kPrePayPath, std::move(prepayment), std::move(query),
               Reply::Json(R"({"return_code":"02","return_msg":"stop"})"));
}

// The log, with the address, request and answer lines of the prepayment and the queries as
// markers.
Lines ServiceLines(const FakePlatform& platform) {
  static const LineMarker kMarkers[] = {
      {"请求地址:", "<prepay address>"},
      {"PrePay请求报文:", "<prepay>"},
      {"PrePay返回报文:", "<prepay answer>"},
      {"PayService查询请求报文:", "<query>"},
      {"PayService查询返回报文:", "<query answer>"},
  };
  return MarkedLines(platform, kMarkers);
}

// Every answer but the successful one ends the call at once: no query, no pause, and the
// QR-code buffer is not touched.
TEST(PrepayService, PrepaymentTable) {
  const struct {
    const char* name;
    Reply prepayment;
    bool refused;
    Lines lines;
    std::string answer;
  } cases[] = {
      {"transfer timed out",
       Reply::NeverAnswer(),
       false,
       {"<prepay address>", "<prepay>", "PrePay返回:" + kNoReply,
        "预支付失败，或支付网络异常(return_code异常)"},
       kReturnCodeAbnormal},
      {"closed after the request",
       Reply::CloseAfterRequest(),
       false,
       {"<prepay address>", "<prepay>", "PrePay返回:" + kNoReply,
        "预支付失败，或支付网络异常(return_code异常)"},
       kReturnCodeAbnormal},
      {"03 from the gateway",
       Reply::Json(R"({"return_code":"03","return_msg":"x"})"),
       false,
       {"<prepay address>", "<prepay>", "<prepay answer>",
        "预支付失败，或支付网络异常(return_code异常)"},
       kReturnCodeAbnormal},
      {"connection refused",
       {},
       true,
       {"<prepay address>", "<prepay>", "PrePay返回:" + kRequestFailed},
       kBlank},
      {"no return_code",
       Reply::Text("Hello"),
       false,
       {"<prepay address>", "<prepay>", "<prepay answer>", "预支付异常:return_code为空"},
       kReturnCodeEmpty},
      {"01 without result_code",
       Reply::Json(R"({"return_code":"01","qr_code":"q"})"),
       false,
       {"<prepay address>", "<prepay>", "<prepay answer>"},
       kBlank},
      {"01 with 02",
       Reply::Json(R"({"return_code":"01","result_code":"02","qr_code":"q"})"),
       false,
       {"<prepay address>", "<prepay>", "<prepay answer>", "prepayResult支付返回: 预支付失败"},
       R"({"return_code":"01","result_code":"02","qr_code":"q"})"},
      {"02",
       Reply::Json(R"({"return_code":"02","return_msg":"签名错误"})"),
       false,
       {"<prepay address>", "<prepay>", "<prepay answer>",
        "prepayResult支付返回: 预支付通讯失败，return_code=02"},
       R"({"return_code":"02","return_msg":"签名错误"})"},
      {"another return_code",
       Reply::Json(R"({"return_code":"05","return_msg":"x"})"),
       false,
       {"<prepay address>", "<prepay>", "<prepay answer>"},
       kBlank},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakePlatform platform;
    platform.SetTransferTimeoutSeconds(1);
    TestGateway gateway;
    Serve(gateway, c.prepayment, [](int) { return Reply::Json(kPaid); });
    const std::string base = c.refused ? TestGateway::RefusedAddress() : gateway.base_address();
    QrBuffer buffer;
    const std::string answer = Prepay({.base_address = base}, buffer.bytes);

    EXPECT_EQ(Utf8(answer), c.answer);
    EXPECT_EQ(ServiceLines(platform), c.lines);
    EXPECT_EQ(gateway.request_count(), c.refused ? 0 : 1);
    EXPECT_EQ(platform.pauses(), std::vector<int>{});
    EXPECT_TRUE(buffer.Untouched());
  }
}

// Headers that hold "{" (a CDN's Report-To and NEL) are not the prepayment's answer: the QR
// code reaches the customer and the order is followed.
TEST(PrepayService, BracedHeadersDoNotHideTheQrCode) {
  FakePlatform platform;
  TestGateway gateway;
  Serve(gateway,
        Reply::Raw("HTTP/1.1 200 OK\r\n"
                   R"(Report-To: {"group":"cf-nel","max_age":604800})"
                   "\r\n"
                   R"(NEL: {"report_to":"cf-nel","max_age":604800})"
                   "\r\nContent-Type: application/json\r\nContent-Length: " +
                   std::to_string(kPrepaid.size()) + "\r\nConnection: close\r\n\r\n" + kPrepaid),
        [](int) { return Reply::Json(kPaid); });
  QrBuffer buffer;
  EXPECT_EQ(Utf8(Prepay({.base_address = gateway.base_address()}, buffer.bytes)), kPaid);
  EXPECT_TRUE(buffer.HoldsOnly(kQrCode));
}

// A successful prepayment hands over the qr_code value byte for byte, logs it, and polls; a
// null buffer is not written, nor is any buffer when the answer holds no code to show.
TEST(PrepayService, QrCodeOfASuccessfulPrepayment) {
  const std::string value64(64, 'q');
  const struct {
    const char* name;
    std::string qr_member;  // the qr_code member of the prepayment answer, or ""
    std::string value;      // what the buffer receives and the line shows
    Lines read_lines;       // lines of reading the value
    bool null_buffer = false;
    bool handed_over = true;  // false: the buffer stays as it was
  } cases[] = {
      {"plain value", R"(,"qr_code":")" + kQrCode + R"(")", kQrCode, {}},
      {"value with percent signs",
       R"(,"qr_code":"https://qr.example/p?x=100%25&f=%s%d")",
       "https://qr.example/p?x=100%25&f=%s%d",
       {}},
      {"value of 64 bytes", R"(,"qr_code":")" + value64 + R"(")", value64, {}},
      {"no qr_code", "", " ", {"字段缺失:qr_code"}, false, false},
      {"qr_code not a string", R"(,"qr_code":7)", " ", {"字段缺失:qr_code"}, false, false},
      {"empty qr_code", R"(,"qr_code":"")", "", {}, false, false},
      {"null buffer", R"(,"qr_code":")" + kQrCode + R"(")", kQrCode, {}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakePlatform platform;
    TestGateway gateway;
    Serve(gateway,
          Reply::Json(R"({"return_code":"01","result_code":"01","out_trade_no":"T9")" +
                      c.qr_member + "}"),
          [](int) { return Reply::Json(kPaid); });
    QrBuffer buffer;
    const std::string answer =
        Prepay({.base_address = gateway.base_address()}, c.null_buffer ? nullptr : buffer.bytes);

    EXPECT_EQ(Utf8(answer), kPaid);
    if (c.null_buffer || !c.handed_over) {
      EXPECT_TRUE(buffer.Untouched());
    } else {
      EXPECT_TRUE(buffer.HoldsOnly(c.value)) << std::string(buffer.bytes, sizeof buffer.bytes);
    }
    EXPECT_EQ(ServiceLines(platform),
              Concat({{"<prepay address>", "<prepay>", "<prepay answer>"},
                      c.read_lines,
                      {"prepay预支付成功，返回二维码串:" + c.value, "<query>", "<query answer>",
                       "03支付中query查询01返回结果:result_code=01"}}));
    EXPECT_EQ(QueryRequests(gateway).size(), 1u);
    EXPECT_EQ(platform.pauses(), std::vector<int>{300});
  }
}

// Each row under FirstQueryMeets, with the budget of 15.
TEST(PrepayService, PollingRows) {
  std::vector<RowCase> rows = PayingPollingRows(5);
  rows.insert(rows.end(),
              {
                  {"02",
                   {Answer::kJson, R"({"return_code":"02","return_msg":"x"})"},
                   {"03支付中query查询返回：return_code=02"},
                   kStop},
                  {"01 without result_code costs 1",
                   {Answer::kJson, R"({"return_code":"01"})"},
                   {"字段缺失:result_code"},
                   1},
                  {"another return_code costs 1",
                   {Answer::kJson, R"({"return_code":"05","return_msg":"x"})"},
                   {},
                   1},
                  {"no return_code costs 1", {Answer::kText, "Hello"}, {"字段缺失:return_code"}, 1},
              });
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    FakePlatform platform;
    TestGateway gateway;
    Serve(gateway, Reply::Json(kPrepaid), FirstQueryMeets(row));
    QrBuffer buffer;
    const std::string answer = Prepay({.base_address = gateway.base_address()}, buffer.bytes);

    const PollingRun run = RowRun(row, kBudget, kPayingStillPaying, 300, 4500);
    Lines lines = Concat({kPrepaidLines, run.cycles});
    if (run.timed_out) lines.push_back(kPayingTimeout);
    EXPECT_EQ(Utf8(answer), run.answer);
    EXPECT_EQ(static_cast<int>(QueryRequests(gateway).size()), run.queries);
    EXPECT_EQ(ServiceLines(platform), lines);
    EXPECT_EQ(platform.pauses(), run.pauses);
    EXPECT_TRUE(buffer.HoldsOnly(kQrCode));
  }
}

// The prepayment made a payable QR code: a polling whose queries never go out ends on the
// answer that the outcome is unknown, never on the queries' own "not sent".
TEST(PrepayService, QueriesThatNeverGoOutLeaveTheOutcomeUnknown) {
  NetworkDownAfterFirstPause platform;
  TestGateway gateway;
  Serve(gateway, Reply::Json(kPrepaid), [](int) { return Reply::Json(kPaid); });
  QrBuffer buffer;
  const std::string answer = Prepay({.base_address = gateway.base_address()}, buffer.bytes);

  EXPECT_EQ(Utf8(answer), kNoReply);
  EXPECT_TRUE(QueryRequests(gateway).empty());
  EXPECT_TRUE(buffer.HoldsOnly(kQrCode));
  const Lines lines = ServiceLines(platform);
  EXPECT_EQ(CountOf(lines, "03支付中query查询返回网络异常:" + kQueryNotSent), 3);
  EXPECT_EQ(lines.back(), kPayingTimeout);
}

// Every query answered alike until the budget of 15 is spent: the time-out line comes after
// the pause of the last cycle, and the last query answer is the answer.
TEST(PrepayService, PollingBudget) {
  const struct {
    const char* name;
    Answer every;
    Lines lines;
    int queries;
  } cases[] = {
      {"still paying", {Answer::kJson, kStillPaying}, kPayingStillPaying, 15},
      {"every query closed after the request",
       {Answer::kClosed, ""},
       {"03支付中query查询返回网络异常:" + kNoReply},
       3},
      {"endless unknown return_code",
       {Answer::kJson, R"({"return_code":"05","return_msg":"x"})"},
       {},
       15},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakePlatform platform;
    TestGateway gateway;
    Serve(gateway, Reply::Json(kPrepaid), [&](int) { return ReplyFor(c.every); });
    QrBuffer buffer;
    const std::string answer = Prepay({.base_address = gateway.base_address()}, buffer.bytes);

    const PollingRun run = BudgetRun(c.every, c.lines, c.queries, 300, 4500);
    Lines lines = Concat({kPrepaidLines, run.cycles});
    if (run.timed_out) lines.push_back(kPayingTimeout);
    EXPECT_EQ(Utf8(answer), run.answer);
    EXPECT_EQ(static_cast<int>(QueryRequests(gateway).size()), run.queries);
    EXPECT_EQ(ServiceLines(platform), lines);
    EXPECT_EQ(platform.pauses(), run.pauses);
  }
}

// Every query asks by the prepayment's out_trade_no alone, signed without the pay fields,
// with a fresh terminal_trace and terminal_time of its own.
TEST(PrepayService, QueriesByOrderNumber) {
  FakePlatform platform;
  std::vector<Guid> guids(3);
  for (int n = 0; n < 3; ++n) {
    guids[n].data1 = 0xB0000000u + static_cast<std::uint32_t>(n);
    platform.QueueGuid(guids[n]);
  }
  platform.SetNow(ClockAt(0));
  TestGateway gateway;
  Serve(gateway, Reply::Json(kPrepaid), [&](int query) {
    platform.SetNow(ClockAt(query));
    return Reply::Json(query < 3 ? kStillPaying : kPaid);
  });
  QrBuffer buffer;
  EXPECT_EQ(Utf8(Prepay({.base_address = gateway.base_address()}, buffer.bytes)), kPaid);

  const std::vector<RecordedRequest> queries = QueryRequests(gateway);
  ASSERT_EQ(queries.size(), 3u);
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    ExpectQueryByOrderNumber(Members(queries[i].body), FormatTraceNo(guids[i]),
                             "202405060708" + std::to_string(10 + i), "T9");
  }
}

// A base address of 108 bytes fills the query address's 128-byte area; credentials of 277
// bytes with a 64-byte out_trade_no fill a query's 512-byte sign area. One byte more of either
// is refused before the prepayment: nothing sent, only the "PrePay返回:" line.
TEST(PrepayService, Bounds) {
  const std::string order_number(64, 'o');
  const struct {
    const char* name;
    std::size_t base_address_length;
    std::size_t credentials_length;  // merchant_no, terminal_id and access_token together
    bool refused;
  } cases[] = {
      {"base address of 108 bytes", 108, 13, false},
      {"base address of 109 bytes", 109, 13, true},
      {"credentials of 277 bytes", 40, 277, false},
      {"credentials of 278 bytes", 40, 278, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakePlatform platform;
    TestGateway gateway;
    Serve(gateway,
          Reply::Json(R"({"return_code":"01","result_code":"01","qr_code":"q","out_trade_no":")" +
                      order_number + R"("})"),
          [](int) { return Reply::Json(kPaid); });
    const std::string base = gateway.base_address();
    const std::string path = "/" + std::string(c.base_address_length - base.size() - 1, 'p');
    QrBuffer buffer;
    const std::string answer = Prepay({.merchant_no = "M001",
                                       .terminal_id = "T001",
                                       .access_token = std::string(c.credentials_length - 8, 'k'),
                                       .base_address = base + path},
                                      buffer.bytes);

    if (c.refused) {
      EXPECT_EQ(Utf8(answer), kOversize);
      EXPECT_EQ(ServiceLines(platform), Lines{"PrePay返回:" + kOversize});
      EXPECT_EQ(gateway.request_count(), 0);
      EXPECT_TRUE(buffer.Untouched());
    } else {
      EXPECT_EQ(Utf8(answer), kPaid);
      const std::vector<RecordedRequest> requests = gateway.requests();
      ASSERT_EQ(requests.size(), 2u);
      EXPECT_EQ(requests[0].target, path + kPrePayPath);
      EXPECT_EQ(requests[1].target, path + kQueryPath);
      EXPECT_EQ(Members(requests[1].body).at("out_trade_no"), order_number);
    }
  }
}

}  // namespace
}  // namespace qevopay::testing
