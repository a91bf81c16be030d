// The daily log's files on Windows: a drive and backslashes, lines stored as text mode stores
// them.
#include <windows.h>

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

// The folder's name is asked too: Wine opens a Linux link to a folder as the folder, and shows
// it as a reparse point only by its name.
bool IsOwnFolder(const std::string& path, HANDLE folder) {
  DWORD attributes = 0;
  const DWORD named = GetFileAttributesA(path.c_str());
  if (named == INVALID_FILE_ATTRIBUTES || !AttributesOf(folder, &attributes)) return false;
  attributes |= named;
  return (attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0 &&
         (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

// Only a file on a disk takes a line (a pipe is no day file), and only one of a single name: a
// second name would be a hard link from a file of the log to some other file, which the line
// would then reach too.
bool IsOwnDayFile(HANDLE file) {
  DWORD attributes = 0;
  FILE_STANDARD_INFO standard;
  return GetFileType(file) == FILE_TYPE_DISK && AttributesOf(file, &attributes) &&
         (attributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)) == 0 &&
         GetFileInformationByHandleEx(file, FileStandardInfo, &standard, sizeof standard) &&
         !standard.Directory && standard.NumberOfLinks == 1;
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

void AppendToLogFile(const std::string& root, const std::string& month_folder,
                     const std::string& day_file, std::string_view line) {
  const std::string month_path = root + '\\' + month_folder;
  const Handle month(OpenOrMakeMonthFolder(month_path));
  if (!month.valid() || !IsOwnFolder(month_path, month.get())) return;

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
  if (!file.valid() || !IsOwnDayFile(file.get())) return;
  DWORD written = 0;
  WriteFile(file.get(), stored.data(), static_cast<DWORD>(stored.size()), &written, nullptr);
}

}  // namespace qevopay
