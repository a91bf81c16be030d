// The library through real servers and proxies: nginx in front of the gateway simulator
// (HTTP/1.1 and HTTP/2 over a certificate chain, compressed answers, moved paths, a dead
// upstream) and squid (a tunnel allowed, a tunnel refused, a proxy that wants credentials).
// scripts/real-peers-test.sh starts them on loopback ports and names them in the environment;
// without them every case is skipped. Each call through a peer is compared with the same call
// made directly to the simulator: the answer, the outcome, PayService's queries, the library's
// standard-error lines and the log lines, with what differs per call (addresses, numbers,
// traces, signatures) set aside.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "gateway/operations.h"
#include "services/pay_service.h"
#include "testing/fake_platform.h"
#include "testing/test_gateway.h"

namespace qevopay {
namespace {

using testing::FakePlatform;
using testing::Gbk;

std::string Environment(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : "";
}

// A run of 8 or more letters and digits with a digit among them (order numbers, times, traces,
// signatures) becomes
// "#", and the call's base address "<base>", so two runs of the same call compare equal.
std::string Normalized(const std::string& text, const std::string& base) {
  std::string out;
  for (std::size_t at = 0; at < text.size();) {
    if (!base.empty() && text.compare(at, base.size(), base) == 0) {
      out += "<base>";
      at += base.size();
      continue;
    }
    std::size_t end = at;
    auto alnum = [](char c) {
      return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    };
    bool digits = false;
    for (; end < text.size() && alnum(text[end]); ++end) {
      if (text[end] >= '0' && text[end] <= '9') digits = true;
    }
    if (end - at >= 8 && digits) {
      out += '#';
      at = end;
    } else if (end > at) {
      out.append(text, at, end - at);
      at = end;
    } else {
      out += text[at++];
    }
  }
  return out;
}

// What one round of calls (a BarcodePay paid at once, a PayService that queries once) gave.
struct Round {
  std::vector<std::string> answers;
  std::vector<std::string> errors;  // the library's standard-error lines
  std::vector<std::string> lines;   // log messages
  int queries = 0;                  // PayService's queries, by their request lines
};

void PrintTo(const Round& round, std::ostream* out) {
  for (const auto* group : {&round.answers, &round.errors, &round.lines}) {
    for (const std::string& text : *group) *out << "\n  " << testing::Utf8(text);
  }
  *out << "\n  queries: " << round.queries;
}

bool operator==(const Round& a, const Round& b) {
  return a.answers == b.answers && a.errors == b.errors && a.lines == b.lines &&
         a.queries == b.queries;
}

// A terminal_trace no earlier call of this run or of another run used: the simulator refuses a
// repeated one.
std::string FreshTrace() {
  static const unsigned run = std::random_device()();
  static int calls = 0;
  return "PEER" + std::to_string(run) + "N" + std::to_string(++calls);
}

Round RunRound(const std::string& base, const std::string& https_proxy) {
  testing::SetEnvironment("https_proxy", https_proxy);
  testing::SetEnvironment("no_proxy", "");
  testing::SetEnvironment("NO_PROXY", "");
  FakePlatform platform;
  OperationValues values;
  const std::string merchant = Environment("QEVOPAY_PEER_MERCHANT");
  const std::string token = Environment("QEVOPAY_PEER_TOKEN");
  values.merchant_no = merchant.c_str();
  values.terminal_id = "T0001";
  values.access_token = token.c_str();
  values.address = base.c_str();
  values.total_fee = "1";
  const std::string payment_trace = FreshTrace();
  const std::string service_trace = FreshTrace();
  values.terminal_trace = payment_trace.c_str();
  values.terminal_time = "20261225120000";
  values.auth_no = "280000000000000000";
  Round round;
  round.answers.push_back(BarcodePay(values));
  values.terminal_trace = service_trace.c_str();
  values.auth_no = "290000000000000000";
  round.answers.push_back(PayService(values));
  testing::SetEnvironment("https_proxy", "");

  round.errors = platform.standard_error_lines();
  for (std::string& answer : round.answers) answer = Normalized(answer, base);
  for (const std::string& line : platform.LogMessages()) {
    if (line.rfind(Gbk("PayService查询请求报文"), 0) == 0) ++round.queries;
    round.lines.push_back(Normalized(line, base));
  }
  return round;
}

// What a call through a peer should give.
enum class Expect {
  kSameAsReference,  // what the reference call gives
  kRefusedTunnel,    // nothing reached the gateway
  kUpstreamDown,     // the edge's own error page
};

struct PeerCase {
  const char* name;
  const char* base_variable;   // the environment variable holding the base address
  const char* suffix;          // appended to it: a path below the edge
  const char* proxy_variable;  // "" for none
  Expect expect;
  // The reference: "" for the simulator itself, or a path below the HTTP/1.1 edge.
  const char* reference_suffix = "";
};

void PrintTo(const PeerCase& row, std::ostream* out) { *out << row.name; }

class RealPeerTest : public ::testing::TestWithParam<PeerCase> {
 protected:
  void SetUp() override {
    if (Environment("QEVOPAY_PEER_DIRECT").empty()) {
      GTEST_SKIP() << "no peers (scripts/real-peers-test.sh starts them)";
    }
  }
};

TEST_P(RealPeerTest, CallsGiveWhatTheReferenceCallGives) {
  const PeerCase& row = GetParam();
  ASSERT_FALSE(Environment(row.base_variable).empty()) << row.base_variable;
  const std::string base = Environment(row.base_variable) + row.suffix;
  const std::string proxy = *row.proxy_variable != '\0' ? Environment(row.proxy_variable) : "";
  const std::string reference_base = *row.reference_suffix != '\0'
                                         ? Environment("QEVOPAY_PEER_EDGE") + row.reference_suffix
                                         : Environment("QEVOPAY_PEER_DIRECT");

  const Round reference = RunRound(reference_base, "");
  ASSERT_EQ(reference.answers.size(), 2u);
  ASSERT_TRUE(reference.errors.empty()) << ::testing::PrintToString(reference);
  if (*row.reference_suffix == '\0') {
    ASSERT_EQ(reference.queries, 1) << ::testing::PrintToString(reference);
  }
  const Round through = RunRound(base, proxy);
  switch (row.expect) {
    case Expect::kSameAsReference:
      EXPECT_EQ(through, reference);
      break;
    case Expect::kRefusedTunnel:
      // BarcodePay answers that the request failed, PayService that its payment was not sent,
      // without a query; the line is libcurl's code 56, as before.
      EXPECT_EQ(through.answers, (std::vector<std::string>{
                                     Gbk(R"({"return_code":"03","return_msg":"请求网络异常"})"),
                                     Gbk(R"({"return_code":"04","return_msg":"请求网络异常"})")}));
      EXPECT_EQ(through.errors, (std::vector<std::string>{Gbk("返回值:56\n"), Gbk("返回值:56\n")}));
      EXPECT_EQ(through.queries, 0);
      break;
    case Expect::kUpstreamDown:
      // The edge's 502 page completes the transfer: its first byte, "H", is the answer, and
      // PayService queries through the same dead upstream until its budget is spent, where a
      // direct call to the dead gateway counts as not sent.
      EXPECT_EQ(through.answers, (std::vector<std::string>{"H", "H"}));
      EXPECT_TRUE(through.errors.empty()) << ::testing::PrintToString(through);
      EXPECT_EQ(through.queries, 4) << ::testing::PrintToString(through);
      break;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Peers, RealPeerTest,
    ::testing::Values(
        PeerCase{"Http11", "QEVOPAY_PEER_EDGE", "", "", Expect::kSameAsReference},
        PeerCase{"Http2", "QEVOPAY_PEER_EDGE_H2", "", "", Expect::kSameAsReference},
        // The edge compresses what the simulator answers, as the request offers.
        PeerCase{"Http11Gzip", "QEVOPAY_PEER_EDGE", "/gzip", "", Expect::kSameAsReference},
        // An edge that sends its stored gzip copy whatever the request offers, against the
        // same answer stored plain.
        PeerCase{"StoredGzipCopy", "QEVOPAY_PEER_EDGE", "/stored-gzip", "",
                 Expect::kSameAsReference, "/stored"},
        PeerCase{"Moved301", "QEVOPAY_PEER_EDGE", "/moved301", "", Expect::kSameAsReference},
        PeerCase{"Found302", "QEVOPAY_PEER_EDGE", "/found302", "", Expect::kSameAsReference},
        PeerCase{"Temporary307", "QEVOPAY_PEER_EDGE", "/temporary307", "",
                 Expect::kSameAsReference},
        PeerCase{"Permanent308", "QEVOPAY_PEER_EDGE", "/permanent308", "",
                 Expect::kSameAsReference},
        PeerCase{"UpstreamDown", "QEVOPAY_PEER_EDGE", "/down", "", Expect::kUpstreamDown},
        PeerCase{"TunnelThroughSquid", "QEVOPAY_PEER_EDGE", "", "QEVOPAY_PEER_PROXY",
                 Expect::kSameAsReference},
        PeerCase{"TunnelWithCredentials", "QEVOPAY_PEER_EDGE", "", "QEVOPAY_PEER_AUTH_PROXY",
                 Expect::kSameAsReference},
        PeerCase{"TunnelRefused", "QEVOPAY_PEER_EDGE_H2", "", "QEVOPAY_PEER_PROXY",
                 Expect::kRefusedTunnel},
        PeerCase{"TunnelWithoutCredentials", "QEVOPAY_PEER_EDGE", "",
                 "QEVOPAY_PEER_AUTH_PROXY_BARE", Expect::kRefusedTunnel}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace qevopay
