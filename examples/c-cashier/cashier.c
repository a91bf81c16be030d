/*
 * cashier: a barcode payment through libqevopay, followed until its outcome is known.
 *
 *   cashier [-c PAYMENT_CODE] [-f TOTAL_FEE] [-t TERMINAL_ID] [-q QUERIES] [-p SECONDS]
 *           BASE_ADDRESS MERCHANT_NO [TOKEN]
 *
 * The token may also come from the environment (QEVOPAY_ACCESS_TOKEN), which keeps it out of
 * the process list. The program charges the payment code with a terminal_trace and
 * terminal_time of its own, so that it can always ask about the payment later. When the answer
 * leaves the outcome open (still paying, "99", no answer, an answer without JSON) it queries the
 * payment by that trace and time, up to QUERIES times (default 6) SECONDS apart (default 5).
 * A payment still open after the last query is cancelled (reversed), so the customer is not
 * charged for goods that were not handed over. Exit status: 0 when the payment is paid, 1
 * otherwise (failed, refused, not sent, cancelled), 2 on a usage error.
 *
 * The library speaks GBK: texts from the command line (UTF-8) are converted before the calls,
 * answers are converted back before they are printed.
 *
 * Build with CMake against an installed library (see CMakeLists.txt here), or with pkg-config:
 *
 *   cc -std=c11 -Wall -Wextra -o cashier cashier.c $(pkg-config --cflags --libs qevopay)
 */
#define _POSIX_C_SOURCE 200809L

#include <iconv.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include "qevopay.h"

/* Converts a text between character sets with iconv. What cannot be converted becomes "?".
 * Returns a new text that the caller frees. */
static char* convert(const char* text, const char* to, const char* from) {
  size_t in_left = strlen(text);
  size_t size = in_left * 4 + 1;
  char* out = malloc(size);
  if (out == NULL) return NULL;
  char* in_pointer = (char*)text;
  char* out_pointer = out;
  size_t out_left = size - 1;
  iconv_t cd = iconv_open(to, from);
  if (cd == (iconv_t)-1) {
    free(out);
    return NULL;
  }
  while (in_left > 0 && iconv(cd, &in_pointer, &in_left, &out_pointer, &out_left) == (size_t)-1) {
    if (out_left == 0) break;
    /* Skip the byte that could not be converted and go on after it. */
    *out_pointer++ = '?';
    out_left--;
    in_pointer++;
    in_left--;
  }
  iconv_close(cd);
  *out_pointer = '\0';
  return out;
}

static char* to_gbk(const char* utf8) { return convert(utf8, "CP936", "UTF-8"); }
static char* to_utf8(const char* gbk) { return convert(gbk, "UTF-8", "CP936"); }

/* Copies the value of "key":"..." from a JSON answer into value; a crude search, enough for
 * the flat answers of the gateway. Returns 0 when the key is not there. */
static int find_field(const char* answer, const char* key, char* value, size_t size) {
  char pattern[64];
  snprintf(pattern, sizeof pattern, "\"%s\":\"", key);
  const char* start = strstr(answer, pattern);
  if (start == NULL) return 0;
  start += strlen(pattern);
  const char* end = strchr(start, '"');
  if (end == NULL || (size_t)(end - start) >= size) return 0;
  memcpy(value, start, (size_t)(end - start));
  value[end - start] = '\0';
  return 1;
}

/* The terminal's time (yyyyMMddHHmmss) and a trace number of its own for one request. */
static void new_request(char time_text[15], char trace[40], int request) {
  time_t now = time(NULL);
  struct tm local;
  localtime_r(&now, &local);
  strftime(time_text, 15, "%Y%m%d%H%M%S", &local);
  snprintf(trace, 40, "%s%08ld%02d", time_text, (long)getpid() % 100000000L, request);
}

/* What an answer says about the payment. */
enum outcome { PAID, NOT_PAID, OPEN };

/* Prints an answer in UTF-8 and reads what it says about the payment:
 * - return_code "01" with result_code "01" is paid, "02" failed; any other result ("03"
 *   paying, "99" unknown, none) leaves it open;
 * - the library's own "03" answers leave it open (no answer came: it may have been taken),
 *   except "请求网络异常", where the request never reached the gateway;
 * - "04" (not sent, or refused before sending) and the gateway's refusals ("02") are not paid;
 * - the blank answer of 4095 blanks and answers without JSON leave it open.
 * An answer to a query (following) that is not return_code "01" says nothing of the payment
 * ("订单信息不存在！" right after a payment, a query that never reached the gateway): open. */
