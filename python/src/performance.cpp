// CoreUtilization, PeUtilization, DevicePerformanceCounter, PePerformanceCounter and
// DeviceTemperature.
#include "methods.hpp"

// After Python.h, which it needs.
#include <datetime.h>

namespace corvane_smi_py {
namespace {

using smi::CoreUtilization;
using smi::DevicePerformanceCounter;
using smi::DeviceTemperature;
using smi::PePerformanceCounter;
using smi::PeUtilization;

// Obtained on first use and kept for the life of the process; a failed import is retried.
PyDateTime_CAPI* datetime_api = nullptr;

// Returns null with an ImportError pending when the capsule cannot be imported, so a caller only
// has to pass the null on.
PyDateTime_CAPI* get_datetime_api() {
  if (datetime_api == nullptr) {
    datetime_api = static_cast<PyDateTime_CAPI*>(PyCapsule_Import(PyDateTime_CAPSULE_NAME, 0));
    if (datetime_api == nullptr) {
      // The import's own exception is taken out before the ImportError is set, which would
      // otherwise replace it and lose the reason. chain_cause works on the exception pending at
      // that moment, so it has to come last.
      PendingError cause;
      PyErr_SetString(PyExc_ImportError,
                      "cannot obtain the datetime C API (" PyDateTime_CAPSULE_NAME ")");
      chain_cause(cause.take());
    }
  }
  return datetime_api;
}

// The method objects Python makes point into this array instead of copying it, so it needs static
// storage, as do the strings in it.
PyMethodDef core_utilization_methods[] = {
    method<&CoreUtilization::pe_utilization, "pe_utilization",
           ":return: Returns a utilization of PE cores of the device.\n:rtype: "
           "List[:class:`~corvane_smi_py.PeUtilization`]">(),
    {nullptr, nullptr, 0, nullptr},
};

PyMethodDef pe_utilization_methods[] = {
    method<&PeUtilization::core, "core", ":return: Returns list of PE core index.\n:rtype: int">(),
    method<&PeUtilization::time_window_mill, "time_window_mill",
           ":return: Returns time window for utilization.\n:rtype: int">(),
    method<&PeUtilization::pe_usage_percentage, "pe_usage_percentage",
           ":return: Returns PE usage percentage.\n:rtype: float">(),
    {nullptr, nullptr, 0, nullptr},
};

PyMethodDef device_performance_counter_methods[] = {
    method<&DevicePerformanceCounter::pe_performance_counters, "pe_performance_counters",
           ":return: Returns a utilization of PE cores of the device.\n:rtype: "
           "List[:class:`~corvane_smi_py.PePerformanceCounter`]">(),
    {nullptr, nullptr, 0, nullptr},
};

// PeUtilization has a `core` too. Naming that one here would compile, but the call would then look
// for a PeUtilization in `self`, as call_noargs takes the receiver class from the member pointer.
PyMethodDef pe_performance_counter_methods[] = {
    method<&PePerformanceCounter::timestamp, "timestamp",
           ":return: Returns a timestamp of the performance counter.\n:rtype: datetime.datetime">(),
    method<&PePerformanceCounter::core, "core",
           ":return: Returns a core index of the performance counter.\n:rtype: int">(),
    method<&PePerformanceCounter::cycle_count, "cycle_count",
           ":return: Returns a cycle count of the performance counter.\n:rtype: int">(),
    method<&PePerformanceCounter::task_execution_cycle, "task_execution_cycle",
           ":return: Returns a task execution cycle of the performance counter.\n:rtype: int">(),
    {nullptr, nullptr, 0, nullptr},
};

PyMethodDef device_temperature_methods[] = {
    method<&DeviceTemperature::soc_peak, "soc_peak",
           ":return: Returns the highest temperature observed from SoC sensors.\n:rtype: float">(),
    method<&DeviceTemperature::ambient, "ambient",
           ":return: Returns the temperature observed from sensors attached to the board\n:rtype: "
           "float">(),
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

// Returns a new reference, or null with an exception pending. It must run inside guarded(), since
// checked() ends a failed allocation with a C++ exception. For example, 0 seconds becomes
// 1970-01-01 09:00:00 without tzinfo on a host whose local time is UTC+9.
PyObject* datetime_from_timestamp(std::chrono::sys_seconds time) {
  // A double is exact for whole numbers up to 2^53, far more seconds than datetime's last year,
  // 9999, needs, so no representable time is rounded.
  const auto seconds = static_cast<double>(time.time_since_epoch().count());
  Ref args(checked(PyTuple_New(2)));
  // PyTuple_SET_ITEM takes over the reference it is given. The new float is handed over as it is,
  // while None needs a reference of its own, or releasing the tuple would drop one that it never
  // owned.
  PyTuple_SET_ITEM(args.get(), 0, checked(PyFloat_FromDouble(seconds)));
  PyTuple_SET_ITEM(args.get(), 1, new_ref(Py_None));
  PyDateTime_CAPI* api = get_datetime_api();
  // The ImportError is already set, and `args` releases the tuple on return.
  if (api == nullptr) return nullptr;
  // Naive local time, exactly as datetime.datetime.fromtimestamp(seconds, None); an
  // unrepresentable time raises the interpreter's own exception.
  return api->DateTime_FromTimestamp(reinterpret_cast<PyObject*>(api->DateTimeType), args.get(),
                                     nullptr);
}

const ClassDef CoreUtilizationPy::def{.doc = "A struct for device information",
                                      .methods = core_utilization_methods};
const ClassDef PeUtilizationPy::def{.doc = "A struct for device information",
                                    .methods = pe_utilization_methods};
const ClassDef DevicePerformanceCounterPy::def{.doc = "",
                                               .methods = device_performance_counter_methods};
const ClassDef PePerformanceCounterPy::def{.doc = "", .methods = pe_performance_counter_methods};
const ClassDef DeviceTemperaturePy::def{
    .doc = "A struct for a temperature information of the device",
    .methods = device_temperature_methods};

}  // namespace corvane_smi_py
