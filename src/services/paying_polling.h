// What PayService's and PrepayService's pollings by order number share: the query of an order
// whose customer may still be paying ("03支付中"). Both services stand on this file and on
// polling.h; neither includes the other.
#pragma once

#include <span>

#include "services/polling.h"
#include "support/daily_log.h"

namespace qevopay {

// The lines by the query's return_code: "04" and "03" (their second "%s" takes the answer),
// "02", and the line when the budget is spent.
extern const LineSpec kPayingQuery04Line;
extern const LineSpec kPayingQuery03Line;
extern const LineSpec kPayingQuery02Line;
extern const LineSpec kPayingQueryTimeoutLine;

// The rows by result_code for a query's return_code "01": still paying ("03") goes on at a cost
// of 1; failed, unknown ("99") and paid stop; any other result_code goes on.
std::span<const PollingRow> PayingQueryResultRows();

}  // namespace qevopay
