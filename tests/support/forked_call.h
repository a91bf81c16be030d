// Runs a piece of a test in a child process of its own (POSIX), so that what it changes of the
// process (a mount namespace, its user ids, its umask) ends with it. The child hands back a text;
// every wait on it is bounded.
#pragma once

#include <poll.h>
#include <pwd.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <string>

namespace qevopay::testing {

// What a forked call handed back, or why it could not run (`skipped`: no mount namespace could
// be made here; `failed`: the child hung or died).
struct ForkedCall {
  std::string text;
  std::string skipped;
  std::string failed;
};

// A user id no account of this machine has, so that a test acting as it changes nothing of
// the machine's users; 0 when none is free.
inline uid_t FreeUserId() {
  for (uid_t id = 61100; id < 65000; ++id) {
    if (getpwuid(id) == nullptr) return id;
  }
  return 0;
}

// Makes the calling process a mount namespace of its own whose mounts reach no other namespace;
// empty when it did, else why not.
inline std::string EnterPrivateMountNamespace() {
  if (geteuid() != 0) return "a mount namespace needs root";
  if (unshare(CLONE_NEWNS) != 0) return std::string("unshare(CLONE_NEWNS): ") + strerror(errno);
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    return std::string("making / private: ") + strerror(errno);
  }
  return {};
}

// Runs `call` in a forked child, in a private mount namespace when `mount_namespace` says so,
// and gives back the text it returned. A child that has not ended after ten seconds is killed.
inline ForkedCall RunForked(bool mount_namespace, const std::function<std::string()>& call) {
  int pipe_ends[2];
  if (pipe(pipe_ends) != 0) return {{}, {}, "no pipe"};
  const pid_t child = fork();
  if (child < 0) return {{}, {}, "no fork"};
  if (child == 0) {
    close(pipe_ends[0]);
    std::string text;
    const std::string refused = mount_namespace ? EnterPrivateMountNamespace() : std::string();
    text = refused.empty() ? "=" + call() : "!" + refused;
    for (std::string_view rest = text; !rest.empty();) {
      const ssize_t written = write(pipe_ends[1], rest.data(), rest.size());
      if (written <= 0) _exit(3);
      rest.remove_prefix(static_cast<std::size_t>(written));
    }
    _exit(0);
  }
  close(pipe_ends[1]);
  std::string text;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  bool ended = false;
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd readable{pipe_ends[0], POLLIN, 0};
    if (poll(&readable, 1, 100) <= 0) continue;
    char piece[4096];
    const ssize_t got = read(pipe_ends[0], piece, sizeof piece);
    if (got <= 0) {
      ended = got == 0;
      break;
    }
    text.append(piece, static_cast<std::size_t>(got));
  }
  close(pipe_ends[0]);
  if (!ended) kill(child, SIGKILL);
  int status = 0;
  waitpid(child, &status, 0);
  if (!ended || !WIFEXITED(status) || WEXITSTATUS(status) != 0 || text.empty()) {
    return {{}, {}, "the child hung or died"};
  }
  if (text[0] == '!') return {{}, text.substr(1), {}};
  return {text.substr(1), {}, {}};
}

}  // namespace qevopay::testing
