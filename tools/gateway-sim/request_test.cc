// Tests of request reading: the malformed and incomplete bodies the simulator refuses, each
// with its "02" answer.
#include "request.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "gateway.h"
#include "test_support.h"

namespace qevopay::gateway_sim {
namespace {

using namespace test_support;

struct BadBody {
  const char* name;
  // A std::string, not a pointer, because one case holds a NUL byte in the middle of its text.
  std::string body;
  const char* error;  // expected return_msg
};

// Each body goes through ReadRequest alone and then through Gateway::Handle, and both must give
// the same message.
TEST(GatewaySimReadRequest, RefusesMalformedBodiesWithA02Answer) {
  std::string good = Body(SignedBarcode("TR1", "20240301101500", "280000000000001234"));
  // 60000 brackets that are never closed: deep nesting has to end in an ordinary refusal, not in
  // exhausted stack.
  std::string deep(60000, '[');
  // Several bodies have more than one fault, so the table also fixes which is reported first: a
  // wrong type, a duplicate or a bad service_id wins over members that are absent. The huge body
  // is kMaxBodyBytes digits plus 14 bytes of JSON around them, so it is over the limit.
  const std::vector<BadBody> cases = {
      {"empty", "", "请求报文不是合法的JSON"},
      {"cut", good.substr(0, good.size() - 1), "请求报文不是合法的JSON"},
      {"trailing", good + "x", "请求报文不是合法的JSON"},
      {"second object", good + good, "请求报文不是合法的JSON"},
      {"inner nul", good.substr(0, 5) + std::string(1, '\0') + good.substr(5),
       "请求报文不是合法的JSON"},
      {"deep array", deep, "请求报文不是合法的JSON"},
      {"array", "[" + good + "]", "请求报文不是JSON对象"},
      {"string", "\"x\"", "请求报文不是JSON对象"},
      {"null", "null", "请求报文不是JSON对象"},
      {"number member", R"({"pay_ver":"110","total_fee":100})", "参数类型错误:total_fee"},
      {"object member", R"({"pay_ver":{"a":"b"}})", "参数类型错误:pay_ver"},
      {"duplicate", R"({"pay_ver":"110","pay_ver":"110"})", "参数重复:pay_ver"},
      {"no key_sign", Body(BarcodeMembers("TR1", "20240301101500", "28")), "缺少参数:key_sign"},
      {"wrong service_id",
       Body(Members{{"pay_ver", "110"}, {"pay_type", "000"}, {"service_id", "020"}}),
       "参数错误:service_id"},
      {"huge", std::string(R"({"pay_ver":")") + std::string(kMaxBodyBytes, '1') + "\"}",
       "请求报文过长"},
  };
  Gateway gateway(TwoMerchants());
  for (const BadBody& bad : cases) {
    SCOPED_TRACE(bad.name);
    ParsedRequest request = ReadRequest(kBarcodePath, bad.body);
    EXPECT_EQ(request.error, bad.error);
    Reply reply = gateway.Handle(kBarcodePath, bad.body);
    // A refused body is still HTTP 200; the failure shows only in return_code.
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(Field(reply.body, "return_code"), "02");
    EXPECT_EQ(Field(reply.body, "return_msg"), bad.error);
  }
  // A member missing from an otherwise complete request, and pay fields that do not pair up.
  Members no_auth = BarcodeMembers("TR1", "20240301101500", "28");
  // Index 8 must be auth_no in the list BarcodeMembers builds; reordering that helper would remove
  // another member and change the expected message.
  no_auth.erase(no_auth.begin() + 8);
  // A dummy signature is enough, since the expected error is about the absent member and not about
  // the signature.
  no_auth.emplace_back("key_sign", "0");
  EXPECT_EQ(ReadRequest(kBarcodePath, Body(no_auth)).error, "缺少参数:auth_no");
  // pay_trace without pay_time: giving one of the pair makes the other required.
  Members half = OrderMembers("020", "Q1", "");
  half.emplace_back("pay_trace", "TR1");
  half.emplace_back("key_sign", "0");
  EXPECT_EQ(ReadRequest(kQueryPath, Body(half)).error, "缺少参数:pay_time");
  EXPECT_EQ(ReadRequest("/qevo/pay/110/unknown", good).error, "接口不存在");
  // Unlike a bad body, an unknown path changes the HTTP status as well.
  EXPECT_EQ(gateway.Handle("/qevo/pay/110/unknown", good).status, 404);
}

}  // namespace
}  // namespace qevopay::gateway_sim
