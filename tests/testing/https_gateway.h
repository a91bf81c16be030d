// An https gateway for tests on 127.0.0.1, with a self-signed certificate made for the run.
// Nothing trusts that certificate unless a test makes it trusted (TrustInPrivateNamespace).
#pragma once

#include <httplib.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>

namespace qevopay::testing {

// A self-signed certificate for 127.0.0.1 (also as its subjectAltName), in a folder of its own.
class SelfSignedCertificate {
 public:
  SelfSignedCertificate();
  ~SelfSignedCertificate();
  SelfSignedCertificate(const SelfSignedCertificate&) = delete;
  SelfSignedCertificate& operator=(const SelfSignedCertificate&) = delete;

  bool made() const { return made_; }
  std::string certificate() const { return folder_ + "/cert.pem"; }
  std::string key() const { return folder_ + "/key.pem"; }

  // Puts the certificate in place of the system's bundle of trusted authorities, in a mount
  // namespace of this process's own, so that libcurl trusts it here and nowhere else. Call it
  // before the process starts any thread. Returns "" when done, or why it could not be (it
  // needs root).
  std::string TrustInPrivateNamespace() const;

 private:
  std::string folder_;
  bool made_ = false;
};

class HttpsGateway {
 public:
  using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;

  // Serves every POST with `handler` on a port the system picks, and counts the requests.
  HttpsGateway(const SelfSignedCertificate& certificate, Handler handler);
  ~HttpsGateway();
  HttpsGateway(const HttpsGateway&) = delete;
  HttpsGateway& operator=(const HttpsGateway&) = delete;

  bool valid() const { return server_.is_valid() && port_ > 0 && server_.is_running(); }
  int port() const { return port_; }
  std::string base_address() const { return "https://127.0.0.1:" + std::to_string(port_); }
  int requests() const { return requests_.load(); }

 private:
  httplib::SSLServer server_;
  int port_ = -1;
  std::thread thread_;
  std::atomic<int> requests_{0};
};

}  // namespace qevopay::testing
