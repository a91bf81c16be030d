// PayService: one barcode payment, and where its answer leaves the outcome open, a polling
// by query that settles it.
#pragma once

#include <span>
#include <string>

#include "gateway/operation_flow.h"
#include "services/polling.h"
#include "support/gbk_text.h"

namespace qevopay {

// `values` as for BarcodePay (address: the base address). Returns the settled answer.
std::string PayService(const OperationValues& values);

// What the polling by order number while the payment is still paying ("03支付中") shares
// with PrepayService's polling: the lines by the query's return_code (the second "%s" of the
// 04 and 03 lines takes the answer), the line when the budget is spent, and the rows by
// result_code for return_code "01".
extern const GbkText kPayingQuery04Line;
extern const GbkText kPayingQuery03Line;
extern const GbkText kPayingQuery02Line;
extern const GbkText kPayingQueryTimeoutLine;
std::span<const PollingRow> PayingQueryResultRows();

}  // namespace qevopay
