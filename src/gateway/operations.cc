/*
 * Describes the six gateway operations as constant data and runs each through the shared
 * RunOperation. A member table fixes which values a request carries, in which order and encoding;
 * the description pointing to it adds the path, size limits, sign templates, log lines and failure
 * answers. Query, CancelPay and ClosePay come from two shared builders, so a change there reaches
 * all three. Descriptions keep only pointers and spans to tables and texts, which must therefore
 * stay in static storage.
 */
#include "gateway/operations.h"

#include <array>

#include "gateway/answers.h"
#include "gateway/signature.h"

namespace qevopay {
namespace {

// Each format below has two %s, the bracketed one first and the line's own text last; a new format
// must keep that shape.
const GbkText kGoodsLine("[%s] ------ 口碑参数:%s\n");
// Shared by BarcodePay and PrePay; the other four operations have an address line of their own.
const GbkText kAddressLine("[%s] ------ 请求地址:%s\n");

const GbkText kBarcodePayRequestLine("[%s] ------ BarcodePay请求参数:%s\n");
const GbkText kBarcodePayAnswerLine("[%s] ------ BarcodePay返回报文:%s\n");
// A failure line also reports a call refused as too long, in which case it is the only line the
// call writes.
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

// Members name the caller's value they carry.
using Values = OperationValues;

using members::Fixed;
using members::From;
using members::Masked;

// Row order is the order of the members in the posted JSON. A given goods_detail is sent and
// signed in UTF-8, while its goods line shows the caller's GBK text. auth_no is masked only after
// the body has been printed, so the gateway still receives it whole.
constexpr MemberSpec kBarcodePayMembers[] = {
    Fixed("pay_ver", "110"),
    Fixed("pay_type", "000"),
    Fixed("service_id", "010"),
    From("merchant_no", &Values::merchant_no),
    From("terminal_id", &Values::terminal_id),
    From("terminal_trace", &Values::terminal_trace),
    From("terminal_time", &Values::terminal_time),
    From("total_fee", &Values::total_fee),
    Masked("auth_no", &Values::auth_no),
    From("goods_detail", &Values::goods_detail, Presence::kWhenNotEmpty, Encoding::kUtf8,
         GoodsLine::kAsGiven),
};

// order_body, notify_url and attach go out even when empty, and in the caller's own bytes, without
// conversion to UTF-8.
constexpr MemberSpec kPrePayMembers[] = {
    Fixed("pay_ver", "100"),
    From("pay_type", &Values::pay_type),
    Fixed("service_id", "011"),
    From("merchant_no", &Values::merchant_no),
    From("terminal_id", &Values::terminal_id),
    From("terminal_trace", &Values::terminal_trace),
    From("terminal_time", &Values::terminal_time),
    From("total_fee", &Values::total_fee),
    From("order_body", &Values::order_body),
    From("notify_url", &Values::notify_url),
    From("attach", &Values::attach),
};

// Unlike kPrePayMembers, the optional texts are left out when empty, and attach, notify_url and
// order_body are sent in UTF-8. Build reserves four converted strings for this table, three for
// the UTF-8 values and one for the goods line's JSON piece, so the pointers it keeps into them
// stay valid.
constexpr MemberSpec kPrepayServiceMembers[] = {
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
         GoodsLine::kJsonPiece),
};

// The two pay fields go in together or not at all. They are the only values that may be null, and
// the kWithPayFields rule keeps a null one from being sent as an empty text.
constexpr MemberSpec kRefundMembers[] = {
    Fixed("pay_ver", "110"),
    Fixed("pay_type", "000"),
    Fixed("service_id", "030"),
    From("merchant_no", &Values::merchant_no),
    From("terminal_id", &Values::terminal_id),
    From("terminal_trace", &Values::terminal_trace),
    From("terminal_time", &Values::terminal_time),
    From("refund_fee", &Values::refund_fee),
    From("out_trade_no", &Values::out_trade_no),
    From("pay_trace", &Values::pay_trace, Presence::kWithPayFields),
    From("pay_time", &Values::pay_time, Presence::kWithPayFields),
};

// Query, CancelPay and ClosePay send the same members but for their service_id.
constexpr std::array<MemberSpec, 10> LookupMembers(const char* service_id) {
  // The rows must number exactly ten: three fixed, five from the caller and two pay fields. An
  // eleventh would not compile, but a missing one would leave a blank row whose null member
  // pointer Build would then follow.
  return {
      Fixed("pay_ver", "110"),
      Fixed("pay_type", "000"),
      Fixed("service_id", service_id),
      From("merchant_no", &Values::merchant_no),
      From("terminal_id", &Values::terminal_id),
      From("terminal_trace", &Values::terminal_trace),
      From("terminal_time", &Values::terminal_time),
      From("out_trade_no", &Values::out_trade_no),
      From("pay_trace", &Values::pay_trace, Presence::kWithPayFields),
      From("pay_time", &Values::pay_time, Presence::kWithPayFields),
  };
}

// Named constants rather than temporaries, because each description holds a span over its array
// and reads it on every call.
constexpr std::array<MemberSpec, 10> kQueryMembers = LookupMembers("020");
constexpr std::array<MemberSpec, 10> kCancelMembers = LookupMembers("040");
constexpr std::array<MemberSpec, 10> kCloseMembers = LookupMembers("041");

// The null template is what switches the fill off: Applies tests it before the condition, which is
// kAlways here by default.
constexpr SignFill kNoFill{};

// The second fill replaces the first when goods_detail is not empty, so goods are signed exactly
// when they are sent. Areas count the closing NUL: 128 allows an address of 127 bytes including
// the path, and 4096 a sign text of 4095.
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
    .answer_after_repost = AnswerAfterRepost::kStandsWhenDoneOrGoingOn,
    .answer_line = {&kBarcodePayAnswerLine, 4096},
    .failure_line = {&kBarcodePayFailureLine, 4096},
    .answer_when_outcome_unknown = &kAnswerOutcomeUnknown,
    .answer_when_not_sent = &kAnswerNotSent03,
};

