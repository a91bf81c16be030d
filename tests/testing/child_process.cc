/*
 * Runs a program with posix_spawn and talks to it over three pipes, with poll keeping the reads to
 * a time limit. The constructor leaves the test's pipe ends in in_, out_ and err_, and pid_ stays
 * positive only until Wait has reaped the process. Finish drains both output pipes to their end
 * and then calls Wait for the status. Lines already taken by ReadLine are missing from what Finish
 * returns.
 */
#include "testing/child_process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

extern char** environ;

namespace qevopay::testing {
namespace {

// How long a program that has closed its standard output and error may take to end.
constexpr std::chrono::seconds kEndAfterOutput(10);

}  // namespace

ChildProcess::ChildProcess(const std::string& program, const std::vector<std::string>& arguments) {
  // Close-on-exec, so that no other program the test starts holds a pipe open.
  int in[2];
  int out[2];
  int err[2];
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) {
    return;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // dup2 clears close-on-exec on the copies, so the program keeps 0, 1 and 2 while the original
  // pipe ends close at exec.
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  std::vector<char*> argv = {const_cast<char*>(program.c_str())};
  for (const std::string& argument : arguments) {
    argv.push_back(const_cast<char*>(argument.c_str()));
  }
  argv.push_back(nullptr);
  if (posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), environ) != 0) {
    // A failed posix_spawn leaves the pid unspecified; -1 keeps started() false and the destructor
    // from killing a stranger.
    pid_ = -1;
  }
  posix_spawn_file_actions_destroy(&actions);
  // The program's ends must be closed here: while the test held a write end itself, reads would
  // never see end of file.
  close(in[0]);
  close(out[1]);
  close(err[1]);
  in_ = in[1];
  out_ = out[0];
  err_ = err[0];
}

ChildProcess::~ChildProcess() {
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  for (int fd : {in_, out_, err_}) {
    if (fd >= 0) close(fd);
  }
}

void ChildProcess::Feed(const std::string& input) {
  // A program that ends without reading its input must not end the test.
  signal(SIGPIPE, SIG_IGN);
  if (!input.empty() && write(in_, input.data(), input.size()) < 0) ADD_FAILURE() << "stdin";
  close(in_);
  in_ = -1;
}

std::string ChildProcess::ReadLine(std::chrono::milliseconds limit) {
  std::string line;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd ready{out_, POLLIN, 0};
    // Short polls let the loop check the deadline again; an interrupted poll is simply retried.
    if (poll(&ready, 1, 100) <= 0) continue;
    char c;
    // One byte at a time, so that nothing after the line feed leaves the pipe before the next
    // read. End of file and time-out both return what has been gathered so far.
    if (read(out_, &c, 1) != 1 || c == '\n') break;
    line += c;
  }
  return line;
}

Finished ChildProcess::Finish(std::chrono::milliseconds limit) {
  Finished finished;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::string* texts[] = {&finished.out, &finished.err};
  int fds[] = {out_, err_};
  while ((fds[0] >= 0 || fds[1] >= 0) && std::chrono::steady_clock::now() < deadline) {
    // poll skips a negative descriptor and reports no events for it, so a stream that has ended
    // drops out.
    pollfd ready[2] = {{fds[0], POLLIN, 0}, {fds[1], POLLIN, 0}};
    if (poll(ready, 2, 100) <= 0) continue;
    for (int i = 0; i < 2; ++i) {
      if (ready[i].revents == 0) continue;
      char buffer[4096];
      const ssize_t got = read(fds[i], buffer, sizeof buffer);
      if (got <= 0) {
        fds[i] = -1;
      } else {
        texts[i]->append(buffer, static_cast<std::size_t>(got));
      }
    }
  }
  // On time-out the text so far is returned with both statuses -1; the program is left running.
  if (fds[0] >= 0 || fds[1] >= 0) return finished;
  finished.wait_status = Wait(kEndAfterOutput);
  // On Linux exit(3) gives wait_status 768 and status 3, while death by SIGKILL gives wait_status
  // 9 and leaves status -1.
  if (finished.wait_status != -1 && WIFEXITED(finished.wait_status)) {
    finished.status = WEXITSTATUS(finished.wait_status);
  }
  return finished;
}

void ChildProcess::Signal(int signal_number) {
  // Never kill(-1, ...): that would reach every process of the user.
  if (pid_ > 0) kill(pid_, signal_number);
}

int ChildProcess::Wait(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (pid_ > 0) {
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      // Once reaped, the pid may be given to another process, so Signal and the destructor must no
      // longer use it. A second Wait returns -1.
      pid_ = -1;
      return status;
    }
    // Checked after waitpid, so even a zero limit looks once.
    if (std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return -1;
}

}  // namespace qevopay::testing
