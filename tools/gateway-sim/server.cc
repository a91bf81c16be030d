#include "server.h"

#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "request.h"
#include "request_log.h"
#include "socket_io.h"
#include "system.h"

namespace qevopay::gateway_sim {
namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kPaths[] = {
    "/qevo/pay/110/barcodepay", "/qevo/pay/100/prepay", "/qevo/pay/110/refund",
    "/qevo/pay/110/query",      "/qevo/pay/110/cancel", "/qevo/pay/110/close",
};

// Held answers each take a worker, so the pool is larger than a few.
constexpr std::size_t kWorkers = 32;
// Connections still sending their heads; beyond this the one that has waited longest is
// closed. Together with the workers' connections this stays below the usual limit of 1024
// open files.
constexpr std::size_t kMaxWaitingConnections = 512;
// Requests whose heads have arrived and that wait for a free worker; beyond this a new one is
// closed unanswered.
constexpr std::size_t kMaxQueuedRequests = 64;
// A request line with its headers; a longer head is closed unanswered.
constexpr std::size_t kMaxHeadBytes = 16 * 1024;
constexpr int kListenBacklog = 1024;
// How often the reception thread and a waiting read look at the clock and the stop flag.
constexpr std::chrono::milliseconds kPollInterval{50};
constexpr std::chrono::seconds kWriteTimeout{2};
// After an answer, what the client still sends is read and dropped for a moment before the
// connection is closed: closing with unread bytes resets it, and the client may lose the
// answer (a 413 for a body it is still sending).
constexpr std::chrono::milliseconds kLingerTime{500};
constexpr std::size_t kLingerBytes = 1024 * 1024;

std::string ErrorBody(int status) {
  std::string_view msg = status == 404   ? "接口不存在"
                         : status == 413 ? "请求报文过长"
                         : status < 500  ? "请求错误"
                                         : "系统内部错误";
  return std::string(R"({"return_code":"02","return_msg":")") + std::string(msg) + "\"}";
}

// A connection and what has arrived on it so far.
struct Connection {
  socket_t socket = INVALID_SOCKET;
  Clock::time_point deadline;
  std::string received;
};

// One request's connection as cpp-httplib reads it: first the bytes that arrived while the
// head was awaited, then the socket, never past the connection's deadline or the stop.
class ConnectionStream : public httplib::Stream {
 public:
  ConnectionStream(Connection& connection, const std::atomic<bool>& stopping)
      : connection_(connection), stopping_(stopping) {}

  bool is_readable() const override {
    return offset_ < connection_.received.size() ||
           net::WaitFor(connection_.socket, false, Remaining());
  }
  bool is_writable() const override {
    return !dropped_ && net::WaitFor(connection_.socket, true, kWriteTimeout);
  }
  ssize_t read(char* data, size_t size) override {
    const std::string& received = connection_.received;
    if (offset_ < received.size()) {
      std::size_t count = std::min(size, received.size() - offset_);
      std::memcpy(data, received.data() + offset_, count);
      offset_ += count;
      return static_cast<ssize_t>(count);
    }
    while (!stopping_ && Remaining().count() > 0) {
      if (!net::WaitFor(connection_.socket, false, std::min(Remaining(), kPollInterval))) {
        continue;
      }
      long got = net::Receive(connection_.socket, data, size);
      if (got >= 0) return got;
      if (got == net::kBroken) return -1;
    }
    return -1;
  }
  ssize_t write(const char* data, size_t size) override {
    if (dropped_ || !net::WaitFor(connection_.socket, true, kWriteTimeout)) return -1;
    long sent = net::Send(connection_.socket, data, size);
    return sent == net::kBroken ? -1 : sent;
  }
  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    ip.clear();
    port = -1;
  }
  void get_local_ip_and_port(std::string& ip, int& port) const override {
    ip.clear();
    port = -1;
  }
  socket_t socket() const override { return connection_.socket; }

  // Nothing more is written: the answer is never sent.
  void Drop() { dropped_ = true; }

