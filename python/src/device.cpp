// Device: one card, bound to the thread that enumerated it.
#include "methods.hpp"

namespace corvane_smi_py {
namespace {

using smi::Device;

// Maps the binding's member functions to Python methods. Entries made with method_with_argument
// also carry the name of their one argument, "target" or "profile". The binding function is a
// template argument, so renaming it there breaks the build, whereas the quoted names and
// docstrings are what Python callers see and can change without any compile error. The array has
// static storage because the type object goes on referring to it, and its last, null entry must
// stay last.
PyMethodDef methods[] = {
    method<&Device::device_info, "device_info",
           ":return: Returns `DeviceInfo` which contains information about NPU device. (e.g. arch, "
           "serial, ...)\n:rtype: :class:`~corvane_smi_py.DeviceInfo`">(),
    method<&Device::device_files, "device_files",
           ":return: Return a list of device files under this device.\n:rtype: "
           "List[:class:`~corvane_smi_py.DeviceFile`]">(),
    method<&Device::core_status, "core_status",
           ":return: Return status of each core, whether it is available or not.\n:rtype: "
           ":class:`~corvane_smi_py.CoreStatuses`">(),
    method<&Device::liveness, "liveness",
           ":return: Returns a liveness state of the device.\n:rtype: bool">(),
    method<&Device::core_frequency, "core_frequency",
           ":return: Returns a core frequency of the device (MHz).\n:rtype: "
           ":class:`~corvane_smi_py.CoreFrequency`">(),
    method<&Device::memory_frequency, "memory_frequency",
           ":return: Returns a memory frequency of the device (MHz).\n:rtype: "
           ":class:`~corvane_smi_py.MemoryFrequency`">(),
    method<&Device::device_performance_counter, "device_performance_counter",
           ":return: Returns a performance counter of the device.\n:rtype: "
           ":class:`~corvane_smi_py.DevicePerformanceCounter`">(),
    method<&Device::core_utilization, "core_utilization",
           ":return: Returns a utilization of the device.\n:rtype: "
           ":class:`~corvane_smi_py.CoreUtilization`">(),
    method<&Device::power_consumption, "power_consumption",
           ":return: Returns a power consumption of the device.\n:rtype: float">(),
    method<&Device::device_temperature, "device_temperature",
           ":return: Returns a temperature of the device in Celsius.\n:rtype: "
           ":class:`~corvane_smi_py.DeviceTemperature`">(),
    method_with_argument<&Device::device_to_device_link_type, "device_to_device_link_type",
                         "target",
                         ":return: Returns a device link type between two devices.\n:rtype: "
                         ":class:`~corvane_smi_py.LinkType`">(),
    method_with_argument<
        &Device::p2p_accessible, "p2p_accessible", "target",
        ":return: Returns a P2P accessibility between two devices.\n:rtype: bool">(),
    method<&Device::governor_profile, "governor_profile",
           ":return: Returns a governor profile of the device.\n:rtype: "
           ":class:`~corvane_smi_py.GovernorProfile`">(),
    method_with_argument<&Device::set_governor_profile, "set_governor_profile", "profile",
                         ":param: Governor profile to set on the device.\n:type: "
                         ":class:`~corvane_smi_py.GovernorProfile`\n:return: None\n:rtype: None">(),
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

// The one table here with a type_path, which Device needs as a thread-bound class: the path begins
// the messages for use or release on a foreign thread, and the fatal one joins it into a
// std::string, which must not be given null. Using a device elsewhere gives
// "corvane_smi_py::device::DevicePy is unsendable, but sent to another thread" followed by both
// thread ids, the caller's on the left and the owner's on the right.
const ClassDef DevicePy::def{.doc = "Abstraction for a single Corvane NPU device.",
                             .methods = methods,
                             .type_path = "corvane_smi_py::device::DevicePy"};

}  // namespace corvane_smi_py
