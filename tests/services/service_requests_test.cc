// The services' own requests (services/service_requests.h): BarcodePay, Query and PrePay as
// PayService and PrepayService send them, with the services' lines.
#include "services/service_requests.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "gateway/operation_test_support.h"
#include "testing/fake_platform.h"
#include "testing/test_gateway.h"

namespace qevopay::testing {
namespace {

using ServiceRequestTest = GatewayTest;

// The services' variants: each posts to its operation's path below the base address;
// DoBarcodePay writes only its request line and tells a refused connection ("04") from an open
// outcome.
TEST_F(ServiceRequestTest, DoBarcodePayLogsOnlyItsRequestLine) {
  // The signed body is the expected request for both calls below, because only the address changes
  // between them.
  const std::string body = Signed(kBarcodePayMembers, kBarcodePaySignText);
  const std::string base = gateway_.base_address();
  const std::string refused = TestGateway::RefusedAddress();
  // The gateway must receive the full payment code while the log shows it masked, so the expected
  // line is the same body with just that code replaced.
  const std::string request_line =
      Gbk("PayService支付请求报文:" + Replace(body, kAuthNo, kMaskedAuthNo));
  gateway_.Enqueue(Reply::Json(kGatewayAnswer));
  OperationValues values = Standard();

  // The values hold plain pointers, so base and refused are named strings that outlive the calls
  // reading them.
  values.address = base.c_str();
  EXPECT_EQ(DoBarcodePay(values), Gbk(kGatewayAnswer));
  ASSERT_EQ(gateway_.request_count(), 1);
  EXPECT_EQ(gateway_.requests()[0].target, "/qevo/pay/110/barcodepay");
  EXPECT_EQ(gateway_.requests()[0].body, body);
  // Comparing the whole log, not searching it, is what proves that the answer gets no line.
  EXPECT_EQ(platform_.LogMessages(), std::vector<std::string>{request_line});

  // The request line is written even when the connection is refused, so the log then holds the
  // same line twice and nothing about the failure.
  values.address = refused.c_str();
  EXPECT_EQ(DoBarcodePay(values), Gbk(R"({"return_code":"04","return_msg":"请求网络异常"})"));
  EXPECT_EQ(platform_.LogMessages(), (std::vector<std::string>{request_line, request_line}));
  ExpectNoTokenInLog();
}

TEST_F(ServiceRequestTest, DoQueryByPayFieldsLogsRequestAndAnswerOnly) {
  const std::string base = gateway_.base_address();
  const std::string refused = TestGateway::RefusedAddress();
  gateway_.Enqueue(Reply::Json(kGatewayAnswer));
  OperationValues values = Standard();
  // With an empty order number the query still carries out_trade_no, in the body and in the sign
  // text, next to pay_trace and pay_time.
  values.out_trade_no = "";

  values.address = base.c_str();
  EXPECT_EQ(DoQuery(values), Gbk(kGatewayAnswer));
  // The sign text lists the members in alphabetical order, unlike the body, and ends with
  // access_token, which is not among the body's members.
  const std::string body = Signed(
      R"({"pay_ver":"110","pay_type":"000","service_id":"020","merchant_no":"m-852",)"
      R"("terminal_id":"t-107","terminal_trace":"tr-0001","terminal_time":"20240501120000",)"
      R"("out_trade_no":"","pay_trace":"ptr-0001","pay_time":"20240501115900",)",
      "merchant_no=m-852&out_trade_no=&pay_time=20240501115900&pay_trace=ptr-0001&pay_type=000&"
      "pay_ver=110&service_id=020&terminal_id=t-107&terminal_time=20240501120000&"
      "terminal_trace=tr-0001&access_token=secret-token");
  ASSERT_EQ(gateway_.request_count(), 1);
  EXPECT_EQ(gateway_.requests()[0].target, "/qevo/pay/110/query");
  EXPECT_EQ(gateway_.requests()[0].body, body);
  const std::string request_line = Gbk("PayService查询请求报文:") + body;
  EXPECT_EQ(platform_.LogMessages(),
            (std::vector<std::string>{request_line,
                                      Gbk("PayService查询返回报文:") + Gbk(kGatewayAnswer)}));

  // A refused query comes back as "03", where the payment above gives "04". It adds its request
  // line but no answer line, so the log grows from 2 lines to 3.
  values.address = refused.c_str();
  EXPECT_EQ(DoQuery(values), Gbk(R"({"return_code":"03","return_msg":"请求网络异常"})"));
  EXPECT_EQ(platform_.LogMessages().size(), 3u);
  EXPECT_EQ(platform_.LogMessages().back(), request_line);
}

// DoPrePay adds attach, notify_url and order_body only when given, in UTF-8, and goods_detail
// as given after its goods line; none of them is signed.
TEST_F(ServiceRequestTest, DoPrePayAddsItsOptionalMembersOnlyWhenGiven) {
  const std::string base = gateway_.base_address();
  const std::string url = base + "/qevo/pay/100/prepay";
  const std::string attach = Gbk("附言");
  const std::string goods = R"([{"goods_id":"1"}])";
  gateway_.Enqueue(Reply::Json(kGatewayAnswer));
  OperationValues values = Standard(base.c_str());
  // The caller's attach is GBK, yet the body expected below holds it in UTF-8, so this also checks
  // the conversion.
  values.attach = attach.c_str();
  // An empty string counts as not given: order_body is missing from the expected body, while
  // notify_url, left as Standard set it, is there.
  values.order_body = "";
  values.goods_detail = goods.c_str();
  const std::string head =
      R"({"pay_ver":"100","pay_type":"010","service_id":"011","merchant_no":"m-852",)"
      R"("terminal_id":"t-107","terminal_trace":"tr-0001","terminal_time":"20240501120000",)"
      R"("total_fee":"100",)";

  EXPECT_EQ(DoPrePay(values), Gbk(kGatewayAnswer));
  // goods_detail travels as a JSON string, not as a nested array, hence its escaped quotes. The
  // sign text is the one used for the bare request further down, which shows that the optional
  // members leave the signature alone.
  const std::string body = Signed(head + R"("attach":"附言","notify_url":"notify-1",)" +
                                      R"("goods_detail":"[{\"goods_id\":\"1\"}]",)",
                                  kPrePaySignText);
  ASSERT_EQ(gateway_.request_count(), 1);
  EXPECT_EQ(gateway_.requests()[0].body, body);
  // The goods line shows the array without its outer brackets: [{"goods_id":"1"}] is logged as
  // {"goods_id":"1"}.
  EXPECT_EQ(platform_.LogMessages(),
            (std::vector<std::string>{
                Gbk("请求地址:") + url, Gbk("口碑参数:") + R"({"goods_id":"1"})",
                Gbk("PrePay请求报文:" + body), Gbk("PrePay返回报文:") + Gbk(kGatewayAnswer)}));

  // order_body is still empty from the first call, so clearing these three leaves no optional
  // member and the body is just the head and its signature.
  values.attach = "";
  values.notify_url = "";
  values.goods_detail = "";
  const std::string refused = TestGateway::RefusedAddress();
  values.address = refused.c_str();
  EXPECT_EQ(DoPrePay(values), Gbk(R"({"return_code":"04","return_msg":"请求网络异常"})"));
  const std::string bare = Signed(head, kPrePaySignText);
  // The first call wrote 4 lines and this one writes 3, having no goods line, so its request is at
  // index 5 and its answer at 6.
  EXPECT_EQ(platform_.LogMessages().size(), 7u);
  EXPECT_EQ(platform_.LogMessages()[5], Gbk("PrePay请求报文:" + bare));
  // A failed call is logged too, under a shorter opening than the one for a gateway answer.
  EXPECT_EQ(platform_.LogMessages()[6],
            Gbk(R"(PrePay返回:{"return_code":"04","return_msg":"请求网络异常"})"));
}

// The prepayment service's goods_detail goes out as the caller gave it: its goods line and the
// request line show its GBK bytes as given, while attach, converted to UTF-8 for the gateway,
// stands in GBK as before.
TEST_F(ServiceRequestTest, DoPrePaysGoodsDetailStandsInItsLinesAsGiven) {
  const std::string base = gateway_.base_address();
  const std::string attach = Gbk("附言");
  const std::string goods = Gbk(R"([{"goods_name":"豆浆油条"}])");
  gateway_.Enqueue(Reply::Json(kGatewayAnswer));
  OperationValues values = Standard(base.c_str());
  values.attach = attach.c_str();
  values.goods_detail = goods.c_str();

  DoPrePay(values);

  ASSERT_EQ(gateway_.request_count(), 1);
  const std::string body = gateway_.requests()[0].body;
  // The body mixes encodings, GBK inside goods_detail and UTF-8 elsewhere, so the expected member
  // is pieced together and searched for as raw bytes.
  const std::string goods_member =
      R"("goods_detail":"[{\"goods_name\":\")" + Gbk("豆浆油条") + R"(\"}]")";
  EXPECT_NE(body.find(goods_member), std::string::npos) << body;
  const std::string attach_member = R"("attach":"附言")";
  ASSERT_NE(body.find(attach_member), std::string::npos) << body;
  // Only attach is converted here, since passing the whole body through Gbk would treat the goods
  // bytes, already GBK, as UTF-8.
  const std::string logged_body = Replace(body, attach_member, Gbk(attach_member));
  const std::vector<std::string> messages = platform_.LogMessages();
  // The count is asserted first because the checks below index into the messages: 1 is the goods
  // line, 2 the request.
  ASSERT_EQ(messages.size(), 4u);
  EXPECT_EQ(messages[1], Gbk("口碑参数:") + Gbk(R"({"goods_name":"豆浆油条"})"));
  EXPECT_EQ(messages[2], Gbk("PrePay请求报文:") + logged_body);
}

}  // namespace
}  // namespace qevopay::testing
