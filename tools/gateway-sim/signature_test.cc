// Tests of key_sign: MD5 against its published vectors, and the simulator's checks of all
// eleven sign templates of the six operations, written out in test_support.h.
#include "signature.h"

#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <vector>

#include "gateway.h"
#include "test_support.h"

namespace qevopay::gateway_sim {
namespace {

using namespace test_support;

TEST(GatewaySimMd5, MatchesRfc1321Vectors) {
  EXPECT_EQ(Md5HexUpper(""), "D41D8CD98F00B204E9800998ECF8427E");
  EXPECT_EQ(Md5HexUpper("abc"), "900150983CD24FB0D6963F7D28E17F72");
  EXPECT_EQ(Md5HexUpper("12345678901234567890123456789012345678901234567890123456789012345678901"
                        "234567890"),
            "57EDF4A22BE3C955AC49DA2E2107B67A");
}

TEST(GatewaySimSignature, RefusesWrongSignatureAndUnknownMerchant) {
  Gateway gateway(TwoMerchants());
  Members good = SignedBarcode("TR9", "20240301101500", "280000000000001234");
  Members lower = good;
  for (char& c : lower.back().second) c = static_cast<char>(std::tolower(c));
  Members other_token =
      SignedBarcode("TR9", "20240301101500", "280000000000001234", kMerchant, kOtherToken);
  for (const Members& members : {WithWrongSign(good), lower, other_token}) {
    Reply reply = gateway.Handle(kBarcodePath, Body(members));
    EXPECT_EQ(reply.body, R"({"return_code":"02","return_msg":"签名错误","terminal_trace":"TR9"})");
  }
  Reply unknown = gateway.Handle(
      kBarcodePath, Body(SignedBarcode("TR9", "20240301101500", "28", "M9999", kToken)));
  EXPECT_EQ(Field(unknown.body, "return_code"), "02");
  EXPECT_EQ(Field(unknown.body, "return_msg"), "商户不存在");
  // None of the refusals made an order: the good request is still the first with its trace.
  Reply paid = gateway.Handle(kBarcodePath, Body(good));
  EXPECT_EQ(Field(paid.body, "return_code"), "01");
  EXPECT_EQ(Field(paid.body, "result_code"), "01");
}

// Sends the members signed correctly after checking that a changed key_sign is refused.
class SignedExchange {
 public:
  explicit SignedExchange(Gateway& gateway) : gateway_(gateway) {}
  std::string Send(const char* path, const Members& members) {
    std::string refused = gateway_.Handle(path, Body(WithWrongSign(members))).body;
    EXPECT_EQ(Field(refused, "return_msg"), "签名错误") << path;
    return gateway_.Handle(path, Body(members)).body;
  }

