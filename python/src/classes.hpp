// The module's eighteen classes, listed once.
#pragma once

#include "class_model.hpp"
#include "corvane_smi/device.hpp"
#include "corvane_smi/version.hpp"
#include "enum_class.hpp"

namespace corvane_smi_py {

namespace smi = corvane_smi;

// Fixes the policy at any_thread. The alias exists because the class list passes each model as a
// template of exactly two parameters, while PyClass has three.
template <class Self, class Value>
using ValueClass = PyClass<Self, Value>;
// Objects of these classes also store their owner's thread id, and the class's def must set
// type_path for the messages about it.
template <class Self, class Value>
using ThreadBoundClass = PyClass<Self, Value, ThreadPolicy::owner_thread>;

// The module's classes, in the order the module registers them (also the order of __all__):
// X(Python name, binding value it presents, class model). Each source of a class family defines
// its classes' `def` tables.
#define CORVANE_SMI_PY_CLASSES(X)                                        \
  X(Device, smi::Device, ThreadBoundClass)                               \
  X(CoreStatuses, smi::CoreStatuses, ValueClass)                         \
  X(CoreStatus, smi::CoreStatus, EnumClass)                              \
  X(PeStatus, smi::PeStatus, ValueClass)                                 \
  X(DeviceFile, smi::DeviceFile, ValueClass)                             \
  X(DeviceInfo, smi::DeviceInfo, ValueClass)                             \
  X(CoreUtilization, smi::CoreUtilization, ValueClass)                   \
  X(PeUtilization, smi::PeUtilization, ValueClass)                       \
  X(Arch, smi::Arch, EnumClass)                                          \
  X(LinkType, smi::LinkType, EnumClass)                                  \
  X(VersionInfo, smi::VersionInfo, ValueClass)                           \
  X(DeviceTemperature, smi::DeviceTemperature, ValueClass)               \
  X(DevicePerformanceCounter, smi::DevicePerformanceCounter, ValueClass) \
  X(PePerformanceCounter, smi::PePerformanceCounter, ValueClass)         \
  X(CoreFrequency, smi::CoreFrequency, ValueClass)                       \
  X(PeFrequency, smi::PeFrequency, ValueClass)                           \
  X(MemoryFrequency, smi::MemoryFrequency, ValueClass)                   \
  X(GovernorProfile, smi::GovernorProfile, EnumClass)

// Declares the Python class and the reverse mapping from its binding value. For Arch this gives
// ArchPy with kTypeName "builtins.Arch", of which name() skips the nine characters of "builtins.",
// and PyClassOf<smi::Arch>::type is ArchPy. A binding value may therefore appear in the list once
// only, as a second entry would specialise PyClassOf twice.
#define CORVANE_SMI_DECLARE_CLASS(Name, Value, Model)           \
  struct Name##Py : Model<Name##Py, Value> {                    \
    static constexpr const char* kTypeName = "builtins." #Name; \
    static const ClassDef def;                                  \
  };                                                            \
  template <>                                                   \
  struct PyClassOf<Value> {                                     \
    using type = Name##Py;                                      \
  };
// Only declares each def; one source must define it. A class added to the list without that
// definition fails at link time once its type is used.
CORVANE_SMI_PY_CLASSES(CORVANE_SMI_DECLARE_CLASS)
#undef CORVANE_SMI_DECLARE_CLASS

// PePerformanceCounter.timestamp(): a naive local datetime, as datetime.fromtimestamp gives.
PyObject* datetime_from_timestamp(std::chrono::sys_seconds time);

}  // namespace corvane_smi_py
