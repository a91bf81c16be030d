// The C boundary as a caller sees it through the shared library alone: answer blocks that outlive
// later calls, null pointers, a refusal before anything is sent, and two service calls timed
// against the real clock. Calls on many threads at once: tests/concurrency/exports_threads_test.cc.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "qevopay.h"
#include "testing/test_gateway.h"

namespace {

using qevopay::testing::RecordedRequest;
using qevopay::testing::Reply;
using qevopay::testing::TestGateway;

// 4095 spaces. Answers are compared with it as whole strings, so one that is a space shorter or
// longer does not count as blank.
const std::string kBlankAnswer(4095, ' ');

// A text that holds one JSON object, or the services' blank answer.
bool IsJsonObjectOrBlank(const std::string& answer) {
  // The size test comes first because front() and back() are undefined on an empty string. Only
  // the outer braces are looked at and nothing is parsed: "{}" passes, and so would "{x}".
  return (answer.size() >= 2 && answer.front() == '{' && answer.back() == '}') ||
         answer == kBlankAnswer;
}

TEST(ExportsTest, EarlierAnswerStaysIntactAfterNextCall) {
  TestGateway gateway;
  // The two replies differ in result_code and out_trade_no, so an answer block reused by the
  // second call would show up as changed text.
  const std::string first_reply = R"({"return_code":"01","result_code":"01","out_trade_no":"A1"})";
  const std::string second_reply = R"({"return_code":"01","result_code":"02","out_trade_no":"B2"})";
  gateway.Enqueue(Reply::Json(first_reply));
  gateway.Enqueue(Reply::Json(second_reply));
  const std::string address = gateway.base_address();

  const char* first = Query("m1", "t1", "trace-1", "20240101120000", nullptr, nullptr, "A1",
                            "token", address.c_str());
  ASSERT_NE(first, nullptr);
  // The copy has to be taken before the second call; afterwards it is the only independent record
  // of what the first pointer showed.
  const std::string first_copy = first;
  const char* second = Query("m1", "t1", "trace-2", "20240101120001", nullptr, nullptr, "B2",
                             "token", address.c_str());
  ASSERT_NE(second, nullptr);

  EXPECT_EQ(first_copy, first_reply);
  // Reads through the first pointer again after the second call. The check above shows the answer
  // was right to begin with, this one that its memory was left alone.
  EXPECT_EQ(std::string(first), first_copy);
  EXPECT_EQ(std::string(second), second_reply);
}

// One exported function called with a list of texts; `optional` are the positions where
// null means "not given" rather than the empty text.
struct ExportedCall {
  const char* name;
  std::vector<const char*> arguments;
  // Positions count from zero, as in `arguments`, while the failure trace prints them from one:
  // Query's {4, 5} are reported as parameters 5 and 6.
  std::set<std::size_t> optional;
  // Spreads the list over the real parameters, so that functions taking 9 to 13 of them can share
  // one loop. It indexes fixed positions, so the list must be as long as the row's own
  // `arguments`.
  std::function<const char*(const std::vector<const char*>&)> call;
};

TEST(ExportsTest, NullInAnyPositionAnswersAsTheEmptyText) {
  // The rows below keep `address`, a pointer into this string, so the string must live unchanged
  // until the last call.
  const std::string refused = TestGateway::RefusedAddress();
  const char* address = refused.c_str();
  char qr_code[65] = {};
  using Args = std::vector<const char*>;
  const std::vector<ExportedCall> calls = {
      {"BarcodePay",
       {"m1", "t1", "trace", "20240101120000", "134567890123456789", "1", "goods", "token",
        address},
       {},
       [](const Args& a) {
         return BarcodePay(a[0], a[1], a[2], a[3], a[4], a[5], a[6], a[7], a[8]);
       }},
      {"PrePay",
       {"010", "m1", "t1", "trace", "20240101120000", "1", "body", "https://notify", "attach",
        "goods", "token", address},
       {},
       [](const Args& a) {
         return PrePay(a[0], a[1], a[2], a[3], a[4], a[5], a[6], a[7], a[8], a[9], a[10], a[11]);
       }},
      {"Refund",
       {"m1", "t1", "trace", "20240101120000", "1", "order", "pay-trace", "20240101110000", "token",
        address},
       {6, 7},
       [](const Args& a) {
         return Refund(a[0], a[1], a[2], a[3], a[4], a[5], a[6], a[7], a[8], a[9]);
       }},
      {"Query",
       {"m1", "t1", "trace", "20240101120000", "pay-trace", "20240101110000", "order", "token",
        address},
       {4, 5},
       [](const Args& a) { return Query(a[0], a[1], a[2], a[3], a[4], a[5], a[6], a[7], a[8]); }},
      {"CancelPay",
       {"m1", "t1", "trace", "20240101120000", "order", "pay-trace", "20240101110000", "token",
        address},
       {5, 6},
       [](const Args& a) {
         return CancelPay(a[0], a[1], a[2], a[3], a[4], a[5], a[6], a[7], a[8]);
       }},
      {"ClosePay",
       {"m1", "t1", "trace", "20240101120000", "order", "pay-trace", "20240101110000", "token",
        address},
       {5, 6},
       [](const Args& a) {
         return ClosePay(a[0], a[1], a[2], a[3], a[4], a[5], a[6], a[7], a[8]);
       }},
      {"PayService",
       {"m1", "t1", "trace", "20240101120000", "134567890123456789", "1", "goods", "token",
        address},
       {},
       [](const Args& a) {
         return PayService(a[0], a[1], a[2], a[3], a[4], a[5], a[6], a[7], a[8]);
       }},
      {"PrepayService",
       {"010", "m1", "t1", "trace", "20240101120000", "1", "body", "https://notify", "attach",
        "goods", "token", address, qr_code},
       // A null QR-code buffer is allowed and never written.
       {12},
       [](const Args& a) {
         // The cast is sound because the only non-null pointer that reaches position 12 is
         // `qr_code`, a writable array. Listing 12 as optional also keeps the loop from putting
         // the literal "" there, which the function must not be given as a buffer to write to.
         return PrepayService(a[0], a[1], a[2], a[3], a[4], a[5], a[6], a[7], a[8], a[9], a[10],
                              a[11], const_cast<char*>(a[12]));
       }},
  };

  for (const ExportedCall& exported : calls) {
    for (std::size_t position = 0; position < exported.arguments.size(); ++position) {
      SCOPED_TRACE(std::string(exported.name) + ", parameter " + std::to_string(position + 1));
      // A fresh copy for each position, so exactly one parameter is null at a time and the row
      // itself stays as written.
      std::vector<const char*> arguments = exported.arguments;
      arguments[position] = nullptr;
      const char* answer = exported.call(arguments);
      // Must precede the next check, which builds a std::string from the pointer; doing that with
      // null is undefined.
      ASSERT_NE(answer, nullptr);
      EXPECT_TRUE(IsJsonObjectOrBlank(answer)) << answer;
      // Optional positions skip the comparison, since null and "" may rightly give different
      // answers there. They still have to return a well-formed answer.
      if (!exported.optional.contains(position)) {
        arguments[position] = "";
        // The operands may be evaluated in either order, so `answer` may be read only after the
        // second call has returned. The comparison therefore relies on answers outliving later
        // calls.
        EXPECT_EQ(std::string(answer), exported.call(arguments));
      }
    }
    SCOPED_TRACE(std::string(exported.name) + ", every parameter null");
    // A vector built from a size alone holds null pointers, so the optional parameters and the
    // address are null here too.
    const char* answer = exported.call(std::vector<const char*>(exported.arguments.size()));
    ASSERT_NE(answer, nullptr);
    EXPECT_TRUE(IsJsonObjectOrBlank(answer)) << answer;
  }
  // Nothing was prepaid, so the buffer was never written.
  EXPECT_EQ(qr_code[0], '\0');
}

TEST(ExportsTest, BaseAddressOverItsAreaIsRefusedBeforeSending) {
  TestGateway gateway;
  // A base address of `length` bytes: the gateway's address and a path prefix of 'p's.
  const auto address_of = [&gateway](std::size_t length) {
    // `length` must not be below the size of this base, because the subtraction is unsigned and
    // would wrap to a huge count. With a base of 23 bytes, a length of 103 gives 80 'p's.
    const std::string base = gateway.base_address() + "/";
    return base + std::string(length - base.size(), 'p');
  };

  const std::string longest = address_of(103);
  // 103 and 104 bytes are tested as a pair to pin the limit exactly: the first must still be sent,
  // the second refused.
  EXPECT_EQ(std::string(BarcodePay("m1", "t1", "trace", "20240101120000", "134567890123456789", "1",
                                   "", "token", longest.c_str())),
            "{}");
  // Stops the test if the request is missing, since the next check reads element 0.
  ASSERT_EQ(gateway.request_count(), 1);
  // Cutting off the gateway's own address leaves the slash and all the 'p's, so a prefix shortened
  // on its way to the gateway would fail here.
  EXPECT_EQ(gateway.requests()[0].target,
            longest.substr(gateway.base_address().size()) + "/qevo/pay/110/barcodepay");

  const std::string too_long = address_of(104);
  const char* answer = BarcodePay("m1", "t1", "trace", "20240101120000", "134567890123456789", "1",
                                  "", "token", too_long.c_str());
  ASSERT_NE(answer, nullptr);
  // {"return_code":"04","return_msg":"请求参数超长"} in GBK.
  EXPECT_EQ(std::string(answer),
            "{\"return_code\":\"04\",\"return_msg\":\"\xc7\xeb\xc7\xf3\xb2\xce\xca\xfd\xb3\xac"
            "\xb3\xa4\"}");
  // The count of 2 includes the request of the 103-byte call, so false means the refused call
  // added none during the wait.
  EXPECT_FALSE(gateway.WaitForRequests(2, 200));
}

// These calls really pause. Only the one pause before the first query may pass: each upper
// bound lies below what a second pause would add (PayService 1.5 s then 3.2 s, PrepayService
// 0.3 s then 4.5 s), which leaves seconds for two loopback transfers of milliseconds each.
double SecondsSince(std::chrono::steady_clock::time_point start) {
  // The steady clock never goes backwards, so a change of the system time during a call cannot
  // distort the bounds.
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

TEST(ServicesRealTimeTest, PayServiceSettlesUnknownPaymentAfterOnePause) {
  TestGateway gateway;
  const std::string paid = R"({"return_code":"01","result_code":"01","out_trade_no":"OT1"})";
  // Replies are used in the order they are queued: this one answers the payment, the next one the
  // query. It carries no out_trade_no, so the query has to name the payment by its trace and time.
  gateway.Enqueue(Reply::Json(R"({"return_code":"03","return_msg":"busy"})"));
  gateway.Enqueue(Reply::Json(paid));
  const std::string address = gateway.base_address();

  const auto start = std::chrono::steady_clock::now();
  const char* answer = PayService("m1", "t1", "pay-trace-1", "20240101120000", "134567890123456789",
                                  "1", "", "token", address.c_str());
  const double seconds = SecondsSince(start);

  ASSERT_NE(answer, nullptr);
  EXPECT_EQ(std::string(answer), paid);
  EXPECT_GT(seconds, 1.4);
  // A second pause would bring the total to at least 1.5 + 3.2 = 4.7 s, over this bound.
  EXPECT_LT(seconds, 4.5);
  const std::vector<RecordedRequest> requests = gateway.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].target, "/qevo/pay/110/barcodepay");
  EXPECT_EQ(requests[1].target, "/qevo/pay/110/query");
  // The pay_trace and pay_time of the query are the trace and time the caller passed for the
  // payment itself.
  EXPECT_EQ(requests[1].BodyMember("pay_trace"), "pay-trace-1");
  EXPECT_EQ(requests[1].BodyMember("pay_time"), "20240101120000");
}

