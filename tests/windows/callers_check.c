/*
 * The callers' guide's run-time loading (qevopay_load.h and qevopay_load.c, taken from the
 * guide) as a 32-bit or 64-bit caller uses it:
 * - on x86 the stack pointer is the same before and after each of the eight calls through the
 *   guide's pointer types (a convention that does not match moves it by the parameters' size);
 * - the memory a call keeps is its answer block: the blocks in use in the process's heaps grow by
 * at most the answer's length plus a heap block's overhead per Query. Usage: callers_check
 * BASE_ADDRESS MERCHANT_NO ACCESS_TOKEN; prints the memory per call and exits 0 when every check
 * holds.
 */
#include <stdio.h>
#include <string.h>

#include "qevopay_load.h"

#if defined(__i386__)
#define STACK_POINTER(out) __asm__ volatile("movl %%esp, %0" : "=r"(out))
#else
#define STACK_POINTER(out) ((out) = 0)
#endif

/* Calls `call`, storing its answer in `answer`, and counts a failure when the stack pointer
 * moved across it. */
#define CHECKED_CALL(name, answer, call)                                                   \
  do {                                                                                     \
    unsigned long before_, after_;                                                         \
    STACK_POINTER(before_);                                                                \
    (answer) = (call);                                                                     \
    STACK_POINTER(after_);                                                                 \
    if (before_ != after_) {                                                               \
      printf("%s moved the stack pointer by %ld bytes\n", name, (long)(after_ - before_)); \
      ++failures;                                                                          \
    }                                                                                      \
    if ((answer) == NULL || strstr((answer), "return_code") == NULL) {                     \
      printf("%s gave no answer: %s\n", name, (answer) ? (answer) : "NULL");               \
      ++failures;                                                                          \
    }                                                                                      \
  } while (0)

/* The bytes of every block in use in the process's heaps, with the heaps' own overhead. */
static double HeapBytesInUse(void) {
  HANDLE heaps[64];
  DWORD count = GetProcessHeaps(64, heaps), i;
  double total = 0;
  for (i = 0; i < count && i < 64; ++i) {
    PROCESS_HEAP_ENTRY entry;
    entry.lpData = NULL;
    if (!HeapLock(heaps[i])) continue;
    while (HeapWalk(heaps[i], &entry))
      if (entry.wFlags & PROCESS_HEAP_ENTRY_BUSY) total += entry.cbData + entry.cbOverhead;
    HeapUnlock(heaps[i]);
  }
  return total;
}

int main(int argc, char** argv) {
  enum { kWarmUpCalls = 20, kMeasuredCalls = 200, kBlockOverhead = 64 };
  struct Qevopay q;
  const char *base, *merchant, *token, *answer;
  char qr_code[65] = "";
  int failures = 0, i;
  double before;
  double kept_per_call;
  size_t answer_length;
  if (argc != 4) return 2;
  base = argv[1];
  merchant = argv[2];
  token = argv[3];
  if (QevopayLoad(&q, L"qevopay.dll") != 0) {
    printf("qevopay.dll not loaded\n");
    return 1;
  }

  CHECKED_CALL("BarcodePay", answer,
               q.BarcodePay(merchant, "T0001", "check-1", "20260101120000", "280000000000000009",
                            "1", "", token, base));
  CHECKED_CALL("PrePay", answer,
               q.PrePay("010", merchant, "T0001", "check-2", "20260101120000", "1", "", "", "", "",
                        token, base));
  CHECKED_CALL("Refund", answer,
               q.Refund(merchant, "T0001", "check-3", "20260101120000", "1", "", "check-1",
                        "20260101120000", token, base));
  CHECKED_CALL("Query", answer,
               q.Query(merchant, "T0001", "check-4", "20260101120000", "check-1", "20260101120000",
                       "", token, base));
  CHECKED_CALL("ClosePay", answer,
               q.ClosePay(merchant, "T0001", "check-5", "20260101120000", "", "check-2",
                          "20260101120000", token, base));
  CHECKED_CALL("PayService", answer,
               q.PayService(merchant, "T0001", "check-6", "20260101120000", "280000000000000010",
                            "1", "", token, base));
  CHECKED_CALL("CancelPay", answer,
               q.CancelPay(merchant, "T0001", "check-7", "20260101120000", "", "check-6",
                           "20260101120000", token, base));
  /* An unknown merchant: the prepayment is refused and the service returns without polling. */
  CHECKED_CALL("PrepayService", answer,
               q.PrepayService("010", "unknown-merchant", "T0001", "check-8", "20260101120000", "1",
                               "", "", "", "", token, base, qr_code));

  for (i = 0; i < kWarmUpCalls; ++i)
    answer = q.Query(merchant, "T0001", "check-9", "20260101120000", "check-1", "20260101120000",
                     "", token, base);
  answer_length = strlen(answer);
  before = HeapBytesInUse();
  for (i = 0; i < kMeasuredCalls; ++i)
    answer = q.Query(merchant, "T0001", "check-9", "20260101120000", "check-1", "20260101120000",
                     "", token, base);
  kept_per_call = (HeapBytesInUse() - before) / kMeasuredCalls;
  printf("memory kept per Query: %.0f bytes for an answer of %u bytes\n", kept_per_call,
         (unsigned)answer_length);
  if (kept_per_call > (double)(answer_length + 1 + kBlockOverhead)) {
    printf("a call keeps more than its answer block\n");
    ++failures;
  }
  return failures == 0 ? 0 : 1;
}
