// A process-wide object that is built once and never destroyed, so that a call still running
// on another thread while the process exits finds it intact, and so that the exit itself runs
// none of the library's code. On Windows the DLL's static destructors run on the way out, after
// the other threads were ended wherever they were: one of them may have died holding the heap's
// lock, or a lock inside it, and a destructor that frees memory (a std::mutex of the thread
// runtime does) would then wait on it for good. The process's end reclaims everything.
#pragma once

#include <new>
#include <type_traits>
#include <utility>

namespace qevopay {

template <typename T>
class NoDestructor {
 public:
  template <typename... Args>
  explicit NoDestructor(Args&&... args) {
    ::new (static_cast<void*>(storage_)) T(std::forward<Args>(args)...);
  }
  NoDestructor(const NoDestructor&) = delete;
  NoDestructor& operator=(const NoDestructor&) = delete;

  T* get() { return std::launder(reinterpret_cast<T*>(storage_)); }
  const T* get() const { return std::launder(reinterpret_cast<const T*>(storage_)); }
  T& operator*() { return *get(); }
  const T& operator*() const { return *get(); }
  T* operator->() { return get(); }
  const T* operator->() const { return get(); }

 private:
  alignas(T) unsigned char storage_[sizeof(T)];
};

}  // namespace qevopay
