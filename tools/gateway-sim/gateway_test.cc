// Tests of the gateway's answers as text: the ASCII-only JSON that escapes Chinese texts.
#include "gateway.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "test_support.h"

namespace qevopay::gateway_sim {
namespace {

using namespace test_support;

TEST(GatewaySimAnswers, AsciiJsonEscapesChineseTexts) {
  EXPECT_EQ(EscapeNonAscii(R"({"m":"订单信息不存在！","e":"😀"})"),
            R"({"m":"\u8ba2\u5355\u4fe1\u606f\u4e0d\u5b58\u5728\uff01","e":"\ud83d\ude00"})");
  EXPECT_EQ(EscapeNonAscii("a\xb9\xfb"), "a\xb9\xfb");  // GBK bytes, not UTF-8: kept
  GatewayConfig config = TwoMerchants();
  config.ascii_json = true;
  Gateway gateway(std::move(config));
  std::string answer = gateway.Handle(kQueryPath, Body(QueryByTrace("Q", "NONE", "1"))).body;
  EXPECT_EQ(answer, R"({"return_code":"02","return_msg":"\u8ba2\u5355\u4fe1\u606f\u4e0d\u5b58)"
                    R"(\u5728\uff01","terminal_trace":"Q"})");
}

}  // namespace
}  // namespace qevopay::gateway_sim
