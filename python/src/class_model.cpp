/*
 * Does the part of the class model that needs no template parameters, working on tables, names and
 * sizes handed in by PyClass. On a class's first use create_type builds the type object and
 * store_attributes then puts the members on it. Later calls deal with objects in use: a wrong
 * receiver becomes a TypeError, a thread id mismatch on use is fatal, and one on release is only
 * reported.
 */
#include "class_model.hpp"

#include <atomic>
#include <cstring>
#include <string>

namespace corvane_smi_py {
namespace {

// Fills tp_new. Without it the type would inherit object's tp_new, and calling the class would
// give an object whose value was never constructed.
PyObject* no_constructor(PyTypeObject* /*type*/, PyObject* /*args*/, PyObject* /*kwargs*/) {
  PyErr_SetString(PyExc_TypeError, "No constructor defined");
  return nullptr;
}

}  // namespace

std::uint64_t current_thread_id() noexcept {
  // Zero marks a thread without an id, so numbering starts at 1: the first thread to ask gets 1,
  // the next 2. Relaxed order suffices because ids need only be distinct.
  static std::atomic<std::uint64_t> next{1};
  thread_local std::uint64_t id = 0;
  if (id == 0) [[unlikely]]
    id = next.fetch_add(1, std::memory_order_relaxed);
  return id;
}

PyTypeObject* create_type(const char* type_name, const ClassDef& def, std::size_t basicsize,
                          destructor dealloc) {
  // The slot array is needed only until PyType_FromSpec returns, but the type keeps pointing into
  // def.methods, which must outlive it.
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
  PyType_Spec shape{type_name, static_cast<int>(basicsize), 0, Py_TPFLAGS_DEFAULT, slots.data()};
  return reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&shape));
}

bool store_attributes(PyTypeObject* type, const char* class_name, ClassAttributes attributes) {
  for (ClassAttribute& attribute : attributes) {
    if (PyObject_SetAttrString(reinterpret_cast<PyObject*>(type), attribute.name,
                               attribute.value.get()) == 0) {
      continue;
    }
    // Takes the store's error out first, since PyErr_Format would replace it.
    PendingError cause;
    PyErr_Format(PyExc_RuntimeError, "An error occurred while initializing class %s", class_name);
    chain_cause(cause.take());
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
  // An object can be released while an exception is propagating; that exception is set aside here
  // and put back after the report.
  PendingError pending;
  PyErr_Format(PyExc_RuntimeError, "%s is unsendable, but is being dropped on another thread",
               type_path);
  PyErr_WriteUnraisable(nullptr);
  pending.restore();
}

bool index_as_long(PyObject* object, long& out) {
  Ref index(PyNumber_Index(object));
  if (index) {
    out = PyLong_AsLong(index.get());
    // -1 is both a valid integer and the failure mark. An __index__ of -1 sets no error and
    // succeeds; an overflow sets one and fails, leaving -1 in out.
    if (out != -1 || PyErr_Occurred() == nullptr) return true;
  }
  PyErr_Clear();
  return false;
}

}  // namespace corvane_smi_py
