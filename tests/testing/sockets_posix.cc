/*
 * Carries out the socket calls on POSIX descriptors, with a pipe as the stop signal so that one
 * poll can watch a connection and the signal together. Raising the signal writes a byte that
 * nothing here reads back, which keeps the pipe readable for every later wait. The listener does
 * not block, while accepted connections do, so callers wait with WaitReadable before they accept
 * or receive.
 */
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "testing/sockets.h"

namespace qevopay::testing::sockets {

Handle BindLoopback(bool listening, int* port) {
  // Non-blocking, so that when a client leaves between the wait and the accept, accept4 fails at
  // once instead of holding the accept loop where the stop signal cannot wake it.
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return kInvalid;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  // The port in address is still 0 here, which lets the system choose; getsockname then writes the
  // chosen one back into address.
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      (listening && listen(fd, 128) != 0) ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    close(fd);
    return kInvalid;
  }
  *port = ntohs(address.sin_port);
  return fd;
}

Handle Accept(Handle listener) {
  // On Linux the new socket does not inherit the listener's non-blocking mode, so sends on it wait
  // for room.
  const int fd = accept4(static_cast<int>(listener), nullptr, nullptr, SOCK_CLOEXEC);
  return fd < 0 ? kInvalid : fd;
}

long Receive(Handle socket, char* buffer, std::size_t length) {
  for (;;) {
    const ssize_t got = recv(static_cast<int>(socket), buffer, length, 0);
    if (got < 0 && errno == EINTR) continue;
    return static_cast<long>(got);
  }
}

long Send(Handle socket, const char* data, std::size_t length) {
  for (;;) {
    // Without MSG_NOSIGNAL, writing to a closed connection would raise SIGPIPE and by default end
    // the process. The count sent may be less than length, so the caller has to loop.
    const ssize_t sent = send(static_cast<int>(socket), data, length, MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR) continue;
    return static_cast<long>(sent);
  }
}

void ShutdownWrite(Handle socket) { shutdown(static_cast<int>(socket), SHUT_WR); }

void ShutdownBoth(Handle socket) { shutdown(static_cast<int>(socket), SHUT_RDWR); }

void SetAbortiveClose(Handle socket) {
  linger abortive{};
  abortive.l_onoff = 1;
  abortive.l_linger = 0;
  setsockopt(static_cast<int>(socket), SOL_SOCKET, SO_LINGER, &abortive, sizeof abortive);
}

void Close(Handle socket) { close(static_cast<int>(socket)); }

bool MakeStopSignal(StopSignal* signal) {
  int ends[2];
  if (pipe2(ends, O_CLOEXEC) != 0) return false;
  signal->read_end = ends[0];
  signal->write_end = ends[1];
  return true;
}

void RaiseStopSignal(const StopSignal& signal) {
  const char wake = 1;
  while (write(static_cast<int>(signal.write_end), &wake, 1) < 0 && errno == EINTR) {
  }
}

void CloseStopSignal(const StopSignal& signal) {
  close(static_cast<int>(signal.read_end));
  close(static_cast<int>(signal.write_end));
}

Wait WaitReadable(Handle socket, const StopSignal& stop, int timeout_ms) {
  pollfd watched[2] = {{static_cast<int>(stop.read_end), POLLIN, 0},
                       {static_cast<int>(socket), POLLIN, 0}};
  // With no socket to watch, just the pipe's entry is passed, turning the call into a sleep that
  // the signal can cut short.
  const nfds_t count = socket == kInvalid ? 1 : 2;
  for (;;) {
    const int ready = poll(watched, count, timeout_ms);
    if (ready < 0 && errno == EINTR) continue;
    // The signal is looked at first, so it wins when the socket is ready too. A failed poll also
    // counts as stopped, which lets waiting loops end.
    if (ready < 0 || watched[0].revents != 0) return Wait::kStopped;
    return ready == 0 ? Wait::kTimedOut : Wait::kReadable;
  }
}

}  // namespace qevopay::testing::sockets
