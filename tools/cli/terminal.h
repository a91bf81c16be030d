// What the command line needs from its platform: its arguments and its output in UTF-8, the
// conversions between UTF-8 and the library's texts, the QR code on the terminal, the local
// time, and a small file read without waiting.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

// The program's arguments in UTF-8, and the terminal set up to show UTF-8 output, the
// library's own GBK standard-error lines included.
std::vector<std::string> StartTerminal(int argc, char** argv);

// UTF-8 and the local character set, the one the library reads callers' texts in and writes
// the gateway's answers in: GBK, on Windows the system's ANSI code page. "?" for what the
// target cannot hold.
std::string ToLocal(const std::string& utf8);
std::string FromLocal(const std::string& local);

// The library's own texts (its failure answers, its standard-error lines) are GBK everywhere.
std::string FromGbk(const std::string& gbk);

// Prints the QR-code text (its controls escaped, as it came from the gateway) and, where the
// platform can draw it, the code itself.
void ShowQrCode(const std::string& text);

// The local time as yyyymmddhhmmss.
std::string LocalTimeText();

// Between the levels of a log path.
extern const char kPathSeparator;

// The first `limit` bytes (or fewer) of the regular file at `path` (UTF-8). Whatever else stands
// there (a FIFO, a device, a folder) is refused without being read, so that it never blocks:
// nullopt, with `error` saying why.
std::optional<std::string> ReadRegularFile(const std::string& path, std::size_t limit,
                                           std::string* error);
