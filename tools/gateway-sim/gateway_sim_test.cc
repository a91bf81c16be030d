// Tests of the gateway simulator: request reading, key_sign checks for all eleven templates,
// the order store through queries, the payment-code scenarios, the HTTP server on port 0 and
// the program itself.
#include <cjson/cJSON.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "gateway.h"
#include "options.h"
#include "request.h"
#include "server.h"
#include "signature.h"

// Checks the gateway simulator from its parts up to the built program. Small builders list a
// request's members, sign them with a template filled in here and print them as JSON; the result
// goes to a Gateway directly, over HTTP through RunningServer, or to a separate process through
// Program, and Field reads the answer. Orders stay in a Gateway between calls, so within a test
// the order of the calls matters: a payment precedes its queries, and a query to a waiting order
// uses up one of its pending answers. A new Gateway starts without orders, which lets tests reuse
// terminal times and trace numbers.
extern char** environ;

namespace qevopay::gateway_sim {
namespace {

using Members = std::vector<std::pair<std::string, std::string>>;

// Two merchants are needed to show that a signature made with another merchant's token is refused
// and that one merchant's order is not found under the other's number.
constexpr char kMerchant[] = "M1001";
constexpr char kToken[] = "tok-3f9a";
constexpr char kOtherMerchant[] = "M2002";
constexpr char kOtherToken[] = "tok-77c1";

// The number in each path equals the pay_ver that the request and its sign template carry: 100 for
// prepay, 110 for the other five.
constexpr char kBarcodePath[] = "/qevo/pay/110/barcodepay";
constexpr char kPrePayPath[] = "/qevo/pay/100/prepay";
constexpr char kRefundPath[] = "/qevo/pay/110/refund";
constexpr char kQueryPath[] = "/qevo/pay/110/query";
constexpr char kCancelPath[] = "/qevo/pay/110/cancel";
constexpr char kClosePath[] = "/qevo/pay/110/close";

// The sign templates, written out here once more so that a fault in the simulator's copy shows.
constexpr char kT1[] =
    "auth_no=%s&goods_detail=%s&merchant_no=%s&pay_type=000&pay_ver=110&service_id=010&"
    "terminal_id=%s&terminal_time=%s&terminal_trace=%s&total_fee=%s&access_token=%s";
// kT1 without goods_detail: when the member is not sent, its name goes from the sign text too, not
// just its value.
constexpr char kT2[] =
    "auth_no=%s&merchant_no=%s&pay_type=000&pay_ver=110&service_id=010&terminal_id=%s&"
    "terminal_time=%s&terminal_trace=%s&total_fee=%s&access_token=%s";
// Unlike the other templates this one is not in alphabetical order: pay_ver comes first and
// terminal_trace stands before terminal_time. Values passed to Fill must follow that order.
// pay_type is a placeholder here, where the others fix it at 000.
constexpr char kT3[] =
    "pay_ver=100&pay_type=%s&service_id=011&merchant_no=%s&terminal_id=%s&terminal_trace=%s&"
    "terminal_time=%s&total_fee=%s&access_token=%s";
constexpr char kT4[] =
    "merchant_no=%s&out_trade_no=%s&pay_type=000&pay_ver=110&refund_fee=%s&service_id=030&"
    "terminal_id=%s&terminal_time=%s&terminal_trace=%s&access_token=%s";
// kT4 with the two pay fields inserted after out_trade_no, pay_time before pay_trace. Swapping the
// two values still fills the template but gives another MD5.
constexpr char kT5[] =
    "merchant_no=%s&out_trade_no=%s&pay_time=%s&pay_trace=%s&pay_type=000&pay_ver=110&"
    "refund_fee=%s&service_id=030&terminal_id=%s&terminal_time=%s&terminal_trace=%s&"
    "access_token=%s";
// kT6, kT8 and kT10 differ in service_id alone (020, 040, 041), so they take the same six values
// in the same order.
constexpr char kT6[] =
    "merchant_no=%s&out_trade_no=%s&pay_type=000&pay_ver=110&service_id=020&terminal_id=%s&"
    "terminal_time=%s&terminal_trace=%s&access_token=%s";
// kT7, kT9 and kT11 likewise differ in service_id alone and take eight values each, the pay fields
// being the two extra ones.
constexpr char kT7[] =
    "merchant_no=%s&out_trade_no=%s&pay_time=%s&pay_trace=%s&pay_type=000&pay_ver=110&"
    "service_id=020&terminal_id=%s&terminal_time=%s&terminal_trace=%s&access_token=%s";
constexpr char kT8[] =
    "merchant_no=%s&out_trade_no=%s&pay_type=000&pay_ver=110&service_id=040&terminal_id=%s&"
    "terminal_time=%s&terminal_trace=%s&access_token=%s";
constexpr char kT9[] =
    "merchant_no=%s&out_trade_no=%s&pay_time=%s&pay_trace=%s&pay_type=000&pay_ver=110&"
    "service_id=040&terminal_id=%s&terminal_time=%s&terminal_trace=%s&access_token=%s";
constexpr char kT10[] =
    "merchant_no=%s&out_trade_no=%s&pay_type=000&pay_ver=110&service_id=041&terminal_id=%s&"
    "terminal_time=%s&terminal_trace=%s&access_token=%s";
constexpr char kT11[] =
    "merchant_no=%s&out_trade_no=%s&pay_time=%s&pay_trace=%s&pay_type=000&pay_ver=110&"
    "service_id=041&terminal_id=%s&terminal_time=%s&terminal_trace=%s&access_token=%s";

// Replaces each "%s" of the template, in order, by the next value.
std::string Fill(std::string_view pattern, const std::vector<std::string>& values) {
  std::string text;
  std::size_t next = 0;
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    // At the last character compare sees only one byte, so a lone "%" there is copied as text and
    // nothing is read past the end. Inserted values are not scanned again, so a "%s" inside a
    // value stays as it is.
    if (pattern.compare(i, 2, "%s") == 0) {
      // With too few values the text gets a marker instead of an access past the vector; next
      // still advances, so the check after the loop reports the mismatch.
      text += next < values.size() ? values[next] : "<missing>";
      ++next;
      // Steps over the "s"; the loop's own increment steps over the "%".
      ++i;
    } else {
      text += pattern[i];
    }
  }
  // next now holds the number of placeholders, so both missing and surplus values fail. For kT2 it
  // must be 7: auth_no, merchant, terminal, time, trace, fee and token.
  EXPECT_EQ(next, values.size()) << pattern;
  return text;
}

// Prints the members as a one-line JSON object, each value a string, in the order given. Bytes
// above 0x7F pass through cJSON unchanged, which is how the GBK order_body of the prepay test
// reaches the gateway raw.
std::string Body(const Members& members) {
  cJSON* root = cJSON_CreateObject();
  for (const auto& [key, value] : members) {
    // The object takes ownership of the new string item, so deleting the root later frees it as
    // well.
    cJSON_AddItemToObject(root, key.c_str(), cJSON_CreateString(value.c_str()));
  }
  char* printed = cJSON_PrintUnformatted(root);
  // The printed buffer belongs to the caller; it is copied before cJSON_free releases it.
  std::string body = printed;
  cJSON_free(printed);
  cJSON_Delete(root);
  return body;
}

// The members with key_sign appended: the upper-case MD5 of the filled template.
Members Signed(Members members, std::string_view pattern, const std::vector<std::string>& values) {
  // WithWrongSign relies on key_sign being the last member. Nothing here compares the values with
  // the members, so a caller must pass the same data twice: once as members, once in the
  // template's order.
  members.emplace_back("key_sign", Md5HexUpper(Fill(pattern, values)));
  return members;
}

std::string Field(const std::string& json, const char* key) {
  cJSON* root = cJSON_Parse(json.c_str());
  const cJSON* item = cJSON_GetObjectItemCaseSensitive(root, key);
  // The text is copied while the tree still exists, since valuestring points into it.
  std::string value = cJSON_IsString(item) ? item->valuestring : "<none>";
  cJSON_Delete(root);
  return value;
}

// Leaves the other settings at their defaults: a prepaid order answers one query as unpaid, and
// answers are plain UTF-8.
GatewayConfig TwoMerchants() {
  GatewayConfig config;
  config.merchants = {{kMerchant, kToken}, {kOtherMerchant, kOtherToken}};
  return config;
}

Members BarcodeMembers(const std::string& trace, const std::string& time,
                       const std::string& auth_no, const char* merchant = kMerchant) {
  // Positions count for some tests: auth_no is the ninth member, index 8, and is erased by that
  // index in the malformed-body test. total_fee is fixed at 100, the amount the signing helper and
  // the query test expect.
  return {{"pay_ver", "110"},        {"pay_type", "000"},    {"service_id", "010"},
          {"merchant_no", merchant}, {"terminal_id", "T01"}, {"terminal_trace", trace},
          {"terminal_time", time},   {"total_fee", "100"},   {"auth_no", auth_no}};
}

Members SignedBarcode(const std::string& trace, const std::string& time, const std::string& auth_no,
                      const char* merchant = kMerchant, const char* token = kToken) {
  // The values follow kT2, not the member list: auth_no leads, and time comes before trace.
  // merchant and token are separate arguments so that a test can sign for one merchant with the
  // other's token.
  return Signed(BarcodeMembers(trace, time, auth_no, merchant), kT2,
                {auth_no, merchant, "T01", time, trace, "100", token});
}

Members OrderMembers(const char* service_id, const std::string& trace,
                     const std::string& out_trade_no, const char* merchant = kMerchant) {
  // The members that query, cancel and close share, unsigned. terminal_time is fixed, so callers
  // that sign these members must put 20240301101500 into their values too.
  return {{"pay_ver", "110"},
          {"pay_type", "000"},
          {"service_id", service_id},
          {"merchant_no", merchant},
          {"terminal_id", "T01"},
          {"terminal_trace", trace},
          {"terminal_time", "20240301101500"},
          {"out_trade_no", out_trade_no}};
}

// Asks for an order by the trace number and time of its payment. Note the two orders: the
// parameters give pay_trace first, while kT7 wants pay_time first.
Members QueryByTrace(const std::string& trace, const std::string& pay_trace,
                     const std::string& pay_time, const char* merchant = kMerchant,
                     const char* token = kToken) {
  Members members = OrderMembers("020", trace, "", merchant);
  members.emplace_back("pay_trace", pay_trace);
  members.emplace_back("pay_time", pay_time);
  return Signed(members, kT7,
                {merchant, "", pay_time, pay_trace, "T01", "20240301101500", trace, token});
}

// Sends no pay fields and therefore signs with kT6; it works for kMerchant only.
Members QueryByOrder(const std::string& trace, const std::string& out_trade_no) {
  return Signed(OrderMembers("020", trace, out_trade_no), kT6,
                {kMerchant, out_trade_no, "T01", "20240301101500", trace, kToken});
}

// The same members with the last digit of key_sign changed.
Members WithWrongSign(Members members) {
  // Needs signed members: the last one must be key_sign, or another value would be changed.
  std::string& sign = members.back().second;
  // The result differs from the input whatever the digit was: "0" becomes "1", everything else
  // becomes "0", so a sign ending in 7E ends in 70. Length and letter case stay valid, leaving the
  // value as the only reason for a refusal.
  sign.back() = sign.back() == '0' ? '1' : '0';
  return members;
}

TEST(GatewaySimMd5, MatchesRfc1321Vectors) {
  EXPECT_EQ(Md5HexUpper(""), "D41D8CD98F00B204E9800998ECF8427E");
  EXPECT_EQ(Md5HexUpper("abc"), "900150983CD24FB0D6963F7D28E17F72");
  // These are 80 digits, more than one 64-byte MD5 block, so this vector also covers carrying the
  // state into a second block.
  EXPECT_EQ(Md5HexUpper("12345678901234567890123456789012345678901234567890123456789012345678901"
                        "234567890"),
            "57EDF4A22BE3C955AC49DA2E2107B67A");
}

struct BadBody {
  const char* name;
  // A std::string rather than a C string, because one case holds a NUL byte in the middle that
  // would otherwise cut it short.
  std::string body;
  const char* error;  // expected return_msg
};

TEST(GatewaySimReadRequest, RefusesMalformedBodiesWithA02Answer) {
  // A complete, correctly signed request. The broken bodies made from it differ from a good one
  // only in their form.
  std::string good = Body(SignedBarcode("TR1", "20240301101500", "280000000000001234"));
  // A parser that recursed once per bracket would go 60000 levels deep; the expected outcome is
  // the ordinary JSON refusal.
  std::string deep(60000, '[');
  // The first cases are not one JSON text, the next are JSON but no object, and the rest have a
  // bad member or size. Several bodies have more than one fault and so fix which is reported: the
  // one with total_fee as a number also lacks most members, yet must be answered for the type, and
  // the wrong service_id is named before the missing merchant_no or key_sign.
  const std::vector<BadBody> cases = {
      {"empty", "", "请求报文不是合法的JSON"},
      {"cut", good.substr(0, good.size() - 1), "请求报文不是合法的JSON"},
      {"trailing", good + "x", "请求报文不是合法的JSON"},
      {"second object", good + good, "请求报文不是合法的JSON"},
      {"inner nul", good.substr(0, 5) + std::string(1, '\0') + good.substr(5),
       "请求报文不是合法的JSON"},
      {"deep array", deep, "请求报文不是合法的JSON"},
      {"array", "[" + good + "]", "请求报文不是JSON对象"},
      {"string", "\"x\"", "请求报文不是JSON对象"},
      {"null", "null", "请求报文不是JSON对象"},
      {"number member", R"({"pay_ver":"110","total_fee":100})", "参数类型错误:total_fee"},
      {"object member", R"({"pay_ver":{"a":"b"}})", "参数类型错误:pay_ver"},
      {"duplicate", R"({"pay_ver":"110","pay_ver":"110"})", "参数重复:pay_ver"},
      {"no key_sign", Body(BarcodeMembers("TR1", "20240301101500", "28")), "缺少参数:key_sign"},
      {"wrong service_id",
       Body(Members{{"pay_ver", "110"}, {"pay_type", "000"}, {"service_id", "020"}}),
       "参数错误:service_id"},
      {"huge", std::string(R"({"pay_ver":")") + std::string(kMaxBodyBytes, '1') + "\"}",
       "请求报文过长"},
  };
  Gateway gateway(TwoMerchants());
  for (const BadBody& bad : cases) {
    SCOPED_TRACE(bad.name);
    // Each body is tried twice: on the reader alone, then through the gateway, which must pass the
    // reader's message on unchanged as return_msg. The refusal shows in return_code, while the
    // HTTP status stays 200.
    ParsedRequest request = ReadRequest(kBarcodePath, bad.body);
    EXPECT_EQ(request.error, bad.error);
    Reply reply = gateway.Handle(kBarcodePath, bad.body);
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(Field(reply.body, "return_code"), "02");
    EXPECT_EQ(Field(reply.body, "return_msg"), bad.error);
  }
  // A member missing from an otherwise complete request, and pay fields that do not pair up.
  Members no_auth = BarcodeMembers("TR1", "20240301101500", "28");
  // Index 8 is auth_no, the last member BarcodeMembers lists.
  no_auth.erase(no_auth.begin() + 8);
  // The value of key_sign does not matter here: ReadRequest gets no tokens, so it can only see
  // that the member is there.
  no_auth.emplace_back("key_sign", "0");
  EXPECT_EQ(ReadRequest(kBarcodePath, Body(no_auth)).error, "缺少参数:auth_no");
  // pay_trace without pay_time: the two are accepted as a pair or not at all, and the message
  // names the absent one.
  Members half = OrderMembers("020", "Q1", "");
  half.emplace_back("pay_trace", "TR1");
  half.emplace_back("key_sign", "0");
  EXPECT_EQ(ReadRequest(kQueryPath, Body(half)).error, "缺少参数:pay_time");
  EXPECT_EQ(ReadRequest("/qevo/pay/110/unknown", good).error, "接口不存在");
  // An unknown path is the one refusal in this test that changes the HTTP status.
  EXPECT_EQ(gateway.Handle("/qevo/pay/110/unknown", good).status, 404);
}

TEST(GatewaySimSignature, RefusesWrongSignatureAndUnknownMerchant) {
  Gateway gateway(TwoMerchants());
  Members good = SignedBarcode("TR9", "20240301101500", "280000000000001234");
  Members lower = good;
  // key_sign is compared with regard to case: the right digest in lower case must be refused.
  for (char& c : lower.back().second) c = static_cast<char>(std::tolower(c));
  // Correctly computed with a token the gateway knows, but one that belongs to the other merchant.
  // The token must be looked up by merchant_no.
  Members other_token =
      SignedBarcode("TR9", "20240301101500", "280000000000001234", kMerchant, kOtherToken);
  for (const Members& members : {WithWrongSign(good), lower, other_token}) {
    Reply reply = gateway.Handle(kBarcodePath, Body(members));
    // The whole body is compared, which also fixes the order of the members and that a refusal
    // repeats the terminal_trace of the request.
    EXPECT_EQ(reply.body, R"({"return_code":"02","return_msg":"签名错误","terminal_trace":"TR9"})");
  }
  Reply unknown = gateway.Handle(
      kBarcodePath, Body(SignedBarcode("TR9", "20240301101500", "28", "M9999", kToken)));
  EXPECT_EQ(Field(unknown.body, "return_code"), "02");
  // The signature cannot be checked without the merchant's token, so an unknown merchant gets its
  // own message and not the signature error.
  EXPECT_EQ(Field(unknown.body, "return_msg"), "商户不存在");
  // None of the refusals made an order: the good request is still the first with its trace.
  Reply paid = gateway.Handle(kBarcodePath, Body(good));
  EXPECT_EQ(Field(paid.body, "return_code"), "01");
  // Had a refused request stored an order, TR9 with this time would count as used and this payment
  // would be refused.
  EXPECT_EQ(Field(paid.body, "result_code"), "01");
}

// Sends the members signed correctly after checking that a changed key_sign is refused.
class SignedExchange {
 public:
  // Keeps a reference, so the gateway must outlive this object.
  explicit SignedExchange(Gateway& gateway) : gateway_(gateway) {}
  // The wrong signature goes first, with the same trace number. That works only because a refusal
  // stores nothing; in the opposite order a payment would already have used up its trace.
  std::string Send(const char* path, const Members& members) {
    std::string refused = gateway_.Handle(path, Body(WithWrongSign(members))).body;
    EXPECT_EQ(Field(refused, "return_msg"), "签名错误") << path;
    return gateway_.Handle(path, Body(members)).body;
  }

