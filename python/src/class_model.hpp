// What every class of the module shares: type creation from a per-class table, no constructor,
// the receiver check, thread-bound objects and release.
#pragma once

#include <Python.h>

#include <cstdint>
#include <new>
#include <utility>
#include <vector>

#include "error.hpp"
#include "object_pool.hpp"
#include "ref.hpp"

namespace corvane_smi_py {

// The Python class that presents each binding value (classes.hpp).
template <class Value>
struct PyClassOf;

// A class attribute made when the class is initialised (enumeration members).
struct ClassAttribute {
  const char* name;
  Ref value;
};
using ClassAttributes = std::vector<ClassAttribute>;

// The table that describes one class; its name comes from the class list (classes.hpp).
struct ClassDef {
  const char* doc;                       // "" gives no docstring slot, so __doc__ is None
  PyMethodDef* methods = nullptr;        // ended by a null entry; null for none
  const PyType_Slot* special = nullptr;  // special methods, ended by {0, nullptr}
  const char* type_path = nullptr;       // thread-bound classes: the path in their messages
  // Makes the class attributes once the type object exists; throws a fatal error on failure.
  ClassAttributes (*make_attributes)() = nullptr;
};

// Identity of the calling thread; never reused for another thread of the process.
std::uint64_t current_thread_id() noexcept;

PyTypeObject* create_type(const char* type_name, const ClassDef& def, std::size_t basicsize,
                          destructor dealloc);
// Stores the attributes on the type; RuntimeError naming the class (caused by the store's error)
// if one cannot be stored.
bool store_attributes(PyTypeObject* type, const char* class_name, ClassAttributes attributes);
// TypeError "'<type>' object cannot be converted to '<class>'".
void set_conversion_error(PyObject* object, const char* class_name);
[[noreturn]] void fail_thread_check(const char* type_path, std::uint64_t left, std::uint64_t right);
void report_foreign_release(const char* type_path);
// `object` as an integer through __index__, if it has one that fits a long; errors discarded.
bool index_as_long(PyObject* object, long& out);

// Where a class's objects may be used: on any thread, or only on the thread that made them (a
// use elsewhere is a fatal error, and a release elsewhere leaks the value).
enum class ThreadPolicy { any_thread, owner_thread };

// One Python class wrapping one binding value. The value lives inline in the object: nothing else
// ever shares it, so one allocation serves the object and its value.
template <class Self, class Value, ThreadPolicy Threads = ThreadPolicy::any_thread>
class PyClass {
  static constexpr bool kThreadBound = Threads == ThreadPolicy::owner_thread;

 public:
  using value_type = Value;

  // The class's name, without its module.
  static constexpr const char* name() noexcept { return Self::kTypeName + sizeof("builtins.") - 1; }

  // The type object, created and initialised on first request.
  static PyTypeObject* type() {
    if (ready_) [[likely]]
      return type_;
    return initialize();
  }

  // A new object holding a value made from `args`: a copy, a moved value, a record's bytes, or
  // nothing for a default-made (zero-filled) record. Null with the Python error set if it cannot
  // be allocated.
  template <class... Args>
  static PyObject* make(Args&&... args) {
    return make_for(kThreadBound ? current_thread_id() : 0, std::forward<Args>(args)...);
  }

  // make() for a caller that knows the calling thread's id (`owner`, used by thread-bound
  // classes): one that makes many objects reads it once, not once an object.
  template <class... Args>
  static PyObject* make_for(std::uint64_t owner, Args&&... args) {
    PyTypeObject* tp = type();
    if (tp == nullptr) return nullptr;
    // Allocated as PyObject_New does, without the zero-fill of PyType_GenericAlloc: the value's
    // constructor writes it all, and clearing a 264-byte entry first costs as much as copying it.
    // Valid because no class has Py_TPFLAGS_HAVE_GC or can be subclassed.
    void* memory = Pool::allocate();
    if (memory == nullptr) return PyErr_NoMemory();
    PyObject* object = PyObject_Init(static_cast<PyObject*>(memory), tp);
    auto* self = reinterpret_cast<Object*>(object);
    new (&self->value) Value(std::forward<Args>(args)...);
    if constexpr (kThreadBound) self->owner = owner;
    return object;
  }

  // A new object whose default-made value `fill(value)` writes where it stays, sparing a copy;
  // `fill` returns an optional SmiError, raised as RuntimeError (the object is then dropped).
  template <class Fill>
  static PyObject* make_filled(Fill&& fill) {
    Ref object(checked(make()));
    if (auto error = fill(reinterpret_cast<Object*>(object.get())->value)) {
      return raise(to_py_err(*error));
    }
    return object.release();
  }

  // The value of `object` if it is an object of this class used on an allowed thread; otherwise
  // a TypeError (null returned) or, for a foreign thread, a fatal error.
  static const Value* receiver(PyObject* object) {
    PyTypeObject* tp = type_;
    if (Py_TYPE(object) != tp && (tp == nullptr || !PyType_IsSubtype(Py_TYPE(object), tp)))
        [[unlikely]] {
      set_conversion_error(object, name());
      return nullptr;
    }
    auto* self = reinterpret_cast<Object*>(object);
    if constexpr (kThreadBound) {
      const std::uint64_t current = current_thread_id();
      if (self->owner != current) [[unlikely]]
        fail_thread_check(Self::def.type_path, current, self->owner);
    }
    return &self->value;
  }

  // The value of an object already known to be of this class.
  static const Value& value_unchecked(PyObject* object) noexcept {
    return reinterpret_cast<Object*>(object)->value;
  }

 private:
  struct Plain {
    PyObject_HEAD Value value;
  };
  struct Bound {
    PyObject_HEAD Value value;
    std::uint64_t owner;
  };
  using Object = std::conditional_t<kThreadBound, Bound, Plain>;
  using Pool = ObjectPool<Object>;

  static PyTypeObject* initialize() {
    if (type_ == nullptr) {
      type_ = create_type(Self::kTypeName, Self::def, sizeof(Object), &dealloc);
      if (type_ == nullptr) return nullptr;
    }
    // Member makers ask for the type while it is being initialised: they get it as it stands.
    if (initializing_) return type_;
    if (Self::def.make_attributes != nullptr) {
      initializing_ = true;
      struct Reset {
        ~Reset() { initializing_ = false; }
      } reset;
      if (!store_attributes(type_, name(), Self::def.make_attributes())) return nullptr;
    }
    ready_ = true;
    return type_;
  }

  static void dealloc(PyObject* object) {
    PyTypeObject* tp = Py_TYPE(object);
    auto* self = reinterpret_cast<Object*>(object);
    bool release = true;
    if constexpr (kThreadBound) {
      // Releasing here could race with the owning thread; the value is leaked on purpose.
      if (self->owner != current_thread_id()) {
        report_foreign_release(Self::def.type_path);
        release = false;
      }
    }
    if (release) self->value.~Value();
    Pool::deallocate(object);
    Py_DECREF(tp);
  }

  static inline PyTypeObject* type_ = nullptr;
  static inline bool ready_ = false;
  static inline bool initializing_ = false;
};

}  // namespace corvane_smi_py
