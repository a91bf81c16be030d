// One HTTP POST of a JSON text through libcurl's easy interface, with every byte the server
// sent handed back (status lines and headers first), and libcurl's one-time global set-up.
#pragma once

#include <cstddef>
#include <string>

namespace qevopay {

enum class TransferOutcome {
  kCompleted = 0,  // whatever the HTTP status
  kFailed = 2,     // nothing can have reached the gateway
  kTimedOut = 3,   // timed out, or failed after the request may have reached the gateway
};

// Returns once curl_global_init has run in this process; the first caller runs it under the
// library mutex, later callers take no lock.
void EnsureCurlGlobalInit();

// curl_global_cleanup, once, if the set-up ran; for the library's unload.
void ReleaseCurlGlobal();

// Posts `body` (up to its NUL) to `url`. On kCompleted `answer` holds the joined answer;
// otherwise it is left empty and one diagnostic line has gone to standard error.
TransferOutcome HttpPostJson(const char* url, const char* body, std::string* answer);

// The same transfer; true when it completed, false on every failure.
bool HttpPostJsonSimple(const char* url, const char* body, std::string* answer);

// libcurl's write callback: appends the chunk to the std::string at `answer`. Returns the
// chunk's size, or 0, which ends the transfer, when it cannot be stored.
std::size_t CollectChunk(char* data, std::size_t size, std::size_t count, void* answer);

}  // namespace qevopay