 private:
  Gateway& gateway_;
};

TEST(GatewaySimSignature, AcceptsEveryTemplateOfTheSixOperations) {
  Gateway gateway(TwoMerchants());
  SignedExchange exchange(gateway);
  const std::string time = "20240301101500";

  // 1: barcodepay with goods_detail (UTF-8, with a blank and an "&" that are signed as they are).
  const std::string goods = R"([{"goods_id":"g 1&2","goods_name":"苹果"}])";
  Members t1 = BarcodeMembers("P1", time, "280000000000001234");
  t1.emplace_back("goods_detail", goods);
  std::string a = exchange.Send(kBarcodePath, Signed(t1, kBarcodePayWithGoodsSign,
                                                     {"280000000000001234", goods, kMerchant, "T01",
                                                      time, "P1", "100", kToken}));
  EXPECT_EQ(Field(a, "result_code"), "01") << a;
  const std::string order_a = Field(a, "out_trade_no");

  // 2: barcodepay without goods_detail.
  std::string b = exchange.Send(kBarcodePath, SignedBarcode("P2", time, "280000000000005678"));
  EXPECT_EQ(Field(b, "result_code"), "01") << b;
  const std::string order_b = Field(b, "out_trade_no");

  // 3: prepay; order_body in GBK bytes, notify_url and attach are not signed.
  auto prepay = [&](const std::string& trace) {
    Members members = {{"pay_ver", "100"},
                       {"pay_type", "010"},
                       {"service_id", "011"},
                       {"merchant_no", kMerchant},
                       {"terminal_id", "T01"},
                       {"terminal_trace", trace},
                       {"terminal_time", time},
                       {"total_fee", "1"},
                       {"order_body", "\xc6\xbb\xb9\xfb"},
                       {"notify_url", "https://n.invalid/x"},
                       {"attach", "a=b"}};
    return exchange.Send(kPrePayPath, Signed(members, kPrePaySign,
                                             {"010", kMerchant, "T01", trace, time, "1", kToken}));
  };
  std::string p = prepay("P3");
  EXPECT_EQ(Field(p, "return_code"), "01") << p;
  EXPECT_EQ(Field(p, "qr_code").rfind("https://", 0), 0u) << p;
  const std::string order_p = Field(p, "out_trade_no");
  const std::string order_q = Field(prepay("P4"), "out_trade_no");

  // 4 and 5: refund by out_trade_no, then with pay_trace and pay_time as well.
  Members t4 = {{"pay_ver", "110"},         {"pay_type", "000"},    {"service_id", "030"},
                {"merchant_no", kMerchant}, {"terminal_id", "T01"}, {"terminal_trace", "R1"},
                {"terminal_time", time},    {"refund_fee", "10"},   {"out_trade_no", order_a}};
  std::string r1 = exchange.Send(
      kRefundPath, Signed(t4, kRefundSign, {kMerchant, order_a, "10", "T01", time, "R1", kToken}));
  EXPECT_EQ(Field(r1, "return_msg"), "退款成功") << r1;
  Members t5 = t4;
  t5[5].second = "R2";
  t5.emplace_back("pay_trace", "P1");
  t5.emplace_back("pay_time", time);
  std::string r2 = exchange.Send(
      kRefundPath, Signed(t5, kRefundWithPayFieldsSign,
                          {kMerchant, order_a, time, "P1", "10", "T01", time, "R2", kToken}));
  EXPECT_EQ(Field(r2, "return_msg"), "退款成功") << r2;

  // 6 and 7: query by out_trade_no and by pay_trace and pay_time.
  std::string q6 = exchange.Send(kQueryPath, QueryByOrder("Q1", order_b));
  EXPECT_EQ(Field(q6, "result_code"), "01") << q6;
  std::string q7 = exchange.Send(kQueryPath, QueryByTrace("Q2", "P2", time));
  EXPECT_EQ(Field(q7, "out_trade_no"), order_b) << q7;

  // No out_trade_no and no pay fields: the empty sign text, and nothing to find.
  std::string q0 = exchange.Send(
      kQueryPath, Signed(OrderMembers("020", "Q3", ""), "", std::vector<std::string>{}));
  EXPECT_EQ(q0, R"({"return_code":"02","return_msg":"订单信息不存在！","terminal_trace":"Q3"})");

  // 8 and 9: cancel by out_trade_no, then by pay fields (of another payment).
  std::string c8 =
      exchange.Send(kCancelPath, Signed(OrderMembers("040", "C1", order_b), kCancelSign,
                                        {kMerchant, order_b, "T01", time, "C1", kToken}));
  EXPECT_EQ(Field(c8, "return_msg"), "撤销成功") << c8;
  exchange.Send(kBarcodePath, SignedBarcode("P5", time, "290000000000001234"));
  Members t9 = OrderMembers("040", "C2", "");
  t9.emplace_back("pay_trace", "P5");
  t9.emplace_back("pay_time", time);
  std::string c9 = exchange.Send(
      kCancelPath,
      Signed(t9, kCancelWithPayFieldsSign, {kMerchant, "", time, "P5", "T01", time, "C2", kToken}));
  EXPECT_EQ(Field(c9, "return_msg"), "撤销成功") << c9;

  // 10 and 11: close the two prepaid orders, by out_trade_no and by pay fields.
  std::string x10 =
      exchange.Send(kClosePath, Signed(OrderMembers("041", "X1", order_p), kCloseSign,
                                       {kMerchant, order_p, "T01", time, "X1", kToken}));
  EXPECT_EQ(Field(x10, "return_msg"), "关单成功") << x10;
  Members t11 = OrderMembers("041", "X2", order_q);
  t11.emplace_back("pay_trace", "P4");
  t11.emplace_back("pay_time", time);
  std::string x11 = exchange.Send(
      kClosePath, Signed(t11, kCloseWithPayFieldsSign,
                         {kMerchant, order_q, time, "P4", "T01", time, "X2", kToken}));
  EXPECT_EQ(Field(x11, "return_msg"), "关单成功") << x11;
}

}  // namespace
}  // namespace qevopay::gateway_sim
