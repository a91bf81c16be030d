// The lines of a polling by order number while a payment is still paying ("03支付中"), which
// PayService and PrepayService write alike.
#pragma once

#include "support/gbk_text.h"

namespace qevopay {

// By the query's return_code; the second "%s" of the 04 and 03 lines takes the answer.
extern const GbkText kPayingQuery04Line;
extern const GbkText kPayingQuery03Line;
extern const GbkText kPayingQuery02Line;
// By the query's result_code, for return_code "01".
extern const GbkText kPayingQueryPayingLine;
extern const GbkText kPayingQueryFailedLine;
extern const GbkText kPayingQueryUnknownLine;
extern const GbkText kPayingQueryPaidLine;
// The budget is spent.
extern const GbkText kPayingQueryTimeoutLine;

}  // namespace qevopay
