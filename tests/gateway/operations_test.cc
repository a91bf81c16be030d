#include "gateway/operations.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "gateway/operation_test_support.h"
#include "support/daily_log.h"
#include "testing/fake_platform.h"
#include "testing/test_gateway.h"

namespace qevopay::testing {
namespace {

constexpr char kContentType[] = "application/json;charset='UTF-8'";
// The answer to input that does not fit, whether the address or the sign text is too long; nothing
// is sent in either case.
constexpr char kOversizeAnswer[] = R"({"return_code":"04","return_msg":"请求参数超长"})";

// A null field counts as zero bytes, so the size tests can sum over fields that a case leaves out.
std::size_t Length(const char* text) { return text != nullptr ? std::strlen(text) : 0; }

// What each operation does with Standard() values.
struct OperationCase {
  const char* name;
  std::string (*run)(const OperationValues&);
  // Appended to the base address as it stands, without joining or normalising slashes.
  const char* path;
  // Also written out inside `members` and `sign_text`; TemplateChoiceTest uses this copy to build
  // its bodies.
  const char* service_id;
  std::string members;  // the posted body up to key_sign
  // The text that is digested, with raw values and the token at its end.
  std::string sign_text;
  // Log messages (UTF-8), each followed by its value.
  const char* address_message;
  const char* request_message;
  const char* answer_message;
  // Takes the place of answer_message as the third line when the transfer fails, and is the only
  // line when the input is refused for its size.
  const char* failure_message;
  // The longest accepted base address in bytes. Together with the path it comes to 127 bytes, for
  // example 103 + 24 for BarcodePay and 108 + 19 for Query, but to 511 for PrePay (491 + 20). A
  // path of another length therefore moves this number.
  std::size_t largest_base;
  // The bytes the address line may take in the log, its time prefix, line feed and NUL included; a
  // longer line is cut, not refused.
  std::size_t address_line_area;
};

// GoogleTest finds this overload through the namespace of its argument and prints the row's name
// in failure messages instead of the bytes of the struct. The other row types have the same helper
// for the same reason.
void PrintTo(const OperationCase& row, std::ostream* out) { *out << row.name; }

// The values are indexes into kOperations, so the enumerators must stay in the order of that
// table's rows.
enum Op { kBarcodePay, kPrePay, kRefund, kQuery, kCancelPay, kClosePay };

// Query, CancelPay and ClosePay post the same members and sign the same text but for their
// service_id.
std::string LookupMembers(const std::string& service_id) {
  // The pay_type is "000" although Standard() gives "010": these operations send a fixed one. The
  // text ends in a comma, ready for key_sign.
  return R"({"pay_ver":"110","pay_type":"000","service_id":")" + service_id +
         R"(","merchant_no":"m-852",)"
         R"("terminal_id":"t-107","terminal_trace":"tr-0001","terminal_time":"20240501120000",)"
         R"("out_trade_no":"otn-3005","pay_trace":"ptr-0001","pay_time":"20240501115900",)";
}

std::string LookupSignText(const std::string& service_id) {
  // The keys stand in alphabetical order with access_token last, unlike the members of the body,
  // which follow an order of their own. A signature over the body's order would not match.
  return "merchant_no=m-852&out_trade_no=otn-3005&pay_time=20240501115900&pay_trace=ptr-0001&"
         "pay_type=000&pay_ver=110&service_id=" +
         service_id +
         "&terminal_id=t-107&terminal_time=20240501120000&terminal_trace=tr-0001&"
         "access_token=secret-token";
}

const OperationCase kOperations[] = {
    {"BarcodePay", BarcodePay, "/qevo/pay/110/barcodepay", "010", kBarcodePayMembers,
     kBarcodePaySignText,
     "请求地址:", "BarcodePay请求参数:", "BarcodePay返回报文:", "BarcodePay返回:", 103, 256},
    {"PrePay", PrePay, "/qevo/pay/100/prepay", "011",
     R"({"pay_ver":"100","pay_type":"010","service_id":"011","merchant_no":"m-852",)"
     R"("terminal_id":"t-107","terminal_trace":"tr-0001","terminal_time":"20240501120000",)"
     R"("total_fee":"100","order_body":"body-1","notify_url":"notify-1","attach":"attach-1",)",
     kPrePaySignText, "请求地址:", "PrePay请求报文:", "PrePay返回报文:", "PrePay返回:", 491, 128},
    {"Refund", Refund, "/qevo/pay/110/refund", "030",
     R"({"pay_ver":"110","pay_type":"000","service_id":"030","merchant_no":"m-852",)"
     R"("terminal_id":"t-107","terminal_trace":"tr-0001","terminal_time":"20240501120000",)"
     R"("refund_fee":"50","out_trade_no":"otn-3005","pay_trace":"ptr-0001",)"
     R"("pay_time":"20240501115900",)",
     "merchant_no=m-852&out_trade_no=otn-3005&pay_time=20240501115900&pay_trace=ptr-0001&"
     "pay_type=000&pay_ver=110&refund_fee=50&service_id=030&terminal_id=t-107&"
     "terminal_time=20240501120000&terminal_trace=tr-0001&access_token=secret-token",
     "退款请求地址:", "Refund退款请求报文:", "Refund退款返回报文:", "Refund返回:", 107, 256},
    {"Query", Query, "/qevo/pay/110/query", "020", LookupMembers("020"), LookupSignText("020"),
     "查询请求地址:", "Query查询请求报文:", "Query查询返回报文:", "Query返回:", 108, 256},
    {"CancelPay", CancelPay, "/qevo/pay/110/cancel", "040", LookupMembers("040"),
     LookupSignText("040"), "撤销请求地址:", "CancelPay撤销请求报文:", "CancelPay撤销返回报文:",
     "CancelPay返回:", 107, 256},
    {"ClosePay", ClosePay, "/qevo/pay/110/close", "041", LookupMembers("041"),
     LookupSignText("041"), "关单请求地址:", "ClosePay关单请求报文:", "ClosePay关单返回报文:",
     "ClosePay关单返回:", 108, 256},
};

