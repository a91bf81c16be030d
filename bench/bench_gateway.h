// A loopback HTTP server for the benchmarks that answers like the gateway: every POST gets the
// same JSON answer with a real gateway's headers and "Connection: close", and the connection
// is closed after it (no keep-alive). Plain blocking sockets, a fixed pool of worker threads
// that each accept, read one request, write the prepared answer and close; nothing is
// allocated per connection.
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace qevopay::bench {

class BenchGateway {
 public:
  // Listens on 127.0.0.1 with a port the system picks, answering every request with `body`
  // (UTF-8 JSON). `workers` threads serve connections.
  BenchGateway(std::string body, int workers);
  // Stops accepting and joins the workers.
  ~BenchGateway();
  BenchGateway(const BenchGateway&) = delete;
  BenchGateway& operator=(const BenchGateway&) = delete;

  // "http://127.0.0.1:<port>"
  std::string base_address() const;
  // Every byte the server sends for one request: status line, headers, empty line, body.
  const std::string& response() const { return response_; }

  // From now on the body and target of each request are kept (only the latest), and the size
  // that `watched_file` had when the request arrived (0 if it has none); off again with
  // StopCapture. Used once, outside any timed loop.
  void StartCapture(std::string watched_file = {});
  void StopCapture();
  std::string captured_body() const;
  std::string captured_target() const;
  // The request line and headers, each line with its CRLF.
  std::string captured_head() const;
  // How many requests were captured so far.
  unsigned long long captured_requests() const;
  // The size of the watched file when the latest request arrived.
  unsigned long long captured_watched_size() const;

 private:
  void Work();
  void Serve(int connection);

  int listener_ = -1;
  int port_ = 0;
  std::string response_;
  std::atomic<bool> stopping_{false};
  std::atomic<bool> capturing_{false};
  mutable std::mutex capture_mutex_;
  std::string captured_body_;
  std::string captured_target_;
  std::string captured_head_;
  unsigned long long captured_requests_ = 0;
  std::string watched_file_;
  unsigned long long captured_watched_size_ = 0;
  std::vector<std::thread> workers_;
};

}  // namespace qevopay::bench