 private:
  std::chrono::milliseconds Remaining() const {
    return std::chrono::duration_cast<std::chrono::milliseconds>(connection_.deadline -
                                                                 Clock::now());
  }

  Connection& connection_;
  const std::atomic<bool>& stopping_;
  std::size_t offset_ = 0;
  bool dropped_ = false;
};

// The connection the calling worker serves, for a handler that must drop it unanswered
// (cpp-httplib hands its handlers the request, not the stream).
thread_local ConnectionStream* serving_stream = nullptr;

// cpp-httplib's request reading, routing and answer writing, run on connections that the
// simulator accepts and reads the heads of itself.
class HttpLayer : public httplib::Server {
 public:
  ~HttpLayer() override { net::CloseSocket(svr_sock_.exchange(INVALID_SOCKET)); }

  socket_t listener() const { return svr_sock_; }

  // Reads one request from the stream and answers it, closing the connection after it.
  void ServeOne(ConnectionStream& stream) {
    serving_stream = &stream;
    bool connection_closed = false;
    process_request(stream, true, connection_closed, [](httplib::Request&) {});
    serving_stream = nullptr;
  }
};

// Closes the connection once the client has read the answer and closed, or the linger ends.
void CloseAfterAnswer(socket_t socket) {
  net::FinishSending(socket);
  const Clock::time_point end = Clock::now() + kLingerTime;
  char buffer[16 * 1024];
  std::size_t dropped = 0;
  while (dropped < kLingerBytes && Clock::now() < end) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
    if (!net::WaitFor(socket, false, left)) break;
    long got = net::Receive(socket, buffer, sizeof buffer);
    if (got == 0 || got == net::kBroken) break;
    if (got > 0) dropped += static_cast<std::size_t>(got);
  }
  net::CloseSocket(socket);
}

enum class HeadState { kWaiting, kArrived, kGone };

// Reads what has arrived without waiting, up to the end of the head.
HeadState ReadHead(Connection& connection) {
  char buffer[4096];
  for (;;) {
    long got = net::Receive(connection.socket, buffer, sizeof buffer);
    if (got == net::kNothingYet) return HeadState::kWaiting;
    if (got <= 0) return HeadState::kGone;
    std::size_t searched = connection.received.size() < 3 ? 0 : connection.received.size() - 3;
    connection.received.append(buffer, static_cast<std::size_t>(got));
    if (connection.received.find("\r\n\r\n", searched) != std::string::npos) {
      return HeadState::kArrived;
    }
    if (connection.received.size() > kMaxHeadBytes) return HeadState::kGone;
  }
}

// Content-Length as a number (the largest one for a number beyond 64 bits), or nullopt when the
// header is absent or not a number.
std::optional<std::uint64_t> ContentLength(const httplib::Request& request) {
  if (!request.has_header("Content-Length")) return std::nullopt;
  std::string text = request.get_header_value("Content-Length");
  std::uint64_t length = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), length);
  if (end != text.data() + text.size() || text.empty()) return std::nullopt;
  if (error == std::errc::result_out_of_range) return UINT64_MAX;
  return error == std::errc() ? std::optional<std::uint64_t>(length) : std::nullopt;
}

}  // namespace

struct Server::Impl {
  Impl(Gateway& gateway, ServerOptions options) : gateway(gateway), options(std::move(options)) {}

  Gateway& gateway;
  ServerOptions options;
  HttpLayer http;

  std::mutex mutex;                    // guards what follows
  std::condition_variable changed;     // wakes Stop() and the held answers
  std::condition_variable work_ready;  // wakes the workers
  std::atomic<bool> stopping{false};
  bool serve_entered = false;
  bool serve_returned = false;
  std::size_t holding = 0;
  std::deque<Connection> queued;
  std::mutex log_mutex;

  void Log(std::string_view summary, std::string_view record) {
    std::lock_guard<std::mutex> lock(log_mutex);
    if (options.request_log) options.request_log(summary);
    if (options.request_record) options.request_record(record);
  }

