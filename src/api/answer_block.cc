#include "api/answer_block.h"

#include <cstdlib>
#include <cstring>

namespace qevopay {
namespace {

// Made at load, so that the answer to a failed call never needs memory of its own.
const GbkText kUnknownOutcomeNoReply(R"({"return_code":"03","return_msg":"返回网络异常"})");
const GbkText kUnknownOutcomeNetworkRequest(
    R"({"return_code":"03","return_msg":"网络请求异常"})");

}  // namespace

const char* NewAnswerBlock(std::string_view text) noexcept {
  auto* block = static_cast<char*>(std::malloc(text.size() + 1));
  if (block == nullptr) return nullptr;
  std::memcpy(block, text.data(), text.size());
  block[text.size()] = '\0';
  return block;
}

const char* UnknownOutcomeBlock(const GbkText& unknown_outcome) noexcept {
  if (const char* block = NewAnswerBlock(unknown_outcome.str())) return block;
  return unknown_outcome.c_str();
}

const GbkText& UnknownOutcomeNoReply() { return kUnknownOutcomeNoReply; }

const GbkText& UnknownOutcomeNetworkRequest() { return kUnknownOutcomeNetworkRequest; }

}  // namespace qevopay
