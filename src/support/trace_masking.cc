#include "support/trace_masking.h"

#include <algorithm>
#include <string>

#include "support/platform.h"

namespace qevopay {
namespace {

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

// Where the next line or bracket opens after `from`: past the first line feed or "[" at or after
// it, or npos. Every piece of the trace passes here: the line's end is found first and a bracket
// looked for only before it, each by one search (find_first_of would look each byte up in the
// set with a call of its own).
std::size_t NextOpening(std::string_view text, std::size_t from) {
  const std::size_t line_end = text.find('\n', from);
  const std::size_t bracket = text.substr(0, line_end).find('[', from);
  const std::size_t opening = bracket != std::string_view::npos ? bracket : line_end;
  return opening != std::string_view::npos ? opening + 1 : std::string_view::npos;
}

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
    start = NextOpening(*text, start);
  }
}

// The password of a URL's user information ("scheme://user:password@host"), and of a proxy
// address without a scheme as libcurl quotes it from the environment ("== 'user:password@host'").
void MaskUserInformation(std::string* text) {
  // Every user information ends in "@": most pieces hold none and need no further look.
  if (text->find('@') == std::string::npos) return;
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

}  // namespace qevopay