 private:
  Gateway& gateway_;
};

// One gateway runs through all steps and later ones use orders made by earlier ones. terminal_time
// is the same throughout, so each payment and prepayment needs a trace number of its own, P1 to
// P5.
TEST(GatewaySimSignature, AcceptsEveryTemplateOfTheSixOperations) {
  Gateway gateway(TwoMerchants());
  SignedExchange exchange(gateway);
  const std::string time = "20240301101500";

  // 1: barcodepay with goods_detail (UTF-8, with a blank and an "&" that are signed as they are).
  const std::string goods = R"([{"goods_id":"g 1&2","goods_name":"苹果"}])";
  Members t1 = BarcodeMembers("P1", time, "280000000000001234");
  // Appended at the end of the JSON although kT1 signs it second: the sign text follows the
  // template, not the order of the members.
  t1.emplace_back("goods_detail", goods);
  std::string a = exchange.Send(
      kBarcodePath,
      Signed(t1, kT1, {"280000000000001234", goods, kMerchant, "T01", time, "P1", "100", kToken}));
  EXPECT_EQ(Field(a, "result_code"), "01") << a;
  const std::string order_a = Field(a, "out_trade_no");

  // 2: barcodepay without goods_detail.
  std::string b = exchange.Send(kBarcodePath, SignedBarcode("P2", time, "280000000000005678"));
  EXPECT_EQ(Field(b, "result_code"), "01") << b;
  const std::string order_b = Field(b, "out_trade_no");

  // 3: prepay; order_body in GBK bytes, notify_url and attach are not signed.
  auto prepay = [&](const std::string& trace) {
    // Each call makes a new prepaid order under the given trace. The signed values leave out the
    // last three members, so the gateway must accept the request without including them in its own
    // sign text.
    Members members = {{"pay_ver", "100"},
                       {"pay_type", "010"},
                       {"service_id", "011"},
                       {"merchant_no", kMerchant},
                       {"terminal_id", "T01"},
                       {"terminal_trace", trace},
                       {"terminal_time", time},
                       {"total_fee", "1"},
                       {"order_body", "\xc6\xbb\xb9\xfb"},
                       {"notify_url", "https://n.invalid/x"},
                       {"attach", "a=b"}};
    return exchange.Send(kPrePayPath,
                         Signed(members, kT3, {"010", kMerchant, "T01", trace, time, "1", kToken}));
  };
  std::string p = prepay("P3");
  EXPECT_EQ(Field(p, "return_code"), "01") << p;
  // rfind with position 0 matches only at the very start, so this is a prefix test.
  EXPECT_EQ(Field(p, "qr_code").rfind("https://", 0), 0u) << p;
  const std::string order_p = Field(p, "out_trade_no");
  // Closing is tested with two templates and each needs an order that is still open, hence a
  // second prepayment.
  const std::string order_q = Field(prepay("P4"), "out_trade_no");

  // 4 and 5: refund by out_trade_no, then with pay_trace and pay_time as well.
  Members t4 = {{"pay_ver", "110"},         {"pay_type", "000"},    {"service_id", "030"},
                {"merchant_no", kMerchant}, {"terminal_id", "T01"}, {"terminal_trace", "R1"},
                {"terminal_time", time},    {"refund_fee", "10"},   {"out_trade_no", order_a}};
  // Both refunds are partial, 10 each from a payment of 100, so the second still finds enough
  // left.
  std::string r1 = exchange.Send(
      kRefundPath, Signed(t4, kT4, {kMerchant, order_a, "10", "T01", time, "R1", kToken}));
  EXPECT_EQ(Field(r1, "return_msg"), "退款成功") << r1;
  Members t5 = t4;
  // Index 5 is terminal_trace; the second refund gets a number of its own.
  t5[5].second = "R2";
  t5.emplace_back("pay_trace", "P1");
  t5.emplace_back("pay_time", time);
  std::string r2 = exchange.Send(
      kRefundPath,
      Signed(t5, kT5, {kMerchant, order_a, time, "P1", "10", "T01", time, "R2", kToken}));
  EXPECT_EQ(Field(r2, "return_msg"), "退款成功") << r2;

  // 6 and 7: query by out_trade_no and by pay_trace and pay_time.
  std::string q6 = exchange.Send(kQueryPath, QueryByOrder("Q1", order_b));
  EXPECT_EQ(Field(q6, "result_code"), "01") << q6;
  // Only the pay fields of P2 point to the order here, so the answer must carry the order number
  // that P2 received.
  std::string q7 = exchange.Send(kQueryPath, QueryByTrace("Q2", "P2", time));
  EXPECT_EQ(Field(q7, "out_trade_no"), order_b) << q7;

  // No out_trade_no and no pay fields: the empty sign text, and nothing to find.
  std::string q0 = exchange.Send(
      kQueryPath, Signed(OrderMembers("020", "Q3", ""), "", std::vector<std::string>{}));
  EXPECT_EQ(q0, R"({"return_code":"02","return_msg":"订单信息不存在！","terminal_trace":"Q3"})");

  // 8 and 9: cancel by out_trade_no, then by pay fields (of another payment).
  std::string c8 =
      exchange.Send(kCancelPath, Signed(OrderMembers("040", "C1", order_b), kT8,
                                        {kMerchant, order_b, "T01", time, "C1", kToken}));
  // order_b is cancelled only at this point because the two queries above need it as a paid order.
  EXPECT_EQ(Field(c8, "return_msg"), "撤销成功") << c8;
  // This code leaves the payment waiting (result_code 03). No query comes in between, so the
  // cancellation meets an order that has not yet answered as paid.
  exchange.Send(kBarcodePath, SignedBarcode("P5", time, "290000000000001234"));
  Members t9 = OrderMembers("040", "C2", "");
  t9.emplace_back("pay_trace", "P5");
  t9.emplace_back("pay_time", time);
  std::string c9 = exchange.Send(
      kCancelPath, Signed(t9, kT9, {kMerchant, "", time, "P5", "T01", time, "C2", kToken}));
  EXPECT_EQ(Field(c9, "return_msg"), "撤销成功") << c9;

  // 10 and 11: close the two prepaid orders, by out_trade_no and by pay fields.
  std::string x10 =
      exchange.Send(kClosePath, Signed(OrderMembers("041", "X1", order_p), kT10,
                                       {kMerchant, order_p, "T01", time, "X1", kToken}));
  EXPECT_EQ(Field(x10, "return_msg"), "关单成功") << x10;
  Members t11 = OrderMembers("041", "X2", order_q);
  // Here the order number and the pay fields are sent together and name the same order, P4.
  t11.emplace_back("pay_trace", "P4");
  t11.emplace_back("pay_time", time);
  std::string x11 = exchange.Send(
      kClosePath, Signed(t11, kT11, {kMerchant, order_q, time, "P4", "T01", time, "X2", kToken}));
  EXPECT_EQ(Field(x11, "return_msg"), "关单成功") << x11;
}

TEST(GatewaySimOrders, QueryFindsThePaymentByOutTradeNoAndByPayTrace) {
  Gateway gateway(TwoMerchants());
  const std::string time = "20240301101500";
  std::string paid =
      gateway.Handle(kBarcodePath, Body(SignedBarcode("PAY1", time, "280000000000001234"))).body;
  const std::string order = Field(paid, "out_trade_no");
  // The order number is used in every later step, so the test stops here if it has the wrong
  // length.
  ASSERT_EQ(order.size(), 20u) << paid;

  std::string by_order = gateway.Handle(kQueryPath, Body(QueryByOrder("Q1", order))).body;
  std::string by_trace = gateway.Handle(kQueryPath, Body(QueryByTrace("Q2", "PAY1", time))).body;
  for (const std::string& answer : {by_order, by_trace}) {
    EXPECT_EQ(Field(answer, "return_code"), "01") << answer;
    EXPECT_EQ(Field(answer, "result_code"), "01") << answer;
    EXPECT_EQ(Field(answer, "out_trade_no"), order) << answer;
    // The query itself sends no amount; 100 must come from the stored payment.
    EXPECT_EQ(Field(answer, "total_fee"), "100") << answer;
  }
  // The answer repeats the trace of the query, not PAY1, the trace of the payment it found.
  EXPECT_EQ(Field(by_order, "terminal_trace"), "Q1");
  EXPECT_EQ(Field(by_trace, "terminal_trace"), "Q2");

  // Another time, another trace or another merchant finds nothing.
  for (const Members& miss :
       {QueryByTrace("Q3", "PAY1", "20240301101501"), QueryByTrace("Q4", "PAY2", time),
        QueryByTrace("Q5", "PAY1", time, kOtherMerchant, kOtherToken)}) {
    // Each miss changes one part of the key: the time by one second, the trace, or the merchant.
    // The last is signed with the other merchant's own token, so it passes the signature check and
    // fails only in finding the order.
    std::string answer = gateway.Handle(kQueryPath, Body(miss)).body;
    EXPECT_EQ(Field(answer, "return_code"), "02") << answer;
    EXPECT_EQ(Field(answer, "return_msg"), "订单信息不存在！") << answer;
  }
  // A second payment with the same trace and time is refused.
  std::string again =
      gateway.Handle(kBarcodePath, Body(SignedBarcode("PAY1", time, "280000000000001234"))).body;
  EXPECT_EQ(Field(again, "return_code"), "02") << again;
}

struct ScenarioCase {
  // The cases below show how a code is built: the first two digits pick the kind of answer, the
  // next two the number of queries that stay pending, and the ending the final result. So
  // 2902...9999 is waiting, twice, then failed (01/02).
  const char* auth_no;
  // HTTP status of the payment's reply.
  int status;
  const char* payment;  // return_code/result_code of the payment, or "OK" for text/plain
  // Expected Reply::hold of the payment.
  bool hold;
  int pending;                 // queries that still find the order open
  const char* pending_answer;  // what they answer, as `payment`
  const char* settled;         // the query after them
};

// Shortens a reply to the form used in the table: "01/03" for both codes, "03" when there is no
// result_code, and the body itself for a plain-text answer.
std::string Codes(const Reply& reply) {
  if (reply.content_type == "text/plain") return reply.body;
  std::string codes = Field(reply.body, "return_code");
  std::string result = Field(reply.body, "result_code");
  return result == "<none>" ? codes : codes + "/" + result;
}

TEST(GatewaySimScenarios, PaymentCodesAnswerAsDocumented) {
  // Traced for 290300000000001234: the payment answers 01/03, three queries answer 01/03, and the
  // fourth answers 01/01. With 00 in the count, the first query already gets the final result.
  // Codes starting with 21 and 20 also disturb the queries, which answer "OK" or return_code 02
  // while pending.
  const std::vector<ScenarioCase> cases = {
      {"280000000000001234", 200, "01/01", false, 0, "", "01/01"},
      {"280000000000009999", 200, "01/02", false, 0, "", "01/02"},
      {"290300000000001234", 200, "01/03", false, 3, "01/03", "01/01"},
      {"290200000000009999", 200, "01/03", false, 2, "01/03", "01/02"},
      {"290000000000001234", 200, "01/03", false, 0, "", "01/01"},
      {"270100000000001234", 200, "01/99", false, 1, "01/99", "01/01"},
      {"260100000000001234", 200, "01", false, 1, "01/03", "01/01"},
      {"250200000000001234", 200, "03", false, 2, "01/03", "01/01"},
      {"240100000000001234", 200, "OK", false, 1, "01/03", "01/01"},
      {"230100000000001234", 200, "01/03", true, 1, "01/03", "01/01"},
      {"220100000000001234", 500, "03", false, 1, "01/03", "01/01"},
      {"210200000000001234", 200, "OK", false, 2, "OK", "01/01"},
      {"200300000000001234", 200, "03", false, 3, "02", "01/01"},
  };
  Gateway gateway(TwoMerchants());
  int trace = 0;
  for (const ScenarioCase& c : cases) {
    SCOPED_TRACE(c.auth_no);
    // All cases share one gateway and one terminal_time, so the running number S1, S2 and so on
    // keeps the payments apart.
    const std::string pay_trace = "S" + std::to_string(++trace);
    Reply payment =
        gateway.Handle(kBarcodePath, Body(SignedBarcode(pay_trace, "20240301101500", c.auth_no)));
    EXPECT_EQ(payment.status, c.status);
    // Only the flag is looked at here; the waiting itself is covered by the server test with a
    // held answer.
    EXPECT_EQ(payment.hold, c.hold);
    EXPECT_EQ(Codes(payment), c.payment) << payment.body;
    // Each query uses up one pending answer, so this loop must run exactly c.pending times before
    // the settled result is asked for. Query traces such as Q0 return in several cases with the
    // same time: only payments and prepayments need a fresh trace.
    for (int i = 0; i < c.pending; ++i) {
      Reply query = gateway.Handle(
          kQueryPath, Body(QueryByTrace("Q" + std::to_string(i), pay_trace, "20240301101500")));
      EXPECT_EQ(Codes(query), c.pending_answer) << "query " << i + 1 << ": " << query.body;
    }
    Reply settled =
        gateway.Handle(kQueryPath, Body(QueryByTrace("QS", pay_trace, "20240301101500")));
    EXPECT_EQ(Codes(settled), c.settled) << settled.body;
  }
  std::string declined =
      gateway
          .Handle(kBarcodePath, Body(SignedBarcode("D1", "20240301101500", "134567890123456789")))
          .body;
  EXPECT_EQ(Field(declined, "return_msg"), "付款码无效");
}

TEST(GatewaySimScenarios, PayingForNQueriesThenPaidByOutTradeNo) {
  Gateway gateway(TwoMerchants());
  std::string paying =
      gateway
          .Handle(kBarcodePath, Body(SignedBarcode("W1", "20240301101500", "290400000000001234")))
          .body;
  ASSERT_EQ(Field(paying, "result_code"), "03") << paying;
  const std::string order = Field(paying, "out_trade_no");
  std::vector<std::string> results;
  // Stops at the first answer other than 03. The limit of 10 ends the loop if the order never
  // settles.
  for (int i = 0; i < 10 && (results.empty() || results.back() == "03"); ++i) {
    results.push_back(
        Field(gateway.Handle(kQueryPath, Body(QueryByOrder("Q" + std::to_string(i), order))).body,
              "result_code"));
  }
  // The digits 04 in the payment code give four waiting answers, and the fifth query finds the
  // order paid.
  EXPECT_EQ(results, (std::vector<std::string>{"03", "03", "03", "03", "01"}));
}

TEST(GatewaySimScenarios, PrepaidOrderIsPaidAfterTheGivenQueries) {
  GatewayConfig config = TwoMerchants();
  // Differs from the default of 1, so the result shows that the setting is used.
  config.prepay_paid_after = 2;
  Gateway gateway(std::move(config));
  const std::string time = "20240301101500";
  Members members = {{"pay_ver", "100"},         {"pay_type", "020"},    {"service_id", "011"},
                     {"merchant_no", kMerchant}, {"terminal_id", "T01"}, {"terminal_trace", "PP"},
                     {"terminal_time", time},    {"total_fee", "250"}};
  std::string prepaid =
      gateway
          .Handle(kPrePayPath,
                  Body(Signed(members, kT3, {"020", kMerchant, "T01", "PP", time, "250", kToken})))
          .body;
  const std::string order = Field(prepaid, "out_trade_no");
  std::vector<std::string> results;
  for (int i = 0; i < 3; ++i) {
    results.push_back(
        Field(gateway.Handle(kQueryPath, Body(QueryByOrder("Q" + std::to_string(i), order))).body,
              "result_code"));
  }
  // prepay_paid_after counts the unpaid answers: with 2, queries one and two answer 03 and the
  // third answers 01.
  EXPECT_EQ(results, (std::vector<std::string>{"03", "03", "01"}));
}

TEST(GatewaySimAnswers, AsciiJsonEscapesChineseTexts) {
  // The second member covers a character beyond U+FFFF: U+1F600 less 0x10000 is 0xF600, whose
  // upper ten bits give d83d and lower ten bits de00. The quotes and ASCII letters must stay as
  // they are.
  EXPECT_EQ(EscapeNonAscii(R"({"m":"订单信息不存在！","e":"😀"})"),
            R"({"m":"\u8ba2\u5355\u4fe1\u606f\u4e0d\u5b58\u5728\uff01","e":"\ud83d\ude00"})");
  EXPECT_EQ(EscapeNonAscii("a\xb9\xfb"), "a\xb9\xfb");  // GBK bytes, not UTF-8: kept
  GatewayConfig config = TwoMerchants();
  config.ascii_json = true;
  Gateway gateway(std::move(config));
  // A query for an unknown trace is a short way to get an answer with Chinese text from the
  // gateway itself.
  std::string answer = gateway.Handle(kQueryPath, Body(QueryByTrace("Q", "NONE", "1"))).body;
  EXPECT_EQ(answer, R"({"return_code":"02","return_msg":"\u8ba2\u5355\u4fe1\u606f\u4e0d\u5b58)"
                    R"(\u5728\uff01","terminal_trace":"Q"})");
}

