/* The C boundary driven from plain C11 through the public header: each of the eight functions
 * answers a text (a JSON object, or the blank answer for the services) when the gateway's
 * port on 127.0.0.1 refuses connections, and an earlier answer survives the later calls.
 *
 * Usage: c_frame_test [port]. Without a port the program takes a loopback port that refuses
 * connections itself. Exits 0 when every check holds. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "api/refused_port.h"
#include "qevopay.h"

static int failures = 0;

static int IsBlankAnswer(const char* answer) {
  size_t i;
  for (i = 0; answer[i] != '\0'; ++i) {
    if (answer[i] != ' ') return 0;
  }
  return i == 4095;
}

/* Checks one answer: not NULL, and a JSON object or, where `blank_allowed`, the blank answer. */
static void Check(const char* name, const char* answer, int blank_allowed) {
  if (answer == NULL) {
    fprintf(stderr, "FAIL %s: NULL answer\n", name);
    ++failures;
  } else if (answer[0] == '{') {
    printf("ok   %s: %s\n", name, answer);
  } else if (blank_allowed && IsBlankAnswer(answer)) {
    printf("ok   %s: the blank answer\n", name);
  } else {
    fprintf(stderr, "FAIL %s: unexpected answer (%zu bytes): %.80s\n", name, strlen(answer),
            answer);
    ++failures;
  }
}

int main(int argc, char** argv) {
  int port = -1;
  char base_address[64];
  char qr_code[65];
  const char* first = NULL;
  char first_copy[256];

  if (argc > 1) {
    port = atoi(argv[1]);
  } else {
    port = TakeRefusedPort();
  }
  if (port <= 0 || port > 65535) {
    fprintf(stderr, "FAIL no usable port\n");
    return 1;
  }
  snprintf(base_address, sizeof base_address, "http://127.0.0.1:%d", port);
  qr_code[0] = '\0';

  first = BarcodePay("m1", "t1", "trace-1", "20240101120000", "134567890123456789", "1", "",
                     "token", base_address);
  Check("BarcodePay", first, 0);
  if (first == NULL || strlen(first) >= sizeof first_copy) {
    fprintf(stderr, "FAIL BarcodePay: no answer to keep\n");
    return 1;
  }
  strcpy(first_copy, first);

  Check("PrePay",
        PrePay("010", "m1", "t1", "trace-2", "20240101120000", "1", "body", "", "", "", "token",
               base_address),
        0);
  Check("Refund",
        Refund("m1", "t1", "trace-3", "20240101120000", "1", "order", NULL, NULL, "token",
               base_address),
        0);
  Check("Query",
        Query("m1", "t1", "trace-4", "20240101120000", "trace-1", "20240101120000", "", "token",
              base_address),
        0);
  Check("CancelPay",
        CancelPay("m1", "t1", "trace-5", "20240101120000", "order", NULL, NULL, "token",
                  base_address),
        0);
  Check(
      "ClosePay",
      ClosePay("m1", "t1", "trace-6", "20240101120000", "order", NULL, NULL, "token", base_address),
      0);
  Check("PayService",
        PayService("m1", "t1", "", "", "134567890123456789", "1", "", "token", base_address), 1);
  Check("PrepayService",
        PrepayService("010", "m1", "t1", "trace-8", "20240101120000", "1", "body", "", "", "",
                      "token", base_address, qr_code),
        1);

  if (qr_code[0] != '\0') {
    fprintf(stderr, "FAIL PrepayService wrote a QR code without a prepayment\n");
    ++failures;
  }
  if (strcmp(first, first_copy) != 0) {
    fprintf(stderr, "FAIL the first answer changed after later calls: %s\n", first);
    ++failures;
  }

  if (failures != 0) {
    fprintf(stderr, "%d check(s) failed\n", failures);
    return 1;
  }
  return 0;
}