static enum outcome report(const char* operation, const char* gbk_answer, int following) {
  char* answer = to_utf8(gbk_answer);
  printf("%s answer: %s\n", operation, answer != NULL ? answer : "(not convertible)");
  fflush(stdout);
  enum outcome outcome = OPEN;
  char code[8];
  char result[8];
  char message[64];
  if (answer == NULL || answer[0] != '{' || !find_field(answer, "return_code", code, sizeof code)) {
    outcome = OPEN;
  } else if (strcmp(code, "01") == 0) {
    if (!find_field(answer, "result_code", result, sizeof result)) result[0] = '\0';
    outcome = strcmp(result, "01") == 0 ? PAID : strcmp(result, "02") == 0 ? NOT_PAID : OPEN;
  } else if (strcmp(code, "03") == 0) {
    int not_sent = find_field(answer, "return_msg", message, sizeof message) &&
                   strcmp(message, "请求网络异常") == 0;
    outcome = not_sent && !following ? NOT_PAID : OPEN;
  } else {
    outcome = following ? OPEN : NOT_PAID;
  }
  free(answer);
  return outcome;
}

static int usage(const char* program) {
  fprintf(stderr,
          "usage: %s [-c PAYMENT_CODE] [-f TOTAL_FEE] [-t TERMINAL_ID] [-q QUERIES] [-p SECONDS] "
          "BASE_ADDRESS MERCHANT_NO [TOKEN]\n(the token may also be given in "
          "QEVOPAY_ACCESS_TOKEN)\n",
          program);
  return 2;
}

int main(int argc, char** argv) {
  const char* payment_code = "280000000000000000";
  const char* total_fee = "1";
  const char* terminal = "10000001";
  int queries = 6;
  int pause_seconds = 5;
  int option;
  while ((option = getopt(argc, argv, "c:f:t:q:p:")) != -1) {
    switch (option) {
      case 'c':
        payment_code = optarg;
        break;
      case 'f':
        total_fee = optarg;
        break;
      case 't':
        terminal = optarg;
        break;
      case 'q':
        queries = atoi(optarg);
        break;
      case 'p':
        pause_seconds = atoi(optarg);
        break;
      default:
        return usage(argv[0]);
    }
  }
  if (argc - optind < 2 || argc - optind > 3 || queries < 0 || pause_seconds < 0) {
    return usage(argv[0]);
  }
  const char* token = argc - optind == 3 ? argv[optind + 2] : getenv("QEVOPAY_ACCESS_TOKEN");
  if (token == NULL || token[0] == '\0') {
    fprintf(stderr, "%s: no token (argument or QEVOPAY_ACCESS_TOKEN)\n", argv[0]);
    return 2;
  }

  char* base_address = to_gbk(argv[optind]);
  char* merchant_no = to_gbk(argv[optind + 1]);
  char* access_token = to_gbk(token);
  char* terminal_id = to_gbk(terminal);
  char* auth_no = to_gbk(payment_code);
  char* fee = to_gbk(total_fee);
  if (!base_address || !merchant_no || !access_token || !terminal_id || !auth_no || !fee) {
    fprintf(stderr, "%s: cannot convert the arguments to GBK\n", argv[0]);
    return 1;
  }

  /* The payment, with a trace and time of its own: they name it in every later request.
   * Answers belong to the library and are never freed. */
  char pay_time[15];
  char pay_trace[40];
  new_request(pay_time, pay_trace, 1);
  enum outcome outcome = report("BarcodePay",
                                BarcodePay(merchant_no, terminal_id, pay_trace, pay_time, auth_no,
                                           fee, "", access_token, base_address),
                                0);

  /* An open outcome: ask about the payment by its trace and time (no out_trade_no, which an
   * open answer may lack). */
  char time_text[15];
  char trace[40];
  for (int query = 0; outcome == OPEN && query < queries; ++query) {
    sleep((unsigned)pause_seconds);
    new_request(time_text, trace, 2 + query);
    outcome = report("Query",
                     Query(merchant_no, terminal_id, trace, time_text, pay_trace, pay_time, NULL,
                           access_token, base_address),
                     1);
  }

  if (outcome == OPEN) {
    /* Still open: reverse it, so that a payment taken after all is given back. */
    new_request(time_text, trace, 99);
    report("CancelPay",
           CancelPay(merchant_no, terminal_id, trace, time_text, NULL, pay_trace, pay_time,
                     access_token, base_address),
           0);
    fprintf(stderr, "%s: payment %s still open, cancelled\n", argv[0], pay_trace);
  } else if (outcome == NOT_PAID) {
    fprintf(stderr, "%s: payment %s not paid\n", argv[0], pay_trace);
  } else {
    printf("paid: terminal_trace %s terminal_time %s\n", pay_trace, pay_time);
  }

  free(base_address);
  free(merchant_no);
  free(access_token);
  free(terminal_id);
  free(auth_no);
  free(fee);
  return outcome == PAID ? 0 : 1;
}
