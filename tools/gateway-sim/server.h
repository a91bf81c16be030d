// The HTTP side of the simulator: serves a Gateway on one address. Its own reception thread
// accepts connections and waits for their request heads, so that slow or idle connections
// never hold a worker; cpp-httplib then reads each request and writes its answer.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "gateway.h"

namespace qevopay::gateway_sim {

struct ServerOptions {
  // How long an answer that never comes is held (clients give up after 20 s).
  std::chrono::milliseconds hold{std::chrono::seconds(30)};
  // Called with the summary line of every request served; may be empty. Called from several
  // threads, one at a time.
  std::function<void(std::string_view)> request_log;
  // Called with the JSON record of every request served, as request_log is; may be empty.
  std::function<void(std::string_view)> request_record = nullptr;
  // How long a request may take to arrive whole, head and body, from its connection on. A
  // connection that has not sent its request by then is closed unanswered.
  std::chrono::milliseconds request_deadline{std::chrono::seconds(5)};
};

class Server {
 public:
  Server(Gateway& gateway, ServerOptions options);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds host:port; port 0 picks a free one. Returns the port bound, or -1 when the address
  // cannot be bound (in use, not local, not an address).
  int Bind(const std::string& host, int port);
  // Serves until Stop(). Returns false when it could not serve (not bound).
  bool Serve();
  // Ends Serve() promptly, held answers included; returns when Serve() has returned, or at once
  // when Serve() was never entered. Safe from any thread, also before Serve() starts.
  void Stop();

  // Waits until at least `count` answers are being held, for at most `timeout`.
  bool WaitUntilHolding(std::size_t count, std::chrono::milliseconds timeout);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace qevopay::gateway_sim
