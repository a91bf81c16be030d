// What the command line makes of an answer: the reading of qevopay.hpp, whose tests check it
// against the library's own table of what each answer means per function, turned into the
// program's exit status.
#pragma once

namespace qevopay_cli {

// The exit statuses of an answer; 1 and 2 are the program's own errors.
enum AnswerStatus {
  kDoneStatus = 0,            // paid, QR code made, refunded, cancelled or closed
  kOutcomeUnknownStatus = 3,  // query by the stamp before charging again or giving up
  kNotSentStatus = 4,         // nothing reached the gateway: the call may be made again
  kFailedStatus = 5,          // failed or refused: nothing charged, nothing done
  kTooLongStatus = 6,         // refused by the library before anything was sent
};

// The exit status for what `answer` means from `function` ("BarcodePay", ..., the C name),
// sent with `terminal_trace` (UTF-8): a service's refusal is its own only where it names it.
int AnswerExitStatus(const char* function, const char* answer, const char* terminal_trace);

// Whether `answer` is one of the library's own texts for `function`: those are GBK whatever
// the local character set, the gateway's come in the local one.
bool IsLibraryAnswer(const char* function, const char* answer);

}  // namespace qevopay_cli
