// What every fuzz target shares: the platform it installs (the real one, with log lines sent
// to a temporary folder that is removed at exit) and a check that aborts, so that libFuzzer
// keeps the input that broke it.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>

#define QEVOPAY_FUZZ_CHECK(condition)                                                    \
  do {                                                                                   \
    if (!(condition)) {                                                                  \
      std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #condition); \
      std::abort();                                                                      \
    }                                                                                    \
  } while (false)

namespace qevopay::fuzzing {

// Installs the platform with a fresh temporary log root; for LLVMFuzzerInitialize.
void InstallFuzzPlatform();

// Every log byte written since the last call, files in name order; the files are removed, so
// a long run neither fills the disk nor slows down.
std::string TakeLogText();

}  // namespace qevopay::fuzzing
