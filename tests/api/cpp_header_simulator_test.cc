// The C++ header against the gateway simulator of the build, as an integrator's program runs:
// a payment still paying followed by queries with its stamp and refunded, a failed payment,
// and a prepayment service stopped by closing its order from another thread.
#include <gtest/gtest.h>
#include <signal.h>

#include <string>
#include <thread>
#include <vector>

#include "qevopay.hpp"
#include "testing/child_process.h"

namespace {

using qevopay::Answer;
using qevopay::Client;
using qevopay::Fen;
using qevopay::Stamp;

constexpr const char* kMerchant = "8580000000001";
constexpr const char* kToken = "simulator-test-token";

#define SKIP_WITHOUT_SIMULATOR() \
  if (std::string(QEVOPAY_GATEWAY_PATH).empty()) GTEST_SKIP() << "the tools are not built"

// qevopay-gateway on a free loopback port, stopped with SIGTERM at the end.
class Simulator {
 public:
  explicit Simulator(const std::vector<std::string>& options)
      : process_(QEVOPAY_GATEWAY_PATH, Arguments(options)) {
    // The first line is "listening on http://127.0.0.1:PORT"; --quiet writes nothing after it.
    const std::string line = process_.ReadLine();
    const std::string prefix = "listening on ";
    if (line.rfind(prefix, 0) == 0) base_address_ = line.substr(prefix.size());
  }
  ~Simulator() {
    process_.Signal(SIGTERM);
    process_.Wait();
  }
  Simulator(const Simulator&) = delete;
  Simulator& operator=(const Simulator&) = delete;

  const std::string& base_address() const { return base_address_; }
  Client client() const { return Client(base_address_, kMerchant, "T01", kToken); }

 private:
  static std::vector<std::string> Arguments(const std::vector<std::string>& options) {
    std::vector<std::string> arguments = {"--port", "0", "--quiet", "--merchant",
                                          std::string(kMerchant) + ":" + kToken};
    arguments.insert(arguments.end(), options.begin(), options.end());
    return arguments;
  }

  qevopay::testing::ChildProcess process_;
  std::string base_address_;
};

TEST(CppHeaderSimulatorTest, PayingPaymentIsFollowedByItsStampAndRefunded) {
  SKIP_WITHOUT_SIMULATOR();
  Simulator simulator({});
  ASSERT_FALSE(simulator.base_address().empty());
  const Client client = simulator.client();

  // Paying at first; two queries find it paying, the third paid.
  const Answer payment = client.barcode_pay("290200000000001234", Fen(250), "拿铁咖啡");
  ASSERT_TRUE(payment.uncertain()) << payment.text();
  Answer settled = payment;
  for (int query = 0; query < 5 && settled.uncertain(); ++query) {
    settled = client.query(payment.stamp());
  }
  ASSERT_TRUE(settled.paid()) << settled.text();
  EXPECT_EQ(settled.field("total_fee"), "250");

  const Answer refund = client.refund(Fen(100), settled.field("out_trade_no").value_or(""));
  EXPECT_TRUE(refund.ok()) << refund.text();
  EXPECT_EQ(refund.return_msg(), "退款成功");
}

TEST(CppHeaderSimulatorTest, FailedPaymentIsSettledAndNotPaid) {
  SKIP_WITHOUT_SIMULATOR();
  Simulator simulator({});
  ASSERT_FALSE(simulator.base_address().empty());
  const Answer payment = simulator.client().barcode_pay("280000000000009999", Fen(1));
  EXPECT_EQ(payment.return_code(), "01") << payment.text();
  EXPECT_FALSE(payment.ok());
  EXPECT_FALSE(payment.paid());
  EXPECT_FALSE(payment.uncertain());
  EXPECT_EQ(payment.result_code(), "02");
}

TEST(CppHeaderSimulatorTest, PrepayServiceStopsWhenItsOrderIsClosed) {
  SKIP_WITHOUT_SIMULATOR();
  // The order would stay unpaid for far longer than the service polls.
  Simulator simulator({"--prepay-paid-after", "1000"});
  ASSERT_FALSE(simulator.base_address().empty());
  const Client client = simulator.client();
  const Stamp stamp = Stamp::now();
  std::thread closer;
  std::string qr_code;
  const auto start = std::chrono::steady_clock::now();
  const Answer answer = client.prepay_service(
      "010", Fen(300),
      [&](std::string_view text) {
        qr_code = text;
        closer = std::thread([&] { client.close_pay(std::nullopt, stamp.trace, stamp.time); });
      },
      "早餐", std::nullopt, std::nullopt, std::nullopt, stamp);
  if (closer.joinable()) closer.join();

  EXPECT_EQ(qr_code.rfind("https://qr.qevopay.invalid/", 0), 0u) << qr_code;
  EXPECT_FALSE(answer.paid()) << answer.text();
  EXPECT_FALSE(answer.uncertain()) << answer.text();
  EXPECT_EQ(answer.result_code(), "02");
  EXPECT_EQ(answer.stamp().trace, stamp.trace);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
}

}  // namespace
