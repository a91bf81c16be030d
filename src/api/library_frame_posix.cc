// Load and unload of the shared library. The library mutex and the marker of libcurl's
// global set-up are static objects, ready at load; at unload libcurl's global state is
// cleaned up once if it was set up.
#include "support/curl_global.h"

namespace {

__attribute__((destructor)) void UnloadLibrary() { qevopay::ReleaseCurlGlobal(); }

}  // namespace
