#include "server.h"

#include <httplib.h>

#include <condition_variable>
#include <mutex>
#include <utility>

#include "system.h"

namespace qevopay::gateway_sim {
namespace {

constexpr const char* kPaths[] = {
    "/qevo/pay/110/barcodepay", "/qevo/pay/100/prepay", "/qevo/pay/110/refund",
    "/qevo/pay/110/query",      "/qevo/pay/110/cancel", "/qevo/pay/110/close",
};

// Held answers each take a worker, so the pool is larger than the default.
constexpr std::size_t kWorkers = 32;
// A body beyond this is refused by the HTTP layer (413); the gateway refuses above 64 KiB.
constexpr std::size_t kPayloadLimit = 1024 * 1024;

std::string ErrorBody(int status) {
  std::string_view msg = status == 404   ? "接口不存在"
                         : status == 413 ? "请求报文过长"
                         : status < 500  ? "请求错误"
                                         : "系统内部错误";
  return std::string(R"({"return_code":"02","return_msg":")") + std::string(msg) + "\"}";
}

}  // namespace

struct Server::Impl {
  Impl(Gateway& gateway, ServerOptions options) : gateway(gateway), options(std::move(options)) {}

  Gateway& gateway;
  ServerOptions options;
  httplib::Server http;

  std::mutex mutex;
  std::condition_variable changed;
  bool stopping = false;
  bool serve_entered = false;
  bool serve_returned = false;
  bool stop_sent = false;
  std::size_t holding = 0;
  std::mutex log_mutex;

  void Answer(const httplib::Request& request, httplib::Response& response) {
    Reply reply = gateway.Handle(request.path, request.body);
    if (reply.hold) {
      std::unique_lock<std::mutex> lock(mutex);
      ++holding;
      changed.notify_all();
      changed.wait_for(lock, options.hold, [this] { return stopping; });
      --holding;
    }
    response.status = reply.status;
    response.set_content(reply.body, reply.content_type.c_str());
    if (options.request_log) {
      std::lock_guard<std::mutex> lock(log_mutex);
      options.request_log(reply.summary);
    }
  }
};

Server::Server(Gateway& gateway, ServerOptions options)
    : impl_(std::make_unique<Impl>(gateway, std::move(options))) {
  Impl* impl = impl_.get();
  impl->http.new_task_queue = [] { return new httplib::ThreadPool(kWorkers); };
  // Short waits keep shutdown prompt: a worker notices the stop at its next read.
  impl->http.set_keep_alive_timeout(1);
  impl->http.set_read_timeout(2, 0);
  impl->http.set_write_timeout(2, 0);
  impl->http.set_payload_max_length(kPayloadLimit);
  // Not httplib's default (SO_REUSEPORT too), which would let a second simulator share a port
  // in use instead of failing to bind.
  impl->http.set_socket_options(SetListenSocketOptions);
  for (const char* path : kPaths) {
    impl->http.Post(path, [impl](const httplib::Request& request, httplib::Response& response) {
      impl->Answer(request, response);
    });
  }
  // Answers the HTTP layer makes itself (unknown path, too long a body) in the gateway's format.
  impl->http.set_error_handler(httplib::Server::HandlerWithResponse(
      [](const httplib::Request&, httplib::Response& response) {
        if (!response.body.empty()) return httplib::Server::HandlerResponse::Unhandled;
        response.set_content(ErrorBody(response.status), std::string(kJsonContentType).c_str());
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
  if (port == 0) return impl_->http.bind_to_any_port(host);
  return impl_->http.bind_to_port(host, port) ? port : -1;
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
  bool served = impl_->http.listen_after_bind();
  std::lock_guard<std::mutex> lock(impl_->mutex);
  impl_->serve_returned = true;
  impl_->changed.notify_all();
  return served;
}

void Server::Stop() {
  std::unique_lock<std::mutex> lock(impl_->mutex);
  impl_->stopping = true;
  impl_->changed.notify_all();
  // Serve() may not be listening yet; stop it once it is.
  while (impl_->serve_entered && !impl_->serve_returned) {
    if (!impl_->stop_sent && impl_->http.is_running()) {
      impl_->http.stop();
      impl_->stop_sent = true;
    }
    impl_->changed.wait_for(lock, std::chrono::milliseconds(10));
  }
}

bool Server::WaitUntilHolding(std::size_t count, std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(impl_->mutex);
  return impl_->changed.wait_for(lock, timeout, [&] { return impl_->holding >= count; });
}

}  // namespace qevopay::gateway_sim
