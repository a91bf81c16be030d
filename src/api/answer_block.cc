/*
 * Copies answers into malloc memory, which reports failure as null instead of throwing, as these
 * noexcept functions need.
 */
#include "api/answer_block.h"

#include <cstdlib>
#include <cstring>

namespace qevopay {
const char* NewAnswerBlock(std::string_view text) noexcept {
  // One byte more than the text for the NUL: a text of 3 bytes takes 4.
  auto* block = static_cast<char*>(std::malloc(text.size() + 1));
  if (block == nullptr) return nullptr;
  std::memcpy(block, text.data(), text.size());
  block[text.size()] = '\0';
  return block;
}

const char* UnknownOutcomeBlock(const GbkText& unknown_outcome) noexcept {
  if (const char* block = NewAnswerBlock(unknown_outcome.str())) return block;
  // The static text needs no new memory, so this step cannot fail.
  return unknown_outcome.c_str();
}

}  // namespace qevopay
