// The values of the tests' calls: the usual merchant, terminal, time and token, and one builder
// for each kind of call, so that a test sets only the values its case is about. The texts a
// builder is given (the trace, the address) must outlive the values, which only point at them.
#pragma once

#include "gateway/operations.h"

namespace qevopay::testing {

inline constexpr char kUsualPaymentCode[] = "134567890123456789";

// The usual merchant, terminal, time and token, with `terminal_trace` and `address`.
inline OperationValues CallValues(const char* terminal_trace, const char* address) {
  OperationValues values;
  values.merchant_no = "852100210000001";
  values.terminal_id = "10000001";
  values.terminal_trace = terminal_trace;
  values.terminal_time = "20240102030405";
  values.access_token = "token";
  values.address = address;
  return values;
}

// A payment of 1 fen by the usual payment code (BarcodePay, PayService).
inline OperationValues PaymentValues(const char* terminal_trace, const char* address) {
  OperationValues values = CallValues(terminal_trace, address);
  values.auth_no = kUsualPaymentCode;
  values.total_fee = "1";
  return values;
}

// A lookup of order P-1 by its out_trade_no (Query, CancelPay, ClosePay).
inline OperationValues LookupValues(const char* terminal_trace, const char* address) {
  OperationValues values = CallValues(terminal_trace, address);
  values.out_trade_no = "P-1";
  return values;
}

// Values that serve every operation: pay_type "010", a payment and a refund of 1 fen by the
// usual payment code, of order P-1.
inline OperationValues EveryOperationValues(const char* terminal_trace, const char* address) {
  OperationValues values = PaymentValues(terminal_trace, address);
  values.pay_type = "010";
  values.refund_fee = "1";
  values.out_trade_no = "P-1";
  return values;
}

}  // namespace qevopay::testing
