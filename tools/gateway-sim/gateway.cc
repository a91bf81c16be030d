#include "gateway.h"

#include <cjson/cJSON.h>

#include <cstdio>
#include <ctime>
#include <memory>
#include <utility>

#include "json_holder.h"
#include "request_log.h"
#include "scenario.h"
#include "signature.h"
#include "system.h"

namespace qevopay::gateway_sim {
namespace {

constexpr std::string_view kOrderNotFound = "订单信息不存在！";
constexpr std::string_view kQrCodeBase = "https://qr.qevopay.invalid/";
constexpr std::size_t kRefundTracesKept = 100000;

// An answer object in the order its members are added; all members are strings.
class Answer {
 public:
  Answer(std::string_view return_code, std::string_view return_msg) {
    Add("return_code", return_code);
    Add("return_msg", return_msg);
  }
  // An earlier member of the same name is not replaced: both would be printed. Returning the
  // answer itself allows chained calls.
  Answer& Add(std::string_view key, std::string_view value) {
    members_.emplace_back(std::string(key), std::string(value));
    return *this;
  }
  // Adds the member only when the request carried it.
  Answer& Echo(const ParsedRequest& request, std::string_view key) {
    if (request.Has(key)) Add(key, request.Get(key));
    return *this;
  }
  std::string_view Find(std::string_view key) const {
    for (const auto& [name, value] : members_) {
      if (name == key) return value;
    }
    return {};
  }
  std::string Print(bool ascii) const {
    JsonTree root(cJSON_CreateObject());
    // If cJSON cannot create the root, this fixed answer is sent. It is plain ASCII, so it suits
    // both settings of ascii.
    if (!root) return R"({"return_code":"02","return_msg":"system error"})";
    for (const auto& [name, value] : members_) {
      // The new string belongs to the tree from here on and is released with the root.
      cJSON_AddItemToObject(root.get(), name.c_str(), cJSON_CreateString(value.c_str()));
    }
    JsonText text(cJSON_PrintUnformatted(root.get()));
    std::string printed = text ? text.get() : "";
    return ascii ? EscapeNonAscii(printed) : printed;
  }