// A Server on 127.0.0.1, port 0, serving on a thread of its own.
class RunningServer {
 public:
  // hold is how long the server keeps back an answer marked for holding; the long default does not
  // matter to tests that use no such payment code.
  explicit RunningServer(std::chrono::milliseconds hold = std::chrono::seconds(30))
      : gateway_(TwoMerchants()), server_(gateway_, ServerOptions{hold, {}}) {
    // Port 0 lets the system choose a free port, and Bind returns the chosen one, so parallel test
    // runs do not collide.
    port_ = server_.Bind("127.0.0.1", 0);
    // After a failed Bind no thread is started and port() is not positive, which is why tests
    // assert on port() before they connect.
    if (port_ > 0) thread_ = std::thread([this] { server_.Serve(); });
  }
  ~RunningServer() { Shutdown(); }
  // Can be called more than once: the destructor calls it again after a test has, and then finds
  // no thread to join.
  void Shutdown() {
    // Must come before the join, since the thread ends only when Serve returns.
    server_.Stop();
    if (thread_.joinable()) thread_.join();
  }
  int port() const { return port_; }
  Server& server() { return server_; }

 private:
  // Declared before server_, which is built with it: members are destroyed in reverse, so the
  // gateway outlives the server.
  Gateway gateway_;
  Server server_;
  int port_ = -1;
  std::thread thread_;
};

