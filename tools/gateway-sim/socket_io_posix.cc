/*
 * Turns the results of non-blocking POSIX socket calls, and the errno they leave, into the
 * interface's few codes. A wait polls until a socket has something to offer; Accept, Receive or
 * Send then act at once and report what they found. Receive and Send pass no flag against waiting,
 * so they rely on SetNonBlocking or Accept having prepared the socket. Nothing is kept between
 * calls.
 */
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "socket_io.h"

namespace qevopay::gateway_sim::net {
namespace {

// A negative timeout would make poll wait without end, so it becomes 0: look once and return.
int Milliseconds(std::chrono::milliseconds timeout) {
  return timeout.count() < 0 ? 0 : static_cast<int>(timeout.count());
}

// EINTR counts too: an interrupted call moved no data, so the caller may simply try again later.
bool WouldBlock() { return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR; }

}  // namespace

bool SetNonBlocking(socket_t socket) {
  // Reads the flags first so that setting O_NONBLOCK keeps the others.
  int flags = fcntl(socket, F_GETFL);
  return flags >= 0 && fcntl(socket, F_SETFL, flags | O_NONBLOCK) == 0;
}

void CloseSocket(socket_t socket) {
  if (socket != INVALID_SOCKET) close(socket);
}

void FinishSending(socket_t socket) { shutdown(socket, SHUT_WR); }

bool SetBacklog(socket_t listener, int backlog) { return listen(listener, backlog) == 0; }

socket_t Accept(socket_t listener, bool& failed) {
  failed = false;
  socket_t accepted = accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
  if (accepted < 0) {
    // A connection that was reset while it waited is no failure of the listener.
    failed = !WouldBlock() && errno != ECONNABORTED;
    return INVALID_SOCKET;
  }
  return accepted;
}

long Receive(socket_t socket, char* data, std::size_t size) {
  ssize_t got = recv(socket, data, size, 0);
  if (got >= 0) return static_cast<long>(got);
  return WouldBlock() ? kNothingYet : kBroken;
}

long Send(socket_t socket, const char* data, std::size_t size) {
  ssize_t sent = send(socket, data, size, MSG_NOSIGNAL);
  if (sent >= 0) return static_cast<long>(sent);
  return WouldBlock() ? 0 : kBroken;
}

bool WaitReadable(const std::vector<socket_t>& sockets, std::vector<bool>& ready,
                  std::chrono::milliseconds timeout) {
  std::vector<pollfd> polled;
  polled.reserve(sockets.size());
  for (socket_t socket : sockets) polled.push_back({socket, POLLIN, 0});
  int count = poll(polled.data(), polled.size(), Milliseconds(timeout));
  ready.assign(sockets.size(), false);
  // A signal cut the wait short: that is a success with no socket ready, and the caller can poll
  // again.
  if (count < 0) return errno == EINTR;
  for (std::size_t i = 0; i < polled.size(); ++i) {
    ready[i] = (polled[i].revents & (POLLIN | POLLERR | POLLHUP)) != 0;
  }
  return true;
}

bool WaitFor(socket_t socket, bool for_writing, std::chrono::milliseconds timeout) {
  pollfd polled{socket, static_cast<short>(for_writing ? POLLOUT : POLLIN), 0};
  return poll(&polled, 1, Milliseconds(timeout)) > 0;
}

}  // namespace qevopay::gateway_sim::net
