#include "day_log.h"

#include <iterator>
#include <map>
#include <optional>
#include <tuple>

#include "qevopay.hpp"

namespace qevopay_cli {
namespace {

using Members = std::vector<std::pair<std::string, std::string>>;

// "[yyyy-mm-dd hh:mm:ss.mmm] ------ ": every line the library writes opens so.
constexpr std::size_t kStampSize = 23;
constexpr std::string_view kAfterStamp = "] ------ ";

// Where a line's message stands, or nullopt when the line does not open as the library's do.
std::optional<std::string_view> Message(std::string_view line, std::string_view* stamp) {
  if (line.size() < 1 + kStampSize + kAfterStamp.size() || line[0] != '[') return std::nullopt;
  const std::string_view time = line.substr(1, kStampSize);
  static constexpr std::string_view kShape = "0000-00-00 00:00:00.000";
  for (std::size_t i = 0; i < kShape.size(); ++i) {
    const bool digit = time[i] >= '0' && time[i] <= '9';
    if (kShape[i] == '0' ? !digit : time[i] != kShape[i]) return std::nullopt;
  }
  if (line.substr(1 + kStampSize, kAfterStamp.size()) != kAfterStamp) return std::nullopt;
  *stamp = time;
  return line.substr(1 + kStampSize + kAfterStamp.size());
}

// The library writes no raw control into a line: each value's controls are escaped, so a
// line holding one was not written by it whole (another process wrote or spliced it).
bool HasControl(std::string_view line) {
  for (const char c : line) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7f) return true;
  }
  return false;
}

const std::string* Find(const Members& members, std::string_view name) {
  for (const auto& [key, value] : members) {
    if (key == name) return &value;
  }
  return nullptr;
}

std::string Get(const Members& members, std::string_view name) {
  const std::string* value = Find(members, name);
  return value != nullptr ? *value : std::string();
}

bool IsKeySign(std::string_view text) {
  if (text.size() != 32) return false;
  for (const char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'))) return false;
  }
  return true;
}

// The payment code as the library masks it in a request line: all but the first two and the
// last four bytes "*", a code of six bytes or fewer all "*".
bool IsMaskedCode(std::string_view code) {
  const std::size_t first = code.size() <= 6 ? 0 : 2;
  const std::size_t last = code.size() <= 6 ? code.size() : code.size() - 4;
  for (std::size_t i = first; i < last; ++i) {
    if (code[i] != '*') return false;
  }
  return true;
}

// A member the request must hold, in this place; `fixed` its only value, `optional` when the
// library leaves it out of some requests.
struct Expected {
  const char* name;
  const char* fixed = nullptr;
  bool optional = false;
};

// Whether `members` are exactly those the library writes, in its order.
bool Matches(const Members& members, std::initializer_list<Expected> expected) {
  auto member = members.begin();
  for (const Expected& want : expected) {
    if (member != members.end() && member->first == want.name) {
      if (want.fixed != nullptr && member->second != want.fixed) return false;
      ++member;
    } else if (!want.optional) {
      return false;
    }
  }
  return member == members.end();
}

bool IsPaymentRequest(const Members& members) {
  return Matches(members, {{"pay_ver", "110"},
                           {"pay_type", "000"},
                           {"service_id", "010"},
                           {"merchant_no"},
                           {"terminal_id"},
                           {"terminal_trace"},
                           {"terminal_time"},
                           {"total_fee"},
                           {"auth_no"},
                           {"goods_detail", nullptr, true},
                           {"key_sign"}}) &&
         IsMaskedCode(Get(members, "auth_no"));
}

bool IsPrePayRequest(const Members& members) {
  return Matches(members, {{"pay_ver", "100"},
                           {"pay_type"},
                           {"service_id", "011"},
                           {"merchant_no"},
                           {"terminal_id"},
                           {"terminal_trace"},
                           {"terminal_time"},
                           {"total_fee"},
                           {"order_body"},
                           {"notify_url"},
                           {"attach"},
                           {"key_sign"}});
}

