#include "support/transport.h"

#include <curl/curl.h>

#include <atomic>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "support/local_text.h"
#include "support/platform.h"

namespace qevopay {
namespace {

// Marks that curl_global_init has returned in this process.
struct CurlGlobalMarkerObject {};

std::mutex library_mutex;
std::atomic<CurlGlobalMarkerObject*> CurlGlobalMarker{nullptr};

constexpr long kMaxRedirects = 30;

const LocalText kInitFailedLine("curl init failed\n");
const LocalText kUnsupportedProtocolLine("不支持的协议,由URL的头部指定\n");
const LocalText kCouldntConnectLine("不能连接到remote主机或者代理\n");
const LocalText kHttpReturnedErrorLine("http返回错误\n");
const LocalText kReadErrorLine("读本地文件错误\n");
const LocalText kReturnValueFormat("返回值:%d\n");

constexpr char kContentTypeHeader[] = "Content-Type:application/json;charset='UTF-8'";

// libcurl codes of failures before or while a connection is made and secured: the request
// cannot have reached the gateway. Every other failure leaves the outcome open.
bool FailedBeforeSending(CURLcode code) {
  switch (static_cast<int>(code)) {
    case 1:
    case 2:
    case 3:
    case 4:
    case 5:
    case 6:
    case 7:
    case 35:
    case 53:
    case 54:
    case 58:
    case 59:
    case 60:
    case 64:
    case 66:
    case 77:
    case 82:
    case 83:
    case 90:
    case 91:
      return true;
    default:
      return false;
  }
}

void WriteFailureLine(CURLcode code, bool simple) {
  Platform& platform = CurrentPlatform();
  switch (code) {
    case CURLE_UNSUPPORTED_PROTOCOL:
      platform.WriteStandardError(kUnsupportedProtocolLine.str());
      return;
    case CURLE_COULDNT_CONNECT:
      platform.WriteStandardError(kCouldntConnectLine.str());
      return;
    case CURLE_HTTP_RETURNED_ERROR:
      platform.WriteStandardError(kHttpReturnedErrorLine.str());
      return;
    case CURLE_READ_ERROR:
      platform.WriteStandardError(kReadErrorLine.str());
      return;
    case CURLE_OPERATION_TIMEDOUT:
      if (!simple) return;
      break;
    default:
      break;
  }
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

// Runs one transfer; returns libcurl's code, or -1 when no easy handle or header list could be
// made (nothing was sent).
int Transfer(const char* url, const char* body, std::string* received) {
  std::unique_ptr<CURL, EasyHandleCleanup> handle(curl_easy_init());
  if (!handle) return -1;
  std::unique_ptr<curl_slist, HeaderListCleanup> headers(
      curl_slist_append(nullptr, kContentTypeHeader));
  if (!headers) return -1;
  CURL* easy = handle.get();
  curl_easy_setopt(easy, CURLOPT_URL, url);
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers.get());
  // A null body would make libcurl read the body from standard input.
  curl_easy_setopt(easy, CURLOPT_POSTFIELDS, body != nullptr ? body : "");
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, CollectChunk);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, received);
  curl_easy_setopt(easy, CURLOPT_POST, 1L);
  curl_easy_setopt(easy, CURLOPT_VERBOSE, 1L);
  curl_easy_setopt(easy, CURLOPT_HEADER, 1L);
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(easy, CURLOPT_MAXREDIRS, kMaxRedirects);
  curl_easy_setopt(easy, CURLOPT_TIMEOUT, CurrentPlatform().TransferTimeoutSeconds());
  return curl_easy_perform(easy);
}

}  // namespace

void EnsureCurlGlobalInit() {
  if (CurlGlobalMarker.load(std::memory_order_acquire) != nullptr) return;
  std::lock_guard<std::mutex> lock(library_mutex);
  if (CurlGlobalMarker.load(std::memory_order_relaxed) != nullptr) return;
  auto marker = std::make_unique<CurlGlobalMarkerObject>();
  CurrentPlatform().CurlGlobalInit();
  CurlGlobalMarker.store(marker.release(), std::memory_order_release);
}

void ReleaseCurlGlobal() {
  std::lock_guard<std::mutex> lock(library_mutex);
  std::unique_ptr<CurlGlobalMarkerObject> marker(
      CurlGlobalMarker.exchange(nullptr, std::memory_order_acq_rel));
  if (marker) curl_global_cleanup();
}

std::size_t CollectChunk(char* data, std::size_t size, std::size_t count, void* answer) {
  const std::size_t length = size * count;
  try {
    static_cast<std::string*>(answer)->append(data, length);
  } catch (...) {
    return 0;
  }
  return length;
}

TransferOutcome HttpPostJson(const char* url, const char* body, std::string* answer) {
  answer->clear();
  std::string received;
  const int code = Transfer(url, body, &received);
  if (code == CURLE_OK) {
    *answer = std::move(received);
    return TransferOutcome::kCompleted;
  }
  if (code < 0) {
    CurrentPlatform().WriteStandardError(kInitFailedLine.str());
    return TransferOutcome::kFailed;
  }
  const auto curl_code = static_cast<CURLcode>(code);
  WriteFailureLine(curl_code, false);
  // Once a response has arrived (a redirect followed), the request has reached a server, even
  // when the failure is one of connecting to the next address.
  return FailedBeforeSending(curl_code) && received.empty() ? TransferOutcome::kFailed
                                                            : TransferOutcome::kTimedOut;
}

bool HttpPostJsonSimple(const char* url, const char* body, std::string* answer) {
  answer->clear();
  std::string received;
  const int code = Transfer(url, body, &received);
  if (code == CURLE_OK) {
    *answer = std::move(received);
    return true;
  }
  if (code < 0) {
    CurrentPlatform().WriteStandardError(kInitFailedLine.str());
  } else {
    WriteFailureLine(static_cast<CURLcode>(code), true);
  }
  return false;
}

}  // namespace qevopay
