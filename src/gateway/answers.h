// The library's own answers, for calls that end without an answer from the gateway. Each is
// made at load, so that answering a failed call never needs memory of its own.
#pragma once

#include "support/gbk_text.h"

namespace qevopay {

// 03: the request may have reached the gateway and no answer came.
extern const GbkText kAnswerNoReply;
// Nothing reached the gateway: 03 for BarcodePay and Query, 04 for PrePay and for the
// services, which tell it from an open outcome.
extern const GbkText kAnswerRequestFailed03;
extern const GbkText kAnswerRequestFailed04;
// 03: any failure of Refund, CancelPay and ClosePay, and a failed call of theirs.
extern const GbkText kAnswerNetworkRequest;
// 04: the call's texts do not fit their areas; nothing was sent.
extern const GbkText kAnswerOversize;

}  // namespace qevopay
