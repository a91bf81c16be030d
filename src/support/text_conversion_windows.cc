// The local character set on Windows is the system's ANSI code page (CP_ACP); both directions
// go through UTF-16 with the system's own conversions, which replace what they cannot convert
// and never fail on bad input.
#include <windows.h>

#include <string>

#include "support/text_conversion.h"

namespace qevopay {
namespace {

constexpr UINT kGbkCodePage = 936;

// `text` up to its NUL, and that NUL, in UTF-16.
std::wstring ToUtf16(UINT code_page, std::string_view text) {
  text = text.substr(0, text.find('\0'));
  const std::string terminated(text);
  const int units = MultiByteToWideChar(code_page, 0, terminated.c_str(), -1, nullptr, 0);
  if (units <= 0) return std::wstring(1, L'\0');
  std::wstring wide(static_cast<size_t>(units), L'\0');
  MultiByteToWideChar(code_page, 0, terminated.c_str(), -1, wide.data(), units);
  return wide;
}

// A NUL-terminated UTF-16 text in `code_page`, its NUL dropped.
std::string FromUtf16(UINT code_page, const std::wstring& wide) {
  const int bytes =
      WideCharToMultiByte(code_page, 0, wide.c_str(), -1, nullptr, 0, nullptr, nullptr);
  if (bytes <= 1) return {};
  std::string text(static_cast<size_t>(bytes), '\0');
  WideCharToMultiByte(code_page, 0, wide.c_str(), -1, text.data(), bytes, nullptr, nullptr);
  text.resize(static_cast<size_t>(bytes) - 1);
  return text;
}

}  // namespace

std::string GbkToUtf8(std::string_view gbk) { return FromUtf16(CP_UTF8, ToUtf16(CP_ACP, gbk)); }

std::string Utf8ToGbk(std::string_view utf8) { return FromUtf16(CP_ACP, ToUtf16(CP_UTF8, utf8)); }

std::string Utf8ToOwnGbk(std::string_view utf8) {
  return FromUtf16(kGbkCodePage, ToUtf16(CP_UTF8, utf8));
}

}  // namespace qevopay