TEST(GatewaySimServer, ServesSignedRequestsOverHttp) {
  RunningServer running;
  ASSERT_GT(running.port(), 0);
  httplib::Client client("127.0.0.1", running.port());
  // Turns a server that never answers into a failed test after 10 s.
  client.set_read_timeout(10, 0);
  // The charset is in single quotes, unlike the server's own content type; requests sent this way
  // must be accepted.
  const char* type = "application/json;charset='UTF-8'";

  auto paid = client.Post(kBarcodePath,
                          Body(SignedBarcode("H1", "20240301101500", "280000000000001234")), type);
  // Without a response the result holds nothing to dereference, so each exchange is asserted
  // before its fields are read.
  ASSERT_TRUE(paid);
  EXPECT_EQ(paid->status, 200);
  EXPECT_EQ(paid->get_header_value("Content-Type"), "application/json;charset=UTF-8");
  EXPECT_EQ(Field(paid->body, "result_code"), "01") << paid->body;
  EXPECT_EQ(Field(paid->body, "terminal_trace"), "H1");

  auto plain = client.Post(kBarcodePath,
                           Body(SignedBarcode("H2", "20240301101500", "240000000000001234")), type);
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->status, 200);
  EXPECT_EQ(plain->body, "OK");
  EXPECT_EQ(plain->get_header_value("Content-Type"), "text/plain");

  auto failing = client.Post(
      kBarcodePath, Body(SignedBarcode("H3", "20240301101500", "220000000000001234")), type);
  ASSERT_TRUE(failing);
  EXPECT_EQ(failing->status, 500);
  EXPECT_EQ(Field(failing->body, "return_code"), "03") << failing->body;

  auto lost = client.Post("/qevo/pay/110/elsewhere", "{}", type);
  ASSERT_TRUE(lost);
  EXPECT_EQ(lost->status, 404);
  // Even with status 404 the body is the usual JSON refusal, so a client can read it like any
  // other.
  EXPECT_EQ(Field(lost->body, "return_code"), "02") << lost->body;

  auto huge = client.Post(kQueryPath, std::string(200 * 1024, ' '), type);
  ASSERT_TRUE(huge);
  // The body is 200 KiB of blanks. The client must get a readable refusal and not a closed
  // connection.
  EXPECT_EQ(Field(huge->body, "return_code"), "02") << huge->body;

  // The order made over HTTP is there for a query by pay_trace and pay_time.
  auto query = client.Post(kQueryPath, Body(QueryByTrace("H4", "H1", "20240301101500")), type);
  ASSERT_TRUE(query);
  EXPECT_EQ(Field(query->body, "out_trade_no"), Field(paid->body, "out_trade_no"));
}

