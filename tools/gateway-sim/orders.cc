/*
 * Keeps the orders in a deque, oldest first, with two maps of pointers into it for lookup. This
 * relies on a deque leaving references to the other elements valid when it grows at the back or
 * shrinks at the front. A capacity of 0 means no limit.
 */
#include "orders.h"

#include <utility>

namespace qevopay::gateway_sim {

Order& OrderStore::Add(Order order) {
  if (capacity_ > 0 && orders_.size() >= capacity_) {
    const Order& oldest = orders_.front();
    by_out_trade_no_.erase({oldest.merchant_no, oldest.out_trade_no});
    auto trace = by_trace_.find({oldest.merchant_no, oldest.terminal_trace, oldest.terminal_time});
    // The entry may belong to a later order. If A and B share a trace, A holds it; once A is
    // dropped, a new C with that trace takes it, and dropping B must leave C's entry alone.
    if (trace != by_trace_.end() && trace->second == &oldest) by_trace_.erase(trace);
    orders_.pop_front();
  }
  Order& stored = orders_.emplace_back(std::move(order));
  by_out_trade_no_[{stored.merchant_no, stored.out_trade_no}] = &stored;
  // The first order of a trace keeps it; the gateway refuses a second payment with the same one.
  by_trace_.emplace(TraceKey{stored.merchant_no, stored.terminal_trace, stored.terminal_time},
                    &stored);
  return stored;
}

Order* OrderStore::FindByOutTradeNo(const std::string& merchant_no,
                                    const std::string& out_trade_no) {
  auto found = by_out_trade_no_.find({merchant_no, out_trade_no});
  return found == by_out_trade_no_.end() ? nullptr : found->second;
}

Order* OrderStore::FindByTrace(const std::string& merchant_no, const std::string& trace,
                               const std::string& time) {
  auto found = by_trace_.find({merchant_no, trace, time});
  return found == by_trace_.end() ? nullptr : found->second;
}

}  // namespace qevopay::gateway_sim
