/*
 * Answers each complete request on a loopback socket with one response built in the constructor,
 * whatever the request asks. The workers block in accept on a shared listener, and each takes its
 * connection from the first byte to the close before accepting another, so no more requests are
 * served at once than there are workers. The response and the port are fixed before the threads
 * start and are read without a lock. Capturing is switched by an atomic flag, and what it stores
 * is guarded by a mutex and stays readable after it is switched off.
 */
#include "bench_gateway.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string_view>
#include <utility>

namespace qevopay::bench {
namespace {

// Requests of the benchmarks are a few hundred bytes; a larger body is read and dropped.
constexpr std::size_t kBufferBytes = 16 * 1024;

// Only `text` is folded to lower case, so `prefix` must already be lower case: "Content-Length:
// 12" matches "content-length:", but no text matches a prefix with a capital letter.
bool StartsWithIgnoreCase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != prefix[i]) return false;
  }
  return true;
}

// The value of header `name` (lower case, with its colon) in `head`, or "" if none.
std::string_view HeaderValue(std::string_view head, std::string_view name) {
  // Starting at the first CRLF skips the request line. `line` is the position of the CRLF before a
  // header, and the loop ends at the CRLF that closes `head`, where `line + 2` equals its size.
  std::size_t line = head.find("\r\n");
  while (line != std::string_view::npos && line + 2 < head.size()) {
    const std::size_t start = line + 2;
    const std::size_t end = head.find("\r\n", start);
    const std::string_view text =
        head.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (StartsWithIgnoreCase(text, name)) {
      std::string_view value = text.substr(name.size());
      while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
      return value;
    }
    line = end;
  }
  return {};
}

// send may take only part of the data, so it is repeated from where it stopped. MSG_NOSIGNAL makes
// a client that has gone away an error return instead of a SIGPIPE, which would by default end the
// process.
bool SendAll(int connection, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t sent = send(connection, data, size, MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR) continue;
    if (sent <= 0) return false;
    data += sent;
    size -= static_cast<std::size_t>(sent);
  }
  return true;
}

}  // namespace

BenchGateway::BenchGateway(std::string body, int workers) {
  response_ =
      "HTTP/1.1 200 OK\r\n"
      "Server: nginx\r\n"
      "Date: Fri, 05 Jan 2024 04:30:00 GMT\r\n"
      "Content-Type: application/json;charset=UTF-8\r\n"
      "Content-Length: " +
      std::to_string(body.size()) +
      "\r\n"
      "Connection: close\r\n"
      "Vary: Accept-Encoding\r\n"
      "Cache-Control: no-cache, no-store, max-age=0, must-revalidate\r\n"
      "Pragma: no-cache\r\n"
      "Expires: 0\r\n"
      "X-Content-Type-Options: nosniff\r\n"
      "X-Frame-Options: DENY\r\n"
      "X-XSS-Protection: 1; mode=block\r\n"
      "\r\n" +
      body;

  listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listener_ < 0) throw std::runtime_error("socket");
  const int on = 1;
  setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = 0;
  if (bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      listen(listener_, 4096) != 0) {
    // The destructor does not run when the constructor throws, so the socket is closed here.
    close(listener_);
    throw std::runtime_error("bind/listen on 127.0.0.1");
  }
  // Binding to port 0 let the system choose; getsockname reads back the port it chose, which
  // base_address needs.
  socklen_t length = sizeof address;
  getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
  port_ = ntohs(address.sin_port);

  // Started last, because a worker uses listener_ and response_ as soon as it runs.
  for (int i = 0; i < workers; ++i) workers_.emplace_back([this] { Work(); });
}

BenchGateway::~BenchGateway() {
  stopping_.store(true);
  // Wakes every worker blocked in accept.
  shutdown(listener_, SHUT_RDWR);
  for (std::thread& worker : workers_) worker.join();
  // Closed only after the joins: closed earlier, the descriptor's number could be reused while a
  // worker still calls accept on it.
  close(listener_);
}

std::string BenchGateway::base_address() const {
  return "http://127.0.0.1:" + std::to_string(port_);
}

void BenchGateway::StartCapture(std::string watched_file) {
  {
    std::lock_guard<std::mutex> lock(capture_mutex_);
    watched_file_ = std::move(watched_file);
  }
  // Set after the name is stored, so a worker that sees capturing switched on also finds the new
  // file name.
  capturing_.store(true);
}
void BenchGateway::StopCapture() { capturing_.store(false); }