TEST(GatewaySimServer, StopsPromptlyWhileAnAnswerIsHeld) {
  // The hold of 60 s is far above the 10 s allowed below, so a stop that waited for the hold to
  // end would fail the test.
  RunningServer running(std::chrono::seconds(60));
  ASSERT_GT(running.port(), 0);
  // Post blocks until the server answers or closes, so it needs its own thread. The port is
  // copied, leaving the thread independent of running.
  std::thread client_thread([port = running.port()] {
    httplib::Client client("127.0.0.1", port);
    // Longer than the hold, so that the client's own timeout cannot be what releases the server.
    client.set_read_timeout(90, 0);
    client.Post(kBarcodePath, Body(SignedBarcode("HOLD", "20240301101500", "230000000000001234")),
                "application/json");
  });
  // Makes sure the answer is really being held. Without this wait the shutdown could come before
  // the request arrives and prove nothing.
  ASSERT_TRUE(running.server().WaitUntilHolding(1, std::chrono::seconds(10)));
  auto start = std::chrono::steady_clock::now();
  running.Shutdown();
  auto took = std::chrono::steady_clock::now() - start;
  // Joined after the time is taken, so only the shutdown is measured.
  client_thread.join();
  EXPECT_LT(took, std::chrono::seconds(10));
}

