#include "gateway/operations.h"

#include "gateway/signature.h"

namespace qevopay {
namespace {

// Failure answers, by what the transport reported.
const GbkText kAnswerNoReply(R"({"return_code":"03","return_msg":"返回网络异常"})");
const GbkText kAnswerRequestFailed03(R"({"return_code":"03","return_msg":"请求网络异常"})");
const GbkText kAnswerRequestFailed04(R"({"return_code":"04","return_msg":"请求网络异常"})");
const GbkText kAnswerNetworkRequest(R"({"return_code":"03","return_msg":"网络请求异常"})");

const GbkText kGoodsLine("[%s] ------ 口碑参数:%s\n");
const GbkText kAddressLine("[%s] ------ 请求地址:%s\n");

const GbkText kBarcodePayRequestLine("[%s] ------ BarcodePay请求参数:%s\n");
const GbkText kBarcodePayAnswerLine("[%s] ------ BarcodePay返回报文:%s\n");
const GbkText kBarcodePayFailureLine("[%s] ------ BarcodePay返回:%s\n");

const GbkText kPrePayRequestLine("[%s] ------ PrePay请求报文:%s\n");
const GbkText kPrePayAnswerLine("[%s] ------ PrePay返回报文:%s\n");
const GbkText kPrePayFailureLine("[%s] ------ PrePay返回:%s\n");

const GbkText kRefundAddressLine("[%s] ------ 退款请求地址:%s\n");
const GbkText kRefundRequestLine("[%s] ------ Refund退款请求报文:%s\n");
const GbkText kRefundAnswerLine("[%s] ------ Refund退款返回报文:%s\n");
const GbkText kRefundFailureLine("[%s] ------ Refund返回:%s\n");

const GbkText kQueryAddressLine("[%s] ------ 查询请求地址:%s\n");
const GbkText kQueryRequestLine("[%s] ------ Query查询请求报文:%s\n");
const GbkText kQueryAnswerLine("[%s] ------ Query查询返回报文:%s\n");
const GbkText kQueryFailureLine("[%s] ------ Query返回:%s\n");

const GbkText kCancelAddressLine("[%s] ------ 撤销请求地址:%s\n");
const GbkText kCancelRequestLine("[%s] ------ CancelPay撤销请求报文:%s\n");
const GbkText kCancelAnswerLine("[%s] ------ CancelPay撤销返回报文:%s\n");
const GbkText kCancelFailureLine("[%s] ------ CancelPay返回:%s\n");

const GbkText kCloseAddressLine("[%s] ------ 关单请求地址:%s\n");
const GbkText kCloseRequestLine("[%s] ------ ClosePay关单请求报文:%s\n");
const GbkText kCloseAnswerLine("[%s] ------ ClosePay关单返回报文:%s\n");
const GbkText kCloseFailureLine("[%s] ------ ClosePay关单返回:%s\n");

const GbkText kPayServicePaymentRequestLine("[%s] ------ PayService支付请求报文:%s\n");
const GbkText kPayServiceQueryRequestLine("[%s] ------ PayService查询请求报文:%s\n");
const GbkText kPayServiceQueryAnswerLine("[%s] ------ PayService查询返回报文:%s\n");

constexpr MemberSpec Fixed(const char* key, const char* value) {
  return {key, value, Field::kPayType};
}
constexpr MemberSpec From(const char* key, Field field, Presence presence = Presence::kAlways,
                          Encoding encoding = Encoding::kAsGiven,
                          GoodsLine goods_line = GoodsLine::kNone) {
  return {key, nullptr, field, presence, encoding, goods_line};
}
constexpr MemberSpec Masked(const char* key, Field field) {
  return {key, nullptr, field, Presence::kAlways, Encoding::kAsGiven, GoodsLine::kNone, true};
}

constexpr MemberSpec kBarcodePayMembers[] = {
    Fixed("pay_ver", "110"),
    Fixed("pay_type", "000"),
    Fixed("service_id", "010"),
    From("merchant_no", Field::kMerchantNo),
    From("terminal_id", Field::kTerminalId),
    From("terminal_trace", Field::kTerminalTrace),
    From("terminal_time", Field::kTerminalTime),
    From("total_fee", Field::kTotalFee),
    Masked("auth_no", Field::kAuthNo),
    From("goods_detail", Field::kGoodsDetail, Presence::kWhenNotEmpty, Encoding::kUtf8,
         GoodsLine::kAsGiven),
};

constexpr MemberSpec kPrePayMembers[] = {
    Fixed("pay_ver", "100"),
    From("pay_type", Field::kPayType),
    Fixed("service_id", "011"),
    From("merchant_no", Field::kMerchantNo),
    From("terminal_id", Field::kTerminalId),
    From("terminal_trace", Field::kTerminalTrace),
    From("terminal_time", Field::kTerminalTime),
    From("total_fee", Field::kTotalFee),
    From("order_body", Field::kOrderBody),
    From("notify_url", Field::kNotifyUrl),
    From("attach", Field::kAttach),
};

constexpr MemberSpec kDoPrePayMembers[] = {
    Fixed("pay_ver", "100"),
    From("pay_type", Field::kPayType),
    Fixed("service_id", "011"),
    From("merchant_no", Field::kMerchantNo),
    From("terminal_id", Field::kTerminalId),
    From("terminal_trace", Field::kTerminalTrace),
    From("terminal_time", Field::kTerminalTime),
    From("total_fee", Field::kTotalFee),
    From("attach", Field::kAttach, Presence::kWhenNotEmpty, Encoding::kUtf8),
    From("notify_url", Field::kNotifyUrl, Presence::kWhenNotEmpty, Encoding::kUtf8),
    From("order_body", Field::kOrderBody, Presence::kWhenNotEmpty, Encoding::kUtf8),
    From("goods_detail", Field::kGoodsDetail, Presence::kWhenNotEmpty, Encoding::kAsGiven,
         GoodsLine::kThroughJsonUtf8ToGbk),
};

constexpr MemberSpec kRefundMembers[] = {
    Fixed("pay_ver", "110"),
    Fixed("pay_type", "000"),
    Fixed("service_id", "030"),
    From("merchant_no", Field::kMerchantNo),
    From("terminal_id", Field::kTerminalId),
    From("terminal_trace", Field::kTerminalTrace),
    From("terminal_time", Field::kTerminalTime),
    From("refund_fee", Field::kRefundFee),
    From("out_trade_no", Field::kOutTradeNo),
    From("pay_trace", Field::kPayTrace, Presence::kWithPayFields),
    From("pay_time", Field::kPayTime, Presence::kWithPayFields),
};

#define QEVOPAY_LOOKUP_MEMBERS(service_id)                                                     \
  {                                                                                            \
    Fixed("pay_ver", "110"), Fixed("pay_type", "000"), Fixed("service_id", service_id),        \
        From("merchant_no", Field::kMerchantNo), From("terminal_id", Field::kTerminalId),      \
        From("terminal_trace", Field::kTerminalTrace),                                         \
        From("terminal_time", Field::kTerminalTime), From("out_trade_no", Field::kOutTradeNo), \
        From("pay_trace", Field::kPayTrace, Presence::kWithPayFields),                         \
        From("pay_time", Field::kPayTime, Presence::kWithPayFields),                           \
  }

constexpr MemberSpec kQueryMembers[] = QEVOPAY_LOOKUP_MEMBERS("020");
constexpr MemberSpec kCancelMembers[] = QEVOPAY_LOOKUP_MEMBERS("040");
constexpr MemberSpec kCloseMembers[] = QEVOPAY_LOOKUP_MEMBERS("041");
#undef QEVOPAY_LOOKUP_MEMBERS

constexpr SignFill kNoFill{};

const OperationDescription kBarcodePay{
    .path = kBarcodePayPath,
    .joined_address_area = 128,
    .address_line = {&kAddressLine, 256},
    .members = kBarcodePayMembers,
    .pay_fields = PayFieldsRule::kNone,
    .first_sign_fill = {sign_template::kBarcodePay, SignCondition::kAlways},
    .second_sign_fill = {sign_template::kBarcodePayWithGoods, SignCondition::kGoodsDetailGiven},
    .sign_area = 4096,
    .goods_line = {&kGoodsLine, 4096},
    .request_line = {&kBarcodePayRequestLine, 4096},
    .request_line_converted = true,
    .timeout_diagnostic = TimeoutDiagnostic::kNone,
    .answer_line = {&kBarcodePayAnswerLine, 4096},
    .failure_line = {&kBarcodePayFailureLine, 4096},
    .answer_when_timed_out = &kAnswerNoReply,
    .answer_when_failed = &kAnswerRequestFailed03,
};

const OperationDescription kPrePay{
    .path = kPrePayPath,
    .joined_address_area = 512,
    .address_line = {&kAddressLine, 128},
    .members = kPrePayMembers,
    .pay_fields = PayFieldsRule::kNone,
    .first_sign_fill = {sign_template::kPrePay, SignCondition::kAlways},
    .second_sign_fill = kNoFill,
    .sign_area = 512,
    .goods_line = {},
    .request_line = {&kPrePayRequestLine, 4096},
    .request_line_converted = true,
    .timeout_diagnostic = TimeoutDiagnostic::kNone,
    .answer_line = {&kPrePayAnswerLine, 4096},
    .failure_line = {&kPrePayFailureLine, 4096},
    .answer_when_timed_out = &kAnswerNoReply,
    .answer_when_failed = &kAnswerRequestFailed04,
};

const OperationDescription kRefund{
    .path = kRefundPath,
    .joined_address_area = 128,
    .address_line = {&kRefundAddressLine, 256},
    .members = kRefundMembers,
    .pay_fields = PayFieldsRule::kBothNotNull,
    .first_sign_fill = {sign_template::kRefund, SignCondition::kAlways},
    .second_sign_fill = {sign_template::kRefundWithPayFields, SignCondition::kPayFieldsUsed},
    .sign_area = 1024,
    .goods_line = {},
    .request_line = {&kRefundRequestLine, 4096},
    .request_line_converted = true,
    .timeout_diagnostic = TimeoutDiagnostic::kReturnValue,
    .answer_line = {&kRefundAnswerLine, 4098},
    .failure_line = {&kRefundFailureLine, 4098},
    .answer_when_timed_out = &kAnswerNetworkRequest,
    .answer_when_failed = &kAnswerNetworkRequest,
};

// Query, CancelPay and ClosePay differ only in members, templates, path and lines.
constexpr OperationDescription LookupOperation(
    const char* path, const LineSpec& address_line, std::span<const MemberSpec> members,
    const char* short_template, const char* pay_fields_template, const LineSpec& request_line,
    TimeoutDiagnostic timeout_diagnostic, const LineSpec& answer_line, const LineSpec& failure_line,
    const GbkText* answer_when_timed_out, const GbkText* answer_when_failed) {
  return {
      .path = path,
      .joined_address_area = 128,
      .address_line = address_line,
      .members = members,
      .pay_fields = PayFieldsRule::kTraceAndTimeNotEmpty,
      .first_sign_fill = {short_template, SignCondition::kOutTradeNoGiven},
      .second_sign_fill = {pay_fields_template, SignCondition::kPayFieldsUsed},
      .sign_area = 512,
      .goods_line = {},
      .request_line = request_line,
      .request_line_converted = false,
      .timeout_diagnostic = timeout_diagnostic,
      .answer_line = answer_line,
      .failure_line = failure_line,
      .answer_when_timed_out = answer_when_timed_out,
      .answer_when_failed = answer_when_failed,
  };
}

const OperationDescription kQuery =
    LookupOperation(kQueryPath, {&kQueryAddressLine, 256}, kQueryMembers, sign_template::kQuery,
                    sign_template::kQueryWithPayFields, {&kQueryRequestLine, 2048},
                    TimeoutDiagnostic::kNone, {&kQueryAnswerLine, 2048}, {&kQueryFailureLine, 2048},
                    &kAnswerNoReply, &kAnswerRequestFailed03);

const OperationDescription kCancelPay =
    LookupOperation(kCancelPath, {&kCancelAddressLine, 256}, kCancelMembers, sign_template::kCancel,
                    sign_template::kCancelWithPayFields, {&kCancelRequestLine, 2048},
                    TimeoutDiagnostic::kReturnValue, {&kCancelAnswerLine, 2048},
                    {&kCancelFailureLine, 2048}, &kAnswerNetworkRequest, &kAnswerNetworkRequest);

const OperationDescription kClosePay =
    LookupOperation(kClosePath, {&kCloseAddressLine, 256}, kCloseMembers, sign_template::kClose,
                    sign_template::kCloseWithPayFields, {&kCloseRequestLine, 2048},
                    TimeoutDiagnostic::kReturnValue, {&kCloseAnswerLine, 2048},
                    {&kCloseFailureLine, 2048}, &kAnswerNetworkRequest, &kAnswerNetworkRequest);

// The services' variants: the address comes whole, the lines carry the service's name, and
// DoBarcodePay tells a request that never went out ("04") from one whose answer never came.
OperationDescription MakeDoBarcodePay() {
  OperationDescription operation = kBarcodePay;
  operation.path = nullptr;
  operation.address_line = {};
  operation.request_line = {&kPayServicePaymentRequestLine, 1024};
  operation.answer_line = {};
  operation.failure_line = {};
  operation.answer_when_failed = &kAnswerRequestFailed04;
  return operation;
}

OperationDescription MakeDoQuery() {
  OperationDescription operation = kQuery;
  operation.path = nullptr;
  operation.address_line = {};
  operation.request_line = {&kPayServiceQueryRequestLine, 1024};
  operation.answer_line = {&kPayServiceQueryAnswerLine, 2048};
  operation.failure_line = {};
  return operation;
}

OperationDescription MakeDoPrePay() {
  OperationDescription operation = kPrePay;
  operation.members = kDoPrePayMembers;
  operation.goods_line = {&kGoodsLine, 4096};
  operation.request_line = {&kPrePayRequestLine, 2048};
  return operation;
}

const OperationDescription kDoBarcodePay = MakeDoBarcodePay();
const OperationDescription kDoQuery = MakeDoQuery();
const OperationDescription kDoPrePay = MakeDoPrePay();

}  // namespace

const OperationDescription& BarcodePayOperation() { return kBarcodePay; }
const OperationDescription& PrePayOperation() { return kPrePay; }
const OperationDescription& RefundOperation() { return kRefund; }
const OperationDescription& QueryOperation() { return kQuery; }
const OperationDescription& CancelPayOperation() { return kCancelPay; }
const OperationDescription& ClosePayOperation() { return kClosePay; }
const OperationDescription& DoBarcodePayOperation() { return kDoBarcodePay; }
const OperationDescription& DoQueryOperation() { return kDoQuery; }
const OperationDescription& DoPrePayOperation() { return kDoPrePay; }

}  // namespace qevopay
