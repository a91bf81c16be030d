// Conversions between the local character set, the callers', and UTF-8, the gateway's. The
// local character set is GBK (code page 936) on POSIX systems and the system's ANSI code page
// on Windows (936 on a Chinese-language system). None of them fails: a fault in the input
// becomes a substitute and the conversion goes on. Each stops at the text's first NUL. Behind
// it lie text_conversion_iconv.cc (Linux) and text_conversion_windows.cc (Windows); what the
// two share is in text_conversion.cc.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace qevopay {

// The largest piece JsonUtf8ToGbk keeps before converting it.
inline constexpr std::size_t kJsonPieceLimit = 4095;

// Local to UTF-8; with iconv each byte that starts no valid GBK character becomes U+FFFD, on
// Windows invalid input becomes what the system's conversion makes of it.
std::string GbkToUtf8(std::string_view gbk);

// UTF-8 to local; each byte outside a valid UTF-8 sequence becomes "?" (with iconv), and so does
// each character that the local character set cannot hold.
std::string Utf8ToGbk(std::string_view utf8);

// UTF-8 to GBK whatever the system's code page: the library's own texts are GBK bytes.
std::string Utf8ToOwnGbk(std::string_view utf8);

// The piece of `text` from its first "{" at or after `search_from` to the brace that closes
// that object (string values and their escapes read as JSON does), or to the end of the text
// when it never closes, cut to kJsonPieceLimit bytes on a character boundary and converted
// from UTF-8 to GBK. Without such a "{" the result is the text's first byte; the empty text
// gives the empty text. A transport answer is searched from its body's offset, so that no
// header (a "Report-To: {...}", a "Link: {") is taken for the gateway's answer.
std::string JsonUtf8ToGbk(std::string_view text, std::size_t search_from = 0);

// The piece of `text` that JsonUtf8ToGbk converts, as it stands in `text`.
std::string_view JsonPiece(std::string_view text, std::size_t search_from = 0);

// The longest prefix of a GBK text of at most `limit` bytes that ends on a character boundary.
std::string_view CutGbk(std::string_view gbk, std::size_t limit);

}  // namespace qevopay