TEST(ServicesRealTimeTest, PrepayServiceWritesQrCodeAndSettlesAfterOnePause) {
  TestGateway gateway;
  const std::string paid = R"({"return_code":"01","result_code":"01","out_trade_no":"OT2"})";
  gateway.Enqueue(Reply::Json(
      R"({"return_code":"01","result_code":"01","qr_code":"qevo://qr/8a7b6c","out_trade_no":"OT2"})"));
  gateway.Enqueue(Reply::Json(paid));
  const std::string address = gateway.base_address();
  char qr_code[65] = {};

  const auto start = std::chrono::steady_clock::now();
  const char* answer = PrepayService("010", "m1", "t1", "trace-2", "20240101120000", "1", "body",
                                     "", "", "", "token", address.c_str(), qr_code);
  const double seconds = SecondsSince(start);

  ASSERT_NE(answer, nullptr);
  EXPECT_EQ(std::string(answer), paid);
  // The final answer is the query's reply, which has no qr_code, so the caller gets the code
  // through this buffer alone.
  EXPECT_STREQ(qr_code, "qevo://qr/8a7b6c");
  EXPECT_GT(seconds, 0.25);
  EXPECT_LT(seconds, 4.5);
  const std::vector<RecordedRequest> requests = gateway.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].target, "/qevo/pay/100/prepay");
  EXPECT_EQ(requests[1].target, "/qevo/pay/110/query");
  // Here the first reply did give an order number, and the query must carry that one; the caller
  // never passed "OT2".
  EXPECT_EQ(requests[1].BodyMember("out_trade_no"), "OT2");
}

}  // namespace
