/* The benchmark binary's own malloc, calloc and realloc: each counts one call on the calling
 * thread and hands on to glibc's allocator. Defined in the executable, they take the place of
 * glibc's for every library in the process. The counter is initial-exec TLS of the
 * executable, which needs no allocation of its own to reach. Sanitizer builds leave the hook
 * out, since their runtime replaces the allocator itself. */
#include "alloc_counter.h"

#include <stddef.h>

#ifndef QEVOPAY_BENCH_NO_ALLOC_HOOK

extern void* __libc_malloc(size_t size);
extern void* __libc_calloc(size_t count, size_t size);
extern void* __libc_realloc(void* block, size_t size);
extern void __libc_free(void* block);

static __thread unsigned long long thread_allocations __attribute__((tls_model("initial-exec")));

void* malloc(size_t size) {
  ++thread_allocations;
  return __libc_malloc(size);
}

void* calloc(size_t count, size_t size) {
  ++thread_allocations;
  return __libc_calloc(count, size);
}

void* realloc(void* block, size_t size) {
  ++thread_allocations;
  return __libc_realloc(block, size);
}

void free(void* block) { __libc_free(block); }

unsigned long long qevopay_bench_thread_allocations(void) { return thread_allocations; }

int qevopay_bench_allocations_counted(void) { return 1; }

#else

unsigned long long qevopay_bench_thread_allocations(void) { return 0; }

int qevopay_bench_allocations_counted(void) { return 0; }

#endif
