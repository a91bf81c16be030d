/*
 * Holds the log formats of the polling by order number, converted to GBK when each object is made.
 */
#include "services/paying_query_lines.h"

namespace qevopay {

const GbkText kPayingQuery04Line("[%s] ------ 03支付中query查询请求网络异常:%s\n");
const GbkText kPayingQuery03Line("[%s] ------ 03支付中query查询返回网络异常:%s\n");
// RunPolling passes the answer to every line; a format with a single "%s", like this one, drops
// it.
const GbkText kPayingQuery02Line("[%s] ------ 03支付中query查询返回：return_code=02\n");
const GbkText kPayingQueryPayingLine(
    "[%s] ------ 03支付中query查询返回：result_code=03支付中,继续查询\n");
const GbkText kPayingQueryFailedLine("[%s] ------ 03支付中query查询返回：result_code=02\n");
const GbkText kPayingQueryUnknownLine("[%s] ------ 03支付中query查询返回：result_code=99\n");
const GbkText kPayingQueryPaidLine("[%s] ------ 03支付中query查询01返回结果:result_code=01\n");
const GbkText kPayingQueryTimeoutLine("[%s] ------ 03支付中query查询超时\n");

}  // namespace qevopay
