// The Windows console: the arguments read in UTF-16 and output shown as UTF-8, GBK through the
// system's conversions, the QR code as its text only.
#include <windows.h>
// shellapi.h needs windows.h before it.
#include <shellapi.h>

#include <cstdio>
#include <iostream>

#include "printable.h"
#include "terminal.h"

namespace {

constexpr UINT kGbkCodePage = 936;

std::string FromUtf16(const wchar_t* wide, UINT to) {
  const int bytes = WideCharToMultiByte(to, 0, wide, -1, nullptr, 0, nullptr, nullptr);
  if (bytes <= 1) return {};
  std::string out(static_cast<size_t>(bytes), '\0');
  WideCharToMultiByte(to, 0, wide, -1, out.data(), bytes, nullptr, nullptr);
  out.resize(static_cast<size_t>(bytes) - 1);
  return out;
}

std::string Convert(const std::string& text, UINT to, UINT from) {
  const int units = MultiByteToWideChar(from, 0, text.c_str(), -1, nullptr, 0);
  if (units <= 0) return {};
  std::wstring wide(static_cast<size_t>(units), L'\0');
  MultiByteToWideChar(from, 0, text.c_str(), -1, wide.data(), units);
  return FromUtf16(wide.c_str(), to);
}

}  // namespace

extern const char kPathSeparator = '\\';

// argv holds the arguments in the ANSI code page, which may lack characters of the command
// line; its UTF-16 form holds them all.
std::vector<std::string> StartTerminal(int argc, char** argv) {
  SetConsoleOutputCP(CP_UTF8);
  int count = 0;
  wchar_t** wide = CommandLineToArgvW(GetCommandLineW(), &count);
  if (wide == nullptr) return std::vector<std::string>(argv, argv + argc);
  std::vector<std::string> arguments;
  for (int i = 0; i < count; ++i) arguments.push_back(FromUtf16(wide[i], CP_UTF8));
  LocalFree(wide);
  return arguments;
}

std::string ToGbk(const std::string& utf8) { return Convert(utf8, kGbkCodePage, CP_UTF8); }
std::string ToUtf8(const std::string& gbk) { return Convert(gbk, CP_UTF8, kGbkCodePage); }

void ShowQrCode(const std::string& text) {
  std::cout << "QR code: " << Printable(text) << std::endl;
}

std::string LocalTimeText() {
  SYSTEMTIME now;
  GetLocalTime(&now);
  char text[32];
  std::snprintf(text, sizeof text, "%04d%02d%02d%02d%02d%02d", now.wYear, now.wMonth, now.wDay,
                now.wHour, now.wMinute, now.wSecond);
  return text;
}
