// A platform for tests: pauses are recorded instead of slept, the log goes to a fresh folder
// of its own, standard-error lines and curl_global_init calls are counted, and the clock and
// GUID source can be scripted. Constructing one installs it and forgets which lost log lines
// were said; destroying it restores the default and removes its log folder.
#pragma once

#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "support/platform.h"

namespace qevopay::testing {

class FakePlatform : public ForwardingPlatform {
 public:
  FakePlatform();
  ~FakePlatform() override;
  FakePlatform(const FakePlatform&) = delete;
  FakePlatform& operator=(const FakePlatform&) = delete;

  LocalTime Now() override;
  void Pause(int milliseconds) override;
  bool NewGuid(Guid* guid) override;
  const std::string& LogRoot() override { return log_root_; }
  void WriteStandardError(std::string_view line) override;
  long TransferTimeoutSeconds() override { return timeout_seconds_; }
  void CurlGlobalInit() override;

  // A fixed clock reading; without one the real clock is read.
  void SetNow(const LocalTime& now);
  // GUIDs handed out before the real generator is asked; nullopt stands for a failure.
  void QueueGuid(std::optional<Guid> guid);
  // A test that waits for a transfer to time out sets a short limit; every other test keeps
  // the library's own 20 s, far above what any of its transfers needs on a busy machine (a
  // MiB under Wine takes a second or two), so that load never turns into a time-out.
  void SetTransferTimeoutSeconds(long seconds) { timeout_seconds_ = seconds; }

  std::vector<int> pauses() const;
  std::vector<std::string> standard_error_lines() const;
  int curl_global_init_calls() const;

  // Every line of every log file below the root, files in name order (GBK bytes, each with
  // its line feed removed).
  std::vector<std::string> LogLines() const;
  // The same lines with their "[yyyy-mm-dd hh:mm:ss.mmm] ------ " opening removed; a line
  // without that opening is kept whole, so a test sees it.
  std::vector<std::string> LogMessages() const;

 private:
  std::string log_root_;
  long timeout_seconds_ = 20;
  mutable std::mutex mutex_;
  std::optional<LocalTime> now_;
  std::deque<std::optional<Guid>> guids_;
  std::vector<int> pauses_;
  std::vector<std::string> standard_error_lines_;
  int curl_global_init_calls_ = 0;
};

// A clock reading for SetNow.
inline LocalTime At(int year, int month, int day, int hour = 9, int minute = 8, int second = 7,
                    int millisecond = 6) {
  LocalTime time;
  time.year = year;
  time.month = month;
  time.day = day;
  time.hour = hour;
  time.minute = minute;
  time.second = second;
  time.millisecond = millisecond;
  return time;
}

// The library's own text conversions, for writing expectations in readable UTF-8.
std::string Gbk(std::string_view utf8);
std::string Utf8(std::string_view gbk);

}  // namespace qevopay::testing
