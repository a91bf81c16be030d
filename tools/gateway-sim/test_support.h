// What the simulator's tests share: the sign templates, signed bodies, a server on port 0 and
// raw loopback connections that send exactly the bytes a test chooses.
#pragma once

#include <arpa/inet.h>
#include <cjson/cJSON.h>
#include <gtest/gtest.h>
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

// Each token belongs to the merchant above it. TwoMerchants() configures both pairs and
// OneMerchant() only the first, so kOtherMerchant is not configured there.
inline constexpr char kMerchant[] = "M1001";
inline constexpr char kToken[] = "tok-3f9a";
inline constexpr char kOtherMerchant[] = "M2002";
inline constexpr char kOtherToken[] = "tok-77c1";

// The number in each path is the pay_ver of its sign template: 100 for prepay, 110 for the others.
inline constexpr char kBarcodePath[] = "/qevo/pay/110/barcodepay";
inline constexpr char kPrePayPath[] = "/qevo/pay/100/prepay";
inline constexpr char kRefundPath[] = "/qevo/pay/110/refund";
inline constexpr char kQueryPath[] = "/qevo/pay/110/query";
inline constexpr char kCancelPath[] = "/qevo/pay/110/cancel";
inline constexpr char kClosePath[] = "/qevo/pay/110/close";
// OrderMembers(), QueryByTrace() and QueryByOrder() write this same time as a literal. Change them
// together, or payments and queries built by different helpers no longer carry the same time.
inline constexpr char kTime[] = "20240301101500";

// The sign templates, written out here once more so that a fault in the simulator's copy shows.
inline constexpr char kBarcodePayWithGoodsSign[] =
    "auth_no=%s&goods_detail=%s&merchant_no=%s&pay_type=000&pay_ver=110&service_id=010&"
    "terminal_id=%s&terminal_time=%s&terminal_trace=%s&total_fee=%s&access_token=%s";
inline constexpr char kBarcodePaySign[] =
    "auth_no=%s&merchant_no=%s&pay_type=000&pay_ver=110&service_id=010&terminal_id=%s&"
    "terminal_time=%s&terminal_trace=%s&total_fee=%s&access_token=%s";
// The one template here that is not sorted by name: terminal_trace stands before terminal_time,
// the reverse of the others, and pay_type is a value to fill in. Values listed in another
// template's order would give a wrong signature without any count mismatch.
inline constexpr char kPrePaySign[] =
    "pay_ver=100&pay_type=%s&service_id=011&merchant_no=%s&terminal_id=%s&terminal_trace=%s&"
    "terminal_time=%s&total_fee=%s&access_token=%s";
inline constexpr char kRefundSign[] =
    "merchant_no=%s&out_trade_no=%s&pay_type=000&pay_ver=110&refund_fee=%s&service_id=030&"
    "terminal_id=%s&terminal_time=%s&terminal_trace=%s&access_token=%s";
inline constexpr char kRefundWithPayFieldsSign[] =
    "merchant_no=%s&out_trade_no=%s&pay_time=%s&pay_trace=%s&pay_type=000&pay_ver=110&"
    "refund_fee=%s&service_id=030&terminal_id=%s&terminal_time=%s&terminal_trace=%s&"
    "access_token=%s";
inline constexpr char kQuerySign[] =
    "merchant_no=%s&out_trade_no=%s&pay_type=000&pay_ver=110&service_id=020&terminal_id=%s&"
    "terminal_time=%s&terminal_trace=%s&access_token=%s";
// pay_time comes before pay_trace here, while QueryByTrace() takes the trace first. The cancel and
// close templates with pay fields take the same values in the same order and differ only in
// service_id.
inline constexpr char kQueryWithPayFieldsSign[] =
    "merchant_no=%s&out_trade_no=%s&pay_time=%s&pay_trace=%s&pay_type=000&pay_ver=110&"
    "service_id=020&terminal_id=%s&terminal_time=%s&terminal_trace=%s&access_token=%s";
inline constexpr char kCancelSign[] =
    "merchant_no=%s&out_trade_no=%s&pay_type=000&pay_ver=110&service_id=040&terminal_id=%s&"
    "terminal_time=%s&terminal_trace=%s&access_token=%s";
inline constexpr char kCancelWithPayFieldsSign[] =
    "merchant_no=%s&out_trade_no=%s&pay_time=%s&pay_trace=%s&pay_type=000&pay_ver=110&"
    "service_id=040&terminal_id=%s&terminal_time=%s&terminal_trace=%s&access_token=%s";
inline constexpr char kCloseSign[] =
    "merchant_no=%s&out_trade_no=%s&pay_type=000&pay_ver=110&service_id=041&terminal_id=%s&"
    "terminal_time=%s&terminal_trace=%s&access_token=%s";
inline constexpr char kCloseWithPayFieldsSign[] =
    "merchant_no=%s&out_trade_no=%s&pay_time=%s&pay_trace=%s&pay_type=000&pay_ver=110&"
    "service_id=041&terminal_id=%s&terminal_time=%s&terminal_trace=%s&access_token=%s";

