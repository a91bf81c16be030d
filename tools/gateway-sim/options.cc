/*
 * Turns the command line into an Options value or a one-line error, and builds the help text.
 * ParseOptions walks the arguments once from left to right and writes each value straight into the
 * result; numbers pass through ParseInt, and ReadMerchantFile appends to the same list that
 * --merchant fills. The first mistake ends the walk, so the options returned beside an error may
 * be only partly filled. The merchant list is checked after the walk, when both of its sources
 * have been read, and not at all when help or the version is asked for.
 */
#include "options.h"

#include <charconv>
#include <fstream>
#include <set>
#include <sstream>

#include "scenario.h"

namespace qevopay::gateway_sim {
namespace {

// The whole text must be one decimal number within low..high: "80x" is refused because parsing
// stops before the end, and "", "+80" and " 80" because from_chars skips neither blanks nor a plus
// sign. On failure `value` keeps what it held.
bool ParseInt(std::string_view text, int low, int high, int& value) {
  int parsed = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), parsed);
  if (error != std::errc() || end != text.data() + text.size() || parsed < low || parsed > high) {
    return false;
  }
  value = parsed;
  return true;
}

// The result is a view into the caller's text, so it lives no longer than that text.
std::string_view Trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  // A file with CRLF line ends can leave "\r" at the end of a line; kept, it would become part of
  // the token.
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r')) {
    text.remove_suffix(1);
  }
  return text;
}

}  // namespace

// The defaults and ranges in this text repeat those of Options and of the ParseInt calls below, so
// a change to either has to be made here too.
std::string UsageText() {
  return std::string(
             "Usage: qevopay-gateway [options]\n"
             "A gateway simulator for the scan-to-pay client: serves the six operations on\n"
             "POST /qevo/pay/110/barcodepay, /qevo/pay/100/prepay, /qevo/pay/110/refund,\n"
             "/qevo/pay/110/query, /qevo/pay/110/cancel and /qevo/pay/110/close, checks key_sign\n"
             "and keeps the orders in memory. The first line on standard output is the address,\n"
             "\"listening on http://HOST:PORT\"; then one line per request unless --quiet.\n"
             "A request must arrive whole within 5 s of its connection, with a head of at most\n"
             "16 KiB and a body of at most 64 KiB however it is sent (HTTP 413 beyond).\n"
             "\n"
             "Options:\n"
             "  --host HOST               address to bind (default 127.0.0.1)\n"
             "  --port PORT               port to bind, 0 for a free one (default 8080)\n"
             "  --merchant NO:TOKEN       a merchant and its access_token (repeatable)\n"
             "  --merchant-file PATH      merchants from lines \"NO TOKEN\" (keeps tokens out of\n"
             "                            the shell history; # starts a comment line)\n"
             "  --prepay-paid-after N     queries a prepaid order answers not paid (03) before\n"
             "                            it is paid (default 1)\n"
             "  --hold-seconds S          how long scenario 23 holds its answer (paying, 03)\n"
             "                            before it sends it (1-3600, default 30): from 20 up\n"
             "                            the client has given up by then, under 20 it reads\n"
             "                            the late answer as paying; for a fast lost answer\n"
             "                            use scenario 19\n"
             "  --request-log FILE        append one JSON line per request to FILE: path,\n"
             "                            members (auth_no masked), HTTP status, reply; FILE\n"
             "                            must be a regular file of one name, not a link (a\n"
             "                            new one is made 0600)\n"
             "  --ascii-json              write non-ASCII characters of answers as \\u escapes\n"
             "  --quiet                   no line per request\n"
             "  -h, --help, /?            this text\n"
             "  --version                 the simulator's version\n"
             "\n") +
         kScenarioHelp +
         "\n"
         "Stops on SIGINT or SIGTERM (Ctrl+C on Windows) with exit status 0; a bad command line\n"
         "or a request log that cannot be written exits with 2, an address that cannot be bound\n"
         "with 1.\n";
}

// Lines are appended as they are read: after an error, the merchants of the lines before it are
// still in the list.
std::string ReadMerchantFile(const std::string& path, std::vector<Merchant>& merchants) {
  std::ifstream file(path);
  if (!file) return "cannot read merchant file " + path;
  std::string line;
  int number = 0;
  while (std::getline(file, line)) {
    // Blank and comment lines count too, so the number in an error is the one an editor shows.
    ++number;
    std::string_view text = Trim(line);
    if (text.empty() || text.front() == '#') continue;
    // "M1 \t t1" splits at 2 into "M1" and, once trimmed, "t1". Without a blank, npos makes the
    // number the whole line and the token stays empty, which is refused below.
    std::size_t blank = text.find_first_of(" \t");
    std::string_view merchant_no = text.substr(0, blank);
    std::string_view token =
        blank == std::string_view::npos ? std::string_view() : Trim(text.substr(blank));
    // A blank inside the token means a third word, so "M1 t1 # note" is an error, not a line with
    // a comment. The message quotes the expected form rather than the line, which may hold a
    // token.
    if (merchant_no.empty() || token.empty() || token.find_first_of(" \t") != token.npos) {
      return path + ":" + std::to_string(number) + ": expected \"MERCHANT_NO TOKEN\"";
    }
    // Both views point into `line`, which the next getline overwrites, hence the copies.
    merchants.push_back({std::string(merchant_no), std::string(token)});
  }
  // getline ends the loop at the end of the file and on a read error alike; bad() tells them
  // apart.
  if (file.bad()) return "cannot read merchant file " + path;
  return {};
}

