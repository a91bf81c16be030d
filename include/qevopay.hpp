// qevopay.hpp: the eight functions of qevopay.h for C++17 callers, header-only.
//
// - Texts in and out are UTF-8. Before a call every text is converted to the library's
//   character set (GBK; on Windows the system's ANSI code page), and each answer back: a
//   character the target cannot hold becomes "?", a byte that is not valid UTF-8 one "?", a
//   byte that is not valid GBK U+FFFD. (The library sends PrePay's order_body, notify_url and
//   attach and PrepayService's goods_detail in those GBK bytes, as the gateway reads them.)
// - std::nullopt is "not given" (a null pointer); every other value is sent as it is, the empty
//   text included.
// - A text holding a NUL character is refused with std::invalid_argument naming the parameter
//   ("qevopay: auth_no holds a NUL character"), before anything is sent: the C functions end
//   each text at its NUL, so the rest would be lost silently (another payment code, another
//   trace). The Client's constructor refuses its texts so.
// - Every call carries a Stamp, its terminal_trace and terminal_time: the caller's own or one
//   the client makes. Each Answer holds the stamp it was sent with, so an uncertain payment can
//   always be followed by a query with that stamp as pay_trace and pay_time (query(stamp)).
// - Answer::kind tells the gateway's answers from the library's own ones, read by their exact
//   text and the function that gave them; Answer::meaning says what the answer means for that
//   function, as the library's table of answers per function (README) does. kind, meaning, ok,
//   paid and uncertain mean what they mean in the Python package.
// - A Client may be used from any number of threads at once; each call blocks its thread as the
//   C function does (one transfer of at most 20 seconds; the services while they poll).
// - Nothing is freed: the library's answers stay valid for the process, the Answer keeps a
//   UTF-8 copy.
//
// On Linux link with -lqevopay (pkg-config qevopay, or CMake's qevopay::qevopay); the
// conversions use glibc's iconv. On Windows link the import library; the conversions use
// MultiByteToWideChar and WideCharToMultiByte.
#ifndef QEVOPAY_HPP_
#define QEVOPAY_HPP_

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <exception>
#include <functional>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "qevopay.h"

#if defined(_WIN32)
#include <windows.h>
#else
#include <iconv.h>
#endif

namespace qevopay {

// An amount in fen (1/100 yuan), sent as its decimal digits. Never a floating-point number.
class Fen {
 public:
  constexpr explicit Fen(std::uint64_t fen) : fen_(fen) {}
  // The amount a text of decimal digits (1 to 19 of them) stands for, or nullopt.
  static std::optional<Fen> parse(std::string_view digits) {
    if (digits.empty() || digits.size() > 19) return std::nullopt;
    std::uint64_t fen = 0;
    for (const char digit : digits) {
      if (digit < '0' || digit > '9') return std::nullopt;
      fen = fen * 10 + static_cast<std::uint64_t>(digit - '0');
    }
    return Fen(fen);
  }
  constexpr std::uint64_t value() const { return fen_; }
  std::string text() const { return std::to_string(fen_); }
  friend constexpr bool operator==(Fen a, Fen b) { return a.fen_ == b.fen_; }
  friend constexpr bool operator!=(Fen a, Fen b) { return a.fen_ != b.fen_; }

 private:
  std::uint64_t fen_;
};

// The terminal_trace and terminal_time a request was sent with (ASCII; yyyyMMddHHmmss).
struct Stamp {
  std::string trace;
  std::string time;

  // A fresh trace number (32 upper-case hexadecimal digits, random) and the local time.
  static Stamp now();
};

// Who made an answer, read from its exact text and the function that gave it.
enum class Kind {
  gateway,          // the gateway's own answer
  unknown,          // "03" "返回网络异常": no answer came; the outcome is unknown. Also a
                    // service's "03" "请求网络异常": a query failed after a payment that may
                    // have gone out
  not_sent,         // "请求网络异常" where nothing went out: "03" from BarcodePay and Query,
                    // "04" from PrePay and PayService
  transfer_failed,  // "03" "网络请求异常" (Refund, CancelPay, ClosePay): any transfer failure
  too_long,         // "04" "请求参数超长": refused, nothing sent
  prepay_failed,    // PrepayService's "02" "prepay预支付异常:..." answers: no QR code came
  blank,            // the services' blank answer: none of their outcomes applies
  not_json,         // the gateway answered without JSON (the answer is its first byte)
};

// What an answer means for the function that gave it: the README's table per function.
enum class Meaning {
  paid,          // the money is taken; for Query, the order asked about is paid
  qr_code_made,  // PrePay: the QR code is made, nothing is paid yet
  done,          // Refund, CancelPay, ClosePay: applied
  failed,        // not paid (or not applied) and nothing was charged
  refused,       // the gateway refused the request and did nothing
  unknown,       // the outcome is open: query by the stamp before charging again or giving up
  not_sent,      // nothing reached the gateway
  too_long,      // refused by the library before anything was sent
};

// The meaning's name, as the library's table and the other wrappers write it: "paid",
// "QR code made", "done", "failed", "refused", "outcome unknown", "not sent", "too long".
inline const char* meaning_name(Meaning meaning) {
  switch (meaning) {
    case Meaning::paid:
      return "paid";
    case Meaning::qr_code_made:
      return "QR code made";
    case Meaning::done:
      return "done";
    case Meaning::failed:
      return "failed";
    case Meaning::refused:
      return "refused";
    case Meaning::unknown:
      return "outcome unknown";
    case Meaning::not_sent:
      return "not sent";
    case Meaning::too_long:
      return "too long";
  }
  return "outcome unknown";
}

// One answer: the function that gave it, its kind, its text in UTF-8 and the stamp its request
// was sent with. The blank answer and one that is not JSON have no members.
class Answer {
 public:
  using Members = std::vector<std::pair<std::string, std::string>>;

