// A redirect never leaves https for http: what the gateway answers over TLS cannot be handed to
// a plain-text server. The test trusts its own certificate through a private mount namespace,
// where the system's certificate bundle is replaced by it for this process alone; it needs root
// and is skipped without it.
#include <gtest/gtest.h>
#include <httplib.h>
#include <sched.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "gateway/operations.h"
#include "services/pay_service.h"
#include "support/transport.h"
#include "testing/fake_platform.h"
#include "testing/test_gateway.h"

namespace qevopay {
namespace {

using testing::FakePlatform;
using testing::Gbk;
using testing::RecordedRequest;
using testing::Reply;
using testing::TestGateway;

constexpr char kSystemBundle[] = "/etc/ssl/certs/ca-certificates.crt";
constexpr char kPaid[] =
    R"({"return_code":"01","return_msg":"ok","result_code":"01","out_trade_no":"P-1"})";

// Folder of the certificate and key for 127.0.0.1 made for this run.
class TrustedCertificate {
 public:
  TrustedCertificate() {
    std::string pattern = (std::filesystem::temp_directory_path() / "qevopay-tls-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) return;
    folder_ = pattern;
    const std::string command =
        "openssl req -x509 -newkey rsa:2048 -nodes -subj /CN=127.0.0.1 "
        "-addext subjectAltName=IP:127.0.0.1 -days 1 -keyout '" +
        key() + "' -out '" + certificate() + "' 2>/dev/null";
    made_ = std::system(command.c_str()) == 0 && std::filesystem::exists(certificate());
  }
  ~TrustedCertificate() {
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
  }

  // Puts the certificate in place of the system's bundle, in a mount namespace of this process's
  // own; the empty text when done, or why not.
  std::string TrustInPrivateNamespace() const {
    if (!made_) return "no certificate (openssl)";
    if (geteuid() != 0) return "not root";
    if (unshare(CLONE_NEWNS) != 0) return "no mount namespace";
    // Nothing mounted here may reach the system's own namespace.
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return "/ not private";
    if (!std::filesystem::exists(kSystemBundle)) return "no system bundle";
    if (mount(certificate().c_str(), kSystemBundle, nullptr, MS_BIND, nullptr) != 0) {
      return "bundle not replaced";
    }
    return "";
  }

  std::string certificate() const { return folder_ + "/cert.pem"; }
  std::string key() const { return folder_ + "/key.pem"; }

 private:
  std::string folder_;
  bool made_ = false;
};

// An https gateway: payments are redirected to `redirect_to`, queries answered paid.
class HttpsGateway {
 public:
  HttpsGateway(const TrustedCertificate& certificate, std::string redirect_to)
      : server_(certificate.certificate().c_str(), certificate.key().c_str()) {
    server_.Post(".*",
                 [this, redirect_to](const httplib::Request& request, httplib::Response& response) {
                   ++requests_;
                   if (request.path == kQueryPath) {
                     response.set_content(kPaid, "application/json");
                   } else {
                     response.set_redirect(redirect_to + request.path, 307);
                   }
                 });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    for (int i = 0; i < 2000 && !server_.is_running(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  ~HttpsGateway() {
    server_.stop();
    thread_.join();
  }

  std::string base_address() const { return "https://127.0.0.1:" + std::to_string(port_); }
  int requests() const { return requests_.load(); }

 private:
  httplib::SSLServer server_;
  int port_ = -1;
  std::thread thread_;
  std::atomic<int> requests_{0};
};

TEST(RedirectDowngrade, HttpsIsNeverFollowedToHttp) {
  // Before any thread starts: the namespace is the whole process's.
  const TrustedCertificate certificate;
  const std::string why_not = certificate.TrustInPrivateNamespace();
  if (!why_not.empty()) GTEST_SKIP() << "cannot trust a test certificate here: " << why_not;

  FakePlatform platform;
  TestGateway plain;
  plain.SetHandler([](const RecordedRequest&, int) { return Reply::Json(kPaid); });
  HttpsGateway secured(certificate, plain.base_address());
  EnsureCurlGlobalInit();

  // Trusted and answered over TLS: the set-up holds.
  ReceivedAnswer answer;
  ASSERT_EQ(HttpPostJson((secured.base_address() + kQueryPath).c_str(), "{}", &answer),
            TransferOutcome::kCompleted)
      << "the test certificate is not trusted";

  // The payment's redirect to http is not followed; the gateway had read the payment.
  EXPECT_EQ(HttpPostJson((secured.base_address() + kBarcodePayPath).c_str(), "{}", &answer),
            TransferOutcome::kTimedOut);
  EXPECT_EQ(platform.standard_error_lines(),
            std::vector<std::string>{Gbk("不支持的协议,由URL的头部指定\n")});
  EXPECT_EQ(plain.request_count(), 0);

  // PayService settles such a payment by query, over TLS.
  OperationValues values;
  values.merchant_no = "852100210000001";
  values.terminal_id = "10000001";
  values.terminal_trace = "PAY0001";
  values.terminal_time = "20240102030405";
  values.auth_no = "134567890123456789";
  values.total_fee = "1";
  values.access_token = "token";
  const std::string address = secured.base_address();
  values.address = address.c_str();
  EXPECT_EQ(PayService(values), Gbk(kPaid));
  EXPECT_EQ(plain.request_count(), 0);
  EXPECT_EQ(secured.requests(), 4);  // the query, the payment; PayService's payment and query

  // From http to https is followed.
  TestGateway upgrading;
  upgrading.SetHandler([&](const RecordedRequest&, int) {
    return Reply::Redirect(307, secured.base_address() + kQueryPath);
  });
  EXPECT_EQ(HttpPostJson((upgrading.base_address() + kQueryPath).c_str(), "{}", &answer),
            TransferOutcome::kCompleted);
  EXPECT_NE(answer.text.find(kPaid), std::string::npos);
}

}  // namespace
}  // namespace qevopay
