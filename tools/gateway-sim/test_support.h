// What the simulator's tests of its limits, request records and lost answers share: signed
// bodies, a server on port 0 and raw loopback connections that send exactly the bytes a test
// chooses.
#pragma once

#include <arpa/inet.h>
#include <cjson/cJSON.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "gateway.h"
#include "request.h"
#include "server.h"
#include "signature.h"

namespace qevopay::gateway_sim::test_support {

using Members = std::vector<std::pair<std::string, std::string>>;

inline constexpr char kMerchant[] = "M1001";
inline constexpr char kToken[] = "tok-3f9a";
inline constexpr char kBarcodePath[] = "/qevo/pay/110/barcodepay";
inline constexpr char kQueryPath[] = "/qevo/pay/110/query";
inline constexpr char kTime[] = "20240301101500";

inline std::string Body(const Members& members) {
  cJSON* root = cJSON_CreateObject();
  for (const auto& [key, value] : members) {
    cJSON_AddItemToObject(root, key.c_str(), cJSON_CreateString(value.c_str()));
  }
  char* printed = cJSON_PrintUnformatted(root);
  std::string body = printed;
  cJSON_free(printed);
  cJSON_Delete(root);
  return body;
}

// The body with key_sign appended as the simulator checks it (its own signing is tested in
// gateway_sim_test.cc against templates written out there).
inline std::string SignedBody(std::string_view path, Members members) {
  ParsedRequest request = ReadRequest(path, Body(members));
  members.emplace_back("key_sign", Md5HexUpper(SignText(request, kToken)));
  return Body(members);
}

inline Members BarcodeMembers(const std::string& trace, const std::string& auth_no) {
  return {{"pay_ver", "110"},         {"pay_type", "000"},    {"service_id", "010"},
          {"merchant_no", kMerchant}, {"terminal_id", "T01"}, {"terminal_trace", trace},
          {"terminal_time", kTime},   {"total_fee", "100"},   {"auth_no", auth_no}};
}

inline Members QueryMembers(const std::string& trace, const std::string& pay_trace) {
  return {{"pay_ver", "110"},         {"pay_type", "000"},    {"service_id", "020"},
          {"merchant_no", kMerchant}, {"terminal_id", "T01"}, {"terminal_trace", trace},
          {"terminal_time", kTime},   {"out_trade_no", ""},   {"pay_trace", pay_trace},
          {"pay_time", kTime}};
}

inline GatewayConfig OneMerchant() {
  GatewayConfig config;
  config.merchants = {{kMerchant, kToken}};
  return config;
}

// A Server on 127.0.0.1, port 0, serving on a thread of its own until Shutdown().
class RunningServer {
 public:
  explicit RunningServer(ServerOptions options = {})
      : gateway_(OneMerchant()), server_(gateway_, std::move(options)) {
    port_ = server_.Bind("127.0.0.1", 0);
    if (port_ > 0) thread_ = std::thread([this] { server_.Serve(); });
  }
  ~RunningServer() { Shutdown(); }
  RunningServer(const RunningServer&) = delete;
  RunningServer& operator=(const RunningServer&) = delete;
  void Shutdown() {
    server_.Stop();
    if (thread_.joinable()) thread_.join();
  }
  int port() const { return port_; }

 private:
  Gateway gateway_;
  Server server_;
  int port_ = -1;
  std::thread thread_;
};

// A TCP connection to 127.0.0.1:port, closed with the object.
class RawConnection {
 public:
  explicit RawConnection(int port) {
    socket_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (socket_ >= 0 &&
        connect(socket_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      close(socket_);
      socket_ = -1;
    }
  }
  ~RawConnection() {
    if (socket_ >= 0) close(socket_);
  }
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;

  bool connected() const { return socket_ >= 0; }

  // Sends all of `data`, waiting at most `timeout` for room; false when the peer stopped
  // reading or closed.
  bool Send(std::string_view data,
            std::chrono::milliseconds timeout = std::chrono::milliseconds(2000)) {
    while (!data.empty()) {
      pollfd ready{socket_, POLLOUT, 0};
      if (poll(&ready, 1, static_cast<int>(timeout.count())) <= 0) return false;
      ssize_t sent = send(socket_, data.data(), data.size(), MSG_NOSIGNAL);
      if (sent <= 0) return false;
      data.remove_prefix(static_cast<std::size_t>(sent));
    }
    return true;
  }
  // Ends what this side sends; the peer reads the end of the stream.
  void FinishSending() { shutdown(socket_, SHUT_WR); }

  // Everything that arrives until the peer closes (or resets), waiting at most `timeout`.
  // `closed` tells whether the connection ended within it.
  std::string ReceiveAll(std::chrono::milliseconds timeout, bool* closed = nullptr) {
    std::string received;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    bool ended = false;
    while (!ended && std::chrono::steady_clock::now() < deadline) {
      pollfd ready{socket_, POLLIN, 0};
      if (poll(&ready, 1, 20) <= 0) continue;
      char buffer[4096];
      ssize_t got = recv(socket_, buffer, sizeof buffer, 0);
      if (got <= 0) {
        ended = true;
      } else {
        received.append(buffer, static_cast<std::size_t>(got));
      }
    }
    if (closed != nullptr) *closed = ended;
    return received;
  }

 private:
  int socket_ = -1;
};

// The request head of a POST to `path` on the simulator, with the given framing headers.
inline std::string Head(std::string_view path, std::string_view headers) {
  return "POST " + std::string(path) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + std::string(headers) +
         "\r\n";
}

}  // namespace qevopay::gateway_sim::test_support