  Answer(std::string operation, Kind kind, std::string text, Members members, Stamp stamp)
      : operation_(std::move(operation)),
        kind_(kind),
        text_(std::move(text)),
        members_(std::move(members)),
        stamp_(std::move(stamp)) {}

  // The C function's name: "BarcodePay", "Query", ...
  const std::string& operation() const { return operation_; }
  Kind kind() const { return kind_; }
  const std::string& text() const { return text_; }
  const Stamp& stamp() const { return stamp_; }

  // The value of a string member of the answer's object, or nullopt.
  std::optional<std::string> field(std::string_view name) const {
    for (const auto& [key, value] : members_) {
      if (key == name) return value;
    }
    return std::nullopt;
  }
  std::string return_code() const { return field("return_code").value_or(""); }
  std::string result_code() const { return field("result_code").value_or(""); }
  std::string return_msg() const { return field("return_msg").value_or(""); }

  // What the answer means for operation(), row by row as the library's own table says it.
  Meaning meaning() const {
    switch (kind_) {
      case Kind::gateway:
        break;
      case Kind::not_sent:
        return Meaning::not_sent;
      case Kind::too_long:
        return Meaning::too_long;
      case Kind::prepay_failed:
        return Meaning::failed;
      default:  // unknown, transfer_failed, blank, not_json
        return Meaning::unknown;
    }
    const std::string code = return_code();
    if (code == "01") {
      const std::string result = result_code();
      if (result == "02") return Meaning::failed;
      if (result != "01") return Meaning::unknown;
      if (operation_ == "PrePay") return Meaning::qr_code_made;
      if (operation_ == "Refund" || operation_ == "CancelPay" || operation_ == "ClosePay") {
        return Meaning::done;
      }
      return Meaning::paid;
    }
    if (code != "02") return Meaning::unknown;
    // A service hands back its last query's answer too, which names the query's own trace: a
    // refusal is the payment's or the prepayment's only where it names the call's trace.
    // PayService's "订单信息不存在！" is its queries finding no order after a lost answer.
    if (operation_ != "PayService" && operation_ != "PrepayService") return Meaning::refused;
    if (operation_ == "PayService" && return_msg() == kOrderNotFound) return Meaning::unknown;
    const bool names_call = !stamp_.trace.empty() && field("terminal_trace") == stamp_.trace;
    return names_call ? Meaning::refused : Meaning::unknown;
  }
  // The gateway did what was asked: paid, the QR code made (PrePay), refunded, cancelled,
  // closed; for a Query, the order is paid.
  bool ok() const {
    const Meaning read = meaning();
    return read == Meaning::paid || read == Meaning::qr_code_made || read == Meaning::done;
  }
  // The payment (or, for a Query, the order asked about) is paid.
  bool paid() const { return meaning() == Meaning::paid; }
  // Nobody knows yet what became of the request: query it by its stamp before charging again
  // or giving up (meaning() is Meaning::unknown).
  bool uncertain() const { return meaning() == Meaning::unknown; }

 private:
  // "订单信息不存在！" in UTF-8.
  static constexpr std::string_view kOrderNotFound =
      "\xe8\xae\xa2\xe5\x8d\x95\xe4\xbf\xa1\xe6\x81\xaf\xe4\xb8\x8d\xe5\xad\x98\xe5\x9c\xa8\xef\xbc"
      "\x81";

  std::string operation_;
  Kind kind_;
  std::string text_;
  Members members_;
  Stamp stamp_;
};

// Thrown by prepay_service when its QR-code callback threw: the call still ran to its end, and
// its answer rides here with the callback's exception.
class CallbackFailed : public std::runtime_error {
 public:
  CallbackFailed(Answer answer, std::exception_ptr error)
      : std::runtime_error("qevopay: the QR-code callback failed"),
        answer_(std::move(answer)),
        error_(std::move(error)) {}
  const Answer& answer() const noexcept { return answer_; }
  const std::exception_ptr& error() const noexcept { return error_; }

