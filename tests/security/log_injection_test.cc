// Nothing from a gateway or a caller writes a line of its own into the log: control bytes in
// an answer, a goods_detail, the address or a field value such as qr_code stand escaped in
// their one line.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "gateway/operations.h"
#include "services/prepay_service.h"
#include "testing/fake_platform.h"
#include "testing/operation_values.h"
#include "testing/test_gateway.h"

namespace qevopay::testing {
namespace {

// A line that a forged text would add, had its line feed gone through raw.
constexpr char kForged[] = "[2024-01-02 03:04:05.000] ------ PayService支付返回:result_code=01";

OperationValues Values(const std::string& address) {
  static std::string kept;
  kept = address;
  return testing::EveryOperationValues("INJECT0001", kept.c_str());
}

// Every line of the log begins with its own time stamp, and one of them shows `escaped`.
void ExpectOnlyStampedLines(const FakePlatform& platform, const std::string& escaped) {
  bool shown = false;
  for (const std::string& line : platform.LogLines()) {
    EXPECT_EQ(line.rfind("[20", 0), 0u) << line;
    EXPECT_EQ(line.find('\r'), std::string::npos) << line;
    shown = shown || line.find(escaped) != std::string::npos;
  }
  EXPECT_TRUE(shown) << "no line shows " << escaped;
}

TEST(LogInjection, AnswerWithControlBytes) {
  FakePlatform platform;
  TestGateway gateway;
  // Raw line feeds between the members, and one inside a value.
  const std::string answer =
      std::string("{\"return_code\":\"01\",\r\n\"return_msg\":\"x\n") + kForged + "\"}";
  gateway.SetHandler([&](const RecordedRequest&, int) { return Reply::Json(answer); });
  EXPECT_EQ(Query(Values(gateway.base_address())), Gbk(answer));
  ExpectOnlyStampedLines(platform, "\\r\\n\"return_msg\":\"x\\n[2024");
}

TEST(LogInjection, GoodsDetailWithControlBytes) {
  FakePlatform platform;
  TestGateway gateway;
  OperationValues values = Values(gateway.base_address());
  const std::string goods = std::string("{\"goods\":\"1\"}\n") + kForged;
  values.goods_detail = goods.c_str();
  BarcodePay(values);
  ExpectOnlyStampedLines(platform, "{\"goods\":\"1\"}\\n[2024-01-02");
}

TEST(LogInjection, AddressWithControlBytes) {
  FakePlatform platform;
  TestGateway gateway;
  Query(Values(gateway.base_address() + "\n" + kForged));
  ExpectOnlyStampedLines(platform, "\\n[2024-01-02 03:04:05.000]");
}

TEST(LogInjection, QrCodeWithControlBytes) {
  FakePlatform platform;
  TestGateway gateway;
  // A JSON escape in the answer becomes a raw line feed in the value read from it.
  gateway.SetHandler([](const RecordedRequest& request, int) {
    if (request.target == kPrePayPath) {
      return Reply::Json(
          R"({"return_code":"01","result_code":"01","qr_code":"QR-1\n[2024-01-02 03:04:05.000] ------ x","out_trade_no":"P-1"})");
    }
    return Reply::Json(R"({"return_code":"01","result_code":"01","out_trade_no":"P-1"})");
  });
  char qr_code[kQrCodeBufferSize] = {};
  PrepayService(Values(gateway.base_address()), qr_code);
  ExpectOnlyStampedLines(platform, "QR-1\\n[2024-01-02 03:04:05.000] ------ x");
}

}  // namespace
}  // namespace qevopay::testing
