// The blocks that hold the answers handed to callers. A block is never freed, reused or
// changed once handed out.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "support/local_text.h"

namespace qevopay {

// A new heap block holding `text` and its NUL, or nullptr when none can be had.
const char* NewAnswerBlock(std::string_view text);

// Runs `call` and hands its answer out in a block of its own. Nothing thrown gets past: any
// failure answers `unknown_outcome`, in a block of its own or, where none can be had, the
// static copy of it.
const char* AnswerCall(const LocalText& unknown_outcome, const std::function<std::string()>& call);

// The answers to a call that failed in a way that leaves its outcome unknown.
const LocalText& UnknownOutcomeNoReply();         // BarcodePay, Query, PrePay, the services
const LocalText& UnknownOutcomeNetworkRequest();  // Refund, CancelPay, ClosePay

}  // namespace qevopay
