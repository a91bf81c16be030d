#include "services/paying_polling.h"

#include "support/gbk_text.h"

namespace qevopay {

// Each line holds only its text's address and is made before any dynamic initialisation, so
// the services' tables may copy it whatever the order in which the files are initialised.
const GbkText kPayingQuery04Text("[%s] ------ 03支付中query查询请求网络异常:%s\n");
constinit const LineSpec kPayingQuery04Line{&kPayingQuery04Text, 256};
const GbkText kPayingQuery03Text("[%s] ------ 03支付中query查询返回网络异常:%s\n");
constinit const LineSpec kPayingQuery03Line{&kPayingQuery03Text, 256};
const GbkText kPayingQuery02Text("[%s] ------ 03支付中query查询返回：return_code=02\n");
constinit const LineSpec kPayingQuery02Line{&kPayingQuery02Text, 1024};
const GbkText kPayingQueryTimeoutText("[%s] ------ 03支付中query查询超时\n");
constinit const LineSpec kPayingQueryTimeoutLine{&kPayingQueryTimeoutText, 1024};

namespace {

const GbkText kStillPayingText(
    "[%s] ------ 03支付中query查询返回：result_code=03支付中,继续查询\n");
const GbkText kFailedText("[%s] ------ 03支付中query查询返回：result_code=02\n");
const GbkText kUnknownText("[%s] ------ 03支付中query查询返回：result_code=99\n");
const GbkText kPaidText("[%s] ------ 03支付中query查询01返回结果:result_code=01\n");

constinit const ResultRows kResultRows(kStillPayingText, kFailedText, kUnknownText, kPaidText,
                                       1024);

}  // namespace

std::span<const PollingRow> PayingQueryResultRows() { return kResultRows.rows(); }

}  // namespace qevopay
