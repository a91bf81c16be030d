/*
 * Makes a short-lived certificate with the openssl tool and uses it to answer POST requests over
 * TLS on a loopback port. The certificate's files must exist before a gateway is built from them,
 * because the server loads both while it is constructed. Trusting the certificate is a separate
 * step that hides the system bundle behind it for this process. The server then runs on one thread
 * of its own, which the destructor stops and joins.
 */
#include "testing/https_gateway.h"

#include <sched.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <utility>

namespace qevopay::testing {
namespace {

// Where Debian's libcurl finds the authorities it trusts.
constexpr char kSystemBundle[] = "/etc/ssl/certs/ca-certificates.crt";

}  // namespace

SelfSignedCertificate::SelfSignedCertificate() {
  std::string pattern = (std::filesystem::temp_directory_path() / "qevopay-tls-XXXXXX").string();
  // mkdtemp fills in the six X characters in place, so pattern holds the real folder name
  // afterwards.
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  folder_ = pattern;
  const std::string command =
      "openssl req -x509 -newkey rsa:2048 -nodes -subj /CN=127.0.0.1 "
      "-addext subjectAltName=IP:127.0.0.1 -days 1 -keyout '" +
      key() + "' -out '" + certificate() + "' 2>/dev/null";
  // A failed openssl run does not throw; made_ stays false and TrustInPrivateNamespace then
  // returns its first reason.
  made_ = std::system(command.c_str()) == 0 && std::filesystem::exists(certificate()) &&
          std::filesystem::exists(key());
}

SelfSignedCertificate::~SelfSignedCertificate() {
  std::error_code ignored;
  std::filesystem::remove_all(folder_, ignored);
}

std::string SelfSignedCertificate::TrustInPrivateNamespace() const {
  if (!made_) return "no certificate (openssl)";
  if (geteuid() != 0) return "not root";
  if (!std::filesystem::exists(kSystemBundle)) return "no system bundle";
  // unshare moves just the calling thread; threads it starts later inherit the new namespace, but
  // ones already running would keep seeing the old bundle.
  if (unshare(CLONE_NEWNS) != 0) return "no mount namespace";
  // Nothing mounted here may reach the system's own namespace.
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return "/ not private";
  // The bind mount covers the bundle's path and leaves the file beneath it unchanged.
  if (mount(certificate().c_str(), kSystemBundle, nullptr, MS_BIND, nullptr) != 0) {
    return "bundle not replaced";
  }
  return "";
}

HttpsGateway::HttpsGateway(const SelfSignedCertificate& certificate, Handler handler)
    : server_(certificate.certificate().c_str(), certificate.key().c_str()) {
  server_.Post(".*", [this, handler = std::move(handler)](const httplib::Request& request,
                                                          httplib::Response& response) {
    ++requests_;
    handler(request, response);
  });
  port_ = server_.bind_to_any_port("127.0.0.1");
  thread_ = std::thread([this] { server_.listen_after_bind(); });
  // stop() only takes effect once the accept loop runs.
  for (int i = 0; i < 2000 && !server_.is_running(); ++i) {
    // Up to 2000 naps of 1 ms, so about two seconds; if the loop is still not running then,
    // valid() returns false.
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

HttpsGateway::~HttpsGateway() {
  server_.stop();
  thread_.join();
}

}  // namespace qevopay::testing
