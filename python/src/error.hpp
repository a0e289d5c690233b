// Error translation and the fatal-error boundary between the interpreter and the module.
#pragma once

#include <Python.h>

#include <cxxabi.h>

#include <exception>
#include <new>

#include "corvane_smi/error.hpp"
#include "ref.hpp"

namespace corvane_smi_py {

// The exception pending on this thread, taken out of the interpreter (normalised, its traceback
// on it) and owned here: put back with restore(), or dropped with this object.
class PendingError {
 public:
  // Takes the pending exception; empty if none is pending.
  PendingError();
  PendingError(PendingError&&) noexcept = default;
  PendingError& operator=(PendingError&&) noexcept = default;

  explicit operator bool() const noexcept { return static_cast<bool>(exception_); }
  PyObject* get() const noexcept { return exception_.get(); }
  // Makes it the pending exception again.
  void restore();
  // Hands the exception object over.
  Ref take() noexcept { return std::move(exception_); }

 private:
  Ref exception_;
};

// Sets `cause` (if any) as the __cause__ of the exception pending now.
void chain_cause(Ref cause);

// The Python exception an SmiError becomes: RuntimeError with the kind's text. The exception
// object is made only when it is raised.
struct PyErrorValue {
  PyObject* type;
  corvane_smi::SmiError kind;
};
PyErrorValue to_py_err(corvane_smi::SmiError error) noexcept;
// Raises the error and returns null, for `return raise(to_py_err(e));`.
PyObject* raise(PyErrorValue error);

// The exception class for fatal errors, derived from BaseException; null if it cannot be made.
PyObject* internal_failure_type();
// Sets the internal-failure exception for a fatal error that reached the boundary. Fatal errors
// of the binding wrote their diagnostic when they arose; others have it written here.
void raise_internal_failure(const char* message, bool reported);

// An interpreter call that had to return a new object returned none: prints the pending error
// and ends the call with a fatal error.
[[noreturn]] void api_failed();
inline PyObject* checked(PyObject* result) {
  if (result == nullptr) [[unlikely]]
    api_failed();
  return result;
}

// Runs `body` so that no C++ exception crosses into the interpreter: a fatal error becomes the
// internal-failure exception and the call returns `failed`.
//
// One unwind must cross: a thread that finalization ends while it waits for the interpreter lock
// inside a C API call is unwound to its start (a forced unwind). It holds no lock then, so it is
// let through untouched, never turned into a Python error. For that reason neither this function
// nor any entry point of the interpreter into the module may be noexcept: a noexcept frame on the
// way would end the process.
template <class Body, class Failed = decltype(std::declval<Body>()())>
Failed guarded(Body&& body, Failed failed = Failed{}) {
  try {
    return body();
  } catch (const corvane_smi::FatalError& error) {
    raise_internal_failure(error.what(), true);
  } catch (const std::bad_alloc&) {
    raise_internal_failure("out of memory", false);
  } catch (const std::exception& error) {
    raise_internal_failure(error.what(), false);
  } catch (abi::__forced_unwind&) {
    throw;
  } catch (...) {
    raise_internal_failure(nullptr, false);
  }
  return failed;
}

}  // namespace corvane_smi_py
