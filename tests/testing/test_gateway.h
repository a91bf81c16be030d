// An HTTP server for tests, in-process on 127.0.0.1 with an ephemeral port. It records every
// request it reads (raw request target, headers, body bytes) and reacts to each with a
// scripted Reply. Each connection is served on a thread of its own, so a connection that is
// never answered does not hold up the others.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace qevopay::testing {

struct RecordedRequest {
  std::string method;
  std::string target;  // the raw request target, e.g. "/qevo/pay/110/query"
  std::vector<std::pair<std::string, std::string>> headers;  // in order, as sent
  std::string body;

  // The value of the first header of that name (case-insensitive), or "" if none.
  std::string Header(const std::string& name) const;
  // How many headers of that name (case-insensitive) the request carried.
  int HeaderCount(const std::string& name) const;
  // The value of the body's string member `key` (the body a JSON object printed without
  // blanks, as the library prints it), or "" if none.
  std::string BodyMember(const std::string& key) const;
};

struct Reply {
  enum class Kind {
    kRespond,             // send `raw` (a whole HTTP response) and close
    kNeverAnswer,         // read the request, send nothing, hold the connection open
    kCloseAfterRequest,   // read the request, then close without a byte
    kResetAfterRequest,   // read the request, then reset the connection (RST)
    kResetBeforeRequest,  // reset the connection as soon as it is accepted
    kCloseMidAnswer,      // send `raw` (part of a response), then close
    kDrip,                // send `raw` in pieces of `drip_piece_bytes`, `drip_interval_ms` apart
    kEndless,             // send `raw`, then chunks of a chunked body until the client leaves
  };
  Kind kind = Kind::kRespond;
  std::string raw;
  int drip_interval_ms = 0;
  std::size_t drip_piece_bytes = 1;

  // A response with this status, "Content-Type: application/json;charset=UTF-8" and body.
  static Reply Json(std::string body, int status = 200);
  // A 200 JSON response whose body is sent compressed, as an edge sends its stored copy.
  enum class Coding { kGzip, kDeflate };
  static Reply CodedJson(const std::string& body, Coding coding);
  // A response with this status and content type text/plain (a body with no JSON).
  static Reply Text(std::string body, int status = 200);
  // A redirect (301, 302, 307 ...) to `location` (absolute or a path), with a small body.
  static Reply Redirect(int status, std::string location);
  // Exactly these bytes on the wire, then close.
  static Reply Raw(std::string bytes);
  static Reply NeverAnswer();
  static Reply CloseAfterRequest();
  static Reply ResetAfterRequest();
  static Reply ResetBeforeRequest();
  // The status line and headers of a response announcing `announced_length` body bytes,
  // followed by `partial_body`, then close.
  static Reply CloseMidAnswer(std::string partial_body, std::size_t announced_length);
  static Reply Drip(std::string raw, int interval_ms, std::size_t piece_bytes = 1);
  // A 200 with a chunked JSON body that never ends: "{" and then 4 KiB chunks of "x" until the
  // client closes (at most kEndlessLimit bytes, so the gateway's loop ends by itself).
  static Reply Endless();
  static constexpr std::size_t kEndlessLimit = std::size_t{1} << 30;
};

class TestGateway {
 public:
  // Decides the reply to the index-th request (0-based, in arrival order).
  using Handler = std::function<Reply(const RecordedRequest& request, int index)>;

  // Listens on 127.0.0.1 with a port the system picks. Without a handler or queued replies
  // every request gets Reply::Json("{}").
  TestGateway();
  // Closes the listener and every open connection and joins all threads.
  ~TestGateway();
  TestGateway(const TestGateway&) = delete;
  TestGateway& operator=(const TestGateway&) = delete;

  int port() const { return port_; }
  // "http://127.0.0.1:<port>"
  std::string base_address() const;

  void SetHandler(Handler handler);
  // Replies used in order for the next requests, before the handler is asked.
  void Enqueue(Reply reply);

  // Requests read so far, in arrival order.
  std::vector<RecordedRequest> requests() const;
  int request_count() const;
  // Waits up to `timeout_ms` until at least `count` requests have been read.
  bool WaitForRequests(int count, int timeout_ms) const;

  // A loopback port on which nothing listens (a connection to it is refused).
  static int RefusedPort();
  // "<opening>127.0.0.1:<RefusedPort()>", a base address whose connections are refused; the
  // opening is the scheme and "://", with the user's name and password where one is wanted.
  static std::string RefusedAddress(const std::string& opening = "http://");

 private:
  struct State;
  std::shared_ptr<State> state_;
  int port_ = 0;
};

// Sets an environment variable of this process (libcurl reads its proxy settings there); an
// empty value counts as unset for libcurl.
void SetEnvironment(const std::string& name, const std::string& value);

}  // namespace qevopay::testing
