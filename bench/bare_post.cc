/*
 * Makes one blocking POST with libcurl on an easy handle that is created and destroyed within the
 * call, so no connection is left over for the next call to reuse.
 */
#include "bare_post.h"

#include <curl/curl.h>

namespace qevopay::bench {
namespace {

// libcurl may deliver the answer in several pieces, so each is appended. Returning any other count
// than the bytes given would abort the transfer.
std::size_t Collect(char* data, std::size_t size, std::size_t count, void* answer) {
  static_cast<std::string*>(answer)->append(data, size * count);
  return size * count;
}

}  // namespace

std::string BarePost(const char* url, const char* body) {
  std::string answer;
  CURL* easy = curl_easy_init();
  if (easy == nullptr) return answer;
  curl_slist* headers = curl_slist_append(nullptr, "Content-Type:application/json;charset='UTF-8'");
  curl_easy_setopt(easy, CURLOPT_URL, url);
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
  // libcurl keeps only this pointer and measures the text with strlen, so `body` must outlive the
  // transfer.
  curl_easy_setopt(easy, CURLOPT_POSTFIELDS, body);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, Collect);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &answer);
  curl_easy_setopt(easy, CURLOPT_POST, 1L);
  curl_easy_setopt(easy, CURLOPT_VERBOSE, 1L);
  curl_easy_setopt(easy, CURLOPT_HEADER, 1L);
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(easy, CURLOPT_MAXREDIRS, 30L);
  curl_easy_setopt(easy, CURLOPT_POSTREDIR, CURL_REDIR_POST_301 | CURL_REDIR_POST_302);
  curl_easy_setopt(easy, CURLOPT_ACCEPT_ENCODING, "");
  curl_easy_setopt(easy, CURLOPT_TIMEOUT, 20L);
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  const CURLcode code = curl_easy_perform(easy);
  curl_slist_free_all(headers);
  curl_easy_cleanup(easy);
  if (code != CURLE_OK) answer.clear();
  return answer;
}

}  // namespace qevopay::bench
