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

}  // namespace qevopay::gateway_sim
