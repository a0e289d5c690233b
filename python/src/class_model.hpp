// What every class of the module shares: type creation from a per-class table, no constructor,
// the receiver check, argument parsing and conversion, thread-bound objects and release.
#pragma once

#include <Python.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <new>
#include <span>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "error.hpp"
#include "ref.hpp"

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

// One Python class wrapping one binding value. The value lives inline in the object: nothing else
// ever shares it, so one allocation serves the object and its value.
template <class Self, class Value, bool ThreadBound = false>
class PyClass {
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
    return make_for(ThreadBound ? current_thread_id() : 0, std::forward<Args>(args)...);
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
    void* memory = allocate();
    if (memory == nullptr) return PyErr_NoMemory();
    PyObject* object = PyObject_Init(static_cast<PyObject*>(memory), tp);
    auto* self = reinterpret_cast<Object*>(object);
    new (&self->value) Value(std::forward<Args>(args)...);
    if constexpr (ThreadBound) self->owner = owner;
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
    if constexpr (ThreadBound) {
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
  using Object = std::conditional_t<ThreadBound, Bound, Plain>;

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
    if constexpr (ThreadBound) {
      // Releasing here could race with the owning thread; the value is leaked on purpose.
      if (self->owner != current_thread_id()) {
        report_foreign_release(Self::def.type_path);
        release = false;
      }
    }
    if (release) self->value.~Value();
    deallocate(object);
    Py_DECREF(tp);
  }

  // Objects larger than Python's small-object allocator serves come from malloc, and past 1 KiB
  // from its slow path (glibc caches per thread up to 1032 bytes): a kilobyte record's object
  // then costs twice what a small one does. A few released ones are kept for reuse instead.
  // Both run with the GIL held.
  static constexpr bool kPooled = !kAddressSanitizer && sizeof(Object) > 512;
  static constexpr int kPoolSize = 4;

  static void* allocate() noexcept {
    if constexpr (kPooled) {
      if (pooled_ > 0) return pool_[--pooled_];
    }
    return PyObject_Malloc(sizeof(Object));
  }

  static void deallocate(PyObject* object) noexcept {
    if constexpr (kPooled) {
      if (pooled_ < kPoolSize) {
        pool_[pooled_++] = object;
        return;
      }
    }
    PyObject_Free(object);
  }

  static inline void* pool_[kPooled ? kPoolSize : 1] = {};
  static inline int pooled_ = 0;
  static inline PyTypeObject* type_ = nullptr;
  static inline bool ready_ = false;
  static inline bool initializing_ = false;
};

// Converts a binding result to a new Python object (defined in convert.hpp).
template <class T>
PyObject* to_python(T&& value);

// METH_NOARGS method returning `getter(value)` converted to Python.
template <class Class, auto Getter>
PyObject* call_noargs(PyObject* self, PyObject* /*unused*/) {
  return guarded([self]() -> PyObject* {
    const auto* value = Class::receiver(self);
    if (value == nullptr) return nullptr;
    return to_python(std::invoke(Getter, *value));
  });
}

template <class Class, auto Getter>
constexpr PyMethodDef method(const char* name, const char* doc) {
  return {name, &call_noargs<Class, Getter>, METH_NOARGS, doc};
}

// A string literal as a template argument (a method's name, say), kept in static storage.
template <std::size_t N>
struct Literal {
  constexpr Literal(const char (&text)[N]) { std::copy_n(text, N, chars); }
  char chars[N];
};

// The Python class that presents each binding value (classes.hpp).
template <class Value>
struct PyClassOf;

// The binding class a member function belongs to, and the types of its arguments.
template <class Function>
struct MemberFunction;
template <class Result, class Object, class... Arguments>
struct MemberFunction<Result (Object::*)(Arguments...) const> {
  using object_type = Object;
  using argument_types = std::tuple<std::remove_cvref_t<Arguments>...>;
};
template <class Result, class Object, class... Arguments>
struct MemberFunction<Result (Object::*)(Arguments...) const noexcept>
    : MemberFunction<Result (Object::*)(Arguments...) const> {};

// Binds the call's arguments to `parameters` (all required, by position or keyword): fills
// `bound` with borrowed references, or sets the interpreter-style TypeError naming
// "<class_name>.<method>()" and returns false.
bool parse_arguments(const char* class_name, const char* method,
                     std::span<const char* const> parameters, PyObject* const* args,
                     Py_ssize_t nargs, PyObject* kwnames, PyObject** bound);
// After a failed argument conversion: a TypeError becomes "argument '<name>': <message>".
void prefix_argument_error(const char* name);

// The method `Name(Parameter)` calling the binding's member function `Function` with the object
// of the argument's class the caller passed.
template <auto Function, Literal Name, Literal Parameter>
PyObject* call_with_argument(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                             PyObject* kwnames) {
  using Signature = MemberFunction<decltype(Function)>;
  using Class = typename PyClassOf<typename Signature::object_type>::type;
  using Argument = std::tuple_element_t<0, typename Signature::argument_types>;
  using ArgumentClass = typename PyClassOf<Argument>::type;
  return guarded([&]() -> PyObject* {
    static constexpr const char* parameters[] = {Parameter.chars};
    PyObject* argument = nullptr;
    if (!parse_arguments(Class::name(), Name.chars, parameters, args, nargs, kwnames, &argument)) {
      return nullptr;
    }
    const auto* value = Class::receiver(self);
    if (value == nullptr) return nullptr;
    const auto* converted = ArgumentClass::receiver(argument);
    if (converted == nullptr) {
      prefix_argument_error(Parameter.chars);
      return nullptr;
    }
    return to_python(std::invoke(Function, *value, *converted));
  });
}

template <auto Function, Literal Name, Literal Parameter>
constexpr PyMethodDef method_with_argument(const char* doc) {
  // The interpreter calls it by the METH_FASTCALL | METH_KEYWORDS signature; the generic
  // function type in between is the documented way to store it.
  auto* generic = reinterpret_cast<void (*)()>(&call_with_argument<Function, Name, Parameter>);
  return {Name.chars, reinterpret_cast<PyCFunction>(generic), METH_FASTCALL | METH_KEYWORDS, doc};
}

}  // namespace corvane_smi_py
