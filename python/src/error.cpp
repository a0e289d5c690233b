/*
 * Moves errors between C++ and Python. PendingError lifts the current exception out so that other
 * API calls can run, and restore puts it back; chain_cause uses the pair to attach a cause to the
 * exception just raised. Binding errors become RuntimeError, while unrecoverable failures use a
 * separate class derived from BaseException, created on first need and then kept.
 */
#include "error.hpp"

namespace corvane_smi_py {
namespace {

constexpr const char* kGenericFailure = "the module's native code failed";

constexpr const char* kInternalFailureDoc =
    "Raised when the module's native code fails unrecoverably.\n\n"
    "Like SystemExit, it derives from BaseException rather than Exception, so that it usually "
    "propagates to the top and ends the interpreter.";

PyObject* internal_failure = nullptr;

}  // namespace

PendingError::PendingError() {
#if PY_VERSION_HEX >= 0x030C0000
  exception_ = Ref(PyErr_GetRaisedException());
#else
  PyObject *type, *value, *traceback;
  PyErr_Fetch(&type, &value, &traceback);
  // The fetched value may still be a bare message or null; normalising makes it a real exception
  // instance, which can carry a traceback and a cause.
  PyErr_NormalizeException(&type, &value, &traceback);
  if (value != nullptr && traceback != nullptr) PyException_SetTraceback(value, traceback);
  Py_XDECREF(type);
  Py_XDECREF(traceback);
  exception_ = Ref(value);
#endif
}

void PendingError::restore() {
  // With nothing held, the current error state is left as it is.
  if (!exception_) return;
#if PY_VERSION_HEX >= 0x030C0000
  PyErr_SetRaisedException(exception_.release());
#else
  PyObject* value = exception_.release();
  // PyErr_Restore takes over all three references, hence the new one for the type.
  PyErr_Restore(new_ref(reinterpret_cast<PyObject*>(Py_TYPE(value))), value,
                PyException_GetTraceback(value));
#endif
}

void chain_cause(Ref cause) {
  PendingError raised;
  // PyException_SetCause takes over the cause's reference, so it is released from its Ref.
  if (raised && cause) PyException_SetCause(raised.get(), cause.release());
  raised.restore();
}

PyErrorValue to_py_err(corvane_smi::SmiError error) noexcept {
  return PyErrorValue{PyExc_RuntimeError, error};
}

PyObject* raise(PyErrorValue error) {
  // The messages are string literals, so the view is NUL-terminated.
  PyErr_SetString(error.type, corvane_smi::message(error.kind).data());
  return nullptr;
}

PyObject* internal_failure_type() {
  if (internal_failure == nullptr) {
    internal_failure = PyErr_NewExceptionWithDoc("corvane_smi_py.NativeFailure",
                                                 kInternalFailureDoc, PyExc_BaseException, nullptr);
  }
  return internal_failure;
}

void raise_internal_failure(const char* message, bool reported) {
  if (message == nullptr || *message == '\0') message = kGenericFailure;
  // A caller that has already reported the failure passes true, which avoids a second report.
  if (!reported) corvane_smi::report_fatal(message);
  PyObject* type = internal_failure_type();
  // Without the class there is still the error of making it, which ends the call.
  if (type != nullptr) PyErr_SetString(type, message);
}

void api_failed() {
  // Prints the Python error first, as the fatal message does not include it.
  if (PyErr_Occurred() != nullptr) PyErr_Print();
  corvane_smi::fatal("Python API call failed");
}

}  // namespace corvane_smi_py
