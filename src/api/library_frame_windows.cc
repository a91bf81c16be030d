// Load and unload of the DLL. The library mutex and the marker of libcurl's global set-up are
// static objects, ready when the C runtime has run the DLL's constructors, before DllMain.
// libcurl's global state is never cleaned up here: curl_global_cleanup calls into Winsock and
// unloads Schannel's helper library, both of which must not happen under the loader lock
// (a hang at unload), and at process exit Windows has already ended the other threads. What is
// left is released when the process ends.
#include <windows.h>

extern "C" BOOL WINAPI DllMain(HINSTANCE /*instance*/, DWORD /*reason*/, LPVOID /*reserved*/) {
  // Thread notifications stay on (no DisableThreadLibraryCalls): the statically linked C and
  // thread runtimes release what they keep per thread when a caller's thread ends.
  return TRUE;
}
