// One HTTP POST of a JSON text through libcurl's easy interface, with every byte the server
// sent handed back (status lines and headers first). libcurl's one-time global set-up is in
// curl_global.h, the masking of its verbose trace in trace_masking.h.
#pragma once

#include <cstddef>
#include <string>

namespace qevopay {

enum class TransferOutcome {
  kCompleted,       // an answer arrived, whatever its HTTP status
  kNotSent,         // nothing can have reached the gateway
  kOutcomeUnknown,  // timed out, or failed after the request may have reached the gateway
};

// Whether a transfer that timed out says so on standard error with its return value
// ("返回值:28"), as every failure without a line of its own does.
enum class TimeoutDiagnostic { kNone, kReturnValue };

// The most a transfer keeps of what arrives, headers and body together. A gateway that sends
// more ends the transfer as a failure after the request went out.
inline constexpr std::size_t kAnswerLimit = 1024 * 1024;

// Everything one transfer received, in arrival order.
struct ReceivedAnswer {
  std::string text;
  // Where the body of the last response begins: what lies before it are the status lines and
  // header blocks of every response libcurl passed on.
  std::size_t body_offset = 0;
  // libcurl followed at least one redirect: the request went out again (or, after a 303, was
  // fetched), so the gateway may have taken the first post and answered only the repeat.
  bool followed_redirect = false;
};

// Posts `body` (up to its NUL) to `url`, which must be http or https; redirects are followed
// within those two, never from https to http. On kCompleted `answer` holds what arrived;
// otherwise it is left empty and, but for a time-out with TimeoutDiagnostic::kNone, one
// diagnostic line has gone to standard error.
TransferOutcome PostJson(const char* url, const char* body, TimeoutDiagnostic timeout_diagnostic,
                         ReceivedAnswer* answer);

// libcurl's write callback: appends the chunk to the std::string at `answer`. Returns the
// chunk's size, or 0, which ends the transfer, when it cannot be stored or would take the
// answer past kAnswerLimit.
std::size_t CollectChunk(char* data, std::size_t size, std::size_t count, void* answer);

}  // namespace qevopay
