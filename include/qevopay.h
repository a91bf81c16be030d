/*
 * qevopay: client library for the scan-to-pay gateway.
 *
 * Conventions
 * - Every text in and out is NUL-terminated GBK (code page 936). Amounts, times and trace
 *   numbers are texts too. On Windows the callers' texts and the gateway's answers are in the
 *   system's ANSI code page (936 on a Chinese-language system); the library's own answers are
 *   GBK always.
 * - Every function returns one answer text holding one JSON object in the gateway's answer
 *   format, never NULL: the gateway's answer, or one of the library's own answers below. This
 *   header is ASCII only, so their return_msg texts (Chinese, GBK always) stand here as the
 *   bytes of a C string, each with what it means:
 *   "03" "\xB7\xB5\xBB\xD8\xCD\xF8\xC2\xE7\xD2\xEC\xB3\xA3" (answer network failure):
 *        no answer came, the outcome is unknown;
 *   "03" "\xC7\xEB\xC7\xF3\xCD\xF8\xC2\xE7\xD2\xEC\xB3\xA3" (request network failure):
 *        BarcodePay, Query: the request never reached the gateway;
 *   "04" "\xC7\xEB\xC7\xF3\xCD\xF8\xC2\xE7\xD2\xEC\xB3\xA3" (request network failure):
 *        PrePay, and the payment of PayService: the request never reached the gateway;
 *   "03" "\xCD\xF8\xC2\xE7\xC7\xEB\xC7\xF3\xD2\xEC\xB3\xA3" (network request failure):
 *        Refund, CancelPay, ClosePay: any transfer failure;
 *   "04" "\xC7\xEB\xC7\xF3\xB2\xCE\xCA\xFD\xB3\xAC\xB3\xA4" (request parameter too long):
 *        refused, nothing sent;
 *   "02" "prepay\xD4\xA4\xD6\xA7\xB8\xB6\xD2\xEC\xB3\xA3:return_code\xCE\xAA\xBF\xD5" and
 *   "02" "prepay\xD4\xA4\xD6\xA7\xB8\xB6\xD2\xEC\xB3\xA3:return_code\xD2\xEC\xB3\xA3"
 *        (prepayment failure: return_code empty, return_code abnormal): PrepayService.
 *   The two services may also return the blank answer: 4095 blanks, where none of their
 *   outcomes applies.
 * - An answer text belongs to nobody: the library never frees, reuses or changes it, and the
 *   caller must not free it either. It stays valid for the rest of the process.
 * - NULL counts as the empty text, except pay_trace and pay_time of Refund, Query, CancelPay
 *   and ClosePay, where NULL means "not given" (Refund signs and sends empty texts given
 *   there; the other three need a non-NULL pay_trace and a non-empty pay_time).
 * - Texts too long for the library's fixed areas (a base address over 103 bytes for
 *   BarcodePay and PayService, 107 for Refund and CancelPay, 108 for Query, ClosePay and
 *   PrepayService, 491 for PrePay; values too long to sign) are refused before anything is
 *   sent, with the "04" answer of a request parameter too long.
 * - Any thread may call any function at any time; each call blocks its thread for one
 *   transfer (at most 20 seconds), the services for as long as their polling lasts.
 * - access_token closes the signature and is never sent or logged.
 *
 * The QR-code buffer of PrepayService
 * - qr_code must point to at least 65 bytes, or be NULL (then nothing is written).
 * - Set qr_code[0] to 0 before the call. When the prepayment succeeds the service writes the
 *   QR-code text (at most 64 bytes) and its NUL, writing the first byte last with release
 *   ordering. Another thread may wait for the text while the call still polls: once it sees
 *   qr_code[0] become non-zero with an acquire load, e.g.
 *   __atomic_load_n(qr_code, __ATOMIC_ACQUIRE), the whole text is there and never changes.
 *   An empty QR-code text leaves qr_code[0] at 0, so a reader also stops waiting when the
 *   call returns.
 */
#ifndef QEVOPAY_H_
#define QEVOPAY_H_

/* The version of this header and of the library built with it. */
#define QEVOPAY_VERSION_MAJOR 1
#define QEVOPAY_VERSION_MINOR 0
#define QEVOPAY_VERSION_PATCH 0
#define QEVOPAY_VERSION_STRING "1.0.0"

