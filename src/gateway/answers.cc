/*
 * Defines the fixed JSON answers. Three share code 03 and two share 04, and one message appears
 * under both, so only code and message together identify an answer.
 */
#include "gateway/answers.h"

namespace qevopay {

const GbkText kAnswerNoReply(R"({"return_code":"03","return_msg":"返回网络异常"})");
const GbkText kAnswerRequestFailed03(R"({"return_code":"03","return_msg":"请求网络异常"})");
const GbkText kAnswerRequestFailed04(R"({"return_code":"04","return_msg":"请求网络异常"})");
const GbkText kAnswerNetworkRequest(R"({"return_code":"03","return_msg":"网络请求异常"})");
const GbkText kAnswerOversize(R"({"return_code":"04","return_msg":"请求参数超长"})");

}  // namespace qevopay