 private:
  Answer answer_;
  std::exception_ptr error_;
};

using OptionalText = std::optional<std::string_view>;

class Client {
 public:
  // base_address is the gateway's address without a path, such as "https://gateway.example".
  Client(std::string base_address, std::string merchant_no, std::string terminal_id,
         std::string access_token);

  // Charges the customer's payment code.
  Answer barcode_pay(std::string_view auth_no, Fen total_fee, OptionalText goods_detail = {},
                     std::optional<Stamp> stamp = {}) const;
  // Asks for a QR code for the customer to scan.
  Answer prepay(std::string_view pay_type, Fen total_fee, OptionalText order_body = {},
                OptionalText notify_url = {}, OptionalText attach = {},
                std::optional<Stamp> stamp = {}) const;
  // The four operations on an existing payment name it by out_trade_no or by the pay_trace
  // and pay_time it was sent with.
  Answer refund(Fen refund_fee, OptionalText out_trade_no, OptionalText pay_trace = {},
                OptionalText pay_time = {}, std::optional<Stamp> stamp = {}) const;
  Answer query(OptionalText out_trade_no, OptionalText pay_trace = {}, OptionalText pay_time = {},
               std::optional<Stamp> stamp = {}) const;
  // Asks about the payment that was sent with this stamp.
  Answer query(const Stamp& payment) const {
    return query(std::nullopt, payment.trace, payment.time);
  }
  Answer cancel_pay(OptionalText out_trade_no, OptionalText pay_trace = {},
                    OptionalText pay_time = {}, std::optional<Stamp> stamp = {}) const;
  Answer close_pay(OptionalText out_trade_no, OptionalText pay_trace = {},
                   OptionalText pay_time = {}, std::optional<Stamp> stamp = {}) const;
  // A barcode payment whose uncertain outcome the library settles by querying.
  Answer pay_service(std::string_view auth_no, Fen total_fee, OptionalText goods_detail = {},
                     std::optional<Stamp> stamp = {}) const;

  // Called with the QR code's text once the prepayment succeeded, on a thread of its own while
  // the service still polls. If it throws, the call still runs to its end and prepay_service
  // then throws CallbackFailed, which holds the answer.
  using QrCodeCallback = std::function<void(std::string_view qr_code)>;
  // A prepayment whose QR code goes to on_qr_code, followed by querying until it is settled.
  // To stop it early, close the order from another thread by the stamp the call was given:
  // close_pay(std::nullopt, stamp.trace, stamp.time).
  Answer prepay_service(std::string_view pay_type, Fen total_fee, QrCodeCallback on_qr_code,
                        OptionalText order_body = {}, OptionalText notify_url = {},
                        OptionalText attach = {}, OptionalText goods_detail = {},
                        std::optional<Stamp> stamp = {}) const;

 private:
  std::string base_address_;
  std::string merchant_no_;
  std::string terminal_id_;
  std::string access_token_;
};

namespace detail {

// The length of the valid UTF-8 sequence at text[0] (shortest form, no surrogates, at most
// U+10FFFF), or 0.
inline std::size_t Utf8SequenceLength(std::string_view text) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(0);
  if (lead < 0x80) return 1;
  std::size_t length = 0;
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return 0;
  }
  if (text.size() < length) return 0;
  if (byte(1) < low || byte(1) > high) return 0;
  for (std::size_t i = 2; i < length; ++i) {
    if (byte(i) < 0x80 || byte(i) > 0xBF) return 0;
  }
  return length;
}

#if defined(_WIN32)

// The code page of the callers' texts and the gateway's answers: the system's ANSI code page.
// The library's own answers are GBK (936) always.
constexpr unsigned kLocalCodePage = CP_ACP;
constexpr unsigned kOwnAnswerCodePage = 936;

inline std::wstring Widen(std::string_view text, unsigned code_page) {
  if (text.empty()) return {};
  const int size = static_cast<int>(text.size());
  const int wide_size = MultiByteToWideChar(code_page, 0, text.data(), size, nullptr, 0);
  std::wstring wide(static_cast<std::size_t>(wide_size), L'\0');
  if (wide_size > 0) MultiByteToWideChar(code_page, 0, text.data(), size, wide.data(), wide_size);
  return wide;
}

inline std::string Narrow(const std::wstring& wide, unsigned code_page) {
  if (wide.empty()) return {};
  const int size = static_cast<int>(wide.size());
  // UTF-8 takes no default character; the others put "?" for what they cannot hold.
  const char* question_mark = code_page == CP_UTF8 ? nullptr : "?";
  const int narrow_size =
      WideCharToMultiByte(code_page, 0, wide.data(), size, nullptr, 0, question_mark, nullptr);
  std::string narrow(static_cast<std::size_t>(narrow_size), '\0');
  if (narrow_size > 0) {
    WideCharToMultiByte(code_page, 0, wide.data(), size, narrow.data(), narrow_size, question_mark,
                        nullptr);
  }
  return narrow;
}

