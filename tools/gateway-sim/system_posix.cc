#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>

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

}  // namespace qevopay::gateway_sim
