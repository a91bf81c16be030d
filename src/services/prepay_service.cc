#include "services/prepay_service.h"

#include <atomic>
#include <cstring>

#include "gateway/operations.h"
#include "services/pay_service.h"
#include "services/polling.h"
#include "support/answer_field.h"
#include "support/daily_log.h"

namespace qevopay {
namespace {

constexpr std::size_t kQueryAddressArea = 128;
// Room for merchant_no, terminal_id and access_token in the 512-byte sign area of a query by
// order number: the template's 124 fixed bytes, a 32-byte trace, a 14-byte time, a 64-byte
// out_trade_no and the NUL.
constexpr std::size_t kQueryCredentialsLimit = 512 - 1 - 124 - 32 - 14 - 64;

const GbkText kPrePayFailureLine("[%s] ------ PrePay返回:%s\n");

const GbkText kNoReturnCodeLine("[%s] ------ 预支付异常:return_code为空\n");
const GbkText kNoReturnCodeAnswer(
    R"({"return_code":"02","return_msg":"prepay预支付异常:return_code为空"})");
const GbkText kSuccessLine("[%s] ------ prepay预支付成功，返回二维码串:%s\n");
const GbkText kFailedLine("[%s] ------ prepayResult支付返回: 预支付失败\n");
const GbkText kReturnCode02Line(
    "[%s] ------ prepayResult支付返回: 预支付通讯失败，return_code=02\n");
const GbkText kReturnCode03Line("[%s] ------ 预支付失败，或支付网络异常(return_code异常)\n");
const GbkText kReturnCode03Answer(
    R"({"return_code":"02","return_msg":"prepay预支付异常:return_code异常"})");

const GbkText kQuery04("[%s] ------ 03支付中query查询请求网络异常:%s\n");
const GbkText kQuery03("[%s] ------ 03支付中query查询返回网络异常:%s\n");
const GbkText kQuery02("[%s] ------ 03支付中query查询返回：return_code=02\n");
const GbkText kQuery01Paying(
    "[%s] ------ 03支付中query查询返回：result_code=03支付中,继续查询\n");
const GbkText kQuery01Failed("[%s] ------ 03支付中query查询返回：result_code=02\n");
const GbkText kQuery01Unknown("[%s] ------ 03支付中query查询返回：result_code=99\n");
const GbkText kQuery01Paid("[%s] ------ 03支付中query查询01返回结果:result_code=01\n");
const GbkText kQueryTimeout("[%s] ------ 03支付中query查询超时\n");

const PollingRow kPrepayRows[] = {
    {.return_code = "04", .cost = 5, .line = {&kQuery04, 256}},
    {.return_code = "03", .cost = 5, .line = {&kQuery03, 256}},
    {.return_code = "02", .cost = kStops, .line = {&kQuery02, 1024}},
    {.return_code = "01", .result_code = "03", .cost = 1, .line = {&kQuery01Paying, 1024}},
    {.return_code = "01", .result_code = "02", .cost = kStops, .line = {&kQuery01Failed, 1024}},
    {.return_code = "01", .result_code = "99", .cost = kStops, .line = {&kQuery01Unknown, 1024}},
    {.return_code = "01", .result_code = "01", .cost = kStops, .line = {&kQuery01Paid, 1024}},
    {.return_code = "01", .cost = 0, .line = {}},
    {.cost = 0, .line = {}},
};

const PollingDescription kPrepayPolling{
    .budget = 15,
    .pause_before_query_ms = 300,
    .pause_after_cycle_ms = 4500,
    .query_by = QueryBy::kOutTradeNoFromAnswer,
    .searches_return_code = false,
    .reads_return_msg = false,
    .return_code_01_line = {},
    .rows = kPrepayRows,
    .timeout_line = {&kQueryTimeout, 1024},
};

bool CallFits(const OperationValues& values, const std::string& query_address) {
  const auto length = [](const char* text) { return std::strlen(text); };
  return query_address.size() + 1 <= kQueryAddressArea &&
         length(values.merchant_no) + length(values.terminal_id) + length(values.access_token) <=
             kQueryCredentialsLimit &&
         RequestFits(DoPrePayOperation(), values);
}

// Copies the QR-code text so that a reader on another thread that sees the first byte
// non-zero (acquire) sees the whole text: everything after the first byte goes first, the
// first byte last with release ordering.
void PublishQrCode(char* buffer, const std::string& text) {
  if (buffer == nullptr) return;
  const std::size_t length = std::min(text.size(), kQrCodeBufferSize - 1);
  if (length > 1) std::memcpy(buffer + 1, text.data() + 1, length - 1);
  if (length > 0) buffer[length] = '\0';
  std::atomic_ref<char>(buffer[0]).store(length > 0 ? text[0] : '\0', std::memory_order_release);
}

}  // namespace

std::string PrepayService(const OperationValues& values, char* qr_code) {
  const std::string query_address = std::string(values.address) + kQueryPath;
  if (!CallFits(values, query_address)) {
    WriteLogLine(4096, kPrePayFailureLine, OversizeAnswer().str());
    return std::string(OversizeAnswer().str());
  }

  std::string prepayment_answer = DoPrePay(values);
  if (!Contains(prepayment_answer, "return_code")) {
    WriteLogLine(64, kNoReturnCodeLine);
    return std::string(kNoReturnCodeAnswer.str());
  }
  const std::string return_code = GetAnswerField("return_code", prepayment_answer);
  if (return_code == "02") {
    WriteLogLine(256, kReturnCode02Line);
    return prepayment_answer;
  }
  if (return_code == "03") {
    WriteLogLine(256, kReturnCode03Line);
    return std::string(kReturnCode03Answer.str());
  }
  if (return_code != "01" || !Contains(prepayment_answer, "result_code")) return BlankAnswer();
  if (GetAnswerField("result_code", prepayment_answer) != "01") {
    WriteLogLine(256, kFailedLine);
    return prepayment_answer;
  }

  const std::string qr_text = GetAnswerField("qr_code", prepayment_answer);
  PublishQrCode(qr_code, qr_text);
  WriteLogLine(256, kSuccessLine, qr_text);

  const PollingSubject subject{
      .merchant_no = values.merchant_no,
      .terminal_id = values.terminal_id,
      .access_token = values.access_token,
      .query_address = query_address.c_str(),
      .pay_trace = "",
      .pay_time = "",
      .first_answer = prepayment_answer,
  };
  return RunPolling(kPrepayPolling, subject);
}

}  // namespace qevopay
