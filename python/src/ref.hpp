// An owned reference to a Python object: released when it goes out of scope, so error paths
// clean up by returning.
#pragma once

#include <Python.h>

#include <utility>

namespace corvane_smi_py {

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
  ~Ref() { Py_XDECREF(ptr_); }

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
