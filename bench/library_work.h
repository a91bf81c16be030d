// The library's own work in one call, without the transfer: the steps RunOperation takes
// (build and sign, print, the log lines, the conversions) composed from the core's pieces and
// the operation's own description, with a prepared raw answer standing in for the post. The
// flow itself has no seam for the transfer, and the benchmarks add none: they compose.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "gateway/operation.h"

namespace qevopay::bench {

// What the composed call made: the joined address, the request text it would post and its
// answer.
struct ComposedCall {
  std::string url;
  std::string body;
  std::string answer;
};

// Everything RunOperation does for `values` except HttpPostJson/HttpPostJsonSimple, whose
// completed result is taken to be `raw_answer`; then the C frame's copy of the answer into a
// heap block of its own (freed here, where the library keeps it). Writes the same log lines.
ComposedCall RunWithoutTransfer(const OperationDescription& operation,
                                const OperationValues& values, std::string_view raw_answer);

// The first step alone: the joined address, the members and the sign text, then key_sign.
std::string BuildAndSign(const OperationDescription& operation, const OperationValues& values);

// The request's members (key and value, in order) as the first step makes them.
using RequestMembers = std::vector<std::pair<std::string, std::string>>;
RequestMembers MembersOf(const OperationDescription& operation, const OperationValues& values);

// The request object built from its members and key_sign and printed (cJSON), as the body is
// made.
std::string PrintRequest(const RequestMembers& members, const std::string& key_sign);

}  // namespace qevopay::bench