// UTF-8 to the local code page; each invalid byte becomes one "?", as on Linux.
inline std::string FromUtf8(std::string_view utf8) {
  std::string valid;
  valid.reserve(utf8.size());
  while (!utf8.empty()) {
    const std::size_t length = Utf8SequenceLength(utf8);
    valid.append(length == 0 ? std::string_view("?") : utf8.substr(0, length));
    utf8.remove_prefix(length == 0 ? 1 : length);
  }
  return Narrow(Widen(valid, CP_UTF8), kLocalCodePage);
}

inline std::string ToUtf8(std::string_view text, unsigned code_page) {
  return Narrow(Widen(text, code_page), CP_UTF8);
}

inline std::tm LocalTime(std::time_t now) {
  std::tm local{};
  localtime_s(&local, &now);
  return local;
}

#else

constexpr const char* kLocalCodePage = "CP936";
constexpr const char* kOwnAnswerCodePage = "CP936";

// Converts with iconv, going on after every fault: `skip` tells how many input bytes a fault
// at the front of the rest replaces with `substitute`.
template <typename Skip>
std::string Iconv(std::string_view text, const char* to, const char* from,
                  std::string_view substitute, Skip skip) {
  std::string out;
  if (text.empty()) return out;
  const iconv_t converter = iconv_open(to, from);
  if (converter == reinterpret_cast<iconv_t>(-1))
    throw std::system_error(errno, std::generic_category());
  std::array<char, 1024> buffer;
  char* in = const_cast<char*>(text.data());
  std::size_t in_left = text.size();
  while (in_left > 0) {
    char* out_pointer = buffer.data();
    std::size_t out_left = buffer.size();
    const std::size_t result = iconv(converter, &in, &in_left, &out_pointer, &out_left);
    out.append(buffer.data(), static_cast<std::size_t>(out_pointer - buffer.data()));
    if (result == static_cast<std::size_t>(-1) && errno != E2BIG) {
      const std::size_t skipped = std::min(in_left, skip(std::string_view(in, in_left)));
      out.append(substitute);
      in += skipped;
      in_left -= skipped;
    }
  }
  iconv_close(converter);
  return out;
}

// UTF-8 to GBK: an invalid byte becomes one "?", a character GBK lacks one "?".
inline std::string FromUtf8(std::string_view utf8) {
  return Iconv(utf8, kLocalCodePage, "UTF-8", "?", [](std::string_view rest) {
    const std::size_t length = Utf8SequenceLength(rest);
    return length == 0 ? std::size_t{1} : length;
  });
}

// GBK to UTF-8: an invalid byte becomes U+FFFD.
inline std::string ToUtf8(std::string_view text, const char* code_page) {
  return Iconv(text, "UTF-8", code_page, "\xEF\xBF\xBD",
               [](std::string_view) { return std::size_t{1}; });
}

inline std::tm LocalTime(std::time_t now) {
  std::tm local{};
  localtime_r(&now, &local);
  return local;
}

#endif

// The first byte of the QR-code buffer, read with acquire ordering: once it is non-zero the
// whole text is there.
inline char LoadAcquire(const char* first) {
#if defined(__GNUC__)
  return __atomic_load_n(first, __ATOMIC_ACQUIRE);
#else
  const char value = *static_cast<const volatile char*>(first);
  std::atomic_thread_fence(std::memory_order_acquire);
  return value;
#endif
}

// The library's own answers in GBK, as the library returns them, named as the library names
// them, and the functions that give each: the library's table of answers per function has the
// same rows, and its tests compare the two both ways.
inline constexpr std::string_view kOutcomeUnknownGbk =
    "{\"return_code\":\"03\",\"return_msg\":\"\xb7\xb5\xbb\xd8\xcd\xf8\xc2\xe7\xd2\xec\xb3\xa3\"}";
inline constexpr std::string_view kNotSent03Gbk =
    "{\"return_code\":\"03\",\"return_msg\":\"\xc7\xeb\xc7\xf3\xcd\xf8\xc2\xe7\xd2\xec\xb3\xa3\"}";
inline constexpr std::string_view kNotSent04Gbk =
    "{\"return_code\":\"04\",\"return_msg\":\"\xc7\xeb\xc7\xf3\xcd\xf8\xc2\xe7\xd2\xec\xb3\xa3\"}";
inline constexpr std::string_view kTransferFailedGbk =
    "{\"return_code\":\"03\",\"return_msg\":\"\xcd\xf8\xc2\xe7\xc7\xeb\xc7\xf3\xd2\xec\xb3\xa3\"}";