// PrepayService's prepayment carries its optional texts only when they are given, in its own
// order.
bool IsServicePrepayRequest(const Members& members) {
  return Matches(members, {{"pay_ver", "100"},
                           {"pay_type"},
                           {"service_id", "011"},
                           {"merchant_no"},
                           {"terminal_id"},
                           {"terminal_trace"},
                           {"terminal_time"},
                           {"total_fee"},
                           {"attach", nullptr, true},
                           {"notify_url", nullptr, true},
                           {"order_body", nullptr, true},
                           {"goods_detail", nullptr, true},
                           {"key_sign"}});
}

bool IsLookupRequest(const Members& members, const char* service_id) {
  return Matches(members, {{"pay_ver", "110"},
                           {"pay_type", "000"},
                           {"service_id", service_id},
                           {"merchant_no"},
                           {"terminal_id"},
                           {"terminal_trace"},
                           {"terminal_time"},
                           {"out_trade_no"},
                           {"pay_trace", nullptr, true},
                           {"pay_time", nullptr, true},
                           {"key_sign"}});
}

// The prepayment's sign text without the token, which the check closes it with.
std::string PrePaySignText(const Members& m) {
  return "pay_ver=100&pay_type=" + Get(m, "pay_type") +
         "&service_id=011&merchant_no=" + Get(m, "merchant_no") +
         "&terminal_id=" + Get(m, "terminal_id") + "&terminal_trace=" + Get(m, "terminal_trace") +
         "&terminal_time=" + Get(m, "terminal_time") + "&total_fee=" + Get(m, "total_fee") +
         "&access_token=";
}

struct LineKind {
  std::string_view message;
  const char* function;
  bool request;
};

// The lines the reader takes, by their message. Every other line (addresses, the services'
// rows, the library's own failure answers, which name no trace) is passed over.
constexpr LineKind kLineKinds[] = {
    {"BarcodePay请求参数:", "BarcodePay", true},
    {"PayService支付请求报文:", "PayService", true},
    {"PrePay请求报文:", "PrePay", true},
    {"Query查询请求报文:", "Query", true},
    {"PayService查询请求报文:", "Query", true},
    {"CancelPay撤销请求报文:", "CancelPay", true},
    {"ClosePay关单请求报文:", "ClosePay", true},
    {"BarcodePay返回报文:", "BarcodePay", false},
    {"PrePay返回报文:", "PrePay", false},
    {"PayService支付返回报文:", "PayService", false},
    {"Query查询返回报文:", "Query", false},
    {"PayService查询返回报文:", "Query", false},
    {"CancelPay撤销返回报文:", "CancelPay", false},
    {"ClosePay关单返回报文:", "ClosePay", false},
};

// The failure lines of the payments with the library's unknown-outcome answer. After a
// re-post, the payment's answer line comes first and this line follows it at once; nothing ties
// the two but nearness, so a payment answer of the same function up to kRepostWindow lines and
// a second before it settles nothing (at worst the payment is asked about once more).
constexpr LineKind kUnknownFailureLines[] = {
    {"BarcodePay返回:{\"return_code\":\"03\",\"return_msg\":\"返回网络异常\"}", "BarcodePay",
     false},
    {"PrePay返回:{\"return_code\":\"03\",\"return_msg\":\"返回网络异常\"}", "PrePay", false},
};
constexpr int kRepostWindow = 64;

// A stamp ("yyyy-mm-dd hh:mm:ss.mmm") as milliseconds of its day.
long MillisecondsOfDay(std::string_view stamp) {
  const auto number = [&](std::size_t at, std::size_t digits) {
    long value = 0;
    for (std::size_t i = 0; i < digits; ++i) value = value * 10 + (stamp[at + i] - '0');
    return value;
  };
  return ((number(11, 2) * 60 + number(14, 2)) * 60 + number(17, 2)) * 1000 + number(20, 3);
}

