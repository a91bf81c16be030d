// Tests of the order store as queries see it: found by out_trade_no and by pay_trace and
// pay_time, missed by anything else, one payment per trace and time.
#include <gtest/gtest.h>

#include <string>

#include "gateway.h"
#include "test_support.h"

namespace qevopay::gateway_sim {
namespace {

using namespace test_support;

TEST(GatewaySimOrders, QueryFindsThePaymentByOutTradeNoAndByPayTrace) {
  Gateway gateway(TwoMerchants());
  const std::string time = "20240301101500";
  std::string paid =
      gateway.Handle(kBarcodePath, Body(SignedBarcode("PAY1", time, "280000000000001234"))).body;
  const std::string order = Field(paid, "out_trade_no");
  // Everything below looks the order up by this number, so the test stops here if the payment gave
  // none.
  ASSERT_EQ(order.size(), 20u) << paid;

  std::string by_order = gateway.Handle(kQueryPath, Body(QueryByOrder("Q1", order))).body;
  std::string by_trace = gateway.Handle(kQueryPath, Body(QueryByTrace("Q2", "PAY1", time))).body;
  for (const std::string& answer : {by_order, by_trace}) {
    EXPECT_EQ(Field(answer, "return_code"), "01") << answer;
    EXPECT_EQ(Field(answer, "result_code"), "01") << answer;
    EXPECT_EQ(Field(answer, "out_trade_no"), order) << answer;
    EXPECT_EQ(Field(answer, "total_fee"), "100") << answer;
  }
  // An answer echoes the trace of the query itself, not that of the payment it found.
  EXPECT_EQ(Field(by_order, "terminal_trace"), "Q1");
  EXPECT_EQ(Field(by_trace, "terminal_trace"), "Q2");

  // Another time, another trace or another merchant finds nothing.
  for (const Members& miss :
       {QueryByTrace("Q3", "PAY1", "20240301101501"), QueryByTrace("Q4", "PAY2", time),
        QueryByTrace("Q5", "PAY1", time, kOtherMerchant, kOtherToken)}) {
    // Each miss changes one part of the key: the time by a second, the trace, or the merchant. A
    // lookup that ignored any of them would find the order.
    std::string answer = gateway.Handle(kQueryPath, Body(miss)).body;
    EXPECT_EQ(Field(answer, "return_code"), "02") << answer;
    // Code 02 also stands for other refusals; the message shows that it was the lookup that
    // failed.
    EXPECT_EQ(Field(answer, "return_msg"), "订单信息不存在！") << answer;
  }
  // A second payment with the same trace and time is refused.
  std::string again =
      gateway.Handle(kBarcodePath, Body(SignedBarcode("PAY1", time, "280000000000001234"))).body;
  EXPECT_EQ(Field(again, "return_code"), "02") << again;
}

TEST(GatewaySimOrders, ARefundPostedAgainIsRefusedNotAppliedTwice) {
  Gateway gateway(TwoMerchants());
  const std::string paid =
      gateway.Handle(kBarcodePath, Body(SignedBarcode("PAY1", kTime, "280000000000001234"))).body;
  const std::string order = Field(paid, "out_trade_no");
  // Amount, time and order are the same in each call and the request is signed afresh, so the
  // trace alone tells a repeated refund from a new one.
  auto refund = [&](const std::string& trace) {
    Members members = OrderMembers("030", trace, order);
    members.emplace_back("refund_fee", "10");
    return gateway
        .Handle(kRefundPath, Body(Signed(members, kRefundSign,
                                         {kMerchant, order, "10", "T01", kTime, trace, kToken})))
        .body;
  };
  EXPECT_EQ(Field(refund("R1"), "return_msg"), "退款成功");
  const std::string again = refund("R1");
  EXPECT_EQ(Field(again, "return_code"), "02") << again;
  EXPECT_EQ(Field(again, "return_msg"), "终端流水号重复") << again;
  // A new trace for the same amount is a second refund, not a repeat.
  EXPECT_EQ(Field(refund("R2"), "return_msg"), "退款成功");
  const std::string queried = gateway.Handle(kQueryPath, Body(QueryByOrder("Q1", order))).body;
  // R1 and R2 give 10 + 10 = 20; had the repeated R1 been applied as well, this would be 30.
  EXPECT_EQ(Field(queried, "refund_fee"), "20") << queried;
}

}  // namespace
}  // namespace qevopay::gateway_sim
