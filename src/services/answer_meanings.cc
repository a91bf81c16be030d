/*
 * Holds, for each exported function, the ordered rows that turn an answer into what the caller may
 * conclude from it. Small builders fill one row per kind of source, Table() lists the rows once,
 * and AnswerMeanings() lends them out as a span. Nothing here compares an answer with a row: the
 * caller does that and takes the first fitting row of its function, so the order of the rows
 * carries meaning. MeaningName() turns a conclusion into text and does not touch the table.
 */
#include "services/answer_meanings.h"

#include <array>

#include "gateway/answers.h"

namespace qevopay {

namespace {

using M = AnswerMeaning;

// Makes the row of one of the library's own texts. `kind` and `meaning` are separate because
// neither gives the other: the kind "transfer failed" goes with kUnknown, but "prepay failed" goes
// with kFailed.
AnswerMeaningRow Own(const char* function, const GbkText& text, const char* kind,
                     AnswerMeaning meaning, const char* note) {
  // The row keeps a view and no copy, so the GbkText passed in must live as long as the table. The
  // code fields stay nullptr, as a library text is recognised by its bytes and not by codes.
  return {.function = function,
          .source = AnswerSource::kLibrary,
          .text = text.str(),
          .kind = kind,
          .meaning = meaning,
          .note = note};
}

// Makes the row of a blank answer, for the two services only. The meaning is fixed at kUnknown
// because blanks tell nothing about the money, and no text is stored, since the source alone
// identifies the answer.
AnswerMeaningRow Blank(const char* function, const char* note) {
  return {.function = function,
          .source = AnswerSource::kBlank,
          .kind = "blank",
          .meaning = M::kUnknown,
          .note = note};
}

// Makes a row matched by the gateway's codes. A nullptr result_code after "01" catches the results
// that the rows above it did not name, so it must come after them: with "01" and "05", BarcodePay
// passes its four exact rows and ends at kUnknown. For "02" and "03" the result_code is not
// compared, so those rows pass nullptr. return_msg comes last with a default because a single row
// needs it.
AnswerMeaningRow Codes(const char* function, const char* return_code, const char* result_code,
                       AnswerMeaning meaning, const char* note, const char* return_msg = nullptr) {
  return {.function = function,
          .source = AnswerSource::kGateway,
          .return_code = return_code,
          .result_code = result_code,
          .return_msg = return_msg,
          .meaning = meaning,
          .note = note};
}

// A refusal that names the call's own terminal_trace.
AnswerMeaningRow OwnRefusal(const char* function, const char* note) {
  // The meaning can be fixed at kRefused because the trace ties the "02" to the payment or
  // prepayment itself. The same "02" with another trace may be a query's answer, and falls through
  // to the wider "02" row below, which says kUnknown.
  return {.function = function,
          .source = AnswerSource::kGateway,
          .return_code = "02",
          .echoes_call_trace = true,
          .meaning = M::kRefused,
          .note = note};
}

// Makes the row that closes each function's group. It must stay last there: it names no codes and
// takes whatever is left, so a row placed after it would not be reached.
AnswerMeaningRow Other(const char* function, const char* note) {
  return {
      .function = function, .source = AnswerSource::kOther, .meaning = M::kUnknown, .note = note};
}

// Shared by all eight functions, since the size check means the same for each: nothing went out.
constexpr const char* kTooLongNote =
    "a text does not fit the library's areas: refused before anything was sent";
// Used by every function except Query, whose own note says to ask again, as repeating a query
// changes nothing.
constexpr const char* kOtherNote =
    "codes no row names, no return_code, or no JSON (its first byte): query by the stamp";
// Query and PrepayService word this case themselves: the first is simply asked again, the second
// may also have its order closed.
constexpr const char* kBusyNote = "the gateway could not say (busy): query by the stamp";
constexpr const char* kNotFound = "订单信息不存在！";

// Built at first use and never destroyed (the rows hold nothing that needs it).
const auto& Table() {
  // std::to_array counts the rows, so adding one needs no size to be changed. Its place matters,
  // though: exact codes go before their nullptr row. In PayService the "02" rows run from narrow
  // to wide: first the one with kNotFound, then the payment's own refusal, then any other "02".
  // With the last one first, a plain refusal of the payment would read as kUnknown and the till
  // would query an order that was never charged.
  static const auto rows = std::to_array<AnswerMeaningRow>({
      // BarcodePay: one payment, answered as it came.
      Own("BarcodePay", kAnswerOutcomeUnknown, "unknown", M::kUnknown,
          "the request went out and no answer came: the payment may be taken; query it"),
      Own("BarcodePay", kAnswerNotSent03, "not sent", M::kNotSent,
          "the request never reached the gateway: nothing was charged"),
      Own("BarcodePay", kAnswerTooLong, "too long", M::kTooLong, kTooLongNote),
      Codes("BarcodePay", "01", "01", M::kPaid, "paid"),
      Codes("BarcodePay", "01", "02", M::kFailed, "the payment failed: nothing was charged"),
      Codes("BarcodePay", "01", "03", M::kUnknown, "the customer is still paying: query"),
      Codes("BarcodePay", "01", "99", M::kUnknown, "the gateway does not know yet: query"),
      Codes("BarcodePay", "01", nullptr, M::kUnknown, "no result the library knows: query"),
      Codes("BarcodePay", "02", nullptr, M::kRefused,
            "the gateway refused the payment: nothing was charged"),
      Codes("BarcodePay", "03", nullptr, M::kUnknown, kBusyNote),
      Other("BarcodePay", kOtherNote),

      // PrePay: makes the order and its QR code; the customer pays later.
      Own("PrePay", kAnswerOutcomeUnknown, "unknown", M::kUnknown,
          "no answer came: an order may stand at the gateway, with a QR code the till never "
          "got; close it by the stamp"),
      Own("PrePay", kAnswerNotSent04, "not sent", M::kNotSent,
          "the request never reached the gateway: no order was made"),
      Own("PrePay", kAnswerTooLong, "too long", M::kTooLong, kTooLongNote),
      Codes("PrePay", "01", "01", M::kQrCodeMade,
            "the QR code is made (qr_code): nothing is paid yet; query until it is"),
      Codes("PrePay", "01", "02", M::kFailed, "the prepayment failed: no QR code"),
      Codes("PrePay", "01", nullptr, M::kUnknown, "no result the library knows: query"),
      Codes("PrePay", "02", nullptr, M::kRefused, "the gateway refused the prepayment"),
      Codes("PrePay", "03", nullptr, M::kUnknown, kBusyNote),
      Other("PrePay", kOtherNote),

      // Query: tells the state of the order asked about and changes nothing.
      Own("Query", kAnswerOutcomeUnknown, "unknown", M::kUnknown,
          "the query's answer was lost: ask again"),
      Own("Query", kAnswerNotSent03, "not sent", M::kNotSent,
          "the query never reached the gateway: ask again"),
      Own("Query", kAnswerTooLong, "too long", M::kTooLong, kTooLongNote),
      Codes("Query", "01", "01", M::kPaid, "the order asked about is paid"),
      Codes("Query", "01", "02", M::kFailed,
            "the order asked about is not paid: failed, closed or cancelled"),
      Codes("Query", "01", "03", M::kUnknown, "the customer is still paying: ask again"),
      Codes("Query", "01", "99", M::kUnknown, "the gateway does not know yet: ask again"),
      Codes("Query", "01", nullptr, M::kUnknown, "no result the library knows: ask again"),
      Codes("Query", "02", nullptr, M::kRefused,
            "the query was refused; \"订单信息不存在！\" right after a payment says nothing "
            "yet: ask again"),
      Codes("Query", "03", nullptr, M::kUnknown, "the gateway could not say (busy): ask again"),
      Other("Query", "codes no row names, no return_code, or no JSON: ask again"),

      // CancelPay, ClosePay, Refund: one change of an order; any transfer failure is one text.
      Own("CancelPay", kAnswerTransferFailed, "transfer failed", M::kUnknown,
          "the transfer failed, before or after the request went out: query the order before "
          "repeating"),
      Own("CancelPay", kAnswerTooLong, "too long", M::kTooLong, kTooLongNote),
      Codes("CancelPay", "01", "01", M::kDone, "cancelled"),
      Codes("CancelPay", "01", "02", M::kFailed, "not cancelled"),
      Codes("CancelPay", "01", nullptr, M::kUnknown, "no result the library knows: query"),
      Codes("CancelPay", "02", nullptr, M::kRefused, "the gateway refused the cancel"),
      Codes("CancelPay", "03", nullptr, M::kUnknown, kBusyNote),
      Other("CancelPay", kOtherNote),

      Own("ClosePay", kAnswerTransferFailed, "transfer failed", M::kUnknown,
          "the transfer failed, before or after the request went out: query the order before "
          "repeating"),
      Own("ClosePay", kAnswerTooLong, "too long", M::kTooLong, kTooLongNote),
      Codes("ClosePay", "01", "01", M::kDone, "closed"),
      Codes("ClosePay", "01", "02", M::kFailed, "not closed"),
      Codes("ClosePay", "01", nullptr, M::kUnknown, "no result the library knows: query"),
      Codes("ClosePay", "02", nullptr, M::kRefused, "the gateway refused the close"),
      Codes("ClosePay", "03", nullptr, M::kUnknown, kBusyNote),
      Other("ClosePay", kOtherNote),

      Own("Refund", kAnswerTransferFailed, "transfer failed", M::kUnknown,
          "the transfer failed, before or after the request went out: query the order before "
          "repeating"),
      Own("Refund", kAnswerTooLong, "too long", M::kTooLong, kTooLongNote),
      Codes("Refund", "01", "01", M::kDone, "refunded"),
      Codes("Refund", "01", "02", M::kFailed, "not refunded"),
      Codes("Refund", "01", nullptr, M::kUnknown, "no result the library knows: query"),
      Codes("Refund", "02", nullptr, M::kRefused, "the gateway refused the refund"),
      Codes("Refund", "03", nullptr, M::kUnknown, kBusyNote),
      Other("Refund", kOtherNote),

      // PayService: its answer is the payment's or the last query's. Once the payment may
      // have gone out, no text says "not sent".
      Own("PayService", kAnswerOutcomeUnknown, "unknown", M::kUnknown,
          "no answer came to the payment or the last query, or the gateway could not be "
          "reached after the payment: query it"),
      Own("PayService", kAnswerNotSent04, "not sent", M::kNotSent,
          "the payment itself never reached the gateway: nothing was charged"),
      Own("PayService", kAnswerNotSent03, "unknown", M::kUnknown,
          "a query never reached the gateway, after a payment that may have: query it"),
      Own("PayService", kAnswerTooLong, "too long", M::kTooLong, kTooLongNote),
      Blank("PayService",
            "none of the service's outcomes applied (a payment answered \"01\" with an unknown "
            "result_code): query by the stamp"),
      Codes("PayService", "01", "01", M::kPaid, "paid"),
      Codes("PayService", "01", "02", M::kFailed, "the payment failed: nothing was charged"),
      Codes("PayService", "01", "03", M::kUnknown,
            "still paying when the polling's budget ran out: query"),
      Codes("PayService", "01", "99", M::kUnknown,
            "the gateway does not know yet (a payment's \"99\" comes back at once): query"),
      Codes("PayService", "01", nullptr, M::kUnknown, "no result the library knows: query"),
      Codes("PayService", "02", nullptr, M::kUnknown,
            "the queries found no order within the polling's budget, after a payment whose "
            "answer was lost: query again",
            kNotFound),
      OwnRefusal("PayService",
                 "the gateway refused the payment (its answer names the payment's "
                 "terminal_trace): nothing was charged"),
      Codes("PayService", "02", nullptr, M::kUnknown,
            "a query refused after a payment that may have gone out, or a refusal that does "
            "not name the payment's terminal_trace: query by the stamp"),
      Codes("PayService", "03", nullptr, M::kUnknown, kBusyNote),
      Other("PayService", kOtherNote),

      // PrepayService: its answer is the prepayment's or the last query's. Once the QR code
      // is out, the customer may pay it whatever a query said.
      Own("PrepayService", kAnswerOutcomeUnknown, "unknown", M::kUnknown,
          "no answer came, or the gateway could not be reached after the prepayment: the "
          "customer may pay the code; query or close the order by the stamp"),
      Own("PrepayService", kAnswerNotSent03, "unknown", M::kUnknown,
          "a query never reached the gateway after the QR code was handed out: the customer "
          "may pay it; query or close the order by the stamp"),
      Own("PrepayService", kAnswerTooLong, "too long", M::kTooLong, kTooLongNote),
      Own("PrepayService", kAnswerPrepayFailedNoReturnCode, "prepay failed", M::kFailed,
          "the prepayment answered without return_code: no QR code was handed out, so "
          "nothing can be paid"),
      Own("PrepayService", kAnswerPrepayFailedReturnCode03, "prepay failed", M::kFailed,
          "the prepayment's answer was lost or the gateway was busy: no QR code was handed "
          "out, so nothing can be paid"),
      Blank("PrepayService",
            "the prepayment did not come back as the service knows it (not sent, a return_code "
            "it does not know, or \"01\" without result_code): no QR code was handed out; close "
            "the order by the stamp"),
      Codes("PrepayService", "01", "01", M::kPaid, "paid"),
      Codes("PrepayService", "01", "02", M::kFailed,
            "the prepayment or the payment failed: nothing was charged"),
      Codes("PrepayService", "01", "03", M::kUnknown,
            "the customer may still pay the code (the polling's budget ran out): query or "
            "close the order by the stamp"),
      Codes("PrepayService", "01", "99", M::kUnknown,
            "the gateway does not know yet: query or close the order by the stamp"),
      Codes("PrepayService", "01", nullptr, M::kUnknown,
            "no result the library knows: query or close the order by the stamp"),
      OwnRefusal("PrepayService",
                 "the gateway refused the prepayment (its answer names the prepayment's "
                 "terminal_trace): no QR code was handed out"),
      Codes("PrepayService", "02", nullptr, M::kUnknown,
            "a query refused after the QR code was handed out (the customer may still pay it), "
            "or a refusal that does not name the prepayment's terminal_trace: close the order "
            "by the stamp"),
      Codes("PrepayService", "03", nullptr, M::kUnknown,
            "the gateway could not say (busy): query or close the order by the stamp"),
      Other("PrepayService", kOtherNote),
  });
  // Returns a reference to the static array, so spans and pointers into the rows stay valid after
  // the call.
  return rows;
}

}  // namespace

// The std::array converts to a span over all functions' rows, so a caller has to pick out its own
// function's rows before taking the first match.
std::span<const AnswerMeaningRow> AnswerMeanings() { return Table(); }

// Gives the text of a conclusion as a string literal, which the caller neither frees nor copies.
// These names are not the rows' `kind`: kUnknown is "outcome unknown" here, while a library text's
// kind is "unknown".
const char* MeaningName(AnswerMeaning meaning) {
  // There is no default case, so a compiler that checks switches over enums can point out a new
  // enumerator that has no name yet.
  switch (meaning) {
    case AnswerMeaning::kPaid:
      return "paid";
    // Comes only from PrePay's "01" with "01". PrepayService gives the same codes kPaid, because
    // it goes on to query the payment.
    case AnswerMeaning::kQrCodeMade:
      return "QR code made";
    // Kept apart from "paid" because "01" with "01" from Refund, CancelPay or ClosePay reports a
    // change to an order and not money taken.
    case AnswerMeaning::kDone:
      return "done";
    // Each function's "01" with "02" ends here, as do PrepayService's two prepay-failed texts,
    // after which no QR code was handed out.
    case AnswerMeaning::kFailed:
      return "failed";
    // From the services this needs the call's own trace in the answer; from the six single
    // operations any "02" is enough.
    case AnswerMeaning::kRefused:
      return "refused";
    case AnswerMeaning::kUnknown:
      return "outcome unknown";
    // CancelPay, ClosePay and Refund have no such row: their one transfer text does not tell
    // whether the request went out, so they report kUnknown.
    case AnswerMeaning::kNotSent:
      return "not sent";
    case AnswerMeaning::kTooLong:
      return "too long";
  }
  // Reached only by a value outside the enumerators. It gets the cautious name, which claims
  // neither success nor failure.
  return "outcome unknown";
}

}  // namespace qevopay
