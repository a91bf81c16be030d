/*
 * Holds the fixed answers as short JSON texts of return_code and return_msg, and builds the blank
 * one anew on each call.
 */
#include "gateway/answers.h"

namespace qevopay {

const GbkText kAnswerOutcomeUnknown(R"({"return_code":"03","return_msg":"返回网络异常"})");
// Same message as kAnswerNotSent04, so only return_code tells the two apart.
const GbkText kAnswerNotSent03(R"({"return_code":"03","return_msg":"请求网络异常"})");
const GbkText kAnswerNotSent04(R"({"return_code":"04","return_msg":"请求网络异常"})");
const GbkText kAnswerTransferFailed(R"({"return_code":"03","return_msg":"网络请求异常"})");
const GbkText kAnswerTooLong(R"({"return_code":"04","return_msg":"请求参数超长"})");
const GbkText kAnswerPrepayFailedNoReturnCode(
    R"({"return_code":"02","return_msg":"prepay预支付异常:return_code为空"})");
const GbkText kAnswerPrepayFailedReturnCode03(
    R"({"return_code":"02","return_msg":"prepay预支付异常:return_code异常"})");

std::string BlankAnswer() { return std::string(kBlankAnswerSize, ' '); }

}  // namespace qevopay
