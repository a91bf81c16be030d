#include "testing/test_gateway.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <list>
#include <set>
#include <stdexcept>
#include <thread>

#include "testing/sockets.h"
#include "zlib.h"

namespace qevopay::testing {
namespace {

using sockets::Handle;

// A request head larger than this is not read on; the connection is dropped.
constexpr std::size_t kMaxHeadBytes = 64 * 1024;
// How long a finished response waits for the client to close its side before the server
// closes, so that the client never sees a reset instead of the end of the answer.
constexpr int kLingerForClientCloseMs = 2000;

bool EqualsIgnoreCase(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const auto lower = [](char c) {
      return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

std::string Trim(const std::string& text) {
  const std::size_t first = text.find_first_not_of(" \t");
  if (first == std::string::npos) return "";
  const std::size_t last = text.find_last_not_of(" \t");
  return text.substr(first, last - first + 1);
}

const char* ReasonPhrase(int status) {
  static constexpr std::pair<int, const char*> kPhrases[] = {
      {200, "OK"},
      {201, "Created"},
      {204, "No Content"},
      {301, "Moved Permanently"},
      {302, "Found"},
      {303, "See Other"},
      {307, "Temporary Redirect"},
      {308, "Permanent Redirect"},
      {400, "Bad Request"},
      {401, "Unauthorized"},
      {403, "Forbidden"},
      {404, "Not Found"},
      {500, "Internal Server Error"},
      {502, "Bad Gateway"},
      {503, "Service Unavailable"},
      {504, "Gateway Timeout"},
  };
  for (const auto& [code, phrase] : kPhrases) {
    if (code == status) return phrase;
  }
  return "Status";
}

std::string ResponseHead(int status, const std::vector<std::string>& headers,
                         std::size_t content_length) {
  std::string head = "HTTP/1.1 " + std::to_string(status) + " " + ReasonPhrase(status) + "\r\n";
  for (const std::string& header : headers) head += header + "\r\n";
  head += "Content-Length: " + std::to_string(content_length) + "\r\n";
  head += "Connection: close\r\n\r\n";
  return head;
}

// Sends every byte, or gives up when the peer is gone or the socket was shut down.
bool SendAll(Handle fd, const char* data, std::size_t length) {
  while (length > 0) {
    const long sent = sockets::Send(fd, data, length);
    if (sent < 0) return false;
    data += sent;
    length -= static_cast<std::size_t>(sent);
  }
  return true;
}

}  // namespace

std::string RecordedRequest::Header(const std::string& name) const {
  for (const auto& [key, value] : headers) {
    if (EqualsIgnoreCase(key, name)) return value;
  }
  return "";
}

int RecordedRequest::HeaderCount(const std::string& name) const {
  int count = 0;
  for (const auto& header : headers) {
    if (EqualsIgnoreCase(header.first, name)) ++count;
  }
  return count;
}

std::string RecordedRequest::BodyMember(const std::string& key) const {
  const std::string opening = "\"" + key + "\":\"";
  const std::size_t start = body.find(opening);
  if (start == std::string::npos) return "";
  const std::size_t value = start + opening.size();
  return body.substr(value, body.find('"', value) - value);
}

Reply Reply::Json(std::string body, int status) {
  Reply reply;
  reply.raw =
      ResponseHead(status, {"Content-Type: application/json;charset=UTF-8"}, body.size()) + body;
  return reply;
}

Reply Reply::CodedJson(const std::string& body, Coding coding) {
  // Window bits 31 give a gzip member, 15 the zlib stream that HTTP calls "deflate".
  z_stream stream{};
  if (deflateInit2(&stream, Z_BEST_COMPRESSION, Z_DEFLATED, coding == Coding::kGzip ? 31 : 15, 8,
                   Z_DEFAULT_STRATEGY) != Z_OK) {
    throw std::runtime_error("deflateInit2 failed");
  }
  std::string coded(deflateBound(&stream, static_cast<uLong>(body.size())), '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(body.data()));
  stream.avail_in = static_cast<uInt>(body.size());
  stream.next_out = reinterpret_cast<Bytef*>(coded.data());
  stream.avail_out = static_cast<uInt>(coded.size());
  const int status = deflate(&stream, Z_FINISH);
  coded.resize(stream.total_out);
  deflateEnd(&stream);
  if (status != Z_STREAM_END) throw std::runtime_error("deflate failed");
  Reply reply;
  reply.raw = ResponseHead(
                  200,
                  {"Content-Type: application/json;charset=UTF-8",
                   coding == Coding::kGzip ? "Content-Encoding: gzip" : "Content-Encoding: deflate",
                   "Vary: Accept-Encoding"},
                  coded.size()) +
              coded;
  return reply;
}

Reply Reply::Text(std::string body, int status) {
  Reply reply;
  reply.raw = ResponseHead(status, {"Content-Type: text/plain"}, body.size()) + body;
  return reply;
}

Reply Reply::Redirect(int status, std::string location) {
  const std::string body = "redirected\n";
  Reply reply;
  reply.raw =
      ResponseHead(status, {"Location: " + location, "Content-Type: text/plain"}, body.size()) +
      body;
  return reply;
}

Reply Reply::Raw(std::string bytes) {
  Reply reply;
  reply.raw = std::move(bytes);
  return reply;
}

Reply Reply::NeverAnswer() {
  Reply reply;
  reply.kind = Kind::kNeverAnswer;
  return reply;
}

Reply Reply::CloseAfterRequest() {
  Reply reply;
  reply.kind = Kind::kCloseAfterRequest;
  return reply;
}

Reply Reply::ResetAfterRequest() {
  Reply reply;
  reply.kind = Kind::kResetAfterRequest;
  return reply;
}

Reply Reply::ResetBeforeRequest() {
  Reply reply;
  reply.kind = Kind::kResetBeforeRequest;
  return reply;
}

Reply Reply::CloseMidAnswer(std::string partial_body, std::size_t announced_length) {
  Reply reply;
  reply.kind = Kind::kCloseMidAnswer;
  reply.raw =
      ResponseHead(200, {"Content-Type: application/json;charset=UTF-8"}, announced_length) +
      partial_body;
  return reply;
}

Reply Reply::Drip(std::string raw, int interval_ms, std::size_t piece_bytes) {
  Reply reply;
  reply.kind = Kind::kDrip;
  reply.raw = std::move(raw);
  reply.drip_interval_ms = interval_ms;
  reply.drip_piece_bytes = piece_bytes;
  return reply;
}

Reply Reply::Endless() {
  Reply reply;
  reply.kind = Kind::kEndless;
  reply.raw =
      "HTTP/1.1 200 OK\r\nContent-Type: application/json;charset=UTF-8\r\n"
      "Transfer-Encoding: chunked\r\nConnection: close\r\n\r\n"
      "19\r\n{\"return_code\":\"01\",\"x\":\"\r\n";
  return reply;
}

// Everything the accept thread and the connection threads share. The stop signal is raised,
// for good, once the gateway stops, so every wait below wakes on it.
struct TestGateway::State {
  struct Connection {
    std::thread thread;
    std::atomic<bool> done{false};
  };

  Handle listener = sockets::kInvalid;
  sockets::StopSignal stop;
  std::thread acceptor;

  mutable std::mutex mutex;
  mutable std::condition_variable arrived;
  bool stopping = false;
  std::set<Handle> open_sockets;  // accepted and not yet closed
  std::vector<RecordedRequest> requests;
  std::deque<Reply> queued;
  Handler handler;
  std::list<Connection> connections;  // touched only by the accept thread and the destructor

  void AcceptLoop();
  void Serve(Handle fd);

  // Waits until `fd` is readable or the gateway stops; false on stop or after `timeout_ms`
  // (negative: no limit).
  bool WaitReadable(Handle fd, int timeout_ms) const;
  // Waits `milliseconds` unless the gateway stops first; false on stop.
  bool Wait(int milliseconds) const;

  // Reads one request; false when the client went away or the gateway stopped first.
  bool ReadRequest(Handle fd, RecordedRequest* request);
  // Records a request read in full and decides its reply.
  Reply Record(RecordedRequest request);
  // A reply queued for a connection not yet read from (only kResetBeforeRequest is taken).
  bool TakeResetBeforeRequest();

  void Close(Handle fd, bool reset);
  void CloseAfterResponse(Handle fd);
};

bool TestGateway::State::WaitReadable(Handle fd, int timeout_ms) const {
  return sockets::WaitReadable(fd, stop, timeout_ms) == sockets::Wait::kReadable;
}

bool TestGateway::State::Wait(int milliseconds) const {
  return sockets::WaitReadable(sockets::kInvalid, stop, milliseconds) == sockets::Wait::kTimedOut;
}

bool TestGateway::State::ReadRequest(Handle fd, RecordedRequest* request) {
  std::string received;
  std::size_t head_end = std::string::npos;
  // Large reads, so that a body of megabytes takes few waits and reads (each a round trip
  // to the Wine server under Wine).
  std::vector<char> buffer(256 * 1024);
  const auto read_more = [&]() {
    if (!WaitReadable(fd, -1)) return false;
    const long got = sockets::Receive(fd, buffer.data(), buffer.size());
    if (got <= 0) return false;
    received.append(buffer.data(), static_cast<std::size_t>(got));
    return true;
  };

  while ((head_end = received.find("\r\n\r\n")) == std::string::npos) {
    if (received.size() > kMaxHeadBytes || !read_more()) return false;
  }

  const std::string head = received.substr(0, head_end);
  std::size_t line_end = head.find("\r\n");
  const std::string request_line = head.substr(0, line_end);
  const std::size_t first_space = request_line.find(' ');
  const std::size_t second_space = request_line.find(' ', first_space + 1);
  if (first_space == std::string::npos || second_space == std::string::npos) return false;
  request->method = request_line.substr(0, first_space);
  request->target = request_line.substr(first_space + 1, second_space - first_space - 1);

  while (line_end != std::string::npos) {
    const std::size_t start = line_end + 2;
    line_end = head.find("\r\n", start);
    const std::string line = head.substr(start, line_end - start);
    const std::size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    request->headers.emplace_back(line.substr(0, colon), Trim(line.substr(colon + 1)));
  }

  std::size_t body_length = 0;
  const std::string length_text = request->Header("Content-Length");
  if (!length_text.empty()) {
    char* end = nullptr;
    const unsigned long long parsed = std::strtoull(length_text.c_str(), &end, 10);
    if (end == length_text.c_str() || *end != '\0') return false;
    body_length = static_cast<std::size_t>(parsed);
  }

  received.erase(0, head_end + 4);
  if (received.size() < body_length &&
      EqualsIgnoreCase(request->Header("Expect"), "100-continue")) {
    static constexpr char kContinue[] = "HTTP/1.1 100 Continue\r\n\r\n";
    if (!SendAll(fd, kContinue, sizeof kContinue - 1)) return false;
  }
  while (received.size() < body_length) {
    if (!read_more()) return false;
  }
  // One request per connection: anything past the body is not looked at.
  received.resize(body_length);
  request->body = std::move(received);
  return true;
}

Reply TestGateway::State::Record(RecordedRequest request) {
  Handler chosen;
  int index = 0;
  {
    std::lock_guard<std::mutex> lock(mutex);
    index = static_cast<int>(requests.size());
    requests.push_back(request);
    arrived.notify_all();
    if (!queued.empty()) {
      Reply reply = std::move(queued.front());
      queued.pop_front();
      return reply;
    }
    chosen = handler;
  }
  // The handler runs without the lock, so it may ask the gateway for its requests.
  if (chosen) return chosen(request, index);
  return Reply::Json("{}");
}

bool TestGateway::State::TakeResetBeforeRequest() {
  std::lock_guard<std::mutex> lock(mutex);
  if (queued.empty() || queued.front().kind != Reply::Kind::kResetBeforeRequest) return false;
  queued.pop_front();
  return true;
}

void TestGateway::State::Close(Handle fd, bool reset) {
  if (reset) sockets::SetAbortiveClose(fd);
  {
    // Taken out of the set before it is closed, so the destructor never shuts down a number
    // that the system has handed out again.
    std::lock_guard<std::mutex> lock(mutex);
    open_sockets.erase(fd);
  }
  sockets::Close(fd);
}

void TestGateway::State::CloseAfterResponse(Handle fd) {
  sockets::ShutdownWrite(fd);
  char buffer[4096];
  while (WaitReadable(fd, kLingerForClientCloseMs)) {
    if (sockets::Receive(fd, buffer, sizeof buffer) <= 0) break;
  }
  Close(fd, false);
}

void TestGateway::State::Serve(Handle fd) {
  if (TakeResetBeforeRequest()) {
    Close(fd, true);
    return;
  }
  RecordedRequest request;
  if (!ReadRequest(fd, &request)) {
    Close(fd, false);
    return;
  }
  const Reply reply = Record(std::move(request));
  switch (reply.kind) {
    case Reply::Kind::kRespond:
      if (SendAll(fd, reply.raw.data(), reply.raw.size())) {
        CloseAfterResponse(fd);
      } else {
        Close(fd, false);
      }
      return;
    case Reply::Kind::kNeverAnswer: {
      // Held until the client gives up or the gateway stops; what else arrives is dropped.
      char buffer[4096];
      while (WaitReadable(fd, -1)) {
        if (sockets::Receive(fd, buffer, sizeof buffer) <= 0) break;
      }
      Close(fd, false);
      return;
    }
    case Reply::Kind::kCloseAfterRequest:
      Close(fd, false);
      return;
    case Reply::Kind::kResetAfterRequest:
    case Reply::Kind::kResetBeforeRequest:  // from a handler: the request is already read
      Close(fd, true);
      return;
    case Reply::Kind::kCloseMidAnswer:
      SendAll(fd, reply.raw.data(), reply.raw.size());
      Close(fd, false);
      return;
    case Reply::Kind::kEndless: {
      const std::string chunk = "1000\r\n" + std::string(4096, 'x') + "\r\n";
      bool delivered = SendAll(fd, reply.raw.data(), reply.raw.size());
      for (std::size_t sent = 0; delivered && sent < Reply::kEndlessLimit; sent += 4096) {
        delivered = SendAll(fd, chunk.data(), chunk.size());
      }
      Close(fd, false);
      return;
    }
    case Reply::Kind::kDrip: {
      bool delivered = true;
      for (std::size_t i = 0; i < reply.raw.size() && delivered; i += reply.drip_piece_bytes) {
        if (i > 0 && reply.drip_interval_ms > 0 && !Wait(reply.drip_interval_ms)) {
          delivered = false;
          break;
        }
        delivered =
            SendAll(fd, &reply.raw[i], std::min(reply.drip_piece_bytes, reply.raw.size() - i));
      }
      if (delivered) {
        CloseAfterResponse(fd);
      } else {
        Close(fd, false);
      }
      return;
    }
  }
  Close(fd, false);
}

void TestGateway::State::AcceptLoop() {
  for (;;) {
    if (!WaitReadable(listener, -1)) return;
    const Handle fd = sockets::Accept(listener);
    if (fd == sockets::kInvalid) continue;  // the client went away between wait and accept
    {
      std::lock_guard<std::mutex> lock(mutex);
      if (stopping) {
        sockets::Close(fd);
        return;
      }
      open_sockets.insert(fd);
    }
    // Finished connection threads are joined here, so a long test does not pile them up.
    for (auto it = connections.begin(); it != connections.end();) {
      if (it->done.load(std::memory_order_acquire)) {
        it->thread.join();
        it = connections.erase(it);
      } else {
        ++it;
      }
    }
    Connection& connection = connections.emplace_back();
    connection.thread = std::thread([this, fd, &connection] {
      Serve(fd);
      connection.done.store(true, std::memory_order_release);
    });
  }
}

TestGateway::TestGateway() : state_(std::make_shared<State>()) {
  if (!sockets::MakeStopSignal(&state_->stop)) throw std::runtime_error("no stop signal");
  state_->listener = sockets::BindLoopback(true, &port_);
  if (state_->listener == sockets::kInvalid) {
    sockets::CloseStopSignal(state_->stop);
    throw std::runtime_error("cannot listen on 127.0.0.1");
  }
  state_->acceptor = std::thread([state = state_.get()] { state->AcceptLoop(); });
}

TestGateway::~TestGateway() {
  {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->stopping = true;
    // Wakes a connection thread blocked in send() to a client that stopped reading.
    for (const Handle fd : state_->open_sockets) sockets::ShutdownBoth(fd);
  }
  sockets::RaiseStopSignal(state_->stop);
  state_->acceptor.join();
  for (auto& connection : state_->connections) connection.thread.join();
  sockets::Close(state_->listener);
  sockets::CloseStopSignal(state_->stop);
}

std::string TestGateway::base_address() const {
  return "http://127.0.0.1:" + std::to_string(port_);
}

void TestGateway::SetHandler(Handler handler) {
  std::lock_guard<std::mutex> lock(state_->mutex);
  state_->handler = std::move(handler);
}

void TestGateway::Enqueue(Reply reply) {
  std::lock_guard<std::mutex> lock(state_->mutex);
  state_->queued.push_back(std::move(reply));
}

std::vector<RecordedRequest> TestGateway::requests() const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  return state_->requests;
}

int TestGateway::request_count() const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  return static_cast<int>(state_->requests.size());
}

bool TestGateway::WaitForRequests(int count, int timeout_ms) const {
  std::unique_lock<std::mutex> lock(state_->mutex);
  return state_->arrived.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] {
    return static_cast<int>(state_->requests.size()) >= count;
  });
}

int TestGateway::RefusedPort() {
  // Bound but never listening, and kept for the life of the process: a connection to it is
  // refused, and no other socket can take the port meanwhile.
  static const int port = [] {
    int bound = 0;
    if (sockets::BindLoopback(false, &bound) == sockets::kInvalid) {
      throw std::runtime_error("cannot bind on 127.0.0.1");
    }
    return bound;
  }();
  return port;
}

std::string TestGateway::RefusedAddress(const std::string& opening) {
  return opening + "127.0.0.1:" + std::to_string(RefusedPort());
}

void SetEnvironment(const std::string& name, const std::string& value) {
  // putenv keeps the text itself on POSIX systems, so every text set lives on.
  static std::mutex texts_mutex;
  static std::list<std::string> texts;
  const std::lock_guard<std::mutex> lock(texts_mutex);
  texts.push_back(name + "=" + value);
  putenv(texts.back().data());
}

}  // namespace qevopay::testing
