/*
 * A 32-bit caller as VB, VBA and .NET are: it declares nothing through qevopay.h, finds the
 * eight with GetProcAddress and calls each as __stdcall. Each call runs in one assembly block
 * that pushes the parameters, calls, and measures the stack pointer: __stdcall means the
 * callee removes its parameters, so the pointer is the same before and after.
 * Exits 0 when every function answered and left the stack as it found it.
 */
#include <stdio.h>
#include <windows.h>

struct Exported {
  const char* name;
  int parameters;
};

/* Pushes `count` copies of `value`, calls `function` and gives the stack pointer's move
 * across the call (0 for __stdcall); *answer receives what the function returned. */
static long StackMove(FARPROC function, long count, char* value, const char** answer) {
  const char* returned;
  long before_minus_after;
  __asm__ volatile(
      "movl %%esp, %%esi\n\t"
      "1:\n\t"
      "pushl %%edi\n\t"
      "decl %%ecx\n\t"
      "jnz 1b\n\t"
      "call *%%ebx\n\t"
      "movl %%esi, %%ecx\n\t"
      "subl %%esp, %%ecx\n\t"
      "movl %%esi, %%esp\n\t"
      : "=a"(returned), "=c"(before_minus_after)
      : "b"(function), "D"(value), "c"(count)
      : "esi", "edx", "memory", "cc");
  *answer = returned;
  return before_minus_after;
}

int main(void) {
  static const struct Exported kEight[] = {
      {"BarcodePay", 9}, {"PrePay", 12},  {"Refund", 10},    {"Query", 9},
      {"CancelPay", 9},  {"ClosePay", 9}, {"PayService", 9}, {"PrepayService", 13},
  };
  /* Every parameter the same empty, writable text: each call is refused or fails at once
   * (no address), and PrepayService's QR-code buffer has room. */
  static char value[128];
  HMODULE library = LoadLibraryA("qevopay.dll");
  int failures = 0;
  size_t i;
  if (library == NULL) {
    printf("qevopay.dll not loaded\n");
    return 1;
  }
  for (i = 0; i < sizeof kEight / sizeof kEight[0]; ++i) {
    const char* answer = NULL;
    FARPROC function = GetProcAddress(library, kEight[i].name);
    long moved;
    if (function == NULL) {
      printf("%s: not exported\n", kEight[i].name);
      ++failures;
      continue;
    }
    moved = StackMove(function, kEight[i].parameters, value, &answer);
    /* A JSON object, or the services' blank answer. */
    if (moved != 0 || answer == NULL || (answer[0] != '{' && answer[0] != ' ')) {
      printf("%s: stack moved by %ld bytes, answer %s\n", kEight[i].name, moved,
             answer != NULL ? answer : "(null)");
      ++failures;
    }
  }
  FreeLibrary(library);
  return failures == 0 ? 0 : 1;
}