inline constexpr std::string_view kTooLongGbk =
    "{\"return_code\":\"04\",\"return_msg\":\"\xc7\xeb\xc7\xf3\xb2\xce\xca\xfd\xb3\xac\xb3\xa4\"}";
inline constexpr std::string_view kPrepayFailedNoReturnCodeGbk =
    "{\"return_code\":\"02\",\"return_msg\":\"prepay\xd4\xa4\xd6\xa7\xb8\xb6\xd2\xec\xb3\xa3:"
    "return_code\xce\xaa\xbf\xd5\"}";
inline constexpr std::string_view kPrepayFailedReturnCode03Gbk =
    "{\"return_code\":\"02\",\"return_msg\":\"prepay\xd4\xa4\xd6\xa7\xb8\xb6\xd2\xec\xb3\xa3:"
    "return_code\xd2\xec\xb3\xa3\"}";

struct OwnAnswer {
  std::string_view function;
  std::string_view gbk;
  Kind kind;
};
// "请求网络异常" says "not sent" only where nothing may have gone out before it: a service's
// "03" comes from a query after its payment or prepayment may have reached the gateway.
inline constexpr std::array<OwnAnswer, 24> kOwnAnswers{{
    {"BarcodePay", kOutcomeUnknownGbk, Kind::unknown},
    {"BarcodePay", kNotSent03Gbk, Kind::not_sent},
    {"BarcodePay", kTooLongGbk, Kind::too_long},
    {"PrePay", kOutcomeUnknownGbk, Kind::unknown},
    {"PrePay", kNotSent04Gbk, Kind::not_sent},
    {"PrePay", kTooLongGbk, Kind::too_long},
    {"Query", kOutcomeUnknownGbk, Kind::unknown},
    {"Query", kNotSent03Gbk, Kind::not_sent},
    {"Query", kTooLongGbk, Kind::too_long},
    {"CancelPay", kTransferFailedGbk, Kind::transfer_failed},
    {"CancelPay", kTooLongGbk, Kind::too_long},
    {"ClosePay", kTransferFailedGbk, Kind::transfer_failed},
    {"ClosePay", kTooLongGbk, Kind::too_long},
    {"Refund", kTransferFailedGbk, Kind::transfer_failed},
    {"Refund", kTooLongGbk, Kind::too_long},
    {"PayService", kOutcomeUnknownGbk, Kind::unknown},
    {"PayService", kNotSent04Gbk, Kind::not_sent},
    {"PayService", kNotSent03Gbk, Kind::unknown},
    {"PayService", kTooLongGbk, Kind::too_long},
    {"PrepayService", kOutcomeUnknownGbk, Kind::unknown},
    {"PrepayService", kNotSent03Gbk, Kind::unknown},
    {"PrepayService", kTooLongGbk, Kind::too_long},
    {"PrepayService", kPrepayFailedNoReturnCodeGbk, Kind::prepay_failed},
    {"PrepayService", kPrepayFailedReturnCode03Gbk, Kind::prepay_failed},
}};
inline constexpr std::size_t kBlankAnswerSize = 4095;

// The text, refused when it holds a NUL: the C functions would end it there.
inline std::string_view WithoutNul(const char* parameter, std::string_view text) {
  if (text.find('\0') != std::string_view::npos) {
    throw std::invalid_argument(std::string("qevopay: ") + parameter + " holds a NUL character");
  }
  return text;
}

// A text converted for the library, kept alive for the call; nullopt stays a null pointer.
class LocalArgument {
 public:
  LocalArgument(const char* parameter, OptionalText utf8)
      : text_(utf8 ? std::optional<std::string>(FromUtf8(WithoutNul(parameter, *utf8)))
                   : std::nullopt) {}
  const char* get() const { return text_ ? text_->c_str() : nullptr; }

 private:
  std::optional<std::string> text_;
};