// Returns a copy, since a worker may replace the string once the lock is released. It is empty if
// the latest body did not fit the buffer.
std::string BenchGateway::captured_body() const {
  std::lock_guard<std::mutex> lock(capture_mutex_);
  return captured_body_;
}

std::string BenchGateway::captured_target() const {
  std::lock_guard<std::mutex> lock(capture_mutex_);
  return captured_target_;
}

unsigned long long BenchGateway::captured_watched_size() const {
  std::lock_guard<std::mutex> lock(capture_mutex_);
  return captured_watched_size_;
}

// StartCapture does not reset this count, so a caller compares two readings of it.
unsigned long long BenchGateway::captured_requests() const {
  std::lock_guard<std::mutex> lock(capture_mutex_);
  return captured_requests_;
}

std::string BenchGateway::captured_head() const {
  std::lock_guard<std::mutex> lock(capture_mutex_);
  return captured_head_;
}

void BenchGateway::Work() {
  // Named, so that a profile can tell the server's threads from the client's.
  pthread_setname_np(pthread_self(), "bench-gateway");
  while (!stopping_.load(std::memory_order_relaxed)) {
    const int connection = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (connection < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return;  // the listener was shut down
    }
    Serve(connection);
    close(connection);
  }
}

void BenchGateway::Serve(int connection) {
  char buffer[kBufferBytes];
  std::size_t filled = 0;
  std::size_t head_end = std::string_view::npos;
  while (head_end == std::string_view::npos) {
    if (filled == sizeof buffer) return;  // a head this large is no gateway request
    const ssize_t got = recv(connection, buffer + filled, sizeof buffer - filled, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return;
    filled += static_cast<std::size_t>(got);
    // The whole buffer is searched after each read, so an empty line split between two reads is
    // still found.
    head_end = std::string_view(buffer, filled).find("\r\n\r\n");
  }
  // The head keeps the CRLF of its last line and leaves out that of the empty line: with the match
  // at 100, it is bytes 0 to 101 and the body starts at 104.
  const std::string_view head(buffer, head_end + 2);
  const std::size_t body_start = head_end + 4;

  // Stays 0 when the header is missing, and then no body is waited for.
  std::size_t content_length = 0;
  const std::string_view length_text = HeaderValue(head, "content-length:");
  for (const char c : length_text) {
    if (c < '0' || c > '9') break;
    content_length = content_length * 10 + static_cast<std::size_t>(c - '0');
  }
  // A client that sent this header may hold its body back until the interim answer arrives.
  if (StartsWithIgnoreCase(HeaderValue(head, "expect:"), "100-continue")) {
    static constexpr char kContinue[] = "HTTP/1.1 100 Continue\r\n\r\n";
    if (!SendAll(connection, kContinue, sizeof kContinue - 1)) return;
  }

  // The whole body is read before answering, so that closing sends a FIN, never a reset.
  std::size_t body_bytes = filled - body_start;
  // With the body starting at byte 300, up to 16084 bytes of content fit in the 16384-byte buffer.
  const bool fits = body_start + content_length <= sizeof buffer;
  while (body_bytes < content_length) {
    char* into = fits ? buffer + filled : buffer;
    const std::size_t room = fits ? sizeof buffer - filled : sizeof buffer;
    const ssize_t got = recv(connection, into, room, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return;
    if (fits) filled += static_cast<std::size_t>(got);
    body_bytes += static_cast<std::size_t>(got);
  }

  // Stored before the answer is sent, so a client that has its answer finds its request captured,
  // and the watched file's size excludes what the client writes after the answer.
  if (capturing_.load(std::memory_order_relaxed)) {
    std::lock_guard<std::mutex> lock(capture_mutex_);
    // For "POST /pay HTTP/1.1" the target starts at 5 and the next space is at 9, which gives the
    // four characters "/pay".
    const std::size_t target_start = head.find(' ') + 1;
    captured_target_ =
        std::string(head.substr(target_start, head.find(' ', target_start) - target_start));
    captured_body_ = fits ? std::string(buffer + body_start, content_length) : std::string();
    captured_head_ = std::string(head);
    ++captured_requests_;
    struct stat watched {};
    captured_watched_size_ = !watched_file_.empty() && stat(watched_file_.c_str(), &watched) == 0
                                 ? static_cast<unsigned long long>(watched.st_size)
                                 : 0;
  }
  SendAll(connection, response_.data(), response_.size());
}

}  // namespace qevopay::bench
