// What each answer means, per function. One answer text can mean different things from
// different functions: "请求网络异常" says that BarcodePay's request never reached the gateway,
// but from a service, whose payment may have gone out before the query that failed, it says
// nothing about the payment. This table is the one place that says it, with the library's own
// texts of gateway/answers.h. Every copy outside the core takes its list from here and is
// checked against it both ways, through answer_meanings_dump where it is not C++: qevopay.hpp
// and the command line (tests/services/answer_meanings_test.cc), the Python package
// (python/tests/test_answers.py), the Node.js package (node/test/answers.test.js) and the
// README's table (tests/docs/answer_tables_test.py). A new copy joins them with a test of its
// own against the dump.
#pragma once

#include <span>
#include <string_view>

namespace qevopay {

// What the till may conclude from an answer.
enum class AnswerMeaning {
  kPaid,        // the customer's money is taken (for Query: the order asked about is paid)
  kQrCodeMade,  // PrePay: the QR code is made; nothing is paid yet
  kDone,        // Refund, CancelPay, ClosePay: applied
  kFailed,      // the gateway holds the order failed or not paid; nothing was charged
  kRefused,     // the gateway refused the request and did nothing
  kUnknown,     // the outcome is open: query by the stamp before charging again or giving up
  kNotSent,     // nothing reached the gateway; the call may be made again
  kTooLong,     // refused by the library before anything was sent
};

// Where an answer comes from, as a caller tells it.
enum class AnswerSource {
  kLibrary,  // one of the library's own texts, matched byte for byte (GBK)
  kBlank,    // the services' blank answer (4095 blanks)
  kGateway,  // a JSON object from the gateway, matched by its codes
  kOther,    // any other answer: codes no row names, no return_code, no JSON
};

struct AnswerMeaningRow {
  const char* function = nullptr;  // the exported function's name
  AnswerSource source = AnswerSource::kOther;
  // kLibrary: the answer's text in GBK.
  std::string_view text{};
  // kLibrary: the name of the library's answer, as the wrappers' Kind names it ("unknown",
  // "not sent", "transfer failed", "too long", "prepay failed"); for kBlank "blank".
  const char* kind = nullptr;
  // kGateway: the codes matched; nullptr matches any. result_code is compared for return_code
  // "01" only; return_msg (UTF-8) only where a row names it.
  const char* return_code = nullptr;
  const char* result_code = nullptr;
  const char* return_msg = nullptr;
  // kGateway: matches only an answer whose terminal_trace is the call's own (the payment's or
  // the prepayment's). A service hands back its last query's answer too, which carries the
  // query's trace: so a refusal that names the call's trace is the call's own.
  bool echoes_call_trace = false;
  AnswerMeaning meaning = AnswerMeaning::kUnknown;
  // What the answer says for this function, in the caller's words.
  const char* note = nullptr;
};

// Every row, grouped by function in the order of qevopay.h. Within a function a caller
// takes the first row that matches: the library's texts and the blank answer first, then the
// gateway's codes, then kOther.
std::span<const AnswerMeaningRow> AnswerMeanings();

// "paid", "QR code made", "done", "failed", "refused", "outcome unknown", "not sent",
// "too long".
const char* MeaningName(AnswerMeaning meaning);

}  // namespace qevopay