// Reads a JSON string at text[at] (just after its opening quote) into value; returns the index
// after the closing quote, or npos. \u escapes become UTF-8, surrogate pairs joined.
inline std::size_t ReadJsonString(std::string_view text, std::size_t at, std::string& value) {
  const auto hex4 = [&](std::size_t from, unsigned& code) {
    if (from + 4 > text.size()) return false;
    code = 0;
    for (std::size_t i = from; i < from + 4; ++i) {
      const char c = text[i];
      code <<= 4;
      if (c >= '0' && c <= '9') {
        code |= static_cast<unsigned>(c - '0');
      } else if (c >= 'a' && c <= 'f') {
        code |= static_cast<unsigned>(c - 'a' + 10);
      } else if (c >= 'A' && c <= 'F') {
        code |= static_cast<unsigned>(c - 'A' + 10);
      } else {
        return false;
      }
    }
    return true;
  };
  const auto append_utf8 = [&](unsigned code) {
    if (code < 0x80) {
      value += static_cast<char>(code);
    } else if (code < 0x800) {
      value += static_cast<char>(0xC0 | (code >> 6));
      value += static_cast<char>(0x80 | (code & 0x3F));
    } else if (code < 0x10000) {
      value += static_cast<char>(0xE0 | (code >> 12));
      value += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
      value += static_cast<char>(0x80 | (code & 0x3F));
    } else {
      value += static_cast<char>(0xF0 | (code >> 18));
      value += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
      value += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
      value += static_cast<char>(0x80 | (code & 0x3F));
    }
  };
  while (at < text.size()) {
    const char c = text[at++];
    if (c == '"') return at;
    if (c != '\\') {
      value += c;
      continue;
    }
    if (at >= text.size()) return std::string_view::npos;
    const char escaped = text[at++];
    switch (escaped) {
      case 'b':
        value += '\b';
        break;
      case 'f':
        value += '\f';
        break;
      case 'n':
        value += '\n';
        break;
      case 'r':
        value += '\r';
        break;
      case 't':
        value += '\t';
        break;
      case 'u': {
        unsigned code = 0;
        if (!hex4(at, code)) return std::string_view::npos;
        at += 4;
        unsigned low = 0;
        if (code >= 0xD800 && code <= 0xDBFF && at + 6 <= text.size() && text[at] == '\\' &&
            text[at + 1] == 'u' && hex4(at + 2, low) && low >= 0xDC00 && low <= 0xDFFF) {
          code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
          at += 6;
        } else if (code >= 0xD800 && code <= 0xDFFF) {
          code = 0xFFFD;
        }
        append_utf8(code);
        break;
      }
      default:
        value += escaped;
        break;
    }
  }
  return std::string_view::npos;
}

// Skips one JSON value other than a string at text[at]: an object, an array, or a bare
// literal (number, true, false, null). Returns the index after it.
inline std::size_t SkipJsonValue(std::string_view text, std::size_t at) {
  int depth = 0;
  std::string ignored;
  while (at < text.size()) {
    const char c = text[at];
    if (c == '"') {
      at = ReadJsonString(text, at + 1, ignored);
      if (at == std::string_view::npos) return at;
      continue;
    }
    if (c == '{' || c == '[') {
      ++depth;
    } else if (c == '}' || c == ']') {
      if (depth == 0) return at;
      --depth;
    } else if (c == ',' && depth == 0) {
      return at;
    }
    ++at;
  }
  return at;
}

// The string members of a JSON object that is the whole text (blanks around it allowed); other
// values are skipped. nullopt when the text is no JSON object.
inline std::optional<Answer::Members> ReadMembers(std::string_view text) {
  const auto skip_blanks = [&](std::size_t at) {
    while (at < text.size() &&
           (text[at] == ' ' || text[at] == '\t' || text[at] == '\r' || text[at] == '\n')) {
      ++at;
    }
    return at;
  };
  Answer::Members members;
  std::size_t at = skip_blanks(0);
  if (at >= text.size() || text[at] != '{') return std::nullopt;
  at = skip_blanks(at + 1);
  if (at < text.size() && text[at] == '}') {
    return skip_blanks(at + 1) == text.size() ? std::optional(members) : std::nullopt;
  }
  while (at < text.size() && text[at] == '"') {
    std::string key;
    at = ReadJsonString(text, at + 1, key);
    if (at == std::string_view::npos) return std::nullopt;
    at = skip_blanks(at);
    if (at >= text.size() || text[at] != ':') return std::nullopt;
    at = skip_blanks(at + 1);
    if (at < text.size() && text[at] == '"') {
      std::string value;
      at = ReadJsonString(text, at + 1, value);
      if (at == std::string_view::npos) return std::nullopt;
      members.emplace_back(std::move(key), std::move(value));
    } else {
      const std::size_t end = SkipJsonValue(text, at);
      if (end == std::string_view::npos || end == at) return std::nullopt;
      at = end;
    }
    at = skip_blanks(at);
    if (at < text.size() && text[at] == '}') {
      return skip_blanks(at + 1) == text.size() ? std::optional(members) : std::nullopt;
    }
    if (at >= text.size() || text[at] != ',') return std::nullopt;
    at = skip_blanks(at + 1);
  }
  return std::nullopt;
}

// Reads what a function returned: its kind, its text in UTF-8 and its members.
inline Answer ReadAnswer(std::string operation, const char* returned, Stamp stamp) {
  const std::string_view raw = returned != nullptr ? returned : "";
  if (raw.size() == kBlankAnswerSize && raw.find_first_not_of(' ') == std::string_view::npos) {
    return Answer(std::move(operation), Kind::blank, std::string(raw), {}, std::move(stamp));
  }
  Kind kind = Kind::gateway;
  std::string text;
  for (const OwnAnswer& own : kOwnAnswers) {
    if (own.function == operation && raw == own.gbk) {
      kind = own.kind;
      text = ToUtf8(raw, kOwnAnswerCodePage);
    }
  }
  if (kind == Kind::gateway) text = ToUtf8(raw, kLocalCodePage);
  std::optional<Answer::Members> members = ReadMembers(text);
  if (!members) {
    return Answer(std::move(operation), Kind::not_json, std::move(text), {}, std::move(stamp));
  }
  return Answer(std::move(operation), kind, std::move(text), std::move(*members), std::move(stamp));
}

}  // namespace detail