// Whether `later` is stamped on the day of `earlier`, at most a second after it.
bool WithinASecond(std::string_view earlier, std::string_view later) {
  if (earlier.substr(0, 10) != later.substr(0, 10)) return false;
  const long apart = MillisecondsOfDay(later) - MillisecondsOfDay(earlier);
  return apart >= 0 && apart <= 1000;
}

// "终端流水号重复": the gateway already holds an order with this trace (a re-posted payment
// whose first post it took), so the refusal settles nothing.
constexpr std::string_view kRepeatedTrace =
    "\xe7\xbb\x88\xe7\xab\xaf\xe6\xb5\x81\xe6\xb0\xb4\xe5\x8f\xb7\xe9\x87\x8d\xe5\xa4\x8d";

// `stamp`: the trace and time of the call whose answer it is, which the table reads a
// service's refusal by.
qevopay::Meaning MeaningOf(const std::string& function, const Members& members,
                           const qevopay::Stamp& stamp) {
  return qevopay::Answer(function, qevopay::Kind::gateway, std::string(), members, stamp).meaning();
}

// What an answer tied to a payment settles, by the answers' table of the function whose answer
// it is; empty when it settles nothing. `own` says that it answers the payment's own request.
std::string Settles(const std::string& function, const Members& members, bool own,
                    const qevopay::Stamp& stamp) {
  const qevopay::Meaning meaning = MeaningOf(function, members, stamp);
  if (function == "CancelPay") return meaning == qevopay::Meaning::done ? "cancelled" : "";
  if (function == "ClosePay") return meaning == qevopay::Meaning::done ? "closed" : "";
  switch (meaning) {
    case qevopay::Meaning::paid:
      return "paid";
    case qevopay::Meaning::failed:
      return "failed";
    case qevopay::Meaning::refused:
      // A query refused ("订单信息不存在！" included) says nothing about the payment.
      if (!own || Get(members, "return_msg") == kRepeatedTrace) return "";
      return "refused";
    default:
      return "";
  }
}

}  // namespace

DayLogReader::DayLogReader(std::string date, std::string merchant_no, std::string terminal_id,
                           SignCheck sign_check)
    : date_(std::move(date)),
      merchant_no_(std::move(merchant_no)),
      terminal_id_(std::move(terminal_id)),
      sign_check_(std::move(sign_check)) {}

void DayLogReader::AddLine(std::string_view line) {
  ++lines_;
  std::string_view stamp;
  const std::optional<std::string_view> message = Message(line, &stamp);
  if (!message) return;
  for (const LineKind& failure : kUnknownFailureLines) {
    if (*message != failure.message) continue;
    for (auto answer = answers_.rbegin();
         answer != answers_.rend() && answer->line >= lines_ - kRepostWindow; ++answer) {
      if (answer->function == failure.function && WithinASecond(answer->stamp, stamp)) {
        answer->then_unknown = true;
      }
    }
    return;
  }
  const LineKind* kind = nullptr;
  for (const LineKind& candidate : kLineKinds) {
    if (message->substr(0, candidate.message.size()) == candidate.message) kind = &candidate;
  }
  if (kind == nullptr) return;
  const std::string_view text = message->substr(kind->message.size());
  const std::optional<Members> members =
      HasControl(line) ? std::nullopt : qevopay::detail::ReadMembers(text);
  if (!members) {
    ++refused_lines_;
    return;
  }
  if (!kind->request) {
    answers_.push_back(Answer{kind->function, *members, lines_, std::string(stamp)});
    return;
  }
  Request request;
  request.function = kind->function;
  request.sent_at = std::string(stamp);
  const std::string function = kind->function;
  bool valid = false;
  if (function == "BarcodePay" || function == "PayService") {
    request.payment = true;
    valid = IsPaymentRequest(*members);
  } else if (function == "PrePay") {
    request.payment = true;
    if (!IsPrePayRequest(*members)) request.function = "PrepayService";
    // Only the merchant's token makes this signature: a prepayment line that another process
    // wrote without it is not one the library sent.
    valid = (IsPrePayRequest(*members) || IsServicePrepayRequest(*members)) &&
            sign_check_(PrePaySignText(*members), Get(*members, "key_sign"));
  } else {
    const char* service_id = function == "Query" ? "020" : function == "CancelPay" ? "040" : "041";
    valid = IsLookupRequest(*members, service_id);
  }
  if (!valid || !IsKeySign(Get(*members, "key_sign"))) {
    ++refused_lines_;
    return;
  }
  request.merchant_no = Get(*members, "merchant_no");
  request.terminal_id = Get(*members, "terminal_id");
  request.terminal_trace = Get(*members, "terminal_trace");
  request.terminal_time = Get(*members, "terminal_time");
  request.total_fee = Get(*members, "total_fee");
  request.out_trade_no = Get(*members, "out_trade_no");
  request.pay_trace = Get(*members, "pay_trace");
  request.pay_time = Get(*members, "pay_time");
  requests_.push_back(std::move(request));
}

