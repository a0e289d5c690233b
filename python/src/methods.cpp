/*
 * Binds the arguments of a Python call to named parameters and words the TypeErrors for a bad call
 * in the interpreter's style. call_with_argument runs parse_arguments first, converts what it
 * bound, and calls prefix_argument_error only when that conversion fails. Both functions report
 * through the pending exception and keep no state between calls.
 */
#include "methods.hpp"

#include <string>
#include <vector>

namespace corvane_smi_py {
namespace {

// Two names give "'a' and 'b'", three give "'a', 'b', and 'c'".
void append_names(std::string& out, const std::vector<const char*>& names) {
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += names.size() == 2 ? " and " : (i + 1 == names.size() ? ", and " : ", ");
    out += '\'';
    out += names[i];
    out += '\'';
  }
}

}  // namespace

bool parse_arguments(const char* class_name, const char* method,
                     std::span<const char* const> parameters, PyObject* const* args,
                     Py_ssize_t nargs, PyObject* kwnames, PyObject** bound) {
  // Made only for a message: the call that succeeds allocates nothing.
  const auto function = [&] { return std::string(class_name) + '.' + method + "()"; };
  const auto count = static_cast<Py_ssize_t>(parameters.size());
  if (nargs > count) {
    PyErr_Format(PyExc_TypeError, "%s takes %zd positional arguments but %zd %s given",
                 function().c_str(), count, nargs, nargs == 1 ? "was" : "were");
    return false;
  }
  // Null marks a parameter as unfilled. The duplicate check and the search for missing arguments
  // both rely on it, so every slot is written before the keywords are read.
  for (Py_ssize_t i = 0; i < count; ++i) bound[i] = i < nargs ? args[i] : nullptr;

  const Py_ssize_t keywords = kwnames != nullptr ? PyTuple_GET_SIZE(kwnames) : 0;
  for (Py_ssize_t k = 0; k < keywords; ++k) {
    PyObject* keyword = PyTuple_GET_ITEM(kwnames, k);
    Py_ssize_t match = -1;
    for (Py_ssize_t i = 0; i < count && match < 0; ++i) {
      if (PyUnicode_CompareWithASCIIString(keyword, parameters[i]) == 0) match = i;
    }
    if (match < 0) {
      PyErr_Format(PyExc_TypeError, "%s got an unexpected keyword argument '%U'",
                   function().c_str(), keyword);
      return false;
    }
    if (bound[match] != nullptr) {
      PyErr_Format(PyExc_TypeError, "%s got multiple values for argument '%U'", function().c_str(),
                   keyword);
      return false;
    }
    // Keyword values follow the positional ones in `args`: with nargs 1, the first keyword's value
    // is args[1].
    bound[match] = args[nargs + k];
  }

  std::vector<const char*> missing;
  for (Py_ssize_t i = 0; i < count; ++i) {
    if (bound[i] == nullptr) missing.push_back(parameters[static_cast<std::size_t>(i)]);
  }
  if (missing.empty()) return true;
  std::string names;
  append_names(names, missing);
  PyErr_Format(PyExc_TypeError, "%s missing %zu required positional %s: %s", function().c_str(),
               missing.size(), missing.size() == 1 ? "argument" : "arguments", names.c_str());
  return false;
}

void prefix_argument_error(const char* name) {
  if (PyErr_Occurred() == nullptr) return;
  PendingError error;
  // The exact type is compared, so a subclass of TypeError goes back unchanged, like other
  // exceptions.
  if (Py_TYPE(error.get()) != reinterpret_cast<PyTypeObject*>(PyExc_TypeError)) {
    error.restore();
    return;
  }
  Ref message(checked(PyObject_Str(error.get())));
  // The old exception is dropped in favour of the new one, so its cause is carried over.
  Ref cause(PyException_GetCause(error.get()));
  PyErr_Format(PyExc_TypeError, "argument '%s': %U", name, message.get());
  chain_cause(std::move(cause));
}

}  // namespace corvane_smi_py
