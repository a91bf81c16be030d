// The simulated gateway: turns one posted body into one reply, keeping orders in between.
// Knows nothing of HTTP beyond the status and content type of its replies.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "orders.h"
#include "request.h"

namespace qevopay::gateway_sim {

inline constexpr std::string_view kJsonContentType = "application/json;charset=UTF-8";

struct Merchant {
  std::string merchant_no;
  std::string access_token;
};

struct GatewayConfig {
  std::vector<Merchant> merchants;
  // Queries a prepaid order answers "not paid yet" (result_code 03) before it is paid.
  int prepay_paid_after = 1;
  // Write every non-ASCII character of an answer as a \u escape.
  bool ascii_json = false;
};

struct Reply {
  int status = 200;
  std::string content_type = std::string(kJsonContentType);
  std::string body;
  // Send the reply only after the hold time (the answer that never comes in time).
  bool hold = false;
  // Send nothing: the connection is closed once the request has been read.
  bool drop = false;
  // One line for the request log: operation, merchant, trace, amount, outcome. No token, the
  // payment code masked, controls escaped.
  std::string summary;
  // The request's JSON record for --request-log (see RequestRecord).
  std::string record;
};

class Gateway {
 public:
  explicit Gateway(GatewayConfig config);

  // Serves one request posted to `path`. Safe to call from several threads at once.
  Reply Handle(std::string_view path, std::string_view body);

 private:
  Reply Serve(const ParsedRequest& request);
  // Fills the fields a payment and a prepayment share, or answers the refusal of the request
  // (an amount in the wrong form, a trace number and time already used).
  std::optional<Reply> NewOrder(const ParsedRequest& request, Order* order);
  Reply BarcodePay(const ParsedRequest& request);
  Reply PrePay(const ParsedRequest& request);
  Reply Refund(const ParsedRequest& request);
  Reply Query(const ParsedRequest& request);
  Reply Cancel(const ParsedRequest& request);
  Reply Close(const ParsedRequest& request);

  Order* Lookup(const ParsedRequest& request);
  Order* LookupVisible(const ParsedRequest& request);
  std::string NewOutTradeNo();

  GatewayConfig config_;
  std::map<std::string, std::string, std::less<>> tokens_;
  std::mutex mutex_;  // guards everything below
  OrderStore orders_;
  std::uint64_t order_count_ = 0;
  // merchant_no, terminal_trace and terminal_time of every refund applied.
  std::set<std::tuple<std::string, std::string, std::string>> refund_traces_;
};

// Writes every UTF-8 sequence of a JSON text as \u escapes (surrogate pairs beyond U+FFFF);
// other bytes are kept.
std::string EscapeNonAscii(std::string_view json);

// The payment code as it may stand in a log: all but its first two and last four bytes as "*",
// all "*" when it has six bytes or fewer.
std::string MaskAuthNo(std::string_view auth_no);

}  // namespace qevopay::gateway_sim