// The log messages of one call: address line, request line (the payment code masked), and
// `last`, the answer or failure line.
std::vector<std::string> ExpectedMessages(const OperationCase& row, const std::string& url,
                                          const std::string& body, const std::string& last) {
  // `body` is UTF-8 and gets converted here, while `last` must come in GBK already. The address
  // and request lines are expected whatever happens to the transfer, because they are written
  // before its result is known.
  return {Gbk(row.address_message) + url,
          Gbk(row.request_message) + Gbk(Replace(body, kAuthNo, kMaskedAuthNo)), last};
}

class OperationTest : public GatewayTest, public ::testing::WithParamInterface<OperationCase> {
 protected:
  // One call with Standard() values but `terminal_id`, which the body carries as
  // `terminal_id_in_body`: the exact request, its one header, the answer and the log lines.
  void ExpectCall(const char* terminal_id, const std::string& terminal_id_in_body) {
    const OperationCase& row = GetParam();
    gateway_.Enqueue(Reply::Json(kGatewayAnswer));
    // Kept in a named string because values.address only points at its characters; the address is
    // needed again for the expected log line.
    const std::string base = gateway_.base_address();
    OperationValues values = Standard(base.c_str());
    values.terminal_id = terminal_id;

    const std::string answer = row.run(values);

    EXPECT_EQ(answer, Gbk(kGatewayAnswer));
    const std::vector<RecordedRequest> requests = gateway_.requests();
    // Fatal, because the next checks read requests[0].
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "POST");
    EXPECT_EQ(requests[0].target, row.path);
    EXPECT_EQ(requests[0].HeaderCount("Content-Type"), 1);
    EXPECT_EQ(requests[0].Header("Content-Type"), kContentType);
    // The same terminal_id is put in twice in two forms: escaped in the body, raw in the sign
    // text. Digesting the escaped form would give another key_sign and fail the comparison.
    const std::string body = Signed(Replace(row.members, "t-107", terminal_id_in_body),
                                    Replace(row.sign_text, "t-107", terminal_id));
    EXPECT_EQ(requests[0].body, body);
    EXPECT_EQ(platform_.LogMessages(),
              ExpectedMessages(row, base + row.path, body, Gbk(row.answer_message) + answer));
    ExpectNoTokenInLog();
  }
};

TEST_P(OperationTest, PostsTheSignedRequestAndLogsEachStep) { ExpectCall("t-107", "t-107"); }

// A blank arrives whole; quote, backslash and control bytes go out as cJSON's escapes; the
// sign text holds every value raw, "&" and "=" included; a "}" inside a value leaves the
// request line whole.
TEST_P(OperationTest, ValuesAreSignedRawAndPostedWithJsonEscapes) {
  ExpectCall("t 1&=\"0\\7\tx\ny\x01}z", R"(t 1&=\"0\\7\tx\ny\u0001}z)");
}

// A base ending in "/" followed by a path starting with "/" gives a target like
// "//qevo/pay/110/query". The doubled slash is kept both in the request and in the address line.
TEST_P(OperationTest, BaseAddressEndingInSlashKeepsBothSlashes) {
  const OperationCase& row = GetParam();
  const std::string base = gateway_.base_address() + "/";
  OperationValues values = Standard(base.c_str());

  row.run(values);

  ASSERT_EQ(gateway_.request_count(), 1);
  EXPECT_EQ(gateway_.requests()[0].target, std::string("/") + row.path);
  ASSERT_FALSE(platform_.LogMessages().empty());
  EXPECT_EQ(platform_.LogMessages()[0], Gbk(row.address_message) + base + row.path);
}

// Whatever the gateway answers comes back converted, and is logged as the answer.
TEST_P(OperationTest, GatewayAnswersComeBackConverted) {
  const OperationCase& row = GetParam();
  struct AnswerCase {
    const char* name;
    Reply reply;
    std::string answer;
  };
  // The HTTP status does not matter: a 500 with JSON gives its JSON. Without any JSON the answer
  // is "H", the first byte of the status line. In the last case the answer must run to the final
  // "}", not stop at the one inside the value.
  const AnswerCase cases[] = {
      {"status 500 with JSON", Reply::Json(R"({"return_code":"02","return_msg":"系统繁忙"})", 500),
       Gbk(R"({"return_code":"02","return_msg":"系统繁忙"})")},
      {"no JSON", Reply::Text("no object here", 200), "H"},
      {"brace inside a value", Reply::Json(R"({"return_code":"02","return_msg":"bad } here"})"),
       R"({"return_code":"02","return_msg":"bad } here"})"},
  };
  const std::string base = gateway_.base_address();
  OperationValues values = Standard(base.c_str());
  for (const AnswerCase& c : cases) {
    SCOPED_TRACE(c.name);
    gateway_.Enqueue(c.reply);
    EXPECT_EQ(row.run(values), c.answer);
    // The log grows over the rounds, so only its last message belongs to the current case.
    EXPECT_EQ(platform_.LogMessages().back(), Gbk(row.answer_message) + c.answer);
  }
}

