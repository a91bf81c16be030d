/*
 * Turns a payment code into a plan for one payment: how to answer it, how many later queries find
 * it open, what those are told and how it ends. ChooseScenario starts from the declined defaults
 * of Scenario, reads digits through DigitAt, and lets a switch on the first two fill in the
 * answers. Nothing is remembered between calls, so counting the queries down is left to the
 * caller. The help text describes the same table by hand, so a change to the switch needs the same
 * change there.
 */
#include "scenario.h"

namespace qevopay::gateway_sim {

// A const array at namespace scope is local to its source file by default; the extern declaration
// in the included header is what makes it visible to others.
const char kScenarioHelp[] =
    "Payment codes (auth_no of barcodepay) choose what happens. The first two digits pick the\n"
    "scenario, digits 3-4 (NN, 00-99) count the queries that still find the order open, and a\n"
    "code ending in 9999 settles as failed (result_code 02) instead of paid (result_code 01):\n"
    "  28...     answered at once: paid (result_code 01), or failed (02) for ...9999\n"
    "  29NN...   result_code 03 (paying); NN queries answer 03, the next one finds it settled\n"
    "  27NN...   result_code 99 (unknown); NN queries answer 99, then settled\n"
    "  26NN...   return_code 01 without result_code; NN queries answer 03, then settled\n"
    "  25NN...   return_code 03 (gateway busy); NN queries answer 03, then settled\n"
    "  24NN...   HTTP 200 text/plain \"OK\", no JSON; NN queries answer 03, then settled\n"
    "  23NN...   held: result_code 03 (paying) is sent only after --hold-seconds, when a client\n"
    "            that waits 20 s has given up; NN queries answer 03, then settled\n"
    "  22NN...   HTTP 500 with return_code 03; NN queries answer 03, then settled\n"
    "  21NN...   text/plain \"OK\" to the payment and to the next NN queries, then settled\n"
    "  20NN...   return_code 03; NN queries answer 02 \"订单信息不存在！\", then settled\n"
    "  19NN...   dropped: the connection is closed without an answer once the payment is\n"
    "            read (the client's outcome is unknown at once); NN queries answer 03, then\n"
    "            settled\n"
    "  other     return_code 02 \"付款码无效\", no order is made\n"
    "Example: 290300000000000000 answers paying, then 3 queries answer paying, the 4th paid.\n"
    "A prepaid order answers 03 (not paid yet) to --prepay-paid-after queries, then is paid.\n";

namespace {

// Returns -1 both past the end and for a non-digit, so callers can read any position of a short or
// empty code without checking its length.
int DigitAt(std::string_view text, std::size_t at) {
  return at < text.size() && text[at] >= '0' && text[at] <= '9' ? text[at] - '0' : -1;
}

}  // namespace

Scenario ChooseScenario(std::string_view auth_no) {
  Scenario scenario;
  int first = DigitAt(auth_no, 0);
  int second = DigitAt(auth_no, 1);
  if (first < 0 || second < 0) return scenario;  // declined
  int tens = DigitAt(auth_no, 2);
  int ones = DigitAt(auth_no, 3);
  // Both digits must be present, otherwise the count is 0: "2903..." gives 0 * 10 + 3 = 3, while
  // "29" or "29x3" gives 0.
  scenario.pending_queries = tens >= 0 && ones >= 0 ? tens * 10 + ones : 0;
  // The length test comes first because size() - 4 would wrap around on a shorter code and make
  // substr throw.
  scenario.fails = auth_no.size() > 4 && auth_no.substr(auth_no.size() - 4) == "9999";
  switch (first * 10 + second) {
    case 28:
      scenario.payment = PaymentAnswer::kPaid;
      // The order is settled at once, so digits three and four are ignored: "2805..." would
      // otherwise keep 5 queries pending. The 9999 ending still counts.
      scenario.pending_queries = 0;
      break;
    case 29:
      // Cases that do not set pending keep its default, kPaying.
      scenario.payment = PaymentAnswer::kPaying;
      break;
    case 27:
      scenario.payment = PaymentAnswer::kUnknown;
      scenario.pending = PendingAnswer::kUnknown;
      break;
    case 26:
      scenario.payment = PaymentAnswer::kNoResultCode;
      break;
    case 25:
      scenario.payment = PaymentAnswer::kGatewayBusy;
      break;
    case 24:
      scenario.payment = PaymentAnswer::kPlainOk;
      break;
    case 23:
      scenario.payment = PaymentAnswer::kNoAnswer;
      break;
    case 22:
      scenario.payment = PaymentAnswer::kServerError;
      break;
    case 19:
      scenario.payment = PaymentAnswer::kDropped;
      break;
    case 21:
      // Same first answer as 24; only the answer to pending queries differs.
      scenario.payment = PaymentAnswer::kPlainOk;
      scenario.pending = PendingAnswer::kPlainOk;
      break;
    case 20:
      scenario.payment = PaymentAnswer::kGatewayBusy;
      scenario.pending = PendingAnswer::kNotFound;
      break;
    default:
      // Drops the count and the failure flag read above, so "1345...9999" comes back as a plain
      // decline and not with 45 pending queries.
      scenario = Scenario{};
      break;
  }
  return scenario;
}

}  // namespace qevopay::gateway_sim
