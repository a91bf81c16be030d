// The library's own work in one call, without the transfer: the flow's steps before the post
// (StartCall: build, sign, print, the address and request lines) and after it (FinishCall: the
// conversion and the answer line), with a prepared raw answer standing in for the post.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "gateway/operation_flow.h"
#include "support/transport.h"

namespace qevopay::bench {

// What the call made: the joined address, the request text it would post and its answer.
struct ComposedCall {
  std::string url;
  std::string body;
  std::string answer;
};

// Everything RunOperation does for `values` except the post, whose completed result is taken
// to be `received`; then the C frame's copy of the answer into a heap block of its own
// (freed here, where the library keeps it). Writes the same log lines. `in_place_of_post`, if
// given, runs where the library posts.
ComposedCall RunWithoutTransfer(const OperationDescription& operation,
                                const OperationValues& values, const ReceivedAnswer& received,
                                const std::function<void()>& in_place_of_post = {});

// A whole HTTP response as the transport hands it over: the body begins after the first empty
// line.
ReceivedAnswer AsReceived(const std::string& response);

// A request's members (key and value, in order, key_sign left out), read from its text.
using RequestMembers = std::vector<std::pair<std::string, std::string>>;
RequestMembers MembersOf(const std::string& request_text);

// Filling a sign template from the members and the token, and its key_sign.
std::string BuildAndSign(const char* sign_template, const RequestMembers& members,
                         std::string_view access_token);

// The request object built from its members and key_sign and printed (cJSON), as the body is
// made.
std::string PrintRequest(const RequestMembers& members, const std::string& key_sign);

}  // namespace qevopay::bench
