// The library's own answers, for calls that end without an answer from the gateway, each named
// for what it tells the caller (the words of TransferOutcome: outcome unknown, not sent). Each
// text is made at load, so that answering a failed call never needs memory of its own. What
// each one means from each function stands in services/answer_meanings.h; the wrappers' copies
// are checked against that table.
#pragma once

#include <cstddef>
#include <string>

#include "support/gbk_text.h"

namespace qevopay {

// "03": the request may have reached the gateway and no answer came (TransferOutcome::
// kOutcomeUnknown); from a service also a query that never went out after its payment.
extern const GbkText kAnswerOutcomeUnknown;
// Nothing reached the gateway (TransferOutcome::kNotSent): "03" from BarcodePay and Query, "04"
// from PrePay and the services' payment, which a caller tells from an open outcome by it.
extern const GbkText kAnswerNotSent03;
extern const GbkText kAnswerNotSent04;
// "03": any failure of Refund, CancelPay and ClosePay, before or after the request went out.
extern const GbkText kAnswerTransferFailed;
// "04": the call's texts do not fit their areas; nothing was sent.
extern const GbkText kAnswerTooLong;
// PrepayService's "02" when no QR code was handed out: the prepayment answered without
// return_code, or with return_code "03" (the outcome-unknown answer or the gateway's own "03").
extern const GbkText kAnswerPrepayFailedNoReturnCode;
extern const GbkText kAnswerPrepayFailedReturnCode03;

// kBlankAnswerSize blanks: PayService's answer to a payment answered "01" with a result_code it
// does not know; PrepayService's to a prepayment not sent, answered with a return_code it does
// not know, or "01" without result_code. Either way nothing was polled.
inline constexpr std::size_t kBlankAnswerSize = 4095;
std::string BlankAnswer();

}  // namespace qevopay
