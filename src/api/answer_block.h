// The blocks that hold the answers handed to callers. A block is never freed, reused or
// changed once handed out.
#pragma once

#include <string>
#include <string_view>

#include "support/gbk_text.h"

namespace qevopay {

// A new heap block holding `text` and its NUL, or nullptr when none can be had.
const char* NewAnswerBlock(std::string_view text) noexcept;

// `unknown_outcome` in a block of its own or, where none can be had, its static copy.
const char* UnknownOutcomeBlock(const GbkText& unknown_outcome) noexcept;

// Runs `call` and hands its answer out in a block of its own. Nothing thrown gets past: any
// failure answers `unknown_outcome`. A template, so that taking the call allocates nothing
// outside the try.
template <typename Call>
const char* AnswerCall(const GbkText& unknown_outcome, Call&& call) noexcept {
  try {
    const std::string answer = call();
    if (const char* block = NewAnswerBlock(answer)) return block;
  } catch (...) {
    // Falls through to the answer for an unknown outcome.
  }
  return UnknownOutcomeBlock(unknown_outcome);
}

}  // namespace qevopay
