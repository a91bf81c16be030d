// Memory through the shared library: repeated successful and failing transfers of every
// operation and service leave nothing behind but the answer blocks the caller holds (run under
// valgrind by scripts/memcheck.sh), and a soak of Query calls grows the heap by no more than
// those blocks. The soak measures the plain allocator, so it stands aside under a sanitizer.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <malloc.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "qevopay.h"
#include "testing/test_gateway.h"

namespace {

using qevopay::testing::RecordedRequest;
using qevopay::testing::Reply;
using qevopay::testing::TestGateway;

// Under a sanitizer the allocator is not the one the soak measures.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || \
    __has_feature(memory_sanitizer)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
#else
constexpr bool kSanitized = false;
#endif

// Answers are never freed; they are kept here, for the life of the process, so that a leak
// check sees them as still reachable and anything else lost as lost.
std::vector<const char*>& KeptAnswers() {
  static auto* kept = new std::vector<const char*>;
  return *kept;
}

int CountFromEnvironment(const char* name, int fallback) {
  const char* text = std::getenv(name);
  if (text == nullptr || *text == '\0') return fallback;
  const int value = std::atoi(text);
  return value > 0 ? value : fallback;
}

// File descriptor 2 goes to /dev/null while it lives: libcurl's trace of thousands of
// transfers would only bury the test's output. Under a sanitizer it stays, for its reports.
class QuietStandardError {
 public:
  QuietStandardError() {
    if (kSanitized) return;
    std::fflush(stderr);
    saved_ = dup(2);
    const int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
    dup2(null, 2);
    close(null);
  }
  ~QuietStandardError() {
    if (saved_ < 0) return;
    std::fflush(stderr);
    dup2(saved_, 2);
    close(saved_);
  }

 private:
  int saved_ = -1;
};

// Every answer of the gateway, by path: payments and prepayments that settle at once (so
// the services do not poll, but for the rounds that ask for it), queries that find the order
// paid.
Reply Answer(const RecordedRequest& request) {
  if (request.target == "/qevo/pay/100/prepay") {
    return Reply::Json(
        R"({"return_code":"01","return_msg":"ok","result_code":"01","qr_code":"QR-1","out_trade_no":"P-1"})");
  }
  return Reply::Json(
      R"({"return_code":"01","return_msg":"ok","result_code":"01","out_trade_no":"P-1"})");
}

enum class Mode { kAnswers, kRefused, kClosesAfterRequest };

void CallEveryOperation(const std::string& base) {
  const char* b = base.c_str();
  const char* m = "852100210000001";
  const char* t = "10000001";
  const char* time = "20240102030405";
  const char* token = "token";
  auto keep = [](const char* answer) {
    ASSERT_NE(answer, nullptr);
    KeptAnswers().push_back(answer);
  };
  keep(BarcodePay(m, t, "MEM0001", time, "134567890123456789", "1", "", token, b));
  keep(BarcodePay(m, t, "MEM0002", time, "134567890123456789", "1", R"({"goods":"1"})", token, b));
  keep(PrePay("010", m, t, "MEM0003", time, "1", "body", "http://127.0.0.1/notify", "attach", "",
              token, b));
  keep(Refund(m, t, "MEM0004", time, "1", "P-1", nullptr, nullptr, token, b));
  keep(Refund(m, t, "MEM0005", time, "1", "", "MEM0001", time, token, b));
  keep(Query(m, t, "MEM0006", time, nullptr, nullptr, "P-1", token, b));
  keep(Query(m, t, "MEM0007", time, "MEM0001", time, "", token, b));
  keep(CancelPay(m, t, "MEM0008", time, "P-1", nullptr, nullptr, token, b));
  keep(ClosePay(m, t, "MEM0009", time, "P-1", nullptr, nullptr, token, b));
  keep(PayService(m, t, "MEM0010", time, "134567890123456789", "1", "", token, b));
  keep(PayService(m, t, "", "", "134567890123456789", "1", R"({"goods":"1"})", token, b));
  char qr_code[65] = {};
  keep(PrepayService("010", m, t, "MEM0011", time, "1", "body", "", "", "", token, b, qr_code));
}

// Rounds of every operation and service: answered, refused before sending, and closed after
// the request (the services then poll, with their real pauses: one cycle each per round).
TEST(MemoryTest, RepeatedTransfersOfEveryOperation) {
  const int rounds = CountFromEnvironment("QEVOPAY_MEMORY_ROUNDS", 2);
  TestGateway gateway;
  // Written here, read on the gateway's threads.
  std::atomic<Mode> mode{Mode::kAnswers};
  std::atomic<int> closed{0};
  gateway.SetHandler([&mode, &closed](const RecordedRequest& request, int) {
    // In the closing round only the first request of each call fails; the queries of the
    // services that follow find the order paid, so each polling ends after one cycle.
    if (mode == Mode::kClosesAfterRequest && request.target != "/qevo/pay/110/query") {
      ++closed;
      return Reply::CloseAfterRequest();
    }
    return Answer(request);
  });
  const std::string answered = gateway.base_address();
  const std::string refused = TestGateway::RefusedAddress();

  QuietStandardError quiet;
  for (int round = 0; round < rounds; ++round) {
    mode = Mode::kAnswers;
    CallEveryOperation(answered);
    mode = Mode::kRefused;
    CallEveryOperation(refused);
    mode = Mode::kClosesAfterRequest;
    CallEveryOperation(answered);
  }
  EXPECT_EQ(KeptAnswers().size(), static_cast<std::size_t>(rounds) * 3 * 12);
  EXPECT_GT(closed.load(), 0);
}

std::size_t HeapFromSystem() {
  const struct mallinfo2 info = mallinfo2();
  return info.arena + info.hblkhd;
}

// A gateway in a child process, so that what it records stays out of this process's heap.
class ChildGateway {
 public:
  ChildGateway() {
    int port_pipe[2];
    int stop_pipe[2];
    if (pipe(port_pipe) != 0 || pipe(stop_pipe) != 0) throw std::runtime_error("pipe failed");
    child_ = fork();
    if (child_ < 0) throw std::runtime_error("fork failed");
    if (child_ == 0) {
      close(port_pipe[0]);
      close(stop_pipe[1]);
      {
        TestGateway gateway;
        gateway.SetHandler([](const RecordedRequest& request, int) { return Answer(request); });
        const int port = gateway.port();
        if (write(port_pipe[1], &port, sizeof port) != sizeof port) _exit(1);
        char byte;
        while (read(stop_pipe[0], &byte, 1) > 0) {
        }
      }
      _exit(0);
    }
    close(port_pipe[1]);
    close(stop_pipe[0]);
    stop_ = stop_pipe[1];
    if (read(port_pipe[0], &port_, sizeof port_) != sizeof port_) port_ = 0;
    close(port_pipe[0]);
  }
  ~ChildGateway() {
    close(stop_);
    int status = 0;
    waitpid(child_, &status, 0);
  }

