// A program the tests run as a process of its own (POSIX): its standard input, output and error
// are pipes to the test, and every wait on it ends after a time-out, so that a program that
// hangs fails its test instead of holding the suite.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

namespace qevopay::testing {

// What a program wrote until it ended, and how it ended.
struct Finished {
  int status = -1;       // the exit status, or -1 when the program did not exit by itself in time
  int wait_status = -1;  // as waitpid gives it, or -1 when the program did not end in time
  std::string out;
  std::string err;
};

class ChildProcess {
 public:
  // Starts `program` (a path) with `arguments` and the test's environment; started() says
  // whether it began.
  ChildProcess(const std::string& program, const std::vector<std::string>& arguments);
  // Kills the program if it still runs.
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  bool started() const { return pid_ > 0; }

  // Writes `input` to standard input and closes it.
  void Feed(const std::string& input);

  // One line of standard output without its end, waiting at most `limit` in all.
  std::string ReadLine(std::chrono::milliseconds limit = std::chrono::seconds(10));

  // Everything the program writes until it ends, waiting at most `limit` for its output.
  Finished Finish(std::chrono::milliseconds limit);

  // Sends `signal_number` to the program while it runs.
  void Signal(int signal_number);

  // The wait status once the program has ended, waiting at most `limit`; -1 if it has not.
  int Wait(std::chrono::milliseconds limit = std::chrono::seconds(10));

 private:
  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  int err_ = -1;
};

}  // namespace qevopay::testing
