// The C++ header as a caller sees it, against the scripted test gateway: what each kind of
// answer reads as, UTF-8 both ways, "not given" against the empty text, texts holding a NUL
// refused, the stamp every answer carries, and the QR-code callback running while the service
// still polls. Built as C++17.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "qevopay.hpp"
#include "testing/test_gateway.h"

namespace {

using qevopay::Answer;
using qevopay::Client;
using qevopay::Fen;
using qevopay::Kind;
using qevopay::Stamp;
using qevopay::testing::RecordedRequest;
using qevopay::testing::Reply;
using qevopay::testing::TestGateway;

// The value of a string member in a request body printed without blanks, or nullopt.
std::optional<std::string> BodyValue(const std::string& body, const std::string& key) {
  // The search text carries the quotes and colon of `"key":"`, so a body with a blank after the
  // colon would not match, and neither would a member whose value is a number.
  const std::string opening = "\"" + key + "\":\"";
  const std::size_t start = body.find(opening);
  if (start == std::string::npos) return std::nullopt;
  const std::size_t value = start + opening.size();
  // The value ends at the next quote, so an escaped quote inside it would cut it short. An empty
  // member gives a length of 0 and so the empty text, which the tests tell apart from nullopt.
  return body.substr(value, body.find('"', value) - value);
}

// Fixes everything but the address, so that tests differ only in where the calls go.
Client ClientOf(const std::string& base_address) {
  return Client(base_address, "M1001", "T01", "token");
}

enum class Operation { kBarcodePay, kQuery, kRefund, kPrepayService };

// Runs one operation with fixed arguments, so a case in the table needs only the enumerator.
// prepay_service gets a null callback here; the callback has a test of its own.
Answer Call(const Client& client, Operation operation) {
  switch (operation) {
    case Operation::kBarcodePay:
      return client.barcode_pay("280012345678901234", Fen(100));
    case Operation::kQuery:
      return client.query("ORDER-1");
    case Operation::kRefund:
      return client.refund(Fen(100), "ORDER-1");
    case Operation::kPrepayService:
      return client.prepay_service("010", Fen(100), nullptr);
  }
  // Reached only by a value outside the enumerators; it gives every path a return without a
  // default label, which would hide a missing case from compiler warnings.
  return client.query("ORDER-1");
}

// The cases fill these members by position, so a member added or moved here must be added or moved
// in every row.
struct KindCase {
  const char* name;
  Operation operation;
  Reply reply;
  // When true the client is pointed at the refusing address instead of the gateway, and the
  // scripted reply stays in the queue unused.
  bool refused_port;
  Kind kind;
  bool ok;
  bool paid;
  bool uncertain;
};

// ok, paid and uncertain are separate questions: a refund that succeeds is ok but not paid, and a
// plain failure is neither ok nor uncertain. The two refused-port cases differ by operation:
// BarcodePay reads as not_sent and is certain, while Refund reads as transfer_failed and stays
// uncertain.
TEST(CppHeaderTest, EachAnswerReadsAsItsKind) {
  const KindCase cases[] = {
      {"paid", Operation::kBarcodePay,
       Reply::Json(R"({"return_code":"01","result_code":"01","out_trade_no":"A1"})"), false,
       Kind::gateway, true, true, false},
      {"found paid", Operation::kQuery,
       Reply::Json(R"({"return_code":"01","result_code":"01","trade_state":"SUCCESS"})"), false,
       Kind::gateway, true, true, false},
      {"refunded", Operation::kRefund, Reply::Json(R"({"return_code":"01","result_code":"01"})"),
       false, Kind::gateway, true, false, false},
      {"failed", Operation::kBarcodePay, Reply::Json(R"({"return_code":"01","result_code":"02"})"),
       false, Kind::gateway, false, false, false},
      {"paying", Operation::kBarcodePay, Reply::Json(R"({"return_code":"01","result_code":"03"})"),
       false, Kind::gateway, false, false, true},
      {"result unknown", Operation::kQuery,
       Reply::Json(R"({"return_code":"01","result_code":"99"})"), false, Kind::gateway, false,
       false, true},
      {"no result code", Operation::kBarcodePay, Reply::Json(R"({"return_code":"01"})"), false,
       Kind::gateway, false, false, true},
      {"refused", Operation::kBarcodePay,
       Reply::Json(R"({"return_code":"02","return_msg":"签名错误"})"), false, Kind::gateway, false,
       false, false},
      {"gateway busy", Operation::kBarcodePay, Reply::Json(R"({"return_code":"03"})"), false,
       Kind::gateway, false, false, true},
      {"not JSON", Operation::kBarcodePay, Reply::Text("OK"), false, Kind::not_json, false, false,
       true},
      {"object never closed", Operation::kBarcodePay,
       Reply::Json(R"({"return_code":"01","result_code":"01")"), false, Kind::not_json, false,
       false, true},
      {"no answer", Operation::kQuery, Reply::CloseAfterRequest(), false, Kind::unknown, false,
       false, true},
      {"not sent", Operation::kBarcodePay, Reply::Json("{}"), true, Kind::not_sent, false, false,
       false},
      {"transfer failed", Operation::kRefund, Reply::Json("{}"), true, Kind::transfer_failed, false,
       false, true},
      {"prepayment without return_code", Operation::kPrepayService, Reply::Json("{}"), false,
       Kind::prepay_failed, false, false, false},
  };
  for (const KindCase& test : cases) {
    SCOPED_TRACE(test.name);
    // A gateway for each case, so that a reply left unused by a refused-port case cannot answer
    // the next one.
    TestGateway gateway;
    gateway.Enqueue(test.reply);
    // The client is a temporary that ends with this statement, so the checks below also need the
    // answer to stand on its own.
    const Answer answer =
        Call(ClientOf(test.refused_port ? TestGateway::RefusedAddress() : gateway.base_address()),
             test.operation);
    EXPECT_EQ(answer.kind(), test.kind) << answer.text();
    EXPECT_EQ(answer.operation(), test.operation == Operation::kBarcodePay ? "BarcodePay"
                                  : test.operation == Operation::kQuery    ? "Query"
                                  : test.operation == Operation::kRefund   ? "Refund"
                                                                           : "PrepayService");
    EXPECT_EQ(answer.ok(), test.ok);
    EXPECT_EQ(answer.paid(), test.paid);
    EXPECT_EQ(answer.uncertain(), test.uncertain);
  }
}

TEST(CppHeaderTest, TooLongIsRefusedBeforeSending) {
  // The address is 19 + 200 = 219 bytes long. Getting too_long rather than a transport kind shows
  // that the length is checked before a connection is tried.
  const Answer answer = ClientOf("http://127.0.0.1:1/" + std::string(200, 'a')).query("ORDER-1");
  EXPECT_EQ(answer.kind(), Kind::too_long);
  EXPECT_EQ(answer.return_msg(), "请求参数超长");
  EXPECT_FALSE(answer.uncertain());
}

TEST(CppHeaderTest, TextsTravelInUtf8BothWays) {
  TestGateway gateway;
  gateway.Enqueue(Reply::Json(
      R"({"return_code":"02","return_msg":"\u4ed8\u6b3e\u7801\u65e0\u6548","echo":"拿铁咖啡"})"));
  const Answer answer =
      ClientOf(gateway.base_address()).barcode_pay("280012345678901234", Fen(100), "拿铁咖啡 大杯");

  // Stops the test here if nothing arrived, since the next line indexes the first request.
  ASSERT_EQ(gateway.request_count(), 1);
  EXPECT_EQ(BodyValue(gateway.requests()[0].body, "goods_detail"), "拿铁咖啡 大杯");
  EXPECT_EQ(answer.return_msg(), "付款码无效");
  EXPECT_EQ(answer.field("echo"), "拿铁咖啡");
  EXPECT_NE(answer.text().find("拿铁咖啡"), std::string::npos);
}

TEST(CppHeaderTest, PrepayOrderBodyGoesOutInGbkAsTheLibrarySendsIt) {
  TestGateway gateway;
  ClientOf(gateway.base_address()).prepay("010", Fen(100), "早餐");
  ASSERT_EQ(gateway.request_count(), 1);
  // GBK takes two bytes for each of the two characters, four in all, where UTF-8 would take six.
  // BodyValue can still look for the closing quote, because the second byte of a GBK pair is never
  // a quote.
  EXPECT_EQ(BodyValue(gateway.requests()[0].body, "order_body"), "\xd4\xe7\xb2\xcd");
}

TEST(CppHeaderTest, NotGivenIsNotTheEmptyText) {
  TestGateway gateway;
  const Client client = ClientOf(gateway.base_address());
  client.refund(Fen(5), "ORDER-1");
  client.refund(Fen(5), "ORDER-1", "", "");
  client.query(std::nullopt, "PAY-TRACE", "20261225120000");

  const std::vector<RecordedRequest> requests = gateway.requests();
  ASSERT_EQ(requests.size(), 3u);
  // An optional without a value is not equal to one holding "", so this line and the next fail if
  // the client mixes the two up.
  EXPECT_EQ(BodyValue(requests[0].body, "pay_trace"), std::nullopt);
  EXPECT_EQ(BodyValue(requests[1].body, "pay_trace"), "");
  EXPECT_EQ(BodyValue(requests[1].body, "refund_fee"), "5");
  EXPECT_EQ(BodyValue(requests[2].body, "pay_trace"), "PAY-TRACE");
  EXPECT_EQ(BodyValue(requests[2].body, "pay_time"), "20261225120000");
}

// The text with a NUL between the two parts: what the C functions would cut at the NUL.
std::string WithNul(const std::string& before, const std::string& after) {
  return before + '\0' + after;
}

// A NUL in any text would cut it at the C boundary ("2800" instead of the whole payment code):
// each kind of parameter (the client's own texts, the stamp, required and optional texts, the
// order's names) is refused by name before anything is sent.
TEST(CppHeaderTest, ATextHoldingANulIsRefusedByNameBeforeSending) {
  TestGateway gateway;
  const std::string base = gateway.base_address();
  const std::string code = "280012345678901234";
  const Client client = ClientOf(base);
  const Stamp stamp{"my-trace-1", "20261225120000"};
  struct Case {
    const char* parameter;
    std::function<void()> call;
  };
  const std::vector<Case> cases = {
      {"base_address", [&] { Client(WithNul(base, "/other"), "M1001", "T01", "token"); }},
      {"merchant_no", [&] { Client(base, WithNul("M1001", "9"), "T01", "token"); }},
      {"terminal_id", [&] { Client(base, "M1001", WithNul("T01", "9"), "token"); }},
      {"access_token", [&] { Client(base, "M1001", "T01", WithNul("token", "9")); }},
      {"stamp.trace",
       [&] {
         client.barcode_pay(code, Fen(1), {}, Stamp{WithNul("T", "1"), stamp.time});
       }},
      {"stamp.time",
       [&] {
         client.query("ORDER-1", {}, {}, Stamp{stamp.trace, WithNul("2026", "1225")});
       }},
      {"auth_no", [&] { client.barcode_pay(WithNul("2800", "12345678901234"), Fen(1)); }},
      {"auth_no", [&] { client.pay_service(WithNul("2800", "12345678901234"), Fen(1)); }},
      {"goods_detail", [&] { client.barcode_pay(code, Fen(1), WithNul("咖啡", "x")); }},
      {"goods_detail", [&] { client.pay_service(code, Fen(1), WithNul("咖啡", "x")); }},
      {"pay_type", [&] { client.prepay(WithNul("010", "1"), Fen(1)); }},
      {"order_body", [&] { client.prepay("010", Fen(1), WithNul("早餐", "x")); }},
      {"notify_url", [&] { client.prepay("010", Fen(1), {}, WithNul("https://n.invalid", "/x")); }},
      {"attach", [&] { client.prepay("010", Fen(1), {}, {}, WithNul("a=b", "c")); }},
      {"pay_type", [&] { client.prepay_service(WithNul("010", "1"), Fen(1), nullptr); }},
      {"goods_detail",
       [&] { client.prepay_service("010", Fen(1), nullptr, {}, {}, {}, WithNul("[]", "x")); }},
      {"out_trade_no", [&] { client.refund(Fen(1), WithNul("ORDER-1", "2")); }},
      {"out_trade_no", [&] { client.query(WithNul("ORDER-1", "2")); }},
      {"out_trade_no", [&] { client.cancel_pay(WithNul("ORDER-1", "2")); }},
      {"out_trade_no", [&] { client.close_pay(WithNul("ORDER-1", "2")); }},
      {"pay_trace", [&] { client.refund(Fen(1), {}, WithNul("P", "1"), stamp.time); }},
      {"pay_time", [&] { client.query({}, stamp.trace, WithNul("2026", "1225")); }},
      {"pay_trace", [&] { client.cancel_pay({}, WithNul("P", "1"), stamp.time); }},
      {"pay_time", [&] { client.close_pay({}, stamp.trace, WithNul("2026", "1225")); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.parameter);
    std::string message;
    try {
      c.call();
    } catch (const std::invalid_argument& refused) {
      message = refused.what();
    }
    EXPECT_EQ(message, std::string("qevopay: ") + c.parameter + " holds a NUL character");
  }
  EXPECT_EQ(gateway.request_count(), 0);
}

TEST(CppHeaderTest, EveryAnswerCarriesTheStampItWasSentWith) {
  TestGateway gateway;
  // Only the first call has a scripted reply, a closed connection: the stamp is needed most when
  // the outcome is unknown. For the other two calls only the requests and stamps are checked.
  gateway.Enqueue(Reply::CloseAfterRequest());
  const Client client = ClientOf(gateway.base_address());
  const Answer made = client.barcode_pay("280012345678901234", Fen(1));
  const Answer own =
      client.query("ORDER-1", std::nullopt, std::nullopt, Stamp{"my-trace-1", "20261225120000"});
  // The stamp of the earlier payment goes out as pay_trace and pay_time, while the query itself
  // gets a new stamp, as the last check shows.
  const Answer follow = client.query(made.stamp());

  const std::vector<RecordedRequest> requests = gateway.requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(made.kind(), Kind::unknown);
  EXPECT_EQ(BodyValue(requests[0].body, "terminal_trace"), made.stamp().trace);
  EXPECT_EQ(BodyValue(requests[0].body, "terminal_time"), made.stamp().time);
  EXPECT_EQ(own.stamp().trace, "my-trace-1");
  EXPECT_EQ(BodyValue(requests[1].body, "terminal_trace"), "my-trace-1");
  EXPECT_EQ(BodyValue(requests[2].body, "pay_trace"), made.stamp().trace);
  EXPECT_EQ(BodyValue(requests[2].body, "pay_time"), made.stamp().time);
  EXPECT_NE(follow.stamp().trace, made.stamp().trace);
}

TEST(CppHeaderTest, StampsAreTheTimeAndUniqueTraces) {
  std::set<std::string> traces;
  for (int i = 0; i < 1000; ++i) {
    const Stamp stamp = Stamp::now();
    ASSERT_EQ(stamp.time.size(), 14u);
    // Only the length and the digits are checked, not whether they form a real date.
    ASSERT_EQ(stamp.time.find_first_not_of("0123456789"), std::string::npos);
    ASSERT_EQ(stamp.trace.size(), 32u);
    ASSERT_EQ(stamp.trace.find_first_not_of("0123456789ABCDEF"), std::string::npos);
    traces.insert(stamp.trace);
  }
  // The set drops duplicates, so one repeated trace would leave 999.
  EXPECT_EQ(traces.size(), 1000u);
}

TEST(CppHeaderTest, FenParsesDigitsOnly) {
  EXPECT_EQ(Fen::parse("100"), Fen(100));
  EXPECT_EQ(Fen::parse("0"), Fen(0));
  // The largest signed 64-bit value is accepted. The 20-digit text in the list below is above it
  // and is refused, although it would still fit in an unsigned 64-bit integer.
  EXPECT_EQ(Fen::parse("9223372036854775807"), Fen(9223372036854775807ULL));
  for (const char* bad : {"", "1.00", "-1", " 1", "1e2", "12345678901234567890"}) {
    EXPECT_EQ(Fen::parse(bad), std::nullopt) << bad;
  }
  EXPECT_EQ(Fen(1234).text(), "1234");
}

TEST(CppHeaderTest, QrCodeArrivesWhileTheServiceStillPolls) {
  TestGateway gateway;
  // The handler has to run while prepay_service is blocked waiting for it, so the flags shared
  // between handler and callback are atomic. qr_code needs no such care, as it is read only after
  // the call has ended.
  std::atomic<bool> shown{false};
  std::atomic<bool> answered_after_shown{false};
  std::string qr_code;
  gateway.SetHandler([&](const RecordedRequest&, int index) {
    if (index == 0) {
      return Reply::Json(
          R"({"return_code":"01","result_code":"01","qr_code":"qevo://qr/1a2b","out_trade_no":"OT1"})");
    }
    // The query is answered only once the QR code has been shown (or after 10 s).
    for (int wait = 0; wait < 1000 && !shown.load(); ++wait) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // If the wait of 1000 times 10 ms runs out, this stays false and the test fails instead of
    // hanging.
    answered_after_shown = shown.load();
    return Reply::Json(R"({"return_code":"01","result_code":"01","out_trade_no":"OT1"})");
  });
  // A display that fails after showing the code: the answer comes with its exception.
  std::optional<Answer> answer;
  try {
    ClientOf(gateway.base_address()).prepay_service("010", Fen(100), [&](std::string_view text) {
      // Copies the text out of the view before shown is set, since the view need not outlive the
      // callback.
      qr_code = text;
      shown = true;
      throw std::runtime_error("display gone");
    });
  } catch (const qevopay::CallbackFailed& failed) {
    // Copies the answer out, because the exception object ends with this handler. If
    // CallbackFailed is never thrown, the optional stays empty and the check after the block
    // fails.
    answer = failed.answer();
    EXPECT_THROW(std::rethrow_exception(failed.error()), std::runtime_error);
  }

  ASSERT_TRUE(answer.has_value());
  EXPECT_TRUE(answer->paid()) << answer->text();
  EXPECT_EQ(qr_code, "qevo://qr/1a2b");
  EXPECT_TRUE(answered_after_shown);
  // One prepayment and one query: the exception from the callback did not stop the polling.
  EXPECT_EQ(gateway.request_count(), 2);
}

}  // namespace