// Every value is written as a JSON string, amounts included, in the order given. cJSON appends
// without looking for the key, so a repeated member appears twice in the body, which lets a test
// send duplicates.
inline std::string Body(const Members& members) {
  cJSON* root = cJSON_CreateObject();
  for (const auto& [key, value] : members) {
    // The object takes over the new string item, so deleting the root frees it as well.
    cJSON_AddItemToObject(root, key.c_str(), cJSON_CreateString(value.c_str()));
  }
  char* printed = cJSON_PrintUnformatted(root);
  std::string body = printed;
  // The printed text is a separate allocation that the root does not own; it is freed once copied.
  cJSON_free(printed);
  cJSON_Delete(root);
  return body;
}

// Replaces each "%s" of the template, in order, by the next value.
inline std::string Fill(std::string_view pattern, const std::vector<std::string>& values) {
  std::string text;
  std::size_t next = 0;
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    // At the last character compare sees one character only, so a lone "%" at the end is copied as
    // text. Inserted values are not scanned again, so a "%s" inside a value stays as it is.
    if (pattern.compare(i, 2, "%s") == 0) {
      // For "a=%s&b=%s" and the single value "1" the text is "a=1&b=<missing>", and `next` ends at
      // 2.
      text += next < values.size() ? values[next] : "<missing>";
      ++next;
      ++i;
    } else {
      text += pattern[i];
    }
  }
  // Catches too few and too many values alike. The expectation is not fatal: the test is marked
  // failed but still gets the text.
  EXPECT_EQ(next, values.size()) << pattern;
  return text;
}

// The members with key_sign appended: the upper-case MD5 of the filled template.
inline Members Signed(Members members, std::string_view pattern,
                      const std::vector<std::string>& values) {
  // Nothing compares `values` with `members`, so the caller must put the same data in both.
  // key_sign goes last, where WithWrongSign() looks for it.
  members.emplace_back("key_sign", Md5HexUpper(Fill(pattern, values)));
  return members;
}

inline std::string Field(const std::string& json, const char* key) {
  cJSON* root = cJSON_Parse(json.c_str());
  const cJSON* item = cJSON_GetObjectItemCaseSensitive(root, key);
  std::string value = cJSON_IsString(item) ? item->valuestring : "<none>";
  cJSON_Delete(root);
  return value;
}

inline GatewayConfig TwoMerchants() {
  GatewayConfig config;
  config.merchants = {{kMerchant, kToken}, {kOtherMerchant, kOtherToken}};
  return config;
}

inline Members BarcodeMembers(const std::string& trace, const std::string& time,
                              const std::string& auth_no, const char* merchant = kMerchant) {
  // The terminal "T01" and the fee "100" are repeated in the values of SignedBarcode(); changing
  // one side alone breaks the signature.
  return {{"pay_ver", "110"},        {"pay_type", "000"},    {"service_id", "010"},
          {"merchant_no", merchant}, {"terminal_id", "T01"}, {"terminal_trace", trace},
          {"terminal_time", time},   {"total_fee", "100"},   {"auth_no", auth_no}};
}

inline Members SignedBarcode(const std::string& trace, const std::string& time,
                             const std::string& auth_no, const char* merchant = kMerchant,
                             const char* token = kToken) {
  // The values follow the template, not the parameters: time stands before trace. Passing another
  // merchant's token gives a well-formed signature made with the wrong token.
  return Signed(BarcodeMembers(trace, time, auth_no, merchant), kBarcodePaySign,
                {auth_no, merchant, "T01", time, trace, "100", token});
}

inline Members OrderMembers(const char* service_id, const std::string& trace,
                            const std::string& out_trade_no, const char* merchant = kMerchant) {
  // Returned unsigned, so that a caller can add members, as QueryByTrace() does, before key_sign
  // is appended.
  return {{"pay_ver", "110"},
          {"pay_type", "000"},
          {"service_id", service_id},
          {"merchant_no", merchant},
          {"terminal_id", "T01"},
          {"terminal_trace", trace},
          {"terminal_time", "20240301101500"},
          {"out_trade_no", out_trade_no}};
}

inline Members QueryByTrace(const std::string& trace, const std::string& pay_trace,
                            const std::string& pay_time, const char* merchant = kMerchant,
                            const char* token = kToken) {
  Members members = OrderMembers("020", trace, "", merchant);
  members.emplace_back("pay_trace", pay_trace);
  members.emplace_back("pay_time", pay_time);
  // The pay fields were appended trace first, but are signed time first, as the template asks. The
  // order of members in the body does not enter this signature.
  return Signed(members, kQueryWithPayFieldsSign,
                {merchant, "", pay_time, pay_trace, "T01", "20240301101500", trace, token});
}

inline Members QueryByOrder(const std::string& trace, const std::string& out_trade_no) {
  return Signed(OrderMembers("020", trace, out_trade_no), kQuerySign,
                {kMerchant, out_trade_no, "T01", "20240301101500", trace, kToken});
}

