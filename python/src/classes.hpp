// The module's eighteen classes. Each source of a class family holds its classes' tables.
#pragma once

#include "class_model.hpp"
#include "corvane_smi/device.hpp"
#include "corvane_smi/version.hpp"
#include "enum_class.hpp"

namespace corvane_smi_py {

namespace smi = corvane_smi;

#define CORVANE_CLASS(Name, ...) \
  struct Name : __VA_ARGS__ {    \
    static const ClassDef def;   \
  }

CORVANE_CLASS(DevicePy, PyClass<DevicePy, smi::Device, true>);
CORVANE_CLASS(VersionInfoPy, PyClass<VersionInfoPy, smi::VersionInfo>);
CORVANE_CLASS(DeviceInfoPy, PyClass<DeviceInfoPy, smi::DeviceInfo>);
CORVANE_CLASS(DeviceFilePy, PyClass<DeviceFilePy, smi::DeviceFile>);
CORVANE_CLASS(CoreStatusesPy, PyClass<CoreStatusesPy, smi::CoreStatuses>);
CORVANE_CLASS(PeStatusPy, PyClass<PeStatusPy, smi::PeStatus>);
CORVANE_CLASS(CoreFrequencyPy, PyClass<CoreFrequencyPy, smi::CoreFrequency>);
CORVANE_CLASS(PeFrequencyPy, PyClass<PeFrequencyPy, smi::PeFrequency>);
CORVANE_CLASS(MemoryFrequencyPy, PyClass<MemoryFrequencyPy, smi::MemoryFrequency>);
CORVANE_CLASS(CoreUtilizationPy, PyClass<CoreUtilizationPy, smi::CoreUtilization>);
CORVANE_CLASS(PeUtilizationPy, PyClass<PeUtilizationPy, smi::PeUtilization>);
CORVANE_CLASS(DevicePerformanceCounterPy,
              PyClass<DevicePerformanceCounterPy, smi::DevicePerformanceCounter>);
CORVANE_CLASS(PePerformanceCounterPy, PyClass<PePerformanceCounterPy, smi::PePerformanceCounter>);
CORVANE_CLASS(DeviceTemperaturePy, PyClass<DeviceTemperaturePy, smi::DeviceTemperature>);

CORVANE_CLASS(ArchPy, EnumClass<ArchPy, smi::Arch>);
CORVANE_CLASS(LinkTypePy, EnumClass<LinkTypePy, smi::LinkType>);
CORVANE_CLASS(GovernorProfilePy, EnumClass<GovernorProfilePy, smi::GovernorProfile>);
CORVANE_CLASS(CoreStatusPy, EnumClass<CoreStatusPy, smi::CoreStatus>);
#undef CORVANE_CLASS

// The Python class that presents each binding value type.
template <class Value>
struct PyClassOf;
#define CORVANE_PRESENTS(Value, Class) \
  template <>                          \
  struct PyClassOf<Value> {            \
    using type = Class;                \
  }
CORVANE_PRESENTS(smi::VersionInfo, VersionInfoPy);
CORVANE_PRESENTS(smi::DeviceInfo, DeviceInfoPy);
CORVANE_PRESENTS(smi::DeviceFile, DeviceFilePy);
CORVANE_PRESENTS(smi::CoreStatuses, CoreStatusesPy);
CORVANE_PRESENTS(smi::PeStatus, PeStatusPy);
CORVANE_PRESENTS(smi::CoreFrequency, CoreFrequencyPy);
CORVANE_PRESENTS(smi::PeFrequency, PeFrequencyPy);
CORVANE_PRESENTS(smi::MemoryFrequency, MemoryFrequencyPy);
CORVANE_PRESENTS(smi::CoreUtilization, CoreUtilizationPy);
CORVANE_PRESENTS(smi::PeUtilization, PeUtilizationPy);
CORVANE_PRESENTS(smi::DevicePerformanceCounter, DevicePerformanceCounterPy);
CORVANE_PRESENTS(smi::PePerformanceCounter, PePerformanceCounterPy);
CORVANE_PRESENTS(smi::DeviceTemperature, DeviceTemperaturePy);
CORVANE_PRESENTS(smi::Arch, ArchPy);
CORVANE_PRESENTS(smi::LinkType, LinkTypePy);
CORVANE_PRESENTS(smi::GovernorProfile, GovernorProfilePy);
CORVANE_PRESENTS(smi::CoreStatus, CoreStatusPy);
#undef CORVANE_PRESENTS

// PePerformanceCounter.timestamp(): a naive local datetime, as datetime.fromtimestamp gives.
PyObject* datetime_from_timestamp(std::chrono::sys_seconds time);

}  // namespace corvane_smi_py
