// Secrets: access_token is never written anywhere, in success and in failure, and the payment
// code stands in log lines only masked, while the request posted carries it whole.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "gateway/operations.h"
#include "services/pay_service.h"
#include "services/prepay_service.h"
#include "testing/fake_platform.h"
#include "testing/operation_values.h"
#include "testing/test_gateway.h"

namespace qevopay::testing {
namespace {

constexpr char kToken[] = "TOKEN-SECRET-9f3a";
constexpr char kAuthNo[] = "134567890123456789";
constexpr char kAuthNoMasked[] = "13************6789";
constexpr char kShortAuthNo[] = "123456";
constexpr char kShortAuthNoMasked[] = "******";

// Everything written to file descriptor 2 while it lives (libcurl's trace among it).
class StandardErrorCapture {
 public:
  StandardErrorCapture() {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "qevopay-stderr-XXXXXX").string();
    const int file = mkstemp(pattern.data());
    if (file < 0) throw std::runtime_error("mkstemp failed");
    path_ = pattern;
    std::fflush(stderr);
    saved_ = dup(2);
    dup2(file, 2);
    close(file);
  }
  ~StandardErrorCapture() {
    Stop();
    std::filesystem::remove(path_);
  }

  std::string Stop() {
    if (saved_ >= 0) {
      std::fflush(stderr);
      dup2(saved_, 2);
      close(saved_);
      saved_ = -1;
    }
    std::ifstream in(path_, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
  }

 private:
  std::string path_;
  int saved_ = -1;
};

// How the gateway behaves for one round of calls.
enum class Mode { kAnswers, kRefused, kClosesAfterRequest };

Reply Answer(const RecordedRequest& request) {
  if (request.target == kQueryPath) {
    return Reply::Json(R"({"return_code":"01","return_msg":"ok","result_code":"01"})");
  }
  if (request.target == kPrePayPath) {
    return Reply::Json(
        R"({"return_code":"01","return_msg":"ok","result_code":"01","qr_code":"QR-1","out_trade_no":"P-1"})");
  }
  if (request.target == kBarcodePayPath) {
    return Reply::Json(
        R"({"return_code":"01","return_msg":"ok","result_code":"01","out_trade_no":"P-1"})");
  }
  return Reply::Json(R"({"return_code":"01","return_msg":"ok"})");
}

int Occurrences(const std::string& text, const std::string& piece) {
  int count = 0;
  for (std::size_t at = text.find(piece); at != std::string::npos; at = text.find(piece, at + 1)) {
    ++count;
  }
  return count;
}

TEST(SecretsTest, AccessTokenNowhereAndPaymentCodeMaskedInLogs) {
  FakePlatform platform;
  TestGateway gateway;
  // Written here, read on the gateway's threads.
  std::atomic<Mode> mode{Mode::kAnswers};
  gateway.SetHandler([&mode](const RecordedRequest& request, int) {
    return mode == Mode::kClosesAfterRequest ? Reply::CloseAfterRequest() : Answer(request);
  });
  const std::string refused = TestGateway::RefusedAddress();

  std::vector<std::string> answers;
  // Calls whose request line shows the payment code, by code.
  int long_code_calls = 0;
  int short_code_calls = 0;
  StandardErrorCapture capture;
  for (const Mode round : {Mode::kAnswers, Mode::kRefused, Mode::kClosesAfterRequest}) {
    mode = round;
    const std::string address = round == Mode::kRefused ? refused : gateway.base_address();
    OperationValues values = testing::EveryOperationValues("SECRET0001", address.c_str());
    values.auth_no = kAuthNo;
    values.goods_detail = R"({"goods":"1"})";
    values.pay_trace = "SECRET0000";
    values.pay_time = "20240102030400";
    values.access_token = kToken;

    answers.push_back(BarcodePay(values));
    answers.push_back(PrePay(values));
    answers.push_back(Refund(values));
    answers.push_back(Query(values));
    answers.push_back(CancelPay(values));
    answers.push_back(ClosePay(values));
    answers.push_back(PayService(values));
    char qr_code[kQrCodeBufferSize] = {};
    answers.push_back(PrepayService(values, qr_code));
    long_code_calls += 2;

    values.auth_no = kShortAuthNo;
    answers.push_back(BarcodePay(values));
    ++short_code_calls;
  }
  const std::string captured = capture.Stop();

  // The rounds ran as meant: answers, failures before sending, failures after it, and the
  // pollings of both services.
  ASSERT_GT(gateway.request_count(), 16);
  EXPECT_FALSE(platform.standard_error_lines().empty());
  EXPECT_FALSE(platform.pauses().empty());

  for (const std::string& line : platform.LogLines()) {
    EXPECT_EQ(line.find(kToken), std::string::npos) << line;
    EXPECT_EQ(line.find(kAuthNo), std::string::npos) << line;
    // Not even the part that masking hides.
    EXPECT_EQ(line.find(std::string(kAuthNo).substr(2, 12)), std::string::npos) << line;
  }
  for (const std::string& line : platform.standard_error_lines()) {
    EXPECT_EQ(line.find(kToken), std::string::npos) << line;
    EXPECT_EQ(line.find(kAuthNo), std::string::npos) << line;
  }
  ASSERT_NE(captured.find("POST /qevo/pay/"), std::string::npos) << "libcurl's trace not captured";
  EXPECT_EQ(captured.find(kToken), std::string::npos);
  EXPECT_EQ(captured.find(kAuthNo), std::string::npos);
  for (const std::string& answer : answers) {
    EXPECT_EQ(answer.find(kToken), std::string::npos) << answer;
  }

  // The request lines of BarcodePay and of PayService's payment show the code masked, each
  // call once.
  int long_masked = 0;
  int short_masked = 0;
  for (const std::string& line : platform.LogLines()) {
    long_masked += Occurrences(line, std::string(R"("auth_no":")") + kAuthNoMasked + "\"");
    short_masked += Occurrences(line, std::string(R"("auth_no":")") + kShortAuthNoMasked + "\"");
  }
  EXPECT_EQ(long_masked, long_code_calls);
  EXPECT_EQ(short_masked, short_code_calls);

  // What is posted carries the code whole, and never the token.
  int posted_payments = 0;
  for (const RecordedRequest& request : gateway.requests()) {
    EXPECT_EQ(request.body.find(kToken), std::string::npos) << request.body;
    EXPECT_EQ(request.target.find(kToken), std::string::npos) << request.target;
    for (const auto& [name, value] : request.headers) {
      EXPECT_EQ(value.find(kToken), std::string::npos) << name << ": " << value;
    }
    if (request.target != kBarcodePayPath) continue;
    ++posted_payments;
    const bool whole =
        request.body.find(std::string(R"("auth_no":")") + kAuthNo + "\"") != std::string::npos ||
        request.body.find(std::string(R"("auth_no":")") + kShortAuthNo + "\"") != std::string::npos;
    EXPECT_TRUE(whole) << request.body;
  }
  // Two rounds reach the gateway, with three payments each.
  EXPECT_EQ(posted_payments, 6);
}

// A gateway that echoes the payment code in its answers: every line of the call shows it
// masked, the payment's and its queries' answers among them, while the caller's answer is the
// gateway's own.
TEST(SecretsTest, PaymentCodeEchoedByTheGatewayStandsMasked) {
  FakePlatform platform;
  TestGateway gateway;
  const std::string echo = std::string(R"(,"auth_no":")") + kAuthNo + "\"}";
  gateway.SetHandler([&](const RecordedRequest& request, int index) {
    if (request.target == kQueryPath) {
      return Reply::Json(R"({"return_code":"01","return_msg":"ok","result_code":"01")" + echo);
    }
    // The first payment is still paying, so PayService queries; the later ones are paid.
    const char* result = index == 0 ? "03" : "01";
    return Reply::Json(std::string(R"({"return_code":"01","return_msg":"ok","result_code":")") +
                       result + R"(","out_trade_no":"P-1")" + echo);
  });
  const std::string address = gateway.base_address();
  OperationValues values = testing::PaymentValues("", address.c_str());
  values.terminal_time = "";
  values.auth_no = kAuthNo;
  values.access_token = kToken;

  const std::string paid_by_service = PayService(values);
  values.terminal_trace = "ECHO0001";
  values.terminal_time = "20240102030405";
  const std::string paid = BarcodePay(values);
  EXPECT_NE(paid_by_service.find(kAuthNo), std::string::npos);
  EXPECT_NE(paid.find(kAuthNo), std::string::npos);
  ASSERT_GT(gateway.request_count(), 2);

  int masked_echoes = 0;
  for (const std::string& line : platform.LogLines()) {
    EXPECT_EQ(line.find(kAuthNo), std::string::npos) << line;
    masked_echoes += Occurrences(line, std::string(R"("auth_no":")") + kAuthNoMasked + "\"}");
  }
  // PayService's query answer and its own answer (its payment's answer has no line of its
  // own), and BarcodePay's answer.
  EXPECT_EQ(masked_echoes, 3);
}

// A proxy's password (from the environment, as tills set it) and a password in the gateway's
// address reach the proxy and the gateway, but stand masked in libcurl's trace on standard
// error, which otherwise stays line for line as libcurl writes it.
TEST(SecretsTest, TracePrintsNoPasswordOrAuthorization) {
  FakePlatform platform;
  // The gateway plays the proxy: it reads the absolute request and answers it.
  TestGateway proxy;
  proxy.SetHandler([](const RecordedRequest&, int) {
    return Reply::Json(R"({"return_code":"01","return_msg":"ok","result_code":"01"})");
  });
  const std::string proxy_address = "http://shop:s3cret@127.0.0.1:" + std::to_string(proxy.port());
  testing::SetEnvironment("http_proxy", proxy_address);
  testing::SetEnvironment("no_proxy", "");
  testing::SetEnvironment("NO_PROXY", "");
  const std::string address = TestGateway::RefusedAddress("http://cashier:pa55word@");
  OperationValues values = testing::LookupValues("TRACE0001", address.c_str());
  values.access_token = kToken;

  StandardErrorCapture capture;
  const std::string answer = Query(values);
  const std::string trace = capture.Stop();
  testing::SetEnvironment("http_proxy", "");

  EXPECT_EQ(answer, R"({"return_code":"01","return_msg":"ok","result_code":"01"})");
  ASSERT_EQ(proxy.request_count(), 1);
  const RecordedRequest request = proxy.requests()[0];
  EXPECT_EQ(request.Header("Proxy-Authorization"), "Basic c2hvcDpzM2NyZXQ=");
  EXPECT_EQ(request.Header("Authorization"), "Basic Y2FzaGllcjpwYTU1d29yZA==");

  for (const char* secret : {"s3cret", "c2hvcDpzM2NyZXQ", "pa55word", "Y2FzaGllcjpwYTU1d29yZA"}) {
    EXPECT_EQ(trace.find(secret), std::string::npos) << secret << " in the trace:\n" << trace;
  }
  for (const std::string& piece :
       {"* Uses proxy env variable http_proxy == 'http://shop:****@127.0.0.1:" +
            std::to_string(proxy.port()) + "'\n",
        std::string("> POST http://127.0.0.1:"), std::string("\r\nProxy-Authorization: ****\r\n"),
        std::string("\r\nAuthorization: ****\r\n"), std::string("< HTTP/1.1 200 OK\r\n")}) {
    EXPECT_NE(trace.find(piece), std::string::npos) << piece << " not in the trace:\n" << trace;
  }
  // No body data: not the request's, not the answer's.
  EXPECT_EQ(trace.find("TRACE0001"), std::string::npos) << trace;
  EXPECT_EQ(trace.find("return_msg"), std::string::npos) << trace;
}

// A code shorter than 12 bytes stands masked only as the request line's auth_no member: its
// bytes recur in order numbers, times and signatures, which stay as they are, and so does a
// gateway's answer that holds them.
TEST(SecretsTest, ShortPaymentCodeIsMaskedOnlyAsTheRequestMember) {
  FakePlatform platform;
  TestGateway gateway;
  const std::string paid =
      R"({"return_code":"01","return_msg":"ok","result_code":"01","out_trade_no":"P-1111","auth_no":"1"})";
  gateway.SetHandler([&paid](const RecordedRequest&, int) { return Reply::Json(paid); });
  const std::string address = gateway.base_address();
  OperationValues values = testing::PaymentValues("SHORT0001", address.c_str());
  values.auth_no = "1";
  values.access_token = kToken;

  EXPECT_EQ(BarcodePay(values), paid);
  ASSERT_EQ(gateway.request_count(), 1);
  const std::string posted = gateway.requests()[0].body;
  ASSERT_NE(posted.find(R"("auth_no":"1")"), std::string::npos) << posted;

  const std::vector<std::string> lines = platform.LogMessages();
  std::string request_line;
  bool answer_whole = false;
  for (const std::string& line : lines) {
    if (line.find(R"("auth_no":"*")") != std::string::npos) request_line = line;
    answer_whole = answer_whole || line.find(paid) != std::string::npos;
  }
  // The request line is the posted text but for its auth_no member.
  std::string expected = posted;
  const std::string member = R"("auth_no":"1")";
  expected.replace(expected.find(member), member.size(), R"("auth_no":"*")");
  EXPECT_NE(request_line.find(expected), std::string::npos) << request_line;
  EXPECT_TRUE(answer_whole) << "the answer line was masked";
}

}  // namespace
}  // namespace qevopay::testing
