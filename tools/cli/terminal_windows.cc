// The Windows console: the arguments read in UTF-16 and output shown as UTF-8, the library's
// texts converted with the system's conversions, the QR code as its text only.
#include <windows.h>
// shellapi.h, below, needs windows.h before it.
#include <fcntl.h>
#include <io.h>
#include <shellapi.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <thread>

#include "printable.h"
#include "standard_error_relay.h"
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

// Standard error as the program was started with it (a console or a file).
HANDLE shown_standard_error = INVALID_HANDLE_VALUE;
// Reads what the library writes to standard error and shows it in UTF-8.
std::thread standard_error_relay;

void Show(const char* utf8, size_t size) {
  DWORD written = 0;
  WriteFile(shown_standard_error, utf8, static_cast<DWORD>(size), &written, nullptr);
}

void RelayLines(HANDLE pipe) {
  RelayGbkLines(
      [pipe](char* buffer, std::size_t size) {
        DWORD got = 0;
        if (!ReadFile(pipe, buffer, static_cast<DWORD>(size), &got, nullptr)) return 0L;
        return static_cast<long>(got);
      },
      Show);
  CloseHandle(pipe);
}

// At exit: closing standard error, the pipe's one writer, lets the relay show the rest and end.
void EndRelay() {
  std::fflush(stderr);
  _close(_fileno(stderr));
  standard_error_relay.join();
}

// The library writes its standard-error lines as GBK bytes (and libcurl's trace as ASCII)
// through the C runtime's stderr, which it shares with this program: that stream now feeds a
// pipe, and a thread shows each line converted, so that the console shows it readably.
void RelayStandardError() {
  const HANDLE original = GetStdHandle(STD_ERROR_HANDLE);
  if (original == nullptr || original == INVALID_HANDLE_VALUE || _fileno(stderr) < 0) return;
  HANDLE process = GetCurrentProcess();
  HANDLE shown = nullptr;
  if (!DuplicateHandle(process, original, process, &shown, 0, FALSE, DUPLICATE_SAME_ACCESS)) {
    return;
  }
  HANDLE read_end = nullptr;
  HANDLE write_end = nullptr;
  if (!CreatePipe(&read_end, &write_end, nullptr, 0)) {
    CloseHandle(shown);
    return;
  }
  // Text mode, as standard error was: each "\n" reaches the relay as "\r\n".
  const int write_fd = _open_osfhandle(reinterpret_cast<std::intptr_t>(write_end), _O_TEXT);
  if (write_fd < 0) {
    CloseHandle(write_end);
    CloseHandle(read_end);
    CloseHandle(shown);
    return;
  }
  std::fflush(stderr);
  const bool moved = _dup2(write_fd, _fileno(stderr)) == 0;
  _close(write_fd);
  if (!moved) {
    CloseHandle(read_end);
    CloseHandle(shown);
    return;
  }
  SetStdHandle(STD_ERROR_HANDLE, reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(stderr))));
  shown_standard_error = shown;
  standard_error_relay = std::thread(RelayLines, read_end);
  std::atexit(EndRelay);
  // Never destroyed: std::cerr is flushed after the program's static objects are gone.
  std::cerr.rdbuf(new ShowingStreambuf(Show));
}

}  // namespace

extern const char kPathSeparator = '\\';

// argv holds the arguments in the ANSI code page, which may lack characters of the command
// line; its UTF-16 form holds them all.
std::vector<std::string> StartTerminal(int argc, char** argv) {
  SetConsoleOutputCP(CP_UTF8);
  RelayStandardError();
  int count = 0;
  wchar_t** wide = CommandLineToArgvW(GetCommandLineW(), &count);
  if (wide == nullptr) return std::vector<std::string>(argv, argv + argc);
  std::vector<std::string> arguments;
  for (int i = 0; i < count; ++i) arguments.push_back(FromUtf16(wide[i], CP_UTF8));
  LocalFree(wide);
  return arguments;
}

// The library's local character set is the system's ANSI code page, as the DLL uses it.
std::string ToLocal(const std::string& utf8) { return Convert(utf8, CP_ACP, CP_UTF8); }
std::string FromLocal(const std::string& local) { return Convert(local, CP_UTF8, CP_ACP); }
std::string FromGbk(const std::string& gbk) { return Convert(gbk, CP_UTF8, kGbkCodePage); }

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

// A folder does not open as a file; GetFileType tells a file on a disk from a pipe, a console
// or another device, none of which is read.
std::optional<std::string> ReadRegularFile(const std::string& path, std::size_t limit,
                                           std::string* error) {
  const int units = MultiByteToWideChar(CP_UTF8, 0, path.c_str(), -1, nullptr, 0);
  std::wstring wide(static_cast<size_t>(units > 0 ? units : 1), L'\0');
  if (units > 0) MultiByteToWideChar(CP_UTF8, 0, path.c_str(), -1, wide.data(), units);
  const HANDLE file = CreateFileW(wide.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                  nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    *error = "cannot open it (error " + std::to_string(GetLastError()) + ")";
    return std::nullopt;
  }
  BY_HANDLE_FILE_INFORMATION information{};
  std::optional<std::string> text;
  if (GetFileType(file) != FILE_TYPE_DISK || !GetFileInformationByHandle(file, &information)) {
    *error = "it is not a regular file";
  } else if ((information.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    *error = "it is a folder";
  } else {
    text.emplace(limit, '\0');
    std::size_t got = 0;
    while (got < limit) {
      DWORD read_now = 0;
      if (!ReadFile(file, text->data() + got, static_cast<DWORD>(limit - got), &read_now,
                    nullptr)) {
        *error = "cannot read it (error " + std::to_string(GetLastError()) + ")";
        text.reset();
        break;
      }
      if (read_now == 0) break;
      got += read_now;
    }
    if (text) text->resize(got);
  }
  CloseHandle(file);
  return text;
}