 private:
  std::vector<std::pair<std::string, std::string>> members_;
};

// Local time as 14 digits, which fit the buffer with their null. Order numbers and end times both
// use this form.
std::string NowText() {
  const std::tm local = LocalTime(std::time(nullptr));
  char text[16];
  std::strftime(text, sizeof text, "%Y%m%d%H%M%S", &local);
  return text;
}

// A positive amount in fen: 1 to 12 decimal digits, not all zero; -1 otherwise.
std::int64_t ParseAmount(std::string_view text) {
  // The limit of 12 digits keeps the sum far below the 64-bit maximum, so the loop needs no
  // overflow check. "0100" gives 100, while "000" and "1.50" give -1.
  if (text.empty() || text.size() > 12) return -1;
  std::int64_t amount = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return -1;
    amount = amount * 10 + (c - '0');
  }
  return amount > 0 ? amount : -1;
}

// An open order reads 03 unless its scenario asked for an unknown result, 99. Failed, closed and
// revoked orders share 02; trade_state tells them apart.
std::string_view ResultCodeOf(const Order& order) {
  switch (order.state) {
    case OrderState::kOpen:
      return order.pending == PendingAnswer::kUnknown ? "99" : "03";
    case OrderState::kPaid:
      return "01";
    case OrderState::kFailed:
    case OrderState::kClosed:
    case OrderState::kRevoked:
      return "02";
  }
  return "99";
}

// One refund, even a partial one, turns SUCCESS into REFUND. An open order reads NOTPAY if it came
// from PrePay and USERPAYING if it came from BarcodePay.
std::string_view TradeStateOf(const Order& order) {
  switch (order.state) {
    case OrderState::kOpen:
      return order.prepaid ? "NOTPAY" : "USERPAYING";
    case OrderState::kPaid:
      return order.refunded > 0 ? "REFUND" : "SUCCESS";
    case OrderState::kFailed:
      return "PAYERROR";
    case OrderState::kClosed:
      return "CLOSED";
    case OrderState::kRevoked:
      return "REVOKED";
  }
  return "UNKNOWN";
}

// Gives an order its final payment state. Only a paid order gets an end time, and answers leave
// end_time out while it is empty.
void Settle(Order& order) {
  order.state = order.settles_failed ? OrderState::kFailed : OrderState::kPaid;
  if (order.state == OrderState::kPaid) order.end_time = NowText();
}

// Members of the order that every answer about it carries, after the codes.
void AddOrder(Answer& answer, const Order& order) {
  // total_fee is the text the merchant sent, not the parsed number: "0100" comes back as "0100".
  answer.Add("pay_type", order.pay_type)
      .Add("merchant_no", order.merchant_no)
      .Add("terminal_id", order.terminal_id)
      .Add("out_trade_no", order.out_trade_no)
      .Add("total_fee", order.total_fee);
}

// The HTTP status stays 200 for refusals unless the caller passes another; the business outcome is
// in the body's codes.
Reply JsonReply(const Answer& answer, bool ascii, int status = 200) {
  Reply reply;
  reply.status = status;
  reply.body = answer.Print(ascii);
  return reply;
}

Reply PlainOk() {
  Reply reply;
  reply.content_type = "text/plain";
  reply.body = "OK";
  return reply;
}

// Builds an answer with return code 02. The request's trace goes back with it if there was one, so
// the caller can match the two.
Answer Refusal(const ParsedRequest& request, std::string_view return_msg) {
  Answer answer("02", return_msg);
  answer.Echo(request, "terminal_trace");
  return answer;
}

// Reads the codes back from the printed body, so the log shows what the reply really holds. A
// query of an order still being paid begins "01/03"; a status other than 200 is put in front.
std::string Describe(const Reply& reply) {
  if (reply.content_type != kJsonContentType) return "text/plain " + reply.body;
  std::string text;
  if (reply.status != 200) text = "HTTP " + std::to_string(reply.status) + " ";
  JsonTree root(cJSON_Parse(reply.body.c_str()));
  auto field = [&](const char* key) -> std::string {
    // cJSON_IsString is false for a null item, so an unparsable body or a missing member gives an
    // empty text.
    const cJSON* item = root ? cJSON_GetObjectItemCaseSensitive(root.get(), key) : nullptr;
    return cJSON_IsString(item) ? item->valuestring : "";
  };
  text += field("return_code");
  std::string result_code = field("result_code");
  if (!result_code.empty()) text += "/" + result_code;
  text += " " + LineValue(field("return_msg"));
  if (reply.hold) text += " (held)";
  if (reply.drop) text += " (dropped)";
  return text;
}

}  // namespace

std::string EscapeNonAscii(std::string_view json) {
  std::string out;
  std::size_t i = 0;
  auto escape = [&out](unsigned unit) {
    char text[16];
    std::snprintf(text, sizeof text, "\\u%04x", unit & 0xFFFFu);
    out += text;
  };
  while (i < json.size()) {
    auto byte = static_cast<unsigned char>(json[i]);
    // The lead byte fixes the length. ASCII, stray continuation bytes and bytes that cannot start
    // a sequence get 1 and are copied below.
    std::size_t length = byte >= 0xF0 && byte <= 0xF4   ? 4
                         : byte >= 0xE0 && byte <= 0xEF ? 3
                         : byte >= 0xC2 && byte <= 0xDF ? 2
                                                        : 1;
    bool valid = length > 1 && i + length <= json.size();
    // The mask strips the length bits from the lead byte; each following byte then adds six bits.
    unsigned code = length == 4 ? byte & 0x07u : length == 3 ? byte & 0x0Fu : byte & 0x1Fu;
    for (std::size_t k = 1; valid && k < length; ++k) {
      auto next = static_cast<unsigned char>(json[i + k]);
      valid = (next & 0xC0) == 0x80;
      code = (code << 6) | (next & 0x3Fu);
    }
    // Rejects three- and four-byte forms of codes that fit a shorter one, surrogates, and codes
    // above U+10FFFF. Two-byte forms need no such test, since their lead bytes start at 0xC2.
    valid = valid && !(length == 3 && (code < 0x800 || (code >= 0xD800 && code <= 0xDFFF))) &&
            !(length == 4 && (code < 0x10000 || code > 0x10FFFF));
    if (!valid) {
      // Only one byte is passed over, so a valid sequence right after a broken one is still
      // recognised.
      out += json[i];
      ++i;
      continue;
    }
    if (code >= 0x10000) {
      code -= 0x10000;
      escape(0xD800 + (code >> 10));
      escape(0xDC00 + (code & 0x3FF));
    } else {
      escape(code);
    }
    i += length;
  }
  return out;
}