// The largest base address goes out whole; one byte more is refused before anything is
// logged or sent, with the failure line as the only line.
// A redirect makes libcurl post the request again, and a gateway that took the first post
// refuses the repeat. For the operations that change an order, an answer after a re-post
// stands only when it says the operation was done or is going on; any other is logged as it
// came, followed by the failure line of an outcome that is unknown. A Query's answers stand.
TEST_P(OperationTest, AnswerAfterARepostStandsOnlyWhenItSaysDoneOrGoingOn) {
  const OperationCase& row = GetParam();
  const bool changes_order = row.run != Query;
  const std::string unknown = row.run == BarcodePay || row.run == PrePay
                                  ? R"({"return_code":"03","return_msg":"返回网络异常"})"
                                  : R"({"return_code":"03","return_msg":"网络请求异常"})";
  const struct {
    const char* answer;
    bool stands;  // for an operation that changes an order
  } answers[] = {
      {R"({"return_code":"02","return_msg":"终端流水号重复"})", false},
      {R"({"return_code":"01","return_msg":"失败","result_code":"02"})", false},
      {R"({"return_code":"01","return_msg":"未知","result_code":"99"})", false},
      {R"({"return_code":"01","return_msg":"x"})", false},
      {R"({"return_code":"03","return_msg":"系统繁忙"})", false},
      {R"({"return_code":"01","return_msg":"ok","result_code":"01"})", true},
      {R"({"return_code":"01","return_msg":"支付中","result_code":"03"})", true},
  };
  const std::string base = gateway_.base_address();
  for (const int status : {301, 302, 303, 307, 308}) {
    for (const auto& c : answers) {
      SCOPED_TRACE(std::to_string(status) + " then " + c.answer);
      const std::string again = std::string(row.path) + "?again";
      gateway_.SetHandler([&](const RecordedRequest& request, int) {
        return request.target == again ? Reply::Json(c.answer) : Reply::Redirect(status, again);
      });
      const std::size_t lines_before = platform_.LogMessages().size();
      OperationValues values = Standard(base.c_str());

      const std::string answer = row.run(values);

      const bool stands = !changes_order || c.stands;
      EXPECT_EQ(answer, Gbk(stands ? c.answer : unknown));
      const std::vector<std::string> messages = platform_.LogMessages();
      std::vector<std::string> last(messages.begin() + static_cast<long>(lines_before) + 2,
                                    messages.end());
      std::vector<std::string> expected = {Gbk(row.answer_message) + Gbk(c.answer)};
      if (!stands) expected.push_back(Gbk(row.failure_message) + Gbk(unknown));
      EXPECT_EQ(last, expected);
    }
  }
  EXPECT_TRUE(platform_.standard_error_lines().empty());
}

// The largest base address goes out whole; one byte more is refused before anything is
// logged or sent, with the failure line as the only line.
TEST_P(OperationTest, LargestBaseAddressFitsAndOneByteMoreIsRefused) {
  const OperationCase& row = GetParam();
  const std::string opening = gateway_.base_address() + "/";
  // Guards the subtraction on the next line: the sizes are unsigned, and an opening longer than
  // the limit would wrap around to a huge filler length.
  ASSERT_LT(opening.size(), row.largest_base);
  // With an opening of 23 bytes, BarcodePay gets 103 - 23 = 80 fillers. The base is then exactly
  // 103 bytes, and the extra "q" makes it 104.
  const std::string prefix(row.largest_base - opening.size(), 'p');
  OperationValues values = Standard();

  // The refused call comes first, while the log and the request count are still empty; that is
  // what shows it neither logged an address nor sent anything.
  const std::string too_long = opening + prefix + "q";
  values.address = too_long.c_str();
  EXPECT_EQ(row.run(values), Gbk(kOversizeAnswer));
  EXPECT_EQ(gateway_.request_count(), 0);
  EXPECT_EQ(platform_.LogMessages(),
            std::vector<std::string>{Gbk(row.failure_message) + Gbk(kOversizeAnswer)});

  const std::string largest = opening + prefix;
  ASSERT_EQ(largest.size(), row.largest_base);
  values.address = largest.c_str();
  // No reply was queued, and the gateway then answers "{}". Getting that back shows the exchange
  // ran to its end.
  EXPECT_EQ(row.run(values), "{}");
  ASSERT_EQ(gateway_.request_count(), 1);
  EXPECT_EQ(gateway_.requests()[0].target, "/" + prefix + row.path);
  // The address line is cut to its area (with "[time] ------ ", line feed and NUL).
  const std::size_t message_room = row.address_line_area - 1 - 1 - 33;
  // An area of 256 leaves 221 bytes for the message, PrePay's 128 leaves 93. Only PrePay's line is
  // really cut here: its 9-byte label and 511-byte URL need 520, while the others need at most 140
  // and pass through substr whole.
  const std::string address_message = Gbk(row.address_message) + largest + row.path;
  ASSERT_GE(platform_.LogMessages().size(), 2u);
  // Index 0 is the failure line of the refused call, so the address line of this call is at index
  // 1.
  EXPECT_EQ(platform_.LogMessages()[1], address_message.substr(0, message_room));
}

// The row's name becomes part of the test's name, so names must be unique within a table and
// consist of letters and digits, with no blanks or dashes.
INSTANTIATE_TEST_SUITE_P(Gateway, OperationTest, ::testing::ValuesIn(kOperations),
                         [](const auto& info) { return std::string(info.param.name); });

