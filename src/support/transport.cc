#include "support/transport.h"

#include <curl/curl.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "support/curl_global.h"
#include "support/gbk_text.h"
#include "support/platform.h"
#include "support/trace_masking.h"

namespace qevopay {
namespace {

constexpr long kMaxRedirects = 30;
// The room a trace piece and the received response are given at first; larger ones grow.
constexpr std::size_t kTracePieceRoom = 1024;
constexpr std::size_t kReceivedRoom = 4096;

const GbkText kInitFailedLine("curl init failed\n");
const GbkText kUnsupportedProtocolLine("不支持的协议,由URL的头部指定\n");
const GbkText kCouldntConnectLine("不能连接到remote主机或者代理\n");
const GbkText kHttpReturnedErrorLine("http返回错误\n");
const GbkText kReadErrorLine("读本地文件错误\n");
const GbkText kReturnValueFormat("返回值:%d\n");

constexpr char kContentTypeHeader[] = "Content-Type:application/json;charset='UTF-8'";

// libcurl's failures before or while a connection is made and secured: the request cannot
// have reached the gateway. Every other failure leaves the outcome open.
bool FailedBeforeSending(CURLcode code) {
  switch (code) {
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_FAILED_INIT:
    case CURLE_URL_MALFORMAT:
    case CURLE_NOT_BUILT_IN:
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_USE_SSL_FAILED:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
      return true;
    default:
      return false;
  }
}

// The failures with a line of their own; every other says its return value.
struct OwnFailureLine {
  CURLcode code;
  const GbkText* line;
};
const OwnFailureLine kOwnFailureLines[] = {
    {CURLE_UNSUPPORTED_PROTOCOL, &kUnsupportedProtocolLine},
    {CURLE_COULDNT_CONNECT, &kCouldntConnectLine},
    {CURLE_HTTP_RETURNED_ERROR, &kHttpReturnedErrorLine},
    {CURLE_READ_ERROR, &kReadErrorLine},
};

void WriteFailureLine(CURLcode code, TimeoutDiagnostic timeout_diagnostic) {
  Platform& platform = CurrentPlatform();
  for (const OwnFailureLine& own : kOwnFailureLines) {
    if (own.code == code) {
      platform.WriteStandardError(own.line->str());
      return;
    }
  }
  if (code == CURLE_OPERATION_TIMEDOUT && timeout_diagnostic == TimeoutDiagnostic::kNone) return;
  char line[64];
  const int length =
      std::snprintf(line, sizeof line, kReturnValueFormat.c_str(), static_cast<int>(code));
  platform.WriteStandardError(std::string_view(line, static_cast<size_t>(length)));
}

struct EasyHandleCleanup {
  void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
struct HeaderListCleanup {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

bool StartsWithHttps(const char* url) {
  constexpr char kHttps[] = "https://";
  for (std::size_t i = 0; i + 1 < sizeof kHttps; ++i) {
    const char c = url[i];
    if (c == '\0' || (c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c) != kHttps[i]) return false;
  }
  return true;
}

struct TransferResult {
  int code = -1;  // libcurl's code, or -1 when no easy handle or header list could be made
  bool request_sent = false;
  // A proxy answered CONNECT with a status of 300 or more, before any redirect was followed:
  // no tunnel was opened, so the request went nowhere.
  bool tunnel_refused = false;
  bool followed_redirect = false;
  std::size_t header_bytes = 0;
};

TransferResult Transfer(const char* url, const char* body, std::string* received) {
  TransferResult result;
  const RunningTransfer running;
  if (!running.admitted()) return result;
  // Declared before the handle, so it outlives the handle's cleanup, which may still trace
  // ("Closing connection").
  std::string trace_piece;
  // Room for a request's head, the longest piece of a plain transfer's trace, so that the
  // pieces do not grow it step by step.
  trace_piece.reserve(kTracePieceRoom);
  std::unique_ptr<CURL, EasyHandleCleanup> handle(curl_easy_init());
  if (!handle) return result;
  std::unique_ptr<curl_slist, HeaderListCleanup> headers(
      curl_slist_append(nullptr, kContentTypeHeader));
  if (!headers) return result;
  CURL* easy = handle.get();
  curl_easy_setopt(easy, CURLOPT_URL, url);
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers.get());
  // A null body would make libcurl read the body from standard input.
  curl_easy_setopt(easy, CURLOPT_POSTFIELDS, body != nullptr ? body : "");
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, CollectChunk);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, received);
  curl_easy_setopt(easy, CURLOPT_POST, 1L);
  curl_easy_setopt(easy, CURLOPT_VERBOSE, 1L);
  curl_easy_setopt(easy, CURLOPT_DEBUGFUNCTION, WriteTracePiece);
  curl_easy_setopt(easy, CURLOPT_DEBUGDATA, &trace_piece);
  curl_easy_setopt(easy, CURLOPT_HEADER, 1L);
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(easy, CURLOPT_MAXREDIRS, kMaxRedirects);
  // A gateway moved with 301 or 302 is posted the same request again, as 307 and 308 do; a
  // 303 names where the result is, and libcurl fetches it.
  curl_easy_setopt(easy, CURLOPT_POSTREDIR, CURL_REDIR_POST_301 | CURL_REDIR_POST_302);
  // Every coding libcurl decodes is offered, and an answer in one of them is handed over
  // decoded: an edge may send its gzip copy to a request that names no coding at all.
  curl_easy_setopt(easy, CURLOPT_ACCEPT_ENCODING, "");
  curl_easy_setopt(easy, CURLOPT_TIMEOUT, CurrentPlatform().TransferTimeoutSeconds());
  // A payment's outcome comes from its gateway over HTTP only: no other scheme (file, ftp),
  // and once secured, no redirect to plain http.
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR,
                   StartsWithHttps(url) ? "https" : "http,https");
  result.code = curl_easy_perform(easy);
  long request_bytes = 0;
  long header_bytes = 0;
  long connect_code = 0;
  long redirects = 0;
  curl_easy_getinfo(easy, CURLINFO_REQUEST_SIZE, &request_bytes);
  curl_easy_getinfo(easy, CURLINFO_HEADER_SIZE, &header_bytes);
  curl_easy_getinfo(easy, CURLINFO_HTTP_CONNECTCODE, &connect_code);
  curl_easy_getinfo(easy, CURLINFO_REDIRECT_COUNT, &redirects);
  result.request_sent = request_bytes > 0;
  result.tunnel_refused = connect_code >= 300 && redirects == 0;
  result.followed_redirect = redirects > 0;
  result.header_bytes = header_bytes > 0 ? static_cast<std::size_t>(header_bytes) : 0;
  return result;
}

