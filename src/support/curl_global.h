// libcurl's global state: its one set-up in the process (curl_global_init, under the library
// mutex, marked once it has returned), its release by the library's unload, and the count of
// the transfers that run meanwhile.
#pragma once

namespace qevopay {

// Returns once curl_global_init has run in this process; the first caller runs it under the
// library mutex, later callers take no lock.
void EnsureCurlGlobalInit();

// For the library's unload: curl_global_cleanup, once, if the set-up ran and no transfer is
// running. From then on a transfer fails before it sends anything, and libcurl is never set
// up a second time by this copy of the library.
void ReleaseCurlGlobal();

// One transfer under way, counted for as long as it lives; admitted() is false once the
// unload has released libcurl, and the transfer then sends nothing.
class RunningTransfer {
 public:
  RunningTransfer();
  ~RunningTransfer();
  RunningTransfer(const RunningTransfer&) = delete;
  RunningTransfer& operator=(const RunningTransfer&) = delete;

  bool admitted() const { return admitted_; }

 private:
  bool admitted_ = false;
};

}  // namespace qevopay
