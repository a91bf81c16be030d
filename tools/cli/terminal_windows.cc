// The Windows console: UTF-8 through the system's conversions, the QR code as its text only.
#include <windows.h>

#include <cstdio>
#include <iostream>

#include "terminal.h"

namespace {

constexpr UINT kGbkCodePage = 936;

std::string Convert(const std::string& text, UINT to, UINT from) {
  const int units = MultiByteToWideChar(from, 0, text.c_str(), -1, nullptr, 0);
  if (units <= 0) return {};
  std::wstring wide(static_cast<size_t>(units), L'\0');
  MultiByteToWideChar(from, 0, text.c_str(), -1, wide.data(), units);
  const int bytes = WideCharToMultiByte(to, 0, wide.c_str(), -1, nullptr, 0, nullptr, nullptr);
  if (bytes <= 1) return {};
  std::string out(static_cast<size_t>(bytes), '\0');
  WideCharToMultiByte(to, 0, wide.c_str(), -1, out.data(), bytes, nullptr, nullptr);
  out.resize(static_cast<size_t>(bytes) - 1);
  return out;
}

}  // namespace

extern const char kPathSeparator = '\\';

std::string ToGbk(const std::string& utf8) { return Convert(utf8, kGbkCodePage, CP_UTF8); }
std::string ToUtf8(const std::string& gbk) { return Convert(gbk, CP_UTF8, kGbkCodePage); }

void ShowQrCode(const std::string& text) { std::cout << "QR code: " << text << std::endl; }

std::string TodayText() {
  SYSTEMTIME now;
  GetLocalTime(&now);
  char text[16];
  std::snprintf(text, sizeof text, "%04d%02d%02d", now.wYear, now.wMonth, now.wDay);
  return text;
}
