#include "services/service_requests.h"

#include "gateway/answers.h"
#include "gateway/operations.h"

namespace qevopay {
namespace {

const GbkText kPaymentRequestLine("[%s] ------ PayService支付请求报文:%s\n");
const GbkText kQueryRequestLine("[%s] ------ PayService查询请求报文:%s\n");
const GbkText kQueryAnswerLine("[%s] ------ PayService查询返回报文:%s\n");

// `operation` with the service's request and answer lines and no address or failure line:
// PayService writes its own, the pollings none.
OperationDescription WithServiceLines(OperationDescription operation, const LineSpec& request_line,
                                      const LineSpec& answer_line) {
  operation.address_line = {};
  operation.request_line = request_line;
  operation.answer_line = answer_line;
  operation.failure_line = {};
  return operation;
}

}  // namespace

// The payment's address, answer and failure are written by PayService itself; a request that never
// went out answers "04", which PayService tells from a payment whose answer never came.
const OperationDescription& DoBarcodePayOperation() {
  static const OperationDescription operation = [] {
    OperationDescription made =
        WithServiceLines(BarcodePayOperation(), {&kPaymentRequestLine, 1024}, {});
    made.answer_when_not_sent = &kAnswerNotSent04;
    return made;
  }();
  return operation;
}

const OperationDescription& DoQueryOperation() {
  static const OperationDescription operation =
      WithServiceLines(QueryOperation(), {&kQueryRequestLine, 1024}, {&kQueryAnswerLine, 2048});
  return operation;
}

// PrePay's lines, with BarcodePay's goods line and a smaller area for the request line.
const OperationDescription& DoPrePayOperation() {
  static const OperationDescription operation = [] {
    OperationDescription made = PrePayOperation();
    made.members = PrepayServiceMembers();
    made.goods_line = BarcodePayOperation().goods_line;
    made.request_line.area = 2048;
    return made;
  }();
  return operation;
}

std::string DoBarcodePay(const OperationValues& values) {
  return RunOperation(DoBarcodePayOperation(), values);
}

std::string DoQuery(const OperationValues& values) {
  return RunOperation(DoQueryOperation(), values);
}

std::string DoPrePay(const OperationValues& values) {
  return RunOperation(DoPrePayOperation(), values);
}

}  // namespace qevopay
