#include "class_model.hpp"

#include <atomic>
#include <cstring>
#include <string>

namespace corvane_smi_py {
namespace {

PyObject* no_constructor(PyTypeObject* /*type*/, PyObject* /*args*/, PyObject* /*kwargs*/) {
  PyErr_SetString(PyExc_TypeError, "No constructor defined");
  return nullptr;
}

void append_names(std::string& out, const std::vector<const char*>& names) {
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += names.size() == 2 ? " and " : (i + 1 == names.size() ? ", and " : ", ");
    out += '\'';
    out += names[i];
    out += '\'';
  }
}

}  // namespace

std::uint64_t current_thread_id() noexcept {
  static std::atomic<std::uint64_t> next{1};
  thread_local std::uint64_t id = 0;
  if (id == 0) [[unlikely]]
    id = next.fetch_add(1, std::memory_order_relaxed);
  return id;
}

PyTypeObject* create_type(const char* type_name, const ClassDef& def, std::size_t basicsize,
                          destructor dealloc) {
  std::vector<PyType_Slot> slots;
  if (def.doc != nullptr && *def.doc != '\0') {
    slots.push_back({Py_tp_doc, const_cast<char*>(def.doc)});
  }
  if (def.methods != nullptr) slots.push_back({Py_tp_methods, def.methods});
  slots.push_back({Py_tp_new, reinterpret_cast<void*>(&no_constructor)});
  slots.push_back({Py_tp_dealloc, reinterpret_cast<void*>(dealloc)});
  for (const PyType_Slot* slot = def.special; slot != nullptr && slot->slot != 0; ++slot) {
    slots.push_back(*slot);
  }
  slots.push_back({0, nullptr});
  PyType_Spec spec{type_name, static_cast<int>(basicsize), 0, Py_TPFLAGS_DEFAULT, slots.data()};
  return reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&spec));
}

bool store_attributes(PyTypeObject* type, const char* class_name, ClassAttributes attributes) {
  for (ClassAttribute& attribute : attributes) {
    if (PyObject_SetAttrString(reinterpret_cast<PyObject*>(type), attribute.name,
                               attribute.value.get()) == 0) {
      continue;
    }
    PyObject *cause_type, *cause, *cause_tb;
    PyErr_Fetch(&cause_type, &cause, &cause_tb);
    PyErr_NormalizeException(&cause_type, &cause, &cause_tb);
    if (cause_tb != nullptr) PyException_SetTraceback(cause, cause_tb);
    Py_XDECREF(cause_type);
    Py_XDECREF(cause_tb);
    PyErr_Format(PyExc_RuntimeError, "An error occurred while initializing class %s", class_name);
    PyObject *type_now, *value, *tb;
    PyErr_Fetch(&type_now, &value, &tb);
    PyErr_NormalizeException(&type_now, &value, &tb);
    PyException_SetCause(value, cause);  // steals `cause`
    PyErr_Restore(type_now, value, tb);
    return false;
  }
  return true;
}

void set_conversion_error(PyObject* object, const char* class_name) {
  PyTypeObject* type = Py_TYPE(object);
  if ((type->tp_flags & Py_TPFLAGS_HEAPTYPE) != 0) {
    PyObject* qualname = reinterpret_cast<PyHeapTypeObject*>(type)->ht_qualname;
    PyErr_Format(PyExc_TypeError, "'%U' object cannot be converted to '%s'", qualname, class_name);
    return;
  }
  // A static type's __qualname__ is its name after the last dot.
  const char* name = type->tp_name;
  if (const char* dot = std::strrchr(name, '.')) name = dot + 1;
  PyErr_Format(PyExc_TypeError, "'%s' object cannot be converted to '%s'", name, class_name);
}

void fail_thread_check(const char* type_path, std::uint64_t left, std::uint64_t right) {
  corvane_smi::fatal(std::string("assertion `left == right` failed: ") + type_path +
                     " is unsendable, but sent to another thread\n  left: ThreadId(" +
                     std::to_string(left) + ")\n right: ThreadId(" + std::to_string(right) + ")");
}

void report_foreign_release(const char* type_path) {
  PyObject *type, *value, *tb;
  PyErr_Fetch(&type, &value, &tb);
  PyErr_Format(PyExc_RuntimeError, "%s is unsendable, but is being dropped on another thread",
               type_path);
  PyErr_WriteUnraisable(nullptr);
  PyErr_Restore(type, value, tb);
}

bool index_as_long(PyObject* object, long& out) {
  Ref index(PyNumber_Index(object));
  if (index) {
    out = PyLong_AsLong(index.get());
    if (out != -1 || PyErr_Occurred() == nullptr) return true;
  }
  PyErr_Clear();
  return false;
}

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
  PyObject *type, *value, *tb;
  PyErr_Fetch(&type, &value, &tb);
  if (type != PyExc_TypeError) {
    PyErr_Restore(type, value, tb);
    return;
  }
  PyErr_NormalizeException(&type, &value, &tb);
  Ref owned_type(type), owned_value(value), owned_tb(tb);
  Ref message(checked(PyObject_Str(value)));
  Ref cause(PyException_GetCause(value));
  PyErr_Format(PyExc_TypeError, "argument '%s': %U", name, message.get());
  if (cause) {
    PyObject *new_type, *new_value, *new_tb;
    PyErr_Fetch(&new_type, &new_value, &new_tb);
    PyErr_NormalizeException(&new_type, &new_value, &new_tb);
    PyException_SetCause(new_value, cause.release());
    PyErr_Restore(new_type, new_value, new_tb);
  }
}

}  // namespace corvane_smi_py
