// VersionInfo.
#include "methods.hpp"

namespace corvane_smi_py {
namespace {

using smi::VersionInfo;

// A tp_str function takes only `self`, so call_noargs, with its second parameter, does not fit the
// slot. The receiver check and the guarded() boundary are therefore repeated here.
PyObject* version_str(PyObject* self) {
  return guarded([self]() -> PyObject* {
    const VersionInfo* value = VersionInfoPy::receiver(self);
    if (value == nullptr) return nullptr;
    return to_python(value->to_string());
  });
}

PyMethodDef methods[] = {
    method<&VersionInfo::major, "major", ":return: Return a major part of version\n:rtype: int">(),
    method<&VersionInfo::minor, "minor", ":return: Return a minor part of version\n:rtype: int">(),
    method<&VersionInfo::patch, "patch", ":return: Return a patch part of version\n:rtype: int">(),
    method<&VersionInfo::metadata, "metadata",
           ":return: Return a metadata of version\n:rtype: str">(),
    {nullptr, nullptr, 0, nullptr},
};

// Without this slot str() would use the inherited one instead of the version text. The zero entry
// ends the list.
const PyType_Slot special[] = {
    {Py_tp_str, reinterpret_cast<void*>(&version_str)},
    {0, nullptr},
};

}  // namespace

const ClassDef VersionInfoPy::def{
    .doc = "A struct for version information", .methods = methods, .special = special};

}  // namespace corvane_smi_py
