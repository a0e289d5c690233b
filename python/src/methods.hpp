// Method tables: each entry names the binding function a method calls. The method's name, its
// parameter and its docstring are template arguments, so the signature line of the docstring
// ("name($self)\n--\n\n", which the interpreter reads __text_signature__ from) is made from them
// at compile time.
#pragma once

#include <algorithm>
#include <array>
#include <functional>
#include <span>
#include <tuple>
#include <type_traits>

#include "convert.hpp"

namespace corvane_smi_py {

// A string literal as a template argument.
template <std::size_t N>
struct Literal {
  constexpr Literal(const char (&text)[N]) { std::copy_n(text, N, chars); }
  static constexpr std::size_t length = N - 1;
  char chars[N];
};

// The parts joined, NUL-ended, in static storage.
template <Literal... Parts>
inline constexpr auto kJoined = [] {
  std::array<char, (Parts.length + ...) + 1> text{};
  auto at = text.begin();
  ((at = std::copy_n(Parts.chars, Parts.length, at)), ...);
  return text;
}();

// "<name>(<parameters>)\n--\n\n<doc>".
template <Literal Name, Literal Parameters, Literal Doc>
constexpr const char* docstring() {
  return kJoined<Name, "(", Parameters, ")\n--\n\n", Doc>.data();
}

// The binding class a member function belongs to, and the types of its arguments.
template <class Function>
struct MemberFunction;
template <class Result, class Object, class... Arguments>
struct MemberFunction<Result (Object::*)(Arguments...) const> {
  using object_type = Object;
  using result_type = Result;
  using argument_types = std::tuple<std::remove_cvref_t<Arguments>...>;
};
template <class Result, class Object, class... Arguments>
struct MemberFunction<Result (Object::*)(Arguments...) const noexcept>
    : MemberFunction<Result (Object::*)(Arguments...) const> {};

template <auto Function>
using ReceiverClass =
    typename PyClassOf<typename MemberFunction<decltype(Function)>::object_type>::type;

// A query whose record the receiver can write in place (`fill`, as Device has): the record is
// then filled inside its new object instead of being copied there.
template <class Value, class Returned>
struct FilledRecord {
  static constexpr bool value = false;
};
template <class Value, class Record>
requires requires(const Value& value, Record& out) {
  value.fill(out);
  typename PyClassOf<Record>::type;
}
struct FilledRecord<Value, smi::Result<Record>> {
  static constexpr bool value = true;
  using type = Record;
};

// METH_NOARGS method returning `Function(value)` converted to Python.
template <auto Function>
PyObject* call_noargs(PyObject* self, PyObject* /*unused*/) {
  using Class = ReceiverClass<Function>;
  using Value = typename Class::value_type;
  using Filled = FilledRecord<Value, typename MemberFunction<decltype(Function)>::result_type>;
  return guarded([self]() -> PyObject* {
    const Value* value = Class::receiver(self);
    if (value == nullptr) return nullptr;
    if constexpr (Filled::value) {
      using Record = typename Filled::type;
      return PyClassOf<Record>::type::make_filled(
          [value](Record& out) { return value->fill(out); });
    } else {
      return to_python(std::invoke(Function, *value));
    }
  });
}

template <auto Function, Literal Name, Literal Doc>
constexpr PyMethodDef method() {
  return {Name.chars, &call_noargs<Function>, METH_NOARGS, docstring<Name, "$self", Doc>()};
}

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
  using Class = ReceiverClass<Function>;
  using Argument =
      std::tuple_element_t<0, typename MemberFunction<decltype(Function)>::argument_types>;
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

template <auto Function, Literal Name, Literal Parameter, Literal Doc>
constexpr PyMethodDef method_with_argument() {
  // The interpreter calls it by the METH_FASTCALL | METH_KEYWORDS signature; the generic
  // function type in between is the documented way to store it.
  auto* generic = reinterpret_cast<void (*)()>(&call_with_argument<Function, Name, Parameter>);
  return {Name.chars, reinterpret_cast<PyCFunction>(generic), METH_FASTCALL | METH_KEYWORDS,
          kJoined<Name, "($self, ", Parameter, ")\n--\n\n", Doc>.data()};
}

// A module function without parameters returning `Function()` converted to Python.
template <auto Function>
PyObject* call_function(PyObject* /*module*/, PyObject* /*unused*/) {
  return guarded([] { return to_python(Function()); });
}

template <auto Function, Literal Name, Literal Doc>
constexpr PyMethodDef module_function() {
  return {Name.chars, &call_function<Function>, METH_NOARGS, docstring<Name, "", Doc>()};
}

}  // namespace corvane_smi_py
