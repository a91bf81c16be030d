/*
 * Recovers the outcome of a day's logged payments and reports it as a table or JSON with an exit
 * status. RunRecover uses up the options, feeds up to three day files to one DayLogReader, and
 * turns each payment it returns into an Outcome that the later steps update in place. Payments
 * without an outcome in the log go through LookInRounds, where Look queries the gateway and Read
 * turns the answer into a Standing. With --settle, those still open after the last round then go
 * to Settle. Printing and the exit status work from the final standings, so they come after all
 * gateway calls.
 */
#include "recover.h"

#include <cjson/cJSON.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <thread>
#include <vector>

#include "day_log.h"
#include "key_sign.h"
#include "printable.h"
#include "qevopay.hpp"
#include "terminal.h"

#ifndef QEVOPAY_LOG_ROOT
// Must be a string literal when a build overrides it, because PrintRecoverHelp joins it to the
// literals around it.
#define QEVOPAY_LOG_ROOT "/var/log/qevoPay"
#endif

namespace qevopay_cli {
namespace {

// The exit statuses for a payment still open or not answered are kRecoverStillOpen and
// kRecoverNotAnswered; these two cover runs that end before the gateway is asked.
constexpr int kToolError = 1;
constexpr int kUsageError = 2;

// "订单信息不存在！" in UTF-8.
constexpr std::string_view kOrderNotFound =
    "\xe8\xae\xa2\xe5\x8d\x95\xe4\xbf\xa1\xe6\x81\xaf\xe4\xb8\x8d\xe5\xad\x98\xe5\x9c\xa8\xef\xbc"
    "\x81";

// Where the gateway leaves a payment after the looks (and, with --settle, the action).
enum class Standing {
  kSettledInLog,  // not asked: the log holds its outcome
  kPaid,
  kFailed,     // failed, closed or cancelled: nothing is charged
  kCancelled,  // by this run
  kClosed,     // by this run
  kNotFound,   // not at the gateway after every look
  kOpen,       // still paying, not paid, or unknown
  kMismatch,   // the gateway's order is not the one the log sent: left alone
  kNotAnswered,
};

// Standings that need no further work for the exit status. kNotFound counts as settled, so a
// payment the gateway does not know after every look still lets the run end with 0, while
// kMismatch does not.
bool Settled(Standing standing) {
  return standing != Standing::kOpen && standing != Standing::kMismatch &&
         standing != Standing::kNotAnswered;
}

// One payment's row in the report. The default standing holds for payments the log settles, as
// these are never looked at; the first Look replaces it for the others.
struct Outcome {
  LoggedPayment payment;
  Standing standing = Standing::kSettledInLog;
  std::string gateway;  // what the gateway says now, in words
  int looks = 0;
  std::string action;  // what --settle did and what the gateway answered
};

// The day file of `date` (yyyymmdd) below `root`.
std::string DayFile(const std::string& root, const std::string& date) {
  // For a date yyyymmdd the path is root, then the directory yyyymm, then yyyymmdd.log. The date
  // must have passed ValidDate, as substr relies on its length.
  return root + kPathSeparator + date.substr(0, 6) + kPathSeparator + date + ".log";
}

// The day `days` away from `date`, as yyyymmdd.
std::string OtherDay(const std::string& date, int days) {
  std::tm day{};
  day.tm_year = std::stoi(date.substr(0, 4)) - 1900;
  day.tm_mon = std::stoi(date.substr(4, 2)) - 1;
  // The day may leave the month's range here, and mktime carries it over: the first of March with
  // days -1 gives tm_mday 0, which becomes the last day of February, leap years included.
  day.tm_mday = std::stoi(date.substr(6, 2)) + days;
  day.tm_hour = 12;  // away from any change of the clock
  // Leaves it to mktime to find out whether daylight saving time applies on that day.
  day.tm_isdst = -1;
  std::mktime(&day);
  // Room for three ints of up to 11 characters each and the terminator, so that no value is cut
  // short.
  char text[40];
  std::snprintf(text, sizeof text, "%04d%02d%02d", day.tm_year + 1900, day.tm_mon + 1, day.tm_mday);
  return text;
}

// Reads one day file into the reader; false when it exists but cannot be read.
bool ReadDayFile(const std::string& path, DayLogReader* reader) {
  // The overload with an error code reports a failed check as false instead of throwing. A missing
  // path or a directory gives false as well, so the caller checks for existence first where a file
  // may be absent.
  std::error_code error;
  if (!std::filesystem::is_regular_file(path, error)) return false;
  std::ifstream file(path, std::ios::binary);
  if (!file) return false;
  std::string line;
  while (std::getline(file, line)) {
    // A file opened as binary keeps the carriage return of a CRLF line end, which would otherwise
    // become part of the line's last value.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    reader->AddLine(FromLocal(line));
  }
  // getline stops both at the end of the file and on a read error; only bad() tells them apart, so
  // a file read halfway is not taken for a complete one.
  return !file.bad();
}

// The length and digit checks come first, so that substr and stoi cannot throw. The day is held
// against 31 whatever the month.
bool ValidDate(const std::string& date) {
  if (date.size() != 8 || date.find_first_not_of("0123456789") != std::string::npos) return false;
  const int month = std::stoi(date.substr(4, 2));
  const int day = std::stoi(date.substr(6, 2));
  return month >= 1 && month <= 12 && day >= 1 && day <= 31;
}

// Plain decimal digits only: signs, spaces and an empty text give nullopt. Six digits at most keep
// stoi from overflowing, so the range check sees the true value; both bounds are inclusive.
std::optional<int> Number(const std::string& text, int low, int high) {
  if (text.empty() || text.size() > 6 ||
      text.find_first_not_of("0123456789") != std::string::npos) {
    return std::nullopt;
  }
  const int value = std::stoi(text);
  if (value < low || value > high) return std::nullopt;
  return value;
}

// The token from exactly one of its three sources.
std::optional<std::string> Token(std::map<std::string, std::string>* options) {
  // The options are counted before anything is read, so a call that names two sources fails
  // without consuming standard input.
  const int sources =
      static_cast<int>(options->count("access-token") + options->count("access-token-file") +
                       options->count("access-token-stdin"));
  if (sources != 1) {
    std::cerr << "qevopay recover: give the token with one of --access-token-file, "
                 "--access-token-stdin and --access-token\n";
    return std::nullopt;
  }
  std::string token;
  bool read = true;
  if (options->count("access-token") != 0) {
    token = (*options)["access-token"];
  } else if (options->count("access-token-file") != 0) {
    std::ifstream file((*options)["access-token-file"]);
    // Takes the first line only. A file that did not open and an empty file both end up as a
    // failed read.
    read = file && std::getline(file, token);
    if (!read) {
      std::cerr << "qevopay recover: cannot read the token from " << (*options)["access-token-file"]
                << "\n";
    }
  } else {
    read = static_cast<bool>(std::getline(std::cin, token));
    if (!read) std::cerr << "qevopay recover: no token on standard input\n";
  }
  // Removed even when the read failed: RunRecover reports whatever is left in the map as an
  // unknown option.
  options->erase("access-token");
  options->erase("access-token-file");
  options->erase("access-token-stdin");
  if (!read) return std::nullopt;
  if (!token.empty() && token.back() == '\r') token.pop_back();
  return token;
}

// The order the gateway describes must be the one the log sent: same till and amount where
// the answer names them. A line forged with another till's trace meets an order that differs.
bool SameOrder(const qevopay::Answer& answer, const LoggedPayment& payment) {
  // A field the answer lacks is no difference. Values are compared as text, so a total_fee of
  // "100" and one of "0100" would differ.
  const auto differs = [&](std::string_view name, const std::string& logged) {
    const std::optional<std::string> value = answer.field(name);
    return value && *value != logged;
  };
  return !differs("merchant_no", payment.merchant_no) &&
         !differs("terminal_id", payment.terminal_id) && !differs("total_fee", payment.total_fee);
}

// One query's answer, read by the answers' table.
Standing Read(const qevopay::Answer& answer, const LoggedPayment& payment, std::string* words) {
  // The words keep what the gateway said even where SameOrder turns the standing into kMismatch,
  // so the JSON can show "paid" beside "not the logged order".
  switch (answer.meaning()) {
    case qevopay::Meaning::paid:
      *words = "paid";
      return SameOrder(answer, payment) ? Standing::kPaid : Standing::kMismatch;
    case qevopay::Meaning::failed:
      *words = "failed (" + Printable(answer.field("trade_state").value_or("")) + ")";
      return SameOrder(answer, payment) ? Standing::kFailed : Standing::kMismatch;
    case qevopay::Meaning::refused:
      // A refusal counts as "not found" only when its message equals the constant byte for byte.
      // Any other refusal says nothing about the payment and becomes kNotAnswered, which is worth
      // another look.
      if (answer.return_msg() == kOrderNotFound) {
        *words = "not found";
        return Standing::kNotFound;
      }
      *words = "query refused: " + Printable(answer.return_msg());
      return Standing::kNotAnswered;
    case qevopay::Meaning::unknown:
      // An unknown meaning has two sources: an answer of the gateway's own, which leaves the
      // payment open, and anything else, which is treated as no answer.
      if (answer.kind() == qevopay::Kind::gateway) {
        *words =
            "open (" + Printable(answer.field("trade_state").value_or(answer.result_code())) + ")";
        return SameOrder(answer, payment) ? Standing::kOpen : Standing::kMismatch;
      }
      *words = "no answer (network)";
      return Standing::kNotAnswered;
    default:
      *words = "no answer (network)";
      return Standing::kNotAnswered;
  }
}

// Prefers the gateway's order number; the payment's trace and time serve only while that number is
// not known.
qevopay::Answer Ask(const qevopay::Client& client, const LoggedPayment& payment) {
  if (!payment.out_trade_no.empty()) return client.query(payment.out_trade_no);
  return client.query(qevopay::Stamp{payment.terminal_trace, payment.terminal_time});
}

// Built anew for each payment, because the merchant and the till come from the logged payment and
// one day's log can hold several tills.
qevopay::Client ClientOf(const std::string& base, const std::string& token,
                         const LoggedPayment& payment) {
  return qevopay::Client(base, payment.merchant_no, payment.terminal_id, token);
}

// One look at the payment; true while it is worth another (open, not found, not answered).
bool Look(const qevopay::Client& client, Outcome* outcome) {
  const qevopay::Answer answer = Ask(client, outcome->payment);
  ++outcome->looks;
  outcome->standing = Read(answer, outcome->payment, &outcome->gateway);
  const std::optional<std::string> order = answer.field("out_trade_no");
  // Keeps an order number learned from the answer, so that later looks and Settle use it instead
  // of trace and time. A mismatched order's number is not taken over, as the payment would then be
  // tied to another order.
  if (outcome->payment.out_trade_no.empty() && order && !order->empty() &&
      outcome->standing != Standing::kMismatch) {
    outcome->payment.out_trade_no = *order;
  }
  // Replaces the words set by Read, since one "not found" says less than the number of looks that
  // ended that way.
  if (outcome->standing == Standing::kNotFound) {
    outcome->gateway = "not at the gateway after " + std::to_string(outcome->looks) +
                       (outcome->looks == 1 ? " look" : " looks");
  }
  // Paid, failed and mismatched payments are final here; asking again is only for standings that
  // time may change.
  return outcome->standing == Standing::kOpen || outcome->standing == Standing::kNotFound ||
         outcome->standing == Standing::kNotAnswered;
}

// Looks at every payment the log leaves open, in rounds `interval` apart, each round at
// those the last one left open: the looks of all payments take one wait, not one each.
void LookInRounds(const std::string& base, const std::string& token, int looks,
                  std::chrono::milliseconds interval, std::vector<Outcome*> pending) {
  // Three looks at 5000 ms sleep twice, 10 seconds in all, whether one payment or fifty are
  // pending; the queries' own time comes on top. There is no sleep after the last round, and the
  // loop ends early once nothing is pending.
  for (int look = 1; look <= looks && !pending.empty(); ++look) {
    if (look > 1) std::this_thread::sleep_for(interval);
    std::vector<Outcome*> again;
    for (Outcome* outcome : pending) {
      if (Look(ClientOf(base, token, outcome->payment), outcome)) again.push_back(outcome);
    }
    // Only this function's copy of the list shrinks. The caller's list stays whole, and RunRecover
    // goes through it again for --settle.
    pending = std::move(again);
  }
}

// --settle: reverses a barcode payment still open, closes a prepayment still open.
void Settle(const qevopay::Client& client, Outcome* outcome) {
  const LoggedPayment& payment = outcome->payment;
  const bool barcode = payment.barcode();
  // Either the order number or the pair of trace and time is set, never both; the rest stays
  // unset.
  qevopay::OptionalText order, trace, time;
  if (!payment.out_trade_no.empty()) {
    order = payment.out_trade_no;
  } else {
    trace = payment.terminal_trace;
    time = payment.terminal_time;
  }
  const qevopay::Answer answer =
      barcode ? client.cancel_pay(order, trace, time) : client.close_pay(order, trace, time);
  outcome->action = std::string(barcode ? "CancelPay" : "ClosePay") + ": " +
                    qevopay::meaning_name(answer.meaning()) + " " + Printable(answer.return_msg());
  // Only an answer that means done changes the standing directly. After a refusal, the single look
  // below decides: a payment paid in the meantime becomes kPaid, and after three rounds its count
  // of looks reads 4.
  if (answer.meaning() == qevopay::Meaning::done) {
    outcome->standing = barcode ? Standing::kCancelled : Standing::kClosed;
    outcome->gateway = barcode ? "cancelled" : "closed";
    return;
  }
  // Refused or unanswered: where it stands now (paid in the meantime, for one).
  Look(client, outcome);
}

// These texts are the values of "standing" in the JSON output, so rewording one changes what
// readers of that output receive. The empty text is only for a value outside the enumeration.
const char* StandingText(Standing standing) {
  switch (standing) {
    case Standing::kSettledInLog:
      return "settled in the log";
    case Standing::kPaid:
      return "paid";
    case Standing::kFailed:
      return "failed";
    case Standing::kCancelled:
      return "cancelled";
    case Standing::kClosed:
      return "closed";
    case Standing::kNotFound:
      return "not at the gateway";
    case Standing::kOpen:
      return "still open";
    case Standing::kMismatch:
      return "not the logged order";
    case Standing::kNotAnswered:
      return "not answered";
  }
  return "";
}

// Log fields pass through Printable here, while the gateway's texts in the last column were
// already escaped when Read and Settle put them together.
void PrintTable(const std::vector<Outcome>& outcomes) {
  std::printf("%-23s %-13s %-10s %-32s %-14s %9s  %-16s %s\n", "sent", "function", "till",
              "terminal_trace", "terminal_time", "fee", "log", "gateway");
  for (const Outcome& outcome : outcomes) {
    const LoggedPayment& p = outcome.payment;
    // Shows the outcome the log settles, or else what the log last knew of the payment.
    const std::string log = p.settled.empty() ? p.log_knew : p.settled;
    std::string gateway =
        outcome.standing == Standing::kSettledInLog ? "(not asked)" : outcome.gateway;
    if (outcome.looks > 0) gateway += " [" + std::to_string(outcome.looks) + " looks]";
    if (!outcome.action.empty()) gateway += "; " + outcome.action;
    std::printf("%-23s %-13s %-10s %-32s %-14s %9s  %-16s %s\n", p.sent_at.c_str(),
                p.function.c_str(), Printable(p.terminal_id).c_str(),
                Printable(p.terminal_trace).c_str(), Printable(p.terminal_time).c_str(),
                Printable(p.total_fee).c_str(), log.c_str(), gateway.c_str());
  }
}

// Log fields go in as they are: cJSON escapes quotes and C0 controls, and PrintableLayout handles
// the remaining characters on the finished text. Escaping them with Printable first would double
// the backslashes.
void PrintJson(const std::vector<Outcome>& outcomes, const DayLogReading& reading) {
  cJSON* root = cJSON_CreateObject();
  cJSON_AddNumberToObject(root, "lines", reading.lines);
  cJSON_AddNumberToObject(root, "refused_lines", reading.refused_lines);
  cJSON* list = cJSON_AddArrayToObject(root, "payments");
  for (const Outcome& outcome : outcomes) {
    const LoggedPayment& p = outcome.payment;
    cJSON* item = cJSON_CreateObject();
    cJSON_AddStringToObject(item, "function", p.function.c_str());
    cJSON_AddStringToObject(item, "merchant_no", p.merchant_no.c_str());
    cJSON_AddStringToObject(item, "terminal_id", p.terminal_id.c_str());
    cJSON_AddStringToObject(item, "terminal_trace", p.terminal_trace.c_str());
    cJSON_AddStringToObject(item, "terminal_time", p.terminal_time.c_str());
    cJSON_AddStringToObject(item, "total_fee", p.total_fee.c_str());
    cJSON_AddStringToObject(item, "out_trade_no", p.out_trade_no.c_str());
    cJSON_AddStringToObject(item, "sent_at", p.sent_at.c_str());
    cJSON_AddStringToObject(item, "log",
                            p.settled.empty() ? p.log_knew.c_str() : p.settled.c_str());
    cJSON_AddBoolToObject(item, "settled_in_log", !p.settled.empty());
    cJSON_AddStringToObject(item, "standing", StandingText(outcome.standing));
    cJSON_AddStringToObject(item, "gateway", outcome.gateway.c_str());
    cJSON_AddNumberToObject(item, "looks", outcome.looks);
    cJSON_AddStringToObject(item, "action", outcome.action.c_str());
    // The list takes ownership of the item and the root owns the list, so the one cJSON_Delete at
    // the end frees them all.
    cJSON_AddItemToArray(list, item);
  }
  // Null when cJSON cannot allocate the text; then no JSON is printed. The text is separate from
  // the tree and is freed on its own.
  char* text = cJSON_Print(root);
  // cJSON escapes every control inside strings; the layout's own line feeds stay.
  if (text != nullptr) std::cout << PrintableLayout(text) << "\n";
  cJSON_free(text);
  cJSON_Delete(root);
}

}  // namespace

// The defaults of 3 looks and 5000 ms are written out here and again as fallbacks in RunRecover;
// the two places have to change together.
void PrintRecoverHelp() {
  std::cout
      << "usage: qevopay recover --base-address URL --merchant-no M [--date yyyymmdd]\n"
         "         [--log-root DIR] [--terminal-id T] [--looks N] [--interval-ms MS]\n"
         "         [--settle] [--json] (--access-token-file PATH | --access-token-stdin)\n"
         "Finds in the day's log (default today; the neighbouring days' files too, for calls\n"
         "across midnight) every payment and prepayment sent, tells those whose outcome the\n"
         "log settles (paid, failed, refused, cancelled, closed), and asks the gateway about\n"
         "the rest: by out_trade_no when the log has one, else by the payment's trace and\n"
         "time, up to --looks times (default 3) --interval-ms apart (default 5000) while it\n"
         "is open or not found. Without --settle it changes nothing at the gateway; with it,\n"
         "a barcode payment still open is reversed (CancelPay) and a prepayment still open\n"
         "is closed (ClosePay).\n"
         "Exit status: 0 every payment of the day settled (or not at the gateway after every\n"
         "look), 7 some still open, 8 the gateway could not be asked about some, 1 no day\n"
         "file or a file that cannot be read, 2 a usage error or no token.\n"
         "Default log root: " QEVOPAY_LOG_ROOT "\n";
}

// Takes the map by value because it is used up: each known option is removed as it is read, and
// what remains is unknown. Usage errors are all found before a log file is opened or the gateway
// is asked.
int RunRecover(std::map<std::string, std::string> options) {
  if (options.count("help")) {
    PrintRecoverHelp();
    return 0;
  }
  // Returns the option's value and removes it, or the fallback when the option was not given.
  const auto take = [&](const char* name, std::string fallback) {
    const auto found = options.find(name);
    if (found == options.end()) return fallback;
    std::string value = found->second;
    options.erase(found);
    return value;
  };
  const std::string base = take("base-address", "");
  const std::string merchant = take("merchant-no", "");
  std::string date = take("date", "");
  const std::string root = take("log-root", QEVOPAY_LOG_ROOT);
  const std::string terminal = take("terminal-id", "");
  const std::string looks_text = take("looks", "3");
  const std::string interval_text = take("interval-ms", "5000");
  const bool settle = options.count("settle") != 0;
  const bool json = options.count("json") != 0;
  options.erase("settle");
  options.erase("json");
  // Must run before the check for leftovers, since Token removes the three token options.
  const std::optional<std::string> token = Token(&options);
  if (!token) return kUsageError;
  if (!options.empty()) {
    std::cerr << "qevopay recover: unknown option --" << options.begin()->first
              << " (see --help)\n";
    return kUsageError;
  }
  if (base.empty() || merchant.empty()) {
    std::cerr << "qevopay recover: --base-address and --merchant-no are required\n";
    return kUsageError;
  }
  // Only the leading yyyymmdd of the local time is used. An empty --date therefore also means
  // today.
  if (date.empty()) date = LocalTimeText().substr(0, 8);
  const std::optional<int> looks = Number(looks_text, 1, 20);
  const std::optional<int> interval = Number(interval_text, 0, 60000);
  if (!ValidDate(date) || !looks || !interval) {
    std::cerr << "qevopay recover: --date wants yyyymmdd, --looks 1 to 20, --interval-ms 0 to "
                 "60000\n";
    return kUsageError;
  }

  // The merchant's own signature marks the prepayment lines the library wrote.
  const std::string local_token = ToLocal(*token);
  DayLogReader reader(date, merchant, terminal, [&](std::string_view text, std::string_view sign) {
    return KeySign(ToLocal(std::string(text)) + local_token) == sign;
  });
  const std::string day_file = DayFile(root, date);
  std::error_code error;
  if (!std::filesystem::exists(day_file, error)) {
    std::cerr << "qevopay recover: no log file " << Printable(day_file) << "\n";
    return kToolError;
  }
  // One reader takes the files in order of time, so a call sent before midnight and its answer
  // after it reach the same reader. Only the day itself must exist; a neighbour that exists but
  // cannot be read still ends the run, as outcomes could be missing.
  for (const std::string& path :
       {DayFile(root, OtherDay(date, -1)), day_file, DayFile(root, OtherDay(date, 1))}) {
    if (path != day_file && !std::filesystem::exists(path, error)) continue;
    if (!ReadDayFile(path, &reader)) {
      std::cerr << "qevopay recover: cannot read " << Printable(path) << "\n";
      return kToolError;
    }
  }
  const DayLogReading reading = reader.Finish();
  // Goes to standard error, so that standard output holds nothing but the JSON under --json.
  if (reading.refused_lines > 0) {
    std::cerr << "qevopay recover: " << reading.refused_lines
              << " lines are not as the library writes them and were passed over\n";
  }

  std::vector<Outcome> outcomes;
  for (const LoggedPayment& payment : reading.payments) {
    Outcome outcome;
    outcome.payment = payment;
    outcomes.push_back(std::move(outcome));
  }
  // The pointers are taken only after every outcome has been added: a later push_back could move
  // the elements and leave the pointers dangling.
  std::vector<Outcome*> unsettled;
  for (Outcome& outcome : outcomes) {
    if (outcome.payment.settled.empty()) unsettled.push_back(&outcome);
  }
  LookInRounds(base, *token, *looks, std::chrono::milliseconds(*interval), unsettled);
  if (settle) {
    for (Outcome* outcome : unsettled) {
      // Acts only on payments the gateway itself called open and whose order matched. Those not
      // found, mismatched or not answered are left alone.
      if (outcome->standing == Standing::kOpen) {
        Settle(ClientOf(base, *token, outcome->payment), outcome);
      }
    }
  }

  int open = 0, not_answered = 0, asked = 0;
  for (const Outcome& outcome : outcomes) {
    if (outcome.standing != Standing::kSettledInLog) ++asked;
    if (outcome.standing == Standing::kNotAnswered) ++not_answered;
    // A mismatch is counted as open, so it leads to kRecoverStillOpen even though no further look
    // or action follows for it.
    if (!Settled(outcome.standing) && outcome.standing != Standing::kNotAnswered) ++open;
  }
  if (json) {
    PrintJson(outcomes, reading);
  } else {
    PrintTable(outcomes);
    std::cout << outcomes.size() << " payments in the log of " << date << ", "
              << outcomes.size() - asked << " settled there, " << asked << " asked; " << open
              << " still open, " << not_answered << " not answered"
              << (settle || open == 0 ? "" : "; nothing changed: --settle reverses or closes them")
              << "\n";
  }
  // Unanswered payments take precedence: with one still open and one not answered, the status is
  // kRecoverNotAnswered. The table's summary line still gives both counts.
  if (not_answered > 0) return kRecoverNotAnswered;
  return open > 0 ? kRecoverStillOpen : 0;
}

}  // namespace qevopay_cli
