// httplib.h brings in winsock2.h and windows.h.
#include "system.h"

namespace qevopay::gateway_sim {
namespace {

// Manual reset: once asked, every later wait sees the request too.
HANDLE stop_requested = CreateEventW(nullptr, TRUE, FALSE, nullptr);

BOOL WINAPI OnConsoleControl(DWORD event) {
  if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT) return FALSE;
  SetEvent(stop_requested);
  return TRUE;
}

}  // namespace

std::tm LocalTime(std::time_t when) {
  std::tm local{};
  localtime_s(&local, &when);
  return local;
}

// On Windows SO_REUSEADDR would let another socket take over a port in use; the exclusive
// option makes a bind to a port in use fail, as it fails on POSIX.
void SetListenSocketOptions(socket_t socket) {
  BOOL yes = TRUE;
  setsockopt(socket, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&yes),
             sizeof yes);
}

void PrepareForStopRequests() { SetConsoleCtrlHandler(OnConsoleControl, TRUE); }

bool StopRequested(std::chrono::milliseconds wait) {
  return WaitForSingleObject(stop_requested, static_cast<DWORD>(wait.count())) == WAIT_OBJECT_0;
}

RequestLogFile::~RequestLogFile() {
  if (handle_ != -1) CloseHandle(reinterpret_cast<HANDLE>(handle_));
}

// FILE_FLAG_OPEN_REPARSE_POINT opens a symbolic link or a junction itself, which is then
// refused; a folder does not open as a file at all. FILE_APPEND_DATA alone makes every write
// land at the end, shared with readers. The file keeps the access its folder gives it.
bool RequestLogFile::Open(const std::string& path, std::string& error) {
  const HANDLE file =
      CreateFileA(path.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                  OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    error = "cannot open it (error " + std::to_string(GetLastError()) + ")";
    return false;
  }
  BY_HANDLE_FILE_INFORMATION information{};
  if (GetFileType(file) != FILE_TYPE_DISK || !GetFileInformationByHandle(file, &information)) {
    error = "it is not a regular file";
  } else if ((information.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
    error = "it is a symbolic link or another reparse point";
  } else if ((information.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    error = "it is a folder";
  } else if (information.nNumberOfLinks != 1) {
    error = "the file has more than one name (a hard link)";
  } else {
    handle_ = reinterpret_cast<std::intptr_t>(file);
    return true;
  }
  CloseHandle(file);
  return false;
}

void RequestLogFile::Append(std::string_view line) {
  std::string text(line);
  text += '\n';
  DWORD written = 0;
  WriteFile(reinterpret_cast<HANDLE>(handle_), text.data(), static_cast<DWORD>(text.size()),
            &written, nullptr);
}

}  // namespace qevopay::gateway_sim
