// What the command line needs from its platform: its arguments and its output in UTF-8, the
// conversions between UTF-8 and the library's GBK, the QR code on the terminal, and the local
// time.
#pragma once

#include <string>
#include <vector>

// The program's arguments in UTF-8, and the terminal set up to show UTF-8 output.
std::vector<std::string> StartTerminal(int argc, char** argv);

// "?" for what the target cannot hold.
std::string ToGbk(const std::string& utf8);
std::string ToUtf8(const std::string& gbk);

// Prints the QR-code text (its controls escaped, as it came from the gateway) and, where the
// platform can draw it, the code itself.
void ShowQrCode(const std::string& text);

// The local time as yyyymmddhhmmss.
std::string LocalTimeText();

// Between the levels of a log path.
extern const char kPathSeparator;
