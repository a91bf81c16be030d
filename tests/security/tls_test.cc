// TLS stays verified: a gateway whose certificate no trusted authority signed is refused before
// any request reaches it, by every operation and service, and nothing in the sources turns
// verification off.
#include <gtest/gtest.h>
#include <httplib.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "gateway/answers.h"
#include "gateway/operations.h"
#include "services/pay_service.h"
#include "services/prepay_service.h"
#include "testing/fake_platform.h"
#include "testing/https_gateway.h"
#include "testing/operation_values.h"

namespace qevopay::testing {
namespace {

struct Call {
  const char* name;
  std::string (*run)(const OperationValues&);
  const char* answer;  // UTF-8
};

std::string RunPrepayService(const OperationValues& values) {
  char qr_code[kQrCodeBufferSize] = {};
  std::string answer = PrepayService(values, qr_code);
  EXPECT_EQ(qr_code[0], '\0') << "QR code written: " << qr_code;
  return answer;
}

TEST(TlsTest, SelfSignedGatewayIsRefusedBeforeAnyRequest) {
  SelfSignedCertificate certificate;
  ASSERT_TRUE(certificate.made()) << "openssl could not make a certificate";
  HttpsGateway gateway(certificate, [](const httplib::Request&, httplib::Response& response) {
    response.set_content(
        R"({"return_code":"01","return_msg":"ok","result_code":"01","qr_code":"QR","out_trade_no":"P-1"})",
        "application/json");
  });
  ASSERT_TRUE(gateway.valid());

  // The gateway itself works: a client that does not verify gets its answer.
  {
    httplib::SSLClient client("127.0.0.1", gateway.port());
    client.enable_server_certificate_verification(false);
    const httplib::Result result = client.Post("/probe", "{}", "application/json");
    ASSERT_TRUE(result) << "the https gateway does not answer";
    EXPECT_EQ(result->status, 200);
  }
  ASSERT_EQ(gateway.requests(), 1);

  FakePlatform platform;
  const std::string address = gateway.base_address();
  const OperationValues values = testing::EveryOperationValues("TLS0001", address.c_str());

  const std::string blank = BlankAnswer();
  const Call calls[] = {
      {"BarcodePay", BarcodePay, R"({"return_code":"03","return_msg":"请求网络异常"})"},
      {"Query", Query, R"({"return_code":"03","return_msg":"请求网络异常"})"},
      {"PrePay", PrePay, R"({"return_code":"04","return_msg":"请求网络异常"})"},
      {"Refund", Refund, R"({"return_code":"03","return_msg":"网络请求异常"})"},
      {"CancelPay", CancelPay, R"({"return_code":"03","return_msg":"网络请求异常"})"},
      {"ClosePay", ClosePay, R"({"return_code":"03","return_msg":"网络请求异常"})"},
      // A payment that never went out is answered at once, without a query.
      {"PayService", PayService, R"({"return_code":"04","return_msg":"请求网络异常"})"},
      // A prepayment that never went out ends in the blank answer.
      {"PrepayService", RunPrepayService, blank.c_str()},
  };
  for (const Call& call : calls) {
    const std::size_t errors_before = platform.standard_error_lines().size();
    EXPECT_EQ(call.run(values), Gbk(call.answer)) << call.name;
    const std::vector<std::string> errors = platform.standard_error_lines();
    // Code 60: the peer's certificate could not be verified, before anything was sent.
    EXPECT_EQ(std::vector<std::string>(errors.begin() + errors_before, errors.end()),
              std::vector<std::string>{Gbk("返回值:60\n")})
        << call.name;
  }
  EXPECT_EQ(gateway.requests(), 1) << "a request reached the untrusted gateway";
  EXPECT_TRUE(platform.pauses().empty());
}

// Where this file lies, the sources lie two folders up, in src/.
std::filesystem::path SourceFolder() {
  return std::filesystem::path(__FILE__).parent_path().parent_path().parent_path() / "src";
}

TEST(TlsTest, NoSourceTurnsVerificationOff) {
  const std::filesystem::path folder = SourceFolder();
  ASSERT_TRUE(std::filesystem::is_directory(folder)) << folder;
  int files = 0;
  bool transport_seen = false;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(folder)) {
    if (!entry.is_regular_file()) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    const std::string content = text.str();
    ++files;
    // Also catches the proxy variants (CURLOPT_PROXY_SSL_VERIFYPEER ...).
    for (const char* option : {"SSL_VERIFYPEER", "SSL_VERIFYHOST"}) {
      EXPECT_EQ(content.find(option), std::string::npos) << entry.path() << " names " << option;
    }
    if (entry.path().filename() == "transport.cc") {
      transport_seen = content.find("curl_easy_setopt") != std::string::npos;
    }
  }
  EXPECT_GT(files, 10);
  EXPECT_TRUE(transport_seen) << "the transport's options were not among the files read";
}

}  // namespace
}  // namespace qevopay::testing
