// The simulator's orders, kept in memory. Not locked: the gateway serialises every access.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <string>
#include <tuple>

#include "scenario.h"

namespace qevopay::gateway_sim {

enum class OrderState { kOpen, kPaid, kFailed, kClosed, kRevoked };

struct Order {
  std::string merchant_no;
  std::string terminal_id;
  std::string out_trade_no;
  // terminal_trace and terminal_time of the payment or prepayment, by which it can be queried.
  std::string terminal_trace;
  std::string terminal_time;
  std::string pay_type;
  std::string total_fee;
  std::int64_t total = 0;  // total_fee as a number (fen)
  std::int64_t refunded = 0;
  int refund_count = 0;
  bool prepaid = false;
  std::string qr_code;
  std::string end_time;  // when it was paid, yyyyMMddHHmmss
  OrderState state = OrderState::kOpen;
  // While open: how many more queries get `pending` before the order settles.
  int pending_queries = 0;
  PendingAnswer pending = PendingAnswer::kPaying;
  bool settles_failed = false;
};

class OrderStore {
 public:
  // Holds at most `capacity` orders; the oldest is dropped to make room.
  explicit OrderStore(std::size_t capacity = 100000) : capacity_(capacity) {}

  // Stores the order; its out_trade_no must be new. The reference stays valid until the order
  // is dropped.
  Order& Add(Order order);
  Order* FindByOutTradeNo(const std::string& merchant_no, const std::string& out_trade_no);
  Order* FindByTrace(const std::string& merchant_no, const std::string& trace,
                     const std::string& time);
  std::size_t size() const { return orders_.size(); }

 private:
  using TraceKey = std::tuple<std::string, std::string, std::string>;
  std::size_t capacity_;
  std::deque<Order> orders_;
  std::map<std::pair<std::string, std::string>, Order*> by_out_trade_no_;
  std::map<TraceKey, Order*> by_trace_;
};

}  // namespace qevopay::gateway_sim