// Which template signs the request, and the pay members that go with it.
struct TemplateCase {
  const char* name;
  Op op;
  const char* merchant_no;
  const char* out_trade_no;
  // A null pointer and an empty string are different inputs here, and the operations treat them
  // differently, so neither may be swapped for the other in a row.
  const char* pay_trace;
  const char* pay_time;
  const char* members;  // after terminal_time, up to key_sign
  // Empty when no template applies. The request is still sent then, with a key_sign that covers
  // neither the values nor the token.
  const char* sign_text;
};

void PrintTo(const TemplateCase& row, std::ostream* out) { *out << row.name; }

class TemplateChoiceTest : public GatewayTest,
                           public ::testing::WithParamInterface<TemplateCase> {};

// The rule under test is that pay_trace and pay_time appear in the body and in the sign text
// together or in neither. A pair the operation counts as not given is dropped from both, even if
// one half of it had a value.
TEST_P(TemplateChoiceTest, RequestCarriesPayMembersExactlyWhenSigned) {
  const TemplateCase& row = GetParam();
  const OperationCase& operation = kOperations[row.op];
  const std::string base = gateway_.base_address();
  OperationValues values = Standard(base.c_str());
  values.merchant_no = row.merchant_no;
  values.out_trade_no = row.out_trade_no;
  values.pay_trace = row.pay_trace;
  values.pay_time = row.pay_time;

  operation.run(values);

  ASSERT_EQ(gateway_.request_count(), 1);
  // The fixed pay_ver "110" and pay_type "000" fit the operations in this table. A PrePay row
  // would not match this head, as it sends "100" and the caller's pay_type.
  const std::string head = std::string(R"({"pay_ver":"110","pay_type":"000","service_id":")") +
                           operation.service_id + R"(","merchant_no":")" + row.merchant_no +
                           R"(","terminal_id":"t-107","terminal_trace":"tr-0001",)"
                           R"("terminal_time":"20240501120000",)";
  EXPECT_EQ(gateway_.requests()[0].body, Signed(head + row.members, row.sign_text));
  if (*row.sign_text == '\0') {
    // The expected digest is written out, so this check does not depend on Md5Hex, on which
    // Signed() is built.
    EXPECT_NE(gateway_.requests()[0].body.find(R"("key_sign":"D41D8CD98F00B204E9800998ECF8427E")"),
              std::string::npos);
  }
}

