#include "services/service_requests.h"

#include "gateway/answers.h"
#include "gateway/operations.h"

namespace qevopay {
namespace {

const GbkText kPaymentRequestLine("[%s] ------ PayService支付请求报文:%s\n");
const GbkText kQueryRequestLine("[%s] ------ PayService查询请求报文:%s\n");
const GbkText kQueryAnswerLine("[%s] ------ PayService查询返回报文:%s\n");

using Values = OperationValues;
using members::Fixed;
using members::From;

// PrePay's members, with attach, notify_url and order_body only when given and in UTF-8, and
// the goods detail, which PrePay does not send.
constexpr MemberSpec kDoPrePayMembers[] = {
    Fixed("pay_ver", "100"),
    From("pay_type", &Values::pay_type),
    Fixed("service_id", "011"),
    From("merchant_no", &Values::merchant_no),
    From("terminal_id", &Values::terminal_id),
    From("terminal_trace", &Values::terminal_trace),
    From("terminal_time", &Values::terminal_time),
    From("total_fee", &Values::total_fee),
    From("attach", &Values::attach, Presence::kWhenNotEmpty, Encoding::kUtf8),
    From("notify_url", &Values::notify_url, Presence::kWhenNotEmpty, Encoding::kUtf8),
    From("order_body", &Values::order_body, Presence::kWhenNotEmpty, Encoding::kUtf8),
    From("goods_detail", &Values::goods_detail, Presence::kWhenNotEmpty, Encoding::kAsGiven,
         GoodsLine::kThroughJsonUtf8ToGbk),
};

}  // namespace

// The payment's answer and failure are written by PayService itself; a request that never went
// out answers "04", which PayService tells from a payment whose answer never came.
const OperationDescription& DoBarcodePayOperation() {
  static const OperationDescription operation = [] {
    OperationDescription made = BarcodePayOperation();
    made.path = nullptr;
    made.address_line = {};
    made.request_line = {&kPaymentRequestLine, 1024};
    made.answer_line = {};
    made.failure_line = {};
    made.answer_when_failed = &kAnswerRequestFailed04;
    return made;
  }();
  return operation;
}

const OperationDescription& DoQueryOperation() {
  static const OperationDescription operation = [] {
    OperationDescription made = QueryOperation();
    made.path = nullptr;
    made.address_line = {};
    made.request_line = {&kQueryRequestLine, 1024};
    made.answer_line = {&kQueryAnswerLine, 2048};
    made.failure_line = {};
    return made;
  }();
  return operation;
}

// PrePay's lines, with BarcodePay's goods line and a smaller area for the request line.
const OperationDescription& DoPrePayOperation() {
  static const OperationDescription operation = [] {
    OperationDescription made = PrePayOperation();
    made.members = kDoPrePayMembers;
    made.goods_line = BarcodePayOperation().goods_line;
    made.request_line.area = 2048;
    return made;
  }();
  return operation;
}

}  // namespace qevopay
