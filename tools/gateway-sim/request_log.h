// What the simulator writes about each request it serves: the line on standard output and the
// JSON record of --request-log. Neither ever holds an access_token or a whole payment code.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace qevopay::gateway_sim {

// The text with every C0 control, DEL and C1 control (U+0080 to U+009F, as UTF-8) written as
// its "\u00XX" escape, so that what a stranger sends never reaches a terminal as a control
// sequence. Other bytes are kept.
std::string EscapeControls(std::string_view text);

// A value as it may stand in a request line: at most 64 bytes, controls escaped.
std::string LineValue(std::string_view value);

// One line of --request-log:
//   {"path":"...","members":{...},"status":200,"reply":"01/01 支付成功"}
// `members` as the body carried them (none when it was no JSON object), auth_no masked and any
// member named access_token left out; `status` null when the connection was dropped unanswered;
// `reply` the summary of the answer as the request line ends. Controls are escaped as above.
std::string RequestRecord(std::string_view path,
                          const std::map<std::string, std::string, std::less<>>& members,
                          std::optional<int> status, std::string_view reply);

}  // namespace qevopay::gateway_sim
