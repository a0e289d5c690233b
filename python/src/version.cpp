// VersionInfo.
#include "convert.hpp"

namespace corvane_smi_py {
namespace {

using smi::VersionInfo;

PyObject* version_str(PyObject* self) {
  return guarded([self]() -> PyObject* {
    const VersionInfo* value = VersionInfoPy::receiver(self);
    if (value == nullptr) return nullptr;
    return to_python(value->to_string());
  });
}

PyMethodDef methods[] = {
    method<VersionInfoPy, &VersionInfo::major>(
        "major", "major($self)\n--\n\n:return: Return a major part of version\n:rtype: int"),
    method<VersionInfoPy, &VersionInfo::minor>(
        "minor", "minor($self)\n--\n\n:return: Return a minor part of version\n:rtype: int"),
    method<VersionInfoPy, &VersionInfo::patch>(
        "patch", "patch($self)\n--\n\n:return: Return a patch part of version\n:rtype: int"),
    method<VersionInfoPy, &VersionInfo::metadata>(
        "metadata", "metadata($self)\n--\n\n:return: Return a metadata of version\n:rtype: str"),
    {nullptr, nullptr, 0, nullptr},
};

const PyType_Slot special[] = {
    {Py_tp_str, reinterpret_cast<void*>(&version_str)},
    {0, nullptr},
};

}  // namespace

const ClassDef VersionInfoPy::def{
    .doc = "A struct for version information", .methods = methods, .special = special};

}  // namespace corvane_smi_py
