// What the simulator needs from its platform: the local time, the listening socket's options
// and the request to stop (SIGINT or SIGTERM; Ctrl+C or Ctrl+Break in a Windows console).
#pragma once

#include <httplib.h>

#include <chrono>
#include <ctime>

namespace qevopay::gateway_sim {

// `when` as local calendar time.
std::tm LocalTime(std::time_t when);

// The listening socket's options: a bind to a port in use fails.
void SetListenSocketOptions(socket_t socket);

// Takes over the stop requests; call it before any other thread starts.
void PrepareForStopRequests();

// Waits at most `wait` for a stop request; true when one came.
bool StopRequested(std::chrono::milliseconds wait);

}  // namespace qevopay::gateway_sim