void TakeAnswer(std::string&& received, const TransferResult& result, ReceivedAnswer* answer) {
  answer->body_offset = std::min(result.header_bytes, received.size());
  answer->text = std::move(received);
  answer->followed_redirect = result.followed_redirect;
}

}  // namespace

std::size_t CollectChunk(char* data, std::size_t size, std::size_t count, void* answer) {
  auto* received = static_cast<std::string*>(answer);
  const std::size_t length = size * count;
  if (size != 0 && length / size != count) return 0;
  if (length > kAnswerLimit - std::min(received->size(), kAnswerLimit)) return 0;
  try {
    received->append(data, length);
  } catch (...) {
    return 0;
  }
  return length;
}

TransferOutcome PostJson(const char* url, const char* body, TimeoutDiagnostic timeout_diagnostic,
                         ReceivedAnswer* answer) {
  *answer = ReceivedAnswer();
  std::string received;
  // The response arrives header line by header line: grown from empty, it would be copied
  // at every doubling.
  received.reserve(kReceivedRoom);
  const TransferResult result = Transfer(url, body, &received);
  if (result.code == CURLE_OK) {
    TakeAnswer(std::move(received), result, answer);
    return TransferOutcome::kCompleted;
  }
  if (result.code < 0) {
    CurrentPlatform().WriteStandardError(kInitFailedLine.str());
    return TransferOutcome::kNotSent;
  }
  const auto curl_code = static_cast<CURLcode>(result.code);
  WriteFailureLine(curl_code, timeout_diagnostic);
  if (result.tunnel_refused) return TransferOutcome::kNotSent;
  // A failure of connecting or securing means nothing was sent only when no request went
  // out at all: libcurl also reports CURLE_UNSUPPORTED_PROTOCOL for a reply it refuses after
  // posting (no HTTP/1.x status line), and a refused next hop of a redirect follows a request
  // the first server read.
  const bool nothing_sent = !result.request_sent && received.empty();
  return FailedBeforeSending(curl_code) && nothing_sent ? TransferOutcome::kNotSent
                                                        : TransferOutcome::kOutcomeUnknown;
}

}  // namespace qevopay
