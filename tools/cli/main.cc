// qevopay: a cashier's command line over the library's eight functions, plus a reader of the
// day's log. Texts are UTF-8 at the terminal and in the library's character sets at its boundary
// (terminal.h).
#include <cjson/cJSON.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "answer_reading.h"
#include "printable.h"
#include "qevopay.h"
#include "recover.h"
#include "terminal.h"

#ifndef QEVOPAY_LOG_ROOT
// The build may set another root. It must be a string literal, since the help text of the log
// subcommand joins it to its neighbours at compile time.
#define QEVOPAY_LOG_ROOT "/var/log/qevoPay"
#endif

namespace {

// An answer's own statuses (0 and 3 to 6) are those of answer_reading.h.
enum ExitStatus {
  kGatewayAnswer = 0,
  kToolError = 1,
  kUsageError = 2,
};

enum class Function {
  kBarcodePay,
  kPrePay,
  kRefund,
  kQuery,
  kCancelPay,
  kClosePay,
  kPayService,
  kPrepayService,
};

// The parameter list is what ties option names to positions: RunOperation() fills its arguments in
// this order and Call() passes them on by index. base-address must come last, because
// RunOperation() checks the last value as the required address.
struct Subcommand {
  const char* name;
  Function function;
  const char* summary;
  std::vector<const char*> parameters;  // option names, in the function's parameter order
};

// barcodepay and payservice share this list, and Call() passes its nine entries to either function
// by position. The values are all plain texts, so the compiler would not notice two entries that
// changed places.
const std::vector<const char*> kBarcodeParameters = {
    "merchant-no", "terminal-id",  "terminal-trace", "terminal-time", "auth-no",
    "total-fee",   "goods-detail", "access-token",   "base-address"};
const std::vector<const char*> kPrePayParameters = {
    "pay-type",   "merchant-no", "terminal-id", "terminal-trace", "terminal-time", "total-fee",
    "order-body", "notify-url",  "attach",      "goods-detail",   "access-token",  "base-address"};
// This fits cancelpay and closepay only. query takes the same names but has out-trade-no after
// pay-trace and pay-time, and refund has refund-fee in between, so those two write out their own
// lists.
const std::vector<const char*> kLookupParameters = {
    "merchant-no", "terminal-id", "terminal-trace", "terminal-time", "out-trade-no",
    "pay-trace",   "pay-time",    "access-token",   "base-address"};

// The table has to stay below the lists it copies: objects at namespace scope in one file are
// initialised in the order of their definitions. Help and the lookup in main() both walk it, so a
// new operation needs a row here and a case in Call().
const std::vector<Subcommand> kSubcommands = {
    {"barcodepay", Function::kBarcodePay, "charge the customer's payment code", kBarcodeParameters},
    {"prepay", Function::kPrePay, "ask for a QR code for the customer to scan", kPrePayParameters},
    {"refund",
     Function::kRefund,
     "refund a payment",
     {"merchant-no", "terminal-id", "terminal-trace", "terminal-time", "refund-fee", "out-trade-no",
      "pay-trace", "pay-time", "access-token", "base-address"}},
    {"query",
     Function::kQuery,
     "ask about a payment",
     {"merchant-no", "terminal-id", "terminal-trace", "terminal-time", "pay-trace", "pay-time",
      "out-trade-no", "access-token", "base-address"}},
    {"cancelpay", Function::kCancelPay, "cancel (reverse) a payment", kLookupParameters},
    {"closepay", Function::kClosePay, "close an unpaid order", kLookupParameters},
    {"payservice", Function::kPayService,
     "a barcode payment whose outcome the library settles by querying", kBarcodeParameters},
    {"prepayservice", Function::kPrepayService,
     "a prepayment: shows its QR code, then follows the order until it is settled",
     kPrePayParameters},
};

// A secret may also come from the first line of a file or from a line of standard input, so
// that it stays out of the process list. Standard input gives its lines in this order: the token
// first, then the payment code.
struct Secret {
  const char* option;
  const char* file_option;
  const char* stdin_option;
  const char* noun;
  // The file must hold the secret alone, on one line: each of its bytes would be charged as part
  // of the payment code.
  bool whole_file;
};
const Secret kSecrets[] = {
    {"access-token", "access-token-file", "access-token-stdin", "token", false},
    {"auth-no", "auth-no-file", "auth-no-stdin", "payment code", true},
};

// The most a payment code file may hold, its line end included.
constexpr std::size_t kMaxSecretFileBytes = 64;

// Options that take no value.
bool IsFlag(const std::string& option) {
  return option == "help" || option == "access-token-stdin" || option == "auth-no-stdin" ||
         option == "settle" || option == "json";
}

bool HasParameter(const Subcommand& subcommand, const std::string& parameter) {
  for (const char* own : subcommand.parameters) {
    if (parameter == own) return true;
  }
  return false;
}

// The services settle the payment by the trace and time it was sent with; the command line
// makes them itself when none are given, so that it can print them with every answer and the
// payment can be queried whatever the answer says.
bool IsService(Function function) {
  return function == Function::kPayService || function == Function::kPrepayService;
}

// 32 upper-case hexadecimal digits, random.
std::string NewTrace() {
  std::random_device random;
  std::string trace;
  for (int i = 0; i < 4; ++i) {
    char digits[16];
    // The zeros in front keep each group at eight digits: 0x1A2B becomes 00001A2B. Four groups
    // make the 32.
    std::snprintf(digits, sizeof digits, "%08X", static_cast<unsigned>(random()));
    trace += digits;
  }
  return trace;
}

// Only the two services have one. For the other functions ReportAnswer() gets none, and the note
// on a blank answer leaves out the advice to query.
struct Stamp {
  std::string trace;
  std::string time;
};

// Parameters where an absent option means "not given" (NULL) rather than the empty text.
bool MayBeNull(Function function, const std::string& parameter) {
  // These four are the functions that take the pair at all. Any other absent option, and any
  // option given empty, goes to the library as an empty text.
  const bool has_pay_fields = function == Function::kRefund || function == Function::kQuery ||
                              function == Function::kCancelPay || function == Function::kClosePay;
  return has_pay_fields && (parameter == "pay-trace" || parameter == "pay-time");
}

void PrintMainHelp() {
  std::cout << "usage: qevopay <subcommand> [options]\n\nsubcommands:\n";
  for (const Subcommand& subcommand : kSubcommands) {
    std::printf("  %-14s %s\n", subcommand.name, subcommand.summary);
  }
  std::printf("  %-14s %s\n", "log", "print a day's log file in UTF-8");
  std::printf("  %-14s %s\n", "recover", "after a crash: find and settle the day's open payments");
  std::cout << "\n'qevopay <subcommand> --help' (or -h, /?) lists a subcommand's options;\n"
               "'qevopay --version' shows the version.\n"
               "Exit status, by what the answer means for its function: 0 done (paid, QR code\n"
               "made, refunded, cancelled, closed), 3 outcome unknown (query before charging\n"
               "again), 4 not sent, 5 failed or refused, 6 too long; 2 a usage error, 1 any\n"
               "other error.\n";
}

void PrintSubcommandHelp(const Subcommand& subcommand) {
  std::cout << "usage: qevopay " << subcommand.name << " [options]\n"
            << subcommand.summary << "\n\noptions (UTF-8 texts; absent options are empty):\n";
  for (const char* parameter : subcommand.parameters) {
    std::cout << "  --" << parameter << " TEXT";
    if (MayBeNull(subcommand.function, parameter)) std::cout << "   (absent: not given)";
    const std::string name = parameter;
    if (IsService(subcommand.function) && (name == "terminal-trace" || name == "terminal-time")) {
      std::cout << "   (absent: made here)";
    }
    if (std::string(parameter) == "base-address") std::cout << "   (required)";
    std::cout << "\n";
  }
  std::cout << "  --access-token-file PATH   read the token from the first line of a file\n"
               "  --access-token-stdin       read the token from the first line of stdin\n";
  if (HasParameter(subcommand, "auth-no")) {
    std::cout << "  --auth-no-file PATH        read the payment code from a file of one line (at\n"
                 "                             most 64 bytes; no blank, BOM or second line)\n"
                 "  --auth-no-stdin            read the payment code from a line of stdin (the\n"
                 "                             second line when the token comes from stdin too)\n";
  }
  std::cout << "Anything on a command line is readable by every local user: give the token";
  std::cout << (HasParameter(subcommand, "auth-no") ? " and\nthe payment code" : "");
  std::cout << " from a file or from stdin. Each option may be given once.\n";
  if (IsService(subcommand.function)) {
    std::cout << "The payment's trace and time are printed first, as pay_trace=... pay_time=...,\n"
                 "so that it can be queried whatever the answer.\n";
  }
}

// The answer came from the gateway (or holds what it sent): its controls are escaped.
int ReportAnswer(const char* function, const char* library_answer,
                 const std::optional<Stamp>& stamp) {
  const char* trace = stamp ? stamp->trace.c_str() : "";
  // The library's own answers are GBK, the gateway's come in the local character set.
  const std::string answer = qevopay_cli::IsLibraryAnswer(function, library_answer)
                                 ? FromGbk(library_answer)
                                 : FromLocal(library_answer);
  if (answer.find_first_not_of(' ') == std::string::npos) {
    std::cout << "(blank answer: no outcome applied";
    if (stamp) {
      std::cout << "; query the payment by --pay-trace " << Printable(stamp->trace)
                << " --pay-time " << Printable(stamp->time);
    }
    std::cout << ")\n";
    return qevopay_cli::AnswerExitStatus(function, library_answer, trace);
  }
  if (cJSON* parsed = cJSON_Parse(answer.c_str())) {
    char* pretty = cJSON_Print(parsed);
    // cJSON writes non-ASCII bytes unchanged, so the UTF-8 text stays readable.
    std::cout << (pretty != nullptr ? PrintableLayout(pretty) : Printable(answer)) << "\n";
    cJSON_free(pretty);
    cJSON_Delete(parsed);
  } else {
    std::cout << Printable(answer) << "\n";
  }
  return qevopay_cli::AnswerExitStatus(function, library_answer, trace);
}

// The exported function's name, as the answers' table names it.
const char* FunctionName(Function function) {
  switch (function) {
    case Function::kBarcodePay:
      return "BarcodePay";
    case Function::kPrePay:
      return "PrePay";
    case Function::kRefund:
      return "Refund";
    case Function::kQuery:
      return "Query";
    case Function::kCancelPay:
      return "CancelPay";
    case Function::kClosePay:
      return "ClosePay";
    case Function::kPayService:
      return "PayService";
    case Function::kPrepayService:
      return "PrepayService";
  }
  return "";
}

// The indexes follow the parameter list of the chosen subcommand, nine, ten or twelve entries, so
// the caller must pass the list that belongs to the function. Only PrepayService uses qr_code; for
// the others it may be null.
const char* Call(Function function, const std::vector<const char*>& a, char* qr_code) {
  switch (function) {
    case Function::kBarcodePay:
      return BarcodePay(a[0], a[1], a[2], a[3], a[4], a[5], a[6], a[7], a[8]);
    case Function::kPrePay:
      return PrePay(a[0], a[1], a[2], a[3], a[4], a[5], a[6], a[7], a[8], a[9], a[10], a[11]);
    case Function::kRefund:
      return Refund(a[0], a[1], a[2], a[3], a[4], a[5], a[6], a[7], a[8], a[9]);
    case Function::kQuery:
      return Query(a[0], a[1], a[2], a[3], a[4], a[5], a[6], a[7], a[8]);
    case Function::kCancelPay:
      return CancelPay(a[0], a[1], a[2], a[3], a[4], a[5], a[6], a[7], a[8]);
    case Function::kClosePay:
      return ClosePay(a[0], a[1], a[2], a[3], a[4], a[5], a[6], a[7], a[8]);
    case Function::kPayService:
      return PayService(a[0], a[1], a[2], a[3], a[4], a[5], a[6], a[7], a[8]);
    case Function::kPrepayService:
      return PrepayService(a[0], a[1], a[2], a[3], a[4], a[5], a[6], a[7], a[8], a[9], a[10], a[11],
                           qr_code);
  }
  return nullptr;
}

// No value means that there was nothing left to read. An empty line is a value, and a last line
// without a newline is read like any other. Only this one line is consumed, so a second call on
// standard input gets the next one.
std::optional<std::string> FirstLine(std::istream& in) {
  std::string line;
  if (!std::getline(in, line)) return std::nullopt;
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

// The secret a whole file holds: one line, whose one LF or CR LF at the end is dropped. Whatever
// an editor or a careless copy adds (a byte order mark, a blank, a stray CR, an empty first
// line, a second line) would go out as part of the payment code: it is refused, with `reason`.
std::optional<std::string> WholeFileSecret(std::string text, std::string* reason) {
  const auto ends_with = [&text](std::string_view end) {
    return text.size() >= end.size() &&
           text.compare(text.size() - end.size(), end.size(), end) == 0;
  };
  if (text.size() > kMaxSecretFileBytes) {
    *reason = "it is over " + std::to_string(kMaxSecretFileBytes) + " bytes";
  } else if (text.rfind("\xEF\xBB\xBF", 0) == 0) {
    *reason = "it starts with a byte order mark";
  } else {
    text.resize(text.size() - (ends_with("\r\n") ? 2 : ends_with("\n") ? 1 : 0));
    const std::string_view first_line = std::string_view(text).substr(0, text.find('\n'));
    if (first_line.empty() || first_line == "\r") {
      *reason = "its first line is empty";
    } else if (first_line.size() < text.size()) {
      *reason = "it holds a second line";
    } else if (text.find('\r') != std::string::npos) {
      *reason = "it holds a CR inside its line";
    } else if (text.find_first_of(" \t\v\f") != std::string::npos) {
      *reason = "it holds a blank";
    } else if (text.find('\0') != std::string::npos) {
      *reason = "it holds a NUL byte";
    } else {
      return text;
    }
  }
  return std::nullopt;
}

// Splits "--name=value" and "--name value"; returns false on a malformed command line, a
// repeated option included: the last of two amounts must never win silently.
bool ParseOptions(int argc, char** argv, int first, std::map<std::string, std::string>* options,
                  std::string* error) {
  // Names are not checked here: the subcommands take what they know and refuse the rest. The loop
  // moves one further when a value stands in the next argument, so a value is never read as an
  // option.
  for (int i = first; i < argc; ++i) {
    std::string argument = argv[i];
    // The short forms are rewritten before the check for the two dashes, which they would fail.
    // Since values are skipped, "--attach -h" still means the text -h.
    if (argument == "-h" || argument == "/?") argument = "--help";
    if (argument.rfind("--", 0) != 0) {
      *error = "unexpected argument '" + argument + "'";
      return false;
    }
    argument.erase(0, 2);
    // The split is at the first equals sign, so the value may hold more of them: --attach=a=b
    // gives the name attach and the value a=b. Without one, find() returns npos and the whole
    // argument is the name.
    const size_t equals = argument.find('=');
    const std::string name = argument.substr(0, equals);
    // The check is on the bare name, so --total-fee=1 followed by --total-fee 100000 is caught
    // too.
    if (options->count(name) != 0) {
      *error = "option --" + name + " given more than once";
      return false;
    }
    if (equals != std::string::npos) {
      (*options)[name] = argument.substr(equals + 1);
    } else if (IsFlag(name)) {
      (*options)[name] = "";
    } else if (i + 1 < argc) {
      (*options)[name] = argv[++i];
    } else {
      *error = "option --" + name + " needs a value";
      return false;
    }
  }
  return true;
}

int RunOperation(const Subcommand& subcommand, std::map<std::string, std::string> options) {
  if (options.count("help")) {
    PrintSubcommandHelp(subcommand);
    return kGatewayAnswer;
  }
  for (const Secret& secret : kSecrets) {
    // A subcommand without the parameter leaves its sources to be refused as unknown options.
    if (!HasParameter(subcommand, secret.option)) continue;
    const bool from_file = options.count(secret.file_option) != 0;
    const bool from_stdin = options.count(secret.stdin_option) != 0;
    if (options.count(secret.option) + from_file + from_stdin > 1) {
      std::cerr << "qevopay " << subcommand.name << ": give only one of --" << secret.option
                << ", --" << secret.file_option << " and --" << secret.stdin_option << "\n";
      return kUsageError;
    }
    if (from_file && secret.whole_file) {
      const std::string& path = options[secret.file_option];
      std::string reason;
      // One byte over the bound tells a file that is too long.
      std::optional<std::string> text = ReadRegularFile(path, kMaxSecretFileBytes + 1, &reason);
      if (!text) {
        std::cerr << "qevopay " << subcommand.name << ": cannot read the " << secret.noun
                  << " from " << path << ": " << reason << "\n";
        return kUsageError;
      }
      const std::optional<std::string> value = WholeFileSecret(std::move(*text), &reason);
      if (!value) {
        std::cerr << "qevopay " << subcommand.name << ": the " << secret.noun << " file " << path
                  << " is refused: " << reason << "\n";
        return kUsageError;
      }
      options[secret.option] = *value;
      options.erase(secret.file_option);
    } else if (from_file) {
      std::ifstream file(options[secret.file_option]);
      const std::optional<std::string> value = file ? FirstLine(file) : std::nullopt;
      if (!value) {
        std::cerr << "qevopay " << subcommand.name << ": cannot read the " << secret.noun
                  << " from " << options[secret.file_option] << "\n";
        return kUsageError;
      }
      options[secret.option] = *value;
      options.erase(secret.file_option);
    } else if (from_stdin) {
      const std::optional<std::string> value = FirstLine(std::cin);
      if (!value) {
        std::cerr << "qevopay " << subcommand.name << ": no " << secret.noun
                  << " on standard input\n";
        return kUsageError;
      }
      options[secret.option] = *value;
      options.erase(secret.stdin_option);
    }
  }
  std::optional<Stamp> stamp;
  if (IsService(subcommand.function)) {
    stamp = Stamp{options["terminal-trace"], options["terminal-time"]};
    if (stamp->trace.empty()) options["terminal-trace"] = stamp->trace = NewTrace();
    if (stamp->time.empty()) options["terminal-time"] = stamp->time = LocalTimeText();
  }

  std::vector<std::string> local_values;
  std::vector<bool> given;
  for (const char* parameter : subcommand.parameters) {
    const auto option = options.find(parameter);
    given.push_back(option != options.end());
    local_values.push_back(option != options.end() ? ToLocal(option->second) : std::string());
    if (option != options.end()) options.erase(option);
  }
  if (!options.empty()) {
    std::cerr << "qevopay " << subcommand.name << ": unknown option --" << options.begin()->first
              << " (see --help)\n";
    return kUsageError;
  }
  if (local_values.back().empty()) {
    std::cerr << "qevopay " << subcommand.name << ": --base-address is required\n";
    return kUsageError;
  }
  std::vector<const char*> arguments;
  for (size_t i = 0; i < local_values.size(); ++i) {
    const bool null = !given[i] && MayBeNull(subcommand.function, subcommand.parameters[i]);
    arguments.push_back(null ? nullptr : local_values[i].c_str());
  }

  if (stamp) {
    // Printed before the call, so that an interrupted run shows it too.
    std::cout << "pay_trace=" << Printable(stamp->trace) << " pay_time=" << Printable(stamp->time)
              << "\n"
              << std::flush;
  }
  if (subcommand.function != Function::kPrepayService) {
    return ReportAnswer(FunctionName(subcommand.function),
                        Call(subcommand.function, arguments, nullptr), stamp);
  }

  // The service polls on a worker thread while this one shows the QR code once it is there.
  char qr_code[65] = {};
  std::atomic<const char*> answer{nullptr};
  std::thread worker([&] {
    answer.store(Call(Function::kPrepayService, arguments, qr_code), std::memory_order_release);
  });
  bool shown = false;
  while (answer.load(std::memory_order_acquire) == nullptr) {
    if (!shown && __atomic_load_n(qr_code, __ATOMIC_ACQUIRE) != 0) {
      ShowQrCode(FromLocal(qr_code));
      std::cout << "waiting for the customer to pay...\n" << std::flush;
      shown = true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  worker.join();
  if (!shown && qr_code[0] != 0) ShowQrCode(FromLocal(qr_code));
  return ReportAnswer("PrepayService", answer.load(), stamp);
}

// As in RunOperation(), the known options are taken out and anything left is refused.
int RunLog(std::map<std::string, std::string> options) {
  if (options.count("help")) {
    std::cout << "usage: qevopay log [--date yyyymmdd] [--log-root DIR] [--match TEXT]\n"
                 "Prints the day's log file (default: today) in UTF-8; with --match only the\n"
                 "lines that hold TEXT, such as a trace number or an order number.\n"
                 "Default log root: " QEVOPAY_LOG_ROOT "\n";
    return kGatewayAnswer;
  }
  std::string date = options.count("date") ? options["date"] : "";
  const std::string root = options.count("log-root") ? options["log-root"] : QEVOPAY_LOG_ROOT;
  const std::string match = options.count("match") ? options["match"] : "";
  options.erase("date");
  options.erase("log-root");
  options.erase("match");
  if (!options.empty()) {
    std::cerr << "qevopay log: unknown option --" << options.begin()->first << " (see --help)\n";
    return kUsageError;
  }
  // The time text starts with the date, so 20261225100000 gives 20261225. An empty --date means
  // today as well.
  if (date.empty()) date = LocalTimeText().substr(0, 8);
  // The digits go into a path, and this check keeps separators and dots out of it. It is no
  // calendar check: 20261399 passes and ends as a missing file.
  if (date.size() != 8 || date.find_first_not_of("0123456789") != std::string::npos) {
    std::cerr << "qevopay log: --date wants yyyymmdd\n";
    return kUsageError;
  }
  // For 20261224 this is 202612/20261224.log below the root.
  const std::string path =
      root + kPathSeparator + date.substr(0, 6) + kPathSeparator + date + ".log";
  std::ifstream file(path, std::ios::binary);
  if (!file) {
    std::cerr << "qevopay log: no log file " << path << "\n";
    return kToolError;
  }
  // Members of the log's group write the day file: its lines are printed with their controls
  // escaped, the line end as the platform stores it left out.
  std::string line;
  while (std::getline(file, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const std::string utf8 = FromLocal(line);
    // The search runs on the converted text, in which --match is given too, and before the
    // escaping, so an escape sequence added for the terminal cannot produce a hit.
    if (match.empty() || utf8.find(match) != std::string::npos) {
      std::cout << Printable(utf8) << "\n";
    }
  }
  return kGatewayAnswer;
}

}  // namespace

int main(int raw_argc, char** raw_argv) {
  std::vector<std::string> arguments = StartTerminal(raw_argc, raw_argv);
  std::vector<char*> pointers;
  for (std::string& argument : arguments) pointers.push_back(argument.data());
  pointers.push_back(nullptr);
  const int argc = static_cast<int>(arguments.size());
  char** argv = pointers.data();
  const std::string first = argc < 2 ? "" : argv[1];
  if (argc < 2 || first == "--help" || first == "-h" || first == "/?") {
    PrintMainHelp();
    return argc < 2 ? kUsageError : kGatewayAnswer;
  }
  if (first == "--version") {
    std::cout << "qevopay " QEVOPAY_VERSION_STRING "\n";
    return kGatewayAnswer;
  }
  const std::string name = argv[1];
  std::map<std::string, std::string> options;
  std::string error;
  if (!ParseOptions(argc, argv, 2, &options, &error)) {
    std::cerr << "qevopay " << name << ": " << error << "\n";
    return kUsageError;
  }
  if (name == "log") return RunLog(options);
  if (name == "recover") return qevopay_cli::RunRecover(options);
  for (const Subcommand& subcommand : kSubcommands) {
    if (name == subcommand.name) return RunOperation(subcommand, options);
  }
  std::cerr << "qevopay: unknown subcommand '" << name << "' (see qevopay --help)\n";
  return kUsageError;
}
