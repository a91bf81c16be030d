// The exported C functions: each maps its positional parameters to the core's named values,
// applies the null rules, and hands the answer out through AnswerCall.
#include "api/answer_block.h"
#include "gateway/answers.h"
#include "gateway/operations.h"
#include "qevopay.h"
#include "services/pay_service.h"
#include "services/prepay_service.h"

namespace {

using qevopay::AnswerCall;
using qevopay::OperationValues;

// A null pointer where a text is required counts as the empty text.
const char* Given(const char* text) { return text != nullptr ? text : ""; }

// The values every call carries.
OperationValues Common(const char* merchant_no, const char* terminal_id, const char* terminal_trace,
                       const char* terminal_time, const char* access_token,
                       const char* base_address) {
  // Members not set below keep their defaults: empty texts, and null for pay_trace and pay_time.
  // The struct holds pointers and copies no text, so the caller's texts must stay valid and
  // unchanged until the exported function returns.
  OperationValues values;
  values.merchant_no = Given(merchant_no);
  values.terminal_id = Given(terminal_id);
  values.terminal_trace = Given(terminal_trace);
  values.terminal_time = Given(terminal_time);
  values.access_token = Given(access_token);
  // A null address becomes the empty text, so Build, when the operation has a path, makes a URL
  // that is the path alone.
  values.address = Given(base_address);
  return values;
}

// BarcodePay's and PayService's values.
OperationValues Payment(const char* merchant_no, const char* terminal_id,
                        const char* terminal_trace, const char* terminal_time, const char* auth_no,
                        const char* total_fee, const char* goods_detail, const char* access_token,
                        const char* base_address) {
  // All parameters are of type const char*, so two swapped arguments still compile. The order has
  // to be checked by eye against Common's list, here and in the other helpers.
  OperationValues values =
      Common(merchant_no, terminal_id, terminal_trace, terminal_time, access_token, base_address);
  values.auth_no = Given(auth_no);
  values.total_fee = Given(total_fee);
  // Null and empty goods are the same from here on: either way SignCondition::kGoodsDetailGiven
  // does not hold, and a member marked kWhenNotEmpty is left out.
  values.goods_detail = Given(goods_detail);
  return values;
}

// PrePay's and PrepayService's values.
OperationValues Prepayment(const char* pay_type, const char* merchant_no, const char* terminal_id,
                           const char* terminal_trace, const char* terminal_time,
                           const char* total_fee, const char* order_body, const char* notify_url,
                           const char* attach, const char* goods_detail, const char* access_token,
                           const char* base_address) {
  OperationValues values =
      Common(merchant_no, terminal_id, terminal_trace, terminal_time, access_token, base_address);
  values.pay_type = Given(pay_type);
  values.total_fee = Given(total_fee);
  values.order_body = Given(order_body);
  values.notify_url = Given(notify_url);
  values.attach = Given(attach);
  // PrePay passes nullptr for the goods, which Given turns into the empty text here; PrepayService
  // passes what its caller gave.
  values.goods_detail = Given(goods_detail);
  return values;
}

// The values of Query, CancelPay and ClosePay, and Refund's but its fee. Null pay fields stay null:
// "not given".
OperationValues Lookup(const char* merchant_no, const char* terminal_id, const char* terminal_trace,
                       const char* terminal_time, const char* out_trade_no, const char* pay_trace,
                       const char* pay_time, const char* access_token, const char* base_address) {
  OperationValues values =
      Common(merchant_no, terminal_id, terminal_trace, terminal_time, access_token, base_address);
  // A null order number becomes empty, so a sign fill under SignCondition::kOutTradeNoGiven does
  // not apply to it.
  values.out_trade_no = Given(out_trade_no);
  // Given must not be used on these two. PayFieldsRule::kBothNotNull counts an empty text as
  // given, so with pay_trace null and pay_time "1" the pay fields are unused, but a pay_trace
  // turned into "" would switch them on.
  values.pay_trace = pay_trace;
  values.pay_time = pay_time;
  return values;
}

}  // namespace

