// Load and unload of the DLL. The library mutex and the marker of libcurl's global set-up are
// static objects, ready when the C runtime has run the DLL's constructors, before DllMain.
// libcurl's global state is never cleaned up here: curl_global_cleanup calls into Winsock and
// unloads Schannel's helper library, both of which must not happen under the loader lock
// (a hang at unload), and at process exit Windows has already ended the other threads. What is
// left is released when the process ends.
#include <windows.h>

namespace __gnu_cxx {
// libstdc++'s release of its own pools (the emergency pool that exceptions fall back on); the
// runtime declares it in no header.
void __freeres() noexcept;
}  // namespace __gnu_cxx

// The C runtime's own entry point of a DLL: it runs the runtime's set-up before DllMain and its
// tear-down after it (the DLL's atexit list, libgcc's frame tables, the list's own memory).
extern "C" BOOL WINAPI DllMainCRTStartup(HANDLE instance, DWORD reason, LPVOID reserved);

// The DLL's entry point (the link names it in place of the runtime's). At process exit
// (reserved non-null) Windows has already ended the other threads wherever they were, some
// perhaps holding the heap's lock or a lock inside it: the runtime's tear-down would free memory
// and could wait on such a lock for good. So at exit nothing of the DLL runs, and the process's
// end reclaims what it holds. Every other notification, FreeLibrary's detach included, goes to
// the runtime as before.
extern "C" BOOL WINAPI QevopayDllEntry(HINSTANCE instance, DWORD reason, LPVOID reserved) {
  if (reason == DLL_PROCESS_DETACH && reserved != nullptr) return TRUE;
  return DllMainCRTStartup(instance, reason, reserved);
}

extern "C" BOOL WINAPI DllMain(HINSTANCE /*instance*/, DWORD reason, LPVOID reserved) {
  // Thread notifications stay on (no DisableThreadLibraryCalls): the statically linked C and
  // thread runtimes release what they keep per thread when a caller's thread ends.
  //
  // The statically linked libstdc++ takes its emergency exception pool (74 KiB on x86_64,
  // 19 KiB on i686) from the process heap at load and never gives it back, so a host that loads
  // and frees the DLL per transaction would grow by that much each time. A null reserved means
  // FreeLibrary: the process goes on, nothing of this DLL runs again, and the pool is released.
  // The process's exit does not come here (QevopayDllEntry).
  if (reason == DLL_PROCESS_DETACH && reserved == nullptr) {
    __gnu_cxx::__freeres();
  }
  return TRUE;
}
