// What the simulator does with a barcode payment, chosen by the customer's payment code
// (auth_no): how it answers the payment, and how the order answers the queries that follow.
#pragma once

#include <string_view>

namespace qevopay::gateway_sim {

// The answer to the payment request itself.
enum class PaymentAnswer {
  kPaid,          // 01 / result_code 01, or 02 when the code ends in "9999"
  kPaying,        // 01 / result_code 03
  kUnknown,       // 01 / result_code 99
  kNoResultCode,  // 01 without result_code
  kGatewayBusy,   // return_code 03
  kPlainOk,       // HTTP 200, text/plain "OK"
  kNoAnswer,      // 01 / result_code 03, sent only after the hold time
  kDropped,       // nothing: the connection is closed once the payment is read
  kServerError,   // HTTP 500 with a JSON answer, return_code 03
  kDeclined,      // return_code 02, no order is made
};

// How an order that is not settled yet answers a query.
enum class PendingAnswer {
  kPaying,    // 01 / result_code 03
  kUnknown,   // 01 / result_code 99
  kNotFound,  // 02 "订单信息不存在！"
  kPlainOk,   // HTTP 200, text/plain "OK"
};

struct Scenario {
  PaymentAnswer payment = PaymentAnswer::kDeclined;
  // Queries answered with `pending` before the order settles (the next query finds it settled).
  int pending_queries = 0;
  PendingAnswer pending = PendingAnswer::kPaying;
  // The order settles as failed (result_code 02) rather than paid.
  bool fails = false;
};

// The scenario of a payment code: its first two digits pick the scenario, digits three and four
// (NN) count the pending queries, and a code ending in "9999" settles as failed.
Scenario ChooseScenario(std::string_view auth_no);

// The table of payment codes, as --help and the README show it.
extern const char kScenarioHelp[];

}  // namespace qevopay::gateway_sim
