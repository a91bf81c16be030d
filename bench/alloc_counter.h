/* Counts the calls of malloc, calloc and realloc made on the calling thread, for every library
 * in the process (the C++ operator new allocates through malloc). Per thread, so that the
 * server's threads and other benchmark threads never disturb a count, and no counter is
 * shared between threads. */
#ifndef QEVOPAY_BENCH_ALLOC_COUNTER_H_
#define QEVOPAY_BENCH_ALLOC_COUNTER_H_

#ifdef __cplusplus
extern "C" {
#endif

/* Allocations made so far on the calling thread. */
unsigned long long qevopay_bench_thread_allocations(void);

/* 1 when allocations are counted; 0 in builds where the hook is left out (sanitizers). */
int qevopay_bench_allocations_counted(void);

#ifdef __cplusplus
}
#endif

#endif /* QEVOPAY_BENCH_ALLOC_COUNTER_H_ */