extern "C" {

const char* QEVOPAY_CALL BarcodePay(const char* merchant_no, const char* terminal_id,
                                    const char* terminal_trace, const char* terminal_time,
                                    const char* auth_no, const char* total_fee,
                                    const char* goods_detail, const char* access_token,
                                    const char* base_address) {
  return AnswerCall(qevopay::kAnswerOutcomeUnknown, [&] {
    return qevopay::BarcodePay(Payment(merchant_no, terminal_id, terminal_trace, terminal_time,
                                       auth_no, total_fee, goods_detail, access_token,
                                       base_address));
  });
}

const char* QEVOPAY_CALL PrePay(const char* pay_type, const char* merchant_no,
                                const char* terminal_id, const char* terminal_trace,
                                const char* terminal_time, const char* total_fee,
                                const char* order_body, const char* notify_url, const char* attach,
                                const char* /*goods_detail: not sent*/, const char* access_token,
                                const char* base_address) {
  return AnswerCall(qevopay::kAnswerOutcomeUnknown, [&] {
    return qevopay::PrePay(Prepayment(
        pay_type, merchant_no, terminal_id, terminal_trace, terminal_time, total_fee, order_body,
        notify_url, attach, /*goods_detail: not sent*/ nullptr, access_token, base_address));
  });
}

const char* QEVOPAY_CALL Refund(const char* merchant_no, const char* terminal_id,
                                const char* terminal_trace, const char* terminal_time,
                                const char* refund_fee, const char* out_trade_no,
                                const char* pay_trace, const char* pay_time,
                                const char* access_token, const char* base_address) {
  return AnswerCall(qevopay::kAnswerTransferFailed, [&] {
    OperationValues values = Lookup(merchant_no, terminal_id, terminal_trace, terminal_time,
                                    out_trade_no, pay_trace, pay_time, access_token, base_address);
    values.refund_fee = Given(refund_fee);
    return qevopay::Refund(values);
  });
}

const char* QEVOPAY_CALL Query(const char* merchant_no, const char* terminal_id,
                               const char* terminal_trace, const char* terminal_time,
                               const char* pay_trace, const char* pay_time,
                               const char* out_trade_no, const char* access_token,
                               const char* base_address) {
  return AnswerCall(qevopay::kAnswerOutcomeUnknown, [&] {
    return qevopay::Query(Lookup(merchant_no, terminal_id, terminal_trace, terminal_time,
                                 out_trade_no, pay_trace, pay_time, access_token, base_address));
  });
}

const char* QEVOPAY_CALL CancelPay(const char* merchant_no, const char* terminal_id,
                                   const char* terminal_trace, const char* terminal_time,
                                   const char* out_trade_no, const char* pay_trace,
                                   const char* pay_time, const char* access_token,
                                   const char* base_address) {
  return AnswerCall(qevopay::kAnswerTransferFailed, [&] {
    return qevopay::CancelPay(Lookup(merchant_no, terminal_id, terminal_trace, terminal_time,
                                     out_trade_no, pay_trace, pay_time, access_token,
                                     base_address));
  });
}

const char* QEVOPAY_CALL ClosePay(const char* merchant_no, const char* terminal_id,
                                  const char* terminal_trace, const char* terminal_time,
                                  const char* out_trade_no, const char* pay_trace,
                                  const char* pay_time, const char* access_token,
                                  const char* base_address) {
  return AnswerCall(qevopay::kAnswerTransferFailed, [&] {
    return qevopay::ClosePay(Lookup(merchant_no, terminal_id, terminal_trace, terminal_time,
                                    out_trade_no, pay_trace, pay_time, access_token, base_address));
  });
}

const char* QEVOPAY_CALL PayService(const char* merchant_no, const char* terminal_id,
                                    const char* terminal_trace, const char* terminal_time,
                                    const char* auth_no, const char* total_fee,
                                    const char* goods_detail, const char* access_token,
                                    const char* base_address) {
  return AnswerCall(qevopay::kAnswerOutcomeUnknown, [&] {
    return qevopay::PayService(Payment(merchant_no, terminal_id, terminal_trace, terminal_time,
                                       auth_no, total_fee, goods_detail, access_token,
                                       base_address));
  });
}

const char* QEVOPAY_CALL PrepayService(const char* pay_type, const char* merchant_no,
                                       const char* terminal_id, const char* terminal_trace,
                                       const char* terminal_time, const char* total_fee,
                                       const char* order_body, const char* notify_url,
                                       const char* attach, const char* goods_detail,
                                       const char* access_token, const char* base_address,
                                       char* qr_code) {
  return AnswerCall(qevopay::kAnswerOutcomeUnknown, [&] {
    return qevopay::PrepayService(
        Prepayment(pay_type, merchant_no, terminal_id, terminal_trace, terminal_time, total_fee,
                   order_body, notify_url, attach, goods_detail, access_token, base_address),
        qr_code);
  });
}

}  // extern "C"
