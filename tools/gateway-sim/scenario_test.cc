// Tests of the payment-code scenarios: what each payment code answers at first and to the
// queries after it, and prepaid orders paid after the given queries.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "gateway.h"
#include "test_support.h"

namespace qevopay::gateway_sim {
namespace {

using namespace test_support;

// One payment code with everything it should answer, in the order the test asks. When pending is
// 0, pending_answer is not compared and stays empty.
struct ScenarioCase {
  const char* auth_no;
  int status;
  const char* payment;  // return_code/result_code of the payment, or "OK" for text/plain
  bool hold;
  int pending;                 // queries that still find the order open
  const char* pending_answer;  // what they answer, as `payment`
  const char* settled;         // the query after them
};

// Shortens a reply to a form that compares with the table: "01/03" for both codes, "01" when
// result_code is absent, and the bare body for text/plain, which has no JSON to read.
std::string Codes(const Reply& reply) {
  if (reply.content_type == "text/plain") return reply.body;
  std::string codes = Field(reply.body, "return_code");
  std::string result = Field(reply.body, "result_code");
  return result == "<none>" ? codes : codes + "/" + result;
}

// For each row the test pays once, sends exactly the pending queries, then sends one more that
// must find the order settled. A count that is one too high or too low fails on one side or the
// other.
TEST(GatewaySimScenarios, PaymentCodesAnswerAsDocumented) {
  // Reading the third row: 2903 answers 01/03 to the payment and to three queries, and the fourth
  // query gets 01/01. The same path with a 9999 ending settles as 01/02.
  const std::vector<ScenarioCase> cases = {
      {"280000000000001234", 200, "01/01", false, 0, "", "01/01"},
      {"280000000000009999", 200, "01/02", false, 0, "", "01/02"},
      {"290300000000001234", 200, "01/03", false, 3, "01/03", "01/01"},
      {"290200000000009999", 200, "01/03", false, 2, "01/03", "01/02"},
      {"290000000000001234", 200, "01/03", false, 0, "", "01/01"},
      {"270100000000001234", 200, "01/99", false, 1, "01/99", "01/01"},
      {"260100000000001234", 200, "01", false, 1, "01/03", "01/01"},
      {"250200000000001234", 200, "03", false, 2, "01/03", "01/01"},
      {"240100000000001234", 200, "OK", false, 1, "01/03", "01/01"},
      {"230100000000001234", 200, "01/03", true, 1, "01/03", "01/01"},
      {"220100000000001234", 500, "03", false, 1, "01/03", "01/01"},
      {"210200000000001234", 200, "OK", false, 2, "OK", "01/01"},
      {"200300000000001234", 200, "03", false, 3, "02", "01/01"},
  };
  Gateway gateway(TwoMerchants());
  int trace = 0;
  for (const ScenarioCase& c : cases) {
    SCOPED_TRACE(c.auth_no);
    // All rows share one gateway, so each payment needs its own trace, S1 to S13, to get its own
    // order.
    const std::string pay_trace = "S" + std::to_string(++trace);
    Reply payment =
        gateway.Handle(kBarcodePath, Body(SignedBarcode(pay_trace, "20240301101500", c.auth_no)));
    EXPECT_EQ(payment.status, c.status);
    // Only the flag is checked. Handle returns at once, and the waiting is done by the server, so
    // the held row does not slow the test.
    EXPECT_EQ(payment.hold, c.hold);
    EXPECT_EQ(Codes(payment), c.payment) << payment.body;
    for (int i = 0; i < c.pending; ++i) {
      Reply query = gateway.Handle(
          kQueryPath, Body(QueryByTrace("Q" + std::to_string(i), pay_trace, "20240301101500")));
      EXPECT_EQ(Codes(query), c.pending_answer) << "query " << i + 1 << ": " << query.body;
    }
    // Query number pending + 1, the first that should see the final result.
    Reply settled =
        gateway.Handle(kQueryPath, Body(QueryByTrace("QS", pay_trace, "20240301101500")));
    EXPECT_EQ(Codes(settled), c.settled) << settled.body;
  }
  // A code starting with 13 matches no scenario and falls to the default decline.
  std::string declined =
      gateway
          .Handle(kBarcodePath, Body(SignedBarcode("D1", "20240301101500", "134567890123456789")))
          .body;
  EXPECT_EQ(Field(declined, "return_msg"), "付款码无效");
}

// Finds the order by the out_trade_no from the payment's answer, where the table test uses the
// merchant's trace and time.
TEST(GatewaySimScenarios, PayingForNQueriesThenPaidByOutTradeNo) {
  Gateway gateway(TwoMerchants());
  std::string paying =
      gateway
          .Handle(kBarcodePath, Body(SignedBarcode("W1", "20240301101500", "290400000000001234")))
          .body;
  // Stops here if the payment was not left open, since the queries below depend on it.
  ASSERT_EQ(Field(paying, "result_code"), "03") << paying;
  const std::string order = Field(paying, "out_trade_no");
  std::vector<std::string> results;
  // Asks until an answer other than "03" arrives. The limit of 10 ends the loop even if the order
  // never settles.
  for (int i = 0; i < 10 && (results.empty() || results.back() == "03"); ++i) {
    results.push_back(
        Field(gateway.Handle(kQueryPath, Body(QueryByOrder("Q" + std::to_string(i), order))).body,
              "result_code"));
  }
  // Comparing the whole list checks the count and the outcome together: NN = 04 gives four paying
  // answers, then paid.
  EXPECT_EQ(results, (std::vector<std::string>{"03", "03", "03", "03", "01"}));
}

// A prepaid order has no payment code to choose its scenario, so the number of open queries comes
// from the configuration instead.
TEST(GatewaySimScenarios, PrepaidOrderIsPaidAfterTheGivenQueries) {
  GatewayConfig config = TwoMerchants();
  // Must be set before the configuration is moved into the gateway on the next line.
  config.prepay_paid_after = 2;
  Gateway gateway(std::move(config));
  const std::string time = "20240301101500";
  Members members = {{"pay_ver", "100"},         {"pay_type", "020"},    {"service_id", "011"},
                     {"merchant_no", kMerchant}, {"terminal_id", "T01"}, {"terminal_trace", "PP"},
                     {"terminal_time", time},    {"total_fee", "250"}};
  // The values handed over for signing are a subset of the members, without pay_ver and
  // service_id, and end with the token, which is not itself a member of the request.
  std::string prepaid =
      gateway
          .Handle(kPrePayPath, Body(Signed(members, kPrePaySign,
                                           {"020", kMerchant, "T01", "PP", time, "250", kToken})))
          .body;
  const std::string order = Field(prepaid, "out_trade_no");
  std::vector<std::string> results;
  // Two queries match prepay_paid_after and answer "03"; the third must find the order paid.
  for (int i = 0; i < 3; ++i) {
    results.push_back(
        Field(gateway.Handle(kQueryPath, Body(QueryByOrder("Q" + std::to_string(i), order))).body,
              "result_code"));
  }
  EXPECT_EQ(results, (std::vector<std::string>{"03", "03", "01"}));
}

}  // namespace
}  // namespace qevopay::gateway_sim
