// The machinery shared by the enumeration classes: members as class attributes, repr/str/int
// from a table, and comparison with integers and members of the same class.
#pragma once

#include <span>

#include "class_model.hpp"

namespace corvane_smi_py {

struct EnumMember {
  const char* name;
  std::uint8_t value;
  const char* repr;
  const char* str;
};

// Self provides `kMembers`, its members in creation order.
template <class Self, class Enum>
class EnumClass : public PyClass<Self, Enum> {
  using Base = PyClass<Self, Enum>;

 public:
  static ClassAttributes make_members() {
    ClassAttributes members;
    members.reserve(std::size(Self::kMembers));
    for (const EnumMember& member : Self::kMembers) {
      members.push_back({member.name, Ref(checked(Base::make(static_cast<Enum>(member.value))))});
    }
    return members;
  }

 private:
  static const EnumMember& member_of(PyObject* self) noexcept {
    const auto value = static_cast<std::uint8_t>(Base::value_unchecked(self));
    for (const EnumMember& member : Self::kMembers) {
      if (member.value == value) return member;
    }
    return Self::kMembers[0];  // unreachable: objects hold listed values only
  }

  template <const char* EnumMember::*Text>
  static PyObject* text(PyObject* self) {
    return guarded([self]() -> PyObject* {
      if (Base::receiver(self) == nullptr) return nullptr;
      return checked(PyUnicode_FromString(member_of(self).*Text));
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
      {Py_tp_repr, reinterpret_cast<void*>(&text<&EnumMember::repr>)},
      {Py_tp_str, reinterpret_cast<void*>(&text<&EnumMember::str>)},
      {Py_nb_int, reinterpret_cast<void*>(&to_int)},
      {Py_tp_richcompare, reinterpret_cast<void*>(&richcompare)},
      {0, nullptr},
  };
};

}  // namespace corvane_smi_py