  // Reads the body as it comes, whatever its framing or coding, and stops past the limit.
  void ReadBody(const httplib::Request& request, httplib::Response& response,
                const httplib::ContentReader& read_content) {
    std::string body;
    bool too_long = false;
    bool whole = read_content([&](const char* data, std::size_t size) {
      if (size > kMaxBodyBytes - body.size()) {
        too_long = true;
        return false;
      }
      body.append(data, size);
      return true;
    });
    if (too_long) {
      response.status = 413;
    } else if (!whole) {
      response.status = 400;
    } else {
      Answer(request, body, response);
    }
  }

  void Answer(const httplib::Request& request, std::string_view body, httplib::Response& response) {
    Reply reply = gateway.Handle(request.path, body);
    if (reply.hold) {
      std::unique_lock<std::mutex> lock(mutex);
      ++holding;
      changed.notify_all();
      changed.wait_for(lock, options.hold, [this] { return stopping.load(); });
      --holding;
    }
    if (reply.drop && serving_stream != nullptr) serving_stream->Drop();
    response.status = reply.status;
    response.set_content(reply.body, reply.content_type.c_str());
    Log(reply.summary, reply.record);
  }

  // Answers that the HTTP layer makes itself (unknown path, a body too long or broken), in the
  // gateway's format, with their lines.
  void Refuse(const httplib::Request& request, httplib::Response& response) {
    response.set_content(ErrorBody(response.status), std::string(kJsonContentType).c_str());
    std::string outcome = "HTTP " + std::to_string(response.status);
    Log(LineValue(request.method) + " " + LineValue(request.path) + " -> " + outcome,
        RequestRecord(request.path, {}, response.status, outcome));
  }

  void Dispatch(Connection connection) {
    {
      std::lock_guard<std::mutex> lock(mutex);
      if (queued.size() < kMaxQueuedRequests) {
        queued.push_back(std::move(connection));
        work_ready.notify_one();
        return;
      }
    }
    net::CloseSocket(connection.socket);
  }

  void Work() {
    for (;;) {
      Connection connection;
      {
        std::unique_lock<std::mutex> lock(mutex);
        work_ready.wait(lock, [this] { return stopping || !queued.empty(); });
        if (stopping) return;
        connection = std::move(queued.front());
        queued.pop_front();
      }
      ConnectionStream stream(connection, stopping);
      http.ServeOne(stream);
      CloseAfterAnswer(connection.socket);
    }
  }

  // Accepts connections and waits for their heads until the stop; hands each request whose
  // head has arrived to the workers.
  void Reception() {
    const socket_t listener = http.listener();
    std::vector<Connection> waiting;  // oldest first
    std::vector<socket_t> sockets;
    std::vector<bool> ready;
    bool accepting = true;
    while (!stopping) {
      sockets.clear();
      if (accepting) sockets.push_back(listener);
      for (const Connection& connection : waiting) sockets.push_back(connection.socket);
      if (!net::WaitReadable(sockets, ready, kPollInterval)) {
        std::this_thread::sleep_for(kPollInterval);
        continue;
      }
      const bool listener_ready = accepting && ready[0];
      const std::size_t first = accepting ? 1 : 0;
      const Clock::time_point now = Clock::now();
      std::vector<Connection> still_waiting;
      still_waiting.reserve(waiting.size());
      for (std::size_t i = 0; i < waiting.size(); ++i) {
        Connection& connection = waiting[i];
        HeadState state = ready[first + i] ? ReadHead(connection) : HeadState::kWaiting;
        if (state == HeadState::kArrived) {
          Dispatch(std::move(connection));
        } else if (state == HeadState::kGone || now >= connection.deadline) {
          net::CloseSocket(connection.socket);
        } else {
          still_waiting.push_back(std::move(connection));
        }
      }
      waiting = std::move(still_waiting);
      // Out of descriptors, the listener stays readable: wait a round before trying again.
      accepting = true;
      for (std::size_t taken = 0; listener_ready && taken < kMaxWaitingConnections; ++taken) {
        bool failed = false;
        socket_t accepted = net::Accept(listener, failed);
        if (accepted == INVALID_SOCKET) {
          accepting = !failed;
          break;
        }
        if (waiting.size() >= kMaxWaitingConnections) {
          net::CloseSocket(waiting.front().socket);
          waiting.erase(waiting.begin());
        }
        waiting.push_back({accepted, now + options.request_deadline, {}});
      }
    }
    for (const Connection& connection : waiting) net::CloseSocket(connection.socket);
  }
};

