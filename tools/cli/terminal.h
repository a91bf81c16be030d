// What the command line needs from its platform: the conversions between the terminal's UTF-8
// and the library's GBK, the QR code on the terminal, and today's date.
#pragma once

#include <string>

// "?" for what the target cannot hold.
std::string ToGbk(const std::string& utf8);
std::string ToUtf8(const std::string& gbk);

// Prints the QR-code text and, where the platform can draw it, the code itself.
void ShowQrCode(const std::string& text);

// The local date as yyyymmdd.
std::string TodayText();

// Between the levels of a log path.
extern const char kPathSeparator;
