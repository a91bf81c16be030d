// The few socket calls the simulator's connection handling makes itself, behind one small
// interface so that a Winsock file can stand beside the POSIX one.
#pragma once

#include <httplib.h>

#include <chrono>
#include <cstddef>
#include <vector>

namespace qevopay::gateway_sim::net {

// Makes the socket non-blocking, so that a read or an accept never waits beyond a poll.
bool SetNonBlocking(socket_t socket);
void CloseSocket(socket_t socket);
// Ends what this side sends: the peer reads the end of the stream after the answer.
void FinishSending(socket_t socket);
// Sets how many connections the kernel keeps waiting for accept on a listening socket.
bool SetBacklog(socket_t listener, int backlog);

// Takes one waiting connection off a non-blocking listening socket, non-blocking itself.
// INVALID_SOCKET when none is waiting (or accepting failed: `failed` then tells).
socket_t Accept(socket_t listener, bool& failed);

// What a receive without waiting found.
inline constexpr long kNothingYet = -1;  // no byte has arrived yet
inline constexpr long kBroken = -2;      // the connection failed
// Receives at most `size` bytes without waiting: the count, 0 when the peer has closed, or one
// of the two codes above.
long Receive(socket_t socket, char* data, std::size_t size);
// Sends at most `size` bytes without waiting: the count (0 when nothing fits yet) or kBroken.
// A closed peer never raises a signal.
long Send(socket_t socket, const char* data, std::size_t size);

// Waits at most `timeout` until one of `sockets` can be read (`ready` tells which, an error or
// hang-up counting as readable). Returns false when the wait itself failed.
bool WaitReadable(const std::vector<socket_t>& sockets, std::vector<bool>& ready,
                  std::chrono::milliseconds timeout);
// Waits at most `timeout` until the socket can be read (or written, with `for_writing`).
bool WaitFor(socket_t socket, bool for_writing, std::chrono::milliseconds timeout);

}  // namespace qevopay::gateway_sim::net
