// Binding values to new Python objects. A failure to make an object is a fatal error of the call
// ("Python API call failed"); an SmiError result is raised as RuntimeError.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <type_traits>
#include <vector>

#include "classes.hpp"
#include "corvane_smi/device_file.hpp"
#include "corvane_smi/result.hpp"
#include "corvane_smi/text.hpp"

namespace corvane_smi_py {

// Recognises a Result of any payload, void included, so that to_python can unwrap it before
// looking at what it holds.
template <class T>
inline constexpr bool is_result = false;
template <class T>
inline constexpr bool is_result<smi::Result<T>> = true;

// Recognises record sequences, which are converted from raw bytes and not through an element of
// the binding type.
template <class T>
inline constexpr bool is_entries = false;
template <class T>
inline constexpr bool is_entries<smi::Entries<T>> = true;

// True for the binding values in the class list, the ones with a PyClassOf specialisation.
template <class T>
concept presented = requires {
  typename PyClassOf<T>::type;
};

// Converts a binding result to a new Python object.
template <class T>
PyObject* to_python(T&& value);

// A new list of `size` items made by `item(i)`; released if one cannot be made.
template <class Item>
PyObject* list_of(std::size_t size, Item&& item) {
  // The list starts with null slots, and its Ref frees it, with the items already placed, if a
  // later item fails or throws.
  Ref list(checked(PyList_New(static_cast<Py_ssize_t>(size))));
  for (std::size_t i = 0; i < size; ++i) {
    PyObject* object = item(i);
    // A null item comes with its Python error already set, for example by raise() for a failed
    // Result.
    if (object == nullptr) return nullptr;
    // Hands the item's reference to the list. The macro does not release a previous item, which is
    // right only because each slot of this new list is filled once.
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), object);
  }
  return list.release();
}

template <class Range>
PyObject* list_of(const Range& range) {
  return list_of(range.size(), [&](std::size_t i) { return to_python(range[i]); });
}

// Picks the conversion at compile time by exact type, the first matching branch winning. Device is
// also a presented value, so its own branch must stay ahead of the general one to keep the check
// against copying.
template <class T>
PyObject* to_python(T&& value) {
  using V = std::remove_cvref_t<T>;
  if constexpr (std::is_same_v<V, bool>) {
    return bool_object(value);
  } else if constexpr (std::is_same_v<V, std::uint16_t> || std::is_same_v<V, std::uint32_t>) {
    return checked(PyLong_FromLong(static_cast<long>(value)));
  } else if constexpr (std::is_same_v<V, std::uint64_t>) {
    return checked(PyLong_FromUnsignedLongLong(value));
  } else if constexpr (std::is_same_v<V, double>) {
    return checked(PyFloat_FromDouble(value));
  } else if constexpr (std::is_same_v<V, smi::Text>) {
    const std::string_view text = value.view();
    return checked(PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size())));
  } else if constexpr (std::is_same_v<V, std::string>) {
    return checked(
        PyUnicode_FromStringAndSize(value.data(), static_cast<Py_ssize_t>(value.size())));
  } else if constexpr (std::is_same_v<V, std::chrono::sys_seconds>) {
    return datetime_from_timestamp(value);
  } else if constexpr (is_result<V>) {
    // Errors leave here as null with RuntimeError set, so the value is read only from a successful
    // result.
    if (!value) return raise(to_py_err(value.error()));
    if constexpr (std::is_same_v<V, smi::Result<void>>) {
      return new_ref(Py_None);
    } else {
      // Forwarding keeps an rvalue result's payload an rvalue. A Result<Device> passed as a
      // temporary thus reaches the Device branch as something that can be moved from.
      return to_python(std::forward<T>(value).value());
    }
  } else if constexpr (is_entries<V>) {
    // Each entry is built from the record's bytes inside its object: one copy, not two.
    using Class = typename PyClassOf<typename V::value_type>::type;
    return list_of(value.size(),
                   [&](std::size_t i) { return checked(Class::make(value.bytes(i))); });
  } else if constexpr (std::is_same_v<V, smi::CoreRange>) {
    return list_of(value);
  } else if constexpr (std::is_same_v<V, smi::DeviceFiles>) {
    return to_python(value.files());
  } else if constexpr (std::is_same_v<V, smi::Device>) {
    static_assert(!std::is_lvalue_reference_v<T>, "devices are handed over, never copied");
    return checked(DevicePy::make(std::move(value)));
  } else if constexpr (std::is_same_v<V, std::vector<smi::Device>>) {
    static_assert(!std::is_lvalue_reference_v<T>, "devices are handed over, never copied");
    const std::uint64_t owner = current_thread_id();
    return list_of(value.size(), [&](std::size_t i) {
      // Moves each device out of the vector, leaving moved-from elements behind; the caller has
      // given the vector up.
      return checked(DevicePy::make_for(owner, std::move(value[i])));
    });
  } else if constexpr (presented<V>) {
    return checked(PyClassOf<V>::type::make(std::forward<T>(value)));
  } else {
    // The condition depends on V, so it fails only when a type that no branch handles is actually
    // converted.
    static_assert(sizeof(V) == 0, "no Python form for this value");
  }
}

}  // namespace corvane_smi_py
