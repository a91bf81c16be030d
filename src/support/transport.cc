#include "support/transport.h"

#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "support/gbk_text.h"
#include "support/no_destructor.h"
#include "support/platform.h"

namespace qevopay {
namespace {

// Marks that curl_global_init has returned in this process.
struct CurlGlobalMarkerObject {};

// Never destroyed: a process may exit while calls run.
NoDestructor<std::mutex> library_mutex;
std::atomic<CurlGlobalMarkerObject*> CurlGlobalMarker{nullptr};

constexpr long kMaxRedirects = 30;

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

// Transfers under way, and whether the library's unload has released libcurl. A transfer
// counts itself before it looks at the release and the unload releases before it counts, both
// sequentially consistent, so either the transfer sees the release and sends nothing, or the
// unload sees the transfer and leaves libcurl as it is.
std::atomic<int> transfers_running{0};
std::atomic<bool> curl_released{false};

class RunningTransfer {
 public:
  RunningTransfer() {
    transfers_running.fetch_add(1);
    admitted_ = !curl_released.load();
  }
  ~RunningTransfer() { transfers_running.fetch_sub(1); }
  RunningTransfer(const RunningTransfer&) = delete;
  RunningTransfer& operator=(const RunningTransfer&) = delete;

  bool admitted() const { return admitted_; }

 private:
  bool admitted_ = false;
};

bool StartsWithHttps(const char* url) {
  constexpr char kHttps[] = "https://";
  for (std::size_t i = 0; i + 1 < sizeof kHttps; ++i) {
    const char c = url[i];
    if (c == '\0' || (c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c) != kHttps[i]) return false;
  }
  return true;
}

void MaskSecretsInPlace(std::string* text);

// libcurl's verbose trace, written as libcurl itself writes it (a two-byte prefix, then the
// piece), but with the secrets it may hold masked: a proxy's password stands in the
// environment variable's line and in Proxy-Authorization. Body data stays out of the trace.
// `buffer` is the transfer's own std::string, reused from piece to piece.
int WriteTracePiece(CURL*, curl_infotype type, char* data, std::size_t size, void* buffer) {
  const char* prefix = nullptr;
  switch (type) {
    case CURLINFO_TEXT:
      prefix = "* ";
      break;
    case CURLINFO_HEADER_IN:
      prefix = "< ";
      break;
    case CURLINFO_HEADER_OUT:
      prefix = "> ";
      break;
    default:
      return 0;
  }
  try {
    auto* piece = static_cast<std::string*>(buffer);
    piece->assign(prefix);
    piece->append(data, size);
    MaskSecretsInPlace(piece);
    CurrentPlatform().WriteTrace(*piece);
  } catch (...) {
    // Nothing may unwind through libcurl: a piece that cannot be written is left out.
  }
  return 0;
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

bool IsLineEnd(char c) { return c == '\r' || c == '\n'; }

char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Whether `name` (lower case) stands in `text` at `at`, compared without case.
bool NameAt(std::string_view text, std::size_t at, std::string_view name) {
  if (at > text.size() || text.size() - at < name.size()) return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    if (Lower(text[at + i]) != name[i]) return false;
  }
  return true;
}

constexpr std::string_view kMask = "****";

// The values of Authorization and Proxy-Authorization headers, as a header line
// ("Authorization: Basic ...") or as libcurl's HTTP/2 text line ("[authorization: ...]"):
// names are looked for only where a line or a bracket opens.
void MaskAuthorizationValues(std::string* text) {
  constexpr std::string_view kName = "authorization:";
  constexpr std::string_view kProxy = "proxy-";
  for (std::size_t start = 0; start < text->size();) {
    const std::size_t name = NameAt(*text, start, kProxy) ? start + kProxy.size() : start;
    if (NameAt(*text, name, kName)) {
      const bool bracketed = start > 0 && (*text)[start - 1] == '[';
      std::size_t value_start = name + kName.size();
      while (value_start < text->size() &&
             ((*text)[value_start] == ' ' || (*text)[value_start] == '\t')) {
        ++value_start;
      }
      std::size_t value_end = value_start;
      while (value_end < text->size() && !IsLineEnd((*text)[value_end])) ++value_end;
      if (bracketed) {
        const std::size_t closing = text->rfind(']', value_end);
        if (closing != std::string::npos && closing >= value_start) value_end = closing;
      }
      if (value_end > value_start) text->replace(value_start, value_end - value_start, kMask);
    }
    const std::size_t next = text->find_first_of("\n[", start);
    if (next == std::string::npos) break;
    start = next + 1;
  }
}

// The password of a URL's user information ("scheme://user:password@host"), and of a proxy
// address without a scheme as libcurl quotes it from the environment ("== 'user:password@host'").
void MaskUserInformation(std::string* text) {
  constexpr std::string_view kEnds = "/?#'\" \t\r\n";
  for (const std::string_view opening : {std::string_view("://"), std::string_view("== '")}) {
    for (std::size_t at = text->find(opening); at != std::string::npos;
         at = text->find(opening, at + 1)) {
      const std::size_t authority = at + opening.size();
      const std::size_t authority_end =
          std::min(text->find_first_of(kEnds, authority), text->size());
      const std::size_t user_end = text->rfind('@', authority_end);
      if (user_end == std::string::npos || user_end < authority) continue;
      const std::size_t colon = text->find(':', authority);
      if (colon >= user_end) continue;
      text->replace(colon + 1, user_end - colon - 1, kMask);
    }
  }
}

void MaskSecretsInPlace(std::string* text) {
  MaskAuthorizationValues(text);
  MaskUserInformation(text);
}

}  // namespace

std::string MaskTraceSecrets(std::string_view piece) {
  std::string masked(piece);
  MaskSecretsInPlace(&masked);
  return masked;
}

void EnsureCurlGlobalInit() {
  if (CurlGlobalMarker.load(std::memory_order_acquire) != nullptr) return;
  std::lock_guard<std::mutex> lock(*library_mutex);
  if (CurlGlobalMarker.load(std::memory_order_relaxed) != nullptr) return;
  // After the unload nothing sets libcurl up again: the process is ending or the library
  // leaving it, and the transfer that follows fails before sending.
  if (curl_released.load()) return;
  auto marker = std::make_unique<CurlGlobalMarkerObject>();
  CurrentPlatform().CurlGlobalInit();
  CurlGlobalMarker.store(marker.release(), std::memory_order_release);
}

void ReleaseCurlGlobal() {
  std::lock_guard<std::mutex> lock(*library_mutex);
  if (curl_released.exchange(true)) return;
  // The marker stays: libcurl was set up once in this process and is not set up again. While
  // a transfer runs (another thread inside a call when the process exits) libcurl is left as
  // it is; the process's end releases it.
  if (CurlGlobalMarker.load(std::memory_order_relaxed) != nullptr &&
      transfers_running.load() == 0) {
    curl_global_cleanup();
  }
}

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
