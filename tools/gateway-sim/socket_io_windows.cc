/*
 * Gives the interface's results on Winsock, where errors come from WSAGetLastError and a failed
 * call returns SOCKET_ERROR or INVALID_SOCKET. Control runs from a WSAPoll wait to an Accept,
 * Receive or Send that returns at once, provided the socket was made non-blocking before. Winsock
 * must have been started before any of these calls.
 */
#include "socket_io.h"

namespace qevopay::gateway_sim::net {
namespace {

// WSAPoll takes a negative timeout as endless, so a deadline already passed becomes 0 and the call
// only looks.
int Milliseconds(std::chrono::milliseconds timeout) {
  return timeout.count() < 0 ? 0 : static_cast<int>(timeout.count());
}

// Must run straight after the failed call, since a later Winsock call may replace the stored
// error.
bool WouldBlock() {
  const int error = WSAGetLastError();
  return error == WSAEWOULDBLOCK || error == WSAEINTR;
}

}  // namespace

bool SetNonBlocking(socket_t socket) {
  u_long yes = 1;
  return ioctlsocket(socket, FIONBIO, &yes) == 0;
}

void CloseSocket(socket_t socket) {
  if (socket != INVALID_SOCKET) closesocket(socket);
}

void FinishSending(socket_t socket) { shutdown(socket, SD_SEND); }

// Winsock keeps the backlog of the first listen(); a second call succeeds without changing it.
bool SetBacklog(socket_t listener, int backlog) { return listen(listener, backlog) == 0; }

socket_t Accept(socket_t listener, bool& failed) {
  failed = false;
  socket_t accepted = accept(listener, nullptr, nullptr);
  if (accepted == INVALID_SOCKET) {
    // A connection that was reset while it waited is no failure of the listener.
    failed = !WouldBlock() && WSAGetLastError() != WSAECONNRESET;
    return INVALID_SOCKET;
  }
  // accept has no flag for non-blocking mode, so it is set in a second step. If that fails, only
  // this connection is dropped: `failed` stays false and the listener goes on.
  if (!SetNonBlocking(accepted)) {
    closesocket(accepted);
    return INVALID_SOCKET;
  }
  return accepted;
}

long Receive(socket_t socket, char* data, std::size_t size) {
  // Winsock takes the length as an int, so `size` must fit in one.
  int got = recv(socket, data, static_cast<int>(size), 0);
  if (got != SOCKET_ERROR) return got;
  return WouldBlock() ? kNothingYet : kBroken;
}

long Send(socket_t socket, const char* data, std::size_t size) {
  // No counterpart of MSG_NOSIGNAL is needed, as Windows has no SIGPIPE.
  int sent = send(socket, data, static_cast<int>(size), 0);
  if (sent != SOCKET_ERROR) return sent;
  return WouldBlock() ? 0 : kBroken;
}

bool WaitReadable(const std::vector<socket_t>& sockets, std::vector<bool>& ready,
                  std::chrono::milliseconds timeout) {
  std::vector<WSAPOLLFD> polled;
  polled.reserve(sockets.size());
  for (socket_t socket : sockets) polled.push_back({socket, POLLRDNORM, 0});
  int count = WSAPoll(polled.data(), static_cast<ULONG>(polled.size()), Milliseconds(timeout));
  ready.assign(sockets.size(), false);
  if (count == SOCKET_ERROR) return false;
  for (std::size_t i = 0; i < polled.size(); ++i) {
    ready[i] = (polled[i].revents & (POLLRDNORM | POLLERR | POLLHUP)) != 0;
  }
  return true;
}

bool WaitFor(socket_t socket, bool for_writing, std::chrono::milliseconds timeout) {
  WSAPOLLFD polled{socket, static_cast<SHORT>(for_writing ? POLLWRNORM : POLLRDNORM), 0};
  // A timeout (0) and a failed wait (negative) both give false. An error or hang-up gives true,
  // and the next Receive or Send then tells which.
  return WSAPoll(&polled, 1, Milliseconds(timeout)) > 0;
}

}  // namespace qevopay::gateway_sim::net
