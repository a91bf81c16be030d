// What the tests of the operations and of the services' variants of them share: one value for
// every parameter, what BarcodePay and PrePay post and sign for those values, key_sign as the
// gateway computes it, and a fixture of a fake platform and a test gateway.
#pragma once

#include <gtest/gtest.h>

#include <cctype>
#include <cstddef>
#include <string>

#include "gateway/operation_flow.h"
#include "support/md5.h"
#include "testing/fake_platform.h"
#include "testing/test_gateway.h"

namespace qevopay::testing {

inline constexpr char kToken[] = "secret-token";
inline constexpr char kAuthNo[] = "134567890123456789";
inline constexpr char kMaskedAuthNo[] = "13************6789";
inline constexpr char kGatewayAnswer[] =
    R"({"return_code":"01","return_msg":"成功","out_trade_no":"otn-3005"})";

// key_sign as the gateway computes it to verify a request.
inline std::string Sign(const std::string& sign_text) {
  std::string digest = Md5Hex(sign_text);
  for (char& c : digest) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return digest;
}

// A posted body: its members up to key_sign, then key_sign over `sign_text`.
inline std::string Signed(const std::string& members, const std::string& sign_text) {
  return members + R"("key_sign":")" + Sign(sign_text) + R"("})";
}

inline std::string Replace(std::string text, const std::string& from, const std::string& to) {
  const std::size_t at = text.find(from);
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

// One value for every parameter, each distinct, so that a value in the wrong member shows;
// sent to `address`, which must outlive the values.
inline OperationValues Standard(const char* address = "") {
  OperationValues values;
  values.pay_type = "010";
  values.merchant_no = "m-852";
  values.terminal_id = "t-107";
  values.terminal_trace = "tr-0001";
  values.terminal_time = "20240501120000";
  values.total_fee = "100";
  values.auth_no = kAuthNo;
  values.order_body = "body-1";
  values.notify_url = "notify-1";
  values.attach = "attach-1";
  values.refund_fee = "50";
  values.out_trade_no = "otn-3005";
  values.pay_trace = "ptr-0001";
  values.pay_time = "20240501115900";
  values.access_token = kToken;
  values.address = address;
  return values;
}

// BarcodePay's posted body for Standard() values up to key_sign, and the text it signs.
inline const std::string kBarcodePayMembers =
    R"({"pay_ver":"110","pay_type":"000","service_id":"010","merchant_no":"m-852",)"
    R"("terminal_id":"t-107","terminal_trace":"tr-0001","terminal_time":"20240501120000",)"
    R"("total_fee":"100","auth_no":"134567890123456789",)";
inline const std::string kBarcodePaySignText =
    "auth_no=134567890123456789&merchant_no=m-852&pay_type=000&pay_ver=110&service_id=010&"
    "terminal_id=t-107&terminal_time=20240501120000&terminal_trace=tr-0001&total_fee=100&"
    "access_token=secret-token";

// The text PrePay signs for Standard() values.
inline const std::string kPrePaySignText =
    "pay_ver=100&pay_type=010&service_id=011&merchant_no=m-852&terminal_id=t-107&"
    "terminal_trace=tr-0001&terminal_time=20240501120000&total_fee=100&access_token=secret-token";

// A fake platform, whose log the test reads, and a test gateway.
class GatewayTest : public ::testing::Test {
 protected:
  void ExpectNoTokenInLog() const {
    for (const std::string& line : platform_.LogLines()) {
      EXPECT_EQ(line.find(kToken), std::string::npos) << line;
    }
  }

  FakePlatform platform_;
  TestGateway gateway_;
};

}  // namespace qevopay::testing
