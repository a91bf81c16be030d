// The daily log's files on Windows: a drive and backslashes, lines stored as text mode stores
// them.
#include <windows.h>

#include <string>
#include <utility>

#include "support/log_file.h"

namespace qevopay {
namespace {

bool Exists(const std::string& path) {
  return GetFileAttributesA(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

// A handle closed when it goes.
class Handle {
 public:
  explicit Handle(HANDLE handle) : handle_(handle) {}
  ~Handle() {
    if (valid()) CloseHandle(handle_);
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;

  HANDLE get() const { return handle_; }
  bool valid() const { return handle_ != INVALID_HANDLE_VALUE; }

 private:
  HANDLE handle_;
};

// Every program writing the log can put a symbolic link, a junction or another reparse point,
// or a second name of a file, into the log's folders. Below the root each level is therefore
// opened as itself (FILE_FLAG_OPEN_REPARSE_POINT) and refused when it is a reparse point or not
// what it should be. The month folder stays open, without FILE_SHARE_DELETE, while the day file
// is opened below it, so that it cannot be renamed or replaced meanwhile.
constexpr DWORD kShared = FILE_SHARE_READ | FILE_SHARE_WRITE;
constexpr DWORD kAsItself = FILE_FLAG_OPEN_REPARSE_POINT;

// The attributes of what a handle opened, reparse point or not.
bool AttributesOf(HANDLE handle, DWORD* attributes) {
  FILE_ATTRIBUTE_TAG_INFO information;
  if (!GetFileInformationByHandleEx(handle, FileAttributeTagInfo, &information,
                                    sizeof information)) {
    return false;
  }
  *attributes = information.FileAttributes;
  return true;
}

// Why a call of the log failed, in the words of the line that says so.
std::string ReasonOf(DWORD error) {
  switch (error) {
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
      return "no space left on its disk";
    case ERROR_WRITE_PROTECT:
      return "read-only disk";
    case ERROR_ACCESS_DENIED:
      return "access denied";
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
      return "in use by another program";
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
      return "missing";
    default:
      return "error " + std::to_string(error);
  }
}

// Why `path`, a folder level or (`folder` false) a day file, did not open with `error`: what
// stands there when it is not what the log writes through, else the error.
std::string WhyNotOpened(const std::string& path, DWORD error, bool folder) {
  const DWORD attributes = GetFileAttributesA(path.c_str());
  if (attributes != INVALID_FILE_ATTRIBUTES) {
    if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) return "a link or another reparse point";
    if (folder && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) return "not a folder";
    if (!folder && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) return "not a regular file";
  }
  return ReasonOf(error);
}

// The folder's name is asked too: Wine opens a Linux link to a folder as the folder, and shows
// it as a reparse point only by its name. Empty when the month folder is its own, else why not.
std::string WhyNotOwnFolder(const std::string& path, HANDLE folder) {
  DWORD attributes = 0;
  const DWORD named = GetFileAttributesA(path.c_str());
  if (named == INVALID_FILE_ATTRIBUTES) return ReasonOf(GetLastError());
  if (!AttributesOf(folder, &attributes)) return ReasonOf(GetLastError());
  attributes |= named;
  if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) return "a link or another reparse point";
  if ((attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) return "not a folder";
  return {};
}

// Only a file on a disk takes a line (a pipe is no day file), and only one of a single name: a
// second name would be a hard link from a file of the log to some other file, which the line
// would then reach too. Empty when the file may take the line, else why not.
std::string WhyNotOwnDayFile(HANDLE file) {
  DWORD attributes = 0;
  FILE_STANDARD_INFO standard;
  if (GetFileType(file) != FILE_TYPE_DISK) return "not a regular file";
  if (!AttributesOf(file, &attributes) ||
      !GetFileInformationByHandleEx(file, FileStandardInfo, &standard, sizeof standard)) {
    return ReasonOf(GetLastError());
  }
  if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) return "a link or another reparse point";
  if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 || standard.Directory) {
    return "not a regular file";
  }
  if (standard.NumberOfLinks != 1) return "a second name (hard link) of the file exists";
  return {};
}

LogAppendResult Lost(std::string path, std::string reason) {
  return {false, std::move(path), std::move(reason)};
}

HANDLE OpenFolder(const std::string& path) {
  return CreateFileA(path.c_str(), FILE_READ_ATTRIBUTES, kShared, nullptr, OPEN_EXISTING,
                     FILE_FLAG_BACKUP_SEMANTICS | kAsItself, nullptr);
}

// Opening the month folder by its path checks every level above it; only when one is missing
// is the chain made. CreateDirectory makes nothing where a link stands.
HANDLE OpenOrMakeMonthFolder(const std::string& path) {
  const HANDLE folder = OpenFolder(path);
  if (folder != INVALID_HANDLE_VALUE) return folder;
  const DWORD error = GetLastError();
  if (error != ERROR_FILE_NOT_FOUND && error != ERROR_PATH_NOT_FOUND) return folder;
  CreateDirChain(path);
  return OpenFolder(path);
}

HANDLE OpenDayFile(const std::string& path, DWORD disposition) {
  return CreateFileA(path.c_str(), FILE_APPEND_DATA | FILE_READ_ATTRIBUTES, kShared, nullptr,
                     disposition, FILE_ATTRIBUTE_NORMAL | kAsItself, nullptr);
}

// Opens the day file for appending, making it if it is missing. A new file is made only where
// nothing at all stands (CREATE_NEW), so that no link, dangling or not, makes a file elsewhere;
// a second round serves the writer that made it between this call's two opens.
HANDLE OpenOrMakeDayFile(const std::string& path) {
  for (int round = 0; round < 2; ++round) {
    const HANDLE existing = OpenDayFile(path, OPEN_EXISTING);
    if (existing != INVALID_HANDLE_VALUE || GetLastError() != ERROR_FILE_NOT_FOUND) {
      return existing;
    }
    const HANDLE made = OpenDayFile(path, CREATE_NEW);
    if (made != INVALID_HANDLE_VALUE || GetLastError() != ERROR_FILE_EXISTS) return made;
  }
  return INVALID_HANDLE_VALUE;
}

}  // namespace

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

LogAppendResult AppendToLogFile(const std::string& root, const std::string& month_folder,
                                const std::string& day_file, std::string_view line) {
  const std::string month_path = root + '\\' + month_folder;
  const Handle month(OpenOrMakeMonthFolder(month_path));
  if (!month.valid()) return Lost(month_path, WhyNotOpened(month_path, GetLastError(), true));
  if (std::string refused = WhyNotOwnFolder(month_path, month.get()); !refused.empty()) {
    return Lost(month_path, std::move(refused));
  }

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
  const std::string day_path = month_path + '\\' + day_file;
  const Handle file(OpenOrMakeDayFile(day_path));
  if (!file.valid()) return Lost(day_path, WhyNotOpened(day_path, GetLastError(), false));
  if (std::string refused = WhyNotOwnDayFile(file.get()); !refused.empty()) {
    return Lost(day_path, std::move(refused));
  }
  DWORD written = 0;
  if (!WriteFile(file.get(), stored.data(), static_cast<DWORD>(stored.size()), &written, nullptr)) {
    return Lost(day_path, ReasonOf(GetLastError()));
  }
  if (written != stored.size()) return Lost(day_path, "written in part");
  return {true, day_path, {}};
}

}  // namespace qevopay