TEST(GatewaySimServer, SecondBindOfAPortInUseFails) {
  RunningServer running;
  ASSERT_GT(running.port(), 0);
  Gateway gateway(TwoMerchants());
  Server second(gateway, ServerOptions{});
  // Binding the port the first server holds must report -1, not share the port.
  EXPECT_EQ(second.Bind("127.0.0.1", running.port()), -1);
  // The same Server object is used again: a failed Bind does not prevent another attempt.
  EXPECT_EQ(second.Bind("not an address", 0), -1);
}

struct OptionCase {
  std::vector<const char*> arguments;
  const char* error;  // "" when the command line is good
};

TEST(GatewaySimOptions, ParsesAndRefusesCommandLines) {
  // Values may follow as the next argument or after "=", and both forms appear here. The good
  // lines also cover limits such as port 0 and a wait of 0 queries.
  const std::vector<OptionCase> cases = {
      {{"--merchant", "M1:t1", "--port", "0", "--host=127.0.0.1"}, ""},
      {{"--merchant=M1:a:b", "--prepay-paid-after", "0", "--hold-seconds", "25", "--quiet"}, ""},
      {{"--merchant", "M1:t1", "--bogus"}, "unknown option --bogus"},
      {{"--merchant", "M1:t1", "--port"}, "option --port needs a value"},
      {{"--merchant", "M1:t1", "--port", "70000"},
       "--port takes a number from 0 to 65535, not \"70000\""},
      {{"--merchant", "M1:t1", "--port", "8o"},
       "--port takes a number from 0 to 65535, not \"8o\""},
      {{"--merchant", "M1"}, "--merchant takes MERCHANT_NO:TOKEN"},
      {{"--merchant", "M1:"}, "--merchant takes MERCHANT_NO:TOKEN"},
      {{"--merchant", "M1:secret1", "--merchant", "M1:secret2"}, "merchant M1 is given twice"},
      {{}, "no merchant: give --merchant NO:TOKEN or --merchant-file PATH"},
      // The usage and the version need no merchant.
      {{"/?"}, ""},
      {{"-h"}, ""},
      {{"--version"}, ""},
      {{"--merchant-file", "/nonexistent/merchants"},
       "cannot read merchant file /nonexistent/merchants"},
  };
  for (const OptionCase& c : cases) {
    // The first element stands for the program name, as in main.
    std::vector<const char*> argv = {"qevopay-gateway"};
    argv.insert(argv.end(), c.arguments.begin(), c.arguments.end());
    ParsedOptions parsed = ParseOptions(static_cast<int>(argv.size()), argv.data());
    EXPECT_EQ(parsed.error, c.error) << (c.arguments.empty() ? "" : c.arguments.back());
    // Tokens must not appear in messages. The merchant given twice is the case in point: its error
    // names M1 but neither secret.
    EXPECT_EQ(parsed.error.find("secret"), std::string::npos);
  }
  const char* token_with_colon[] = {"x", "--merchant=M1:a:b"};
  ParsedOptions parsed = ParseOptions(2, token_with_colon);
  ASSERT_EQ(parsed.options.merchants.size(), 1u);
  // Only the first colon separates: "M1:a:b" is merchant M1 with token "a:b".
  EXPECT_EQ(parsed.options.merchants[0].access_token, "a:b");
}

