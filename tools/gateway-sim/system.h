// What the simulator needs from its platform: the local time, the listening socket's options,
// the request to stop (SIGINT or SIGTERM; Ctrl+C or Ctrl+Break in a Windows console) and the
// file of --request-log.
#pragma once

#include <httplib.h>

#include <chrono>
#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>

namespace qevopay::gateway_sim {

// `when` as local calendar time.
std::tm LocalTime(std::time_t when);

// The listening socket's options: a bind to a port in use fails.
void SetListenSocketOptions(socket_t socket);

// Takes over the stop requests; call it before any other thread starts.
void PrepareForStopRequests();

// Waits at most `wait` for a stop request; true when one came.
bool StopRequested(std::chrono::milliseconds wait);

// The file of --request-log, opened for appending only. Its path may lie in a folder that
// others can write (a shared /tmp), and the simulator may run as root: it is never opened
// through a symbolic link (or another reparse point), it must be a regular file with exactly
// one name, and a FIFO there never blocks the start. On POSIX a new file is made 0600: its
// records hold every member of every request.
class RequestLogFile {
 public:
  RequestLogFile() = default;
  ~RequestLogFile();
  RequestLogFile(const RequestLogFile&) = delete;
  RequestLogFile& operator=(const RequestLogFile&) = delete;

  // Opens (or makes) the file; false, with `error` saying why, when it cannot be used.
  bool Open(const std::string& path, std::string& error);
  // Appends the line in one write, so that a reader never sees half of it.
  void Append(std::string_view line);

 private:
  std::intptr_t handle_ = -1;  // the descriptor, or the Windows handle
};

}  // namespace qevopay::gateway_sim