// The empty goods_line is never written, since no row of kPrePayMembers asks for one; a row that
// did would need a real line here. Return code "04" for a prepayment not sent keeps it apart from
// the "03" of an unknown outcome.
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
    .answer_after_repost = AnswerAfterRepost::kStandsWhenDoneOrGoingOn,
    .answer_line = {&kPrePayAnswerLine, 4096},
    .failure_line = {&kPrePayFailureLine, 4096},
    .answer_when_outcome_unknown = &kAnswerOutcomeUnknown,
    .answer_when_not_sent = &kAnswerNotSent04,
};

// With kBothNotNull, a pay_trace and pay_time that are both "" still count as given: both are sent
// empty and the longer template is signed. Both failure outcomes give the same answer, so the
// caller cannot tell a refund that never left from one whose outcome is open.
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
    .answer_after_repost = AnswerAfterRepost::kStandsWhenDoneOrGoingOn,
    .answer_line = {&kRefundAnswerLine, 4098},
    .failure_line = {&kRefundFailureLine, 4098},
    .answer_when_outcome_unknown = &kAnswerTransferFailed,
    .answer_when_not_sent = &kAnswerTransferFailed,
};

// Query, CancelPay and ClosePay differ only in members, templates, path and lines.
constexpr OperationDescription LookupOperation(
    const char* path, const LineSpec& address_line, std::span<const MemberSpec> members,
    const char* short_template, const char* pay_fields_template, const LineSpec& request_line,
    TimeoutDiagnostic timeout_diagnostic, AnswerAfterRepost answer_after_repost,
    const LineSpec& answer_line, const LineSpec& failure_line,
    const GbkText* answer_when_outcome_unknown, const GbkText* answer_when_not_sent) {
  // Neither fill is unconditional. With only out_trade_no given the short template is signed; with
  // the pay fields used the longer one replaces it; with neither, key_sign is made from an empty
  // sign text. A pay_trace of "" with a non-empty pay_time counts as used, but an empty pay_time
  // does not, unlike in Refund. The request line needs no conversion because the lookup members
  // are all sent as given.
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
      .answer_after_repost = answer_after_repost,
      .answer_line = answer_line,
      .failure_line = failure_line,
      .answer_when_outcome_unknown = answer_when_outcome_unknown,
      .answer_when_not_sent = answer_when_not_sent,
  };
}