// Keeps the length, and from seven characters on also the first two and last four: "1234567890"
// becomes "12****7890". Six or fewer are masked entirely, as the kept parts would otherwise cover
// the whole text.
std::string MaskAuthNo(std::string_view auth_no) {
  std::string masked(auth_no.size(), '*');
  if (auth_no.size() > 6) {
    masked.replace(0, 2, auth_no.substr(0, 2));
    masked.replace(auth_no.size() - 4, 4, auth_no.substr(auth_no.size() - 4));
  }
  return masked;
}

Gateway::Gateway(GatewayConfig config) : config_(std::move(config)) {
  // Reads config_, not the parameter, which has been moved from. If a merchant number is listed
  // twice, the last token counts.
  for (const Merchant& merchant : config_.merchants) {
    tokens_[merchant.merchant_no] = merchant.access_token;
  }
}

Reply Gateway::Handle(std::string_view path, std::string_view body) {
  ParsedRequest request = ReadRequest(path, body);
  Reply reply;
  if (!request.ok()) {
    reply = JsonReply(Refusal(request, request.error), config_.ascii_json,
                      request.operation == Operation::kNone ? 404 : 200);
  } else if (auto token = tokens_.find(request.Get("merchant_no")); token == tokens_.end()) {
    reply = JsonReply(Refusal(request, "商户不存在"), config_.ascii_json);
  } else if (!SignatureMatches(request, token->second)) {
    reply = JsonReply(Refusal(request, "签名错误"), config_.ascii_json);
  } else {
    std::lock_guard<std::mutex> lock(mutex_);
    reply = Serve(request);
  }
  reply.summary = std::string(NameOf(request.operation));
  // The amount too, so that whoever watches the lines sees what was charged or refunded.
  for (std::string_view key : {"merchant_no", "terminal_trace", "total_fee", "refund_fee"}) {
    if (request.Has(key))
      reply.summary += " " + std::string(key) + "=" + LineValue(request.Get(key));
  }
  if (request.Has("auth_no")) {
    reply.summary += " auth_no=" + LineValue(MaskAuthNo(request.Get("auth_no")));
  }
  const std::string outcome = Describe(reply);
  reply.summary += " -> " + outcome;
  reply.record = RequestRecord(
      path, request.members, reply.drop ? std::nullopt : std::optional<int>(reply.status), outcome);
  return reply;
}

// The caller must hold mutex_, since the operations read and change orders without locking.
Reply Gateway::Serve(const ParsedRequest& request) {
  switch (request.operation) {
    case Operation::kBarcodePay:
      return BarcodePay(request);
    case Operation::kPrePay:
      return PrePay(request);
    case Operation::kRefund:
      return Refund(request);
    case Operation::kQuery:
      return Query(request);
    case Operation::kCancel:
      return Cancel(request);
    case Operation::kClose:
      return Close(request);
    case Operation::kNone:
      break;
  }
  return JsonReply(Refusal(request, "接口不存在"), config_.ascii_json, 404);
}

// The running count keeps numbers made in the same second apart: a count of 7 adds 000007 to the
// time. Six digits are a minimum, and the buffer holds even the largest 64-bit count.
std::string Gateway::NewOutTradeNo() {
  char sequence[24];
  std::snprintf(sequence, sizeof sequence, "%06llu",
                static_cast<unsigned long long>(++order_count_));
  return NowText() + sequence;
}