DayLogReading DayLogReader::Finish() const {
  DayLogReading reading;
  reading.lines = lines_;
  reading.refused_lines = refused_lines_;
  using Key = std::tuple<std::string, std::string, std::string>;  // terminal_id, trace, time
  std::map<Key, std::size_t> by_key;
  std::map<Key, const Request*> lookups;
  const std::string day =
      date_.substr(0, 4) + "-" + date_.substr(4, 2) + "-" + date_.substr(6, 2) + " ";
  for (const Request& request : requests_) {
    if (request.merchant_no != merchant_no_) continue;
    const Key key{request.terminal_id, request.terminal_trace, request.terminal_time};
    if (!request.payment) {
      lookups.emplace(key, &request);
      continue;
    }
    // A payment belongs to the day its request line is stamped with, whichever file holds it.
    if (request.sent_at.rfind(day, 0) != 0) continue;
    if (!terminal_id_.empty() && request.terminal_id != terminal_id_) continue;
    if (by_key.count(key) != 0) continue;
    by_key.emplace(key, reading.payments.size());
    LoggedPayment payment;
    payment.function = request.function;
    payment.merchant_no = request.merchant_no;
    payment.terminal_id = request.terminal_id;
    payment.terminal_trace = request.terminal_trace;
    payment.terminal_time = request.terminal_time;
    payment.total_fee = request.total_fee;
    payment.sent_at = request.sent_at;
    payment.log_knew = "no answer";
    reading.payments.push_back(std::move(payment));
  }
  std::vector<LoggedPayment>& payments = reading.payments;
  std::multimap<std::string, std::size_t> by_trace;
  for (std::size_t i = 0; i < payments.size(); ++i) by_trace.emplace(payments[i].terminal_trace, i);

  // Members an answer holds must agree with the payment where it holds them.
  const auto agrees = [&](const Members& members, const LoggedPayment& payment) {
    const std::string* merchant = Find(members, "merchant_no");
    const std::string* terminal = Find(members, "terminal_id");
    return (merchant == nullptr || *merchant == payment.merchant_no) &&
           (terminal == nullptr || *terminal == payment.terminal_id);
  };
  // The answer to a payment's own request echoes its trace (a refusal may hold nothing else):
  // tied only when exactly one payment of the day fits.
  const auto own = [&](const Answer& answer) -> std::optional<std::size_t> {
    if (answer.function != "BarcodePay" && answer.function != "PrePay" &&
        answer.function != "PayService") {
      return std::nullopt;
    }
    const std::string* trace = Find(answer.members, "terminal_trace");
    const std::string* time = Find(answer.members, "terminal_time");
    if (trace == nullptr) return std::nullopt;
    std::optional<std::size_t> found;
    const auto [first, last] = by_trace.equal_range(*trace);
    for (auto candidate = first; candidate != last; ++candidate) {
      const std::size_t i = candidate->second;
      const LoggedPayment& payment = payments[i];
      const bool same_function =
          answer.function == "PrePay" ? !payment.barcode() : payment.function == answer.function;
      if (!same_function || payment.terminal_trace != *trace ||
          (time != nullptr && payment.terminal_time != *time) || !agrees(answer.members, payment)) {
        continue;
      }
      if (found) return std::nullopt;
      found = i;
    }
    return found;
  };
  std::map<std::string, std::size_t> by_order;
  const auto by_pay_fields = [&](const std::string& terminal, const std::string& trace,
                                 const std::string& time) -> std::optional<std::size_t> {
    const auto found = by_key.find(Key{terminal, trace, time});
    if (found == by_key.end()) return std::nullopt;
    return found->second;
  };
  // Any other answer is a lookup's: tied through the lookup's request (its trace and time
  // echoed), or by the pay_trace and pay_time or the out_trade_no it names.
  const auto looked_up = [&](const Answer& answer) -> std::optional<std::size_t> {
    const std::string terminal = Get(answer.members, "terminal_id");
    const std::string* trace = Find(answer.members, "terminal_trace");
    const std::string* time = Find(answer.members, "terminal_time");
    if (trace != nullptr && time != nullptr) {
      // The lookup's own answer echoes its trace and time; its till where it names one.
      const auto first =
          terminal.empty() ? lookups.begin() : lookups.find(Key{terminal, *trace, *time});
      const auto last =
          terminal.empty() || first == lookups.end() ? lookups.end() : std::next(first);
      for (auto lookup = first; lookup != last; ++lookup) {
        const auto& [key, request] = *lookup;
        if (std::get<1>(key) != *trace || std::get<2>(key) != *time) continue;
        if (!request->pay_trace.empty()) {
          return by_pay_fields(request->terminal_id, request->pay_trace, request->pay_time);
        }
        const auto order = by_order.find(request->out_trade_no);
        if (order != by_order.end()) return order->second;
      }
    }
    const std::string* pay_trace = Find(answer.members, "pay_trace");
    const std::string* pay_time = Find(answer.members, "pay_time");
    if (pay_trace != nullptr && pay_time != nullptr && !terminal.empty()) {
      if (auto found = by_pay_fields(terminal, *pay_trace, *pay_time)) return found;
    }
    const std::string order = Get(answer.members, "out_trade_no");
    const auto found = by_order.find(order);
    if (!order.empty() && found != by_order.end()) return found->second;
    return std::nullopt;
  };

  // Twice: an out_trade_no learnt from one answer ties the answers to queries made by it.
  for (int pass = 0; pass < 2; ++pass) {
    for (const Answer& answer : answers_) {
      std::optional<std::size_t> tied = own(answer);
      const bool is_own = tied.has_value();
      if (!tied) tied = looked_up(answer);
      if (!tied || !agrees(answer.members, payments[*tied])) continue;
      LoggedPayment& payment = payments[*tied];
      const std::string order = Get(answer.members, "out_trade_no");
      if (!order.empty() && payment.out_trade_no.empty() && by_order.count(order) == 0) {
        payment.out_trade_no = order;
        by_order.emplace(order, *tied);
      }
      if (pass == 0) continue;
      // A service's closing answer is its payment's own answer or its last query's.
      const std::string function = is_own                            ? answer.function
                                   : answer.function == "PayService" ? "Query"
                                                                     : answer.function;
      const qevopay::Stamp stamp{payment.terminal_trace, payment.terminal_time};
      if (is_own && answer.then_unknown) {
        payment.log_knew = qevopay::meaning_name(qevopay::Meaning::unknown);
        continue;
      }
      payment.log_knew = qevopay::meaning_name(MeaningOf(function, answer.members, stamp));
      const std::string settled = Settles(function, answer.members, is_own, stamp);
      if (!settled.empty()) payment.settled = settled;
    }
  }
  return reading;
}

}  // namespace qevopay_cli
