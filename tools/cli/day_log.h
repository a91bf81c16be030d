// The reader behind `qevopay recover`: which payments and prepayments the day's log shows going
// out, and which of them already have a settled outcome tied to them in the log.
//
// The log is read, never written: its lines stay what the library makes them. Lines of several
// tills and threads lie in one file in any order, so nothing here relies on the order of lines;
// a line is tied to a payment only by what it holds (the payment's terminal_id, trace and time,
// the out_trade_no the gateway gave it, or the trace of a query that names it).
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qevopay_cli {

// One payment or prepayment whose request line is in the log.
struct LoggedPayment {
  // The function that sent it: "BarcodePay", "PayService", "PrePay" or "PrepayService".
  std::string function;
  std::string merchant_no;
  std::string terminal_id;
  std::string terminal_trace;
  std::string terminal_time;
  std::string total_fee;
  // The out_trade_no the gateway gave it, as an answer tied to it says; empty when none did.
  std::string out_trade_no;
  // The request line's own time ("yyyy-mm-dd hh:mm:ss.mmm").
  std::string sent_at;
  // What the last answer tied to it meant ("paid", "QR code made", "outcome unknown", ...), or
  // "no answer" when none is tied to it.
  std::string log_knew;
  // Empty while the log holds no settled outcome for it; otherwise that outcome: "paid",
  // "failed", "refused", "cancelled" or "closed".
  std::string settled;

  bool barcode() const { return function == "BarcodePay" || function == "PayService"; }
};

// Checks a prepayment request's key_sign: true when `key_sign` is the signature of
// `sign_text` (UTF-8, closed by the merchant's token by the checker).
using SignCheck = std::function<bool(std::string_view sign_text, std::string_view key_sign)>;

struct DayLogReading {
  std::vector<LoggedPayment> payments;  // in the order of their request lines
  int lines = 0;                        // lines read, from every file
  int refused_lines = 0;  // lines that are no line of the library's (controls, a forged request)
};

class DayLogReader {
 public:
  // Payments of `merchant_no` whose request line is stamped on `date` (yyyymmdd); with a
  // non-empty `terminal_id` only that till's.
  DayLogReader(std::string date, std::string merchant_no, std::string terminal_id,
               SignCheck sign_check);

  // One line in UTF-8, its line end removed. Lines of the neighbouring days' files are added
  // too: a call that spans midnight, or a clock stepped back across it, leaves its lines in
  // two files.
  void AddLine(std::string_view line);

  DayLogReading Finish() const;

 private:
  // A request line: a payment's, or a lookup's (Query, CancelPay, ClosePay, the services'
  // queries) that names a payment by out_trade_no or by pay_trace and pay_time.
  struct Request {
    std::string function;
    std::string sent_at;
    std::string merchant_no, terminal_id, terminal_trace, terminal_time, total_fee;
    std::string out_trade_no, pay_trace, pay_time;  // lookups only
    bool payment = false;
  };
  // An answer line: the function whose answer it is, its string members, the line it stands
  // on and its stamp, and whether the library then wrote its unknown-outcome answer for the
  // same function: after a redirect re-posted a payment, the gateway's answer is logged right
  // before that failure line and says nothing for sure.
  struct Answer {
    std::string function;
    std::vector<std::pair<std::string, std::string>> members;
    int line = 0;
    std::string stamp;
    bool then_unknown = false;
  };

  std::string date_;
  std::string merchant_no_;
  std::string terminal_id_;
  SignCheck sign_check_;
  std::vector<Request> requests_;
  std::vector<Answer> answers_;
  int lines_ = 0;
  int refused_lines_ = 0;
};

}  // namespace qevopay_cli