// The rows probe where the two rules part. For Refund, two empty strings count as given and are
// signed as "pay_time=&pay_trace=", while one null drops both. For Query, an empty pay_trace with
// a pay_time counts as given, but "ptr-0001" with an empty pay_time does not. Once the pay fields
// are out and out_trade_no is empty too, nothing identifies the payment and the sign text is
// empty; the empty out_trade_no member is still posted.
INSTANTIATE_TEST_SUITE_P(
    Gateway, TemplateChoiceTest,
    ::testing::Values(
        // Refund: only null pointers count as not given.
        TemplateCase{"RefundBothNull", kRefund, "m-852", "otn-3005", nullptr, nullptr,
                     R"("refund_fee":"50","out_trade_no":"otn-3005",)",
                     "merchant_no=m-852&out_trade_no=otn-3005&pay_type=000&pay_ver=110&"
                     "refund_fee=50&service_id=030&terminal_id=t-107&terminal_time=20240501120000&"
                     "terminal_trace=tr-0001&access_token=secret-token"},
        TemplateCase{"RefundTimeNull", kRefund, "m-852", "otn-3005", "ptr-0001", nullptr,
                     R"("refund_fee":"50","out_trade_no":"otn-3005",)",
                     "merchant_no=m-852&out_trade_no=otn-3005&pay_type=000&pay_ver=110&"
                     "refund_fee=50&service_id=030&terminal_id=t-107&terminal_time=20240501120000&"
                     "terminal_trace=tr-0001&access_token=secret-token"},
        TemplateCase{"RefundTraceNull", kRefund, "m-852", "otn-3005", nullptr, "20240501115900",
                     R"("refund_fee":"50","out_trade_no":"otn-3005",)",
                     "merchant_no=m-852&out_trade_no=otn-3005&pay_type=000&pay_ver=110&"
                     "refund_fee=50&service_id=030&terminal_id=t-107&terminal_time=20240501120000&"
                     "terminal_trace=tr-0001&access_token=secret-token"},
        TemplateCase{
            "RefundBothEmpty", kRefund, "m-852", "otn-3005", "", "",
            R"("refund_fee":"50","out_trade_no":"otn-3005","pay_trace":"","pay_time":"",)",
            "merchant_no=m-852&out_trade_no=otn-3005&pay_time=&pay_trace=&pay_type=000&"
            "pay_ver=110&refund_fee=50&service_id=030&terminal_id=t-107&"
            "terminal_time=20240501120000&terminal_trace=tr-0001&access_token=secret-token"},
        TemplateCase{"RefundBothGiven", kRefund, "m-852", "otn-3005", "ptr-0001", "20240501115900",
                     R"("refund_fee":"50","out_trade_no":"otn-3005","pay_trace":"ptr-0001",)"
                     R"("pay_time":"20240501115900",)",
                     "merchant_no=m-852&out_trade_no=otn-3005&pay_time=20240501115900&"
                     "pay_trace=ptr-0001&pay_type=000&pay_ver=110&refund_fee=50&service_id=030&"
                     "terminal_id=t-107&terminal_time=20240501120000&terminal_trace=tr-0001&"
                     "access_token=secret-token"},
        // Query, CancelPay, ClosePay: pay fields used when pay_trace is not null and pay_time
        // not empty; the short template only with an out_trade_no.
        TemplateCase{"QueryOutTradeNoOnly", kQuery, "m-852", "otn-3005", nullptr, nullptr,
                     R"("out_trade_no":"otn-3005",)",
                     "merchant_no=m-852&out_trade_no=otn-3005&pay_type=000&pay_ver=110&"
                     "service_id=020&terminal_id=t-107&terminal_time=20240501120000&"
                     "terminal_trace=tr-0001&access_token=secret-token"},
        TemplateCase{"QueryPayTimeEmpty", kQuery, "m-852", "otn-3005", "ptr-0001", "",
                     R"("out_trade_no":"otn-3005",)",
                     "merchant_no=m-852&out_trade_no=otn-3005&pay_type=000&pay_ver=110&"
                     "service_id=020&terminal_id=t-107&terminal_time=20240501120000&"
                     "terminal_trace=tr-0001&access_token=secret-token"},
        TemplateCase{"QueryPayTimeNull", kQuery, "m-852", "otn-3005", "ptr-0001", nullptr,
                     R"("out_trade_no":"otn-3005",)",
                     "merchant_no=m-852&out_trade_no=otn-3005&pay_type=000&pay_ver=110&"
                     "service_id=020&terminal_id=t-107&terminal_time=20240501120000&"
                     "terminal_trace=tr-0001&access_token=secret-token"},
        TemplateCase{
            "QueryPayTraceEmptyIsGiven", kQuery, "m-852", "otn-3005", "", "20240501115900",
            R"("out_trade_no":"otn-3005","pay_trace":"","pay_time":"20240501115900",)",
            "merchant_no=m-852&out_trade_no=otn-3005&pay_time=20240501115900&pay_trace=&"
            "pay_type=000&pay_ver=110&service_id=020&terminal_id=t-107&"
            "terminal_time=20240501120000&terminal_trace=tr-0001&access_token=secret-token"},
        TemplateCase{
            "QueryPayFieldsWithoutOutTradeNo", kQuery, "m-852", "", "ptr-0001", "20240501115900",
            R"("out_trade_no":"","pay_trace":"ptr-0001","pay_time":"20240501115900",)",
            "merchant_no=m-852&out_trade_no=&pay_time=20240501115900&pay_trace=ptr-0001&"
            "pay_type=000&pay_ver=110&service_id=020&terminal_id=t-107&"
            "terminal_time=20240501120000&terminal_trace=tr-0001&access_token=secret-token"},
        TemplateCase{"QueryNothingIdentifies", kQuery, "m-852", "", "ptr-0001", "",
                     R"("out_trade_no":"",)", ""},
        TemplateCase{"QueryPayTraceNull", kQuery, "m-852", "", nullptr, "20240501115900",
                     R"("out_trade_no":"",)", ""},
        TemplateCase{"QueryEmptyMerchantNo", kQuery, "", "otn-3005", nullptr, nullptr,
                     R"("out_trade_no":"otn-3005",)",
                     "merchant_no=&out_trade_no=otn-3005&pay_type=000&pay_ver=110&"
                     "service_id=020&terminal_id=t-107&terminal_time=20240501120000&"
                     "terminal_trace=tr-0001&access_token=secret-token"},
        TemplateCase{"CancelPayOutTradeNoOnly", kCancelPay, "m-852", "otn-3005", nullptr, "",
                     R"("out_trade_no":"otn-3005",)",
                     "merchant_no=m-852&out_trade_no=otn-3005&pay_type=000&pay_ver=110&"
                     "service_id=040&terminal_id=t-107&terminal_time=20240501120000&"
                     "terminal_trace=tr-0001&access_token=secret-token"},
        TemplateCase{
            "CancelPayPayFieldsWithoutOutTradeNo", kCancelPay, "m-852", "", "ptr-0001",
            "20240501115900",
            R"("out_trade_no":"","pay_trace":"ptr-0001","pay_time":"20240501115900",)",
            "merchant_no=m-852&out_trade_no=&pay_time=20240501115900&pay_trace=ptr-0001&"
            "pay_type=000&pay_ver=110&service_id=040&terminal_id=t-107&"
            "terminal_time=20240501120000&terminal_trace=tr-0001&access_token=secret-token"},
        TemplateCase{"CancelPayNothingIdentifies", kCancelPay, "m-852", "", "ptr-0001", "",
                     R"("out_trade_no":"",)", ""},
        TemplateCase{"ClosePayOutTradeNoOnly", kClosePay, "m-852", "otn-3005", "ptr-0001", nullptr,
                     R"("out_trade_no":"otn-3005",)",
                     "merchant_no=m-852&out_trade_no=otn-3005&pay_type=000&pay_ver=110&"
                     "service_id=041&terminal_id=t-107&terminal_time=20240501120000&"
                     "terminal_trace=tr-0001&access_token=secret-token"},
        TemplateCase{
            "ClosePayPayFieldsWithoutOutTradeNo", kClosePay, "m-852", "", "ptr-0001",
            "20240501115900",
            R"("out_trade_no":"","pay_trace":"ptr-0001","pay_time":"20240501115900",)",
            "merchant_no=m-852&out_trade_no=&pay_time=20240501115900&pay_trace=ptr-0001&"
            "pay_type=000&pay_ver=110&service_id=041&terminal_id=t-107&"
            "terminal_time=20240501120000&terminal_trace=tr-0001&access_token=secret-token"},
        TemplateCase{"ClosePayNothingIdentifies", kClosePay, "m-852", "", nullptr, nullptr,
                     R"("out_trade_no":"",)", ""}),
    [](const auto& info) { return std::string(info.param.name); });

