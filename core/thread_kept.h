// What a thread keeps from one call to the next.
//
// Found through a thread-specific key, whose destructor deletes it when the
// thread ends. Not a C++ thread_local: this module is loaded at run time, and
// the C library makes such a module's thread-local storage with malloc at a
// thread's first access, and registers the destructor of a thread_local object
// with another allocation there, ending the process when the heap is
// exhausted. A key's lookup allocates nothing, and a keeping that cannot be
// made only means that nothing is kept.
#pragma once

#include <memory>
#include <new>
#include <utility>

#if defined(__unix__) || defined(__APPLE__)
#include <pthread.h>
#define VESSA_THREAD_KEEPS 1
#else
#define VESSA_THREAD_KEEPS 0
#endif

namespace vessa::core {

/// One object of type `T` per thread, kept between calls. A call takes it out
/// of keeping and puts it back when done: a call made meanwhile on the same
/// thread (code a callback runs) finds none and makes its own. `T`'s
/// destructor runs on the thread's exit, outside any interpreter: what a kept
/// object holds must need none.
template <class T>
class ThreadKept {
 public:
  /// This thread's kept object, taken out of keeping; null when it keeps none.
  static std::unique_ptr<T> take() noexcept {
#if VESSA_THREAD_KEEPS
    const Key& k = key();
    if (!k.made) return nullptr;
    T* kept = static_cast<T*>(pthread_getspecific(k.key));
    if (kept != nullptr) pthread_setspecific(k.key, nullptr);
    return std::unique_ptr<T>(kept);
#else
    return nullptr;
#endif
  }

  /// Keeps `kept` for this thread's next take(). When the thread keeps one
  /// already (a nested call put its own back), or no keeping can be made,
  /// `kept` is deleted.
  static void keep(std::unique_ptr<T> kept) noexcept {
#if VESSA_THREAD_KEEPS
    const Key& k = key();
    if (!k.made || kept == nullptr || pthread_getspecific(k.key) != nullptr) return;
    if (pthread_setspecific(k.key, kept.get()) == 0) kept.release();
#endif
  }

 private:
#if VESSA_THREAD_KEEPS
  static void destroy(void* kept) noexcept { delete static_cast<T*>(kept); }

  struct Key {
    pthread_key_t key{};
    bool made = pthread_key_create(&key, destroy) == 0;
  };
  static const Key& key() noexcept {
    static const Key k;
    return k;
  }
#endif
};

}  // namespace vessa::core