Server::Server(Gateway& gateway, ServerOptions options)
    : impl_(std::make_unique<Impl>(gateway, std::move(options))) {
  Impl* impl = impl_.get();
  impl->http.set_payload_max_length(kMaxBodyBytes);
  // Not httplib's default (SO_REUSEPORT too), which would let a second simulator share a port
  // in use instead of failing to bind.
  impl->http.set_socket_options(SetListenSocketOptions);
  // A declared length beyond the limit is refused before a byte of the body is read.
  impl->http.set_pre_routing_handler(
      [](const httplib::Request& request, httplib::Response& response) {
        std::optional<std::uint64_t> length = ContentLength(request);
        if (!length || *length <= kMaxBodyBytes) return httplib::Server::HandlerResponse::Unhandled;
        response.status = 413;
        return httplib::Server::HandlerResponse::Handled;
      });
  for (const char* path : kPaths) {
    impl->http.Post(path, [impl](const httplib::Request& request, httplib::Response& response,
                                 const httplib::ContentReader& read_content) {
      impl->ReadBody(request, response, read_content);
    });
  }
  impl->http.set_error_handler(httplib::Server::HandlerWithResponse(
      [impl](const httplib::Request& request, httplib::Response& response) {
        if (!response.body.empty()) return httplib::Server::HandlerResponse::Unhandled;
        impl->Refuse(request, response);
        return httplib::Server::HandlerResponse::Handled;
      }));
  impl->http.set_exception_handler(
      [](const httplib::Request&, httplib::Response& response, std::exception_ptr) {
        response.status = 500;
        response.set_content(ErrorBody(500), std::string(kJsonContentType).c_str());
      });
}

Server::~Server() = default;

int Server::Bind(const std::string& host, int port) {
  if (port < 0 || port > 65535) return -1;
  int bound = port == 0 ? impl_->http.bind_to_any_port(host)
                        : (impl_->http.bind_to_port(host, port) ? port : -1);
  if (bound < 0) return -1;
  const socket_t listener = impl_->http.listener();
  if (!net::SetBacklog(listener, kListenBacklog) || !net::SetNonBlocking(listener)) return -1;
  return bound;
}

bool Server::Serve() {
  {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->serve_entered = true;
    if (impl_->stopping) {
      impl_->serve_returned = true;
      impl_->changed.notify_all();
      return true;
    }
  }
  const bool bound = impl_->http.listener() != INVALID_SOCKET;
  if (bound) {
    std::vector<std::thread> workers;
    for (std::size_t i = 0; i < kWorkers; ++i) workers.emplace_back([this] { impl_->Work(); });
    impl_->Reception();
    for (std::thread& worker : workers) worker.join();
    for (const Connection& connection : impl_->queued) net::CloseSocket(connection.socket);
    impl_->queued.clear();
  }
  std::lock_guard<std::mutex> lock(impl_->mutex);
  impl_->serve_returned = true;
  impl_->changed.notify_all();
  return bound;
}

void Server::Stop() {
  std::unique_lock<std::mutex> lock(impl_->mutex);
  impl_->stopping = true;
  impl_->changed.notify_all();
  impl_->work_ready.notify_all();
  // Serve() may not be serving yet; it returns within a poll interval once it is.
  impl_->changed.wait(lock, [this] { return !impl_->serve_entered || impl_->serve_returned; });
}

bool Server::WaitUntilHolding(std::size_t count, std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(impl_->mutex);
  return impl_->changed.wait_for(lock, timeout, [&] { return impl_->holding >= count; });
}

}  // namespace qevopay::gateway_sim