// Transfer failures: the operation's failure answer, logged with its failure line in place of
// the answer line.
enum class Failure { kRefused, kNeverAnswers, kClosedAfterRequest };

// One way for the transfer to break and the answer this operation gives for it. The answers differ
// per operation in code and wording, so they are spelled out instead of shared.
struct FailureCase {
  const char* name;
  Op op;
  Failure failure;
  const char* answer;  // UTF-8
};

void PrintTo(const FailureCase& row, std::ostream* out) { *out << row.name; }

class FailureTest : public GatewayTest, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(FailureTest, AnswersAndLogsTheFailure) {
  const FailureCase& row = GetParam();
  const OperationCase& operation = kOperations[row.op];
  // Not const, since the refused case replaces it. That has to happen before Standard() takes its
  // pointer, because assigning to the string later could leave the pointer dangling.
  std::string base = gateway_.base_address();
  switch (row.failure) {
    case Failure::kRefused:
      base = TestGateway::RefusedAddress();
      break;
    case Failure::kNeverAnswers:
      // Shortens the wait to one second, so that the test does not sit out the usual limit. It
      // must be set before the operation runs.
      platform_.SetTransferTimeoutSeconds(1);
      gateway_.Enqueue(Reply::NeverAnswer());
      break;
    case Failure::kClosedAfterRequest:
      gateway_.Enqueue(Reply::CloseAfterRequest());
      break;
  }
  OperationValues values = Standard(base.c_str());

  const std::string answer = operation.run(values);

  EXPECT_EQ(answer, Gbk(row.answer));
  // In the other two cases the gateway did read the request, so the payment may have gone through
  // although the caller gets a failure answer.
  EXPECT_EQ(gateway_.request_count(), row.failure == Failure::kRefused ? 0 : 1);
  // The request line is expected even for a refused connection, so the log shows what was to be
  // sent when nothing arrived. The failure line stands where the answer line would be.
  EXPECT_EQ(platform_.LogMessages(),
            ExpectedMessages(operation, base + operation.path,
                             Signed(operation.members, operation.sign_text),
                             Gbk(operation.failure_message) + Gbk(row.answer)));
}

// BarcodePay answers "03" in all its cases and tells a refused connection from a lost answer by
// return_msg. PrePay changes the code as well, from "04" for refused to "03" for closed after the
// request. Refund gives one and the same answer whether refused or never answered.
INSTANTIATE_TEST_SUITE_P(
    Gateway, FailureTest,
    ::testing::Values(FailureCase{"BarcodePayRefused", kBarcodePay, Failure::kRefused,
                                  R"({"return_code":"03","return_msg":"请求网络异常"})"},
                      FailureCase{"PrePayRefused", kPrePay, Failure::kRefused,
                                  R"({"return_code":"04","return_msg":"请求网络异常"})"},
                      FailureCase{"RefundRefused", kRefund, Failure::kRefused,
                                  R"({"return_code":"03","return_msg":"网络请求异常"})"},
                      FailureCase{"QueryRefused", kQuery, Failure::kRefused,
                                  R"({"return_code":"03","return_msg":"请求网络异常"})"},
                      FailureCase{"CancelPayRefused", kCancelPay, Failure::kRefused,
                                  R"({"return_code":"03","return_msg":"网络请求异常"})"},
                      FailureCase{"ClosePayRefused", kClosePay, Failure::kRefused,
                                  R"({"return_code":"03","return_msg":"网络请求异常"})"},
                      FailureCase{"BarcodePayNeverAnswered", kBarcodePay, Failure::kNeverAnswers,
                                  R"({"return_code":"03","return_msg":"返回网络异常"})"},
                      FailureCase{"RefundNeverAnswered", kRefund, Failure::kNeverAnswers,
                                  R"({"return_code":"03","return_msg":"网络请求异常"})"},
                      FailureCase{"BarcodePayClosedAfterRequest", kBarcodePay,
                                  Failure::kClosedAfterRequest,
                                  R"({"return_code":"03","return_msg":"返回网络异常"})"},
                      FailureCase{"PrePayClosedAfterRequest", kPrePay, Failure::kClosedAfterRequest,
                                  R"({"return_code":"03","return_msg":"返回网络异常"})"}),
    [](const auto& info) { return std::string(info.param.name); });

// A sign text that just fits its area goes out; one byte more is refused before anything is
// logged or sent. The signed values' room: the area less the template's fixed characters and
// the NUL.
struct SignSizeCase {
  const char* name;
  Op op;
  bool pay_fields;   // pay_trace and pay_time given; both null otherwise
  // Follows from the template: PrePay's fixed characters come to 118, so 393 + 118 = 511 bytes,
  // and the NUL makes 512. Adding or renaming a signed key changes this number.
  std::size_t room;  // bytes of signed values, access_token included, that fit
  // The field that is stretched until the sign text is full. It must be one of signed_values,
  // since the test measures the others and gives this one the rest.
  const char* OperationValues::*filler;
  bool chinese_filler;  // goods_detail in GBK, counted in its UTF-8 form
  std::vector<const char * OperationValues::*> signed_values;  // besides access_token
};

void PrintTo(const SignSizeCase& row, std::ostream* out) { *out << row.name; }

using OV = OperationValues;
// Only the lengths are summed, so the order within these lists does not matter, but a missing
// field would make the filler too long and the fitting call fail.
const std::vector<const char* OV::*> kBarcodePaySigned = {
    &OV::merchant_no, &OV::terminal_id, &OV::terminal_trace, &OV::terminal_time,
    &OV::total_fee,   &OV::auth_no,     &OV::goods_detail};