/*
 * On Windows the eight are exported by their plain names and, in 32-bit programs, use the
 * __stdcall convention (WINAPI: the callee removes the parameters from the stack), which VB,
 * VBA, Delphi and .NET expect by default; 64-bit Windows has one convention. QEVOPAY_CALL is
 * empty elsewhere.
 */
#if defined(_WIN32)
#if defined(QEVOPAY_BUILDING_LIBRARY)
#define QEVOPAY_API
#else
#define QEVOPAY_API __declspec(dllimport)
#endif
#define QEVOPAY_CALL __stdcall
#else
#define QEVOPAY_API __attribute__((visibility("default")))
#define QEVOPAY_CALL
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Charges the customer's payment code. goods_detail may be empty. */
QEVOPAY_API const char* QEVOPAY_CALL BarcodePay(const char* merchant_no, const char* terminal_id,
                                                const char* terminal_trace,
                                                const char* terminal_time, const char* auth_no,
                                                const char* total_fee, const char* goods_detail,
                                                const char* access_token, const char* base_address);

/* Asks for a QR code for the customer to scan. order_body, notify_url and attach may be
 * empty; goods_detail is not used. order_body, notify_url and attach go out unconverted, byte
 * for byte as given (the gateway reads them so), unlike every other text. */
QEVOPAY_API const char* QEVOPAY_CALL PrePay(const char* pay_type, const char* merchant_no,
                                            const char* terminal_id, const char* terminal_trace,
                                            const char* terminal_time, const char* total_fee,
                                            const char* order_body, const char* notify_url,
                                            const char* attach, const char* goods_detail,
                                            const char* access_token, const char* base_address);

/* Refunds a payment. pay_trace and pay_time may be NULL. */
QEVOPAY_API const char* QEVOPAY_CALL Refund(const char* merchant_no, const char* terminal_id,
                                            const char* terminal_trace, const char* terminal_time,
                                            const char* refund_fee, const char* out_trade_no,
                                            const char* pay_trace, const char* pay_time,
                                            const char* access_token, const char* base_address);

/* Asks about a payment, by out_trade_no or by pay_trace and pay_time. */
QEVOPAY_API const char* QEVOPAY_CALL Query(const char* merchant_no, const char* terminal_id,
                                           const char* terminal_trace, const char* terminal_time,
                                           const char* pay_trace, const char* pay_time,
                                           const char* out_trade_no, const char* access_token,
                                           const char* base_address);

/* Cancels (reverses) a payment. Note: out_trade_no comes before the pay fields here. */
QEVOPAY_API const char* QEVOPAY_CALL CancelPay(const char* merchant_no, const char* terminal_id,
                                               const char* terminal_trace,
                                               const char* terminal_time, const char* out_trade_no,
                                               const char* pay_trace, const char* pay_time,
                                               const char* access_token, const char* base_address);

/* Closes an unpaid order. Parameters as CancelPay. */
QEVOPAY_API const char* QEVOPAY_CALL ClosePay(const char* merchant_no, const char* terminal_id,
                                              const char* terminal_trace, const char* terminal_time,
                                              const char* out_trade_no, const char* pay_trace,
                                              const char* pay_time, const char* access_token,
                                              const char* base_address);

/* A barcode payment whose uncertain outcome the library settles by querying. Empty
 * terminal_trace and terminal_time are filled with a fresh trace number and the local time. */
QEVOPAY_API const char* QEVOPAY_CALL PayService(const char* merchant_no, const char* terminal_id,
                                                const char* terminal_trace,
                                                const char* terminal_time, const char* auth_no,
                                                const char* total_fee, const char* goods_detail,
                                                const char* access_token, const char* base_address);

/* A prepayment whose QR code goes to qr_code, followed by querying until it is settled.
 * goods_detail goes out unconverted, byte for byte as given; the other texts are converted. */
QEVOPAY_API const char* QEVOPAY_CALL PrepayService(
    const char* pay_type, const char* merchant_no, const char* terminal_id,
    const char* terminal_trace, const char* terminal_time, const char* total_fee,
    const char* order_body, const char* notify_url, const char* attach, const char* goods_detail,
    const char* access_token, const char* base_address, char* qr_code);

#ifdef __cplusplus
}
#endif

#endif /* QEVOPAY_H_ */