// out_trade_no takes precedence: if it is given but unknown, the trace is not tried. Otherwise
// both pay_trace and pay_time are needed, the trace and time of the original payment.
Order* Gateway::Lookup(const ParsedRequest& request) {
  std::string merchant_no(request.Get("merchant_no"));
  std::string out_trade_no(request.Get("out_trade_no"));
  if (!out_trade_no.empty()) return orders_.FindByOutTradeNo(merchant_no, out_trade_no);
  if (request.Has("pay_trace") && request.Has("pay_time")) {
    return orders_.FindByTrace(merchant_no, std::string(request.Get("pay_trace")),
                               std::string(request.Get("pay_time")));
  }
  return nullptr;
}

// An order that still answers "not found" to queries is not found by any other operation.
Order* Gateway::LookupVisible(const ParsedRequest& request) {
  Order* order = Lookup(request);
  // Looking here does not use up a pending query; only Query counts down. At zero the order
  // becomes visible, even before a query has settled it.
  if (order != nullptr && order->state == OrderState::kOpen && order->pending_queries > 0 &&
      order->pending == PendingAnswer::kNotFound) {
    return nullptr;
  }
  return order;
}

// Checks and fills an order but neither numbers nor stores it. A returned reply is the refusal to
// send; nullopt means the caller may go on.
std::optional<Reply> Gateway::NewOrder(const ParsedRequest& request, Order* order) {
  const bool ascii = config_.ascii_json;
  const std::int64_t total = ParseAmount(request.Get("total_fee"));
  if (total < 0) return JsonReply(Refusal(request, "total_fee格式错误"), ascii);
  order->merchant_no = request.Get("merchant_no");
  order->terminal_trace = request.Get("terminal_trace");
  order->terminal_time = request.Get("terminal_time");
  // Trace and time are looked up together within the merchant, so the same trace with another time
  // is a new order.
  if (orders_.FindByTrace(order->merchant_no, order->terminal_trace, order->terminal_time) !=
      nullptr) {
    return JsonReply(Refusal(request, "终端流水号重复"), ascii);
  }
  order->terminal_id = request.Get("terminal_id");
  order->pay_type = request.Get("pay_type");
  order->total_fee = request.Get("total_fee");
  order->total = total;
  return std::nullopt;
}

Reply Gateway::BarcodePay(const ParsedRequest& request) {
  const bool ascii = config_.ascii_json;
  Order order;
  if (std::optional<Reply> refusal = NewOrder(request, &order)) return std::move(*refusal);
  Scenario scenario = ChooseScenario(request.Get("auth_no"));
  // Declined before a number is drawn or anything is stored, so the same trace and time can be
  // used for another attempt.
  if (scenario.payment == PaymentAnswer::kDeclined) {
    return JsonReply(Refusal(request, "付款码无效"), ascii);
  }
  order.out_trade_no = NewOutTradeNo();
  order.pending_queries = scenario.pending_queries;
  order.pending = scenario.pending;
  order.settles_failed = scenario.fails;
  // Settling comes before storing, so the stored order already has its final state. A scenario
  // that both answers at once and fails ends as kFailed here.
  if (scenario.payment == PaymentAnswer::kPaid) Settle(order);
  // The local order has been moved from after this line; the answers below must read stored.
  const Order& stored = orders_.Add(std::move(order));

  auto paid_answer = [&](std::string_view return_msg, std::string_view result_code) {
    Answer answer("01", return_msg);
    // An empty code leaves the member out altogether, which is how the kNoResultCode case differs
    // from the others.
    if (!result_code.empty()) answer.Add("result_code", result_code);
    AddOrder(answer, stored);
    answer.Add("terminal_trace", stored.terminal_trace).Add("terminal_time", stored.terminal_time);
    if (!stored.end_time.empty()) answer.Add("end_time", stored.end_time);
    return answer;
  };
  // Carries no order number, although the order is stored: the merchant has to query it by trace
  // and time.
  Answer busy("03", "系统繁忙，请稍后查询");
  busy.Echo(request, "terminal_trace");
  switch (scenario.payment) {
    case PaymentAnswer::kPaid:
      return stored.state == OrderState::kPaid ? JsonReply(paid_answer("支付成功", "01"), ascii)
                                               : JsonReply(paid_answer("支付失败", "02"), ascii);
    case PaymentAnswer::kPaying:
      return JsonReply(paid_answer("用户支付中", "03"), ascii);
    case PaymentAnswer::kUnknown:
      return JsonReply(paid_answer("支付结果未知", "99"), ascii);
    case PaymentAnswer::kNoResultCode:
      return JsonReply(paid_answer("支付请求已受理", ""), ascii);
    case PaymentAnswer::kGatewayBusy:
      return JsonReply(busy, ascii);
    case PaymentAnswer::kPlainOk:
      return PlainOk();
    // The body is built as for a payment in progress, and the flag marks the reply as held.
    case PaymentAnswer::kNoAnswer: {
      Reply reply = JsonReply(paid_answer("用户支付中", "03"), ascii);
      reply.hold = true;
      return reply;
    }
    case PaymentAnswer::kDropped: {
      Reply reply = JsonReply(paid_answer("用户支付中", "03"), ascii);
      reply.drop = true;
      return reply;
    }
    // The order is stored despite status 500, so later queries can still settle it.
    case PaymentAnswer::kServerError: {
      Answer failure("03", "系统内部错误");
      failure.Echo(request, "terminal_trace");
      return JsonReply(failure, ascii, 500);
    }
    // Declined codes have returned above, before an order was made. This case and an unlisted
    // value end in the same refusal.
    case PaymentAnswer::kDeclined:
      break;
  }
  return JsonReply(Refusal(request, "付款码无效"), ascii);
}