  int port() const { return port_; }

 private:
  pid_t child_ = -1;
  int stop_ = -1;
  int port_ = 0;
};

// The heap taken from the system grows with the answers the caller holds, and with nothing
// else: per call, at most twice the answer's length and a little slack.
TEST(MemoryTest, SoakOfQueriesGrowsOnlyByTheAnswers) {
  if (kSanitized) GTEST_SKIP() << "needs the plain allocator";
  const int calls = CountFromEnvironment("QEVOPAY_SOAK_CALLS", 2000);
  ChildGateway gateway;
  ASSERT_GT(gateway.port(), 0);
  const std::string base = "http://127.0.0.1:" + std::to_string(gateway.port());
  const auto query = [&base]() {
    return Query("852100210000001", "10000001", "SOAK0001", "20240102030405", nullptr, nullptr,
                 "P-1", "token", base.c_str());
  };

  QuietStandardError quiet;
  // Warm-up: libcurl's global state, the library's texts, the allocator's caches.
  std::vector<const char*>& kept = KeptAnswers();
  kept.reserve(kept.size() + 200 + static_cast<std::size_t>(calls));
  for (int i = 0; i < 200; ++i) kept.push_back(query());
  const std::size_t answer_length = std::strlen(kept.back());
  ASSERT_NE(std::strstr(kept.back(), R"("return_code":"01")"), nullptr) << kept.back();

  const std::size_t before = HeapFromSystem();
  const std::size_t in_use_before = mallinfo2().uordblks;
  for (int i = 0; i < calls; ++i) {
    const char* answer = query();
    if (std::strcmp(answer, kept.back()) != 0) ADD_FAILURE() << "call " << i << ": " << answer;
    kept.push_back(answer);
  }
  const std::size_t after = HeapFromSystem();
  const std::size_t in_use_after = mallinfo2().uordblks;

  const double growth = (static_cast<double>(after) - static_cast<double>(before)) / calls;
  const double in_use_growth =
      (static_cast<double>(in_use_after) - static_cast<double>(in_use_before)) / calls;
  std::printf(
      "%d Query calls: heap from the system (arena+hblkhd) %zu -> %zu bytes, %.1f bytes per "
      "call; in use %.1f bytes per call; answer %zu bytes\n",
      calls, before, after, growth, in_use_growth, answer_length);
  EXPECT_LT(growth, 2.0 * static_cast<double>(answer_length) + 64);
  EXPECT_LT(in_use_growth, 2.0 * static_cast<double>(answer_length) + 64);
}

}  // namespace
