// The command line of qevopay-gateway.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "gateway.h"

namespace qevopay::gateway_sim {

struct Options {
  std::string host = "127.0.0.1";
  int port = 8080;
  std::vector<Merchant> merchants;
  int prepay_paid_after = 1;
  int hold_seconds = 30;
  std::string request_log;  // --request-log FILE; empty when not given
  bool ascii_json = false;
  bool quiet = false;
  bool help = false;
  bool version = false;
};

struct ParsedOptions {
  Options options;
  std::string error;  // one line for standard error; empty when the command line is good
};

// Parses argv[1..argc-1]; merchant files are read here. Options take their value as the next
// argument or after "=". Messages never show an access_token.
ParsedOptions ParseOptions(int argc, const char* const* argv);

// Adds the merchants of a file of lines "MERCHANT_NO TOKEN" (blank lines and lines starting
// with "#" are skipped). Returns "" or what is wrong, naming the line.
std::string ReadMerchantFile(const std::string& path, std::vector<Merchant>& merchants);

// The text of --help.
std::string UsageText();

}  // namespace qevopay::gateway_sim
