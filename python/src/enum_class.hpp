// The machinery shared by the enumeration classes: members as class attributes, repr/str/int
// from a table, and comparison with integers and members of the same class.
#pragma once

#include <iterator>

#include "class_model.hpp"
#include "corvane_smi/types.hpp"

namespace corvane_smi_py {

// Members and their texts come from the binding's table of the enumeration.
template <class Self, class Enum>
class EnumClass : public PyClass<Self, Enum> {
  using Base = PyClass<Self, Enum>;
  using Member = corvane_smi::EnumMember<Enum>;

 public:
  // The class table of an enumeration documented by `doc`.
  static constexpr ClassDef table(const char* doc) {
    return {.doc = doc, .special = kSlots, .make_attributes = &make_members};
  }

  static ClassAttributes make_members() {
    const auto& members = corvane_smi::Enumeration<Enum>::members;
    ClassAttributes attributes;
    attributes.reserve(std::size(members));
    for (const Member& member : members) {
      attributes.push_back({member.name, Ref(checked(Base::make(member.value)))});
    }
    return attributes;
  }

 private:
  // Objects hold listed values only, so the member is always found.
  static const Member& member_of(PyObject* self) noexcept {
    const auto code = static_cast<std::uint32_t>(Base::value_unchecked(self));
    return *corvane_smi::find_member<Enum>(code);
  }

  static PyObject* repr(PyObject* self) {
    return guarded([self]() -> PyObject* {
      if (Base::receiver(self) == nullptr) return nullptr;
      return checked(PyUnicode_FromFormat("%s.%s", Base::name(), member_of(self).name));
    });
  }

  static PyObject* str(PyObject* self) {
    return guarded([self]() -> PyObject* {
      if (Base::receiver(self) == nullptr) return nullptr;
      return checked(PyUnicode_FromString(member_of(self).text));
    });
  }

  static PyObject* to_int(PyObject* self) {
    return guarded([self]() -> PyObject* {
      const Enum* value = Base::receiver(self);
      if (value == nullptr) return nullptr;
      return checked(PyLong_FromLong(static_cast<long>(*value)));
    });
  }

  static PyObject* richcompare(PyObject* self, PyObject* other, int op) {
    return guarded([=]() -> PyObject* {
      if (op != Py_EQ && op != Py_NE) Py_RETURN_NOTIMPLEMENTED;
      PyTypeObject* tp = Base::type();
      if (tp == nullptr) return nullptr;
      if (!PyObject_TypeCheck(self, tp)) Py_RETURN_NOTIMPLEMENTED;
      const long mine = static_cast<long>(Base::value_unchecked(self));
      long theirs = 0;
      // An exact int is its own index: read without the __index__ call and its new reference.
      // Past the range of long it is no index, as index_as_long finds too.
      int overflow = 0;
      const bool exact = PyLong_CheckExact(other);
      if (exact) theirs = PyLong_AsLongAndOverflow(other, &overflow);
      if (exact ? overflow != 0 : !index_as_long(other, theirs)) {
        if (!PyObject_TypeCheck(other, tp)) Py_RETURN_NOTIMPLEMENTED;
        theirs = static_cast<long>(Base::value_unchecked(other));
      }
      return bool_object((mine == theirs) == (op == Py_EQ));
    });
  }

 public:
  static inline const PyType_Slot kSlots[] = {
      {Py_tp_repr, reinterpret_cast<void*>(&repr)},
      {Py_tp_str, reinterpret_cast<void*>(&str)},
      {Py_nb_int, reinterpret_cast<void*>(&to_int)},
      {Py_tp_richcompare, reinterpret_cast<void*>(&richcompare)},
      {0, nullptr},
  };
};

}  // namespace corvane_smi_py