// The same members with the last digit of key_sign changed.
inline Members WithWrongSign(Members members) {
  // Needs key_sign as the last member and not empty, as Signed() leaves it.
  std::string& sign = members.back().second;
  // A final "0" becomes "1" and anything else becomes "0": "A7" turns into "A0" and "A0" into
  // "A1". The digit therefore always changes, while length and alphabet stay valid.
  sign.back() = sign.back() == '0' ? '1' : '0';
  return members;
}

// The body with key_sign appended as the simulator checks it (its own signing is tested in
// signature_test.cc against the templates above).
inline std::string SignedBody(std::string_view path, Members members) {
  // The unsigned body is parsed first, so the sign text is built from what the simulator itself
  // reads for this path. The members are then printed a second time with key_sign added.
  ParsedRequest request = ReadRequest(path, Body(members));
  // Always signs with kToken, whatever merchant the members name.
  members.emplace_back("key_sign", Md5HexUpper(SignText(request, kToken)));
  return Body(members);
}

// With two arguments the second is auth_no, not the time, which is fixed to kTime. The result is
// unsigned, ready for SignedBody().
inline Members BarcodeMembers(const std::string& trace, const std::string& auth_no) {
  return BarcodeMembers(trace, kTime, auth_no);
}

// pay_time is kTime, the same time that the two-argument BarcodeMembers() puts in terminal_time,
// so passing that payment's trace as `pay_trace` matches both of its fields.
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
  explicit RunningServer(ServerOptions options = {}, GatewayConfig config = OneMerchant())
      : gateway_(std::move(config)), server_(gateway_, std::move(options)) {
    // Port 0 lets the system choose a free port, so tests running side by side do not collide.
    // Binding happens before the thread starts, so port() is final once the constructor returns.
    port_ = server_.Bind("127.0.0.1", 0);
    // After a failed bind no thread runs, and port() is not positive; a test can check that. The
    // thread holds `this`, which is why the object can be neither copied nor moved.
    if (port_ > 0) thread_ = std::thread([this] { server_.Serve(); });
  }
  ~RunningServer() { Shutdown(); }
  RunningServer(const RunningServer&) = delete;
  RunningServer& operator=(const RunningServer&) = delete;
  void Shutdown() {
    // Stop comes before join, which would otherwise wait for a Serve() that nobody told to end.
    // After an explicit Shutdown() the destructor calls it again: Stop() runs twice, but the join
    // is skipped.
    server_.Stop();
    if (thread_.joinable()) thread_.join();
  }
  int port() const { return port_; }
  Server& server() { return server_; }

 private:
  // Declared before server_, which is built from it: members are constructed in this order and
  // destroyed in reverse, so the gateway outlives the server.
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
      // Closing and resetting to -1 makes connected() false and keeps the destructor from closing
      // the descriptor again.
      close(socket_);
      socket_ = -1;
    }
  }
  ~RawConnection() {
    if (socket_ >= 0) close(socket_);
  }
  // A copy would close the same descriptor twice.
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;

  bool connected() const { return socket_ >= 0; }

  // Sends all of `data`, waiting at most `timeout` for room; false when the peer stopped
  // reading or closed.
  bool Send(std::string_view data,
            std::chrono::milliseconds timeout = std::chrono::milliseconds(2000)) {
    while (!data.empty()) {
      pollfd ready{socket_, POLLOUT, 0};
      // The timeout starts anew for each piece, so a slow reader that keeps making room can
      // stretch the whole call beyond it.
      if (poll(&ready, 1, static_cast<int>(timeout.count())) <= 0) return false;
      // Without MSG_NOSIGNAL a send to a closed peer would raise SIGPIPE and could end the test
      // process instead of returning false.
      ssize_t sent = send(socket_, data.data(), data.size(), MSG_NOSIGNAL);
      if (sent <= 0) return false;
      // send may take only part: of 10 bytes with 4 sent, the last 6 go round again.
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
    // One deadline for the whole call, so a peer that trickles bytes cannot extend it as each new
    // piece arrives.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    bool ended = false;
    while (!ended && std::chrono::steady_clock::now() < deadline) {
      pollfd ready{socket_, POLLIN, 0};
      // Waits in slices of 20 ms so that the deadline is looked at again; a silent peer can hold
      // the call about one slice longer than `timeout`.
      if (poll(&ready, 1, 20) <= 0) continue;
      char buffer[4096];
      ssize_t got = recv(socket_, buffer, sizeof buffer, 0);
      // 0 is an orderly close and a negative result an error such as a reset; both end the loop,
      // and the bytes received before are kept.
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
  // Each header must bring its own "\r\n", as in "Content-Length: 2\r\n"; the final "\r\n" added
  // here is the blank line that ends the head. With no headers the head still ends properly, and
  // the body is left to the caller.
  return "POST " + std::string(path) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + std::string(headers) +
         "\r\n";
}

}  // namespace qevopay::gateway_sim::test_support