// The one list with pay_type: PrePay signs the caller's value, whereas in the other operations it
// is a constant and so part of the template's fixed characters.
const std::vector<const char* OV::*> kPrePaySigned = {&OV::pay_type,      &OV::merchant_no,
                                                      &OV::terminal_id,   &OV::terminal_trace,
                                                      &OV::terminal_time, &OV::total_fee};
// The list serves both templates. When a case goes without pay fields, the test sets them to null
// and Length() counts them as zero.
const std::vector<const char* OV::*> kRefundSigned = {
    &OV::merchant_no,   &OV::out_trade_no,   &OV::refund_fee, &OV::terminal_id,
    &OV::terminal_time, &OV::terminal_trace, &OV::pay_trace,  &OV::pay_time};
const std::vector<const char* OV::*> kLookupSigned = {
    &OV::merchant_no,    &OV::out_trade_no, &OV::terminal_id, &OV::terminal_time,
    &OV::terminal_trace, &OV::pay_trace,    &OV::pay_time};

class SignSizeTest : public GatewayTest, public ::testing::WithParamInterface<SignSizeCase> {
 protected:
  // A filler of `bytes` bytes (for goods_detail: in UTF-8).
  static std::string Filler(std::size_t bytes, bool chinese) {
    if (!chinese) return std::string(bytes, 'f');
    std::string text;
    // The character takes two bytes in GBK but three in UTF-8, so `bytes` is divided by three and
    // the remainder filled up with single-byte letters. For 3887 bytes that is 1295 characters and
    // two "g".
    for (std::size_t i = 0; i < bytes / 3; ++i) text += Gbk("苹");
    return text + std::string(bytes % 3, 'g');
  }
};

TEST_P(SignSizeTest, SignTextThatFitsGoesOutAndOneByteMoreIsRefused) {
  const SignSizeCase& row = GetParam();
  const OperationCase& operation = kOperations[row.op];
  const std::string base = gateway_.base_address();
  OperationValues values = Standard(base.c_str());
  if (!row.pay_fields) {
    values.pay_trace = nullptr;
    values.pay_time = nullptr;
  }
  // Starts with the token, which is signed but is not in the lists. For Query without pay fields
  // the sum is 12 + 5 + 5 + 14 + 7 = 43, leaving 387 - 43 = 344 bytes for out_trade_no.
  std::size_t others = std::strlen(kToken);
  for (const char* OV::*field : row.signed_values) {
    if (field != row.filler) others += Length(values.*field);
  }
  // Keeps the unsigned subtraction below from wrapping when the other values alone fill the room.
  ASSERT_LT(others, row.room);

  // One byte over the limit, tried first while the log is empty. In the Chinese case this value
  // and the fitting one are both 2592 bytes in GBK, 3888 against 3887 in UTF-8, so only a limit
  // counted in UTF-8 can tell them apart.
  const std::string too_long = Filler(row.room - others + 1, row.chinese_filler);
  values.*row.filler = too_long.c_str();
  EXPECT_EQ(operation.run(values), Gbk(kOversizeAnswer));
  EXPECT_EQ(gateway_.request_count(), 0);
  EXPECT_EQ(platform_.LogMessages(),
            std::vector<std::string>{Gbk(operation.failure_message) + Gbk(kOversizeAnswer)});

  const std::string largest = Filler(row.room - others, row.chinese_filler);
  values.*row.filler = largest.c_str();
  EXPECT_EQ(operation.run(values), "{}");
  ASSERT_EQ(gateway_.request_count(), 1);
  const std::string sent = row.chinese_filler ? qevopay::testing::Utf8(largest) : largest;
  // The quotes on both sides show that the member holds the whole value, with nothing cut off at
  // either end.
  EXPECT_NE(gateway_.requests()[0].body.find('"' + sent + '"'), std::string::npos);
}

// Each room and its template fill a round area with the NUL: 3965 + 130 + 1 = 4096 for BarcodePay,
// 887 + 136 + 1 = 1024 for Refund and 387 + 124 + 1 = 512 for the lookups. The two pay fields add
// 21 fixed characters ("pay_time=&" and "pay_trace=&"), hence 866 and 366. goods_detail adds 14,
// hence 3951.
INSTANTIATE_TEST_SUITE_P(
    Gateway, SignSizeTest,
    ::testing::Values(
        SignSizeCase{"BarcodePay", kBarcodePay, false, 3965, &OV::total_fee, false,
                     kBarcodePaySigned},
        SignSizeCase{"BarcodePayWithChineseGoods", kBarcodePay, false, 3951, &OV::goods_detail,
                     true, kBarcodePaySigned},
        SignSizeCase{"PrePay", kPrePay, false, 393, &OV::terminal_trace, false, kPrePaySigned},
        SignSizeCase{"Refund", kRefund, false, 887, &OV::out_trade_no, false, kRefundSigned},
        SignSizeCase{"RefundWithPayFields", kRefund, true, 866, &OV::out_trade_no, false,
                     kRefundSigned},
        SignSizeCase{"Query", kQuery, false, 387, &OV::out_trade_no, false, kLookupSigned},
        SignSizeCase{"QueryWithPayFields", kQuery, true, 366, &OV::out_trade_no, false,
                     kLookupSigned},
        SignSizeCase{"CancelPay", kCancelPay, false, 387, &OV::out_trade_no, false, kLookupSigned},
        SignSizeCase{"CancelPayWithPayFields", kCancelPay, true, 366, &OV::out_trade_no, false,
                     kLookupSigned},
        SignSizeCase{"ClosePay", kClosePay, false, 387, &OV::out_trade_no, false, kLookupSigned},
        SignSizeCase{"ClosePayWithPayFields", kClosePay, true, 366, &OV::out_trade_no, false,
                     kLookupSigned}),
    [](const auto& info) { return std::string(info.param.name); });