TEST(GatewaySimOptions, ReadsMerchantFiles) {
  const std::string path = ::testing::TempDir() + "gateway_sim_merchants.txt";
  // The temporary stream is destroyed at the end of the statement, which flushes and closes the
  // file before it is read. The text covers a comment, an empty line, indentation, a tab as
  // separator, and trailing blanks with a carriage return.
  std::ofstream(path) << "# merchants\n\nM1 tok-one\n  M2\ttok-two  \r\n";
  std::vector<Merchant> merchants;
  // An empty string means success; otherwise the message itself is returned.
  EXPECT_EQ(ReadMerchantFile(path, merchants), "");
  ASSERT_EQ(merchants.size(), 2u);
  EXPECT_EQ(merchants[1].merchant_no, "M2");
  EXPECT_EQ(merchants[1].access_token, "tok-two");
  // Opening the file again empties it first. The second line has no token, and the message must
  // give its line number, 2.
  std::ofstream(path) << "M1 tok-one\nM3\n";
  EXPECT_EQ(ReadMerchantFile(path, merchants), path + ":2: expected \"MERCHANT_NO TOKEN\"");
  std::remove(path.c_str());
}

// The program, started with pipes on its standard output and error.
class Program {
 public:
  explicit Program(const std::vector<std::string>& arguments) {
    int out[2];
    int err[2];
    // Leaves pid_ at -1, so started() tells the test that there is no process.
    if (pipe(out) != 0 || pipe(err) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // In the child, the write ends become descriptors 1 and 2; the read ends are closed there, as
    // only the parent reads.
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    posix_spawn_file_actions_addclose(&actions, err[0]);
    std::vector<char*> argv = {const_cast<char*>(QEVOPAY_GATEWAY_EXE)};
    for (const std::string& argument : arguments)
      argv.push_back(const_cast<char*>(argument.c_str()));
    // The argument list must end with a null pointer.
    argv.push_back(nullptr);
    if (posix_spawn(&pid_, QEVOPAY_GATEWAY_EXE, &actions, nullptr, argv.data(), environ) != 0) {
      // posix_spawn returns an error number and may leave pid_ undefined on failure, so it is set
      // back to the "not started" value.
      pid_ = -1;
    }
    posix_spawn_file_actions_destroy(&actions);
    // The parent has to give up its write ends. While one stays open the pipe never reaches its
    // end, and Errors would wait out its full 10 s.
    close(out[1]);
    close(err[1]);
    out_ = out[0];
    err_ = err[0];
  }
  ~Program() {
    // Signals the process only if Wait has not collected it: after that the system may give the
    // same number to another process.
    if (pid_ > 0 && !exited_) {
      kill(pid_, SIGKILL);
      // Collects the killed process so that no zombie is left behind.
      waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0) close(out_);
    if (err_ >= 0) close(err_);
  }

  // The first line on standard output, waiting at most 10 s.
  std::string FirstLine() {
    std::string line;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
      pollfd ready{out_, POLLIN, 0};
      // Waits in steps of 100 ms so that the deadline is checked again even if the program prints
      // nothing.
      if (poll(&ready, 1, 100) <= 0) continue;
      char c;
      // Reads byte by byte so that nothing after the line break is consumed. The end of the stream
      // also ends the line, returning what has come so far.
      if (read(out_, &c, 1) != 1 || c == '\n') break;
      line += c;
    }
    return line;
  }
  // Everything on standard error up to its end, waiting at most 10 s.
  std::string Errors() {
    std::string text;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
      pollfd ready{err_, POLLIN, 0};
      if (poll(&ready, 1, 100) <= 0) continue;
      char buffer[256];
      ssize_t got = read(err_, buffer, sizeof buffer);
      // A result of 0 means that all write ends are closed, which normally happens when the
      // program exits.
      if (got <= 0) break;
      text.append(buffer, static_cast<std::size_t>(got));
    }
    return text;
  }
  // The wait status once the program has ended, waiting at most 10 s; -1 if it has not.
  int Wait() {
    // 1000 rounds of 10 ms give the limit of 10 s. WNOHANG returns at once while the program still
    // runs.
    for (int i = 0; i < 1000 && pid_ > 0; ++i) {
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        // Tells the destructor that the process has been collected and must not be signalled or
        // waited for again.
        exited_ = true;
        return status;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return -1;
  }
  // Call only when started() is true: kill with -1 would address every process the caller may
  // signal.
  void Signal(int signal_number) { kill(pid_, signal_number); }
  bool started() const { return pid_ > 0; }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  int err_ = -1;
  bool exited_ = false;
};