inline Stamp Stamp::now() {
  const std::tm local = detail::LocalTime(std::time(nullptr));
  char time_text[16];
  std::strftime(time_text, sizeof time_text, "%Y%m%d%H%M%S", &local);
  static std::atomic<std::uint64_t> sequence{0};
  thread_local std::mt19937_64 random(
      (static_cast<std::uint64_t>(std::random_device{}()) << 32) ^ std::random_device{}() ^
      static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()));
  const std::uint64_t high = random();
  const std::uint64_t low = random() ^ sequence.fetch_add(1, std::memory_order_relaxed);
  char trace[33];
  std::snprintf(trace, sizeof trace, "%016llX%016llX", static_cast<unsigned long long>(high),
                static_cast<unsigned long long>(low));
  return Stamp{trace, time_text};
}

inline Client::Client(std::string base_address, std::string merchant_no, std::string terminal_id,
                      std::string access_token)
    : base_address_(detail::FromUtf8(detail::WithoutNul("base_address", base_address))),
      merchant_no_(detail::FromUtf8(detail::WithoutNul("merchant_no", merchant_no))),
      terminal_id_(detail::FromUtf8(detail::WithoutNul("terminal_id", terminal_id))),
      access_token_(detail::FromUtf8(detail::WithoutNul("access_token", access_token))) {}

inline Answer Client::barcode_pay(std::string_view auth_no, Fen total_fee,
                                  OptionalText goods_detail, std::optional<Stamp> stamp) const {
  Stamp sent = stamp ? std::move(*stamp) : Stamp::now();
  const detail::LocalArgument trace("stamp.trace", sent.trace), time("stamp.time", sent.time),
      code("auth_no", auth_no), fee("total_fee", total_fee.text()),
      goods("goods_detail", goods_detail);
  return detail::ReadAnswer(
      "BarcodePay",
      BarcodePay(merchant_no_.c_str(), terminal_id_.c_str(), trace.get(), time.get(), code.get(),
                 fee.get(), goods.get(), access_token_.c_str(), base_address_.c_str()),
      std::move(sent));
}

inline Answer Client::prepay(std::string_view pay_type, Fen total_fee, OptionalText order_body,
                             OptionalText notify_url, OptionalText attach,
                             std::optional<Stamp> stamp) const {
  Stamp sent = stamp ? std::move(*stamp) : Stamp::now();
  const detail::LocalArgument type("pay_type", pay_type), trace("stamp.trace", sent.trace),
      time("stamp.time", sent.time), fee("total_fee", total_fee.text()),
      body("order_body", order_body), notify("notify_url", notify_url), attached("attach", attach);
  return detail::ReadAnswer(
      "PrePay",
      PrePay(type.get(), merchant_no_.c_str(), terminal_id_.c_str(), trace.get(), time.get(),
             fee.get(), body.get(), notify.get(), attached.get(), nullptr, access_token_.c_str(),
             base_address_.c_str()),
      std::move(sent));
}

inline Answer Client::refund(Fen refund_fee, OptionalText out_trade_no, OptionalText pay_trace,
                             OptionalText pay_time, std::optional<Stamp> stamp) const {
  Stamp sent = stamp ? std::move(*stamp) : Stamp::now();
  const detail::LocalArgument trace("stamp.trace", sent.trace), time("stamp.time", sent.time),
      fee("refund_fee", refund_fee.text()), order("out_trade_no", out_trade_no),
      paid_trace("pay_trace", pay_trace), paid_time("pay_time", pay_time);
  return detail::ReadAnswer("Refund",
                            Refund(merchant_no_.c_str(), terminal_id_.c_str(), trace.get(),
                                   time.get(), fee.get(), order.get(), paid_trace.get(),
                                   paid_time.get(), access_token_.c_str(), base_address_.c_str()),
                            std::move(sent));
}

inline Answer Client::query(OptionalText out_trade_no, OptionalText pay_trace,
                            OptionalText pay_time, std::optional<Stamp> stamp) const {
  Stamp sent = stamp ? std::move(*stamp) : Stamp::now();
  const detail::LocalArgument trace("stamp.trace", sent.trace), time("stamp.time", sent.time),
      order("out_trade_no", out_trade_no), paid_trace("pay_trace", pay_trace),
      paid_time("pay_time", pay_time);
  // Query takes the pay fields before out_trade_no.
  return detail::ReadAnswer(
      "Query",
      Query(merchant_no_.c_str(), terminal_id_.c_str(), trace.get(), time.get(), paid_trace.get(),
            paid_time.get(), order.get(), access_token_.c_str(), base_address_.c_str()),
      std::move(sent));
}

