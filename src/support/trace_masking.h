// libcurl's verbose trace as the library writes it: line for line as libcurl gives it, with
// the secrets it may hold masked.
#pragma once

#include <curl/curl.h>

#include <cstddef>
#include <string>
#include <string_view>

namespace qevopay {

// libcurl's verbose trace, written as libcurl itself writes it (a two-byte prefix, then the
// piece), but with the secrets it may hold masked: a proxy's password stands in the
// environment variable's line and in Proxy-Authorization. Body data stays out of the trace.
// `buffer` is the transfer's own std::string, reused from piece to piece.
int WriteTracePiece(CURL*, curl_infotype type, char* data, std::size_t size, void* buffer);

// A piece of libcurl's verbose trace with its secrets masked: the password of any URL's user
// information, and the values of Authorization and Proxy-Authorization headers, each become
// "****". Everything else stays as it is.
std::string MaskTraceSecrets(std::string_view piece);

}  // namespace qevopay
