// The simulator's limits on what it reads, against connections on loopback: bodies over 64 KiB
// however they are framed or coded, requests that never finish arriving, and a signed request
// answered at once while slow and idle connections crowd the server.
#include <dirent.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/resource.h>

#include <atomic>
#include <cstdio>
#include <memory>

#include "test_support.h"

namespace qevopay::gateway_sim {
namespace {

using namespace test_support;
using std::chrono::milliseconds;
using std::chrono::seconds;
using std::chrono::steady_clock;

enum class Framing { kLength, kChunked, kNoLength, kHugeLength };

struct BodyCase {
  const char* name;
  Framing framing;
  std::size_t bytes;     // body bytes offered
  const char* expected;  // the status line's code, or "413 or reset" for a refusal mid-stream
};

constexpr std::size_t kOffered = 64u << 20;  // far beyond what socket buffers take in

// Offers the body and returns what came back; `sent_all` tells whether every byte was taken.
std::string Offer(int port, const BodyCase& c, bool& sent_all) {
  RawConnection connection(port);
  std::string headers = c.framing == Framing::kLength
                            ? "Content-Length: " + std::to_string(c.bytes) + "\r\n"
                        : c.framing == Framing::kChunked    ? "Transfer-Encoding: chunked\r\n"
                        : c.framing == Framing::kHugeLength ? "Content-Length: 10737418240\r\n"
                                                            : "";
  sent_all = connection.Send(Head(kQueryPath, headers));
  const std::string piece(16 * 1024, '1');
  char size_line[32];
  std::snprintf(size_line, sizeof size_line, "%zx\r\n", piece.size());
  for (std::size_t sent = 0; sent_all && sent < c.bytes; sent += piece.size()) {
    std::string_view bytes(piece.data(), std::min(piece.size(), c.bytes - sent));
    if (c.framing == Framing::kChunked) {
      std::snprintf(size_line, sizeof size_line, "%zx\r\n", bytes.size());
      sent_all = connection.Send(size_line) && connection.Send(bytes) && connection.Send("\r\n");
    } else {
      sent_all = connection.Send(bytes);
    }
  }
  if (sent_all && c.framing == Framing::kChunked) sent_all = connection.Send("0\r\n\r\n");
  if (sent_all && c.framing == Framing::kNoLength) connection.FinishSending();
  return connection.ReceiveAll(seconds(5));
}

TEST(GatewaySimLimits, RefusesBodiesOverTheLimitHoweverTheyArrive) {
  const std::vector<BodyCase> cases = {
      {"declared, at the limit", Framing::kLength, kMaxBodyBytes, "200"},
      {"declared, one byte over", Framing::kLength, kMaxBodyBytes + 1, "413"},
      {"declared 10 GiB", Framing::kHugeLength, kOffered, "413 or reset"},
      {"chunked, at the limit", Framing::kChunked, kMaxBodyBytes, "200"},
      {"chunked, endless", Framing::kChunked, kOffered, "413 or reset"},
      {"without length, ended by the client", Framing::kNoLength, 100, "200"},
      {"without length, endless", Framing::kNoLength, kOffered, "413 or reset"},
  };
  RunningServer running;
  ASSERT_GT(running.port(), 0);
  for (const BodyCase& c : cases) {
    SCOPED_TRACE(c.name);
    const auto start = steady_clock::now();
    bool sent_all = false;
    std::string answer = Offer(running.port(), c, sent_all);
    EXPECT_LT(steady_clock::now() - start, seconds(5));
    if (std::string_view(c.expected) == "413 or reset") {
      // The server stopped reading long before the offer ended.
      EXPECT_FALSE(sent_all);
      if (!answer.empty()) {
        EXPECT_EQ(answer.rfind("HTTP/1.1 413 ", 0), 0u) << answer;
      }
    } else {
      EXPECT_TRUE(sent_all);
      EXPECT_EQ(answer.rfind("HTTP/1.1 " + std::string(c.expected) + " ", 0), 0u) << answer;
    }
  }
  // A gzip body of about 16 KiB that inflates to 16 MiB: counted as it inflates.
  httplib::Client client("127.0.0.1", running.port());
  client.set_compress(true);
  client.set_read_timeout(5, 0);
  auto inflated = client.Post(kQueryPath, std::string(16u << 20, '0'), "application/json");
  ASSERT_TRUE(inflated);
  EXPECT_EQ(inflated->status, 413);
  EXPECT_EQ(inflated->body, R"({"return_code":"02","return_msg":"请求报文过长"})");
}

TEST(GatewaySimLimits, ClosesARequestThatHasNotArrivedWithinTheDeadline) {
  ServerOptions options;
  options.request_deadline = milliseconds(1000);
  RunningServer running(std::move(options));
  ASSERT_GT(running.port(), 0);
  struct Case {
    const char* name;
    std::string head;  // sent at once; then one byte every 100 ms that never completes it
  };
  const std::vector<Case> cases = {
      {"head", "POST /qevo/pay/110/query HTTP/1.1\r\nX-Slow: "},
      {"body", Head(kQueryPath, "Content-Length: 1000\r\n")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawConnection connection(running.port());
    const auto start = steady_clock::now();
    ASSERT_TRUE(connection.Send(c.head));
    bool closed = false;
    std::string answer;
    for (int i = 0; i < 60 && !closed; ++i) {
      connection.Send("a");
      answer += connection.ReceiveAll(milliseconds(100), &closed);
    }
    const auto took = steady_clock::now() - start;
    EXPECT_TRUE(closed);
    // Closed at the deadline, not at the default one of 5 s nor never (a deadline per read,
    // which each byte would put off): 3 s past it leave twenty times the server's poll
    // interval and this loop's waits.
    EXPECT_GT(took, milliseconds(800));
    EXPECT_LT(took, milliseconds(4000));
    // A body that stops arriving is answered as a broken request; a head never is.
    if (!answer.empty()) {
      EXPECT_EQ(answer.rfind("HTTP/1.1 400 ", 0), 0u) << answer;
    }
  }
}

std::size_t EntriesIn(const char* directory) {
  std::size_t count = 0;
  if (DIR* listing = opendir(directory)) {
    while (readdir(listing) != nullptr) ++count;
    closedir(listing);
  }
  return count;
}

TEST(GatewaySimLimits, AnswersPromptlyWhileSlowAndIdleConnectionsAreOpen) {
  constexpr int kIdle = 2000;
  constexpr int kSlow = 40;
  // The clients' ends of every connection and the server's (at most 512 waiting, the workers'
  // and the queued ones) live in this process.
  rlimit files{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &files), 0);
  const rlim_t wanted = kIdle + kSlow + 1024;
  if (files.rlim_cur < wanted) {
    if (files.rlim_max < wanted) GTEST_SKIP() << "the hard limit of open files is too low";
    files.rlim_cur = wanted;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &files), 0);
  }
  const std::size_t descriptors_before = EntriesIn("/proc/self/fd");
  const std::size_t threads_before = EntriesIn("/proc/self/task");
  {
    RunningServer running;
    ASSERT_GT(running.port(), 0);
    std::vector<std::unique_ptr<RawConnection>> idle;
    for (int i = 0; i < kIdle; ++i) {
      idle.push_back(std::make_unique<RawConnection>(running.port()));
      ASSERT_TRUE(idle.back()->connected()) << "connection " << i;
    }
    // More than may wait: the connection that has waited longest made room for the others.
    bool evicted = false;
    idle.front()->ReceiveAll(seconds(2), &evicted);
    EXPECT_TRUE(evicted);
    std::vector<std::unique_ptr<RawConnection>> slow;
    for (int i = 0; i < kSlow; ++i) {
      slow.push_back(std::make_unique<RawConnection>(running.port()));
      ASSERT_TRUE(slow.back()->connected());
      slow.back()->Send("POST /qevo/pay/110/query HTTP/1.1\r\n");
    }
    // One header byte a second on each slow connection, until the test ends however it ends.
    struct Trickle {
      std::atomic<bool> done{false};
      std::thread thread;
      ~Trickle() {
        done = true;
        if (thread.joinable()) thread.join();
      }
    } trickle;
    trickle.thread = std::thread([&slow, &done = trickle.done] {
      for (int second = 0; second < 20 && !done; ++second) {
        for (auto& connection : slow) connection->Send("X", milliseconds(10));
        for (int tick = 0; tick < 10 && !done; ++tick) {
          std::this_thread::sleep_for(milliseconds(100));
        }
      }
    });
    httplib::Client client("127.0.0.1", running.port());
    client.set_connection_timeout(5, 0);
    client.set_read_timeout(5, 0);
    for (int i = 0; i < 3; ++i) {
      const std::string trace = "CROWD" + std::to_string(i);
      const auto start = steady_clock::now();
      auto answer = client.Post(
          kBarcodePath, SignedBody(kBarcodePath, BarcodeMembers(trace, "280000000000001234")),
          "application/json");
      const auto took = steady_clock::now() - start;
      ASSERT_TRUE(answer) << trace;
      EXPECT_NE(answer->body.find(R"("result_code":"01")"), std::string::npos) << answer->body;
      EXPECT_LT(took, seconds(1)) << trace;
      std::this_thread::sleep_for(milliseconds(500));
    }
    running.Shutdown();
  }
  // Every worker and every connection of the server is gone with it.
  EXPECT_EQ(EntriesIn("/proc/self/task"), threads_before);
  EXPECT_EQ(EntriesIn("/proc/self/fd"), descriptors_before);
}

}  // namespace
}  // namespace qevopay::gateway_sim
