#include "services/prepay_service.h"

#include <atomic>
#include <cstring>

#include "gateway/answers.h"
#include "gateway/operation_flow.h"
#include "gateway/signature.h"
#include "services/paying_polling.h"
#include "services/polling.h"
#include "services/service_requests.h"
#include "support/answer_field.h"
#include "support/daily_log.h"
#include "support/time_text.h"

namespace qevopay {
namespace {

// Room for merchant_no, terminal_id and access_token in the 512-byte sign area of a query by
// order number: the template's fixed bytes, the query's trace and time, an out_trade_no as
// long as an answer field can be, and the NUL.
constexpr std::size_t kQueryCredentialsLimit = 512 - 1 - FixedBytesOf(sign_template::kQuery) -
                                               kTraceNoLength - kTerminalTimeLength -
                                               kAnswerFieldLimit;
static_assert(kQueryCredentialsLimit == 277);

const GbkText kNoReturnCodeText("[%s] ------ 预支付异常:return_code为空\n");
const LineSpec kNoReturnCodeLine{&kNoReturnCodeText, 64};
const GbkText kSuccessText("[%s] ------ prepay预支付成功，返回二维码串:%s\n");
const LineSpec kSuccessLine{&kSuccessText, 256};
const GbkText kFailedText("[%s] ------ prepayResult支付返回: 预支付失败\n");
const LineSpec kFailedLine{&kFailedText, 256};
const GbkText kReturnCode02Text(
    "[%s] ------ prepayResult支付返回: 预支付通讯失败，return_code=02\n");
const LineSpec kReturnCode02Line{&kReturnCode02Text, 256};
const GbkText kReturnCode03Text("[%s] ------ 预支付失败，或支付网络异常(return_code异常)\n");
const LineSpec kReturnCode03Line{&kReturnCode03Text, 256};

const PollingRow kPrepayRows[] = {
    {.match = {.return_code = "04"}, .cost = 5, .line = kPayingQuery04Line},
    {.match = {.return_code = "03"}, .cost = 5, .line = kPayingQuery03Line},
    {.match = {.return_code = "02"}, .cost = kStops, .line = kPayingQuery02Line},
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
    .result_rows = PayingQueryResultRows(),
    .timeout_line = kPayingQueryTimeoutLine,
};

bool CallFits(const OperationValues& values) {
  const auto length = [](const char* text) { return std::strlen(text); };
  return AddressFits(DoQueryOperation(), values) &&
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
  // For 64 bytes of text, bytes 1 to 63 are copied here, the NUL goes to index 64 and byte 0
  // follows. An empty text only sets byte 0 to NUL.
  if (length > 1) std::memcpy(buffer + 1, text.data() + 1, length - 1);
  if (length > 0) buffer[length] = '\0';
  std::atomic_ref<char>(buffer[0]).store(length > 0 ? text[0] : '\0', std::memory_order_release);
}

}  // namespace

std::string PrepayService(const OperationValues& values, char* qr_code) {
  if (!CallFits(values)) {
    WriteLine(DoPrePayOperation().failure_line, kAnswerTooLong.str());
    return std::string(kAnswerTooLong.str());
  }

  std::string prepayment_answer = DoPrePay(values);
  if (!Contains(prepayment_answer, "return_code")) {
    WriteLine(kNoReturnCodeLine);
    return std::string(kAnswerPrepayFailedNoReturnCode.str());
  }
  const std::string return_code = GetAnswerField("return_code", prepayment_answer);
  if (return_code == "02") {
    WriteLine(kReturnCode02Line);
    return prepayment_answer;
  }
  if (return_code == "03") {
    WriteLine(kReturnCode03Line);
    return std::string(kAnswerPrepayFailedReturnCode03.str());
  }
  // Not sent ("04"), a return_code the service does not know, or "01" without result_code: no QR
  // code was handed out and nothing is polled; the answer is blank, without a line.
  if (return_code != "01" || !Contains(prepayment_answer, "result_code")) return BlankAnswer();
  if (GetAnswerField("result_code", prepayment_answer) != "01") {
    WriteLine(kFailedLine);
    return prepayment_answer;
  }

  // A code that cannot be read is never handed over: a till shows the buffer once its first
  // byte is set, and a blank code cannot be paid.
  const std::string qr_text = GetAnswerField("qr_code", prepayment_answer);
  if (!qr_text.empty() && qr_text != kMissingFieldValue) PublishQrCode(qr_code, qr_text);
  WriteLine(kSuccessLine, qr_text);

  const PollingSubject subject{
      .merchant_no = values.merchant_no,
      .terminal_id = values.terminal_id,
      .access_token = values.access_token,
      .base_address = values.address,
      .pay_trace = "",
      .pay_time = "",
      .first_answer = prepayment_answer,
  };
  return RunPolling(kPrepayPolling, subject);
}

}  // namespace qevopay
