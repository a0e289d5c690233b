// An owned reference to a Python object: released when it goes out of scope, so error paths
// clean up by returning.
#pragma once

#include <Python.h>

#include <utility>

namespace corvane_smi_py {

// Whether the calling thread holds the interpreter lock. Our code runs without it only while a
// thread that finalization ends is unwound out of a C API call.
inline bool holds_interpreter_lock() noexcept {
#if PY_VERSION_HEX >= 0x030D0000
  return PyThreadState_GetUnchecked() != nullptr;
#elif PY_VERSION_HEX >= 0x030C0000
  return _PyThreadState_UncheckedGet() != nullptr;
#else
  // Up to 3.11 the current thread state is process-wide: it must also be this thread's.
  const PyThreadState* state = _PyThreadState_UncheckedGet();
  return state != nullptr && state->thread_id == PyThread_get_thread_ident();
#endif
}

class Ref {
 public:
  Ref() noexcept = default;
  // Takes over a new reference (which may be null).
  explicit Ref(PyObject* owned) noexcept : ptr_(owned) {}
  static Ref borrow(PyObject* borrowed) noexcept {
    Py_XINCREF(borrowed);
    return Ref(borrowed);
  }
  Ref(Ref&& other) noexcept : ptr_(std::exchange(other.ptr_, nullptr)) {}
  Ref& operator=(Ref&& other) noexcept {
    Ref(std::move(other)).swap(*this);
    return *this;
  }
  Ref(const Ref&) = delete;
  Ref& operator=(const Ref&) = delete;
  // A reference held by a frame of a thread unwound at exit is leaked: releasing it without the
  // interpreter lock could free memory another thread is using.
  ~Ref() {
    if (ptr_ != nullptr && holds_interpreter_lock()) Py_DECREF(ptr_);
  }

  PyObject* get() const noexcept { return ptr_; }
  explicit operator bool() const noexcept { return ptr_ != nullptr; }
  // Hands the reference over to the caller.
  [[nodiscard]] PyObject* release() noexcept { return std::exchange(ptr_, nullptr); }
  void swap(Ref& other) noexcept { std::swap(ptr_, other.ptr_); }

 private:
  PyObject* ptr_ = nullptr;
};

// A new reference to `object` (Py_NewRef is not in every supported Python).
inline PyObject* new_ref(PyObject* object) noexcept {
  Py_INCREF(object);
  return object;
}

inline PyObject* bool_object(bool value) noexcept { return new_ref(value ? Py_True : Py_False); }

}  // namespace corvane_smi_py
