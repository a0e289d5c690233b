// A few released objects of one class kept for reuse, for classes whose objects are too large for
// Python's small-object allocator.
#pragma once

#include <Python.h>

#include <cstddef>

namespace corvane_smi_py {

// Under AddressSanitizer every object is freed when released, none kept for reuse, so that a use
// after release is reported.
#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool kAddressSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
inline constexpr bool kAddressSanitizer = true;
#else
inline constexpr bool kAddressSanitizer = false;
#endif
#else
inline constexpr bool kAddressSanitizer = false;
#endif

// Memory for objects of type Object. Objects larger than Python's small-object allocator serves
// come from malloc, and past 1 KiB from its slow path (glibc caches per thread up to 1032 bytes):
// a kilobyte record's object then costs twice what a small one does. A few released ones are
// kept for reuse instead. Both run with the GIL held.
template <class Object>
class ObjectPool {
 public:
  static void* allocate() {
    if constexpr (kPooled) {
      if (pooled_ > 0) return pool_[--pooled_];
    }
    return PyObject_Malloc(sizeof(Object));
  }

  static void deallocate(void* object) {
    if constexpr (kPooled) {
      if (pooled_ < kPoolSize) {
        pool_[pooled_++] = object;
        return;
      }
    }
    PyObject_Free(object);
  }

 private:
  static constexpr bool kPooled = !kAddressSanitizer && sizeof(Object) > 512;
  static constexpr int kPoolSize = 4;

  static inline void* pool_[kPooled ? kPoolSize : 1] = {};
  static inline int pooled_ = 0;
};

}  // namespace corvane_smi_py