inline Answer Client::cancel_pay(OptionalText out_trade_no, OptionalText pay_trace,
                                 OptionalText pay_time, std::optional<Stamp> stamp) const {
  Stamp sent = stamp ? std::move(*stamp) : Stamp::now();
  const detail::LocalArgument trace("stamp.trace", sent.trace), time("stamp.time", sent.time),
      order("out_trade_no", out_trade_no), paid_trace("pay_trace", pay_trace),
      paid_time("pay_time", pay_time);
  return detail::ReadAnswer(
      "CancelPay",
      CancelPay(merchant_no_.c_str(), terminal_id_.c_str(), trace.get(), time.get(), order.get(),
                paid_trace.get(), paid_time.get(), access_token_.c_str(), base_address_.c_str()),
      std::move(sent));
}

inline Answer Client::close_pay(OptionalText out_trade_no, OptionalText pay_trace,
                                OptionalText pay_time, std::optional<Stamp> stamp) const {
  Stamp sent = stamp ? std::move(*stamp) : Stamp::now();
  const detail::LocalArgument trace("stamp.trace", sent.trace), time("stamp.time", sent.time),
      order("out_trade_no", out_trade_no), paid_trace("pay_trace", pay_trace),
      paid_time("pay_time", pay_time);
  return detail::ReadAnswer(
      "ClosePay",
      ClosePay(merchant_no_.c_str(), terminal_id_.c_str(), trace.get(), time.get(), order.get(),
               paid_trace.get(), paid_time.get(), access_token_.c_str(), base_address_.c_str()),
      std::move(sent));
}

inline Answer Client::pay_service(std::string_view auth_no, Fen total_fee,
                                  OptionalText goods_detail, std::optional<Stamp> stamp) const {
  Stamp sent = stamp ? std::move(*stamp) : Stamp::now();
  const detail::LocalArgument trace("stamp.trace", sent.trace), time("stamp.time", sent.time),
      code("auth_no", auth_no), fee("total_fee", total_fee.text()),
      goods("goods_detail", goods_detail);
  return detail::ReadAnswer(
      "PayService",
      PayService(merchant_no_.c_str(), terminal_id_.c_str(), trace.get(), time.get(), code.get(),
                 fee.get(), goods.get(), access_token_.c_str(), base_address_.c_str()),
      std::move(sent));
}

inline Answer Client::prepay_service(std::string_view pay_type, Fen total_fee,
                                     QrCodeCallback on_qr_code, OptionalText order_body,
                                     OptionalText notify_url, OptionalText attach,
                                     OptionalText goods_detail, std::optional<Stamp> stamp) const {
  Stamp sent = stamp ? std::move(*stamp) : Stamp::now();
  const detail::LocalArgument type("pay_type", pay_type), trace("stamp.trace", sent.trace),
      time("stamp.time", sent.time), fee("total_fee", total_fee.text()),
      body("order_body", order_body), notify("notify_url", notify_url), attached("attach", attach),
      goods("goods_detail", goods_detail);

  std::array<char, 65> qr_code{};
  std::atomic<bool> call_ended{false};
  // The payment goes on whatever the display did: an exception waits for the call's answer.
  std::exception_ptr callback_error;
  const auto deliver = [&] {
    if (!on_qr_code) return;
    try {
      on_qr_code(detail::ToUtf8(qr_code.data(), detail::kLocalCodePage));
    } catch (...) {
      callback_error = std::current_exception();
    }
  };
  // The watcher delivers the QR code while the call polls. Once the call has ended the
  // buffer no longer changes and is read once more, so a text is never missed.
  const auto watch = [&] {
    for (;;) {
      const bool ended = call_ended.load(std::memory_order_acquire);
      if (detail::LoadAcquire(qr_code.data()) != '\0') {
        deliver();
        return;
      }
      if (ended) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  };
  std::thread watcher;
  try {
    watcher = std::thread(watch);
  } catch (const std::system_error&) {
    // No thread to spare: the QR code is delivered when the call returns.
  }
  const char* returned =
      PrepayService(type.get(), merchant_no_.c_str(), terminal_id_.c_str(), trace.get(), time.get(),
                    fee.get(), body.get(), notify.get(), attached.get(), goods.get(),
                    access_token_.c_str(), base_address_.c_str(), qr_code.data());
  call_ended.store(true, std::memory_order_release);
  if (watcher.joinable()) {
    watcher.join();
  } else {
    watch();
  }
  Answer answer = detail::ReadAnswer("PrepayService", returned, std::move(sent));
  if (callback_error) throw CallbackFailed(std::move(answer), callback_error);
  return answer;
}

}  // namespace qevopay

#endif  // QEVOPAY_HPP_
