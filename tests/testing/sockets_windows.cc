// Winsock. The stop signal is a connected loopback pair: Winsock polls sockets only.
#include <winsock2.h>
#include <ws2tcpip.h>

#include "testing/sockets.h"

namespace qevopay::testing::sockets {
namespace {

SOCKET AsSocket(Handle handle) { return static_cast<SOCKET>(handle); }

// The static initializer runs once even when several threads arrive together, and later calls
// return its stored result.
bool StartWinsock() {
  static const bool started = [] {
    WSADATA data;
    return WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  return started;
}

}  // namespace

Handle BindLoopback(bool listening, int* port) {
  // Winsock must be started before any socket is made. MakeStopSignal also comes through here
  // first, so it needs no start of its own.
  if (!StartWinsock()) return kInvalid;
  // WSA_FLAG_NO_HANDLE_INHERIT keeps child processes from inheriting the socket, as SOCK_CLOEXEC
  // does across exec on POSIX.
  const SOCKET fd = WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0,
                               WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
  if (fd == INVALID_SOCKET) return kInvalid;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int length = sizeof address;
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      (listening && listen(fd, 128) != 0) ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    closesocket(fd);
    return kInvalid;
  }
  *port = ntohs(address.sin_port);
  return static_cast<Handle>(fd);
}

Handle Accept(Handle listener) {
  const SOCKET fd = accept(AsSocket(listener), nullptr, nullptr);
  // INVALID_SOCKET is an unsigned value, so it is mapped to kInvalid explicitly.
  return fd == INVALID_SOCKET ? kInvalid : static_cast<Handle>(fd);
}

long Receive(Handle socket, char* buffer, std::size_t length) {
  // Winsock takes the length as an int. Its SOCKET_ERROR is -1, which already fits the negative
  // result promised for failures.
  return recv(AsSocket(socket), buffer, static_cast<int>(length), 0);
}

long Send(Handle socket, const char* data, std::size_t length) {
  return send(AsSocket(socket), data, static_cast<int>(length), 0);
}

void ShutdownWrite(Handle socket) { shutdown(AsSocket(socket), SD_SEND); }

void ShutdownBoth(Handle socket) { shutdown(AsSocket(socket), SD_BOTH); }

void SetAbortiveClose(Handle socket) {
  linger abortive{};
  abortive.l_onoff = 1;
  // Lingering switched on with a time of zero makes closesocket drop unsent data and reset the
  // connection.
  abortive.l_linger = 0;
  setsockopt(AsSocket(socket), SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&abortive),
             sizeof abortive);
}

void Close(Handle socket) { closesocket(AsSocket(socket)); }

// Builds the pair on one thread: a temporary listener takes the connection into its backlog, so
// connect can finish before Accept is called. The accepted end becomes the read end and the
// connecting socket the write end.
bool MakeStopSignal(StopSignal* signal) {
  int port = 0;
  const Handle listener = BindLoopback(true, &port);
  if (listener == kInvalid) return false;
  const SOCKET writer = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<u_short>(port));
  const bool connected =
      writer != INVALID_SOCKET &&
      connect(writer, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  const Handle reader = connected ? Accept(listener) : kInvalid;
  // The listener has done its work whether or not the pair was made; closing it leaves an accepted
  // connection intact.
  Close(listener);
  if (reader == kInvalid) {
    // The writer can be a valid socket even though connect or Accept failed, so it is closed here.
    if (writer != INVALID_SOCKET) closesocket(writer);
    return false;
  }
  signal->read_end = reader;
  signal->write_end = static_cast<Handle>(writer);
  return true;
}

void RaiseStopSignal(const StopSignal& signal) {
  const char wake = 1;
  // The byte is never received, so the read end stays readable and later waits return at once.
  send(AsSocket(signal.write_end), &wake, 1, 0);
}

void CloseStopSignal(const StopSignal& signal) {
  Close(signal.read_end);
  Close(signal.write_end);
}

Wait WaitReadable(Handle socket, const StopSignal& stop, int timeout_ms) {
  WSAPOLLFD watched[2] = {{AsSocket(stop.read_end), POLLRDNORM, 0},
                          {AsSocket(socket), POLLRDNORM, 0}};
  // For example, a wait of 50 ms with kInvalid polls the signal alone and gives kTimedOut if it is
  // not raised in that time.
  const ULONG count = socket == kInvalid ? 1 : 2;
  const int ready = WSAPoll(watched, count, timeout_ms);
  // The signal takes precedence over a ready socket, and a WSAPoll error is reported as a stop. A
  // hang-up on the socket itself counts as readable, leaving the next Receive to report the end or
  // the error.
  if (ready < 0 || watched[0].revents != 0) return Wait::kStopped;
  return ready == 0 ? Wait::kTimedOut : Wait::kReadable;
}

}  // namespace qevopay::testing::sockets