TEST(GatewaySimProgram, ServesOnAFreePortAndStopsOnSignals) {
  const std::string path = ::testing::TempDir() + "gateway_sim_program_merchants.txt";
  std::ofstream(path) << kMerchant << " " << kToken << "\n";
  // Each signal gets a fresh process, and both must lead to the same orderly end.
  for (int signal_number : {SIGTERM, SIGINT}) {
    Program program({"--port", "0", "--merchant-file", path});
    ASSERT_TRUE(program.started());
    // Besides giving the chosen port, this line is the sign that the program is listening;
    // connecting earlier could fail.
    std::string line = program.FirstLine();
    const std::string prefix = "listening on http://127.0.0.1:";
    ASSERT_EQ(line.rfind(prefix, 0), 0u) << line;
    int port = std::stoi(line.substr(prefix.size()));
    httplib::Client client("127.0.0.1", port);
    client.set_read_timeout(10, 0);
    // Neither out_trade_no nor pay fields: signed over the empty text.
    Members members = OrderMembers("020", "E1", "");
    members.emplace_back("key_sign", "D41D8CD98F00B204E9800998ECF8427E");
    auto answer = client.Post(kQueryPath, Body(members), "application/json");
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->body,
              R"({"return_code":"02","return_msg":"订单信息不存在！","terminal_trace":"E1"})");
    program.Signal(signal_number);
    int status = program.Wait();
    // A handled signal ends in a normal exit, while an unhandled one would show as termination by
    // signal. The -1 of a program that did not end in time also fails here.
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0);
  }
  std::remove(path.c_str());
}

TEST(GatewaySimProgram, BadCommandLinesExitWithAMessage) {
  // Occupies a port for the last case, where the program must fail to listen on it.
  RunningServer running;
  ASSERT_GT(running.port(), 0);
  struct Case {
    std::vector<std::string> arguments;
    int exit_status;
    std::string message;
  };
  // Status 2 stands for a bad command line, 1 for a good one whose port cannot be used.
  const std::vector<Case> cases = {
      {{"--merchant", "M1:secret", "--bogus"}, 2, "unknown option --bogus"},
      {{"--merchant", "M1:secret", "--port"}, 2, "option --port needs a value"},
      {{}, 2, "no merchant"},
      {{"--merchant", "M1:secret", "--port", std::to_string(running.port())},
       1,
       "cannot listen on 127.0.0.1:" + std::to_string(running.port())},
  };
  for (const Case& c : cases) {
    Program program(c.arguments);
    ASSERT_TRUE(program.started());
    // Standard error is read to its end before waiting, so the program cannot block on a full pipe
    // and the text is complete for the checks.
    std::string errors = program.Errors();
    int status = program.Wait();
    ASSERT_TRUE(WIFEXITED(status)) << errors;
    EXPECT_EQ(WEXITSTATUS(status), c.exit_status) << errors;
    EXPECT_NE(errors.find(c.message), std::string::npos) << errors;
    // The token given on the command line must not show up in the program's messages either.
    EXPECT_EQ(errors.find("secret"), std::string::npos) << errors;
  }
}

}  // namespace
}  // namespace qevopay::gateway_sim
