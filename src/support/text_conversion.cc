#include "support/text_conversion.h"

namespace qevopay {
namespace {

// The quote that closes the JSON string opened by the quote at `opening`, or npos: the first
// quote after it that an even run of backslashes precedes (each backslash takes the byte after
// it), found by searching for quotes rather than reading each byte of the string.
std::size_t ClosingQuote(std::string_view text, std::size_t opening) {
  for (std::size_t quote = text.find('"', opening + 1); quote != std::string_view::npos;
       quote = text.find('"', quote + 1)) {
    std::size_t backslashes = 0;
    while (quote - backslashes - 1 > opening && text[quote - backslashes - 1] == '\\') {
      ++backslashes;
    }
    if (backslashes % 2 == 0) return quote;
  }
  return std::string_view::npos;
}

}  // namespace

std::string JsonUtf8ToGbk(std::string_view text, std::size_t search_from) {
  return Utf8ToGbk(JsonPiece(text, search_from));
}

std::string_view JsonPiece(std::string_view text, std::size_t search_from) {
  text = text.substr(0, text.find('\0'));
  const size_t open =
      search_from < text.size() ? text.find('{', search_from) : std::string_view::npos;
  if (open == std::string_view::npos) return text.substr(0, 1);

  size_t end = text.size();
  int depth = 0;
  for (size_t i = open; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '"') {
      i = ClosingQuote(text, i);
      if (i == std::string_view::npos) break;  // a string that never closes runs to the end
    } else if (c == '{') {
      ++depth;
    } else if (c == '}' && --depth == 0) {
      end = i + 1;
      break;
    }
  }

  std::string_view piece = text.substr(open, end - open);
  if (piece.size() > kJsonPieceLimit) {
    size_t cut = kJsonPieceLimit;
    // Step back over at most three continuation bytes so no character is split.
    for (int step = 0; step < 3 && (static_cast<unsigned char>(piece[cut]) & 0xC0) == 0x80;
         ++step) {
      --cut;
    }
    piece = piece.substr(0, cut);
  }
  return piece;
}

std::string_view CutGbk(std::string_view gbk, std::size_t limit) {
  size_t kept = 0;
  while (kept < gbk.size()) {
    const auto lead = static_cast<unsigned char>(gbk[kept]);
    // A lead byte that ends the text counts as one byte.
    const size_t length = lead >= 0x81 && lead <= 0xFE && kept + 1 < gbk.size() ? 2 : 1;
    // Two double-byte characters under a limit of 3 keep 2 bytes.
    if (kept + length > limit) break;
    kept += length;
  }
  return gbk.substr(0, kept);
}

}  // namespace qevopay