ParsedOptions ParseOptions(int argc, const char* const* argv) {
  ParsedOptions parsed;
  Options& options = parsed.options;
  for (int i = 1; i < argc; ++i) {
    std::string_view argument = argv[i] != nullptr ? argv[i] : "";
    // The flags are compared as whole arguments, so "--quiet=1" matches none of them and ends as
    // an unknown option.
    if (argument == "-h" || argument == "--help" || argument == "/?") {
      options.help = true;
      continue;
    }
    if (argument == "--version") {
      options.version = true;
      continue;
    }
    if (argument == "--ascii-json") {
      options.ascii_json = true;
      continue;
    }
    if (argument == "--quiet") {
      options.quiet = true;
      continue;
    }
    std::string_view name = argument;
    std::string_view value;
    bool has_value = false;
    // The split is at the first "=", so "--request-log=a=b" gives the value "a=b".
    if (std::size_t equals = argument.find('=');
        argument.rfind("--", 0) == 0 && equals != argument.npos) {
      name = argument.substr(0, equals);
      value = argument.substr(equals + 1);
      has_value = true;
    }
    bool takes_value = name == "--host" || name == "--port" || name == "--merchant" ||
                       name == "--merchant-file" || name == "--prepay-paid-after" ||
                       name == "--hold-seconds" || name == "--request-log";
    if (!takes_value) {
      // Only the name is shown: a misspelt merchant option written with "=" would otherwise print
      // its token.
      parsed.error = "unknown option " + std::string(name);
      return parsed;
    }
    if (!has_value) {
      if (i + 1 >= argc || argv[i + 1] == nullptr) {
        parsed.error = "option " + std::string(name) + " needs a value";
        return parsed;
      }
      // Advancing `i` keeps the loop from reading the value as an option of its own.
      value = argv[++i];
    }
    if (name == "--host") {
      // "--host=" gets this far because it does have a value, an empty one.
      if (value.empty()) {
        parsed.error = "option --host needs a value";
        return parsed;
      }
      options.host = value;
    } else if (name == "--port") {
      if (!ParseInt(value, 0, 65535, options.port)) {
        parsed.error = "--port takes a number from 0 to 65535, not \"" + std::string(value) + "\"";
        return parsed;
      }
    } else if (name == "--prepay-paid-after") {
      if (!ParseInt(value, 0, 1000, options.prepay_paid_after)) {
        parsed.error = "--prepay-paid-after takes a number from 0 to 1000";
        return parsed;
      }
    } else if (name == "--hold-seconds") {
      if (!ParseInt(value, 1, 3600, options.hold_seconds)) {
        parsed.error = "--hold-seconds takes a number from 1 to 3600";
        return parsed;
      }
    } else if (name == "--request-log") {
      if (value.empty()) {
        parsed.error = "option --request-log needs a value";
        return parsed;
      }
      options.request_log = value;
    } else if (name == "--merchant") {
      // The first colon separates, so a token may hold colons: "M1:a:b" is merchant M1 with token
      // "a:b". "M1:" and ":t1" are refused without repeating the argument.
      std::size_t colon = value.find(':');
      if (colon == value.npos || colon == 0 || colon + 1 == value.size()) {
        parsed.error = "--merchant takes MERCHANT_NO:TOKEN";
        return parsed;
      }
      options.merchants.push_back(
          {std::string(value.substr(0, colon)), std::string(value.substr(colon + 1))});
    } else {  // --merchant-file
      if (std::string error = ReadMerchantFile(std::string(value), options.merchants);
          !error.empty()) {
        parsed.error = error;
        return parsed;
      }
    }
  }
  // Help and version need no merchant, but a bad option anywhere on the line has already returned
  // its error.
  if (options.help || options.version) return parsed;
  std::set<std::string> seen;
  for (const Merchant& merchant : options.merchants) {
    // insert reports false for a number already in the set, whether it came from --merchant or
    // from a file.
    if (!seen.insert(merchant.merchant_no).second) {
      parsed.error = "merchant " + merchant.merchant_no + " is given twice";
      return parsed;
    }
  }
  if (options.merchants.empty()) {
    parsed.error = "no merchant: give --merchant NO:TOKEN or --merchant-file PATH";
  }
  return parsed;
}

}  // namespace qevopay::gateway_sim
