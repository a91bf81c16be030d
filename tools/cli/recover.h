// `qevopay recover`: after a till died mid-call, finds in the day's log every payment and
// prepayment it sent whose outcome the log does not settle, asks the gateway about each, and
// with --settle reverses or closes those still open.
#pragma once

#include <map>
#include <string>

namespace qevopay_cli {

// Exit statuses of recover besides 0 (every payment of the day settled), 1 (no day file, a
// file it cannot read) and 2 (a usage error, a missing token).
enum RecoverStatus {
  kRecoverStillOpen = 7,    // some payment is still open at the gateway
  kRecoverNotAnswered = 8,  // the gateway could not be asked about some payment
};

void PrintRecoverHelp();

// `options` as the command line gave them, by name without "--".
int RunRecover(std::map<std::string, std::string> options);

}  // namespace qevopay_cli
