/*
 * cashier: a barcode payment and a query of its order, through libqevopay.
 *
 *   cashier [-c PAYMENT_CODE] [-f TOTAL_FEE] [-t TERMINAL_ID] BASE_ADDRESS MERCHANT_NO [TOKEN]
 *
 * The token may also come from the environment (QEVOPAY_ACCESS_TOKEN), which keeps it out of
 * the process list. The program charges the payment code, reads out_trade_no from the answer,
 * asks the gateway about that order and prints both answers. Exit status: 0 when the gateway
 * answered both requests with return_code "01", 1 otherwise, 2 on a usage error.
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

/* Prints an answer in UTF-8 and tells whether the gateway answered it with return_code "01".
 * The library's own failure answers carry "03" or "04". Returns a UTF-8 copy for reading. */
static char* report(const char* operation, const char* gbk_answer, int* answered) {
  char* answer = to_utf8(gbk_answer);
  char code[8];
  printf("%s answer: %s\n", operation, answer != NULL ? answer : "(not convertible)");
  *answered = answer != NULL && find_field(answer, "return_code", code, sizeof code) &&
              strcmp(code, "01") == 0;
  return answer;
}

static int usage(const char* program) {
  fprintf(stderr,
          "usage: %s [-c PAYMENT_CODE] [-f TOTAL_FEE] [-t TERMINAL_ID] BASE_ADDRESS MERCHANT_NO "
          "[TOKEN]\n(the token may also be given in QEVOPAY_ACCESS_TOKEN)\n",
          program);
  return 2;
}

int main(int argc, char** argv) {
  const char* payment_code = "280000000000000000";
  const char* total_fee = "1";
  const char* terminal = "10000001";
  int option;
  while ((option = getopt(argc, argv, "c:f:t:")) != -1) {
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
      default:
        return usage(argv[0]);
    }
  }
  if (argc - optind < 2 || argc - optind > 3) return usage(argv[0]);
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

  /* The payment. Its answers belong to the library and are never freed. */
  char time_text[15];
  char trace[40];
  new_request(time_text, trace, 1);
  const char* pay_answer = BarcodePay(merchant_no, terminal_id, trace, time_text, auth_no, fee, "",
                                      access_token, base_address);
  int paid_answered = 0;
  char* pay_utf8 = report("BarcodePay", pay_answer, &paid_answered);

  char out_trade_no[65];
  int status = 1;
  if (!paid_answered) {
    fprintf(stderr, "%s: the gateway did not answer the payment\n", argv[0]);
  } else if (pay_utf8 == NULL ||
             !find_field(pay_utf8, "out_trade_no", out_trade_no, sizeof out_trade_no)) {
    fprintf(stderr, "%s: no out_trade_no in the payment's answer\n", argv[0]);
  } else {
    /* The query by the gateway's order number: no pay_trace and pay_time (NULL). */
    char* order = to_gbk(out_trade_no);
    new_request(time_text, trace, 2);
    const char* query_answer = Query(merchant_no, terminal_id, trace, time_text, NULL, NULL,
                                     order != NULL ? order : "", access_token, base_address);
    int query_answered = 0;
    free(report("Query", query_answer, &query_answered));
    free(order);
    if (query_answered) {
      status = 0;
    } else {
      fprintf(stderr, "%s: the gateway did not answer the query\n", argv[0]);
    }
  }

  free(pay_utf8);
  free(base_address);
  free(merchant_no);
  free(access_token);
  free(terminal_id);
  free(auth_no);
  free(fee);
  return status;
}
