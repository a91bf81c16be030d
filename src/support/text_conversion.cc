#include "support/text_conversion.h"

namespace qevopay {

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
  bool in_string = false;
  for (size_t i = open; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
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
    const size_t length = lead >= 0x81 && lead <= 0xFE && kept + 1 < gbk.size() ? 2 : 1;
    if (kept + length > limit) break;
    kept += length;
  }
  return gbk.substr(0, kept);
}

}  // namespace qevopay