Reply Gateway::PrePay(const ParsedRequest& request) {
  const bool ascii = config_.ascii_json;
  Order order;
  if (std::optional<Reply> refusal = NewOrder(request, &order)) return std::move(*refusal);
  order.out_trade_no = NewOutTradeNo();
  order.prepaid = true;
  // Needs the order number, so it follows NewOutTradeNo.
  order.qr_code = std::string(kQrCodeBase) + order.out_trade_no;
  // The number of queries that leave the order open: with 2, the third query settles it; with 0,
  // the first does.
  order.pending_queries = config_.prepay_paid_after;
  const Order& stored = orders_.Add(std::move(order));

  Answer answer("01", "预支付成功");
  answer.Add("result_code", "01");
  AddOrder(answer, stored);
  answer.Add("terminal_trace", stored.terminal_trace)
      .Add("terminal_time", stored.terminal_time)
      .Add("qr_code", stored.qr_code);
  return JsonReply(answer, ascii);
}

Reply Gateway::Query(const ParsedRequest& request) {
  const bool ascii = config_.ascii_json;
  // Uses Lookup, not LookupVisible, because the query must reach a hidden order to count it down.
  Order* order = Lookup(request);
  if (order == nullptr) return JsonReply(Refusal(request, kOrderNotFound), ascii);
  if (order->state == OrderState::kOpen) {
    if (order->pending_queries > 0) {
      // Counts down before answering, so the plain OK and not-found answers use up a pending query
      // too.
      --order->pending_queries;
      if (order->pending == PendingAnswer::kNotFound) {
        return JsonReply(Refusal(request, kOrderNotFound), ascii);
      }
      if (order->pending == PendingAnswer::kPlainOk) return PlainOk();
    } else {
      // Settles and goes on, so this same query already reports the final state.
      Settle(*order);
    }
  }
  Answer answer("01", "查询成功");
  answer.Add("result_code", ResultCodeOf(*order)).Add("trade_state", TradeStateOf(*order));
  AddOrder(answer, *order);
  answer.Echo(request, "terminal_trace").Echo(request, "terminal_time");
  // These are the payment's own trace and time; terminal_trace and terminal_time above are those
  // of the query.
  answer.Add("pay_trace", order->terminal_trace).Add("pay_time", order->terminal_time);
  if (!order->end_time.empty()) answer.Add("end_time", order->end_time);
  // The sum of all refunds so far, not the latest one.
  if (order->refunded > 0) answer.Add("refund_fee", std::to_string(order->refunded));
  return JsonReply(answer, ascii);
}

