// A redirect never leaves https for http: what the gateway answers over TLS cannot be handed to
// a plain-text server. The test trusts its own certificate through a private mount namespace,
// where the system's certificate bundle is replaced by it for this process alone; it needs root
// and is skipped without it.
#include <gtest/gtest.h>
#include <httplib.h>

#include <string>

#include "gateway/operations.h"
#include "services/pay_service.h"
#include "support/curl_global.h"
#include "support/transport.h"
#include "testing/fake_platform.h"
#include "testing/https_gateway.h"
#include "testing/operation_values.h"
#include "testing/test_gateway.h"

namespace qevopay::testing {
namespace {

constexpr char kPaid[] =
    R"({"return_code":"01","return_msg":"ok","result_code":"01","out_trade_no":"P-1"})";

TEST(RedirectDowngrade, HttpsIsNeverFollowedToHttp) {
  // Before any thread starts: the namespace is the whole process's.
  const SelfSignedCertificate certificate;
  const std::string why_not = certificate.TrustInPrivateNamespace();
  if (!why_not.empty()) GTEST_SKIP() << "cannot trust a test certificate here: " << why_not;

  FakePlatform platform;
  TestGateway plain;
  plain.SetHandler([](const RecordedRequest&, int) { return Reply::Json(kPaid); });
  // Payments are sent on to the plain gateway, queries answered paid.
  const std::string plain_base = plain.base_address();
  HttpsGateway secured(certificate,
                       [&](const httplib::Request& request, httplib::Response& response) {
                         if (request.path == kQueryPath) {
                           response.set_content(kPaid, "application/json");
                         } else {
                           response.set_redirect(plain_base + request.path, 307);
                         }
                       });
  EnsureCurlGlobalInit();

  // Trusted and answered over TLS: the set-up holds.
  ReceivedAnswer answer;
  ASSERT_EQ(PostJson((secured.base_address() + kQueryPath).c_str(), "{}", TimeoutDiagnostic::kNone,
                     &answer),
            TransferOutcome::kCompleted)
      << "the test certificate is not trusted";

  // The payment's redirect to http is not followed; the gateway had read the payment.
  EXPECT_EQ(PostJson((secured.base_address() + kBarcodePayPath).c_str(), "{}",
                     TimeoutDiagnostic::kNone, &answer),
            TransferOutcome::kOutcomeUnknown);
  EXPECT_EQ(platform.standard_error_lines(),
            std::vector<std::string>{Gbk("不支持的协议,由URL的头部指定\n")});
  EXPECT_EQ(plain.request_count(), 0);

  // PayService settles such a payment by query, over TLS.
  const std::string address = secured.base_address();
  EXPECT_EQ(PayService(testing::PaymentValues("PAY0001", address.c_str())), Gbk(kPaid));
  EXPECT_EQ(plain.request_count(), 0);
  EXPECT_EQ(secured.requests(), 4);  // the query, the payment; PayService's payment and query

  // From http to https is followed.
  TestGateway upgrading;
  upgrading.SetHandler([&](const RecordedRequest&, int) {
    return Reply::Redirect(307, secured.base_address() + kQueryPath);
  });
  EXPECT_EQ(PostJson((upgrading.base_address() + kQueryPath).c_str(), "{}",
                     TimeoutDiagnostic::kNone, &answer),
            TransferOutcome::kCompleted);
  EXPECT_NE(answer.text.find(kPaid), std::string::npos);
}

}  // namespace
}  // namespace qevopay::testing
