// A till for recover's tests: it pays, one call after another, until it is killed. The calls
// run on the library's core with its log below a root of the test's own, the services' pauses
// a hundredth of their length (so that a polling lasts milliseconds), and, when a start time
// is given, a clock that starts there (a till working across midnight).
//   recover_till <base address> <log root> <merchant> <token> <terminal_id> <seed> [start]
// start: yyyymmddhhmmssmmm. Before each call the till prints what a careful till saves first,
// "CALL <function> <trace> <time> <fee>" (the trace empty when the service makes it), flushed.
#include <chrono>
#include <cstdio>
#include <ctime>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "gateway/operations.h"
#include "services/pay_service.h"
#include "services/prepay_service.h"
#include "support/platform.h"

namespace {

class TillPlatform : public qevopay::ForwardingPlatform {
 public:
  // `start`: yyyymmddhhmmssmmm, or empty for the real clock.
  TillPlatform(std::string root, const std::string& start)
      : root_(std::move(root)), begun_(std::chrono::steady_clock::now()) {
    if (start.size() != 17) return;
    std::tm local{};
    local.tm_year = std::stoi(start.substr(0, 4)) - 1900;
    local.tm_mon = std::stoi(start.substr(4, 2)) - 1;
    local.tm_mday = std::stoi(start.substr(6, 2));
    local.tm_hour = std::stoi(start.substr(8, 2));
    local.tm_min = std::stoi(start.substr(10, 2));
    local.tm_sec = std::stoi(start.substr(12, 2));
    local.tm_isdst = -1;
    start_ = std::mktime(&local);
    start_millisecond_ = std::stoi(start.substr(14, 3));
  }

  qevopay::LocalTime Now() override {
    if (!start_) return qevopay::DefaultPlatform().Now();
    const auto elapsed = start_millisecond_ + std::chrono::duration_cast<std::chrono::milliseconds>(
                                                  std::chrono::steady_clock::now() - begun_)
                                                  .count();
    const std::time_t seconds = *start_ + static_cast<std::time_t>(elapsed / 1000);
    std::tm local{};
    localtime_r(&seconds, &local);
    return qevopay::LocalTime{local.tm_year + 1900,
                              local.tm_mon + 1,
                              local.tm_mday,
                              local.tm_hour,
                              local.tm_min,
                              local.tm_sec,
                              static_cast<int>(elapsed % 1000)};
  }
  void Pause(int milliseconds) override {
    std::this_thread::sleep_for(std::chrono::microseconds(milliseconds * 10));
  }
  const std::string& LogRoot() override { return root_; }
  void WriteStandardError(std::string_view) override {}
  void WriteTrace(std::string_view) override {}

 private:
  std::string root_;
  std::optional<std::time_t> start_;
  long long start_millisecond_ = 0;
  std::chrono::steady_clock::time_point begun_;
};

// The simulator's scenarios: paid, failed, paying for one query, paying for 99, unknown for
// one query, unknown for 99, the answer lost, "not found" for one query, an invalid code.
const char* const kCodes[] = {
    "280000000000001234", "280000000000009999", "290100000000001234",
    "299900000000001234", "270100000000001234", "279900000000001234",
    "190000000000001234", "200100000000001234", "110000000000001234",
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 7 && argc != 8) return 2;
  TillPlatform platform(argv[2], argc == 8 ? argv[7] : "");
  qevopay::SetPlatform(&platform);
  const std::string seed = argv[6];
  std::mt19937 random(static_cast<unsigned>(std::stoul(seed)));
  for (int call = 0; call < 100000; ++call) {
    const qevopay::LocalTime now = platform.Now();
    char time[40];
    std::snprintf(time, sizeof time, "%04d%02d%02d%02d%02d%02d", now.year, now.month, now.day,
                  now.hour, now.minute, now.second);
    std::string trace = std::string(argv[5]) + "-" + seed + "-" + std::to_string(call);
    const std::string fee = std::to_string(1 + random() % 99999);
    const char* const functions[] = {"BarcodePay", "PayService", "PrePay", "PrepayService"};
    const std::string function = functions[random() % 4];
    // A third of the services' payments leave the trace and time to the service.
    if (function == "PayService" && random() % 3 == 0) trace.clear();
    std::printf("CALL %s %s %s %s\n", function.c_str(), trace.c_str(), time, fee.c_str());
    std::fflush(stdout);

    qevopay::OperationValues values;
    values.merchant_no = argv[3];
    values.terminal_id = argv[5];
    values.terminal_trace = trace.c_str();
    values.terminal_time = trace.empty() ? "" : time;
    values.total_fee = fee.c_str();
    values.auth_no = kCodes[random() % (sizeof kCodes / sizeof kCodes[0])];
    values.pay_type = "010";
    values.access_token = argv[4];
    values.address = argv[1];
    char qr_code[65] = {};
    if (function == "BarcodePay") {
      qevopay::BarcodePay(values);
    } else if (function == "PayService") {
      qevopay::PayService(values);
    } else if (function == "PrePay") {
      qevopay::PrePay(values);
    } else {
      qevopay::PrepayService(values, qr_code);
    }
  }
  return 0;
}