Reply Gateway::Refund(const ParsedRequest& request) {
  const bool ascii = config_.ascii_json;
  Order* order = LookupVisible(request);
  if (order == nullptr) return JsonReply(Refusal(request, kOrderNotFound), ascii);
  std::int64_t amount = ParseAmount(request.Get("refund_fee"));
  if (amount < 0) return JsonReply(Refusal(request, "refund_fee格式错误"), ascii);
  switch (order->state) {
    case OrderState::kOpen:
      return JsonReply(Refusal(request, "订单未支付，不能退款"), ascii);
    case OrderState::kFailed:
    case OrderState::kClosed:
      return JsonReply(Refusal(request, "订单已关闭，不能退款"), ascii);
    case OrderState::kRevoked:
      return JsonReply(Refusal(request, "订单已撤销，不能退款"), ascii);
    case OrderState::kPaid:
      break;
  }
  if (amount > order->total - order->refunded) {
    return JsonReply(Refusal(request, "退款金额超过可退金额"), ascii);
  }
  // A refund posted again (a proxy that forwarded it, then redirected) is not applied twice.
  // The traces kept are bounded like the orders.
  if (refund_traces_.size() >= kRefundTracesKept) refund_traces_.erase(refund_traces_.begin());
  if (!refund_traces_
           .emplace(std::string(request.Get("merchant_no")),
                    std::string(request.Get("terminal_trace")),
                    std::string(request.Get("terminal_time")))
           .second) {
    return JsonReply(Refusal(request, "终端流水号重复"), ascii);
  }
  order->refunded += amount;
  ++order->refund_count;
  char refund_no[8];
  std::snprintf(refund_no, sizeof refund_no, "%02d", order->refund_count % 100);
  Answer answer("01", "退款成功");
  answer.Add("result_code", "01");
  AddOrder(answer, *order);
  answer.Echo(request, "terminal_trace")
      .Echo(request, "terminal_time")
      .Add("out_refund_no", order->out_trade_no + "R" + refund_no)
      .Add("refund_fee", request.Get("refund_fee"))
      .Add("end_time", NowText());
  return JsonReply(answer, ascii);
}

// Revokes open, failed and paid orders alike, provided nothing has been refunded.
Reply Gateway::Cancel(const ParsedRequest& request) {
  const bool ascii = config_.ascii_json;
  Order* order = LookupVisible(request);
  if (order == nullptr) return JsonReply(Refusal(request, kOrderNotFound), ascii);
  // A repeated cancel is refused rather than answered with success again.
  if (order->state == OrderState::kRevoked) {
    return JsonReply(Refusal(request, "订单已撤销"), ascii);
  }
  if (order->state == OrderState::kClosed) return JsonReply(Refusal(request, "订单已关闭"), ascii);
  if (order->refunded > 0) return JsonReply(Refusal(request, "订单已退款，不能撤销"), ascii);
  // Also ends the countdown of an open order, since Query settles only orders in kOpen.
  order->state = OrderState::kRevoked;
  Answer answer("01", "撤销成功");
  answer.Add("result_code", "01");
  AddOrder(answer, *order);
  answer.Echo(request, "terminal_trace").Echo(request, "terminal_time");
  return JsonReply(answer, ascii);
}

// Closes only orders that are open or failed; a paid one has to be cancelled or refunded instead.
Reply Gateway::Close(const ParsedRequest& request) {
  const bool ascii = config_.ascii_json;
  Order* order = LookupVisible(request);
  if (order == nullptr) return JsonReply(Refusal(request, kOrderNotFound), ascii);
  switch (order->state) {
    case OrderState::kPaid:
      return JsonReply(Refusal(request, "订单已支付，不能关单"), ascii);
    case OrderState::kClosed:
      return JsonReply(Refusal(request, "订单已关闭"), ascii);
    case OrderState::kRevoked:
      return JsonReply(Refusal(request, "订单已撤销"), ascii);
    case OrderState::kOpen:
    case OrderState::kFailed:
      break;
  }
  // From now on queries report CLOSED, and an open order can no longer become paid.
  order->state = OrderState::kClosed;
  Answer answer("01", "关单成功");
  answer.Add("result_code", "01");
  AddOrder(answer, *order);
  answer.Echo(request, "terminal_trace").Echo(request, "terminal_time");
  return JsonReply(answer, ascii);
}

}  // namespace qevopay::gateway_sim
