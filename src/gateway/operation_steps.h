// The steps of the one flow around its post, apart so that the benchmark can run the library's
// own work without the transfer. Only the flow (operation_flow.cc) and the benchmark
// (bench/library_work.cc) include this header; everything else calls RunOperation.
#pragma once

#include <string>

#include "gateway/operation_flow.h"
#include "support/json_holder.h"
#include "support/transport.h"

namespace qevopay {

// A call's request, built, signed and logged, ready to post.
struct OutgoingRequest {
  bool fits = false;  // false: refused, the failure line written, nothing to post
  std::string url;
  JsonText body;
};

// The steps of a call before the post: the address, goods and request lines written and the
// request text made; or, when the call's texts do not fit, its failure line.
OutgoingRequest StartCall(const OperationDescription& operation, const OperationValues& values);

// The steps after the post: the answer (from the body of the last response) converted to GBK
// and its line, or the failure answer for the transport's outcome and its line. An answer that
// does not stand after a re-post keeps its line, followed by the failure line of an outcome
// that is unknown. The call's payment code, if any, stands masked in the lines.
std::string FinishCall(const OperationDescription& operation, const OperationValues& values,
                       TransferOutcome outcome, const ReceivedAnswer& received);

}  // namespace qevopay
