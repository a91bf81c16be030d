// The daily log's files on Windows: a drive and backslashes, lines stored as text mode stores
// them.
#include <windows.h>

#include "support/daily_log.h"
#include "support/log_file.h"

namespace qevopay {
namespace {

bool Exists(const std::string& path) {
  return GetFileAttributesA(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

}  // namespace

extern const char kLogPathSeparator = '\\';
extern const std::string_view kStoredLineEnd = "\r\n";

void CreateDirChain(const std::string& path) {
  // The drive ("d:") opens the chain; each level below it is appended, checked and made in
  // turn, top-down.
  if (path.size() < 3) return;
  std::string accumulated = path.substr(0, 2);
  std::string_view rest = std::string_view(path).substr(3);
  for (;;) {
    const size_t backslash = rest.find('\\');
    accumulated += '\\';
    accumulated += rest.substr(0, backslash);
    if (!Exists(accumulated)) CreateDirectoryA(accumulated.c_str(), nullptr);
    if (backslash == std::string_view::npos) return;
    rest.remove_prefix(backslash + 1);
  }
}

void AppendToLogFile(const std::string& path, std::string_view line) {
  std::string stored;
  stored.reserve(line.size() + 8);
  for (const char c : line) {
    if (c == '\n') {
      stored += kStoredLineEnd;
    } else {
      stored += c;
    }
  }
  // Append-only access makes every write land at the end of the file in one step, so lines of
  // parallel threads and processes never overwrite each other (the C runtime's append mode
  // seeks and then writes). Others may open the file for reading and writing meanwhile.
  const HANDLE file =
      CreateFileA(path.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                  OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return;
  DWORD written = 0;
  WriteFile(file, stored.data(), static_cast<DWORD>(stored.size()), &written, nullptr);
  CloseHandle(file);
}

}  // namespace qevopay
