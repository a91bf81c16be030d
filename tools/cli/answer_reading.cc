/*
 * Reads an answer through the library's own reader and reduces it either to an exit status or to
 * whether the text is the library's own. Both functions share that one reading, so the same rules
 * decide each.
 */
#include "answer_reading.h"

#include "qevopay.hpp"

namespace qevopay_cli {
namespace {

qevopay::Answer Read(const char* function, const char* answer, const char* terminal_trace = "") {
  return qevopay::detail::ReadAnswer(function, answer, qevopay::Stamp{terminal_trace, ""});
}

}  // namespace

int AnswerExitStatus(const char* function, const char* answer, const char* terminal_trace) {
  switch (Read(function, answer, terminal_trace).meaning()) {
    case qevopay::Meaning::paid:
    case qevopay::Meaning::qr_code_made:
    case qevopay::Meaning::done:
      return kDoneStatus;
    case qevopay::Meaning::failed:
    case qevopay::Meaning::refused:
      return kFailedStatus;
    case qevopay::Meaning::not_sent:
      return kNotSentStatus;
    case qevopay::Meaning::too_long:
      return kTooLongStatus;
    // Leaves the switch for the last return, which also takes a value outside the listed ones, so
    // an unforeseen meaning never exits as done.
    case qevopay::Meaning::unknown:
      break;
  }
  return kOutcomeUnknownStatus;
}

bool IsLibraryAnswer(const char* function, const char* answer) {
  const qevopay::Kind kind = Read(function, answer).kind();
  return kind != qevopay::Kind::gateway && kind != qevopay::Kind::not_json &&
         kind != qevopay::Kind::blank;
}

}  // namespace qevopay_cli
