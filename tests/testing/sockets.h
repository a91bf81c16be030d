// The few socket calls the test gateway makes, over POSIX sockets or Winsock (one source file
// each, chosen by the build).
#pragma once

#include <cstddef>
#include <cstdint>

namespace qevopay::testing::sockets {

// A file descriptor, or a Winsock SOCKET.
using Handle = std::intptr_t;
inline constexpr Handle kInvalid = -1;

// A TCP socket bound to 127.0.0.1 on a port the system picks (stored at *port), listening
// when `listening`; kInvalid on failure.
Handle BindLoopback(bool listening, int* port);
// The next connection of `listener`, or kInvalid.
Handle Accept(Handle listener);
// Bytes read (0 at the end of the stream), or a negative number on failure.
long Receive(Handle socket, char* buffer, std::size_t length);
// Bytes sent, or a negative number on failure (a peer that is gone raises no signal).
long Send(Handle socket, const char* data, std::size_t length);
void ShutdownWrite(Handle socket);
void ShutdownBoth(Handle socket);
// Makes the next Close send a reset instead of the end of the stream.
void SetAbortiveClose(Handle socket);
void Close(Handle socket);

// A signal that, once raised, stays raised: every WaitReadable on it wakes.
struct StopSignal {
  Handle read_end = kInvalid;
  Handle write_end = kInvalid;
};
bool MakeStopSignal(StopSignal* signal);
void RaiseStopSignal(const StopSignal& signal);
void CloseStopSignal(const StopSignal& signal);

enum class Wait { kReadable, kTimedOut, kStopped };
// Waits until `socket` is readable, `stop` is raised, or `timeout_ms` passed (negative: no
// limit); `socket` may be kInvalid to wait on the signal alone.
Wait WaitReadable(Handle socket, const StopSignal& stop, int timeout_ms);

}  // namespace qevopay::testing::sockets