// goods_detail travels in UTF-8 in the member and the sign text, stands in GBK in the goods
// line and again in the request line; the payment code is masked only in the log.
TEST_F(GatewayTest, BarcodePayWithChineseGoodsDetail) {
  gateway_.Enqueue(Reply::Json(kGatewayAnswer));
  const std::string base = gateway_.base_address();
  const std::string goods = Gbk("苹果2斤");
  OperationValues values = Standard(base.c_str());
  values.goods_detail = goods.c_str();

  EXPECT_EQ(BarcodePay(values), Gbk(kGatewayAnswer));

  // goods_detail comes last among the members but second in the sign text, between auth_no and
  // merchant_no, where the alphabetical order puts it.
  const std::string members =
      R"({"pay_ver":"110","pay_type":"000","service_id":"010","merchant_no":"m-852",)"
      R"("terminal_id":"t-107","terminal_trace":"tr-0001","terminal_time":"20240501120000",)"
      R"("total_fee":"100","auth_no":"134567890123456789","goods_detail":"苹果2斤",)";
  const std::string body =
      Signed(members,
             "auth_no=134567890123456789&goods_detail=苹果2斤&merchant_no=m-852&pay_type=000&"
             "pay_ver=110&service_id=010&terminal_id=t-107&terminal_time=20240501120000&"
             "terminal_trace=tr-0001&total_fee=100&access_token=secret-token");
  ASSERT_EQ(gateway_.request_count(), 1);
  EXPECT_EQ(gateway_.requests()[0].body, body);
  // The goods line stands between the address line and the request line, so a call with
  // goods_detail writes four messages instead of three.
  const std::vector<std::string> expected = {
      Gbk("请求地址:") + base + "/qevo/pay/110/barcodepay",
      Gbk("口碑参数:苹果2斤"),
      Gbk("BarcodePay请求参数:" + Replace(body, kAuthNo, kMaskedAuthNo)),
      Gbk("BarcodePay返回报文:") + Gbk(kGatewayAnswer),
  };
  EXPECT_EQ(platform_.LogMessages(), expected);
  ExpectNoTokenInLog();
}

// order_body goes out as the caller's GBK bytes; order_body, notify_url and attach are not
// signed; goods_detail is ignored.
TEST_F(GatewayTest, PrePaySendsOrderBodyUnchangedAndSignsNoneOfItsExtras) {
  const std::string base = gateway_.base_address();
  const std::string order_body = Gbk("测试");
  OperationValues values = Standard(base.c_str());
  values.order_body = order_body.c_str();
  values.goods_detail = "goods-ignored";
  const std::string sign_text = kOperations[kPrePay].sign_text;
  const std::string head =
      R"({"pay_ver":"100","pay_type":"010","service_id":"011","merchant_no":"m-852",)"
      R"("terminal_id":"t-107","terminal_trace":"tr-0001","terminal_time":"20240501120000",)"
      R"("total_fee":"100",)";

  PrePay(values);
  values.order_body = "";
  values.notify_url = "";
  values.attach = "";
  PrePay(values);

  ASSERT_EQ(gateway_.request_count(), 2);
  const std::string first = Signed(head + R"("order_body":")" + order_body +
                                       R"(","notify_url":"notify-1",)" + R"("attach":"attach-1",)",
                                   sign_text);
  EXPECT_EQ(gateway_.requests()[0].body, first);
  EXPECT_EQ(gateway_.requests()[1].body,
            Signed(head + R"("order_body":"","notify_url":"","attach":"",)", sign_text));
  // The GBK bytes went out unconverted: the request line shows them as they went.
  const std::vector<std::string> messages = platform_.LogMessages();
  ASSERT_EQ(messages.size(), 6u);
  EXPECT_EQ(messages[1], Gbk("PrePay请求报文:") + first);
}

// PrePay's order_body, notify_url and attach go out as the caller's GBK bytes, and the request
// line shows each as given, not one "?" per byte that is no UTF-8; the rest of the line is what
// it was.
TEST_F(GatewayTest, PrePaysUnconvertedValuesStandInTheRequestLineAsGiven) {
  const std::string base = gateway_.base_address();
  const std::string lunch = Gbk("午餐");
  struct ValueCase {
    const char* key;
    const char* OperationValues::*value;
  };
  const ValueCase cases[] = {{"order_body", &OperationValues::order_body},
                             {"notify_url", &OperationValues::notify_url},
                             {"attach", &OperationValues::attach}};
  for (const ValueCase& row : cases) {
    SCOPED_TRACE(row.key);
    OperationValues values = Standard(base.c_str());
    values.*row.value = lunch.c_str();
    const std::size_t before = gateway_.request_count();

    PrePay(values);

    ASSERT_EQ(gateway_.request_count(), before + 1);
    const std::string body = gateway_.requests()[before].body;
    EXPECT_NE(body.find("\"" + std::string(row.key) + R"(":")" + lunch + "\""), std::string::npos)
        << body;
    const std::vector<std::string> messages = platform_.LogMessages();
    ASSERT_GE(messages.size(), 2u);
    EXPECT_EQ(messages[messages.size() - 2], Gbk("PrePay请求报文:") + body);
  }
}

}  // namespace
}  // namespace qevopay::testing
