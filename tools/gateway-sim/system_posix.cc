#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "system.h"

namespace qevopay::gateway_sim {
namespace {

sigset_t StopSignals() {
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  return signals;
}

}  // namespace

std::tm LocalTime(std::time_t when) {
  std::tm local{};
  localtime_r(&when, &local);
  return local;
}

// SO_REUSEADDR alone: httplib's default adds SO_REUSEPORT, which would let a second simulator
// share a port in use instead of failing to bind.
void SetListenSocketOptions(socket_t socket) {
  int yes = 1;
  setsockopt(socket, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
}

// SIGINT and SIGTERM are taken by the waiting thread alone, with sigtimedwait; every thread
// started from here on inherits the blocked mask.
void PrepareForStopRequests() {
  const sigset_t signals = StopSignals();
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  signal(SIGPIPE, SIG_IGN);
}

bool StopRequested(std::chrono::milliseconds wait) {
  const sigset_t signals = StopSignals();
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(wait);
  const timespec tick{static_cast<time_t>(seconds.count()),
                      static_cast<long>(std::chrono::nanoseconds(wait - seconds).count())};
  return sigtimedwait(&signals, nullptr, &tick) > 0;
}

RequestLogFile::~RequestLogFile() {
  if (handle_ >= 0) close(static_cast<int>(handle_));
}

// O_NOFOLLOW refuses a link at the path itself, O_NONBLOCK keeps a FIFO without a reader from
// holding the start (it fails with ENXIO), and what opens is checked with fstat before a byte
// is written.
bool RequestLogFile::Open(const std::string& path, std::string& error) {
  const int fd =
      open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
  if (fd < 0) {
    const int code = errno;
    error = code == ELOOP    ? "it is a symbolic link"
            : code == ENXIO  ? "it is not a regular file"
            : code == EISDIR ? "it is a folder"
                             : std::strerror(code);
    return false;
  }
  struct stat status {};
  if (fstat(fd, &status) != 0) {
    error = std::strerror(errno);
  } else if (S_ISDIR(status.st_mode)) {
    error = "it is a folder";
  } else if (!S_ISREG(status.st_mode)) {
    error = "it is not a regular file";
  } else if (status.st_nlink != 1) {
    error = "the file has more than one name (a hard link)";
  } else {
    handle_ = fd;
    return true;
  }
  close(fd);
  return false;
}

void RequestLogFile::Append(std::string_view line) {
  std::string text(line);
  text += '\n';
  std::string_view rest = text;
  while (!rest.empty()) {
    const ssize_t written = write(static_cast<int>(handle_), rest.data(), rest.size());
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return;
    rest.remove_prefix(static_cast<std::size_t>(written));
  }
}

}  // namespace qevopay::gateway_sim