// A query changes nothing, so its answer stands even after a redirect re-posted it. Both failure
// answers carry "03" and differ only in return_msg.
const OperationDescription kQuery =
    LookupOperation(kQueryPath, {&kQueryAddressLine, 256}, kQueryMembers, sign_template::kQuery,
                    sign_template::kQueryWithPayFields, {&kQueryRequestLine, 2048},
                    TimeoutDiagnostic::kNone, AnswerAfterRepost::kStands, {&kQueryAnswerLine, 2048},
                    {&kQueryFailureLine, 2048}, &kAnswerOutcomeUnknown, &kAnswerNotSent03);

// After a re-post, an answer with return_code "01" and result_code "02" is replaced by
// kAnswerTransferFailed, because the first post may already have cancelled the order. Without a
// redirect the same answer is returned unchanged.
const OperationDescription kCancelPay =
    LookupOperation(kCancelPath, {&kCancelAddressLine, 256}, kCancelMembers, sign_template::kCancel,
                    sign_template::kCancelWithPayFields, {&kCancelRequestLine, 2048},
                    TimeoutDiagnostic::kReturnValue, AnswerAfterRepost::kStandsWhenDoneOrGoingOn,
                    {&kCancelAnswerLine, 2048}, {&kCancelFailureLine, 2048}, &kAnswerTransferFailed,
                    &kAnswerTransferFailed);

// Follows the same rules as kCancelPay; only the path, service_id, templates and line texts
// differ.
const OperationDescription kClosePay = LookupOperation(
    kClosePath, {&kCloseAddressLine, 256}, kCloseMembers, sign_template::kClose,
    sign_template::kCloseWithPayFields, {&kCloseRequestLine, 2048}, TimeoutDiagnostic::kReturnValue,
    AnswerAfterRepost::kStandsWhenDoneOrGoingOn, {&kCloseAnswerLine, 2048},
    {&kCloseFailureLine, 2048}, &kAnswerTransferFailed, &kAnswerTransferFailed);

}  // namespace

// These return the very objects that the functions below run, so a check with RequestFits or
// AddressFits applies the same limits as the call itself.
const OperationDescription& BarcodePayOperation() { return kBarcodePay; }
const OperationDescription& PrePayOperation() { return kPrePay; }
const OperationDescription& RefundOperation() { return kRefund; }
const OperationDescription& QueryOperation() { return kQuery; }
const OperationDescription& CancelPayOperation() { return kCancelPay; }
const OperationDescription& ClosePayOperation() { return kClosePay; }

// A call whose texts do not fit returns kAnswerTooLong, whichever operation it is. For PrePay that
// shares "04" with a request not sent, and only return_msg separates them.
std::string BarcodePay(const OperationValues& values) { return RunOperation(kBarcodePay, values); }
std::string PrePay(const OperationValues& values) { return RunOperation(kPrePay, values); }
std::string Refund(const OperationValues& values) { return RunOperation(kRefund, values); }
std::string Query(const OperationValues& values) { return RunOperation(kQuery, values); }
std::string CancelPay(const OperationValues& values) { return RunOperation(kCancelPay, values); }
std::string ClosePay(const OperationValues& values) { return RunOperation(kClosePay, values); }

// None of the six descriptions uses this table. A description built on it needs a goods line,
// because a given goods_detail makes StartCall write one.
std::span<const MemberSpec> PrepayServiceMembers() { return kPrepayServiceMembers; }

}  // namespace qevopay
